/*
 * Keeps a desktop shell in memory: windows, monitors, the cursor and dialogs are records that a
 * test can drive and read back, and nothing is drawn. A window call edits its record under a lock,
 * collects the focus changes it caused, and reports them to the window event handler once the lock
 * is released. Page events are stored with the windows they are delivered to and passed to native
 * listeners and taps. Invokes, incoming page events and dialog answers wait in a task queue that
 * run() drains on its own thread. The JSON functions translate test actions into shell calls and
 * shell state into JSON.
 */
#include "shell/sim_shell.hpp"

#include "log/log.hpp"
#include "shell/event_forwarding.hpp"
#include "shell/invoke_dispatch.hpp"
#include "shell/message_dialogs.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::sim";

// Made-up X11-looking ids, so code that only passes them around has
// something stable to hold.
constexpr std::uint64_t kFirstNativeWindowId = 0x3200001;

// The display the simulation starts with.
constexpr int kDefaultMonitorWidth = 1920;
constexpr int kDefaultMonitorHeight = 1080;
constexpr int kDefaultTaskbarHeight = 40;

// The work area holds edges, not a size: with the 40 pixel taskbar taken off the bottom it runs
// from 0,0 to 1920,1040, while the size stays 1920 by 1080.
MonitorInfo default_monitor() {
    return MonitorInfo{
        .name = "SIM-1",
        .position = {0, 0},
        .size = {kDefaultMonitorWidth, kDefaultMonitorHeight},
        .scale_factor = 1.0,
        .work_area = {0, 0, kDefaultMonitorWidth, kDefaultMonitorHeight - kDefaultTaskbarHeight},
        .primary = true,
    };
}

// Rounds to the nearest pixel, halves away from zero: 801 at scale 1.25 is 1001.25 and gives 1001,
// while 3 at scale 1.5 is 4.5 and gives 5.
int to_physical(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

std::string no_window_error(const std::string& label) { return window_not_found_error(label); }

// The right and bottom edges are exclusive, so monitors placed side by side don't both claim a
// pixel: with a 1920 wide monitor at 0, x = 1919 is inside it and x = 1920 belongs to its
// right-hand neighbour.
bool contains(const MonitorInfo& m, PhysicalPosition p) {
    return p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
           p.y < m.position.y + m.size.height;
}

// State is split into four groups, each with its own mutex: windows and display, handlers,
// dialogs, and the task loop. None of them is held while a handler, a dialog callback or a queued
// task runs, so that code can call back into the shell. Keep it that way: std::mutex is not
// recursive, and a call back under the lock would hang.
class SimShellImpl final : public EventForwarding<SimShell> {
public:
    // Until run() is called, the constructing thread counts as the UI thread; run() then replaces
    // it with its own caller.
    SimShellImpl() : ui_thread_(std::this_thread::get_id()) {}

    // ---- windows -------------------------------------------------------

    tl::expected<void, std::string> create_window(const page_context::WindowConfig& config) override {
        // Filled under the lock and handed to fire() after the inner block ends. Firing inside the
        // block would deadlock as soon as the handler asked the shell about a window.
        std::vector<std::pair<std::string, WindowEvent>> fired;
        {
            std::lock_guard lock(mutex_);
            if (config.label.empty()) return tl::unexpected(std::string("a window needs a label"));
            if (windows_.contains(config.label)) {
                return tl::unexpected("a window labelled '" + config.label + "' already exists");
            }
            Window window;
            window.state.config = config;
            // Reads the config through the state, so the config has to be copied in first.
            place_locked(window.state);
            // Taken after both checks, so a refused create uses up no id: the first window gets
            // 0x3200001 and the next successful one 0x3200002.
            window.native_id = next_native_id_++;
            windows_.emplace(config.label, std::move(window));
            // The focus request counts only for a window that starts visible. One created hidden
            // stays unfocused until a later call focuses it.
            if (config.visible) {
                windows_.at(config.label).state.visible = true;
                if (config.focus) focus_locked(config.label, fired);
            }
        }
        fire(fired);
        return {};
    }

    bool has_window(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        return windows_.contains(label);
    }

    tl::expected<void, std::string> show_window(const std::string& label) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected(no_window_error(label));
        // Showing leaves focus where it is and raises no event; focus_window does both jobs.
        it->second.state.visible = true;
        return {};
    }

    tl::expected<void, std::string> hide_window(const std::string& label) override {
        std::vector<std::pair<std::string, WindowEvent>> fired;
        {
            std::lock_guard lock(mutex_);
            const auto it = windows_.find(label);
            if (it == windows_.end()) return tl::unexpected(no_window_error(label));
            it->second.state.visible = false;
            // A hidden window can't keep the focus. Unfocused is reported only if the window had
            // it, and no other window is given the focus in its place.
            if (it->second.state.focused) {
                it->second.state.focused = false;
                fired.emplace_back(label, WindowEvent::Unfocused);
            }
        }
        fire(fired);
        return {};
    }

    tl::expected<void, std::string> focus_window(const std::string& label) override {
        std::vector<std::pair<std::string, WindowEvent>> fired;
        {
            std::lock_guard lock(mutex_);
            // Has to come before the two steps below: both look the label up with at(), which
            // throws when it is missing.
            if (!windows_.contains(label)) return tl::unexpected(no_window_error(label));
            // Like presenting a real window: focusing shows it.
            windows_.at(label).state.visible = true;
            focus_locked(label, fired);
        }
        fire(fired);
        return {};
    }

    tl::expected<bool, std::string> is_window_visible(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected(no_window_error(label));
        return it->second.state.visible;
    }

    tl::expected<void, std::string> reload_window(const std::string& label) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected(no_window_error(label));
        // There is no page to load again, so a reload is just counted for the test to read.
        ++it->second.state.reloads;
        return {};
    }

    void close_window(const std::string& label) override {
        if (!has_window(label)) return;
        // Sent while the window is still in the map, so a listener or tap that looks the label up
        // still finds it. The lock can't be held here, because emit_to takes it to record the
        // event.
        emit_to(label, std::string(kWindowDestroyedEvent), nullptr);
        {
            std::lock_guard lock(mutex_);
            // The lock was free during emit_to, so a listener or another thread may have closed
            // the same window meanwhile. Only the call that really erased it goes on, which keeps
            // Destroyed to one report per window.
            if (windows_.erase(label) == 0) return;
        }
        page_listeners_.forget(label);
        fire({{label, WindowEvent::Destroyed}});
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        labels.reserve(windows_.size());
        // The map is ordered by label, so the labels come out sorted and not in order of creation.
        for (const auto& [label, window] : windows_) labels.push_back(label);
        return labels;
    }

    std::optional<std::uint64_t> native_window(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second.native_id;
    }

    void set_window_event_handler(WindowEventHandler handler) override {
        std::lock_guard lock(handlers_mutex_);
        window_event_handler_ = std::move(handler);
    }

    void set_default_window_icon(const page_context::WindowIcon& icon) override {
        std::lock_guard lock(mutex_);
        default_icon_ = icon;
    }

    tl::expected<WindowSnapshot, std::string> window_snapshot(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected(no_window_error(label));
        const auto& w = it->second.state;
        const auto& c = w.config;
        WindowSnapshot snapshot;
        snapshot.label = c.label;
        snapshot.title = c.title;
        // The simulation draws no frame: inner and outer agree.
        snapshot.inner_position = snapshot.outer_position = {w.x, w.y};
        // The config stores logical sizes while positions are already physical, so only the size
        // is scaled here: 800 by 600 at scale 1.5 is reported as 1200 by 900.
        snapshot.inner_size = snapshot.outer_size = {to_physical(c.width, w.scale), to_physical(c.height, w.scale)};
        snapshot.scale_factor = w.scale;
        snapshot.zoom = w.zoom;
        snapshot.visible = w.visible;
        snapshot.focused = w.focused;
        snapshot.maximized = w.maximized;
        snapshot.minimized = w.minimized;
        // Settings that the window config has a field for are read from it, and apply_flag writes
        // them back there. The others, such as always_on_bottom, live beside it in the state.
        snapshot.decorated = c.decorations;
        snapshot.resizable = c.resizable;
        snapshot.always_on_top = c.always_on_top;
        snapshot.always_on_bottom = w.always_on_bottom;
        snapshot.skip_taskbar = c.skip_taskbar;
        snapshot.ignore_cursor_events = w.ignore_cursor_events;
        snapshot.no_activate = w.no_activate;
        return snapshot;
    }

    tl::expected<void, std::string> set_window_flag(const std::string& label, WindowFlag flag, bool on) override {
        return change_window(label, [&](SimWindowState& w) { apply_flag(w, flag, on); });
    }

    // The two stacking flags exclude each other, so turning one on clears the other. Turning one
    // off leaves the other alone: after top on, bottom on, bottom off, the window has neither.
    // Runs inside change_window, so mutex_ is held.
    static void apply_flag(SimWindowState& w, WindowFlag flag, bool on) {
        switch (flag) {
            case WindowFlag::AlwaysOnTop:
                w.config.always_on_top = on;
                if (on) w.always_on_bottom = false;
                break;
            case WindowFlag::AlwaysOnBottom:
                w.always_on_bottom = on;
                if (on) w.config.always_on_top = false;
                break;
            case WindowFlag::Decorations: w.config.decorations = on; break;
            case WindowFlag::Resizable: w.config.resizable = on; break;
            case WindowFlag::SkipTaskbar: w.config.skip_taskbar = on; break;
            case WindowFlag::IgnoreCursorEvents: w.ignore_cursor_events = on; break;
            case WindowFlag::NoActivate: w.no_activate = on; break;
            case WindowFlag::Maximized: w.maximized = on; break;
            case WindowFlag::Minimized: w.minimized = on; break;
        }
    }

    tl::expected<void, std::string> set_window_size(const std::string& label, SizeBound bound,
                                                    std::optional<LogicalSize> size) override {
        // Only the two bounds may be removed. This check is what lets the Inner case below read
        // the size without testing it, and since it runs before the lookup, it also wins over an
        // unknown label.
        if (bound == SizeBound::Inner && !size) return tl::unexpected(std::string("a window size cannot be removed"));
        const auto whole = [](double v) { return static_cast<int>(std::lround(v)); };
        return change_window(label, [&](SimWindowState& w) {
            switch (bound) {
                case SizeBound::Inner:
                    w.config.width = whole(size->width);
                    w.config.height = whole(size->height);
                    break;
                case SizeBound::Minimum:
                    // A removed minimum is stored as 0 by 0, whereas a removed maximum stays an
                    // empty optional. Both bounds are just recorded: setting one doesn't resize
                    // the window, and a later inner size isn't clamped to it.
                    w.config.min_width = size ? whole(size->width) : 0;
                    w.config.min_height = size ? whole(size->height) : 0;
                    break;
                case SizeBound::Maximum: w.max_size = size; break;
            }
        });
    }

    tl::expected<void, std::string> set_window_position(const std::string& label, LogicalPosition position) override {
        return change_window(label, [&](SimWindowState& w) {
            // Uses the window's own scale, which is set at creation and changed only by a
            // simulated scale change, so moving to another monitor doesn't alter it. At scale 1.5
            // the logical position 100,50 becomes 150,75. No moved event is sent.
            w.x = to_physical(position.x, w.scale);
            w.y = to_physical(position.y, w.scale);
        });
    }

    tl::expected<void, std::string> center_window(const std::string& label) override {
        return change_window(label, [&](SimWindowState& w) {
            // Centres within the work area, so a taskbar counts as taken. An 800 by 600 window at
            // scale 1 on the default display lands at x = (1920 - 800) / 2 = 560 and y = (1040 -
            // 600) / 2 = 220. A window larger than the area starts above or left of it.
            const auto& area = monitor_of_locked(w).work_area;
            w.x = area.left + (area.right - area.left - to_physical(w.config.width, w.scale)) / 2;
            w.y = area.top + (area.bottom - area.top - to_physical(w.config.height, w.scale)) / 2;
        });
    }

    tl::expected<void, std::string> set_window_zoom(const std::string& label, double zoom) override {
        return change_window(label, [&](SimWindowState& w) { w.zoom = zoom; });
    }

    tl::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override {
        return change_window(label, [&](SimWindowState& w) { w.config.title = title; });
    }

    // The simulation paints no page: the glow stays the page's to draw, and
    // the last report is kept for the test to read.
    tl::expected<bool, std::string> set_bar_glow(const std::string& label, std::optional<BarGlow> glow) override {
        auto changed = change_window(label, [&](SimWindowState& w) {
            w.bar_glow = std::move(glow);
            // Counts each report, empty or repeated ones included, so a test can tell a second
            // identical report from no report.
            ++w.bar_glow_reports;
        });
        if (!changed) return tl::unexpected(changed.error());
        return false;
    }

    tl::expected<void, std::string> start_window_drag(const std::string& label) override {
        // A drag is just counted; the position stays as it is until something moves the window.
        return change_window(label, [](SimWindowState& w) { ++w.drag_requests; });
    }

    std::vector<MonitorInfo> monitors() const override {
        std::lock_guard lock(mutex_);
        return monitors_;
    }

    tl::expected<PhysicalPosition, std::string> cursor_position() const override {
        std::lock_guard lock(mutex_);
        return cursor_;
    }

    // ---- IPC -----------------------------------------------------------

    void set_invoke_handler(InvokeHandler handler) override {
        std::lock_guard lock(handlers_mutex_);
        invoke_handler_ = std::move(handler);
    }

    void dispatch_invoke(Invocation invocation) override {
        // The command name goes along with the original callback, and the wrapped one takes its
        // place before the invocation is queued, so the handler gets to see only the wrapper.
        invocation.respond = answer_once(invocation.cmd, std::move(invocation.respond));
        // The handler is looked up when the task runs, so one installed after the invoke arrived
        // is still used. It is copied under the lock and called outside it, which lets a handler
        // replace itself. The task is stored in a std::function, which requires copyable
        // callables, so Invocation has to stay copyable.
        run_on_ui_thread([this, invocation = std::move(invocation)]() mutable {
            InvokeHandler handler;
            {
                std::lock_guard lock(handlers_mutex_);
                handler = invoke_handler_;
            }
            run_invoke_handler(*this, handler, invocation);
        });
    }

    // ---- events --------------------------------------------------------

    void emit(const std::string& event, const Json& payload) override {
        // Runs on the caller's thread and returns when the listeners and taps are done. Recording
        // comes first, so a listener that reads window_events already finds this event there.
        record(event, payload, std::nullopt);
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload, std::nullopt);
    }

    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        // The label narrows down which windows record the event and is passed on to the taps.
        // Native listeners are called as for emit, without the label, and even when no such window
        // exists.
        record(event, payload, label);
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload, label);
    }

    void dispatch_page_event(const std::string& event, const Json& payload,
                             const std::optional<std::string>& target) override {
        // Queued, so the arguments are captured by value: the caller's references may be gone when
        // the task runs. Unlike in emit, native listeners run before the event is recorded, so
        // they don't find it in window_events yet.
        run_on_ui_thread([this, event, payload, target] {
            hub_.notify_listeners(event, payload);
            record(event, payload, target);
            hub_.notify_taps(event, payload, target);
        });
    }

    // ---- dialogs -------------------------------------------------------

    void show_file_dialog_paths(FileDialogRequest request, FileDialogPathsCallback done) override {
        std::optional<std::vector<std::string>> choice;
        // Has to be worked out before the request is moved into the log below. Only an open dialog
        // can take several paths; for a save or folder dialog the request's own flag is ignored.
        const bool multiple = request.kind == FileDialogKind::Open && request.multiple;
        {
            std::lock_guard lock(dialogs_mutex_);
            dialog_requests_.push_back(std::move(request));
            // With no scripted choice waiting, the dialog stays open until script_dialog_paths
            // answers it. Otherwise it takes the oldest choice, so choices scripted ahead are used
            // up in the order they were given.
            if (queued_choices_.empty()) {
                open_dialogs_.push_back({multiple, std::move(done)});
                return;
            }
            // The queue holds optionals, so an empty one taken from it is a scripted dismissal and
            // not a lack of choices.
            choice = std::move(queued_choices_.front());
            queued_choices_.pop_front();
        }
        answer_dialog({multiple, std::move(done)}, std::move(choice));
    }

    void show_message_dialog(MessageDialogRequest request, MessageDialogCallback done) override {
        std::optional<MessageDialogAnswer> pressed;
        // Copied out first, since the request is moved into the log and the buttons are needed
        // later to check the answer.
        const auto buttons = request.buttons;
        {
            std::lock_guard lock(dialogs_mutex_);
            message_requests_.push_back(std::move(request));
            // Works as for file dialogs but with queues of its own, so a scripted press can't
            // answer a file dialog and a chosen path can't answer a message box.
            if (queued_presses_.empty()) {
                open_messages_.push_back({buttons, std::move(done)});
                return;
            }
            pressed = queued_presses_.front();
            queued_presses_.pop_front();
        }
        answer_message({buttons, std::move(done)}, pressed);
    }

    // ---- event loop ----------------------------------------------------

    void run_on_ui_thread(std::function<void()> task) override {
        {
            std::lock_guard lock(loop_mutex_);
            // The task is queued even when the caller is already on the UI thread, so it runs
            // after the current task and after those queued earlier, not inside this call. Nothing
            // runs until some thread is in run().
            tasks_.push_back(std::move(task));
        }
        loop_cv_.notify_one();
    }

    bool is_ui_thread() const override {
        // run() rewrites ui_thread_, possibly while another thread asks, so even this comparison
        // needs the lock.
        std::lock_guard lock(loop_mutex_);
        return std::this_thread::get_id() == ui_thread_;
    }

    int run() override {
        {
            std::lock_guard lock(loop_mutex_);
            // Whichever thread calls run() becomes the UI thread from here on.
            ui_thread_ = std::this_thread::get_id();
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(loop_mutex_);
                loop_cv_.wait(lock, [this] { return quit_requested_ || !tasks_.empty(); });
                // Quitting goes before queued work: tasks still waiting are not run and stay in
                // the queue for a later run(). The flag is cleared so that such a run() doesn't
                // return at once. An exit() made before run() still counts and ends it straight
                // away.
                if (quit_requested_) {
                    quit_requested_ = false;
                    return exit_code_;
                }
                // Moved out so the lock can be released before the task runs. A task may then
                // queue more work or call exit(), both of which take this lock.
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            run_task(task);
        }
    }

    void exit(int code) override {
        {
            std::lock_guard lock(loop_mutex_);
            // A task already running finishes first, since run() looks at the flag only between
            // tasks. If exit() is called again before that, the last code is the one returned.
            exit_code_ = code;
            quit_requested_ = true;
        }
        loop_cv_.notify_one();
    }

    // ---- inspection ----------------------------------------------------

    std::optional<SimWindowState> window_state(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second.state;
    }

    std::vector<DeliveredEvent> window_events(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        // An unknown label and a window without events both give an empty list. The events are
        // kept in the window's own record, so they go when the window is closed.
        if (it == windows_.end()) return {};
        return it->second.events;
    }

    std::optional<std::string> focused_window() const override {
        std::lock_guard lock(mutex_);
        // The first match is enough: focus is granted only in focus_locked, which takes it from
        // the other windows first.
        for (const auto& [label, window] : windows_) {
            if (window.state.focused) return label;
        }
        return std::nullopt;
    }

    std::vector<SimWindowState> windows() const override {
        std::lock_guard lock(mutex_);
        std::vector<SimWindowState> states;
        states.reserve(windows_.size());
        for (const auto& [label, window] : windows_) states.push_back(window.state);
        return states;
    }

    tl::expected<void, std::string> set_monitors(std::vector<MonitorInfo> monitors) override {
        // primary_locked falls back on the first monitor of the list, so the list must not become
        // empty. Windows that already exist keep their position and scale when the monitors
        // change.
        if (monitors.empty()) return tl::unexpected(std::string("at least one monitor is needed"));
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
        return {};
    }

    void set_cursor(PhysicalPosition position) override {
        std::lock_guard lock(mutex_);
        cursor_ = position;
    }

    // Plays the part of the user or the window system. Input is checked before the record is
    // changed, so a refused event leaves no trace. Once the lock is released, the window event
    // handler is told first and the page event follows.
    tl::expected<void, std::string> simulate_window_event(const std::string& label, OutsideEvent event,
                                                          const OutsideChange& change) override {
        std::vector<std::pair<std::string, WindowEvent>> fired;
        std::string page_event;
        Json payload;
        {
            std::lock_guard lock(mutex_);
            const auto it = windows_.find(label);
            if (it == windows_.end()) return tl::unexpected(no_window_error(label));
            auto& w = it->second.state;
            switch (event) {
                case OutsideEvent::Focus:
                    // Moves the focus but, unlike focus_window, doesn't make a hidden window
                    // visible. Focusing the focused window adds nothing for the handler, yet the
                    // page event is still sent; blurring an unfocused window works the same way.
                    focus_locked(label, fired);
                    page_event = kWindowFocusEvent;
                    break;
                case OutsideEvent::Blur:
                    if (w.focused) {
                        w.focused = false;
                        fired.emplace_back(label, WindowEvent::Unfocused);
                    }
                    page_event = kWindowBlurEvent;
                    break;
                case OutsideEvent::Moved:
                    if (!change.x || !change.y) return tl::unexpected(std::string("a move needs \"x\" and \"y\""));
                    w.x = *change.x;
                    w.y = *change.y;
                    page_event = kWindowMovedEvent;
                    payload = {{"x", w.x}, {"y", w.y}};
                    break;
                case OutsideEvent::Resized:
                    // Zero is accepted, negative sizes are not.
                    if (!change.width || !change.height || *change.width < 0 || *change.height < 0) {
                        return tl::unexpected(std::string("a resize needs \"width\" and \"height\""));
                    }
                    // Outside sizes are physical and the config is logical, so divide by the
                    // scale: 1200 at scale 1.5 is stored as 800. The payload carries the physical
                    // numbers as they were given.
                    w.config.width = static_cast<int>(std::lround(*change.width / w.scale));
                    w.config.height = static_cast<int>(std::lround(*change.height / w.scale));
                    page_event = kWindowResizedEvent;
                    payload = {{"width", *change.width}, {"height", *change.height}};
                    break;
                case OutsideEvent::ScaleChanged:
                    // Written as a negated comparison so that NaN is refused along with zero and
                    // negative numbers. The scale is a divisor in the resize case, so it must stay
                    // positive.
                    if (!change.scale || !(*change.scale > 0)) {
                        return tl::unexpected(std::string("a scale change needs a positive \"scale\""));
                    }
                    // The logical size is kept and the physical one follows from it: going from
                    // scale 1 to 1.5, an 800 by 600 window reports 1200 by 900. The position in
                    // physical pixels doesn't change.
                    w.scale = *change.scale;
                    page_event = kWindowScaleChangedEvent;
                    payload = {{"scaleFactor", w.scale},
                               {"size",
                                {{"width", to_physical(w.config.width, w.scale)},
                                 {"height", to_physical(w.config.height, w.scale)}}}};
                    break;
                // A request only: the page is told, and the window stays until close_window is
                // called. The payload remains null.
                case OutsideEvent::CloseRequested: page_event = kWindowCloseRequestedEvent; break;
            }
        }
        fire(fired);
        // Must come after the locked block, because emit_to takes mutex_ again to record the
        // event.
        emit_to(label, page_event, payload);
        return {};
    }

    page_context::WindowIcon default_window_icon() const override {
        std::lock_guard lock(mutex_);
        return default_icon_;
    }

    // Answers the file dialog that has been open longest and returns true, or keeps the choice for
    // the next dialog and returns false. An empty optional means the user dismissed the dialog.
    bool script_dialog_paths(std::optional<std::vector<std::string>> chosen) override {
        OpenFileDialog open;
        {
            std::lock_guard lock(dialogs_mutex_);
            if (open_dialogs_.empty()) {
                queued_choices_.push_back(std::move(chosen));
                return false;
            }
            open = std::move(open_dialogs_.front());
            open_dialogs_.pop_front();
        }
        answer_dialog(std::move(open), std::move(chosen));
        return true;
    }

    // The message box counterpart of script_dialog_paths. The press is checked against the buttons
    // only once it meets a box, so a queued press is not refused here.
    bool script_message_answer(std::optional<MessageDialogAnswer> pressed) override {
        OpenMessageDialog open;
        {
            std::lock_guard lock(dialogs_mutex_);
            if (open_messages_.empty()) {
                queued_presses_.push_back(pressed);
                return false;
            }
            open = std::move(open_messages_.front());
            open_messages_.pop_front();
        }
        answer_message(std::move(open), pressed);
        return true;
    }

    std::vector<MessageDialogRequest> message_requests() const override {
        std::lock_guard lock(dialogs_mutex_);
        return message_requests_;
    }

    std::size_t open_message_dialogs() const override {
        std::lock_guard lock(dialogs_mutex_);
        return open_messages_.size();
    }

    std::size_t queued_message_answers() const override {
        std::lock_guard lock(dialogs_mutex_);
        return queued_presses_.size();
    }

    std::vector<FileDialogRequest> dialog_requests() const override {
        std::lock_guard lock(dialogs_mutex_);
        return dialog_requests_;
    }

    std::size_t open_dialogs() const override {
        std::lock_guard lock(dialogs_mutex_);
        return open_dialogs_.size();
    }

    std::size_t queued_dialog_choices() const override {
        std::lock_guard lock(dialogs_mutex_);
        return queued_choices_.size();
    }

private:
    // What the shell keeps per window. Only the state is handed out whole; the id and the recorded
    // events have calls of their own.
    struct Window {
        SimWindowState state;
        std::uint64_t native_id = 0;
        std::vector<DeliveredEvent> events;
    };

    // Runs `change` on the window's record under the lock.
    template <class Change>
    tl::expected<void, std::string> change_window(const std::string& label, Change&& change) {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected(no_window_error(label));
        // The callback runs with mutex_ held, so it may use the _locked helpers but not the public
        // methods, which would lock again. Nothing is fired from here, so a change that must raise
        // a window event can't rely on this helper alone.
        change(it->second.state);
        return {};
    }

    // REQUIRES: mutex_ held. The monitor holding the window's top-left
    // corner, else the primary one.
    const MonitorInfo& monitor_of_locked(const SimWindowState& w) const {
        // The first match wins if monitors overlap. The returned reference points into monitors_,
        // which set_monitors replaces, so don't keep it past the lock.
        for (const auto& monitor : monitors_) {
            if (contains(monitor, {w.x, w.y})) return monitor;
        }
        return primary_locked();
    }

    // REQUIRES: mutex_ held. The primary monitor (the first when none is).
    const MonitorInfo& primary_locked() const {
        for (const auto& monitor : monitors_) {
            if (monitor.primary) return monitor;
        }
        return monitors_.front();
    }

    // Places a new window: at its given position, else centred on the
    // primary monitor when asked, else at the monitor's origin.
    // REQUIRES: mutex_ held.
    void place_locked(SimWindowState& state) const {
        const auto& config = state.config;
        const auto& monitor = primary_locked();
        // Taken from the primary monitor even when the given position lies on another one.
        state.scale = monitor.scale_factor;
        // Both coordinates are needed; with just one of them, it is ignored and placement falls
        // through to the cases below.
        if (config.x && config.y) {
            state.x = to_physical(*config.x, monitor.scale_factor);
            state.y = to_physical(*config.y, monitor.scale_factor);
        } else if (config.center) {
            // Centres on the full monitor, not on the work area that center_window uses. On the
            // default display an 800 by 600 window gets y = (1080 - 600) / 2 = 240, against 220
            // from center_window.
            state.x = monitor.position.x + (monitor.size.width - to_physical(config.width, monitor.scale_factor)) / 2;
            state.y = monitor.position.y + (monitor.size.height - to_physical(config.height, monitor.scale_factor)) / 2;
        } else {
            state.x = monitor.position.x;
            state.y = monitor.position.y;
        }
    }

    // REQUIRES: mutex_ held and `label` exists.
    void focus_locked(const std::string& label, std::vector<std::pair<std::string, WindowEvent>>& fired) {
        // The old holder loses the focus before the new one gains it, so the handler hears
        // Unfocused before Focused. Together the two steps keep at most one window focused.
        for (auto& [other, window] : windows_) {
            if (other != label && window.state.focused) {
                window.state.focused = false;
                fired.emplace_back(other, WindowEvent::Unfocused);
            }
        }
        auto& state = windows_.at(label).state;
        // Focusing the window that already has the focus adds no event.
        if (!state.focused) {
            state.focused = true;
            fired.emplace_back(label, WindowEvent::Focused);
        }
    }

    // Calls the window event handler directly on the calling thread, not through the task queue.
    // Must be called without mutex_, since the handler may call the shell. The handler is copied
    // first, so one that replaces itself midway still gets the rest of this batch.
    void fire(const std::vector<std::pair<std::string, WindowEvent>>& fired) {
        if (fired.empty()) return;
        WindowEventHandler handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = window_event_handler_;
        }
        if (!handler) return;
        for (const auto& [label, event] : fired) {
            // Wrapped one by one, so an exception from one event is logged and the remaining
            // events are still delivered.
            run_task([&] { handler(label, event); });
        }
    }

    struct OpenFileDialog {
        bool multiple = false;
        FileDialogPathsCallback done;
    };
    struct OpenMessageDialog {
        MessageDialogButtons buttons = MessageDialogButtons::Ok;
        MessageDialogCallback done;
    };

    // The user's answer arrives on the UI thread, as a real dialog's would.
    // A dialog that takes one path cannot answer several.
    void answer_dialog(OpenFileDialog open, std::optional<std::vector<std::string>> chosen) {
        // Keeps the first path: three chosen paths for a single-path dialog become one. A
        // dismissal has no list and passes through unchanged.
        if (chosen && chosen->size() > 1 && !open.multiple) chosen->resize(1);
        // The lambda is mutable so that the paths can be moved into the callback and not copied;
        // the task runs once. The callback may be empty, in which case the answer is dropped.
        run_on_ui_thread([done = std::move(open.done), chosen = std::move(chosen)]() mutable {
            if (done) done(std::move(chosen));
        });
    }

    void answer_message(OpenMessageDialog open, std::optional<MessageDialogAnswer> pressed) {
        // A press counts only if the box offers that button. An empty press, or one the box
        // doesn't offer, turns into whatever dismissing a box with these buttons answers, so the
        // callback gets a definite answer either way.
        const MessageDialogAnswer answer = pressed && message_dialog_offers(open.buttons, *pressed)
                                               ? *pressed
                                               : message_dialog_dismissal(open.buttons);
        run_on_ui_thread([done = std::move(open.done), answer] {
            if (done) done(answer);
        });
    }

    // Gives a copy of the event to each window that page_listeners_ says it is delivered to, and
    // no target means it was sent to all. Takes mutex_, so callers must not hold it.
    void record(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
        std::lock_guard lock(mutex_);
        for (auto& [label, window] : windows_) {
            if (page_listeners_.delivers(label, event, target)) window.events.push_back({event, payload});
        }
    }

    // Keeps a failing task or handler from ending the loop or reaching the caller: the error is
    // logged and dropped. The test for an empty task matters because calling an empty
    // std::function throws.
    static void run_task(const std::function<void()>& task) {
        try {
            if (task) task();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "UI task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "UI task failed");
        }
    }

    mutable std::mutex mutex_;  // windows_, next_native_id_, monitors_, cursor_, default_icon_
    std::map<std::string, Window> windows_;
    std::uint64_t next_native_id_ = kFirstNativeWindowId;
    std::vector<MonitorInfo> monitors_{default_monitor()};
    PhysicalPosition cursor_;
    page_context::WindowIcon default_icon_;

    // Guards the two handlers below, and is held only to copy or replace them, not while they run.
    std::mutex handlers_mutex_;
    InvokeHandler invoke_handler_;
    WindowEventHandler window_event_handler_;

    mutable std::mutex dialogs_mutex_;
    // Requests are added when a dialog is shown and not removed when it is answered, so this is
    // the full history in order. The same goes for message_requests_.
    std::vector<FileDialogRequest> dialog_requests_;
    // Open dialogs and queued choices can't both be present: a dialog waits only if no choice is
    // queued, and a choice is queued only if no dialog waits, both decided under one lock. The
    // message queues below follow the same rule.
    std::deque<OpenFileDialog> open_dialogs_;
    std::deque<std::optional<std::vector<std::string>>> queued_choices_;
    std::vector<MessageDialogRequest> message_requests_;
    std::deque<OpenMessageDialog> open_messages_;
    std::deque<std::optional<MessageDialogAnswer>> queued_presses_;

    // Guards everything from here to ui_thread_.
    mutable std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> tasks_;
    bool quit_requested_ = false;
    int exit_code_ = 0;
    std::thread::id ui_thread_;
};

// Open leaves the switch and shares the final return, which also gives the function a result for a
// value outside the enum.
std::string_view dialog_kind_name(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::Save: return "save";
        case FileDialogKind::Folder: return "folder";
        case FileDialogKind::Open: break;
    }
    return "open";
}

// Null marks text that was not given, which keeps it apart from text that is given but empty.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Scripts the answer to a dialog, either with "press" for a message box or with "choose" or
// "dismiss" for a file dialog. In the result, "answered" is true if an open dialog took the answer
// and false if it was queued for the next one.
tl::expected<Json, std::string> handle_dialog_action(SimShell& shell, const Json& body) {
    if (!body.is_object()) return tl::unexpected(std::string("sim action 'dialog': the body must be an object"));
    if (const auto press = body.find("press"); press != body.end()) {
        if (body.contains("choose") || body.contains("dismiss")) {
            return tl::unexpected(std::string("sim action 'dialog': \"press\" answers a message box alone"));
        }
        // The type is tested first because get_ref throws on a value that isn't a string.
        const auto answer = press->is_string() ? message_dialog_answer_named(press->get_ref<const std::string&>())
                                               : std::nullopt;
        // "close" names no button, so it leaves the answer empty and gets through here; the shell
        // reads an empty answer as a dismissal. Anything else without an answer, such as a number,
        // is an error.
        if (!answer && *press != "close") {
            return tl::unexpected(std::string(
                "sim action 'dialog': \"press\" must be \"Ok\", \"Cancel\", \"Yes\", \"No\" or \"close\""));
        }
        return Json{{"answered", shell.script_message_answer(answer)}};
    }
    const auto choose = body.find("choose");
    const auto dismiss = body.find("dismiss");
    // A "dismiss" that is false or not a boolean counts as not given.
    const bool dismissing = dismiss != body.end() && dismiss->is_boolean() && dismiss->get<bool>();
    std::optional<std::vector<std::string>> paths;
    if (choose != body.end() && choose->is_string()) {
        paths = std::vector<std::string>{choose->get<std::string>()};
    } else if (choose != body.end() && choose->is_array() && !choose->empty() &&
               std::all_of(choose->begin(), choose->end(), [](const Json& p) { return p.is_string(); })) {
        paths = choose->get<std::vector<std::string>>();
    }
    // True for both and for neither: a choice with a dismissal compares true with true, and no
    // usable choice without a dismissal compares false with false. Exactly one of the two gets
    // past.
    if (paths.has_value() == dismissing) {
        return tl::unexpected(std::string(
            "sim action 'dialog': give either \"choose\" (a path or a non-empty list of paths) or \"dismiss\": "
            "true"));
    }
    // When dismissing, the paths are still empty here, and that is what the shell takes as a
    // dismissal.
    return Json{{"answered", shell.script_dialog_paths(std::move(paths))}};
}

// Reports the requests seen so far and how many dialogs and scripted answers are waiting. Each
// shell call locks on its own, so the figures belong together only while no other thread is using
// dialogs.
Json dialog_state(const SimShell& shell) {
    Json requests = Json::array();
    for (const auto& r : shell.dialog_requests()) {
        Json filters = Json::array();
        for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        requests.push_back({{"kind", dialog_kind_name(r.kind)},
                            {"title", r.title},
                            {"initial_path", optional_text(r.initial_path)},
                            {"filters", std::move(filters)},
                            {"proposed_name", optional_text(r.proposed_name)},
                            {"multiple", r.multiple}});
    }
    Json messages = Json::array();
    for (const auto& m : shell.message_requests()) {
        messages.push_back({{"title", m.title},
                            {"message", m.message},
                            {"kind", message_dialog_kind_name(m.kind)},
                            {"buttons", message_dialog_buttons_name(m.buttons)}});
    }
    return Json{{"requests", std::move(requests)},
                {"open", shell.open_dialogs()},
                {"queued", shell.queued_dialog_choices()},
                {"messages", std::move(messages)},
                {"open_messages", shell.open_message_dialogs()},
                {"queued_presses", shell.queued_message_answers()}};
}

// Positions are in physical pixels, but width, height and the minimum size are logical; multiply
// by "scale" to compare them. The windows come in label order.
Json shell_windows_state(const SimShell& shell) {
    Json windows = Json::array();
    for (const auto& w : shell.windows()) {
        const auto& c = w.config;
        windows.push_back({{"label", c.label},
                           {"url", c.url},
                           {"title", c.title},
                           {"visible", w.visible},
                           {"x", w.x},
                           {"y", w.y},
                           {"width", c.width},
                           {"height", c.height},
                           {"min_width", c.min_width},
                           {"min_height", c.min_height},
                           {"resizable", c.resizable},
                           {"decorations", c.decorations},
                           {"transparent", c.transparent},
                           {"shadow", c.shadow},
                           {"focused", w.focused},
                           {"always_on_top", c.always_on_top},
                           {"always_on_bottom", w.always_on_bottom},
                           {"skip_taskbar", c.skip_taskbar},
                           {"ignore_cursor_events", w.ignore_cursor_events},
                           {"no_activate", w.no_activate},
                           {"maximized", w.maximized},
                           {"minimized", w.minimized},
                           {"zoom", w.zoom},
                           {"scale", w.scale},
                           {"drag_requests", w.drag_requests},
                           {"center", c.center},
                           {"focus", c.focus},
                           {"reloads", w.reloads},
                           {"background", c.background ? Json(*c.background) : Json(nullptr)}});
    }
    return windows;
}

namespace {

// Converts nothing: a string or a fractional type is refused, so even 12.0 fails where 12 passes.
// The error names the member but not the action; callers put that in front.
tl::expected<int, std::string> int_member(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_number_integer()) {
        return tl::unexpected(std::string("\"") + name + "\" must be a whole number");
    }
    return it->get<int>();
}

// Reads one monitor from JSON. Position and size are required; scale, primary, name and work area
// have defaults. The index is used from zero in error messages but from one in the default name,
// so entry 0 is called "SIM-1".
tl::expected<MonitorInfo, std::string> parse_sim_monitor(const Json& m, std::size_t index) {
    const auto where = "monitor " + std::to_string(index) + ": ";
    if (!m.is_object()) return tl::unexpected(where + "not an object");
    MonitorInfo monitor;
    // Pairs each JSON name with the field it fills. The pairs are copied in the loop, but the
    // pointers still lead into the monitor being built.
    for (auto [name, target] : {std::pair{"x", &monitor.position.x}, std::pair{"y", &monitor.position.y},
                                std::pair{"width", &monitor.size.width}, std::pair{"height", &monitor.size.height}}) {
        auto value = int_member(m, name);
        if (!value) return tl::unexpected(where + value.error());
        *target = *value;
    }
    if (monitor.size.width <= 0 || monitor.size.height <= 0) return tl::unexpected(where + "the size must be positive");
    monitor.scale_factor = m.value("scale", 1.0);
    if (!(monitor.scale_factor > 0)) return tl::unexpected(where + "\"scale\" must be positive");
    monitor.primary = m.value("primary", false);
    monitor.name = m.value("name", "SIM-" + std::to_string(index + 1));
    // By default the work area is the whole monitor, given as edges: one at 1920,0 sized 1280 by
    // 1024 runs from 1920,0 to 3200,1024.
    monitor.work_area = {monitor.position.x, monitor.position.y, monitor.position.x + monitor.size.width,
                         monitor.position.y + monitor.size.height};
    if (const auto area = m.find("work_area"); area != m.end()) {
        if (!area->is_object()) return tl::unexpected(where + "\"work_area\" must be an object");
        // A given work area must name all four edges, in the same desktop coordinates as the
        // monitor's position and not relative to it.
        for (auto [name, target] :
             {std::pair{"left", &monitor.work_area.left}, std::pair{"top", &monitor.work_area.top},
              std::pair{"right", &monitor.work_area.right}, std::pair{"bottom", &monitor.work_area.bottom}}) {
            auto value = int_member(*area, name);
            if (!value) return tl::unexpected(where + "work_area: " + value.error());
            *target = *value;
        }
    }
    return monitor;
}

tl::expected<Json, std::string> handle_monitors_action(SimShell& shell, const Json& body) {
    // For a body that isn't an object this is only a placeholder; the test below checks the body
    // again before it looks at the list.
    const auto list = body.is_object() ? body.find("monitors") : body.end();
    if (!body.is_object() || list == body.end() || !list->is_array()) {
        return tl::unexpected(std::string("sim action 'monitors': give \"monitors\": [...]"));
    }
    std::vector<MonitorInfo> monitors;
    // All entries are parsed before the shell is touched, so one bad entry leaves the current
    // monitors in place. An empty list gets through here and is refused by set_monitors.
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto monitor = parse_sim_monitor((*list)[i], i);
        if (!monitor) return tl::unexpected("sim action 'monitors': " + monitor.error());
        monitors.push_back(std::move(*monitor));
    }
    if (auto set = shell.set_monitors(std::move(monitors)); !set) {
        return tl::unexpected("sim action 'monitors': " + set.error());
    }
    // Counts the JSON list, because the vector has been moved from by now.
    return Json{{"monitors", list->size()}};
}

tl::expected<Json, std::string> handle_cursor_action(SimShell& shell, const Json& body) {
    const auto x = body.is_object() ? int_member(body, "x") : tl::unexpected(std::string("the body must be an object"));
    // With a body that isn't an object, y just repeats the error of x, so a single message covers
    // both. When both members are bad, only x is reported.
    const auto y = body.is_object() ? int_member(body, "y") : x;
    if (!x || !y) return tl::unexpected("sim action 'cursor': " + (!x ? x.error() : y.error()));
    shell.set_cursor({*x, *y});
    return Json(nullptr);
}

tl::expected<Json, std::string> handle_shell_window_action(SimShell& shell, const Json& body) {
    using Event = SimShell::OutsideEvent;
    static const std::map<std::string, Event, std::less<>> kEvents = {
        {"focus", Event::Focus},          {"blur", Event::Blur},
        {"moved", Event::Moved},          {"resized", Event::Resized},
        {"scale_changed", Event::ScaleChanged}, {"close_requested", Event::CloseRequested}};
    // The order of the tests matters: subscripting a const JSON object with a key it lacks is not
    // allowed, so contains() has to come first.
    if (!body.is_object() || !body.contains("label") || !body["label"].is_string()) {
        return tl::unexpected(std::string("sim action 'shell_window': give \"label\" and \"event\""));
    }
    const auto event = kEvents.find(body.value("event", std::string()));
    if (event == kEvents.end()) {
        return tl::unexpected("sim action 'shell_window': unknown event '" + body.value("event", std::string()) +
                              "'");
    }
    SimShell::OutsideChange change;
    // A member that is missing or of the wrong type stays unset without an error here.
    // simulate_window_event decides what each event needs, so "moved" with "x" given as text is
    // refused there, while "focus" ignores it.
    const auto optional_int = [&body](const char* name, std::optional<int>& out) {
        if (const auto it = body.find(name); it != body.end() && it->is_number_integer()) out = it->get<int>();
    };
    optional_int("x", change.x);
    optional_int("y", change.y);
    optional_int("width", change.width);
    optional_int("height", change.height);
    // Accepts whole numbers too, so 2 is read as 2.0.
    if (const auto it = body.find("scale"); it != body.end() && it->is_number()) change.scale = it->get<double>();
    if (auto done = shell.simulate_window_event(body["label"].get<std::string>(), event->second, change); !done) {
        return tl::unexpected("sim action 'shell_window': " + done.error());
    }
    return Json(nullptr);
}

}  // namespace

// Two kinds of failure are kept apart: an empty optional means the action isn't one of these, so
// the caller may try elsewhere, while an error inside means the action was recognised but failed.
std::optional<tl::expected<Json, std::string>> handle_shell_sim_action(SimShell& shell, std::string_view action,
                                                                       const Json& body) {
    if (action == "dialog") return handle_dialog_action(shell, body);
    if (action == "monitors") return handle_monitors_action(shell, body);
    if (action == "cursor") return handle_cursor_action(shell, body);
    if (action == "shell_window") return handle_shell_window_action(shell, body);
    return std::nullopt;
}

// Returns the interface with the test controls, which handle_shell_sim_action and the state
// functions need.
std::unique_ptr<SimShell> create_sim_shell() { return std::make_unique<SimShellImpl>(); }

// The same simulation, for code that should see it only as a Shell.
std::unique_ptr<Shell> make_sim_shell() { return create_sim_shell(); }

}  // namespace brimvale::shell
