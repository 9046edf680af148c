#pragma once
// The D-Bus session bus through GIO, for the services that live on it (media
// players, notifications, the secret store). Never starts a bus: without
// DBUS_SESSION_BUS_ADDRESS every call fails at once.

#include "platform/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::platform::linux {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // A private connection, opened on first use and again after it closed.
    Result<ConnectionPtr> connection();

private:
    std::mutex lock_;
    GDBusConnection* connection_ = nullptr;
};

// One method call with a bounded wait. `args` may be null; a floating
// reference is consumed. `reply_type` may be null to accept any reply. With
// `auto_start` the bus may start the destination's service to answer.
Result<VariantPtr> call_method(GDBusConnection* connection, const char* destination, const char* path,
                               const char* interface, const char* method, GVariant* args,
                               const GVariantType* reply_type, std::chrono::milliseconds timeout,
                               bool auto_start = false);

// Whether a bus name has an owner now, or can be started by the bus on demand.
Result<bool> name_reachable(GDBusConnection* connection, const char* name, std::chrono::milliseconds timeout);

}  // namespace brimvale::platform::linux
