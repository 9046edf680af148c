// Any bytes as settings.json: parsed under the nesting limit, written back
// and read again unchanged; URL values masked without overrunning.
#include "json_limits.hpp"
#include "settings/settings_json.hpp"
#include "settings/url_credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brimvale;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)url_credentials::mask_url_credentials(text);
    auto parsed = settings_json::parse(text);
    if (!parsed) return 0;
    if (!json_depth_within(text)) std::abort();  // the limit must hold for whatever parsed
    if (!parsed->is_object()) return 0;
    for (auto& [key, value] : parsed->items()) {
        if (value.is_string()) (void)url_credentials::mask_url_credentials(value.get_ref<const std::string&>());
    }
    auto written = settings_json::serialize(*parsed);
    if (!written) return 0;  // strings that are not UTF-8 cannot be written
    auto again = settings_json::parse(*written);
    if (!again || *again != *parsed) std::abort();
    return 0;
}
