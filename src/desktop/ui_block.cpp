/*
 * Checks a request, then hands the UI thread a task that marks it busy under the given name,
 * sleeps there for `ms` milliseconds and marks it idle again.
 */
#include "desktop/ui_block.hpp"

#include "desktop/hang_watchdog.hpp"

#include <chrono>
#include <thread>

namespace brimvale::desktop {

tl::expected<nlohmann::json, std::string> block_ui_loop(shell::Shell& shell, const nlohmann::json& body) {
    const auto ms = body.is_object() ? body.find("ms") : body.end();
    const auto mark = body.is_object() ? body.find("mark") : body.end();
    // From parsed JSON only a non-negative integer passes: 0 and 250 do, -1 and 250.0 don't.
    if (!body.is_object() || ms == body.end() || !ms->is_number_unsigned()) {
        return tl::unexpected(std::string("sim action 'ui_block': ms must be a non-negative integer"));
    }
    if (mark == body.end() || !mark->is_string()) {
        return tl::unexpected(std::string("sim action 'ui_block': mark must be a string"));
    }
    const auto hold = std::chrono::milliseconds(ms->get<std::uint64_t>());
    // The name is copied, as `body` may be gone when the task runs.
    shell.run_on_ui_thread([hold, name = mark->get<std::string>()] {
        mark_ui_thread_busy(name);
        std::this_thread::sleep_for(hold);
        mark_ui_thread_idle();
    });
    return nlohmann::json{{"queued", true}};
}

}  // namespace brimvale::desktop
