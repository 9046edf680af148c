/*
 * Turns page messages into typed values, and answers and events into script text. Both parsers go
 * through parse_object, then check their own fields, and report a bad message as an error text.
 * The script builders pass each value through dump_json, so quotes and other special characters in
 * it stay inside its literal.
 */
#include "shell/page_protocol.hpp"

#include "json_limits.hpp"

namespace brimvale::shell {
namespace {

tl::expected<Json, std::string> parse_object(std::string_view text) {
    // Parsing without exceptions: a discarded value marks malformed text.
    if (!json_depth_within(text)) return tl::unexpected(json_too_deep_message());
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return tl::unexpected(std::string("message is not valid JSON"));
    // Text such as [1] or 7 is valid JSON but has no keys, and both callers look up fields by key.
    if (!parsed.is_object()) return tl::unexpected(std::string("message is not a JSON object"));
    return parsed;
}

}  // namespace

Json invoke_error_fields(const InvokeError& error) {
    Json out{{"error", error.message}, {"code", error_code_name(error.code)}};
    // The reason key is present just when there is a reason to give.
    if (!error.reason.empty()) out["reason"] = error.reason;
    return out;
}

tl::expected<PageInvoke, std::string> parse_page_invoke(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return tl::unexpected(parsed.error());
    Json& message = *parsed;

    const auto id = message.find("id");
    // Numbers and strings are kept as they are, since resolve_script writes the id back into the
    // answer's script.
    if (id == message.end() || !(id->is_number() || id->is_string())) {
        return tl::unexpected(std::string("invoke message without an id"));
    }
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return tl::unexpected(std::string("invoke message without a command name"));
    }
    PageInvoke invoke{*id, cmd->get<std::string>(), Json::object()};
    // A missing or null args keeps the empty object set above. A value of another kind, such as a
    // list, is passed on as it came.
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        invoke.args = std::move(*args);
    }
    return invoke;
}

tl::expected<PageEvent, std::string> parse_page_event(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return tl::unexpected(parsed.error());
    Json& message = *parsed;

    const auto event = message.find("event");
    if (event == message.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
        return tl::unexpected(std::string("event message without an event name"));
    }
    PageEvent result{event->get<std::string>(), nullptr, std::nullopt};
    if (const auto payload = message.find("payload"); payload != message.end()) {
        result.payload = std::move(*payload);
    }
    // A null target counts as none, the same as leaving the field out.
    if (const auto target = message.find("target"); target != message.end() && !target->is_null()) {
        if (!target->is_string()) return tl::unexpected(std::string("event target is not a window label"));
        result.target = target->get<std::string>();
    }
    return result;
}

std::string dump_json(const Json& value) {
    // JSON is a subset of JavaScript since ES2019 (U+2028 and U+2029 are
    // allowed in string literals), so the text can be spliced into a script.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// For id 7 and a result of null the script reads window.__brimvale_ipc_resolve(7,true,null); while
// a failure passes false and the object built by invoke_error_fields.
std::string resolve_script(const Json& id, const InvokeResult& result) {
    std::string script = "window.__brimvale_ipc_resolve(";
    script += dump_json(id);
    if (result) {
        script += ",true,";
        script += dump_json(*result);
    } else {
        script += ",false,";
        script += dump_json(invoke_error_fields(result.error()));
    }
    script += ");";
    return script;
}

std::string event_script(const std::string& event, const Json& payload) {
    std::string script = "window.__brimvale_ipc_event(";
    // Wrapping the name in Json makes it a quoted, escaped literal.
    script += dump_json(Json(event));
    script += ',';
    script += dump_json(payload);
    script += ");";
    return script;
}

}  // namespace brimvale::shell
