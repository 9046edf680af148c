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
};

// Every call is safe from any thread (the simulation does not insist on the
// UI thread for window calls). Tasks queued with run_on_ui_thread, invocations
// and page events are processed only while `run` is active; the thread that
// created the shell counts as the UI thread until `run` is called.
std::unique_ptr<SimShell> create_sim_shell();

}  // namespace brimvale::shell
