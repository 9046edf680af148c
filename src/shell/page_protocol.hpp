#pragma once
// The messages exchanged with a page inside the webview, as text.
//
// Page to back end (posted as JSON strings):
//   brimvale_invoke: {"id": <number|string>, "cmd": "<name>", "args": {...}}
//   brimvale_event:  {"event": "<name>", "payload": <any>, "target": "<label>"?}
// Back end to page (scripts evaluated in the page's main world):
//   window.__brimvale_ipc_resolve(id, ok, valueOrErrorText)
//   window.__brimvale_ipc_event(name, payload)

#include "shell/shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::shell {

struct PageInvoke {
    Json id;  // echoed back verbatim to match the answer to the call
    std::string cmd;
    Json args;  // an empty object when the page sent none
};

struct PageEvent {
    std::string event;
    Json payload;  // null when the page sent none
    std::optional<std::string> target;
};

// Parses a brimvale_invoke message. Fails on text that is not a JSON object,
// on a missing id (number or string) and on a missing or empty cmd.
tl::expected<PageInvoke, std::string> parse_page_invoke(std::string_view text);

// Parses a brimvale_event message. Fails on text that is not a JSON object and
// on a missing or empty event name; a target that is not a string is refused.
tl::expected<PageEvent, std::string> parse_page_event(std::string_view text);

// Serialises `value` as one line of JSON that is also a valid JavaScript
// expression. Never throws: invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value);

// The script that settles the page's pending call `id` with `result`.
std::string resolve_script(const Json& id, const InvokeResult& result);

// The script that hands one event to the page.
std::string event_script(const std::string& event, const Json& payload);

}  // namespace brimvale::shell
