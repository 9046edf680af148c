/*
 * Turns the portals' call-then-signal exchange into a function that returns a value.
 * portal_request derives the Request path from a fresh token, subscribes to its Response, makes
 * the call and then iterates the context until on_response or on_timeout sets a flag in a
 * ResponseWait on its stack. portal_create_session builds on it, while portal_interface_version
 * needs one plain property read. PortalThread supplies the thread and the context these waits run
 * on.
 */
#include "platform/linux/portal_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>

namespace brimvale::platform::linux {
namespace {

struct ResponseWait {
    bool answered = false;
    bool timed_out = false;
    std::uint32_t code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* wait = static_cast<ResponseWait*>(data);
    // The first well-formed Response wins; taking a second would overwrite results and lose the
    // reference held there.
    if (wait->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    wait->answered = true;
    g_variant_get(parameters, "(u@a{sv})", &wait->code, &wait->results);
}

gboolean on_timeout(gpointer data) {
    static_cast<ResponseWait*>(data)->timed_out = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<void> portal_response_outcome(std::string_view method, std::uint32_t code) {
    switch (code) {
        case 0: return {};
        case 1: return fail(fmt::format("{}: cancelled by the user", method));
        case 2: return fail(fmt::format("{}: the desktop portal ended the request", method));
        default: return fail(fmt::format("{}: unknown response {}", method, code));
    }
}

// The result must match the path the portal itself forms, or the subscription would hear nothing
// and the request would time out.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
    std::string sender(unique_name);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

std::string next_portal_token() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("brimvale_{}", ++counter);
}

PortalThread::PortalThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
        // GIO delivers signals to the context that is the thread's default when it subscribes, so
        // this comes before any task runs.
        g_main_context_push_thread_default(context_);
        running.set_value();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

PortalThread::~PortalThread() {
    // Quitting from a task matters when the loop has not started yet: g_main_loop_run would undo
    // an earlier direct quit, and the join would never end.
    post([loop = loop_] { g_main_loop_quit(loop); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void PortalThread::post(std::function<void()> task) {
    // The task lives on the heap until GLib calls the destroy notify, which happens after it ran
    // and also when the context drops it unrun.
    auto* boxed = new std::function<void()>(std::move(task));
    // Called on the portal thread, which owns the context while the loop runs, this runs the task
    // at once instead of queueing it.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<VariantPtr> portal_request(GDBusConnection* bus, GMainContext* context, const char* interface,
                                  const char* method, const std::function<GVariant*(const std::string& token)>& make_args,
                                  std::chrono::milliseconds timeout, const std::optional<UserAnswerWait>& user) {
    const std::string token = next_portal_token();
    const char* unique = g_dbus_connection_get_unique_name(bus);
    const std::string path = portal_request_path(unique ? unique : "", token);
    ResponseWait wait;
    // Subscribed before the call: the Response may come before the reply.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kPortalRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_response, &wait, nullptr);
    // The caller keeps the reference g_timeout_source_new gave, so the source can still be
    // destroyed after it fired and GLib removed it.
    const auto arm = [&](std::chrono::milliseconds limit) {
        GSource* source = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(source, on_timeout, &wait, nullptr);
        g_source_attach(source, context);
        return source;
    };
    // The clock starts before the call: with 4000 ms, a reply after 3000 ms leaves 1000 ms for the
    // Response.
    GSource* deadline = arm(timeout);
    // Must run before wait goes out of scope, since both callbacks point at it. deadline is
    // captured by reference, so the source destroyed is the current one, even after the swap
    // below.
    const auto finish = [&] {
        g_source_destroy(deadline);
        g_source_unref(deadline);
        g_dbus_connection_signal_unsubscribe(bus, subscription);
    };

    auto reply = call_method(bus, kPortalName, kPortalPath, interface, method, make_args(token),
                             G_VARIANT_TYPE("(o)"), timeout);
    if (!reply) {
        finish();
        return fail(fmt::format("{}: {}", method, reply.error()));
    }
    if (user && !wait.answered) {
        // The portal is there and shows its dialog: the user gets longer.
        g_source_destroy(deadline);
        g_source_unref(deadline);
        wait.timed_out = false;
        deadline = arm(user->limit);
        if (user->on_asking) user->on_asking();
    }
    while (!wait.answered && !wait.timed_out) g_main_context_iteration(context, TRUE);
    finish();
    // answered is tested, not timed_out, so a Response that arrives together with the deadline
    // still counts.
    if (!wait.answered) {
        // Nobody waits for it any more: the portal may drop the dialog.
        (void)call_method(bus, kPortalName, path.c_str(), kPortalRequestInterface, "Close", nullptr, nullptr,
                          std::chrono::milliseconds(500));
        if (user) {
            return fail(fmt::format("{}: the user did not answer the desktop's dialog within {} s", method,
                                    std::chrono::duration_cast<std::chrono::seconds>(user->limit).count()));
        }
        return fail(fmt::format("{}: the desktop portal did not answer within {} ms", method, timeout.count()));
    }
    // Takes over the reference from on_response before the code is judged, so the results are
    // released on a refusal too.
    VariantPtr results(wait.results);
    if (auto outcome = portal_response_outcome(method, wait.code); !outcome) return fail(outcome.error());
    return results;
}

Result<std::uint32_t> portal_interface_version(GDBusConnection* bus, const char* interface,
                                               std::chrono::milliseconds timeout) {
    auto reply = call_method(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), timeout);
    if (!reply) return fail(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    VariantPtr owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return fail(std::string(interface) + ": no version");
    return g_variant_get_uint32(value);
}

std::optional<std::string> vardict_string(GVariant* dict, const char* key) {
    if (!dict) return std::nullopt;
    const gchar* value = nullptr;
    // Either a string or an object path is accepted; both formats borrow from dict, hence the
    // copy.
    if (!g_variant_lookup(dict, key, "&s", &value) && !g_variant_lookup(dict, key, "&o", &value)) return std::nullopt;
    return std::string(value ? value : "");
}

Result<std::string> portal_create_session(GDBusConnection* bus, GMainContext* context, const char* interface) {
    // Names the session, while the lambda's token names the request: as the first draws of a run
    // they are brimvale_1 and brimvale_2.
    const std::string session_token = next_portal_token();
    auto created = portal_request(bus, context, interface, "CreateSession", [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &options);
    });
    if (!created) return fail(created.error());
    auto handle = vardict_string(created->get(), "session_handle");
    // Callers put the handle in an object-path slot of g_variant_new, which requires a valid path.
    if (!handle || !g_variant_is_object_path(handle->c_str())) {
        return fail("CreateSession: no session handle in the answer");
    }
    return std::move(*handle);
}

}  // namespace brimvale::platform::linux
