#include "settings_json.hpp"

#include "json_limits.hpp"

namespace brimvale::settings_json {

// nlohmann's objects are std::map<std::string, ...>: std::string compares as
// unsigned bytes, which is the byte-wise key order the file promises.
tl::expected<std::string, std::string> serialize(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

tl::expected<Json, std::string> parse(std::string_view text) {
    if (!json_depth_within(text)) return tl::unexpected(json_too_deep_message());
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

std::string quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brimvale::settings_json
