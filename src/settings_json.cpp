#include "settings_json.hpp"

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
