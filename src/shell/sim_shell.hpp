#pragma once
// The headless shell with its inspection surface, for tests and automated
// runs: windows are records, pages are absent, and what each window would
// have received is kept for the test to read.

#include "shell/shell.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::shell {

struct SimWindowState {
    WindowConfig config;
    bool visible = false;
    bool focused = false;
};

// One event as a window received it.
struct DeliveredEvent {
    std::string event;
    Json payload;
};

class SimShell : public Shell {
public:
    // nullopt for an unknown label.
    virtual std::optional<SimWindowState> window_state(const std::string& label) const = 0;
    // Every event the window received, oldest first; empty for an unknown label.
    virtual std::vector<DeliveredEvent> window_events(const std::string& label) const = 0;
    // The label of the focused window, if any.
    virtual std::optional<std::string> focused_window() const = 0;

    // File dialogs. A dialog stays open until a choice is scripted; a choice
    // scripted while none is open waits for the next dialog. Choices answer
    // dialogs in the order both arrived. `chosen` nothing: the user dismisses.
    // True when an open dialog took the choice, false when it was queued.
    virtual bool script_dialog_choice(std::optional<std::string> chosen) = 0;
    // Every dialog requested so far, oldest first.
    virtual std::vector<FileDialogRequest> dialog_requests() const = 0;
    // Dialogs open now (requested, not yet answered).
    virtual std::size_t open_dialogs() const = 0;
    // Choices scripted that no dialog has taken yet.
    virtual std::size_t queued_dialog_choices() const = 0;
};

// The test bridge's view of the dialogs (POST /sim/dialog, GET /sim/state).
// `body` is {"choose": "<path>"} or {"dismiss": true}; answers
// {"answered": bool} (false: queued for the next dialog) or an error text.
tl::expected<Json, std::string> handle_dialog_action(SimShell& shell, const Json& body);
// {"requests": [{"kind": "open"|"save", "title", "initial_path", "filters":
// [{"name", "extensions"}], "proposed_name"}], "open": n, "queued": n}
Json dialog_state(const SimShell& shell);

// Every call is safe from any thread (the simulation does not insist on the
// UI thread for window calls). Tasks queued with run_on_ui_thread, invocations
// and page events are processed only while `run` is active; the thread that
// created the shell counts as the UI thread until `run` is called.
std::unique_ptr<SimShell> create_sim_shell();

}  // namespace brimvale::shell
