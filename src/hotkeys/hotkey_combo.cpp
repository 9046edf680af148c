/*
 * Converts hotkey combinations between text, struct and packed word, and compares them. Parsing
 * lowers the text, cuts it at each plus sign and goes over the pieces twice, first for modifiers
 * and then for the key, so their order in the text does not matter. No function here keeps state
 * or reports an error; what cannot be read leaves its field unset.
 */
#include "hotkeys/hotkey_combo.hpp"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::hotkeys {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative char values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_modifier_word(const std::string& p) {
    return p == "ctrl" || p == "alt" || p == "shift" || p == "capslock" || p == "win";
}

// The virtual-key code a piece names, or 0.
std::uint8_t key_of_piece(const std::string& p) {
    if (p == "tab") return kVkTab;
    if (p == "enter") return kVkEnter;
    if (p == "space") return kVkSpace;
    if (p == "middlemouse") return kVkMiddleMouse;
    if (p == "mouse4") return kVkMouse4;
    if (p == "mouse5") return kVkMouse5;
    // A lone "f" is too short for this branch and is taken as the letter further down. "f12" gives
    // 0x70 + 11 = 0x7B.
    if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) return 0;
            n = n * 10 + (p[i] - '0');
        }
        // F13 and above name no key: a push-to-talk hotkey is F1..F12 only.
        if (n >= 1 && n <= 12) return static_cast<std::uint8_t>(kVkF1 + n - 1);
        return 0;
    }
    if (p.size() == 1) {
        const char c = p[0];
        // Letters use the code of their capital: "x" gives 0x58.
        if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c);
    }
    return 0;
}

}  // namespace

std::string trim_hotkey_text(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

// For ctrl+shift+x the modifiers give 1 + 4 = 5 and the key 0x58 << 5 = 0xB00, together 0xB05. The
// largest key ends at bit 12, so nothing is lost in 16 bits.
std::uint16_t pack_hotkey(const HotkeyCombo& c) {
    std::uint16_t w = 0;
    if (c.ctrl) w |= 1u << 0;
    if (c.alt) w |= 1u << 1;
    if (c.shift) w |= 1u << 2;
    if (c.capslock) w |= 1u << 3;
    if (c.win) w |= 1u << 4;
    w |= static_cast<std::uint16_t>(c.key) << 5;
    return w;
}

HotkeyCombo unpack_hotkey(std::uint16_t w) {
    HotkeyCombo c;
    c.ctrl = (w & (1u << 0)) != 0;
    c.alt = (w & (1u << 1)) != 0;
    c.shift = (w & (1u << 2)) != 0;
    c.capslock = (w & (1u << 3)) != 0;
    c.win = (w & (1u << 4)) != 0;
    // The mask drops bits 13 to 15, should a word have them set.
    c.key = static_cast<std::uint8_t>((w >> 5) & 0xFF);
    return c;
}

// "ctrl+x+y" gives ctrl with X, as the first key wins. Empty text yields one empty piece and so an
// empty combination.
HotkeyCombo parse_hotkey_combo(std::string_view text) {
    const std::string lowered = lower(text);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto plus = lowered.find('+', start);
        // npos as the length makes substr run to the end, for the last piece.
        const std::size_t length = plus == std::string::npos ? plus : plus - start;
        auto piece = trim_hotkey_text(std::string_view(lowered).substr(start, length));
        // Older settings files name CapsLock "caps_lock".
        if (piece == "caps_lock") piece = "capslock";
        pieces.push_back(std::move(piece));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    HotkeyCombo c;
    for (const auto& p : pieces) {
        if (p == "ctrl") c.ctrl = true;
        if (p == "alt") c.alt = true;
        if (p == "shift") c.shift = true;
        if (p == "capslock") c.capslock = true;
        if (p == "win") c.win = true;
    }
    for (const auto& p : pieces) {
        if (is_modifier_word(p)) continue;
        if (const auto k = key_of_piece(p)) {
            c.key = k;
            break;
        }
    }
    return c;
}

// One-way: ctrl+alt is within ctrl+alt+x, but not the reverse, so a test for overlap has to ask in
// both directions. Equal combinations contain each other, and an empty `a` is within every `b`.
bool is_sub_combo(const HotkeyCombo& a, const HotkeyCombo& b) {
    if (a.ctrl && !b.ctrl) return false;
    if (a.alt && !b.alt) return false;
    if (a.shift && !b.shift) return false;
    if (a.capslock && !b.capslock) return false;
    if (a.win && !b.win) return false;
    if (a.key != 0 && a.key != b.key) return false;
    return true;
}

}  // namespace brimvale::hotkeys
