// The desktop shell over GTK 3 and WebKitGTK 4.1 (X11).
//
// Each window holds one WebKitWebView that loads the interface from the
// custom scheme brimvale://app/<path> (interface_scheme.hpp). Pages talk to the back end through
// two script message channels (see page_protocol.hpp); the back end answers
// and sends events by evaluating scripts in the page.
//
// Threads: GTK and WebKit are touched only on the UI thread (the one that
// created the shell and runs `run`). Other threads reach it through a FIFO
// task queue drained by an idle source on the default main context
// (ui_queue.hpp). A transparent window's shape and the colours that cover it
// until its page paints are window_cut.hpp's; the dialogs gtk_dialogs.hpp's.

#include "shell/shell.hpp"

#include "log/log.hpp"
#include "platform/desktop_session.hpp"
#include "platform/platform.hpp"
#include "platform/linux/hyprland_ipc.hpp"
#include "platform/linux/sway_ipc.hpp"
#include "shell/display_backend.hpp"
#include "shell/event_forwarding.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/interface_scheme.hpp"
#include "shell/invoke_dispatch.hpp"
#include "shell/page_protocol.hpp"
#include "shell/ui_queue.hpp"
#include "shell/window_cut.hpp"

#include <gdk/gdkx.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::gtk";
// The moves of an unmanaged window with the pointer, said at the level the
// windowing target leaves out.
constexpr std::string_view kPointerMoveLog = "brimvale_lib::shell::window_move";

constexpr char kInvokeChannel[] = "brimvale_invoke";
constexpr char kEventChannel[] = "brimvale_event";
// The windows' WM_CLASS: instance name and class (packaging/linux/brimvale.desktop
// names the class in StartupWMClass).
constexpr char kProgramName[] = "brimvale";
constexpr char kWindowClass[] = "Brimvale";
// The bar's window; the dialogs are modal to it when it exists.
constexpr std::string_view kMainWindowLabel = "main";
// The window that shows the bar's notices and live preview.
constexpr std::string_view kNoticeWindowLabel = "tooltip";
// The bar's menu: it shows only once its page has drawn it whole.
constexpr std::string_view kMenuWindowLabel = "contextmenu";
// Developer switches for the webview (not test knobs): the inspector, and
// console messages copied to standard output. The inspector can run any
// script in a page, and so any command the page may call: release builds
// never open it.
constexpr char kDevtoolsEnv[] = "BRIMVALE_WEBVIEW_DEVTOOLS";
#ifdef NDEBUG
constexpr bool kDevtoolsAllowed = false;
#else
constexpr bool kDevtoolsAllowed = true;
#endif
constexpr char kConsoleEnv[] = "BRIMVALE_WEBVIEW_CONSOLE";
// The idle mic glow's breathe is shown in steps of 1/kGlowLevels; its
// target is outside the windowing layer's, whose info records are dropped.
constexpr int kGlowLevels = 12;
constexpr std::string_view kGlowLogTarget = "brimvale_lib::shell::bar_glow";

// sway ignores the places X11 windows ask for and centres the floating
// ones, and Hyprland too may place them its own way: on those sessions our
// windows are placed through the compositor's IPC as well. Made once, and
// left to the end of the process (its thread never holds the exit).
platform::linux::CompositorWindowPlacer* compositor_placer() {
    static platform::linux::CompositorWindowPlacer* placer = []() -> platform::linux::CompositorWindowPlacer* {
        const auto session = platform::current_platform().session;
        if (!session || !session->facts().wayland()) return nullptr;
        if (const auto socket = platform::linux::sway_socket_from_environment()) {
            log::info(kLogTarget, "on sway: the windows are placed through its IPC at {}", *socket);
            return platform::linux::make_sway_window_placer(*socket).release();
        }
        // No request here (this is the interface's thread): the placer's own
        // thread finds out whether Hyprland answers.
        if (const auto dir = platform::linux::hyprland_socket_dir_from_environment()) {
            log::info(kLogTarget, "on Hyprland: the windows are placed through its IPC at {}", *dir);
            return platform::linux::make_hyprland_window_placer(*dir).release();
        }
        return nullptr;
    }();
    return placer;
}

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::string_view(value) != "0";
}

// ---------------------------------------------------------------- shell

class GtkShell;

// The user data of one window's signal handlers.
struct WindowSignals {
    GtkShell* shell;
    std::string label;
};

struct WindowRecord {
    page_context::WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    std::unique_ptr<WindowSignals> signals;
    std::atomic<std::uint64_t> xid{0};  // 0 until realised
    // States the shell set (GTK does not report them back). UI thread only.
    bool always_on_bottom = false;
    std::optional<LogicalSize> max_size;
    // The last geometry told to the page, to send only real changes.
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    // A size asked for (logical pixels) that the window manager has not
    // confirmed yet: GTK reports the old size until it does.
    std::optional<PhysicalSize> pending_size;
    // How often the pending size was asked for again after the window
    // manager answered with another size.
    int resize_retries = 0;
    // Centring was asked while a resize was pending: centre again on the
    // size the window manager confirms.
    bool center_pending = false;
    // A window no window manager handles (override-redirect), made so before
    // it is first mapped (see create_window).
    bool unmanaged = false;
    // A move asked while the window was hidden (logical pixels), made again
    // once the window is mapped.
    std::optional<PhysicalPosition> move_on_map;
    // The last place asked for the window, told to the compositor again each
    // time it maps or becomes managed (where the compositor places windows
    // itself).
    std::optional<PhysicalPosition> wanted_place;
    // A move with the pointer of an unmanaged window, while its button is
    // held (see start_window_drag).
    struct PointerMove {
        double pointer_x = 0, pointer_y = 0;  // where the press was, on the screen
        int window_x = 0, window_y = 0;       // the window's place then
        std::array<gulong, 3> handlers{};     // motion, release, grab broken
    };
    std::optional<PointerMove> pointer_move;
    // Its X shape, the veil and the cards' colours (window_cut.hpp).
    WindowCut cut;
    // The idle mic's glow the shell draws over the page (bar_glow.hpp), as
    // the page last reported it. The breathe's time: glow_phase_ms, plus the
    // time since glow_since (monotonic us) while it runs (glow_since 0: held).
    std::optional<BarGlow> glow;
    double glow_phase_ms = 0;
    gint64 glow_since = 0;
    // The resting glow's opacity on the screen, and the timer of its next step.
    double glow_opacity = 1;
    guint glow_timer = 0;
};

// Stops a window's glow timer (before the window goes).
void stop_glow_timer(WindowRecord& r) {
    if (r.glow_timer != 0) g_source_remove(r.glow_timer);
    r.glow_timer = 0;
}


struct ScriptDone {
    std::string what;
    std::string label;
    bool warn;  // a lost answer is worth a warning; a lost event is not
};

class GtkShell final : public EventForwarding<Shell> {
public:
    explicit GtkShell(bool wayland_session)
        : queue_(std::make_shared<UiQueue>()),
          ui_thread_(std::this_thread::get_id()),
          wayland_session_(wayland_session) {}

    ~GtkShell() override {
        queue_->close();
        if (watched_screen_) g_signal_handlers_disconnect_by_data(watched_screen_, this);
        std::map<std::string, std::unique_ptr<WindowRecord>> windows;
        {
            std::lock_guard lock(windows_mutex_);
            windows.swap(windows_);
        }
        for (auto& [label, record] : windows) {
            release_cut(record->cut);
            stop_glow_timer(*record);
            // Teardown is not a user closing windows: no handler calls.
            g_signal_handlers_disconnect_by_data(record->window, record->signals.get());
            g_signal_handlers_disconnect_by_data(record->view, record->signals.get());
            g_signal_handlers_disconnect_by_data(record->content, record->signals.get());
            gtk_widget_destroy(record->window);
            g_object_unref(record->content);
        }
    }

    // ---- windows -------------------------------------------------------

    tl::expected<void, std::string> create_window(const page_context::WindowConfig& config) override {
        if (!is_ui_thread()) return tl::unexpected(std::string("create_window must run on the UI thread"));
        if (config.label.empty()) return tl::unexpected(std::string("a window needs a label"));
        if (has_window(config.label)) {
            return tl::unexpected("a window labelled '" + config.label + "' already exists");
        }

        auto record = std::make_unique<WindowRecord>();
        record->config = config;
        record->signals = std::make_unique<WindowSignals>(WindowSignals{this, config.label});
        WindowSignals* signals = record->signals.get();

        // A notice never takes the keyboard from the user's window, on any
        // desktop: no window manager handles it (some focus every window
        // they manage, whatever it asks), it says it is a notification and
        // it takes no focus. It still takes clicks.
        const bool notice = config.label == kNoticeWindowLabel;
        GtkWidget* window = gtk_window_new(notice ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        GtkWindow* gtk_window = GTK_WINDOW(window);
        record->cut.window = window;
        record->cut.label = config.label;
        record->cut.transparent = config.transparent;
        record->cut.hide_until_drawn = config.transparent && config.label == kMenuWindowLabel;
        if (notice) {
            gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
            gtk_window_set_accept_focus(gtk_window, FALSE);
        }
        gtk_window_set_title(gtk_window, config.title.c_str());
        gtk_window_set_default_size(gtk_window, std::max(config.width, 1), std::max(config.height, 1));
        gtk_window_set_resizable(gtk_window, config.resizable);
        if (!config.resizable) {
            // A fixed window takes the larger of its default size and its
            // content's natural size (a web view's is 200 px tall): the size
            // request and an explicit resize hold it at the size asked for.
            gtk_widget_set_size_request(window, std::max(config.width, 1), std::max(config.height, 1));
            gtk_window_resize(gtk_window, std::max(config.width, 1), std::max(config.height, 1));
        }
        gtk_window_set_decorated(gtk_window, config.decorations);
        gtk_window_set_keep_above(gtk_window, config.always_on_top);
        gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
        gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
        gtk_window_set_focus_on_map(gtk_window, config.focus && !notice);
        // On a Wayland session the compositor gives the keyboard to every X11
        // window it manages as it maps, whatever the window asks. The main
        // window opens as the splash and, without asking for the focus, stays
        // the bar: there it is a splash no window manager handles, which takes
        // no focus. A focus asked for later (the wizard) makes it a managed
        // window (focus_window).
        record->unmanaged = wayland_session_ && config.label == kMainWindowLabel && !config.focus;
        if (record->unmanaged) gtk_window_set_type_hint(gtk_window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
        gtk_window_set_role(gtk_window, config.label.c_str());
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = std::max(config.min_width, 1);
            geometry.min_height = std::max(config.min_height, 1);
            gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (config.x && config.y) {
            gtk_window_move(gtk_window, *config.x, *config.y);
            record->wanted_place = PhysicalPosition{*config.x, *config.y};
        } else if (config.center) {
            gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        }
        if (config.transparent) {
            make_transparent(window, config.label);
            watch_compositing(gtk_widget_get_screen(window));
        }
        // The bar's pop-ups (its tooltip and menu: transparent windows kept on
        // top) belong to the bar's window, so the window manager stacks them
        // above it, and they are raised once mapped: the bar, kept on top
        // too, must never cover them.
        const bool bar_popup = config.transparent && config.always_on_top && config.label != kMainWindowLabel;
        if (bar_popup) {
            if (const WindowRecord* main = find_window(std::string(kMainWindowLabel))) {
                gtk_window_set_transient_for(gtk_window, GTK_WINDOW(main->window));
            }
            g_signal_connect(window, "map-event", G_CALLBACK(on_popup_mapped), nullptr);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connect before registering, so no message can slip past.
        g_signal_connect(content, "script-message-received::brimvale_invoke", G_CALLBACK(on_invoke_message), signals);
        g_signal_connect(content, "script-message-received::brimvale_event", G_CALLBACK(on_event_message), signals);
        webkit_user_content_manager_register_script_message_handler(content, kInvokeChannel);
        webkit_user_content_manager_register_script_message_handler(content, kEventChannel);
        // The page learns its own window label before any of its scripts run
        // (user scripts are not subject to the page's CSP).
        const std::string label_script = "window.__brimvale_window_label = " + dump_json(Json(config.label)) + ";";
        WebKitUserScript* user_script =
            webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);

        // The bar and the opaque windows are all painted without the
        // compositing path: they share the bar's web process, which spares
        // each opaque window a process of its own (the WebKit, GL and
        // JavaScript libraries mapped and relocated again, a second heap).
        // The tooltip and menu windows composite and keep processes of
        // their own (one process for every window crashed the renderer).
        WebKitWebView* related = nullptr;
        if (!config.transparent) {
            if (const WindowRecord* main = find_window(std::string(kMainWindowLabel))) related = main->view;
        }
        // A related view takes its web context from the view it relates to.
        // Each view has settings of its own: an opaque window's painting
        // choice must not become the bar's.
        WebKitSettings* own_settings = webkit_settings_new();
        auto* view = WEBKIT_WEB_VIEW(
            related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                   "settings", own_settings, nullptr)
                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content,
                                   "settings", own_settings, nullptr));
        g_object_unref(own_settings);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, kDevtoolsAllowed && env_flag(kDevtoolsEnv));
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, env_flag(kConsoleEnv));
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        // Features no page of ours uses, each with state of its own in the
        // web process: WebGL, and the back-forward cache (pages never
        // navigate away).
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        if (config.transparent) {
            const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
            webkit_web_view_set_background_color(view, &clear);
            // The main window is the floating bar for most of the day (the
            // tooltip and menu windows always composite: without it their
            // card stops taking clicks). See follow_desktop_painting.
            if (config.label == kMainWindowLabel) {
                bar_default_policy_ = webkit_settings_get_hardware_acceleration_policy(settings);
                follow_desktop_painting(window, view);
            }
        } else {
            // Opaque windows are pages of text and forms: painted without
            // the compositing path they keep no GL surfaces, and under a
            // software GL a scrolled or re-laid-out page repaints whole
            // instead of only its first layers.
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            if (config.background) paint_background(window, view, *config.background);
        }
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), signals);

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), signals);
        g_signal_connect(window, "realize", G_CALLBACK(on_realize), signals);
        g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), signals);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), signals);
        g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), signals);
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), signals);
        // After the web view drew the page's content (into a window of its
        // own, which covers the top-level's): the fills go under it.
        if (config.transparent) {
            g_signal_connect_after(view, "draw", G_CALLBACK(on_draw_fills), signals);
            // A page loaded anew, or whose process ended, reports its glow
            // again if it has one: the old page's glow goes.
            g_signal_connect(view, "load-changed", G_CALLBACK(on_glow_page_load), signals);
            g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_glow_page_ended), signals);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), signals);
        g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), signals);

        record->window = window;
        record->view = view;
        record->content = content;
        {
            std::lock_guard lock(windows_mutex_);
            windows_.emplace(config.label, std::move(record));
        }

        webkit_web_view_load_uri(view, page_uri(config.url).c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (config.visible) {
            if (WindowRecord* created = find_window(config.label)) veil(created->cut, /*showing=*/true);
        }
        if (!config.visible) {
            // Realised but not mapped: the native window exists for code
            // that styles it before it is first shown.
            gtk_widget_realize(window);
        } else if (config.focus) {
            gtk_window_present(gtk_window);
        } else {
            gtk_widget_show(window);
        }
        return {};
    }

    bool has_window(const std::string& label) const override {
        std::lock_guard lock(windows_mutex_);
        return windows_.contains(label);
    }

    tl::expected<void, std::string> show_window(const std::string& label) override {
        auto record = ui_window("show_window", label);
        if (!record) return tl::unexpected(record.error());
        if (!gtk_widget_get_mapped((*record)->window)) veil((*record)->cut, /*showing=*/true);
        gtk_widget_show((*record)->window);
        return {};
    }

    tl::expected<void, std::string> hide_window(const std::string& label) override {
        auto record = ui_window("hide_window", label);
        if (!record) return tl::unexpected(record.error());
        gtk_widget_hide((*record)->window);
        return {};
    }

    tl::expected<void, std::string> focus_window(const std::string& label) override {
        auto record = ui_window("focus_window", label);
        if (!record) return tl::unexpected(record.error());
        if ((*record)->unmanaged) make_managed(**record, /*show_again=*/false);
        if (!gtk_widget_get_mapped((*record)->window)) veil((*record)->cut, /*showing=*/true);
        gtk_window_present(GTK_WINDOW((*record)->window));
        return {};
    }

    tl::expected<bool, std::string> is_window_visible(const std::string& label) const override {
        auto record = ui_window("is_window_visible", label);
        if (!record) return tl::unexpected(record.error());
        return gtk_widget_get_visible((*record)->window) != FALSE;
    }

    void close_window(const std::string& label) override {
        if (!is_ui_thread()) {
            queue_->post([this, label] { close_window(label); });
            return;
        }
        GtkWidget* window = nullptr;
        {
            std::lock_guard lock(windows_mutex_);
            const auto it = windows_.find(label);
            if (it == windows_.end()) return;
            window = it->second->window;
        }
        // The "destroy" handler forgets the record and reports Destroyed.
        gtk_widget_destroy(window);
    }

    tl::expected<void, std::string> reload_window(const std::string& label) override {
        auto record = ui_window("reload_window", label);
        if (!record) return tl::unexpected(record.error());
        webkit_web_view_reload((*record)->view);
        return {};
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(windows_mutex_);
        std::vector<std::string> labels;
        labels.reserve(windows_.size());
        for (const auto& [label, record] : windows_) labels.push_back(label);
        return labels;
    }

    std::optional<std::uint64_t> native_window(const std::string& label) const override {
        std::lock_guard lock(windows_mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        const auto xid = it->second->xid.load();
        if (xid == 0) return std::nullopt;
        return xid;
    }

    tl::expected<WindowSnapshot, std::string> window_snapshot(const std::string& label) const override {
        auto record = ui_window("window_snapshot", label);
        if (!record) return tl::unexpected(record.error());
        const WindowRecord& r = **record;
        GtkWindow* window = GTK_WINDOW(r.window);
        const int scale = gtk_widget_get_scale_factor(r.window);
        WindowSnapshot w;
        w.label = label;
        w.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &width, &height);
        w.outer_position = {x * scale, y * scale};
        w.inner_size = {width * scale, height * scale};
        w.inner_position = w.outer_position;
        w.outer_size = w.inner_size;
        GdkWindow* gdk_window = gtk_widget_get_window(r.window);
        if (gdk_window && gtk_widget_get_mapped(r.window)) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk_window, &frame);
            int origin_x = 0, origin_y = 0;
            gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
            w.outer_position = {frame.x * scale, frame.y * scale};
            w.outer_size = {frame.width * scale, frame.height * scale};
            w.inner_position = {origin_x * scale, origin_y * scale};
        }
        const GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
        w.scale_factor = scale;
        w.zoom = webkit_web_view_get_zoom_level(r.view);
        w.visible = gtk_widget_get_visible(r.window) != FALSE;
        w.focused = gtk_window_is_active(window) != FALSE;
        w.maximized = gtk_window_is_maximized(window) != FALSE;
        w.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        w.decorated = gtk_window_get_decorated(window) != FALSE;
        w.resizable = gtk_window_get_resizable(window) != FALSE;
        w.always_on_top = r.config.always_on_top;
        w.always_on_bottom = r.always_on_bottom;
        w.skip_taskbar = gtk_window_get_skip_taskbar_hint(window) != FALSE;
        w.ignore_cursor_events = r.cut.ignore_cursor_events;
        w.no_activate = gtk_window_get_accept_focus(window) == FALSE;
        return w;
    }

    tl::expected<void, std::string> set_window_flag(const std::string& label, WindowFlag flag, bool on) override {
        auto record = ui_window("set_window_flag", label);
        if (!record) return tl::unexpected(record.error());
        WindowRecord& r = **record;
        GtkWindow* window = GTK_WINDOW(r.window);
        switch (flag) {
            // Keep-above and keep-below are _NET_WM_STATE_ABOVE / _BELOW.
            case WindowFlag::AlwaysOnTop:
                r.config.always_on_top = on;
                if (on) r.always_on_bottom = false;
                gtk_window_set_keep_above(window, on);
                break;
            case WindowFlag::AlwaysOnBottom:
                r.always_on_bottom = on;
                if (on) r.config.always_on_top = false;
                gtk_window_set_keep_below(window, on);
                break;
            // Without decorations GTK sets the Motif hints that tell the
            // window manager to draw no frame.
            case WindowFlag::Decorations: gtk_window_set_decorated(window, on); break;
            case WindowFlag::Resizable:
                // A window that may be resized again has no fixed size request.
                if (on) gtk_widget_set_size_request(GTK_WIDGET(window), -1, -1);
                // Only a window manager resizes a window at the user's hand
                // (and gives it the keys): the splash turning into the wizard.
                if (on && r.unmanaged) make_managed(r, /*show_again=*/true);
                gtk_window_set_resizable(window, on);
                break;
            // _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER.
            case WindowFlag::SkipTaskbar:
                gtk_window_set_skip_taskbar_hint(window, on);
                gtk_window_set_skip_pager_hint(window, on);
                break;
            case WindowFlag::IgnoreCursorEvents:
                r.cut.ignore_cursor_events = on;
                apply_shape(r.cut);
                break;
            // A window that does not accept the focus keeps it where it is
            // when clicked (WM_HINTS input = false).
            case WindowFlag::NoActivate: gtk_window_set_accept_focus(window, !on); break;
            case WindowFlag::Maximized:
                if (on) {
                    gtk_window_maximize(window);
                } else {
                    gtk_window_unmaximize(window);
                }
                break;
            case WindowFlag::Minimized:
                if (on) {
                    gtk_window_iconify(window);
                } else {
                    gtk_window_deiconify(window);
                }
                break;
        }
        return {};
    }

    tl::expected<void, std::string> set_window_size(const std::string& label, SizeBound bound,
                                                    std::optional<LogicalSize> size) override {
        auto record = ui_window("set_window_size", label);
        if (!record) return tl::unexpected(record.error());
        WindowRecord& r = **record;
        const auto whole = [](double v) { return std::max(static_cast<int>(std::lround(v)), 0); };
        switch (bound) {
            case SizeBound::Inner:
                if (!size) return tl::unexpected(std::string("a window size cannot be removed"));
                if (gtk_widget_get_mapped(r.window)) {
                    int width = 0;
                    int height = 0;
                    gtk_window_get_size(GTK_WINDOW(r.window), &width, &height);
                    if (width != std::max(whole(size->width), 1) || height != std::max(whole(size->height), 1)) veil(r.cut, /*showing=*/false);
                }
                r.config.width = whole(size->width);
                r.config.height = whole(size->height);
                // GTK keeps a window that may not be resized at its size request, not at the
                // size asked for: the request carries the size while the window is fixed.
                if (!gtk_window_get_resizable(GTK_WINDOW(r.window))) {
                    gtk_widget_set_size_request(r.window, std::max(r.config.width, 1), std::max(r.config.height, 1));
                }
                gtk_window_resize(GTK_WINDOW(r.window), std::max(r.config.width, 1), std::max(r.config.height, 1));
                if (gtk_widget_get_realized(r.window)) {
                    r.pending_size = bounded_size(r, {std::max(r.config.width, 1), std::max(r.config.height, 1)});
                    r.resize_retries = 0;
                }
                return {};
            case SizeBound::Minimum:
                r.config.min_width = size ? whole(size->width) : 0;
                r.config.min_height = size ? whole(size->height) : 0;
                break;
            case SizeBound::Maximum: r.max_size = size; break;
        }
        apply_size_bounds(r);
        return {};
    }

    tl::expected<void, std::string> set_window_position(const std::string& label, LogicalPosition position) override {
        auto record = ui_window("set_window_position", label);
        if (!record) return tl::unexpected(record.error());
        move_window(**record, static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
        return {};
    }

    // An unmanaged window becomes a normal one the window manager handles
    // (and may focus): unmapped, handed over and, with `show_again`, mapped
    // again when it was shown.
    void make_managed(WindowRecord& r, bool show_again) {
        r.unmanaged = false;
        const bool shown = gtk_widget_get_mapped(r.window) != FALSE;
        gtk_widget_hide(r.window);
        if (GdkWindow* gdk_window = gtk_widget_get_window(r.window)) gdk_window_set_override_redirect(gdk_window, FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(r.window), GDK_WINDOW_TYPE_HINT_NORMAL);
        if (show_again && shown) {
            veil(r.cut, /*showing=*/true);
            gtk_widget_show(r.window);
        }
    }

    // Moves the window's top-left corner to x, y. GTK sends no move when the
    // place asked equals the one it asked for last, though the window may be
    // elsewhere now (moved by the window manager, or left where it was
    // shown before it was hidden): the X window is moved as well, and a move
    // asked while the window is hidden is made again once it is mapped, so a
    // move is never lost.
    static void move_window(WindowRecord& r, int x, int y) {
        // A place asked for replaces the centring a window created centred
        // gets at its first show: left to GTK, that centring can still land
        // after the move (its map handled late) and the window then reports
        // the centred place.
        if (r.config.center) {
            r.config.center = false;
            gtk_window_set_position(GTK_WINDOW(r.window), GTK_WIN_POS_NONE);
        }
        gtk_window_move(GTK_WINDOW(r.window), x, y);
        r.wanted_place = PhysicalPosition{x, y};
        GdkWindow* gdk_window = gtk_widget_get_window(r.window);
        if (gdk_window && gtk_widget_get_mapped(r.window)) {
            gdk_window_move(gdk_window, x, y);
            r.move_on_map.reset();
            place_through_compositor(r);
        } else {
            r.move_on_map = PhysicalPosition{x, y};
        }
    }

    // Where the compositor places windows itself (sway, Hyprland), tells it
    // the place asked for. The notice is no window it manages: X11 places it.
    static void place_through_compositor(const WindowRecord& r) {
        // An unmanaged window (the notice, the bar before it is managed) is
        // placed by X11 itself.
        if (!r.wanted_place || r.config.label == kNoticeWindowLabel || r.unmanaged) return;
        auto* placer = compositor_placer();
        if (placer == nullptr) return;
        platform::linux::PlaceRequest request;
        request.xid = r.xid.load();
        request.label = r.config.label;
        if (const char* title = gtk_window_get_title(GTK_WINDOW(r.window))) request.title = title;
        gtk_window_get_size(GTK_WINDOW(r.window), &request.width, &request.height);
        request.x = r.wanted_place->x;
        request.y = r.wanted_place->y;
        request.keep_above = r.config.always_on_top;
        placer->place(std::move(request));
    }

    tl::expected<void, std::string> center_window(const std::string& label) override {
        auto record = ui_window("center_window", label);
        if (!record) return tl::unexpected(record.error());
        WindowRecord& r = **record;
        // Right after a size call GTK still reports the old size (or the
        // minimum the window was clamped to meanwhile): centre on the size
        // asked for, and once more when the window manager confirms it.
        PhysicalSize size{};
        if (r.pending_size) {
            size = *r.pending_size;
            r.center_pending = true;
        } else {
            gtk_window_get_size(GTK_WINDOW(r.window), &size.width, &size.height);
        }
        if (!center_on_monitor(r, size)) return tl::unexpected(std::string("no monitor to centre the window on"));
        return {};
    }

    tl::expected<void, std::string> set_window_shape(const std::string& label,
                                                     std::optional<std::vector<PaintedBox>> boxes,
                                                     std::optional<double> shown_width) override {
        auto record = ui_window("set_window_shape", label);
        if (!record) return tl::unexpected(record.error());
        WindowRecord& r = **record;
        // Boxes the page painted at the size the window has now (the size
        // last asked for: GTK reports the old one until the window manager
        // answers) lift the veil.
        const bool at_current_size = shown_width && std::abs(*shown_width - std::max(r.config.width, 1)) < 1.0;
        report_painted(r.cut, std::move(boxes), at_current_size);
        return {};
    }

    tl::expected<bool, std::string> set_bar_glow(const std::string& label, std::optional<BarGlow> glow) override {
        auto record = ui_window("set_bar_glow", label);
        if (!record) return tl::unexpected(record.error());
        WindowRecord& r = **record;
        // Only a transparent window's view has the draw handler that paints it.
        if (!r.config.transparent) return false;
        const std::optional<BarGlow> before = r.glow;
        // The breathe's time stands still from here until it runs again.
        r.glow_phase_ms = glow_elapsed_ms(r);
        r.glow_since = 0;
        stop_glow_timer(r);
        if (!glow) {
            // The face went: the next one starts a cycle from the resting glow.
            drop_glow(r);
            log::info(kGlowLogTarget, "'{}': the mic glow is not drawn", label);
            return true;
        }
        r.glow = glow;
        if (glow->running) {
            r.glow_since = g_get_monotonic_time();
            step_glow(r);
        }
        if (!before || before->face != glow->face || before->resting != glow->resting || before->full != glow->full) {
            if (before) redraw_glow(r, *before);
            redraw_glow(r, *glow);
        }
        log::info(kGlowLogTarget, "'{}': the mic glow {}", label, glow->running ? "breathes" : "holds still");
        return true;
    }

    // Moves the window so a window of `size` (logical pixels) sits in the
    // middle of its monitor's work area; false when there is no monitor.
    static bool center_on_monitor(WindowRecord& r, PhysicalSize size) {
        GtkWidget* widget = r.window;
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk_window = gtk_widget_get_window(widget);
        GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                         : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return false;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // Moved even when GTK reports the window there already: a hidden
        // window reports the place it would be centred at, not where it shows.
        move_window(r, area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2);
        return true;
    }

    // The size the window manager will give for `size`: within the bounds.
    static PhysicalSize bounded_size(const WindowRecord& r, PhysicalSize size) {
        size.width = std::max(size.width, r.config.min_width);
        size.height = std::max(size.height, r.config.min_height);
        if (r.max_size) {
            size.width = std::min(size.width, std::max(static_cast<int>(std::lround(r.max_size->width)), 1));
            size.height = std::min(size.height, std::max(static_cast<int>(std::lround(r.max_size->height)), 1));
        }
        return size;
    }

    tl::expected<void, std::string> set_window_zoom(const std::string& label, double zoom) override {
        auto record = ui_window("set_window_zoom", label);
        if (!record) return tl::unexpected(record.error());
        webkit_web_view_set_zoom_level((*record)->view, zoom);
        return {};
    }

    tl::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) override {
        auto record = ui_window("set_window_title", label);
        if (!record) return tl::unexpected(record.error());
        gtk_window_set_title(GTK_WINDOW((*record)->window), title.c_str());
        return {};
    }

    tl::expected<void, std::string> start_window_drag(const std::string& label) override {
        auto record = ui_window("start_window_drag", label);
        if (!record) return tl::unexpected(record.error());
        GdkDisplay* display = gtk_widget_get_display((*record)->window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // No window manager moves a window it does not handle: such a
        // window follows the pointer itself.
        if ((*record)->unmanaged) return follow_pointer(**record, pointer);
        // The page asks while its left button is down.
        gtk_window_begin_move_drag(GTK_WINDOW((*record)->window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return {};
    }

    // Moves an unmanaged window with the pointer from now until its primary
    // button is let go: the pointer is grabbed on the window, each motion
    // moves the window by the pointer's way from the press, and the moves
    // reach the page as the window manager's would (its moved events, from
    // which the bar saves its place).
    tl::expected<void, std::string> follow_pointer(WindowRecord& r, GdkDevice* pointer) {
        GdkWindow* gdk_window = gtk_widget_get_window(r.window);
        if (!gdk_window || !gtk_widget_get_mapped(r.window)) {
            return tl::unexpected(fmt::format("window {} is not shown", r.config.label));
        }
        if (r.pointer_move) return {};
        GdkModifierType buttons{};
        gdk_device_get_state(pointer, gdk_window, nullptr, &buttons);
        // Let go before the page's ask arrived: a click, no move.
        if ((buttons & GDK_BUTTON1_MASK) == 0) return {};
        WindowRecord::PointerMove move;
        gdk_device_get_position_double(pointer, nullptr, &move.pointer_x, &move.pointer_y);
        gdk_window_get_root_origin(gdk_window, &move.window_x, &move.window_y);
        const GdkGrabStatus grabbed = gdk_seat_grab(gdk_device_get_seat(pointer), gdk_window,
                                                    GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr,
                                                    nullptr, nullptr);
        if (grabbed != GDK_GRAB_SUCCESS) {
            return tl::unexpected(
                fmt::format("window {}: the pointer could not be grabbed (status {})", r.config.label,
                            static_cast<int>(grabbed)));
        }
        gtk_widget_add_events(r.window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
        gpointer data = r.signals.get();
        move.handlers = {g_signal_connect(r.window, "motion-notify-event", G_CALLBACK(on_pointer_move_motion), data),
                         g_signal_connect(r.window, "button-release-event", G_CALLBACK(on_pointer_move_release), data),
                         g_signal_connect(r.window, "grab-broken-event", G_CALLBACK(on_pointer_move_broken), data)};
        r.pointer_move = move;
        log::info(kPointerMoveLog, "window {} follows the pointer from {},{} (no window manager moves it)",
                  r.config.label, move.window_x, move.window_y);
        return {};
    }

    static void follow_pointer_to(WindowRecord& r, double x_root, double y_root) {
        const auto& move = *r.pointer_move;
        move_window(r, move.window_x + static_cast<int>(std::lround(x_root - move.pointer_x)),
                    move.window_y + static_cast<int>(std::lround(y_root - move.pointer_y)));
    }

    static void end_pointer_move(WindowRecord& r) {
        for (const gulong handler : r.pointer_move->handlers) g_signal_handler_disconnect(r.window, handler);
        r.pointer_move.reset();
        if (GdkWindow* gdk_window = gtk_widget_get_window(r.window)) {
            gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(gdk_window)));
        }
        const PhysicalPosition place = r.wanted_place.value_or(PhysicalPosition{});
        log::info(kPointerMoveLog, "window {} moved with the pointer to {},{}", r.config.label, place.x, place.y);
    }

    static gboolean on_pointer_move_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        if (!record || !record->pointer_move) return FALSE;
        follow_pointer_to(*record, event->x_root, event->y_root);
        // The button was let go where no release reached the window (on a
        // Wayland session the compositor tells Xwayland of none while the
        // pointer is outside its windows; Xwayland then lets the buttons go
        // when the pointer comes back).
        if ((event->state & GDK_BUTTON1_MASK) == 0) end_pointer_move(*record);
        return TRUE;
    }

    static gboolean on_pointer_move_release(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        if (!record || !record->pointer_move || event->button != GDK_BUTTON_PRIMARY) return FALSE;
        follow_pointer_to(*record, event->x_root, event->y_root);
        end_pointer_move(*record);
        return TRUE;
    }

    // Another program took the pointer (or the window went): the window
    // stays where it was moved last.
    static gboolean on_pointer_move_broken(GtkWidget*, GdkEvent*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        if (record && record->pointer_move) end_pointer_move(*record);
        return FALSE;
    }

    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> list;
        if (!is_ui_thread()) return list;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return list;
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            GdkRectangle geometry{};
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &area);
            const char* model = gdk_monitor_get_model(monitor);
            list.push_back(MonitorInfo{
                .name = model ? model : "monitor " + std::to_string(i + 1),
                .position = {geometry.x * scale, geometry.y * scale},
                .size = {geometry.width * scale, geometry.height * scale},
                .scale_factor = static_cast<double>(scale),
                .work_area = {area.x * scale, area.y * scale, (area.x + area.width) * scale,
                              (area.y + area.height) * scale},
                .primary = gdk_monitor_is_primary(monitor) != FALSE,
            });
        }
        std::stable_partition(list.begin(), list.end(), [](const MonitorInfo& m) { return m.primary; });
        return list;
    }

    tl::expected<PhysicalPosition, std::string> cursor_position() const override {
        if (!is_ui_thread()) return tl::unexpected(std::string("cursor_position must run on the UI thread"));
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return tl::unexpected(std::string("no pointer device"));
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return PhysicalPosition{x * scale, y * scale};
    }

    void set_window_event_handler(WindowEventHandler handler) override {
        std::lock_guard lock(handlers_mutex_);
        window_event_handler_ = std::move(handler);
    }

    void set_default_window_icon(const page_context::WindowIcon& icon) override {
        const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
        if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) {
            log::warn(kLogTarget, "default window icon ignored: {} bytes for {} x {} pixels", icon.rgba.size(),
                      icon.width, icon.height);
            return;
        }
        // The pixels are the caller's and outlive the shell: no copy, no free.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    // ---- IPC -----------------------------------------------------------

    void set_invoke_handler(InvokeHandler handler) override {
        std::lock_guard lock(handlers_mutex_);
        invoke_handler_ = std::move(handler);
    }

    void dispatch_invoke(Invocation invocation) override {
        invocation.respond = answer_once(invocation.cmd, std::move(invocation.respond));
        queue_->post([this, invocation = std::move(invocation)]() mutable { handle(invocation); });
    }

    // ---- events --------------------------------------------------------

    void emit(const std::string& event, const Json& payload) override {
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload, std::nullopt);
        post_to_windows(event, event_script(event, payload), std::nullopt);
    }

    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        hub_.notify_listeners(event, payload);
        hub_.notify_taps(event, payload, label);
        post_to_windows(event, event_script(event, payload), label);
    }

    void dispatch_page_event(const std::string& event, const Json& payload,
                             const std::optional<std::string>& target) override {
        queue_->post([this, event, payload, target] { deliver_page_event(event, payload, target); });
    }

    // ---- dialogs -------------------------------------------------------

    void show_file_dialog_paths(FileDialogRequest request, FileDialogPathsCallback done) override {
        queue_->post([this, request = std::move(request), done = std::move(done)]() mutable {
            open_file_dialog(dialog_parent(), request, std::move(done));
        });
    }

    void show_message_dialog(MessageDialogRequest request, MessageDialogCallback done) override {
        queue_->post([this, request = std::move(request), done = std::move(done)]() mutable {
            open_message_dialog(dialog_parent(), request, std::move(done));
        });
    }

    // ---- event loop ----------------------------------------------------

    void run_on_ui_thread(std::function<void()> task) override { queue_->post(std::move(task)); }

    bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_.load(); }

    int run() override {
        ui_thread_ = std::this_thread::get_id();
        {
            std::lock_guard lock(exit_mutex_);
            if (quit_requested_) {
                quit_requested_ = false;
                return exit_code_;
            }
        }
        gtk_main();
        std::lock_guard lock(exit_mutex_);
        quit_requested_ = false;
        return exit_code_;
    }

    void exit(int code) override {
        {
            std::lock_guard lock(exit_mutex_);
            exit_code_ = code;
            quit_requested_ = true;
        }
        // A request made before `run` is consumed by `run` itself; this task
        // then finds nothing to quit.
        queue_->post([this] {
            std::lock_guard lock(exit_mutex_);
            if (quit_requested_ && gtk_main_level() > 0) gtk_main_quit();
        });
    }

private:
    // ---- helpers (UI thread) -------------------------------------------

    tl::expected<WindowRecord*, std::string> ui_window(std::string_view call, const std::string& label) const {
        if (!is_ui_thread()) return tl::unexpected(std::string(call) + " must run on the UI thread");
        std::lock_guard lock(windows_mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return tl::unexpected("window '" + label + "' not found");
        return it->second.get();
    }

    WindowRecord* find_window(const std::string& label) const {
        std::lock_guard lock(windows_mutex_);
        const auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // How the bar's page is painted. Where the desktop shows transparency,
    // through WebKit's compositing path: the path without it copies each
    // change into the window's last frame without clearing what the change
    // left clear, so a transparent window kept the recording's timer chip,
    // its red x and glow, and a hard band of the pill's shadow, for seconds
    // after they went (until a later change repainted those pixels). Where
    // the desktop shows no transparency the window is cut to what the page
    // paints, no stale pixel outside it shows, and the path without
    // compositing saves the GL surfaces and a repaint of every layer per frame.
    //
    // That path also paints each change over the frame's old pixels, so a
    // translucent page (the bar at its window-opacity setting) grows more
    // opaque with every change and shows its set opacity again only when it
    // is painted whole: its controls dimmed and brightened as the page was
    // repainted in parts or whole. Such a desktop cannot show the bar
    // translucent anyway (it fills the cut with the card's colour), so there
    // the page is told to paint opaque (`--bv-desktop-opaque: 1` on its root).
    void follow_desktop_painting(GtkWidget* window, WebKitWebView* view) const {
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        const bool shows_transparency = desktop_shows_transparency(window);
        const auto policy = shows_transparency ? bar_default_policy_ : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
            webkit_settings_set_hardware_acceleration_policy(settings, policy);
        }
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
        webkit_user_content_manager_remove_all_style_sheets(content);
        if (!shows_transparency) {
            WebKitUserStyleSheet* sheet =
                webkit_user_style_sheet_new(":root { --bv-desktop-opaque: 1; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(content, sheet);
            webkit_user_style_sheet_unref(sheet);
        }
    }

    // Follows the compositing manager starting and stopping, once per screen.
    void watch_compositing(GdkScreen* screen) {
        if (watched_screen_ == screen) return;
        watched_screen_ = screen;
        g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }

    static void on_composited_changed(GdkScreen* screen, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        log::info(kLogTarget, "compositing manager {}: transparent windows {}",
                  gdk_screen_is_composited(screen) ? "started" : "stopped",
                  gdk_screen_is_composited(screen) ? "show whole" : "cut to what they paint");
        std::vector<WindowRecord*> records;
        {
            std::lock_guard lock(shell->windows_mutex_);
            for (auto& [label, record] : shell->windows_) records.push_back(record.get());
        }
        for (WindowRecord* record : records) {
            apply_shape(record->cut);
            if (record->config.transparent && record->config.label == kMainWindowLabel) {
                shell->follow_desktop_painting(record->window, record->view);
            }
        }
    }

    static void apply_size_bounds(const WindowRecord& r) {
        GdkGeometry geometry{};
        int hints = 0;
        if (r.config.min_width > 0 || r.config.min_height > 0) {
            geometry.min_width = std::max(r.config.min_width, 1);
            geometry.min_height = std::max(r.config.min_height, 1);
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (r.max_size) {
            geometry.max_width = std::max(static_cast<int>(std::lround(r.max_size->width)), 1);
            geometry.max_height = std::max(static_cast<int>(std::lround(r.max_size->height)), 1);
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(r.window), nullptr, hints ? &geometry : nullptr,
                                      static_cast<GdkWindowHints>(hints));
    }

    // Tells the window's page what happened to its window.
    void tell_page(const std::string& label, std::string_view event, Json payload) {
        emit_to(label, std::string(event), payload);
    }

    // The colour behind the page: the webview's own and the window's, so no
    // white frame shows while the page loads.
    static void paint_background(GtkWidget* window, WebKitWebView* view, const std::array<std::uint8_t, 4>& rgba) {
        constexpr double kChannelMax = 255.0;
        const GdkRGBA colour{rgba[0] / kChannelMax, rgba[1] / kChannelMax, rgba[2] / kChannelMax,
                             rgba[3] / kChannelMax};
        webkit_web_view_set_background_color(view, &colour);
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", rgba[0],
                                             rgba[1], rgba[2], rgba[3] / kChannelMax);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    // REQUIRES: UI thread.
    GtkWindow* dialog_parent() {
        WindowRecord* main = find_window(std::string(kMainWindowLabel));
        return main && gtk_widget_get_realized(main->window) ? GTK_WINDOW(main->window) : nullptr;
    }

    void handle(Invocation& invocation) {
        InvokeHandler handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = invoke_handler_;
        }
        run_invoke_handler(*this, handler, invocation);
    }

    void post_to_windows(std::string event, std::string script, std::optional<std::string> target) {
        queue_->post([this, event = std::move(event), script = std::move(script), target = std::move(target)] {
            send_event_to_windows(event, script, target);
        });
    }

    // Runs the event's script in the windows whose pages listen to it (only
    // `target` when given). Which pages listen is read here, on the UI
    // thread, when the event's turn comes: a page's listen command handled
    // before this reaches it.
    void send_event_to_windows(const std::string& event, const std::string& script,
                               const std::optional<std::string>& target) {
        std::vector<std::string> labels;
        if (target) {
            labels.push_back(*target);
        } else {
            labels = window_labels();
        }
        for (const auto& label : labels) {
            if (page_listeners_.delivers(label, event, target)) run_in_window(label, script, "event", /*warn=*/false);
        }
    }

    void run_in_window(const std::string& label, const std::string& script, const char* what, bool warn) {
        WindowRecord* record = find_window(label);
        if (!record) {
            // A pop-up that closed itself before its answer came (the menu
            // after a choice) is the usual case, not a fault.
            if (warn) log::debug(kLogTarget, "{} for window {} dropped: the window is gone", what, label);
            return;
        }
        webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, on_script_done,
                                            new ScriptDone{what, label, warn});
    }

    void deliver_page_event(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
        hub_.notify_listeners(event, payload);
        send_event_to_windows(event, event_script(event, payload), target);
        hub_.notify_taps(event, payload, target);
    }

    void on_page_invoke(const std::string& label, const std::string& text) {
        auto message = parse_page_invoke(text);
        if (!message) {
            log::warn(kLogTarget, "ignored a malformed invoke from window {}: {}", label, message.error());
            return;
        }
        std::weak_ptr<UiQueue> queue = queue_;
        Responder deliver = [this, queue, label, id = message->id](InvokeResult result) {
            const auto alive = queue.lock();
            if (!alive) return;
            // Serialised here, on the answering thread, not on the UI thread.
            alive->post([this, label, script = resolve_script(id, result)] {
                run_in_window(label, script, "answer", /*warn=*/true);
            });
        };
        Invocation invocation{message->cmd, std::move(message->args), label,
                              answer_once(message->cmd, std::move(deliver))};
        handle(invocation);
    }

    void on_page_event(const std::string& label, const std::string& text) {
        auto message = parse_page_event(text);
        if (!message) {
            log::warn(kLogTarget, "ignored a malformed event from window {}: {}", label, message.error());
            return;
        }
        deliver_page_event(message->event, message->payload, message->target);
    }

    void report_window_event(const std::string& label, WindowEvent event) {
        WindowEventHandler handler;
        {
            std::lock_guard lock(handlers_mutex_);
            handler = window_event_handler_;
        }
        if (!handler) return;
        try {
            handler(label, event);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "window event handler failed for {}: {}", label, e.what());
        } catch (...) {
            log::error(kLogTarget, "window event handler failed for {}", label);
        }
    }

    void forget_window(const std::string& label) {
        hub_.notify_taps(std::string(kWindowDestroyedEvent), nullptr, label);
        std::unique_ptr<WindowRecord> record;
        {
            std::lock_guard lock(windows_mutex_);
            const auto it = windows_.find(label);
            if (it == windows_.end()) return;
            record = std::move(it->second);
            windows_.erase(it);
        }
        release_cut(record->cut);
        stop_glow_timer(*record);
        page_listeners_.forget(label);
        g_signal_handlers_disconnect_by_data(record->content, record->signals.get());
        g_signal_handlers_disconnect_by_data(record->view, record->signals.get());
        g_object_unref(record->content);
        report_window_event(label, WindowEvent::Destroyed);
    }

    // ---- GTK and WebKit callbacks --------------------------------------

    static std::string message_text(WebKitJavascriptResult* result) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The page posts JSON text; a posted object is accepted too.
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        std::string copy = text ? text : "";
        g_free(text);
        return copy;
    }

    static void on_invoke_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        signals->shell->on_page_invoke(signals->label, message_text(result));
    }

    static void on_event_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        signals->shell->on_page_event(signals->label, message_text(result));
    }

    static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (!error) return;
        if (done->warn) {
            log::warn(kLogTarget, "{} for window {} not delivered: {}", done->what, done->label, error->message);
        } else {
            log::debug(kLogTarget, "{} for window {} not delivered: {}", done->what, done->label, error->message);
        }
        g_error_free(error);
    }

    // Keeps each window on the interface it was opened with: navigation to
    // another origin and new windows from page links are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            log::warn(kLogTarget, "window {}: a page link asked for a new window; refused", signals->label);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string_view uri = webkit_uri_request_get_uri(request);
        WindowRecord* record = signals->shell->find_window(signals->label);
        const bool in_app_window = record && page_uri(record->config.url).starts_with(kAppOrigin);
        // Frames the page builds itself (about:srcdoc, blob:, data:) stay allowed.
        const bool stays_local = uri.starts_with(kAppOrigin) || uri.starts_with("about:") ||
                                 uri.starts_with("blob:") || uri.starts_with("data:");
        if (!in_app_window || stays_local) return FALSE;
        log::warn(kLogTarget, "window {}: navigation to {} refused", signals->label, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        // Copies: forget_window frees `signals`.
        GtkShell* shell = signals->shell;
        const std::string label = signals->label;
        shell->forget_window(label);
    }

    static void on_realize(GtkWidget* widget, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        GdkWindow* gdk_window = gtk_widget_get_window(widget);
        if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
        if (WindowRecord* record = signals->shell->find_window(signals->label)) {
            if (record->unmanaged) gdk_window_set_override_redirect(gdk_window, TRUE);
            record->xid = static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window));
            apply_shape(record->cut);
        }
    }

    // After the page's content: the cards' fills under it (window_cut.hpp),
    // the mic glow over it (bar_glow.hpp).
    static gboolean on_draw_fills(GtkWidget*, cairo_t* cr, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        if (!record) return FALSE;
        draw_fills(cr, record->cut);
        if (record->glow && !record->cut.veiled) {
            const PixelRect box = glow_box(*record->glow, gtk_widget_get_allocated_width(GTK_WIDGET(record->view)),
                                           gtk_widget_get_allocated_height(GTK_WIDGET(record->view)));
            GdkRectangle clip{};
            if (box.width > 0 && gdk_cairo_get_clip_rectangle(cr, &clip)) {
                cairo_save(cr);
                cairo_rectangle(cr, box.x, box.y, box.width, box.height);
                cairo_clip(cr);
                paint_bar_glow(cr, *record->glow, record->glow_opacity);
                cairo_restore(cr);
            }
        }
        return FALSE;
    }

    // The glow's pixels drawn again (the view's picture under them from its
    // own store: the page is not asked to paint). Through the compositing
    // path the view paints nothing into a part of itself drawn again alone,
    // which left the page's pixels under the glow's box clear, so there the
    // whole view is drawn again from its last frame.
    static void redraw_glow(WindowRecord& r, const BarGlow& glow) {
        GtkWidget* view = GTK_WIDGET(r.view);
        if (desktop_shows_transparency(r.window)) {
            gtk_widget_queue_draw(view);
            return;
        }
        const PixelRect box =
            glow_box(glow, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
        if (box.width > 0) gtk_widget_queue_draw_area(view, box.x, box.y, box.width, box.height);
    }

    // The breathe's time now, ms.
    static double glow_elapsed_ms(const WindowRecord& r) {
        if (r.glow_since == 0) return r.glow_phase_ms;
        return r.glow_phase_ms + static_cast<double>(g_get_monotonic_time() - r.glow_since) / 1000.0;
    }

    // Shows the step of now and sets the timer for the next one.
    static void step_glow(WindowRecord& r) {
        stop_glow_timer(r);
        if (!r.glow || r.glow_since == 0) return;
        static const std::vector<BreatheChange> changes = breathe_changes(kGlowLevels);
        const BreatheStep step = breathe_step(changes, glow_elapsed_ms(r));
        if (step.opacity != r.glow_opacity) {
            r.glow_opacity = step.opacity;
            redraw_glow(r, *r.glow);
        }
        r.glow_timer = g_timeout_add(static_cast<guint>(std::ceil(step.next_in_ms)), on_glow_step, r.signals.get());
    }

    // The glow goes (its pixels drawn again without it).
    static void drop_glow(WindowRecord& r) {
        stop_glow_timer(r);
        if (r.glow) redraw_glow(r, *r.glow);
        r.glow.reset();
        r.glow_phase_ms = 0;
        r.glow_since = 0;
        r.glow_opacity = 1;
    }

    static void on_glow_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_STARTED) return;
        auto* signals = static_cast<WindowSignals*>(data);
        if (WindowRecord* record = signals->shell->find_window(signals->label)) drop_glow(*record);
    }

    static void on_glow_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        if (WindowRecord* record = signals->shell->find_window(signals->label)) drop_glow(*record);
    }

    static gboolean on_glow_step(gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        if (WindowRecord* record = signals->shell->find_window(signals->label)) {
            record->glow_timer = 0;
            step_glow(*record);
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        // A window created centred is centred when it first shows; GTK
        // would centre it again each time it is shown after a hide, moving
        // the bar from its place to the middle of the screen.
        if (record && record->config.center) {
            record->config.center = false;
            gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_NONE);
        }
        if (record && record->move_on_map) {
            const PhysicalPosition place = *record->move_on_map;
            move_window(*record, place.x, place.y);
        } else if (record) {
            place_through_compositor(*record);
        }
        return FALSE;
    }

    static gboolean on_popup_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) gdk_window_raise(gdk_window);
        return FALSE;
    }

    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        signals->shell->report_window_event(signals->label, WindowEvent::Focused);
        signals->shell->tell_page(signals->label, kWindowFocusEvent, nullptr);
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        signals->shell->report_window_event(signals->label, WindowEvent::Unfocused);
        signals->shell->tell_page(signals->label, kWindowBlurEvent, nullptr);
        return FALSE;
    }

    // Moves and resizes, in physical pixels, each sent once per change.
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        WindowRecord* record = signals->shell->find_window(signals->label);
        if (!record) return FALSE;
        const int scale = gtk_widget_get_scale_factor(widget);
        const PhysicalPosition position{event->x * scale, event->y * scale};
        const PhysicalSize size{event->width * scale, event->height * scale};
        if (!record->last_position || record->last_position->x != position.x ||
            record->last_position->y != position.y) {
            record->last_position = position;
            signals->shell->tell_page(signals->label, kWindowMovedEvent, Json{{"x", position.x}, {"y", position.y}});
        }
        if (!record->last_size || record->last_size->width != size.width || record->last_size->height != size.height) {
            record->last_size = size;
            signals->shell->tell_page(signals->label, kWindowResizedEvent,
                                      Json{{"width", size.width}, {"height", size.height}});
            if (record->cut.painted) apply_shape(record->cut);
        }
        if (record->pending_size) settle_pending_size(*record, widget, {event->width, event->height});
        follow_window_size(widget);
        return FALSE;
    }

    // A size was asked for and the window manager answered with `size`.
    // Right after a window stops being fixed, or gets a new minimum, the
    // window manager may answer a resize with the minimum (or the old size)
    // and GTK then forgets the size asked for: it is asked again, a few
    // times, before the answer is taken. A centring asked meanwhile is done
    // again on the final size.
    static void settle_pending_size(WindowRecord& record, GtkWidget* widget, PhysicalSize size) {
        constexpr int kMaxResizeRetries = 8;
        const PhysicalSize wanted = *record.pending_size;
        if (size.width != wanted.width || size.height != wanted.height) {
            if (record.resize_retries < kMaxResizeRetries) {
                ++record.resize_retries;
                gtk_window_resize(GTK_WINDOW(widget), wanted.width, wanted.height);
                return;
            }
            log::warn(kLogTarget, "window {} is {} x {}, not the {} x {} asked for", record.config.label, size.width,
                      size.height, wanted.width, wanted.height);
        }
        record.pending_size.reset();
        if (record.center_pending) {
            record.center_pending = false;
            center_on_monitor(record, size);
        }
    }

    // The page's view must cover the whole window after every resize. GTK
    // gives the child the new size in its next layout pass; should that pass
    // not come (GTK holds a window's layout back while it waits for the
    // window manager to answer a configure request it sent), the view keeps
    // the old size and the rest of the window stays unpainted. Shortly after
    // each configure event the view's size is checked against the window's
    // and, where it lags, a new layout is asked for.
    static void follow_window_size(GtkWidget* window) {
        constexpr guint kFollowCheckMs = 150;
        g_timeout_add_full(G_PRIORITY_DEFAULT, kFollowCheckMs, &check_view_follows, g_object_ref(window),
                           g_object_unref);
    }

    static gboolean check_view_follows(gpointer data) {
        GtkWidget* window = GTK_WIDGET(data);
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        if (!view || !gdk_window || !gtk_widget_get_mapped(window)) return G_SOURCE_REMOVE;
        // A window that draws its own title bar holds more than the view.
        if (gtk_window_get_titlebar(GTK_WINDOW(window)) ||
            gtk_style_context_has_class(gtk_widget_get_style_context(window), "csd")) {
            return G_SOURCE_REMOVE;
        }
        const int width = gdk_window_get_width(gdk_window);
        const int height = gdk_window_get_height(gdk_window);
        GtkAllocation allocation{};
        gtk_widget_get_allocation(view, &allocation);
        if (allocation.width != width || allocation.height != height) {
            log::info(kLogTarget, "the view of a {} x {} window is {} x {}: laying it out again", width, height,
                      allocation.width, allocation.height);
            GtkAllocation whole{0, 0, width, height};
            gtk_widget_size_allocate(window, &whole);
            gtk_widget_queue_draw(window);
        }
        return G_SOURCE_REMOVE;
    }

    // The user (or the window manager) asks to close: the page hears it and
    // the window closes.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        signals->shell->tell_page(signals->label, kWindowCloseRequestedEvent, nullptr);
        return FALSE;
    }

    static void on_scale_factor(GtkWidget* widget, GParamSpec*, gpointer data) {
        auto* signals = static_cast<WindowSignals*>(data);
        const int scale = gtk_widget_get_scale_factor(widget);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        signals->shell->tell_page(signals->label, kWindowScaleChangedEvent,
                                  Json{{"scaleFactor", scale},
                                       {"size", {{"width", width * scale}, {"height", height * scale}}}});
    }

    std::shared_ptr<UiQueue> queue_;
    std::atomic<std::thread::id> ui_thread_;

    std::mutex handlers_mutex_;
    InvokeHandler invoke_handler_;
    WindowEventHandler window_event_handler_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
    // WebKit's own choice of painting path, which the bar takes where the
    // desktop shows transparency.
    WebKitHardwareAccelerationPolicy bar_default_policy_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    // Whether the desktop is a Wayland session (the windows are Xwayland's).
    const bool wayland_session_;
    // The screen whose compositing changes are followed. UI thread only.
    GdkScreen* watched_screen_ = nullptr;

    std::mutex exit_mutex_;
    bool quit_requested_ = false;
    int exit_code_ = 0;
};

}  // namespace

tl::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const WebViewFolders& folders) {
    static bool backend_chosen = false;
    if (!backend_chosen) {
        // The platform layer speaks X11 (XTest, EWMH); under Wayland this
        // goes through Xwayland. A GDK_BACKEND without X11 would override
        // this choice and leave GTK without a display.
        const char* backends = std::getenv("GDK_BACKEND");
        choose_x11_backend(backends ? std::optional<std::string>(backends) : std::nullopt);
        gdk_set_allowed_backends("x11");
        backend_chosen = true;
    }
    // Every window's WM_CLASS is ("brimvale", "Brimvale"), whatever name the
    // program was started by: the desktop entry's StartupWMClass names the
    // class, which is how docks and menus tie the windows to the entry.
    g_set_prgname(kProgramName);
    gdk_set_program_class(kWindowClass);
    if (!gtk_init_check(nullptr, nullptr)) {
        return tl::unexpected(no_display_message(platform::current_platform().session->facts()));
    }
    web_context(folders);
    // The desktop the windows are shown on, whatever platform the program's
    // other services use (the automated runs simulate them).
    const auto desktop = platform::session_from_environment([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    return std::make_unique<GtkShell>(desktop.wayland());
}

}  // namespace brimvale::shell
