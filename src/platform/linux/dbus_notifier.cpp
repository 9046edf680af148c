/*
 * Shows desktop notifications over D-Bus and reports activation of those it showed itself. The
 * first show starts a listener thread with its own GLib main context and loop, and later calls
 * reuse it. Ids returned by the server are remembered, and an ActionInvoked signal reaches the
 * handler only when its id is among them. The lock guards the ids and the handler, which the
 * listener thread shares with callers.
 */
#include "platform/linux/dbus_notifier.hpp"

#include "log/log.hpp"

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr std::chrono::milliseconds kNotifyTimeout{3000};
// -1: the notification server picks how long the notification stays.
constexpr gint32 kServerDefaultExpiry = -1;

}  // namespace

// Without a loop no listener was ever started, so there is nothing to stop. Otherwise the thread
// is joined before the loop and context are released, because it uses both until it returns.
DbusNotifier::~DbusNotifier() {
    if (!loop_) return;
    // Quit from inside the loop: a quit sent before the listener has entered
    // g_main_loop_run would be lost and the join would never return.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    // The context holds its own reference once the source is attached, so this one can go.
    g_source_unref(quit);
    if (listener_.joinable()) listener_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Does nothing once a loop exists, so the subscription stays on the connection of the first call.
void DbusNotifier::start_listener(const ConnectionPtr& connection) {
    std::lock_guard guard(lock_);
    if (loop_) return;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The thread gets its own reference, so the connection outlives the subscription made on it;
    // the thread drops it last.
    GDBusConnection* c = static_cast<GDBusConnection*>(g_object_ref(connection.get()));
    listener_ = std::thread([this, c] {
        // Signals are delivered on the context that was current at subscription.
        g_main_context_push_thread_default(context_);
        const guint subscription = g_dbus_connection_signal_subscribe(
            c, nullptr, kService, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer self) {
                guint32 id = 0;
                const gchar* action = nullptr;
                // "&s" borrows the string from params instead of copying it, so action needs no
                // free. Its value is not examined: whichever action was invoked counts as
                // activation.
                g_variant_get(params, "(u&s)", &id, &action);
                static_cast<DbusNotifier*>(self)->activated(id);
            },
            this, nullptr);
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(c, subscription);
        g_main_context_pop_thread_default(context_);
        g_object_unref(c);
    });
}

Result<NotificationId> DbusNotifier::show(const Notification& notification) {
    auto connection = bus_->connection();
    if (!connection) return fail(connection.error());
    start_listener(*connection);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions travel as a flat list of pairs, the key first and then the label shown to the user.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("brimvale"));
    // The 0u is the id of a notification to replace; zero asks for a new one.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Brimvale", 0u, "", notification.title.c_str(),
                                   notification.body.c_str(), &actions, &hints, kServerDefaultExpiry);
    // The notification server may be started on demand by the bus.
    auto reply = call_method(connection->get(), kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                             kNotifyTimeout, /*auto_start=*/true);
    if (!reply) return fail("cannot show notification: " + reply.error());
    guint32 id = 0;
    g_variant_get(reply->get(), "(u)", &id);
    std::lock_guard guard(lock_);
    ours_.insert(id);
    log::debug(kLog, "notification {} shown", id);
    return id;
}

// Replaces the earlier handler. It is called on the listener thread, so it must cope with running
// there.
void DbusNotifier::on_activated(std::function<void(NotificationId)> handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

// The handler is copied under the lock and called after its release, so it may itself call show or
// on_activated without deadlocking on the lock.
void DbusNotifier::activated(NotificationId id) {
    std::function<void(NotificationId)> handler;
    {
        std::lock_guard guard(lock_);
        // The signal is broadcast for other programs' notifications too, and their ids are dropped
        // here.
        if (!ours_.contains(id)) return;
        handler = handler_;
    }
    if (handler) handler(id);
}

}  // namespace brimvale::platform::linux
