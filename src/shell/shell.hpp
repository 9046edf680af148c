#pragma once
// The desktop shell: windows described by configuration, the UI-thread event
// loop, IPC invocations and events between web pages and the back end.
//
// Two implementations exist: the GTK 3 + WebKitGTK shell for real desktops and
// a headless simulation (windows as records, events delivered in-process) for
// tests and automated runs. Logic reaches the shell only through this
// interface.

#include "errors/app_error.hpp"
#include "errors/error_code.hpp"
#include "page_context/window_config.hpp"
#include "shell/bar_glow.hpp"
#include "shell/window_ops.hpp"
#include "shell/window_shape.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace brimvale::shell {

using Json = nlohmann::json;

// A failed IPC invocation: the text the page receives verbatim, what the user
// can do about it and, for an error the interface words on its own, the
// reason's wire name (empty for none). A bare text is an Internal error.
struct InvokeError {
    std::string message;
    ErrorCode code = ErrorCode::Internal;
    std::string reason;

    InvokeError(std::string text, ErrorCode error_code = ErrorCode::Internal, std::string why = {})
        : message(std::move(text)), code(error_code), reason(std::move(why)) {}
    InvokeError(const char* text) : message(text) {}
    InvokeError(const AppError& error)
        : message(error.display()), code(error.code()), reason(app_error_reason_name(error.reason())) {}

    bool operator==(const InvokeError&) const = default;
    // Compared with a text, only the text counts.
    friend bool operator==(const InvokeError& e, const std::string& text) { return e.message == text; }
    friend bool operator==(const InvokeError& e, const char* text) { return e.message == text; }
    friend std::ostream& operator<<(std::ostream& out, const InvokeError& e) { return out << e.message; }
};

// {"error": message, "code": wire name} with "reason" when it has one: the
// shape of every failed answer, over the webview and the loopback bridge.
Json invoke_error_fields(const InvokeError& error);

// The answer of one IPC invocation: a JSON value, or an error.
using InvokeResult = tl::expected<Json, InvokeError>;
using Responder = std::function<void(InvokeResult)>;

// One IPC call from a page. `window_label` is the calling window ("" when the
// call came through the loopback test bridge, which has no window).
struct Invocation {
    std::string cmd;
    Json args;
    std::string window_label;
    Responder respond;
};

// Returns true when the name was recognised; the answer then arrives through
// `respond` (possibly later, from another thread). Returning false means the
// shell answers the caller with its own "unknown command" error. The shells
// guarantee the caller exactly one answer: a second call of `respond` is
// dropped, a handler that throws is answered "command {cmd} failed: {what}",
// and a responder dropped unanswered answers "command {cmd} ended without an
// answer".
using InvokeHandler = std::function<bool(Invocation&)>;

// Observes every event the back end emits (used by the test bridge).
using EventTap = std::function<void(const std::string& event, const Json& payload)>;
// As EventTap, also told which window the event was meant for (nothing: every
// window).
using RoutedEventTap =
    std::function<void(const std::string& event, const Json& payload, const std::optional<std::string>& target)>;
using EventListener = std::function<void(const Json& payload)>;

// What happened to a window, reported to the back end's window-event handler
// on the UI thread.
enum class WindowEvent {
    Focused,    // the window took the keyboard focus
    Unfocused,  // the window lost it
    Destroyed,  // the window is gone (closed by the user or by close_window)
};
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event)>;

// The native file dialogs: pick one existing file or folder, or name a file
// to save.
enum class FileDialogKind { Open, Save, Folder };

// One entry of the dialog's type list: files whose extension is one of
// `extensions` (without the dot, e.g. "wav").
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Open;
    std::string title;
    // Where the dialog starts: a folder, or a file whose folder is used.
    // Nothing: the dialog's own choice.
    std::optional<std::string> initial_path;
    // In order; empty shows every file.
    std::vector<FileDialogFilter> filters;
    // The file name proposed in a save dialog (ignored by Open).
    std::optional<std::string> proposed_name;
    // Open only: the user may pick several files.
    bool multiple = false;
};

// Receives the chosen absolute path, or nothing when the user dismissed the
// dialog.
using FileDialogCallback = std::function<void(std::optional<std::string> chosen)>;
// Receives the chosen absolute paths (never an empty list; one path unless
// the request allowed several), or nothing when the user dismissed the dialog.
using FileDialogPathsCallback = std::function<void(std::optional<std::vector<std::string>> chosen)>;

// A message box: a text, an icon by kind and a set of buttons.
enum class MessageDialogKind { Info, Warning, Error };
enum class MessageDialogButtons { Ok, OkCancel, YesNo, YesNoCancel };
// The button the user pressed. Closing the box without pressing one counts as
// its refusing button: Cancel, No for YesNo, Ok when Ok is the only one
// (message_dialog_dismissal).
enum class MessageDialogAnswer { Ok, Cancel, Yes, No };

struct MessageDialogRequest {
    std::string title;
    std::string message;
    MessageDialogKind kind = MessageDialogKind::Info;
    MessageDialogButtons buttons = MessageDialogButtons::Ok;
};

using MessageDialogCallback = std::function<void(MessageDialogAnswer answer)>;

// What closing a box with these buttons without pressing one answers.
MessageDialogAnswer message_dialog_dismissal(MessageDialogButtons buttons);
// Whether the box shows that button.
bool message_dialog_offers(MessageDialogButtons buttons, MessageDialogAnswer answer);

class Shell {
public:
    virtual ~Shell() = default;

    // Windows. Creation and all window calls must happen on the UI thread.
    virtual tl::expected<void, std::string> create_window(const page_context::WindowConfig& config) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual tl::expected<void, std::string> show_window(const std::string& label) = 0;
    virtual tl::expected<void, std::string> hide_window(const std::string& label) = 0;
    virtual tl::expected<void, std::string> focus_window(const std::string& label) = 0;
    virtual tl::expected<bool, std::string> is_window_visible(const std::string& label) const = 0;
    virtual void close_window(const std::string& label) = 0;
    // Loads the window's page again (window_not_found_error for an unknown
    // label).
    virtual tl::expected<void, std::string> reload_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // The X11 window id of a realised window (the simulation hands out stable
    // made-up ids); nullopt for an unknown label or a window not realised yet.
    virtual std::optional<std::uint64_t> native_window(const std::string& label) const = 0;
    // Geometry and window-manager states; every call fails with
    // window_not_found_error for an unknown label. Sizes and positions given
    // are logical, those reported physical. UI thread for the GTK shell.
    virtual tl::expected<WindowSnapshot, std::string> window_snapshot(const std::string& label) const = 0;
    virtual tl::expected<void, std::string> set_window_flag(const std::string& label, WindowFlag flag, bool on) = 0;
    // Nothing removes a minimum or maximum (and is refused for the inner size).
    virtual tl::expected<void, std::string> set_window_size(const std::string& label, SizeBound bound,
                                                            std::optional<LogicalSize> size) = 0;
    // The outer window's top-left corner.
    virtual tl::expected<void, std::string> set_window_position(const std::string& label,
                                                                LogicalPosition position) = 0;
    // Centres the window on the work area of its monitor.
    virtual tl::expected<void, std::string> center_window(const std::string& label) = 0;
    // What a transparent window's page paints (logical pixels of the window).
    // Where the desktop cannot show transparency the window is cut to these
    // boxes; elsewhere they are only kept. Nothing: the whole window again.
    // `shown_width`: the window's width (logical pixels) the page measured
    // the boxes at after its window was shown and the boxes were painted;
    // nothing when the page measured them hidden or does not say. Where the
    // window is cut, a window just shown or resized shows nothing until such
    // a report for its size arrives: before that, the screen holds no frame
    // of the page's at that size.
    // A shell without window shapes keeps nothing.
    virtual tl::expected<void, std::string> set_window_shape(const std::string& label,
                                                             std::optional<std::vector<PaintedBox>> boxes,
                                                             std::optional<double> shown_width = std::nullopt) {
        if (!has_window(label)) return tl::unexpected(window_not_found_error(label));
        (void)boxes;
        (void)shown_width;
        return {};
    }
    // The idle mic's glow of a window's page (bar_glow.hpp): where the face
    // sits, its two glows and whether the breathe runs; nothing: no glow
    // for the shell to draw. Answers whether this shell draws it (the page
    // then draws none of its own and steps nothing); a shell that does not
    // leaves the glow to the page.
    virtual tl::expected<bool, std::string> set_bar_glow(const std::string& label, std::optional<BarGlow> glow) {
        if (!has_window(label)) return tl::unexpected(window_not_found_error(label));
        (void)glow;
        return false;
    }
    // The page's zoom factor (1 = 100 %).
    virtual tl::expected<void, std::string> set_window_zoom(const std::string& label, double zoom) = 0;
    // The title the window manager shows for the window (its X title).
    virtual tl::expected<void, std::string> set_window_title(const std::string& label, const std::string& title) = 0;
    // Lets the window manager move the window with the pointer, as when its
    // title bar is dragged.
    virtual tl::expected<void, std::string> start_window_drag(const std::string& label) = 0;
    // The displays, primary first when the system names one.
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // The mouse pointer on the desktop, in physical pixels.
    virtual tl::expected<PhysicalPosition, std::string> cursor_position() const = 0;
    // Installed once before `run`; called on the UI thread for every window.
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    // The icon of every window that has none of its own. Set once, before
    // the first window is created.
    virtual void set_default_window_icon(const page_context::WindowIcon& icon) = 0;

    // IPC. The handler is installed once before `run`.
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Dispatches an invocation as if a page had sent it: the handler runs on
    // the UI thread. Safe from any thread; used by the test bridge.
    virtual void dispatch_invoke(Invocation invocation) = 0;

    // Events. `emit` sends to every window, to back-end listeners of that
    // name and to every tap. Listeners and taps run on the calling thread;
    // pages receive the event later, on the UI thread, in emission order.
    // Safe from any thread.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    // As `emit`, but only the window `label` receives it (listeners and taps
    // still do). An unknown label reaches no window and is not an error.
    virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
    // Delivers an event as if a page had emitted it: back-end listeners of
    // that name run on the UI thread, then every window (the sender too; only
    // `target` when given) and every tap receive it. Safe from any thread; the
    // webview's `brimvale_event` channel and the test bridge's POST /emit
    // arrive here.
    virtual void dispatch_page_event(const std::string& event, const Json& payload,
                                     const std::optional<std::string>& target) = 0;
    // Back-end listener for events emitted by pages or by the back end itself.
    // Registration is safe from any thread. A listener or tap removed while
    // an event is being delivered on another thread may still receive that
    // event, so what a callback captures must outlive it briefly.
    virtual std::uint64_t listen(const std::string& event, EventListener listener) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
    virtual std::uint64_t add_event_tap(EventTap tap) = 0;
    // A tap that also learns each event's target window; removed with
    // remove_event_tap.
    virtual std::uint64_t add_routed_event_tap(RoutedEventTap tap) = 0;
    virtual void remove_event_tap(std::uint64_t id) = 0;
    // What a window's page listens to, as it declares it through the listen
    // and unlisten commands (page_listeners.hpp): a window is sent only the
    // events its page listens to, every event while it has declared none.
    // `page_listen` answers the id that `page_unlisten` takes; unlisten is
    // false for an id that window does not hold. Safe from any thread.
    virtual std::uint64_t page_listen(const std::string& label, const std::string& event) = 0;
    virtual bool page_unlisten(const std::string& label, std::uint64_t id) = 0;

    // Dialogs. Shows a native file dialog on the UI thread, modal to the
    // "main" window when there is one, and returns at once; `done` runs once,
    // on the UI thread, when the user chose or dismissed. Several dialogs may
    // be open at once, each with its own callback. Safe from any thread. A
    // shell destroyed while a dialog is open drops its callback unanswered.
    virtual void show_file_dialog_paths(FileDialogRequest request, FileDialogPathsCallback done) = 0;
    // The same for a dialog that answers one path (`multiple` is ignored).
    void show_file_dialog(FileDialogRequest request, FileDialogCallback done);
    // A message box, shown and answered as the file dialogs are.
    virtual void show_message_dialog(MessageDialogRequest request, MessageDialogCallback done) = 0;

    // Event loop.
    // Queues `task` to run on the UI thread. Safe from any thread.
    virtual void run_on_ui_thread(std::function<void()> task) = 0;
    virtual bool is_ui_thread() const = 0;
    // Runs the event loop on the calling thread (which becomes the UI thread)
    // until `exit` is called; returns the exit code. When `exit` came before
    // `run`, returns at once. The GTK shell's UI thread is the thread that
    // created it (GTK's own rule), so `run` must be called there.
    virtual int run() = 0;
    // Ends the event loop with `code`. Safe from any thread.
    virtual void exit(int code) = 0;
};

// The error text a page receives for a name no handler recognised.
std::string unknown_command_error(const std::string& cmd);

// Headless shell: windows are records, events are delivered in-process
// (sim_shell.hpp has the variant with an inspection surface for tests).
std::unique_ptr<Shell> make_sim_shell();

// Where the web engine keeps its own data (page storage, cookies) and its
// cache. A folder not given is left to the engine, which names it after the
// program (~/.local/share/brimvale, ~/.cache/brimvale).
struct WebViewFolders {
    std::optional<std::string> data;
    std::optional<std::string> cache;
};

// GTK 3 + WebKitGTK shell on X11. Fails (an error value, no abort) when no
// display can be opened. Pages load from brimvale://app/<WindowConfig::url>
// (a URL with its own scheme is loaded as given). The web engine's folders
// are fixed by the first shell of the process.
tl::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(const WebViewFolders& folders = {});

}  // namespace brimvale::shell

// An error formats as its text, in log lines and messages.
template <>
struct fmt::formatter<brimvale::shell::InvokeError> : fmt::formatter<std::string_view> {
    auto format(const brimvale::shell::InvokeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
