#include "commands/insert_text_command.hpp"

#include "runtime/async_runtime.hpp"
#include "text/unicode_text.hpp"
#include "settings/settings_cache.hpp"
#include "text_insertion/insertion_core.hpp"

namespace brimvale::commands {

using text_insertion::CoreRequest;
using text_insertion::InsertionClock;
using text_insertion::InsertMethod;
using text_insertion::WindowId;
using text_insertion::parse_insert_method;

AppResult<nlohmann::json> insert_text_now(platform::Platform& platform, InsertionClock& clock,
                                          const hotkeys::HotkeyState& hotkeys, const std::string& text,
                                          const std::optional<std::string>& method,
                                          std::optional<std::int64_t> target) {
    std::string raw = method.value_or("auto");
    if (parse_insert_method(raw) == InsertMethod::Auto) raw = settings_cache::get_str("insert_method", "auto");
    CoreRequest request;
    if (target && *target != 0) request.target = static_cast<WindowId>(*target);
    // Text from the interface is typed as dictated text is: control bytes
    // (ESC, BEL, NUL, CR) and bidirectional overrides are never typed.
    request.text = engine::unicode_text::printable_text(text);
    request.method = parse_insert_method(raw);
    auto outcome = text_insertion::insert_text_locked(platform, clock, hotkeys, request);
    if (!outcome) return tl::unexpected(outcome.error());
    return nlohmann::json{{"method_used", outcome->method_used}, {"chars_inserted", outcome->chars_inserted}};
}

void insert_text_command(platform::Platform& platform, InsertionClock& clock, const hotkeys::HotkeyState& hotkeys,
                         const std::string& text, const std::optional<std::string>& method,
                         std::optional<std::int64_t> target, std::function<void(AppResult<nlohmann::json>)> done) {
    runtime::spawn_blocking([&platform, &clock, &hotkeys, text, method, target, done = std::move(done)] {
        done(insert_text_now(platform, clock, hotkeys, text, method, target));
    });
}

}  // namespace brimvale::commands
