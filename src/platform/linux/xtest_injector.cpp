#include "platform/linux/xtest_injector.hpp"

#include <X11/Xlib.h>

#include "log/log.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <optional>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::input";

// Clients read a changed keyboard map lazily, when they look a key up; a
// borrowed keycode is given another character only this long after its last
// use, so that the target has looked up the old one first.
constexpr auto kRemapSettle = std::chrono::milliseconds(200);
// The server tells clients of a map change after key events that follow it
// closely; the keys of a round wait this long after the round's remapping
// (20 ms was seen to lose a character on a busy server).
constexpr auto kMapPropagation = std::chrono::milliseconds(100);

// X keysyms for Unicode characters outside Latin-1.
constexpr unsigned long kUnicodeKeysymBase = 0x01000000;

constexpr char32_t kReplacement = 0xFFFD;

bool has_xtest(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
}

// A key of the current map that types `sym` on its first (unshifted) or second
// (shifted) level of the first group.
struct Placement {
    KeyCode code = 0;
    bool shift = false;
};

std::optional<Placement> place(Display* display, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return std::nullopt;
    if (XkbKeycodeToKeysym(display, code, 0, 0) == sym) return Placement{code, false};
    if (XkbKeycodeToKeysym(display, code, 0, 1) == sym) return Placement{code, true};
    return std::nullopt;  // only on an AltGr level or another group
}

// The keysym on the first level of every keycode, in one request.
std::vector<KeySym> first_levels(Display* display, int& min_code) {
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<KeySym> out;
    if (!map) return out;
    for (int code = min_code; code <= max_code; ++code) {
        KeySym first = NoSymbol;
        bool empty = true;
        for (int i = 0; i < per_code; ++i) {
            const KeySym sym = map[(code - min_code) * per_code + i];
            if (sym != NoSymbol) empty = false;
            if (i == 0) first = sym;
        }
        // A keycode with symbols only on higher levels is not free: mark it.
        out.push_back(empty ? NoSymbol : (first == NoSymbol ? static_cast<KeySym>(-1) : first));
    }
    XFree(map);
    return out;
}

void map_keycode(X11Connection::Session& session, KeyCode code, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(session.display(), code, 2, syms, 1);
    XSync(session.display(), False);
    // Our own lookups (place()) must see the change at once.
    session.process_events();
}

void tap(Display* display, KeyCode code) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
}

}  // namespace

unsigned long keysym_for_code_point(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return kUnicodeKeysymBase | cp;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b0 < 0x80) { len = 1; cp = b0; }
        else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

Result<void> XTestInputInjector::send_key(std::string_view key, bool press, bool release) {
    const auto indexes = resolve_key_word(key);
    if (indexes.empty()) return fail("unknown key: " + std::string(key));
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* display = session->display();
    if (!has_xtest(display)) return fail("the X server has no XTest extension");
    const auto& codes = session->key_codes()[indexes.front()];
    if (codes.empty()) return fail("no key for '" + std::string(key) + "' on this keyboard");
    if (press) XTestFakeKeyEvent(display, codes.front(), True, CurrentTime);
    if (release) XTestFakeKeyEvent(display, codes.front(), False, CurrentTime);
    XFlush(display);
    return {};
}

Result<void> XTestInputInjector::key_down(std::string_view key) { return send_key(key, true, false); }
Result<void> XTestInputInjector::key_up(std::string_view key) { return send_key(key, false, true); }
Result<void> XTestInputInjector::key_tap(std::string_view key) { return send_key(key, true, true); }

XTestInputInjector::~XTestInputInjector() {
    std::lock_guard guard(borrow_lock_);
    if (borrowed_.empty()) return;
    auto session = connection_->open();
    if (!session) return;
    for (const auto& b : borrowed_) map_keycode(*session, b.code, NoSymbol);
}

std::optional<std::uint8_t> XTestInputInjector::borrow(X11Connection::Session& session, unsigned long keysym,
                                                       std::vector<std::uint8_t>& spares,
                                                       const std::set<unsigned long>& keep) {
    if (!spares.empty()) {
        const std::uint8_t code = spares.back();
        spares.pop_back();
        map_keycode(session, code, keysym);
        borrowed_.push_back({code, keysym, std::chrono::steady_clock::now()});
        return code;
    }
    // Recycle the least recently used keycode that this round does not need,
    // once its last character has surely been looked up by the target.
    Borrowed* oldest = nullptr;
    for (auto& b : borrowed_) {
        if (!keep.contains(b.keysym) && (!oldest || b.last_use < oldest->last_use)) oldest = &b;
    }
    if (!oldest) return std::nullopt;
    std::this_thread::sleep_until(oldest->last_use + kRemapSettle);
    map_keycode(session, oldest->code, keysym);
    oldest->keysym = keysym;
    oldest->last_use = std::chrono::steady_clock::now();
    return oldest->code;
}

Result<void> XTestInputInjector::type_text(std::string_view utf8) {
    const std::u32string text = decode_utf8(utf8);
    if (text.empty()) return {};
    auto session = connection_->open();
    if (!session) return fail(session.error());
    Display* display = session->display();
    if (!has_xtest(display)) return fail("the X server has no XTest extension");
    std::lock_guard guard(borrow_lock_);

    // What the server maps now: borrowed keycodes that lost their character
    // (a layout change) are forgotten, and empty keycodes are the spares.
    int min_code = 0;
    const std::vector<KeySym> levels = first_levels(display, min_code);
    std::erase_if(borrowed_, [&](const Borrowed& b) {
        const int i = b.code - min_code;
        return i < 0 || i >= static_cast<int>(levels.size()) || levels[static_cast<std::size_t>(i)] != b.keysym;
    });
    std::vector<std::uint8_t> spares;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const int code = min_code + static_cast<int>(i);
        // Keep away from the top: some servers treat 255 specially.
        if (levels[i] == NoSymbol && code < 255) spares.push_back(static_cast<std::uint8_t>(code));
    }
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);

    // Rounds: map every character the next stretch of text needs, let the
    // change reach the clients, then type the stretch.
    std::size_t next = 0;
    while (next < text.size()) {
        std::vector<Placement> plan;
        std::set<unsigned long> in_round;
        bool remapped = false;
        std::size_t end = next;
        for (; end < text.size(); ++end) {
            const KeySym sym = keysym_for_code_point(text[end]);
            auto held = std::find_if(borrowed_.begin(), borrowed_.end(), [&](const Borrowed& b) { return b.keysym == sym; });
            if (held != borrowed_.end()) {
                held->last_use = std::chrono::steady_clock::now();
                in_round.insert(sym);
                plan.push_back({held->code, false});
                continue;
            }
            if (auto p = place(display, sym)) {
                plan.push_back(*p);
                continue;
            }
            auto code = borrow(*session, sym, spares, in_round);
            if (!code) break;  // every keycode is taken by this round
            remapped = true;
            in_round.insert(sym);
            plan.push_back({*code, false});
        }
        if (end == next) {
            return fail("no spare keycode to type U+" + fmt::format("{:04X}", static_cast<std::uint32_t>(text[next])));
        }
        if (remapped) std::this_thread::sleep_for(kMapPropagation);
        for (const Placement& p : plan) {
            if (p.shift && shift != 0) XTestFakeKeyEvent(display, shift, True, CurrentTime);
            tap(display, p.code);
            if (p.shift && shift != 0) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        }
        XSync(display, False);
        const auto now = std::chrono::steady_clock::now();
        for (auto& b : borrowed_) {
            if (in_round.contains(b.keysym)) b.last_use = now;
        }
        next = end;
    }
    return {};
}

}  // namespace brimvale::platform::linux
