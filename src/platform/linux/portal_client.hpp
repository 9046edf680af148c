#pragma once
// The desktop portals (org.freedesktop.portal.Desktop on the session bus):
// a thread of their own that owns a GLib main context, on which the portal's
// requests are made and its signals arrive, and the request pattern itself
// (a method call answered later by a Response signal on a Request object).
// Every request is bounded: a portal that answers an error, never answers,
// or whose request the user cancels ends in an error value within the given
// time, on the portal thread, never on the UI thread.

#include "platform/linux/session_bus.hpp"
#include "platform/result.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brimvale::platform::linux {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";

// The wait of one portal request, the method call and its Response together.
inline constexpr std::chrono::milliseconds kPortalRequestTimeout{4000};

// What a Response's code means: 0 the request succeeded; 1 the user cancelled
// it; 2 the portal ended it otherwise. Errors name the method: "<method>:
// cancelled by the user", "<method>: the desktop portal ended the request",
// "<method>: unknown response <code>".
Result<void> portal_response_outcome(std::string_view method, std::uint32_t code);

// The Request object a call with `token` as its handle_token answers on, for
// the caller's unique bus name (":1.42" -> ".../request/1_42/<token>").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// A thread running a main loop on a GLib context of its own. Tasks posted to
// it run there, one at a time, in order; the destructor quits the loop and
// joins the thread (tasks not yet run are dropped).
class PortalThread {
public:
    PortalThread();
    ~PortalThread();
    PortalThread(const PortalThread&) = delete;
    PortalThread& operator=(const PortalThread&) = delete;

    void post(std::function<void()> task);
    GMainContext* context() const { return context_; }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// A unique handle token ("brimvale_<n>").
std::string next_portal_token();

// How long a request may wait for the user once the portal has shown its
// dialog (it answered the call with its Request object): the user reads it,
// perhaps leaves it open a while; a portal that never answers the call is
// still given up after the request's own timeout.
struct UserAnswerWait {
    std::chrono::milliseconds limit;
    // Called on the portal thread when the call was answered and the wait
    // for the user begins.
    std::function<void()> on_asking;
};

// Calls `method` of `interface` on the portal; `make_args` builds the
// arguments (a floating GVariant) around the handle token it is given. Waits
// on `context` (which must be the calling thread's own, the portal thread's)
// for the Response; answers its results (a{sv}) when the code is 0. The whole
// request is bounded by `timeout`; with `user`, the Response is waited for
// `user->limit` from the moment the call was answered. Errors: "<method>:
// <D-Bus error>", "<method>: the desktop portal did not answer within <n>
// ms", "<method>: the user did not answer the desktop's dialog within <n> s",
// and those of portal_response_outcome.
Result<VariantPtr> portal_request(GDBusConnection* bus, GMainContext* context, const char* interface,
                                  const char* method, const std::function<GVariant*(const std::string& token)>& make_args,
                                  std::chrono::milliseconds timeout = kPortalRequestTimeout,
                                  const std::optional<UserAnswerWait>& user = std::nullopt);

// The `version` property of a portal interface; an error when the portal or
// the interface is not there.
Result<std::uint32_t> portal_interface_version(GDBusConnection* bus, const char* interface,
                                               std::chrono::milliseconds timeout = kPortalRequestTimeout);

// A string member of an a{sv} dictionary; nothing when it is missing or of
// another type.
std::optional<std::string> vardict_string(GVariant* dict, const char* key);

// A new session of a portal `interface` (its CreateSession request, bounded
// as portal_request is): answers the session's object path. Errors: those of
// portal_request, and "CreateSession: no session handle in the answer".
Result<std::string> portal_create_session(GDBusConnection* bus, GMainContext* context, const char* interface);

}  // namespace brimvale::platform::linux
