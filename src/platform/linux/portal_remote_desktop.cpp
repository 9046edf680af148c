/*
 * Types text as keysyms through the RemoteDesktop portal and leaves other keys to an injector.
 * type_text converts the text on the caller's thread and posts a task to the portal thread, where
 * send opens the session if there is none and presses each key, while the caller polls for the
 * outcome. The session, connection and subscription belong to the portal thread; the atomics
 * failed and asking_since carry news between the two sides. Once failed is set nothing clears it,
 * and all later texts go to the injector.
 */
#include "platform/linux/portal_remote_desktop.hpp"

#include "log/log.hpp"
#include "platform/linux/portal_client.hpp"
#include "platform/linux/wayland_keymap.hpp"
#include "platform/linux/xtest_injector.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>

namespace brimvale::platform::linux {
namespace {

constexpr auto kLog = "brimvale_lib::platform::linux::portal_remote_desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kReleased = 0;
constexpr std::uint32_t kPressed = 1;
// The session's three requests, one after another, and the keys.
constexpr auto kTypingWait = kPortalRequestTimeout * 4;
// How long the desktop's permission dialog may stay open before the portal
// is given up for the run. A text does not wait so long: it waits as it
// would for any request, then goes the other way, and the texts after the
// user's answer type through the granted session.
constexpr std::chrono::milliseconds kPermissionDialogWait{120000};
constexpr auto kTextWaitSlice = std::chrono::milliseconds(20);
constexpr const char* kStillAsking = "the desktop is still asking the user to allow typing (RemoteDesktop portal)";

GVariant* vardict_with_token(const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&options);
}

}  // namespace

// All or nothing: one character without a keysym fails the whole text before a key is sent.
Result<std::vector<std::uint32_t>> text_keysyms(std::string_view utf8) {
    std::vector<std::uint32_t> syms;
    for (const char32_t cp : decode_utf8(utf8)) {
        const std::uint32_t sym = typing_keysym(cp);
        if (sym == 0) return fail(fmt::format("no keysym for U+{:04X}", static_cast<std::uint32_t>(cp)));
        syms.push_back(sym);
    }
    return syms;
}

struct PortalRemoteDesktopTyping::State {
    explicit State(RestoreTokens t) : tokens(std::move(t)) {}

    RestoreTokens tokens;
    std::atomic<bool> failed{false};
    // The desktop's permission dialog is open since then (steady clock
    // nanoseconds; 0: it is not).
    std::atomic<std::int64_t> asking_since{0};
    std::mutex typing;  // one text at a time

    // The portal thread's own.
    SessionBus bus;
    ConnectionPtr connection;
    std::string session;
    guint closed_subscription = 0;
    bool announced = false;
    std::unique_ptr<PortalThread> thread = std::make_unique<PortalThread>();

    ~State() {
        // Joining the thread first means no task or Closed callback can touch the members
        // destroyed afterwards; only then is the subscription removed from here.
        thread.reset();
        if (closed_subscription && connection) g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
    }

    // Portal thread: the session, opened at the first text and again after
    // the desktop closed it.
    Result<void> ensure_session() {
        // A non-empty session marks a granted one. It is set only after the last check below, so a
        // failure on the way leaves it empty, which the task in type_text relies on.
        if (!session.empty()) return {};
        if (!connection) {
            auto c = bus.connection();
            if (!c) return fail(c.error());
            connection = std::move(*c);
        }
        auto version = portal_interface_version(connection.get(), kInterface);
        if (!version) return fail(version.error());
        const auto handle = portal_create_session(connection.get(), thread->context(), kInterface);
        if (!handle) return fail(handle.error());
        // Below version 2 the token is not even loaded, as SelectDevices then leaves out both
        // persist_mode and restore_token. The load callback may be unset.
        const std::optional<std::string> restore = *version >= 2 && tokens.load ? tokens.load() : std::nullopt;
        auto selected = portal_request(connection.get(), thread->context(), kInterface, "SelectDevices",
                                       [&](const std::string& token) {
                                           GVariantBuilder options;
                                           g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                                           g_variant_builder_add(&options, "{sv}", "handle_token",
                                                                 g_variant_new_string(token.c_str()));
                                           g_variant_builder_add(&options, "{sv}", "types",
                                                                 g_variant_new_uint32(kKeyboardDevice));
                                           if (*version >= 2) {
                                               g_variant_builder_add(&options, "{sv}", "persist_mode",
                                                                     g_variant_new_uint32(kPersistUntilRevoked));
                                               if (restore && !restore->empty()) {
                                                   g_variant_builder_add(&options, "{sv}", "restore_token",
                                                                         g_variant_new_string(restore->c_str()));
                                               }
                                           }
                                           return g_variant_new("(o@a{sv})", handle->c_str(),
                                                                g_variant_builder_end(&options));
                                       });
        // From here on the portal holds a session, so each failure closes it.
        if (!selected) return close_and_fail(*handle, selected.error());
        // Start shows the desktop's dialog (unless the restore token spares
        // it): once the portal has answered the call, the user has longer.
        const UserAnswerWait user{kPermissionDialogWait, [this] {
                                      // Read by type_text on the caller's thread, which gives its
                                      // text up 4000 ms after this moment.
                                      asking_since = std::chrono::steady_clock::now().time_since_epoch().count();
                                      log::info(kLog, "RemoteDesktop portal: Start answered; waiting up to {} s for "
                                                "the user's answer to the desktop's dialog",
                                                std::chrono::duration_cast<std::chrono::seconds>(kPermissionDialogWait)
                                                    .count());
                                  }};
        auto started = portal_request(connection.get(), thread->context(), kInterface, "Start",
                                      [&](const std::string& token) {
                                          return g_variant_new("(os@a{sv})", handle->c_str(), "",
                                                               vardict_with_token(token));
                                      },
                                      kPortalRequestTimeout, user);
        // Cleared whatever the answer, or type_text would go on refusing texts as still asking.
        asking_since = 0;
        if (!started) return close_and_fail(*handle, started.error());
        guint32 devices = 0;
        // devices is a bit mask: 3 & 1 gives 1 and is accepted, 2 & 1 gives 0 and is refused, as
        // is an answer without devices.
        if (!g_variant_lookup(started->get(), "devices", "u", &devices) || (devices & kKeyboardDevice) == 0) {
            return close_and_fail(*handle, "Start: the desktop did not grant the keyboard");
        }
        // The portal's restore tokens are good for one use, so the new one has to replace the one
        // just spent.
        if (const auto next = vardict_string(started->get(), "restore_token"); next && !next->empty() && tokens.save) {
            tokens.save(*next);
            log::info(kLog, "RemoteDesktop portal: the desktop's permission is kept for the next start");
        }
        session = *handle;
        closed_subscription = g_dbus_connection_signal_subscribe(
            connection.get(), kPortalName, kPortalSessionInterface, "Closed", session.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                // Runs on the portal thread like the other uses of session, so no lock is needed.
                // Zeroing the id below keeps ~State from unsubscribing a second time.
                auto* self = static_cast<State*>(data);
                log::info(kLog, "RemoteDesktop portal: the desktop closed the session; the next text opens another");
                self->session.clear();
                g_dbus_connection_signal_unsubscribe(bus, self->closed_subscription);
                self->closed_subscription = 0;
            },
            this, nullptr);
        log::info(kLog, "typing through the RemoteDesktop portal (version {})", *version);
        return {};
    }

    // The result of Close is ignored, so the caller gets the error that came first.
    Result<void> close_and_fail(const std::string& handle, const std::string& error) {
        (void)call_method(connection.get(), kPortalName, handle.c_str(), kPortalSessionInterface, "Close", nullptr,
                          nullptr, std::chrono::milliseconds(500));
        return fail(error);
    }

    // `abandoned`: the text's caller stopped waiting (the dialog stayed
    // open); the session is still made, the text is never typed late.
    Result<void> send(const std::vector<std::uint32_t>& syms, const std::atomic<bool>& abandoned) {
        if (auto r = ensure_session(); !r) return r;
        // Checked after ensure_session, so a permission granted late still leaves an open session
        // for the next text.
        if (abandoned) return fail("the text went another way while the desktop asked the user");
        for (const std::uint32_t sym : syms) {
            // Each keysym goes down and up before the next, so a doubled letter gives two strokes.
            // The first error ends the text, with the characters before it already sent.
            for (const std::uint32_t state : {kPressed, kReleased}) {
                auto r = call_method(connection.get(), kPortalName, kPortalPath, kInterface, "NotifyKeyboardKeysym",
                                     g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(sym), state),
                                     nullptr, kPortalRequestTimeout);
                if (!r) return fail("NotifyKeyboardKeysym: " + r.error());
            }
        }
        return {};
    }
};

// Starts the portal thread through State but makes no request: the desktop's dialog can come no
// earlier than the first text.
PortalRemoteDesktopTyping::PortalRemoteDesktopTyping(std::shared_ptr<InputInjector> keys, RestoreTokens tokens)
    : keys_(std::move(keys)), state_(std::make_shared<State>(std::move(tokens))) {}

PortalRemoteDesktopTyping::~PortalRemoteDesktopTyping() = default;

Result<void> PortalRemoteDesktopTyping::key_down(std::string_view key) { return keys_->key_down(key); }
Result<void> PortalRemoteDesktopTyping::key_up(std::string_view key) { return keys_->key_up(key); }

// Enter and tab travel the same way as text and take turns with it; other keys go to the injector,
// and so do these two once failed is set.
Result<void> PortalRemoteDesktopTyping::key_tap(std::string_view key) {
    if (!state_->failed && key == "enter") return type_text("\n");
    if (!state_->failed && key == "tab") return type_text("\t");
    return keys_->key_tap(key);
}

// NotifyKeyboardKeysym names no window, so its keys go to the focus. The answer is false while the
// dialog is open, when type_text refuses, and for good once failed is set.
bool PortalRemoteDesktopTyping::types_into_unnamed_focus() const {
    return !state_->failed && state_->asking_since == 0;
}

Result<void> PortalRemoteDesktopTyping::type_text(std::string_view utf8) {
    if (state_->failed) return keys_->type_text(utf8);
    // Done before anything is posted: a text that cannot be mapped fails alone and leaves failed
    // unset.
    auto syms = text_keysyms(utf8);
    if (!syms) return fail(syms.error());
    if (syms->empty()) return {};
    if (state_->asking_since != 0) return fail(kStillAsking);
    std::lock_guard one_text(state_->typing);
    // The promise and the flag are shared because the task may end long after this call returned,
    // for example when the user answers after 90 s.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    State* state = state_.get();
    // state is captured raw: ~State joins the thread before its members go, whereas a shared owner
    // could leave the last reference to the portal thread, which would then have to join itself.
    state->thread->post([state, done, abandoned, syms = std::move(*syms)] {
        auto result = state->send(syms, *abandoned);
        // Separates two ends after the caller has gone. If the user agrees after 30 s, send still
        // fails because of abandoned, but session is set and failed stays false; if the user
        // refuses, session is empty and the portal is given up.
        if (!result && *abandoned && state->session.empty()) {
            // The user refused, or never answered: nobody waits for this
            // text any more, the texts after it go the other way at once.
            state->failed = true;
            log::warn(kLog, "RemoteDesktop portal typing unavailable: {}; windows the window system names are typed "
                      "into through X11 from now on", result.error());
        } else if (*abandoned && state->session.size() > 0) {
            log::info(kLog, "RemoteDesktop portal: the user allowed typing; the next texts type through it");
        }
        done->set_value(std::move(result));
    });
    // The portal thread bounds every request; this bounds the whole text
    // should the thread itself be held up. While the desktop's dialog is
    // open the text waits as long as for any request, then goes the other
    // way; the dialog stays open for the texts after it.
    using Clock = std::chrono::steady_clock;
    // kTypingWait is 4 * 4000 = 16000 ms, and each UTF-8 byte adds 20 ms: a text of 100 bytes gets
    // 18000 ms.
    const auto bound = kTypingWait + std::chrono::milliseconds(20 * utf8.size());
    const auto until = Clock::now() + bound;
    for (;;) {
        if (answer.wait_for(kTextWaitSlice) == std::future_status::ready) break;
        // Read once into a local, since the portal thread may set it back to 0 between the test
        // and the subtraction.
        const std::int64_t since = state_->asking_since;
        // Counted from the dialog's opening, not the text's start, and tested before the overall
        // bound. Leaving here keeps failed unset, so the portal stays in use if the user agrees.
        if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) >= kPortalRequestTimeout) {
            *abandoned = true;
            log::warn(kLog, "RemoteDesktop portal: the desktop's dialog is still open after {} ms; this text goes "
                      "another way", kPortalRequestTimeout.count());
            return fail(kStillAsking);
        }
        if (Clock::now() >= until) {
            state_->failed = true;
            log::warn(kLog, "RemoteDesktop portal typing unavailable: no answer within {} ms", bound.count());
            return fail("the RemoteDesktop portal did not answer in time");
        }
    }
    auto result = answer.get();
    // An error that reaches a caller still waiting, from the session or from the middle of a text,
    // ends the use of the portal for good. This text is not retried through keys_; its caller gets
    // the error.
    if (!result) {
        state_->failed = true;
        log::warn(kLog, "RemoteDesktop portal typing unavailable: {}; windows the window system names are typed "
                  "into through X11 from now on", result.error());
        return fail("the RemoteDesktop portal refused typing: " + result.error());
    }
    return {};
}

}  // namespace brimvale::platform::linux
