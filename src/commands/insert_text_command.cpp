/*
 * Types text through the insertion core and, when typing is stopped part-way, puts the untyped
 * rest on the clipboard and tells the interface by an event. `insert_text_command` only moves the
 * call to the blocking pool; `insert_text_now` resolves the method and target, runs the insertion
 * and builds the answer. The clipboard write and the event come before the error is returned.
 */
#include "commands/insert_text_command.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/async_runtime.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text/unicode_text.hpp"
#include "settings/settings_cache.hpp"
#include "text_insertion/insertion_core.hpp"

namespace brimvale::commands {

using text_insertion::CoreRequest;
using text_insertion::InsertionClock;
using text_insertion::InsertMethod;
using text_insertion::WindowId;
using text_insertion::parse_insert_method;

namespace {

constexpr std::string_view kLog = "brimvale_lib::commands::insert_text";

}  // namespace

AppResult<nlohmann::json> insert_text_now(platform::Platform& platform, InsertionClock& clock,
                                          const hotkeys::HotkeyState& hotkeys, Events& events, const std::string& text,
                                          const std::optional<std::string>& method,
                                          std::optional<std::int64_t> target) {
    std::string raw = method.value_or("auto");
    // The setting may itself say "auto", which is also its fallback; the choice is then left to
    // the insertion core.
    if (parse_insert_method(raw) == InsertMethod::Auto) raw = settings_cache::get_str("insert_method", "auto");
    CoreRequest request;
    if (target && *target != 0) request.target = static_cast<WindowId>(*target);
    // Text from the interface is typed as dictated text is: control bytes
    // (ESC, BEL, NUL, CR) and bidirectional overrides are never typed.
    request.text = text::printable_text(text);
    request.method = parse_insert_method(raw);
    // The core reports through this object how far typing got, so it has to outlive the call
    // below.
    text_insertion::TypingStopped progress;
    request.stopped = &progress;
    auto outcome = text_insertion::insert_text_locked(platform, clock, hotkeys, request);
    // Both conditions are needed: a Cancelled error without a reason skips the clipboard and the
    // event.
    if (!outcome && outcome.error().code() == ErrorCode::Cancelled && !progress.reason.empty()) {
        // What was not typed yet goes where a dictation's stopped typing puts it.
        const auto rest = text_insertion::to_utf8(
            std::u32string_view(text_insertion::to_code_points(request.text)).substr(progress.typed));
        // `typed` counts code points, hence the detour through UTF-32: with "héllo" and 2 typed,
        // `rest` is "llo", which a byte offset of 2 would not give.
        auto put = text_insertion::put_text_on_clipboard(*platform.clipboard, clock, rest);
        if (!put) log::warn(kLog, "The rest of the stopped text is not on the clipboard: {}", put.error());
        nlohmann::json payload = outcome.error().fields();
        payload["is_partial"] = false;
        payload["clipboard_fallback"] = put.has_value();
        payload["stopped"] = true;
        events.emit("text:insert_error", payload);
    }
    if (!outcome) return tl::unexpected(outcome.error());
    return nlohmann::json{{"method_used", outcome->method_used}, {"chars_inserted", outcome->chars_inserted}};
}

void insert_text_command(platform::Platform& platform, InsertionClock& clock, const hotkeys::HotkeyState& hotkeys,
                         Events& events, const std::string& text, const std::optional<std::string>& method,
                         std::optional<std::int64_t> target, std::function<void(AppResult<nlohmann::json>)> done) {
    // Text, method and target are copied because the task may start after this function has
    // returned; the four services are held by reference.
    runtime::spawn_blocking([&platform, &clock, &hotkeys, &events, text, method, target, done = std::move(done)] {
        done(insert_text_now(platform, clock, hotkeys, events, text, method, target));
    });
}

}  // namespace brimvale::commands
