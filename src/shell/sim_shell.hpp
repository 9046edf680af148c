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
    // Outer position in physical pixels.
    int x = 0;
    int y = 0;
};

// One simulated display. Position and size in physical pixels; the work area
// is the part a taskbar does not cover.
struct SimWorkArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};
struct SimMonitor {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    SimWorkArea work_area;
    bool primary = false;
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
    // Every window, by label.
    virtual std::vector<SimWindowState> windows() const = 0;
    // The displays; the simulation starts with one primary 1920 x 1080
    // monitor at (0, 0), scale 1, its work area ending 40 pixels above the
    // bottom.
    virtual std::vector<SimMonitor> monitors() const = 0;
    // The icon given with set_default_window_icon (empty until then).
    virtual WindowIcon default_window_icon() const = 0;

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

// The simulated windows as GET /sim/state reports them under
// "shell_windows": one object per window with label, url, title, visible,
// x, y (physical), width, height (logical inner size), min_width,
// min_height, resizable, decorations, transparent, shadow and focused.
Json shell_windows_state(const SimShell& shell);

// Every call is safe from any thread (the simulation does not insist on the
// UI thread for window calls). Tasks queued with run_on_ui_thread, invocations
// and page events are processed only while `run` is active; the thread that
// created the shell counts as the UI thread until `run` is called.
std::unique_ptr<SimShell> create_sim_shell();

}  // namespace brimvale::shell
