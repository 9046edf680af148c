/*
 * Cuts the user name and password out of a link by finding the authority after "://" and dropping
 * what precedes its last "@".
 */
#include "engine/voice_commands/url_origin.hpp"

namespace brimvale::engine::voice_commands {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kAuthorityEnd = "/?#";

struct Authority {
    std::size_t begin = 0;  // just after "://"
    std::size_t end = 0;    // at the first "/", "?" or "#" after it, or the end
};

Authority authority_of(std::string_view url, std::size_t separator) {
    Authority a;
    a.begin = separator + kSchemeSeparator.size();
    a.end = url.find_first_of(kAuthorityEnd, a.begin);
    if (a.end == std::string_view::npos) a.end = url.size();
    return a;
}

}  // namespace

std::string without_url_user_info(std::string_view url) {
    const auto separator = url.find(kSchemeSeparator);
    if (separator == std::string_view::npos) return std::string(url);
    const auto a = authority_of(url, separator);
    const auto at = url.substr(a.begin, a.end - a.begin).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, a.begin));
    out.append(url.substr(a.begin + at + 1));
    return out;
}

}  // namespace brimvale::engine::voice_commands
