/*
 * Keeps one shared connection to the session bus and makes bounded, blocking method calls over it.
 * A caller takes a reference from connection() and passes it to call_method or name_reachable,
 * which hold no state of their own. name_reachable is built on call_method and puts its questions
 * to the bus daemon itself.
 */
#include "platform/linux/session_bus.hpp"

#include <cstdlib>

namespace brimvale::platform::linux {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// Gives up only this object's reference; a caller still holding a ConnectionPtr keeps the
// connection alive.
SessionBus::~SessionBus() {
    if (connection_) g_object_unref(connection_);
}

Result<ConnectionPtr> SessionBus::connection() {
    // Held while a connection is being opened too, so threads arriving together share one
    // connection instead of each opening their own.
    std::lock_guard guard(lock_);
    // A closed connection cannot be revived, so it is dropped here and a new one is opened below.
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // An unset and an empty variable are treated alike.
        if (!address || !*address) return fail("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        GError* error = nullptr;
        // The first flag makes this side the client in the authentication; the second has GIO
        // register with the bus daemon, without which the daemon would not route calls.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
        if (!connection_) return fail("cannot reach the session bus: " + take_error(error));
        // Losing the bus must not end the whole process; the next connection() call replaces the
        // closed connection.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    // The caller gets a reference of its own, so its connection stays valid even if another thread
    // finds it closed and drops the shared one.
    return ConnectionPtr(static_cast<GDBusConnection*>(g_object_ref(connection_)));
}

Result<VariantPtr> call_method(GDBusConnection* connection, const char* destination, const char* path,
                               const char* interface, const char* method, GVariant* args,
                               const GVariantType* reply_type, std::chrono::milliseconds timeout,
                               bool auto_start) {
    GError* error = nullptr;
    const GDBusCallFlags flags = auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START;
    // Blocks the calling thread. A reply that does not match `reply_type` comes back as null with
    // an error, so callers can unpack the reply without checking its shape.
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, args, reply_type,
                                                  flags, static_cast<gint>(timeout.count()), nullptr, &error);
    if (!reply) return fail(take_error(error));
    return VariantPtr(reply);
}

Result<bool> name_reachable(GDBusConnection* connection, const char* name, std::chrono::milliseconds timeout) {
    auto owned = call_method(connection, kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", name),
                             G_VARIANT_TYPE("(b)"), timeout);
    if (!owned) return fail(owned.error());
    // Must be a gboolean, which is as wide as an int: g_variant_get writes that many bytes, more
    // than a C++ bool holds.
    gboolean has_owner = FALSE;
    g_variant_get(owned->get(), "(b)", &has_owner);
    if (has_owner) return true;
    // Not running now, but perhaps startable. This second call has the full `timeout` again, so
    // the whole check may take twice that long.
    auto activatable = call_method(connection, kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr,
                                   G_VARIANT_TYPE("(as)"), timeout);
    if (!activatable) return fail(activatable.error());
    GVariantIter* iter = nullptr;
    const gchar* entry = nullptr;
    bool found = false;
    // The iterator is allocated by this call and freed below. "&s" lends each string out of the
    // reply, so the entries are not freed.
    g_variant_get(activatable->get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &entry)) found = found || g_strcmp0(entry, name) == 0;
    g_variant_iter_free(iter);
    return found;
}

}  // namespace brimvale::platform::linux
