/*
 * Looks up, stores and clears secrets by turning libsecret's asynchronous calls into blocking ones
 * with a time limit. Reading, writing and removing take the same path: the names are checked, then
 * the bus is asked for the service, then the call lock is taken and run_bounded waits for the
 * answer. The matching finish function turns that answer into a value or an error text. Each step
 * can end the operation early, so a machine without the service never reaches libsecret.
 */
#include "platform/linux/secret_credential_store.hpp"

#include "log/log.hpp"

#include <libsecret/secret.h>

#include <functional>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::credentials";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
// The bus itself answers in milliseconds.
constexpr std::chrono::milliseconds kBusCheckTimeout{2000};
// Generous for a store that has to unlock itself; short of a hang.
constexpr std::chrono::milliseconds kStoreCallTimeout{10000};

// The schema's name takes part in matching as well as the two attributes, so changing it would
// leave entries stored earlier unfound. The null entry ends the attribute list. The object is
// static because libsecret is handed a pointer to it.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.brimvale.app.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of the error: the message is copied before the error is freed. A null error
// gives the fallback text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown secret store error";
    if (error) g_error_free(error);
    return text;
}

// Runs one libsecret call on a private main context of the calling thread
// and iterates it until the call completes; after `timeout` the call is
// cancelled, which completes it with an error. Answers the call's result.
GAsyncResult* run_bounded(const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                          std::chrono::milliseconds timeout) {
    // With a context of its own as the thread's default, the call's completion is delivered here,
    // to the loop below, and needs no main loop running elsewhere in the program.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GAsyncResult* result = nullptr;
    // The callback gets the address of the local `result`, which stays valid because this function
    // does not return before the callback has run. The extra reference keeps the result alive
    // after the callback; the caller must release it with g_object_unref.
    start(
        cancellable,
        [](GObject*, GAsyncResult* r, gpointer out) {
            *static_cast<GAsyncResult**>(out) = static_cast<GAsyncResult*>(g_object_ref(r));
        },
        &result);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
            // Cancelling does not end the wait by itself: the loop below goes on until the
            // cancelled call reports back, and the finish function then yields the error.
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    while (!result) g_main_context_iteration(context, TRUE);
    // The timer holds a bare pointer to the cancellable, so it is destroyed before the cancellable
    // is released. Destroying it again after it has fired does nothing.
    g_source_destroy(timer);
    g_source_unref(timer);
    // The service proxy belongs to this context; drop it with the context.
    secret_service_disconnect();
    // Runs what is still pending, such as the clean-up the disconnect has queued, while the
    // context is still the thread's default; after the unref nobody would dispatch it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

// Both names are needed to single out one entry, so an empty one is refused before the bus or the
// store is touched.
Result<void> check_names(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty()) return fail("empty service or account name");
    return {};
}

}  // namespace

Result<void> SecretCredentialStore::reachable() {
    auto connection = bus_->connection();
    if (!connection) return fail("secret store unavailable: " + connection.error());
    // The limit holds for each bus call, and name_reachable makes up to two: a silent bus can cost
    // 2 x 2000 ms here, before the 10000 ms of the store call begin.
    auto found = name_reachable(connection->get(), kSecretServiceName, kBusCheckTimeout);
    if (!found) return fail("secret store unavailable: " + found.error());
    if (!*found) return fail("secret store unavailable: no Secret Service on the session bus");
    return {};
}

bool SecretCredentialStore::available() {
    auto r = reachable();
    // The reason for being unavailable goes only to the debug log; the caller gets a plain false.
    if (!r) log::debug(kLog, "{}", r.error());
    return r.has_value();
}

Result<void> SecretCredentialStore::check_entry(std::string_view service, std::string_view account) {
    return check_names(service, account);
}

Result<std::optional<std::string>> SecretCredentialStore::read(std::string_view service, std::string_view account) {
    if (auto r = check_names(service, account); !r) return fail(r.error());
    if (auto r = reachable(); !r) return fail(r.error());
    // libsecret wants null-terminated strings, which a string_view does not promise, hence the
    // copies. They outlive the call because run_bounded waits for it to complete.
    const std::string s(service), a(account);
    std::lock_guard guard(call_lock_);
    GAsyncResult* result = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_lookup(schema(), c, cb, data, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        kStoreCallTimeout);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(result, &error);
    g_object_unref(result);
    if (error) return fail(take_error(error));
    // A null secret without an error means that there is no such entry: a success holding an empty
    // optional, distinct from a failed lookup.
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    // The secret was copied into `value` first; libsecret's own buffer must go back through its
    // own free function.
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
}

Result<void> SecretCredentialStore::write(std::string_view service, std::string_view account,
                                          std::string_view secret) {
    if (auto r = check_names(service, account); !r) return r;
    if (auto r = reachable(); !r) return r;
    const std::string s(service), a(account), value(secret);
    // The label is what a keyring program shows to the user; lookups go by the attributes. Service
    // "mail" with account "ann" gives "mail: ann".
    const std::string label = s + ": " + a;
    std::lock_guard guard(call_lock_);
    GAsyncResult* result = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            // Storing under attributes that already exist in the collection replaces that entry,
            // so a repeated write leaves one entry.
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, cb, data,
                                  "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        kStoreCallTimeout);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_finish(result, &error);
    g_object_unref(result);
    if (!ok) return fail(take_error(error));
    return {};
}

Result<bool> SecretCredentialStore::remove(std::string_view service, std::string_view account) {
    if (auto r = check_names(service, account); !r) return fail(r.error());
    if (auto r = reachable(); !r) return fail(r.error());
    const std::string s(service), a(account);
    std::lock_guard guard(call_lock_);
    GAsyncResult* result = run_bounded(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clear(schema(), c, cb, data, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        kStoreCallTimeout);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_finish(result, &error);
    g_object_unref(result);
    // FALSE can mean a failure or just that nothing matched, so the error is looked at first;
    // without one, false tells the caller there was no entry to remove.
    if (error) return fail(take_error(error));
    return removed == TRUE;
}

}  // namespace brimvale::platform::linux
