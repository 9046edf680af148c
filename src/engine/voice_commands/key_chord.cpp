/*
 * Turns the text of a key combination into key presses and releases and injects them.
 * parse_key_chord splits the text at "+" and fills a KeyChord, chord_inputs lays that out as an
 * ordered list of virtual-key codes, and send_key_chord translates each code to the platform's key
 * word and sends it. Parsing finishes before the first input goes out, so a text that cannot be
 * parsed presses nothing. No state is kept between calls.
 */
#include "engine/voice_commands/key_chord.hpp"

#include "text/unicode_text.hpp"
#include "platform/keys.hpp"

#include <fmt/format.h>

#include <array>

namespace brimvale::engine::voice_commands {
namespace {

// F1 is 112; F<n> is 111 + n.
constexpr std::uint8_t kVkBeforeF1 = 111;
constexpr unsigned kHighestFunctionKey = 24;

struct NamedKey {
    std::string_view name;
    std::uint8_t vk;
};

// Names must be lower case, since pieces are lowered before the lookup and compared exactly.
constexpr std::array<NamedKey, 28> kNamedKeys = {{
    {"tab", 9},        {"backspace", 8},   {"enter", 13},     {"return", 13},       {"esc", 27},
    {"escape", 27},    {"space", 32},      {"spacebar", 32},  {"pgup", 33},         {"pageup", 33},
    {"page_up", 33},   {"pgdn", 34},       {"pagedown", 34},  {"page_down", 34},    {"end", 35},
    {"home", 36},      {"left", 37},       {"arrowleft", 37}, {"up", 38},           {"arrowup", 38},
    {"right", 39},     {"arrowright", 39}, {"down", 40},      {"arrowdown", 40},    {"ins", 45},
    {"insert", 45},    {"del", 46},        {"delete", 46},
}};

// Accepts "f1" to "f24": "f4" gives 111 + 4 = 115. "f0", "f25" and "f5x" name no key.
std::optional<std::uint8_t> function_key(std::string_view piece) {
    if (piece.size() < 2 || piece[0] != 'f') return std::nullopt;
    unsigned number = 0;
    for (char c : piece.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checking the limit after each digit also keeps a long run of digits from overflowing
        // number.
        if (number > kHighestFunctionKey) return std::nullopt;
    }
    if (number == 0) return std::nullopt;
    return static_cast<std::uint8_t>(kVkBeforeF1 + number);
}

// Virtual-key codes of letters and digits equal their upper-case ASCII codes, so "t" gives 84 and
// "5" gives 53. A lone "f" is taken as the letter here, before function keys are tried.
std::optional<std::uint8_t> key_code(std::string_view piece) {
    if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z') return static_cast<std::uint8_t>(piece[0] - 'a' + 'A');
    if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9') return static_cast<std::uint8_t>(piece[0]);
    if (auto f = function_key(piece)) return f;
    for (const auto& named : kNamedKeys) {
        if (named.name == piece) return named.vk;
    }
    return std::nullopt;
}

// Sets the modifier `piece` names; false when it names none.
bool set_modifier(KeyChord& chord, std::string_view piece) {
    // Each assignment yields true, so one statement both sets the flag and reports the match.
    // Naming a modifier twice changes nothing.
    if (piece == "ctrl" || piece == "control") return chord.ctrl = true;
    if (piece == "alt" || piece == "option") return chord.alt = true;
    if (piece == "shift") return chord.shift = true;
    if (piece == "win" || piece == "cmd" || piece == "meta" || piece == "super") return chord.win = true;
    return false;
}

}  // namespace

std::optional<KeyChord> parse_key_chord(std::string_view text) {
    KeyChord chord;
    bool have_key = false;
    std::size_t start = 0;
    // The bound includes text.size() so that an empty text or one ending in "+" gets a last, empty
    // piece, which is skipped. "Alt + F4" yields "alt" and "f4", hence alt set and key 115.
    while (start <= text.size()) {
        const auto plus = text.find('+', start);
        const auto raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        const std::string piece = text::to_lower(text::trim(raw));
        if (!piece.empty() && !set_modifier(chord, piece)) {
            const auto code = key_code(piece);
            // An unknown name or a second key rejects the whole text, so "a+b" is refused rather
            // than sent in part.
            if (!code || have_key) return std::nullopt;
            chord.key = *code;
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Modifiers alone, as in "ctrl+shift", are not a combination.
    if (!have_key) return std::nullopt;
    return chord;
}

// Ctrl+Shift+T gives 17 down, 16 down, 84 down, 84 up, 16 up, 17 up. The modifiers must enclose
// the key for the target to see them held. The chord must already have a key, as parse_key_chord
// ensures.
std::vector<std::pair<std::uint8_t, bool>> chord_inputs(const KeyChord& chord) {
    std::vector<std::pair<std::uint8_t, bool>> inputs;
    const std::array<std::pair<bool, std::uint8_t>, 4> modifiers = {{
        {chord.ctrl, kVkCtrl}, {chord.alt, kVkAlt}, {chord.shift, kVkShift}, {chord.win, kVkLeftWin}}};
    for (const auto& [named, vk] : modifiers) {
        if (named) inputs.emplace_back(vk, true);
    }
    inputs.emplace_back(chord.key, true);
    inputs.emplace_back(chord.key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        if (it->first) inputs.emplace_back(it->second, false);
    }
    return inputs;
}

tl::expected<void, std::string> send_key_chord(platform::InputInjector& input, std::string_view target) {
    const auto chord = parse_key_chord(target);
    if (!chord) return tl::unexpected(fmt::format("voice_commands: unparseable key combo \"{}\"", target));

    // The whole combination goes out or none of it stays pressed: a failed
    // input releases what was already pressed, newest first.
    std::vector<std::string_view> pressed;
    for (const auto& [vk, down] : chord_inputs(*chord)) {
        const auto word = platform::key_word_of(vk);
        const auto sent = word ? (down ? input.key_down(*word) : input.key_up(*word))
                               : platform::Result<void>(platform::fail("no key for this code"));
        if (!sent) {
            // Results are ignored here, so one failed release does not stop the others.
            for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)input.key_up(*it);
            return tl::unexpected(fmt::format("voice_commands: send_key_chord failed for \"{}\"", target));
        }
        if (down) {
            pressed.push_back(*word);
        } else {
            // A key leaves the list only after its release succeeded; if the release fails, the
            // loop above tries it once more.
            std::erase(pressed, *word);
        }
    }
    return {};
}

}  // namespace brimvale::engine::voice_commands
