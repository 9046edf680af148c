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
    page_context::WindowConfig config;  // decorations, resizable, always_on_top, skip_taskbar follow the setters
    bool visible = false;
    bool focused = false;
    // Outer position in physical pixels.
    int x = 0;
    int y = 0;
    // The scale factor of the monitor the window is on.
    double scale = 1.0;
    double zoom = 1.0;
    bool always_on_bottom = false;
    bool ignore_cursor_events = false;
    bool no_activate = false;
    bool maximized = false;
    bool minimized = false;
    std::optional<LogicalSize> max_size;
    // How many times the page asked to move the window by dragging.
    int drag_requests = 0;
    // How many times the page was loaded again.
    int reloads = 0;
    // The page's last report of the idle mic's glow, and how many it sent.
    std::optional<BarGlow> bar_glow;
    int bar_glow_reports = 0;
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
    // monitors(): the simulation starts with one primary 1920 x 1080
    // monitor at (0, 0), scale 1, its work area ending 40 pixels above the
    // bottom. Replaced whole; an empty list is refused.
    virtual tl::expected<void, std::string> set_monitors(std::vector<MonitorInfo> monitors) = 0;
    // cursor_position() starts at (0, 0).
    virtual void set_cursor(PhysicalPosition position) = 0;
    // Something happened to a window from outside (the user or the window
    // manager): the record follows and the window's page hears of it.
    enum class OutsideEvent { Focus, Blur, Moved, Resized, ScaleChanged, CloseRequested };
    struct OutsideChange {
        std::optional<int> x, y;           // moved: physical
        std::optional<int> width, height;  // resized: physical
        std::optional<double> scale;       // scale_changed
    };
    virtual tl::expected<void, std::string> simulate_window_event(const std::string& label, OutsideEvent event,
                                                                  const OutsideChange& change) = 0;
    // The icon given with set_default_window_icon (empty until then).
    virtual page_context::WindowIcon default_window_icon() const = 0;

    // File dialogs. A dialog stays open until a choice is scripted; a choice
    // scripted while none is open waits for the next dialog. Choices answer
    // dialogs in the order both arrived. `chosen` nothing: the user dismisses.
    // True when an open dialog took the choice, false when it was queued.
    // A dialog that takes one path gets the first of several scripted.
    virtual bool script_dialog_paths(std::optional<std::vector<std::string>> chosen) = 0;
    bool script_dialog_choice(std::optional<std::string> chosen) {
        return script_dialog_paths(chosen ? std::optional<std::vector<std::string>>({std::move(*chosen)})
                                          : std::nullopt);
    }
    // Every dialog requested so far, oldest first.
    virtual std::vector<FileDialogRequest> dialog_requests() const = 0;
    // Dialogs open now (requested, not yet answered).
    virtual std::size_t open_dialogs() const = 0;
    // Choices scripted that no dialog has taken yet.
    virtual std::size_t queued_dialog_choices() const = 0;

    // Message boxes, answered like the file dialogs but in an order of their
    // own. `pressed` nothing: the user closes the box. A button the box does
    // not show counts as closing it. True when an open box took the answer.
    virtual bool script_message_answer(std::optional<MessageDialogAnswer> pressed) = 0;
    // Every message box requested so far, oldest first.
    virtual std::vector<MessageDialogRequest> message_requests() const = 0;
    virtual std::size_t open_message_dialogs() const = 0;
    virtual std::size_t queued_message_answers() const = 0;
};

// The test bridge's view of the dialogs (POST /sim/dialog, GET /sim/state).
// `body` is {"choose": "<path>"}, {"choose": ["<path>", ...]} (a file
// dialog that allows several), {"dismiss": true} for the file dialogs, or
// {"press": "Ok"|"Cancel"|"Yes"|"No"|"close"} for the message boxes; answers
// {"answered": bool} (false: queued for the next dialog) or an error text.
tl::expected<Json, std::string> handle_dialog_action(SimShell& shell, const Json& body);
// {"requests": [{"kind": "open"|"save"|"folder", "title", "initial_path",
// "filters": [{"name", "extensions"}], "proposed_name", "multiple"}],
// "open": n, "queued": n, "messages": [{"title", "message", "kind",
// "buttons"}], "open_messages": n, "queued_presses": n}
Json dialog_state(const SimShell& shell);

// The simulated windows as GET /sim/state reports them under
// "shell_windows": one object per window with label, url, title, visible,
// x, y (physical), width, height (logical inner size), min_width,
// min_height, resizable, decorations, transparent, shadow, focused,
// always_on_top, always_on_bottom, skip_taskbar, ignore_cursor_events,
// no_activate, zoom, scale, drag_requests, reloads, background ([r, g, b, a]
// or null) and its creation options.
Json shell_windows_state(const SimShell& shell);

// The test bridge's actions on the simulated shell, or nothing for an action
// that is not the shell's:
//   dialog        see handle_dialog_action
//   monitors      {monitors: [{x, y, width, height, scale, work_area:
//                 {left, top, right, bottom}, primary, name?}]}
//   cursor        {x, y}
//   shell_window  {label, event: focus|blur|moved|resized|scale_changed|
//                 close_requested, x, y, width, height, scale}
std::optional<tl::expected<Json, std::string>> handle_shell_sim_action(SimShell& shell, std::string_view action,
                                                                       const Json& body);

// Every call is safe from any thread (the simulation does not insist on the
// UI thread for window calls). Tasks queued with run_on_ui_thread, invocations
// and page events are processed only while `run` is active; the thread that
// created the shell counts as the UI thread until `run` is called.
std::unique_ptr<SimShell> create_sim_shell();

}  // namespace brimvale::shell
