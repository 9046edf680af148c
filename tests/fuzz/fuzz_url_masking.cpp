// Any bytes as a URL setting: the masked form is stable (masking it again
// changes nothing), keeps no byte of a non-empty credential, and written
// back it restores the stored URL exactly.
#include "settings/url_credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brimvale::url_credentials;
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const std::string shown = mask_url_credentials(url);
    if (mask_url_credentials(shown) != shown) std::abort();
    if (restore_masked_credentials(shown, url) != url) std::abort();
    // A user part of its own: what sits before the last "@" of the host part
    // must be gone from the shown text's host part.
    const std::string marked = "http://" + std::string(url.substr(0, url.find_first_of("/?#@"))) + "@h/";
    const std::string marked_shown = mask_url_credentials(marked);
    if (marked_shown != "http://@h/" && marked_shown != "http://****@h/") std::abort();
    (void)restore_masked_credentials(url, shown);
    return 0;
}
