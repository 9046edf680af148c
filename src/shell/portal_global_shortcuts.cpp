/*
 * Registers global hotkeys with the desktop's GlobalShortcuts portal over D-Bus, with an optional
 * fallback that grabs keys until the portal has bound them. Public calls change the shared State
 * under its lock and then ask for a bind. The bind runs on the portal thread and replaces the
 * whole session with one holding the current list. Signals of the current session are sorted by
 * shortcut id and handed to the handlers through options.post. Before start, registrations are
 * just recorded and grabbed through the fallback.
 */
#include "shell/portal_global_shortcuts.hpp"

#include "log/log.hpp"
#include "platform/linux/portal_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

namespace brimvale::shell {
namespace {

namespace pl = platform::linux;

constexpr auto kLog = "brimvale_lib::shell::portal_shortcuts";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// Each part ends in a plus so that the key name can follow directly: ctrl and shift give
// "CTRL+SHIFT+", and no modifier gives an empty text.
std::string modifiers(bool ctrl, bool alt, bool shift, bool logo) {
    std::string out;
    if (ctrl) out += "CTRL+";
    if (alt) out += "ALT+";
    if (shift) out += "SHIFT+";
    if (logo) out += "LOGO+";
    return out;
}

// The XKB keysym name of a virtual-key code a combination can hold.
std::optional<std::string> keysym_of_vk(std::uint8_t vk) {
    // The codes of letters and digits equal their ASCII capitals and digits, but the keysym of a
    // letter key is lower case: 'D' becomes "d".
    if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>(std::tolower(vk)));
    if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
    // Covers F1 to F24: a code 4 above kVkF1 gives 4 + 1, "F5".
    if (vk >= hotkeys::kVkF1 && vk < hotkeys::kVkF1 + 24) return fmt::format("F{}", vk - hotkeys::kVkF1 + 1);
    if (vk == hotkeys::kVkSpace) return "space";
    if (vk == hotkeys::kVkEnter) return "Return";
    if (vk == hotkeys::kVkTab) return "Tab";
    return std::nullopt;
}

// The XKB keysym name of an accelerator's canonical key name.
std::optional<std::string> keysym_of_key(const std::string& key) {
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    }
    // A lone "F" was taken as a letter above, so this sees names such as "F5", which are already
    // keysym names.
    if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) return key;
    // Most names equal their keysym; the ones to watch are those that differ, such as Enter and
    // Return, or PageUp and Page_Up.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
        {"Space", "space"}, {"Enter", "Return"}, {"Tab", "Tab"}, {"Escape", "Escape"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
        {"End", "End"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Left", "Left"},
        {"Up", "Up"}, {"Right", "Right"},
    }};
    if (key == "Down") return "Down";
    for (const auto& [name, sym] : kNames) {
        if (name == key) return std::string(sym);
    }
    return std::nullopt;
}

// The id under which a shortcut is offered to the portal. on_signal builds it again to find the
// entry a signal belongs to, so both places must use this function, and the accelerator's text has
// to be the same each time.
std::string shortcut_id(const Accelerator& shortcut) { return "shortcut:" + shortcut.to_string(); }

}  // namespace

// Ctrl with the D key gives "CTRL+d". Nothing is returned for a combination with Caps Lock, one
// without a key, or a key that keysym_of_vk doesn't list, since no trigger text is made for these.
std::optional<std::string> portal_trigger(const hotkeys::HotkeyCombo& combo) {
    if (combo.capslock || combo.key == 0) return std::nullopt;
    const auto sym = keysym_of_vk(combo.key);
    if (!sym) return std::nullopt;
    return modifiers(combo.ctrl, combo.alt, combo.shift, combo.win) + *sym;
}

// A combination without a modifier gives nothing, whatever its key: Enter alone is refused, while
// Ctrl and Enter give "CTRL+Return".
std::optional<std::string> portal_cancel_trigger(const hotkeys::HotkeyCombo& combo) {
    if (!combo.has_modifier()) return std::nullopt;
    return portal_trigger(combo);
}

// Differs from the hotkey version in its source of names: the key is a text here, and super is
// written as LOGO.
std::optional<std::string> portal_trigger(const Accelerator& shortcut) {
    const auto sym = keysym_of_key(shortcut.key);
    if (!sym) return std::nullopt;
    return modifiers(shortcut.ctrl, shortcut.alt, shortcut.shift, shortcut.super) + *sym;
}

// What the public calls and the portal thread share. The lock guards entries, started,
// bind_pending, session and the two triggers in options. It isn't recursive, so request_bind,
// report_failure and is_our_session must be called without it.
struct PortalGlobalShortcuts::State {
    explicit State(PortalShortcutsOptions o) : options(std::move(o)) {}

    struct Entry {
        Accelerator shortcut;
        ShortcutHandler handler;
        bool bound = false;  // through the portal (the X11 grab given up)
    };

    PortalShortcutsOptions options;
    mutable std::mutex lock;
    std::vector<Entry> entries;
    bool started = false;
    // True from the moment a bind is posted until it starts running.
    bool bind_pending = false;
    // The portal session, once it is up (empty before and after a failure).
    std::string session;
    std::uint32_t version = 0;

    // The portal thread's own.
    pl::SessionBus bus;
    pl::ConnectionPtr connection;
    guint subscriptions[3] = {0, 0, 0};
    // Last: joined first, before anything it reaches goes.
    std::unique_ptr<pl::PortalThread> thread;

    ~State() {
        // With the thread gone, no bind can be using the connection or the subscriptions while
        // they are taken down.
        thread.reset();
        for (const guint id : subscriptions) {
            // The signal callbacks carry a plain pointer to this State, so they have to be
            // withdrawn before it goes. An id of 0 means there was no subscription.
            if (id && connection) g_dbus_connection_signal_unsubscribe(connection.get(), id);
        }
    }

    // Clearing the session makes later signals count as foreign and makes configure answer with an
    // error. The entries stay, so a later bind can offer them again.
    void report_failure(const std::string& error) {
        log::warn(kLog, "GlobalShortcuts portal unavailable: {}; the hotkey keeps its other paths", error);
        {
            std::lock_guard g(lock);
            session.clear();
        }
        if (options.paths) options.paths->set_available(hotkeys::HotkeyPath::Portal, false);
    }

    // Portal thread: the session (opened at the first call) and the binding
    // of every shortcut registered now.
    void bind_all() {
        {
            // Cleared before the list is read, not after the bind. A shortcut registered while the
            // portal is still answering then posts another run instead of being left out.
            std::lock_guard g(lock);
            bind_pending = false;
        }
        if (!connection) {
            auto c = bus.connection();
            if (!c) return report_failure(c.error());
            connection = std::move(*c);
            auto v = pl::portal_interface_version(connection.get(), kInterface);
            if (!v) return report_failure(v.error());
            version = *v;
            subscribe();
        }
        std::string old_session;
        {
            // The member is emptied before the old session is closed: from here its signals are
            // ignored, and a failure further down leaves no stale handle behind.
            std::lock_guard g(lock);
            old_session = std::exchange(session, {});
        }
        if (!old_session.empty()) {
            // A session binds once: a new one takes the changed list.
            (void)pl::call_method(connection.get(), pl::kPortalName, old_session.c_str(), pl::kPortalSessionInterface,
                                  "Close", nullptr, nullptr, pl::kPortalRequestTimeout);
        }
        const auto handle = pl::portal_create_session(connection.get(), thread->context(), kInterface);
        if (!handle) return report_failure(handle.error());

        std::vector<std::pair<std::string, Accelerator>> bound_now;
        bool cancel_bound = false;
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        // Adds one (id, properties) pair to the list. Without a trigger the property is left out,
        // so the shortcut is still offered but with no preferred key. Adding props to the list
        // also ends that inner builder, so it needs no clearing.
        const auto add = [&list](const std::string& id, const std::string& description,
                                 const std::optional<std::string>& trigger) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
            if (trigger) g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
            g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
        };
        {
            // The list is put together under the lock, which is released before the request,
            // because the desktop may take long to answer. bound_now remembers what was offered,
            // as entries can change during the wait.
            std::lock_guard g(lock);
            add(kDictationShortcutId, "Dictate (push to talk)", options.dictation_trigger);
            // Kept in a local for the same reason: set_cancel_trigger may change the option before
            // the answer comes, and what is reported below must match what was offered.
            cancel_bound = options.cancel_trigger.has_value();
            if (cancel_bound) add(kCancelShortcutId, "Cancel the recording", options.cancel_trigger);
            for (const auto& e : entries) {
                add(shortcut_id(e.shortcut), "Shortcut " + e.shortcut.to_string(), portal_trigger(e.shortcut));
                bound_now.emplace_back(shortcut_id(e.shortcut), e.shortcut);
            }
        }
        auto bound = pl::portal_request(connection.get(), thread->context(), kInterface, "BindShortcuts",
                                        [&](const std::string& token) {
                                            GVariantBuilder options;
                                            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                                            g_variant_builder_add(&options, "{sv}", "handle_token",
                                                                  g_variant_new_string(token.c_str()));
                                            // g_variant_new takes over the contents of both
                                            // builders, so list can't be used again after this
                                            // call.
                                            return g_variant_new("(oa(sa{sv})sa{sv})", handle->c_str(), &list, "",
                                                                 &options);
                                        });
        if (!bound) return report_failure(bound.error());
        const std::string trigger = dictation_trigger(bound->get());
        {
            // The handle is made known only after the binding succeeded. Until then is_our_session
            // refuses signals, and configure reports that no session is open.
            std::lock_guard g(lock);
            session = *handle;
        }
        if (options.paths) {
            // The flag uses the same limit as configure: from version 2 on, the desktop's shortcut
            // configuration can be opened.
            options.paths->set_portal_trigger(trigger, version >= 2);
            options.paths->set_portal_cancel(cancel_bound);
            options.paths->set_available(hotkeys::HotkeyPath::Portal, true);
        }
        log::info(kLog, "Hotkey through the GlobalShortcuts portal (version {}): dictation trigger \"{}\", {} other shortcuts",
                  version, trigger, bound_now.size());
        if (cancel_bound) {
            log::info(kLog, "The cancel hotkey goes through the GlobalShortcuts portal too");
        } else {
            log::info(kLog, "The cancel hotkey and Escape stay with the keys read by the hotkey poller");
        }
        // Comes last, so that a bind that failed on the way leaves the fallback's grabs working.
        give_up_grabs(bound_now);
    }

    // The trigger the desktop assigned to the dictation shortcut, from an
    // answer's or a change's list of shortcuts.
    static std::string dictation_trigger(GVariant* results) {
        // The lookup returns a reference of its own, released below once the text has been copied
        // out. An answer without the list gives an empty trigger.
        GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (!shortcuts) return {};
        std::string trigger = dictation_trigger_in(shortcuts);
        g_variant_unref(shortcuts);
        return trigger;
    }

    static std::string dictation_trigger_in(GVariant* shortcuts) {
        std::string trigger;
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        // The "&s" borrows the id from the list and must not be freed, while "@a{sv}" hands over a
        // new reference to the properties, which each round releases.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
            if (g_strcmp0(id, kDictationShortcutId) == 0) {
                trigger = pl::vardict_string(props, "trigger_description").value_or("");
            }
            g_variant_unref(props);
        }
        return trigger;
    }

    // The X11 grabs of the shortcuts the portal now delivers go, so that a
    // key over an Xwayland window does not fire twice.
    void give_up_grabs(const std::vector<std::pair<std::string, Accelerator>>& bound_now) {
        auto fallback = options.fallback;
        // Goes over the entries as they are now. One added during the bind isn't in bound_now and
        // keeps its grab until a bind that includes it; one removed meanwhile is no longer here.
        std::lock_guard g(lock);
        for (auto& e : entries) {
            const bool now = std::any_of(bound_now.begin(), bound_now.end(),
                                         [&](const auto& b) { return b.second == e.shortcut; });
            // A shortcut that is bound again after a list change has already lost its grab, so the
            // flag keeps it from being unregistered twice.
            if (now && !e.bound) {
                e.bound = true;
                if (fallback) (void)fallback->unregister_shortcut(e.shortcut);
            }
        }
    }

    void subscribe() {
        const auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant* parameters, gpointer data) {
            static_cast<State*>(data)->on_signal(signal, parameters);
        };
        const char* names[3] = {"Activated", "Deactivated", "ShortcutsChanged"};
        for (int i = 0; i < 3; ++i) {
            // The ids are kept for the destructor. The subscription covers the whole interface,
            // not one session, which is why on_signal compares the session handle.
            subscriptions[i] = g_dbus_connection_signal_subscribe(connection.get(), pl::kPortalName, kInterface,
                                                                  names[i], pl::kPortalPath, nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        }
    }

    void on_signal(const gchar* signal, GVariant* parameters) {
        const bool changed = g_strcmp0(signal, "ShortcutsChanged") == 0;
        const gchar* session_handle = nullptr;
        if (changed) {
            // g_variant_get needs a value of exactly the type it is told, so a signal with another
            // shape is dropped first.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            GVariant* shortcuts = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv}))", &session_handle, &shortcuts);
            if (is_our_session(session_handle) && options.paths) {
                const std::string trigger = dictation_trigger_in(shortcuts);
                options.paths->set_portal_trigger(trigger, version >= 2);
                log::info(kLog, "GlobalShortcuts portal: the desktop changed the dictation trigger to \"{}\"", trigger);
            }
            // The list is a reference of its own, so it is released for a foreign session as well;
            // the handle was just borrowed.
            g_variant_unref(shortcuts);
            return;
        }
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        // The null pointer skips the last field, so there is nothing to release here; the handle
        // and the id are borrowed from parameters.
        g_variant_get(parameters, "(&o&st@a{sv})", &session_handle, &id, &timestamp, nullptr);
        if (!is_our_session(session_handle)) return;
        const bool pressed = g_strcmp0(signal, "Activated") == 0;
        if (g_strcmp0(id, kDictationShortcutId) == 0) {
            log::info(kLog, "GlobalShortcuts portal: dictation {}", pressed ? "activated" : "deactivated");
            // The callback is copied into the task together with the state of the key: true when
            // the hotkey goes down and false when it is let go, which push to talk needs.
            if (options.on_dictation && options.post) options.post([f = options.on_dictation, pressed] { f(pressed); });
            return;
        }
        if (g_strcmp0(id, kCancelShortcutId) == 0) {
            // Cancelling happens on the press; the release has nothing to do.
            if (!pressed) return;
            log::info(kLog, "GlobalShortcuts portal: cancel activated");
            if (options.on_cancel && options.post) options.post(options.on_cancel);
            return;
        }
        std::lock_guard g(lock);
        for (const auto& e : entries) {
            if (shortcut_id(e.shortcut) != id || !e.handler || !options.post) continue;
            // The task owns copies of the handler and the accelerator, so it stays valid when the
            // shortcut is unregistered before the task runs.
            options.post([handler = e.handler, shortcut = e.shortcut, pressed] {
                handler(shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released);
            });
        }
    }

    // The empty test matters while no session is open, so that nothing is matched against a
    // cleared handle.
    bool is_our_session(const gchar* handle) {
        std::lock_guard g(lock);
        return handle && !session.empty() && session == handle;
    }

    void request_bind() {
        {
            std::lock_guard g(lock);
            // Several changes in a row share one bind: three registrations before the portal
            // thread gets to it post a single task, and that task reads all three. Before start
            // nothing is posted, as start asks for the bind itself.
            if (!started || bind_pending) return;
            bind_pending = true;
        }
        // The plain pointer holds because the State's destructor ends the thread before the
        // members go.
        thread->post([this] { bind_all(); });
    }
};

PortalGlobalShortcuts::PortalGlobalShortcuts(PortalShortcutsOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
    state_->thread = std::make_unique<pl::PortalThread>();
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() = default;

// Success means the shortcut is recorded, not that the desktop has bound it; that happens later on
// the portal thread. The same accelerator twice is an error and leaves the first handler in place.
tl::expected<void, std::string> PortalGlobalShortcuts::register_shortcut(const Accelerator& shortcut,
                                                                         ShortcutHandler handler) {
    {
        std::lock_guard g(state_->lock);
        for (const auto& e : state_->entries) {
            if (e.shortcut == shortcut) return tl::unexpected("shortcut already registered: " + shortcut.to_string());
        }
    }
    // The X11 grab serves the Xwayland windows until the portal binds it.
    if (state_->options.fallback) {
        // A refused grab is logged and not returned, because the portal may still deliver the key.
        // The fallback is given a copy of the handler here, since the original is moved into the
        // entry below.
        if (auto r = state_->options.fallback->register_shortcut(shortcut, handler); !r) {
            log::info(kLog, "X11 grab of {} refused ({}); the portal may still bind it", shortcut.to_string(), r.error());
        }
    }
    {
        std::lock_guard g(state_->lock);
        state_->entries.push_back({shortcut, std::move(handler)});
    }
    state_->request_bind();
    return {};
}

tl::expected<void, std::string> PortalGlobalShortcuts::unregister_shortcut(const Accelerator& shortcut) {
    bool bound = false;
    {
        std::lock_guard g(state_->lock);
        auto& entries = state_->entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.shortcut == shortcut; });
        if (it == entries.end()) return tl::unexpected("shortcut not registered: " + shortcut.to_string());
        // Read before erase, which makes the iterator invalid.
        bound = it->bound;
        entries.erase(it);
    }
    // A bound shortcut's grab was already given up by give_up_grabs, so the fallback is told just
    // about one the portal hasn't bound.
    if (!bound && state_->options.fallback) (void)state_->options.fallback->unregister_shortcut(shortcut);
    // The open session still holds the removed shortcut; a new bind replaces it with a list that
    // lacks it.
    state_->request_bind();
    return {};
}

bool PortalGlobalShortcuts::is_registered(const Accelerator& shortcut) const {
    std::lock_guard g(state_->lock);
    return std::any_of(state_->entries.begin(), state_->entries.end(),
                       [&](const auto& e) { return e.shortcut == shortcut; });
}

// A second call does nothing. The lock is released before request_bind, which takes it again.
void PortalGlobalShortcuts::start() {
    {
        std::lock_guard g(state_->lock);
        if (state_->started) return;
        state_->started = true;
    }
    log::info(kLog, "Asking the desktop's GlobalShortcuts portal for the hotkeys");
    state_->request_bind();
}

void PortalGlobalShortcuts::set_dictation_trigger(std::optional<std::string> trigger) {
    {
        std::lock_guard g(state_->lock);
        // An unchanged trigger returns early, which spares the desktop a closed session and a new
        // bind.
        if (state_->options.dictation_trigger == trigger) return;
        state_->options.dictation_trigger = std::move(trigger);
    }
    log::info(kLog, "The dictation hotkey changed: binding the portal's shortcuts again");
    state_->request_bind();
}

// An empty trigger takes the cancel shortcut out of the next bind, and set_portal_cancel is then
// told false.
void PortalGlobalShortcuts::set_cancel_trigger(std::optional<std::string> trigger) {
    {
        std::lock_guard g(state_->lock);
        if (state_->options.cancel_trigger == trigger) return;
        state_->options.cancel_trigger = std::move(trigger);
    }
    log::info(kLog, "The cancel hotkey changed: binding the portal's shortcuts again");
    state_->request_bind();
}

tl::expected<void, std::string> PortalGlobalShortcuts::configure() {
    std::string session;
    {
        std::lock_guard g(state_->lock);
        // Copied under the lock, so the task below works on the session that was open at the time
        // of the call.
        session = state_->session;
    }
    if (session.empty()) return tl::unexpected(std::string("the GlobalShortcuts portal session is not open"));
    if (state_->version < 2) {
        return tl::unexpected(fmt::format("the desktop's GlobalShortcuts portal (version {}) has no configuration to open",
                                          state_->version));
    }
    auto* state = state_.get();
    // Runs on the portal thread, which owns the connection. configure returns success as soon as
    // the task is queued, so a call that fails later shows up in the log and not in the result.
    state->thread->post([state, session] {
        auto r = pl::call_method(state->connection.get(), pl::kPortalName, pl::kPortalPath, kInterface,
                                 "ConfigureShortcuts", g_variant_new("(osa{sv})", session.c_str(), "", nullptr),
                                 nullptr, pl::kPortalRequestTimeout);
        if (!r) log::warn(kLog, "GlobalShortcuts portal: ConfigureShortcuts failed: {}", r.error());
        else log::info(kLog, "GlobalShortcuts portal: the desktop's shortcut configuration was opened");
    });
    return {};
}

PortalGlobalShortcuts* installed_portal_shortcuts() {
    // The cast gives null when the installed shortcuts are of another type, so callers must check
    // the result.
    return dynamic_cast<PortalGlobalShortcuts*>(&global_shortcuts());
}

}  // namespace brimvale::shell
