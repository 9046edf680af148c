/*
 * Routes events and UI-thread tasks through one atomic shell pointer, which each call loads once,
 * so a concurrent install cannot turn it null between test and use.
 */
#include "app/app_handle.hpp"

#include "shell/shell.hpp"

#include <atomic>

namespace brimvale::app {
namespace {
// Not owned: replacing or clearing it never deletes the shell.
std::atomic<shell::Shell*> g_shell{nullptr};
}

void install_shell(shell::Shell* shell) { g_shell.store(shell); }

shell::Shell* current_shell() { return g_shell.load(); }

void emit_event(const std::string& event, const nlohmann::json& payload) {
    if (auto* s = g_shell.load()) s->emit(event, payload);
}

void run_on_ui_thread(std::function<void()> task) {
    if (auto* s = g_shell.load()) {
        s->run_on_ui_thread(std::move(task));
    } else {
        task();
    }
}

void run_here_or_on_ui_thread(std::function<void()> task) {
    auto* s = g_shell.load();
    if (!s || s->is_ui_thread()) task();
    else s->run_on_ui_thread(std::move(task));
}

}  // namespace brimvale::app
