/*
 * Types text and sends key chords to the focused Wayland window by uploading a keymap to the
 * compositor and then sending keys that refer to it. type_text and key_chord take lock_, get the
 * shared connection from connection(), and finish with a round trip so that the compositor has
 * handled the keys before they return success. connection() reads the seat's keymap as the user's
 * layout, or falls back to a default, and creates the virtual keyboard; prepare() does the same
 * ahead of time on a thread. The connection's user_keymap flag links the two paths: typing clears
 * it while its own keymap is up, and a chord uploads the layout again when it finds it cleared.
 */
#include "platform/linux/wayland_virtual_keyboard.hpp"

#include "log/log.hpp"
#include "platform/linux/wayland_keymap.hpp"
#include "platform/linux/xtest_injector.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::input";

// wl_keyboard's keymap format and key states.
constexpr std::uint32_t kKeymapXkbV1 = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
constexpr std::uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
constexpr std::uint32_t kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;

// The listeners below get a pointer to this as their data and fill it in during round trips, so it
// has to stay at one address while its seat can still deliver events.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    std::uint32_t capabilities = 0;
    // Once connection() has succeeded this is not empty: it holds the seat's layout or the
    // fallback, and both typing and chords build on it.
    std::string keymap;  // the seat keyboard's, when it sent one
};

// The first seat and the first manager announced are bound, later ones ignored. Both are bound at
// version 1, which also fixes the version of the keyboard obtained from the seat.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* g = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
        g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !g->manager) {
        g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    static_cast<Globals*>(data)->capabilities = capabilities;
}
// libwayland calls through the listener table, so the slot needs a function even though a seat
// bound at version 1 sends no name.
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

// The descriptor that comes with the event belongs to this client, so it is closed on every path,
// also for a format that is not read.
void on_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    if (format == kKeymapXkbV1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const auto* text = static_cast<const char*>(map);
            // The size counts the terminating NUL: 1000 bytes ending in one give 999 characters.
            // strnlen also stops at `size` when there is no NUL, so nothing beyond the mapping is
            // read.
            static_cast<Globals*>(data)->keymap.assign(text, strnlen(text, size));
            munmap(map, size);
        }
    }
    close(fd);
}
// The seat's keyboard is kept just long enough to receive its keymap, so the remaining events need
// handlers but no action.
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener{on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

// The registry's globals of `display`, after the round trips that bring them.
bool read_globals(wl_display* display, Globals& g) {
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &g);
    // The compositor announces its globals before it answers the round trip, so one trip fills in
    // `g`. Events of the objects bound meanwhile, such as the seat's capabilities, need a further
    // trip.
    const bool ok = wl_display_roundtrip(display) >= 0;
    // The bound seat and manager are objects of their own and outlive the registry; destroying it
    // ends the listener's use of `g`.
    wl_registry_destroy(registry);
    return ok;
}

// Wayland event times are milliseconds from an arbitrary start, so the steady clock serves. The
// cut to 32 bits makes the value wrap about every 49.7 days.
std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// All that belongs to one compositor connection. A protocol error ends a Wayland connection for
// good, so connection() replaces this as a whole instead of repairing it.
struct WaylandVirtualKeyboard::Connection {
    wl_display* display = nullptr;
    Globals globals;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // Whether the keymap uploaded last is the user's own.
    bool user_keymap = false;

    // The objects go before the display they were made on. The checks matter for a connection
    // given up half way through connection(), where some of them are still null.
    ~Connection() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
        if (globals.seat) wl_seat_destroy(globals.seat);
        if (display) wl_display_disconnect(display);
    }

    bool broken() const { return wl_display_get_error(display) != 0; }

    // Returns once the compositor has processed every request sent before it, which also makes an
    // error caused by those requests visible here.
    Result<void> sync() {
        if (wl_display_roundtrip(display) < 0) return fail("the Wayland compositor closed the connection");
        return {};
    }

    // Hands the compositor `text` as the virtual keyboard's keymap.
    Result<void> upload(const std::string& text) {
        const int fd = memfd_create("brimvale-keymap", MFD_CLOEXEC);
        if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
        const std::size_t size = text.size() + 1;  // with its terminating NUL
        std::size_t done = 0;
        // write may take part of the text or be interrupted by a signal, so it goes on from `done`
        // until the NUL is written too.
        while (done < size) {
            const ssize_t n = write(fd, text.c_str() + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fd);
                return fail("the keymap could not be written");
            }
            done += static_cast<std::size_t>(n);
        }
        zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapXkbV1, fd, static_cast<std::uint32_t>(size));
        // libwayland duplicates a descriptor when it queues the request, so this one can be closed
        // before the request is sent.
        close(fd);
        return {};
    }

    // Both events are just queued; the caller's sync() sends them and waits until they are
    // processed.
    void tap(std::uint32_t key) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, kPressed);
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, kReleased);
    }
};

// The offer counts on a Wayland session alone: an X11 session gets X11 even with
// virtual_keyboard_offered true.
TypingPath choose_typing_path(const SessionFacts& session, bool virtual_keyboard_offered) {
    if (!session.wayland()) return TypingPath::X11;
    return virtual_keyboard_offered ? TypingPath::WaylandVirtualKeyboard : TypingPath::RemoteDesktopPortal;
}

bool compositor_offers_virtual_keyboard() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    Globals g;
    // Nothing returns between here and the cleanup below, so whatever was bound is released
    // whether or not the offer is complete.
    const bool offered = read_globals(display, g) && g.seat && g.manager;
    if (g.manager) zwp_virtual_keyboard_manager_v1_destroy(g.manager);
    if (g.seat) wl_seat_destroy(g.seat);
    wl_display_disconnect(display);
    return offered;
}

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::shared_ptr<InputInjector> keys) : keys_(std::move(keys)) {}

void WaylandVirtualKeyboard::prepare() {
    std::lock_guard guard(lock_);
    // A thread that has finished stays joinable until the destructor joins it, so at most one
    // opener is ever started, even when its attempt failed.
    if (opener_.joinable() || connection_) return;
    opener_ = std::thread([this] {
        // Waits until prepare() has let go of the lock. Text arriving while the connection opens
        // waits on the same lock and then finds the connection ready.
        std::lock_guard opening(lock_);
        if (auto opened = connection(); !opened) {
            log::info(kLog, "the Wayland virtual keyboard could not be made at the start ({}); it is tried again at "
                            "the first text",
                      opened.error());
        }
    });
}

// The opener uses lock_ and connection_ through `this`, so it has to end before the members are
// destroyed.
WaylandVirtualKeyboard::~WaylandVirtualKeyboard() {
    if (opener_.joinable()) opener_.join();
}

Result<void> WaylandVirtualKeyboard::key_down(std::string_view key) { return keys_->key_down(key); }
Result<void> WaylandVirtualKeyboard::key_up(std::string_view key) { return keys_->key_up(key); }

Result<void> WaylandVirtualKeyboard::key_tap(std::string_view key) {
    // The keys that end or split a line of typed text go where the text goes.
    if (key == "enter") return type_text("\n");
    if (key == "tab") return type_text("\t");
    return keys_->key_tap(key);
}

// The pointer returned belongs to connection_ and holds until a later call replaces it, so callers
// keep lock_ for as long as they use it.
Result<WaylandVirtualKeyboard::Connection*> WaylandVirtualKeyboard::connection() {
    if (connection_ && connection_->broken()) {
        log::warn(kLog, "the Wayland connection failed; connecting again");
        connection_.reset();
    }
    if (!connection_) {
        // Stays local until every step has succeeded: an early return destroys the half-made
        // connection and leaves connection_ empty, so the next call starts afresh.
        auto c = std::make_unique<Connection>();
        c->display = wl_display_connect(nullptr);
        if (!c->display) return fail("no Wayland compositor to connect to");
        if (!read_globals(c->display, c->globals)) return fail("the Wayland compositor closed the connection");
        if (!c->globals.manager) return fail("the Wayland compositor offers no virtual keyboard");
        if (!c->globals.seat) return fail("the Wayland compositor offers no seat");
        // The seat's keyboard, when it has one, tells the user's layout.
        wl_seat_add_listener(c->globals.seat, &kSeatListener, &c->globals);
        if (auto r = c->sync(); !r) return fail(r.error());
        // The round trip above brought the capabilities. Asking a seat that never had a keyboard
        // for one is a protocol error and would end the connection.
        if ((c->globals.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
            wl_keyboard* seat_keyboard = wl_seat_get_keyboard(c->globals.seat);
            wl_keyboard_add_listener(seat_keyboard, &kKeyboardListener, &c->globals);
            const auto r = c->sync();
            // Released before the result is looked at, so that both outcomes free it; on_keymap
            // has copied the text by now.
            wl_keyboard_destroy(seat_keyboard);
            if (!r) return fail(r.error());
        }
        if (!c->globals.keymap.empty() && !keymap_is_whole_layout(c->globals.keymap)) {
            // Another virtual keyboard's keys only (the seat reports the
            // keymap of the keyboard last used): typing with it and putting
            // it back would leave Xwayland without Shift or Insert.
            log::info(kLog, "the seat's keymap is not a whole layout (another virtual keyboard's?): typing with the "
                            "layout of the environment");
            c->globals.keymap.clear();
        }
        // Reached with no keymap when the seat has no keyboard, when it sent none that could be
        // read, or when a partial one was dropped just above.
        if (c->globals.keymap.empty()) {
            auto fallback = default_keymap_text();
            if (!fallback) return fail(fallback.error());
            c->globals.keymap = std::move(*fallback);
        }
        c->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->globals.manager, c->globals.seat);
        // Makes a refusal show up now, as a failure to open, and not in the middle of the first
        // text.
        if (auto r = c->sync(); !r) return fail(r.error());
        if (c->broken()) return fail("the Wayland compositor refused a virtual keyboard");
        log::info(kLog, "typing through the Wayland virtual keyboard");
        connection_ = std::move(c);
    }
    return connection_.get();
}

// Every character is turned into a keysym before the connection is touched, so text with a
// character that has none fails with nothing typed.
Result<void> WaylandVirtualKeyboard::type_text(std::string_view utf8) {
    const std::u32string text = decode_utf8(utf8);
    if (text.empty()) return {};
    std::vector<std::uint32_t> syms;
    syms.reserve(text.size());
    for (const char32_t cp : text) {
        const std::uint32_t sym = typing_keysym(cp);
        if (sym == 0) return fail("no keysym for U+" + std::to_string(static_cast<std::uint32_t>(cp)));
        syms.push_back(sym);
    }

    std::lock_guard guard(lock_);
    auto opened = connection();
    if (!opened) return fail(opened.error());
    Connection& c = **opened;

    // Piece by piece, each as many characters as the keymap has spare keys.
    std::size_t start = 0;
    while (start < syms.size()) {
        // The distinct keysyms still to be typed, in order of first use: "hello" gives h, e, l, o.
        // typing_keymap has to place at least the first of them, since `start` moves on only past
        // keysyms it finds in the keymap.
        std::vector<std::uint32_t> wanted;
        std::set<std::uint32_t> seen;
        for (std::size_t i = start; i < syms.size(); ++i) {
            if (seen.insert(syms[i]).second) wanted.push_back(syms[i]);
        }
        auto keymap = typing_keymap(c.globals.keymap, wanted);
        if (!keymap) return fail(keymap.error());
        // Cleared before the upload, so that an early return from here on leaves key_chord knowing
        // that it must upload the layout first.
        c.user_keymap = false;
        if (auto r = c.upload(keymap->text); !r) return r;
        zwp_virtual_keyboard_v1_modifiers(c.keyboard, 0, 0, 0, 0);
        for (; start < syms.size(); ++start) {
            const auto key = keymap->keys.find(syms[start]);
            // Ends the piece at the first keysym without a key. If a keymap had room for a and b
            // alone, "abac" would tap a, b, a here and begin the next piece at c.
            if (key == keymap->keys.end()) break;
            c.tap(key->second);
        }
        // This piece's keys are processed with its own keymap before the next one is uploaded, and
        // a lost connection stops the typing here.
        if (auto r = c.sync(); !r) return r;
    }
    // The user's layout again, for the windows that read the keymap later.
    if (auto r = c.upload(c.globals.keymap); !r) return r;
    if (auto r = c.sync(); !r) return r;
    c.user_keymap = true;
    if (c.broken()) return fail("the Wayland compositor refused the typed keys");
    return {};
}

}  // namespace brimvale::platform::linux

namespace brimvale::platform::linux {
namespace {

// The keysym of each key word a chord presses (the paste shortcuts).
std::uint32_t chord_keysym(std::string_view key) {
    if (key == "ctrl" || key == "lctrl") return XKB_KEY_Control_L;
    if (key == "shift" || key == "lshift") return XKB_KEY_Shift_L;
    if (key == "alt" || key == "lalt") return XKB_KEY_Alt_L;
    if (key == "insert") return XKB_KEY_Insert;
    // The keysyms of a to z follow one another, so "v" gives XKB_KEY_a + 21, which is XKB_KEY_v.
    // Capital letters fall through to 0, the answer for an unknown word.
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return XKB_KEY_a + static_cast<std::uint32_t>(key[0] - 'a');
    return 0;
}

}  // namespace

Result<void> WaylandVirtualKeyboard::key_chord(const std::vector<std::string_view>& modifiers, std::string_view key) {
    std::vector<std::uint32_t> syms;
    for (const auto word : modifiers) syms.push_back(chord_keysym(word));
    syms.push_back(chord_keysym(key));
    // Checked before anything is sent: a single unknown word fails the whole chord, so no modifier
    // is left pressed on its account.
    if (std::find(syms.begin(), syms.end(), 0u) != syms.end()) {
        return fail("no virtual-keyboard key for a key of the chord");
    }
    std::lock_guard guard(lock_);
    auto opened = connection();
    if (!opened) return fail(opened.error());
    Connection& c = **opened;
    // One entry per keysym in the same order, so the last entry is the key itself and those before
    // it are the modifiers.
    auto keys = chord_keys(c.globals.keymap, syms);
    if (!keys) return fail(keys.error());
    // False on a new connection, whose virtual keyboard has been given no keymap yet, and after a
    // typing that returned early.
    if (!c.user_keymap) {
        // Taken in by the compositor before the keys read with it.
        if (auto r = c.upload(c.globals.keymap); !r) return r;
        if (auto r = c.sync(); !r) return r;
        c.user_keymap = true;
    }
    // Each modifier key pressed, and the state it makes told, before the key.
    std::uint32_t held = 0;
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, 0, 0, 0, 0);
    for (std::size_t i = 0; i + 1 < keys->size(); ++i) {
        zwp_virtual_keyboard_v1_key(c.keyboard, now_ms(), (*keys)[i].key, kPressed);
        // A virtual keyboard has to state its modifiers itself. With masks 4 for Control and 1 for
        // Shift, `held` goes 4, 5 here and 4, 0 in the release loop.
        held |= (*keys)[i].modifiers;
        zwp_virtual_keyboard_v1_modifiers(c.keyboard, held, 0, 0, 0);
    }
    // The key on the layout that gives its keysym, the user's first after.
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, held, 0, 0, keys->back().layout);
    c.tap(keys->back().key);
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, held, 0, 0, 0);
    // Releases the modifiers in reverse order and leaves out the key, which tap() has released
    // already: with three entries `i` takes 1, then 0.
    for (std::size_t i = keys->size() - 1; i-- > 0;) {
        zwp_virtual_keyboard_v1_key(c.keyboard, now_ms(), (*keys)[i].key, kReleased);
        held &= ~(*keys)[i].modifiers;
        zwp_virtual_keyboard_v1_modifiers(c.keyboard, held, 0, 0, 0);
    }
    if (auto r = c.sync(); !r) return r;
    if (c.broken()) return fail("the Wayland compositor refused the keys");
    return {};
}

}  // namespace brimvale::platform::linux
