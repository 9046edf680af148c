/*
 * Watches whether the X screen saver is on and whether the logind session is locked, and hands the
 * combined state to a callback. start() launches a thread with its own GLib context, on which both
 * the X connection's descriptor and logind's property signals are served. The thread opens both
 * parts, hands on the state once and then runs its loop until stop() posts a quit and joins it.
 * One part may be absent; start() fails when both are. The callback runs on that thread, so it
 * must not call start() or stop(), which would make the thread join itself.
 */
#include "platform/linux/screen_saver_watch.hpp"

#include "log/log.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <string>

namespace brimvale::platform::linux {
namespace {

constexpr auto kLog = "brimvale_lib::platform::linux::screen_saver_watch";
constexpr auto kLogind = "org.freedesktop.login1";
constexpr auto kSessionInterface = "org.freedesktop.login1.Session";
// The longest a call to logind may take at the start.
constexpr int kCallTimeoutMs = 2000;

}  // namespace

// What the watcher's thread owns: its main context and loop, the X
// connection and the bus, and the state last handed on.
struct ScreenSaverWatch::Loop {
    std::function<void(const ScreenState&)> changed;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    Display* display = nullptr;
    // The extension's first event number, given by the X server at run time; event types are
    // offsets from it.
    int saver_event = 0;
    GDBusConnection* bus = nullptr;
    std::string session;
    guint subscription = 0;
    // Read and changed on the watcher's thread alone, so it needs no lock. An empty `locked` means
    // unknown.
    ScreenState state;

    // Tests every part, since opening can stop halfway. The subscription goes before the bus
    // reference because its callback holds a raw pointer to this object.
    ~Loop() {
        if (bus != nullptr) {
            if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
        if (display != nullptr) XCloseDisplay(display);
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
    }

    // The X part: the saver's state now, and its notices from here on.
    bool open_saver() {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        int error_base = 0;
        if (!XScreenSaverQueryExtension(display, &saver_event, &error_base)) {
            XCloseDisplay(display);
            // Nulled so that the destructor does not close the display a second time.
            display = nullptr;
            return false;
        }
        const Window root = DefaultRootWindow(display);
        // Selected before the state is queried: a change between the two then arrives as a notice
        // instead of being lost.
        XScreenSaverSelectInput(display, root, ScreenSaverNotifyMask);
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            // A disabled saver counts as off. If the query fails, the state keeps its initial
            // value.
            if (XScreenSaverQueryInfo(display, root, info)) state.saver_on = info->state == ScreenSaverOn;
            XFree(info);
        }
        // Sends what Xlib still buffers, as the thread will sleep on the descriptor instead of
        // calling Xlib.
        XFlush(display);
        return true;
    }

    // Reads what the X connection holds; answers whether the saver's state changed.
    bool read_saver() {
        bool moved = false;
        // Reads until nothing is left: events that Xlib has already moved into its own queue do
        // not make the descriptor readable again. If the saver goes on and off within one batch,
        // the caller makes one report, with the final state, off.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != saver_event + ScreenSaverNotify) continue;
            const auto* notice = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event);
            // A saver that cycles its pictures is still on.
            const bool on = notice->state != ScreenSaverOff;
            if (on != state.saver_on) {
                state.saver_on = on;
                moved = true;
            }
        }
        return moved;
    }

    // The logind part: this program's session and its LockedHint.
    bool open_lock() {
        GError* error = nullptr;
        // This connection is shared within the process, which is why the destructor drops a
        // reference and does not close it.
        bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (bus == nullptr) {
            log::info(kLog, "no system bus, the session's lock is unknown: {}", error ? error->message : "");
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
            g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            log::info(kLog, "no logind session of ours, the session's lock is unknown: {}",
                      error ? error->message : "");
            g_clear_error(&error);
            return false;
        }
        const gchar* path = nullptr;
        // The & borrows the path from the reply, so it is copied into `session` before the reply
        // is released.
        g_variant_get(reply, "(&o)", &path);
        session = path;
        g_variant_unref(reply);
        // Subscribed before the first read so that a change in between is not missed. The signals
        // go to the context that is the thread's default at this moment, the one start() pushed.
        subscription = g_dbus_connection_signal_subscribe(
            bus, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged", session.c_str(), kSessionInterface,
            G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_properties_changed, this, nullptr);
        // If this read fails the lock stays unknown, yet the part counts as opened, because later
        // signals can still fill it in.
        read_lock();
        return true;
    }

    // Asks logind for LockedHint; answers whether the lock's state changed.
    bool read_lock() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kLogind, session.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        // Stays empty when the call fails or the value is not a boolean. A lock last known as true
        // then becomes unknown, and that counts as a change.
        std::optional<bool> locked;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
            g_variant_unref(reply);
        } else {
            g_clear_error(&error);
        }
        if (locked == state.locked) return false;
        state.locked = locked;
        return true;
    }

    static void on_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer data) {
        auto* self = static_cast<Loop*>(data);
        // The three arguments are the interface, the changed properties with their values, and the
        // names of properties announced without a value.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariant* invalidated = g_variant_get_child_value(parameters, 2);
        gboolean hint = FALSE;
        bool moved = false;
        if (g_variant_lookup(changed, "LockedHint", "b", &hint)) {
            // An unknown lock differs from both true and false, so the first known value is
            // reported as a change.
            if (self->state.locked != (hint != FALSE)) {
                self->state.locked = hint != FALSE;
                moved = true;
            }
        } else {
            // The strings still belong to the variant; the array alone is freed.
            const gchar** names = g_variant_get_strv(invalidated, nullptr);
            bool asked = false;
            for (const gchar** name = names; name != nullptr && *name != nullptr; ++name) {
                asked = asked || std::string(*name) == "LockedHint";
            }
            g_free(names);
            // LockedHint was announced without its value, so it is fetched with a call that blocks
            // this thread for up to kCallTimeoutMs.
            if (asked) moved = self->read_lock();
        }
        g_variant_unref(changed);
        g_variant_unref(invalidated);
        if (moved) self->changed(self->state);
    }

    static gboolean on_x_readable(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Loop*>(data);
        // Wakeups for other X events, or for a saver state already known, are not handed on.
        if (self->read_saver()) self->changed(self->state);
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_quit(gpointer data) {
        g_main_loop_quit(static_cast<Loop*>(data)->loop);
        return G_SOURCE_REMOVE;
    }
};

// A thread still running has to be joined before its std::thread is destroyed, or the program is
// terminated.
ScreenSaverWatch::~ScreenSaverWatch() { stop(); }

Result<void> ScreenSaverWatch::start(std::function<void(const ScreenState&)> changed) {
    // A second start replaces the first watch. stop() takes lock_ itself, so it has to come before
    // the guard.
    stop();
    std::lock_guard guard(lock_);
    auto loop = std::make_shared<Loop>();
    loop->changed = std::move(changed);
    loop->context = g_main_context_new();
    loop->loop = g_main_loop_new(loop->context, FALSE);
    loop_ = loop;
    // Everything the loop reads is opened on its own thread, with its
    // context as the thread's default: the bus's signals are delivered there.
    // The start waits until it knows whether anything can be watched.
    struct Opened {
        std::mutex lock;
        std::condition_variable done;
        std::optional<bool> any;
    };
    // Shared with the thread, which may still be inside notify_all when start() has already seen
    // the answer and returned.
    auto opened = std::make_shared<Opened>();
    thread_ = std::thread([loop, opened] {
        g_main_context_push_thread_default(loop->context);
        const bool saver = loop->open_saver();
        const bool lock = loop->open_lock();
        {
            std::lock_guard hold(opened->lock);
            opened->any = saver || lock;
        }
        opened->done.notify_all();
        if (saver || lock) {
            log::info(kLog, "watching the screen saver ({}) and the session's lock ({})",
                      saver ? "yes" : "no extension", lock ? "yes" : "unknown");
            GSource* source = nullptr;
            if (saver) {
                source = g_unix_fd_source_new(ConnectionNumber(loop->display), G_IO_IN);
                g_source_set_callback(source, G_SOURCE_FUNC(&Loop::on_x_readable), loop.get(), nullptr);
                g_source_attach(source, loop->context);
                // Notices that arrived while the state was read.
                loop->read_saver();
            }
            // Handed on without a change so that the receiver learns the initial state. start()
            // was woken before this, so the call can come before or after its return.
            loop->changed(loop->state);
            g_main_loop_run(loop->loop);
            // Removed before the destructor closes the display whose descriptor it watches. The
            // unref drops the creator's reference; the context held its own.
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        g_main_context_pop_thread_default(loop->context);
    });
    std::unique_lock hold(opened->lock);
    // The condition also covers a thread that answered before this wait began.
    opened->done.wait(hold, [&] { return opened->any.has_value(); });
    if (!*opened->any) {
        hold.unlock();
        // With nothing to watch the thread skips its loop and ends by itself, so this join needs
        // no quit.
        thread_.join();
        loop_.reset();
        return fail("neither the screen saver nor the session's lock can be watched");
    }
    return {};
}

void ScreenSaverWatch::stop() {
    std::lock_guard guard(lock_);
    // Empty before a start, after a failed one and after an earlier stop, so repeated calls do
    // nothing.
    if (!loop_) return;
    // The quit is posted as a source and not called from here: a direct g_main_loop_quit could
    // come before g_main_loop_run and be lost, while a source waits until the loop runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, &Loop::on_quit, loop_.get(), nullptr);
    g_source_attach(quit, loop_->context);
    g_source_unref(quit);
    // lock_ stays held during the join, so a start() on another thread waits until the old watcher
    // is gone.
    if (thread_.joinable()) thread_.join();
    loop_.reset();
}

}  // namespace brimvale::platform::linux
