/*
 * Turns settings into text and back, returning JSON faults as error text instead of letting the
 * library's exceptions out. During a parse, nlohmann reports each event to a RepeatedKeyMarker,
 * which marks finished list elements in place, because the resulting object no longer shows that a
 * key came twice. The marker's state lasts for one parse.
 */
#include "settings/settings_json.hpp"

#include "json_limits.hpp"

#include <set>
#include <string>
#include <vector>

namespace brimvale::settings_json {

namespace {
constexpr std::string_view kLogTarget = "brimvale_lib::settings::settings_json";
}  // namespace

// nlohmann's objects are std::map<std::string, ...>: std::string compares as
// unsigned bytes, which is the byte-wise key order the file promises.
tl::expected<std::string, std::string> serialize(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return tl::unexpected(json_fault_text(e, {}, kLogTarget));
    }
}

namespace {

// Marks the elements of the top-level member `voice_commands_list` in which
// an object repeats a key. Depths as nlohmann reports them: the member's key
// and its array at 1, the elements at 2, their keys from 3 on.
class RepeatedKeyMarker {
public:
    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys_.emplace_back(); break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (depth == 1) pending_ = key == kListKey;
                // A repeat at any depth inside an element counts: in [{"a":{"x":1,"x":2}}] the
                // second x arrives at depth 4, and the flag stays set until the element closes at
                // depth 2, where the mark is added.
                if (!keys_.empty() && !keys_.back().insert(key).second && inside_ && depth > kElementDepth)
                    repeated_ = true;
                break;
            }
            case Json::parse_event_t::object_end:
                keys_.pop_back();
                if (inside_ && depth == kElementDepth) {
                    if (repeated_) parsed[std::string(kRepeatedKeyMarker)] = true;
                    repeated_ = false;
                }
                break;
            case Json::parse_event_t::array_start:
                if (depth == 1 && pending_) inside_ = true;
                pending_ = false;
                break;
            case Json::parse_event_t::array_end:
                if (depth == 1) inside_ = false;
                // An element that is itself an array cannot hold the mark, so a repeat found
                // inside it is dropped here and does not pass to the next element.
                if (inside_ && depth == kElementDepth) repeated_ = false;
                break;
            case Json::parse_event_t::value:
                if (inside_ && depth == kElementDepth) repeated_ = false;
                break;
        }
        return true;
    }

private:
    static constexpr std::string_view kListKey = "voice_commands_list";
    static constexpr int kElementDepth = 2;
    std::vector<std::set<std::string>> keys_;
    bool pending_ = false;
    bool inside_ = false;
    bool repeated_ = false;
};

}  // namespace

tl::expected<Json, std::string> parse(std::string_view text) {
    // Nesting is checked on the raw text, before the parser builds anything from it.
    if (!json_depth_within(text)) return tl::unexpected(json_too_deep_message());
    try {
        RepeatedKeyMarker marker;
        return Json::parse(text, [&marker](int depth, Json::parse_event_t event, Json& parsed) {
            return marker(depth, event, parsed);
        });
    } catch (const Json::parse_error& e) {
        return tl::unexpected(json_fault_text(e, text, kLogTarget));
    } catch (const Json::exception& e) {
        // Well-formed text can still fail, such as the number 1e999, which overflows a double.
        return tl::unexpected("not valid JSON (" + json_fault_text(e, text, kLogTarget) + ")");
    }
}

std::string quoted(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD here, where serialize would refuse it.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brimvale::settings_json
