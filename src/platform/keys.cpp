/*
 * Translates between key words, indexes into one fixed table of physical keys and virtual-key
 * codes. Words are lower-cased first, then looked up among the either-side modifiers and after
 * that in the table by linear search. A table index doubles as the bit position in KeySnapshot, so
 * whoever fills a snapshot and whoever reads it must share this order. Unknown words and codes
 * come back empty instead of failing.
 */
#include "platform/keys.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace brimvale::platform {
namespace {

// The array size is fixed by kPhysicalKeyCount: a surplus entry does not compile, while a missing
// one would leave an empty name with code 0 at the end. Names must be lower case, since lookups
// compare against lowered words.
constexpr std::array<PhysicalKey, kPhysicalKeyCount> kKeys = {{
    {"lctrl", 0xA2},     {"rctrl", 0xA3},    {"lalt", 0xA4},      {"ralt", 0xA5},
    {"lshift", 0xA0},    {"rshift", 0xA1},   {"lwin", 0x5B},      {"rwin", 0x5C},
    {"capslock", 0x14},  {"space", 0x20},    {"enter", 0x0D},     {"tab", 0x09},
    {"escape", 0x1B},    {"backspace", 0x08}, {"delete", 0x2E},   {"insert", 0x2D},
    {"home", 0x24},      {"end", 0x23},      {"pageup", 0x21},    {"pagedown", 0x22},
    {"left", 0x25},      {"up", 0x26},       {"right", 0x27},     {"down", 0x28},
    {"f1", 0x70},  {"f2", 0x71},  {"f3", 0x72},  {"f4", 0x73},  {"f5", 0x74},  {"f6", 0x75},
    {"f7", 0x76},  {"f8", 0x77},  {"f9", 0x78},  {"f10", 0x79}, {"f11", 0x7A}, {"f12", 0x7B},
    {"f13", 0x7C}, {"f14", 0x7D}, {"f15", 0x7E}, {"f16", 0x7F}, {"f17", 0x80}, {"f18", 0x81},
    {"f19", 0x82}, {"f20", 0x83}, {"f21", 0x84}, {"f22", 0x85}, {"f23", 0x86}, {"f24", 0x87},
    {"a", 0x41}, {"b", 0x42}, {"c", 0x43}, {"d", 0x44}, {"e", 0x45}, {"f", 0x46}, {"g", 0x47},
    {"h", 0x48}, {"i", 0x49}, {"j", 0x4A}, {"k", 0x4B}, {"l", 0x4C}, {"m", 0x4D}, {"n", 0x4E},
    {"o", 0x4F}, {"p", 0x50}, {"q", 0x51}, {"r", 0x52}, {"s", 0x53}, {"t", 0x54}, {"u", 0x55},
    {"v", 0x56}, {"w", 0x57}, {"x", 0x58}, {"y", 0x59}, {"z", 0x5A},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34},
    {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"middlemouse", 0x04}, {"mouse4", 0x05}, {"mouse5", 0x06},
}};

struct EitherSide {
    std::string_view word;
    std::string_view left;
    std::string_view right;
    std::uint8_t generic_vk;
};

// "win" has no generic code of its own; the left key's code stands for it.
constexpr std::array<EitherSide, 4> kEitherSide = {{
    {"ctrl", "lctrl", "rctrl", 0x11},
    {"alt", "lalt", "ralt", 0x12},
    {"shift", "lshift", "rshift", 0x10},
    {"win", "lwin", "rwin", 0x5B},
}};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F can be.
std::string lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::size_t> physical_index(std::string_view lowered) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i].name == lowered) return i;
    }
    return std::nullopt;
}

}  // namespace

std::span<const PhysicalKey> physical_keys() { return kKeys; }

std::vector<std::size_t> resolve_key_word(std::string_view word) {
    const std::string w = lower(word);
    for (const auto& e : kEitherSide) {
        // Both dereferences rely on each left and right word being present in kKeys. For example
        // "Ctrl" is lowered to "ctrl" and gives {0, 1}, the places of lctrl and rctrl.
        if (e.word == w) return {*physical_index(e.left), *physical_index(e.right)};
    }
    if (auto i = physical_index(w)) return {*i};
    return {};
}

bool is_key_word(std::string_view word) { return !resolve_key_word(word).empty(); }

std::optional<std::uint8_t> virtual_key_of(std::string_view word) {
    const std::string w = lower(word);
    for (const auto& e : kEitherSide) {
        if (e.word == w) return e.generic_vk;
    }
    if (auto i = physical_index(w)) return kKeys[*i].vk;
    return std::nullopt;
}

// Physical keys are searched first, so 0x5B, which both tables hold, answers "lwin" and never
// "win". 0x11 is in no physical entry and falls through to "ctrl".
std::optional<std::string_view> key_word_of(std::uint8_t vk) {
    for (const auto& k : kKeys) {
        if (k.vk == vk) return k.name;
    }
    for (const auto& e : kEitherSide) {
        if (e.generic_vk == vk) return e.word;
    }
    return std::nullopt;
}

bool KeySnapshot::is_down(std::string_view word) const {
    const auto indexes = resolve_key_word(word);
    // With no indexes any_of is false, which is how an unknown word reads as up.
    return std::any_of(indexes.begin(), indexes.end(),
                       [this](std::size_t i) { return down_.test(i); });
}

// Held modifiers are listed by side, so both control keys down give "lctrl" and "rctrl", not
// "ctrl".
std::vector<std::string> KeySnapshot::down_words() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (down_.test(i)) out.emplace_back(kKeys[i].name);
    }
    return out;
}

}  // namespace brimvale::platform
