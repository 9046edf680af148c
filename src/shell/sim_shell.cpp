#include "shell/sim_shell.hpp"

#include "log.hpp"
#include "shell/event_hub.hpp"
#include "shell/invoke_dispatch.hpp"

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

SimMonitor default_monitor() {
    return SimMonitor{
        .name = "SIM-1",
        .x = 0,
        .y = 0,
        .width = kDefaultMonitorWidth,
        .height = kDefaultMonitorHeight,
        .scale = 1.0,
        .work_area = {0, 0, kDefaultMonitorWidth, kDefaultMonitorHeight - kDefaultTaskbarHeight},
        .primary = true,
    };
}

int to_physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

std::string no_window_error(const std::string& label) { return "window '" + label + "' not found"; }

class SimShellImpl final : public SimShell {
public:
    SimShellImpl() : ui_thread_(std::this_thread::get_id()) {}

    // ---- windows -------------------------------------------------------

    tl::expected<void, std::string> create_window(const WindowConfig& config) override {
        std::vector<std::pair<std::string, WindowEvent>> fired;
        {
            std::lock_guard lock(mutex_);
            if (config.label.empty()) return tl::unexpected(std::string("a window needs a label"));
            if (windows_.contains(config.label)) {
                return tl::unexpected("a window labelled '" + config.label + "' already exists");
            }
            Window window;
            window.state.config = config;
            place_locked(window.state);
            window.native_id = next_native_id_++;
            windows_.emplace(config.label, std::move(window));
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

    void close_window(const std::string& label) override {
        {
            std::lock_guard lock(mutex_);
            if (windows_.erase(label) == 0) return;
        }
        fire({{label, WindowEvent::Destroyed}});
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        labels.reserve(windows_.size());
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

    void set_default_window_icon(const WindowIcon& icon) override {
        std::lock_guard lock(mutex_);
        default_icon_ = icon;
    }

    // ---- IPC -----------------------------------------------------------

    void set_invoke_handler(InvokeHandler handler) override {
        std::lock_guard lock(handlers_mutex_);
        invoke_handler_ = std::move(handler);
    }

    void dispatch_invoke(Invocation invocation) override {
        invocation.respond = answer_once(invocation.cmd, std::move(invocation.respond));
        run_on_ui_thread([this, invocation = std::move(invocation)]() mutable {
            InvokeHandler handler;
            {
                std::lock_guard lock(handlers_mutex_);
                handler = invoke_handler_;
            }
            run_invoke_handler(handler, invocation);
        });
    }

    // ---- events --------------------------------------------------------

    void emit(const std::string& event, const Json& payload) override {
        record(event, payload, std::nullopt);
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload);
    }

    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        record(event, payload, label);
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload);
    }

    void dispatch_page_event(const std::string& event, const Json& payload,
                             const std::optional<std::string>& target) override {
        run_on_ui_thread([this, event, payload, target] {
            hub_.notify_listeners(event, payload);
            record(event, payload, target);
            hub_.notify_taps(event, payload);
        });
    }

    std::uint64_t listen(const std::string& event, EventListener listener) override {
        return hub_.listen(event, std::move(listener));
    }
    void unlisten(std::uint64_t id) override { hub_.unlisten(id); }
    std::uint64_t add_event_tap(EventTap tap) override { return hub_.add_tap(std::move(tap)); }
    void remove_event_tap(std::uint64_t id) override { hub_.remove_tap(id); }

    // ---- dialogs -------------------------------------------------------

    void show_file_dialog(FileDialogRequest request, FileDialogCallback done) override {
        std::optional<std::optional<std::string>> choice;
        {
            std::lock_guard lock(dialogs_mutex_);
            dialog_requests_.push_back(request);
            if (queued_choices_.empty()) {
                open_dialogs_.push_back(std::move(done));
                return;
            }
            choice = std::move(queued_choices_.front());
            queued_choices_.pop_front();
        }
        answer_dialog(std::move(done), std::move(*choice));
    }

    // ---- event loop ----------------------------------------------------

    void run_on_ui_thread(std::function<void()> task) override {
        {
            std::lock_guard lock(loop_mutex_);
            tasks_.push_back(std::move(task));
        }
        loop_cv_.notify_one();
    }

    bool is_ui_thread() const override {
        std::lock_guard lock(loop_mutex_);
        return std::this_thread::get_id() == ui_thread_;
    }

    int run() override {
        {
            std::lock_guard lock(loop_mutex_);
            ui_thread_ = std::this_thread::get_id();
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(loop_mutex_);
                loop_cv_.wait(lock, [this] { return quit_requested_ || !tasks_.empty(); });
                if (quit_requested_) {
                    quit_requested_ = false;
                    return exit_code_;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            run_task(task);
        }
    }

    void exit(int code) override {
        {
            std::lock_guard lock(loop_mutex_);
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
        if (it == windows_.end()) return {};
        return it->second.events;
    }

    std::optional<std::string> focused_window() const override {
        std::lock_guard lock(mutex_);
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

    std::vector<SimMonitor> monitors() const override {
        std::lock_guard lock(mutex_);
        return monitors_;
    }

    WindowIcon default_window_icon() const override {
        std::lock_guard lock(mutex_);
        return default_icon_;
    }

    bool script_dialog_choice(std::optional<std::string> chosen) override {
        FileDialogCallback done;
        {
            std::lock_guard lock(dialogs_mutex_);
            if (open_dialogs_.empty()) {
                queued_choices_.push_back(std::move(chosen));
                return false;
            }
            done = std::move(open_dialogs_.front());
            open_dialogs_.pop_front();
        }
        answer_dialog(std::move(done), std::move(chosen));
        return true;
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
    struct Window {
        SimWindowState state;
        std::uint64_t native_id = 0;
        std::vector<DeliveredEvent> events;
    };

    // REQUIRES: mutex_ held. The primary monitor (the first when none is).
    const SimMonitor& primary_locked() const {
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
        if (config.x && config.y) {
            state.x = to_physical(*config.x, monitor.scale);
            state.y = to_physical(*config.y, monitor.scale);
        } else if (config.center) {
            state.x = monitor.x + (monitor.width - to_physical(config.width, monitor.scale)) / 2;
            state.y = monitor.y + (monitor.height - to_physical(config.height, monitor.scale)) / 2;
        } else {
            state.x = monitor.x;
            state.y = monitor.y;
        }
    }

    // REQUIRES: mutex_ held and `label` exists.
    void focus_locked(const std::string& label, std::vector<std::pair<std::string, WindowEvent>>& fired) {
        for (auto& [other, window] : windows_) {
            if (other != label && window.state.focused) {
                window.state.focused = false;
                fired.emplace_back(other, WindowEvent::Unfocused);
            }
        }
        auto& state = windows_.at(label).state;
        if (!state.focused) {
            state.focused = true;
            fired.emplace_back(label, WindowEvent::Focused);
        }
    }

    void fire(const std::vector<std::pair<std::string, WindowEvent>>& fired) {
        if (fired.empty()) return;
        WindowEventHandler handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = window_event_handler_;
        }
        if (!handler) return;
        for (const auto& [label, event] : fired) {
            run_task([&] { handler(label, event); });
        }
    }

    // The user's answer arrives on the UI thread, as a real dialog's would.
    void answer_dialog(FileDialogCallback done, std::optional<std::string> chosen) {
        run_on_ui_thread([done = std::move(done), chosen = std::move(chosen)]() mutable {
            if (done) done(std::move(chosen));
        });
    }

    void record(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
        std::lock_guard lock(mutex_);
        for (auto& [label, window] : windows_) {
            if (!target || *target == label) window.events.push_back({event, payload});
        }
    }

    static void run_task(const std::function<void()>& task) {
        try {
            if (task) task();
        } catch (const std::exception& e) {
            log::error(kLogTarget, "UI task failed: {}", e.what());
        } catch (...) {
            log::error(kLogTarget, "UI task failed");
        }
    }

    mutable std::mutex mutex_;  // windows_, next_native_id_, monitors_, default_icon_
    std::map<std::string, Window> windows_;
    std::uint64_t next_native_id_ = kFirstNativeWindowId;
    std::vector<SimMonitor> monitors_{default_monitor()};
    WindowIcon default_icon_;

    std::mutex handlers_mutex_;
    InvokeHandler invoke_handler_;
    WindowEventHandler window_event_handler_;

    EventHub hub_;

    mutable std::mutex dialogs_mutex_;
    std::vector<FileDialogRequest> dialog_requests_;
    std::deque<FileDialogCallback> open_dialogs_;
    std::deque<std::optional<std::string>> queued_choices_;

    mutable std::mutex loop_mutex_;
    std::condition_variable loop_cv_;
    std::deque<std::function<void()>> tasks_;
    bool quit_requested_ = false;
    int exit_code_ = 0;
    std::thread::id ui_thread_;
};

std::string_view dialog_kind_name(FileDialogKind kind) { return kind == FileDialogKind::Save ? "save" : "open"; }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

tl::expected<Json, std::string> handle_dialog_action(SimShell& shell, const Json& body) {
    if (!body.is_object()) return tl::unexpected(std::string("sim action 'dialog': the body must be an object"));
    const auto choose = body.find("choose");
    const auto dismiss = body.find("dismiss");
    const bool dismissing = dismiss != body.end() && dismiss->is_boolean() && dismiss->get<bool>();
    const bool choosing = choose != body.end() && choose->is_string();
    if (choosing == dismissing) {
        return tl::unexpected(std::string(
            "sim action 'dialog': give either \"choose\" (a path) or \"dismiss\": true"));
    }
    const bool answered =
        shell.script_dialog_choice(choosing ? std::optional<std::string>(choose->get<std::string>()) : std::nullopt);
    return Json{{"answered", answered}};
}

Json dialog_state(const SimShell& shell) {
    Json requests = Json::array();
    for (const auto& r : shell.dialog_requests()) {
        Json filters = Json::array();
        for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        requests.push_back({{"kind", dialog_kind_name(r.kind)},
                            {"title", r.title},
                            {"initial_path", optional_text(r.initial_path)},
                            {"filters", std::move(filters)},
                            {"proposed_name", optional_text(r.proposed_name)}});
    }
    return Json{{"requests", std::move(requests)},
                {"open", shell.open_dialogs()},
                {"queued", shell.queued_dialog_choices()}};
}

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
                           {"focused", w.focused}});
    }
    return windows;
}

std::unique_ptr<SimShell> create_sim_shell() { return std::make_unique<SimShellImpl>(); }

std::unique_ptr<Shell> make_sim_shell() { return create_sim_shell(); }

}  // namespace brimvale::shell
