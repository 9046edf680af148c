/*
 * Types text through an InputInjector in two ways. unicode_strategy sends lines in chunks with an
 * Enter between them; keyboard_strategy sends one character at a time, as a key stroke where
 * key_for_ascii knows one and as injected text otherwise. Both count progress in code points and
 * ask check_stop between sends. On a stop, that count goes into the caller's TypingStopped, and
 * run_insertion uses it to find the text still untyped.
 */
#include "text_insertion/key_strategies.hpp"

#include "log/log.hpp"
#include "platform/keys.hpp"
#include "text_insertion/insertion_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brimvale::text_insertion {
namespace {

using namespace std::chrono_literals;

// The keyboard strategy paces per-key injection: 5 ms after every 10th key.
constexpr std::size_t kKeyboardPaceEvery = 10;
constexpr auto kKeyboardPace = 5ms;

struct ClassCounts {
    std::size_t ascii = 0, cyrillic = 0, cjk = 0, emoji = 0, other = 0;
};

// Feeds the debug line only. Each code point lands in exactly one class, so the counts add up to
// the text length; an accented Latin letter such as U+00E9 counts as other.
ClassCounts classify(const std::u32string& cps) {
    ClassCounts c;
    for (char32_t cp : cps) {
        if (cp < 0x80) ++c.ascii;
        else if (cp >= 0x400 && cp <= 0x52F) ++c.cyrillic;
        else if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                 (cp >= 0x4E00 && cp <= 0x9FFF))
            ++c.cjk;
        else if ((cp >= 0x2600 && cp <= 0x26FF) || (cp >= 0x2700 && cp <= 0x27BF) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                 (cp >= 0x1F680 && cp <= 0x1F6FF) || (cp >= 0x1F900 && cp <= 0x1F9FF))
            ++c.emoji;
        else ++c.other;
    }
    return c;
}

// The key word that types an ASCII character without Shift, and whether Shift
// is needed; nothing when no key of the layout-independent word list makes it
// (punctuation goes through the Unicode path, which finds its key itself).
struct KeyStroke {
    // Names the unshifted key: "Q" is stored as "q" with shift set.
    std::string word;
    bool shift = false;
};

std::optional<KeyStroke> key_for_ascii(char32_t c) {
    if (c >= 'a' && c <= 'z') return KeyStroke{std::string(1, static_cast<char>(c)), false};
    if (c >= 'A' && c <= 'Z') return KeyStroke{std::string(1, static_cast<char>(c - 'A' + 'a')), true};
    if (c >= '0' && c <= '9') return KeyStroke{std::string(1, static_cast<char>(c)), false};
    if (c == ' ') return KeyStroke{"space", false};
    if (c == '\t') return KeyStroke{"tab", false};
    return std::nullopt;
}

// One stroke with Shift around it when needed; the releases are sent even
// when a press failed, so no key is left down.
bool send_stroke(platform::InputInjector& input, const KeyStroke& stroke) {
    bool ok = true;
    if (stroke.shift) ok = input.key_down("shift").has_value();
    // Skipped when the Shift press failed, since the key alone would type the lower-case letter.
    if (ok) ok = input.key_down(stroke.word).has_value();
    const bool up = input.key_up(stroke.word).has_value();
    bool shift_up = true;
    if (stroke.shift) shift_up = input.key_up("shift").has_value();
    return ok && up && shift_up;
}

// Asks `stop`; on a reason fills `stopped` and answers the error.
std::optional<AppError> check_stop(const StopCheck& stop, TypingStopped* stopped, std::size_t typed, std::size_t total) {
    // Calling an empty std::function throws, so an absent check means typing is not stopped.
    if (!stop) return std::nullopt;
    auto reason = stop();
    if (!reason) return std::nullopt;
    if (stopped) *stopped = {typed, *reason};
    return typing_stopped_error(*reason, typed, total);
}

}  // namespace

// The Cancelled code matters to run_insertion, which treats an error as a stop only when it
// carries that code and a reason was recorded.
AppError typing_stopped_error(const std::string& reason, std::size_t typed, std::size_t total) {
    return AppError::command(fmt::format("Typing stopped ({}) after {} of {} characters", reason, typed, total))
        .with_code(ErrorCode::Cancelled);
}

// The lower bound of 1 keeps unicode_strategy finite: its chunk loop advances by this value and
// would never end with 0.
std::uint64_t clamp_chunk_size(std::uint64_t configured) { return std::clamp<std::uint64_t>(configured, 1, kMaxChunkSize); }

// Returns false both when vk has no key word and when the injection fails, so callers cannot tell
// the two apart.
bool send_key_tap(platform::InputInjector& input, std::uint8_t vk) {
    const auto word = platform::key_word_of(vk);
    if (!word) return false;
    return input.key_tap(*word).has_value();
}

bool send_unicode_tap(platform::InputInjector& input, char32_t code_point) {
    const std::u32string one(1, code_point);
    return input.type_text(to_utf8(one)).has_value();
}

// Returns the code points sent, newlines included. With a chunk size of 2, "abc\nd" goes out as
// "ab", "c", Enter, "d" and the result is 5.
AppResult<std::uint64_t> unicode_strategy(platform::InputInjector& input, InsertionClock& clock, std::string_view text,
                                          const SettingsSnapshot& config, const StopCheck& stop,
                                          TypingStopped* stopped) {
    const std::uint64_t chunk = clamp_chunk_size(config.get_u64("insert_chunk_size", kDefaultChunkSize));
    const auto delay = std::chrono::milliseconds(config.get_u64("insert_chunk_delay_ms", kDefaultChunkDelayMs));
    const std::u32string cps = to_code_points(text);
    if (log::enabled(log::Level::Debug)) {
        const auto c = classify(cps);
        log::debug(kLog,
                   "Unicode insertion: {} chars (ASCII:{}, Cyrillic:{}, CJK:{}, Emoji:{}, Other:{}), chunk_size={}, delay={}ms",
                   cps.size(), c.ascii, c.cyrillic, c.cjk, c.emoji, c.other, chunk, delay.count());
    }

    std::vector<std::u32string_view> lines;
    std::u32string_view rest(cps);
    // Adds at least one line, so an empty text sends nothing and returns 0. A final newline leaves
    // an empty last line, which is what makes its Enter go out. The lines are views into cps,
    // which must stay unchanged while they are used.
    for (;;) {
        const auto nl = rest.find(U'\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::u32string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    std::uint64_t count = 0;
    for (std::size_t li = 0; li < lines.size(); ++li) {
        if (li > 0) {
            // Asked before the Enter, while count holds exactly what has been sent; a stop here
            // leaves the newline in the untyped rest.
            if (auto e = check_stop(stop, stopped, count, cps.size())) return tl::unexpected(*e);
            if (!send_key_tap(input, kVkReturn)) {
                return tl::unexpected(AppError::command("SendInput (Enter) failed for newline"));
            }
            ++count;
            clock.sleep(delay);
        }
        const auto line = lines[li];
        for (std::size_t start = 0, j = 0; start < line.size(); start += chunk, ++j) {
            const auto piece = line.substr(start, chunk);
            if (auto e = check_stop(stop, stopped, count, cps.size())) return tl::unexpected(*e);
            if (auto r = input.type_text(to_utf8(piece)); !r) {
                log::debug(kLog, "Unicode chunk {} failed: {}", j, r.error());
                return tl::unexpected(
                    AppError::command(fmt::format("SendInput failed for chunk {} (GetLastError may have details)", j)));
            }
            // Grows by the piece's real length, as the last piece of a line may be shorter than
            // chunk.
            count += piece.size();
            // No pause follows the last piece of a line; between lines the pause comes after the
            // Enter.
            if (start + chunk < line.size()) clock.sleep(delay);
        }
    }
    return count;
}

AppResult<std::uint64_t> keyboard_strategy(platform::InputInjector& input, InsertionClock& clock,
                                           std::string_view text, const StopCheck& stop, TypingStopped* stopped) {
    const std::u32string cps = to_code_points(text);
    log::debug(kLog, "Keyboard insertion: {} chars", cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        // Asked at i = 0, 10, 20 and so on, so up to ten characters may still go out after a stop
        // is requested. At that point characters 0 to i - 1 have been sent, which makes i the
        // typed count.
        if (i % kKeyboardPaceEvery == 0) {
            if (auto e = check_stop(stop, stopped, i, cps.size())) return tl::unexpected(*e);
        }
        const char32_t c = cps[i];
        // Handled first because key_for_ascii has no stroke for a newline, which would otherwise
        // be injected as text instead of pressing Enter.
        if (c == U'\n') {
            if (!send_key_tap(input, kVkReturn)) {
                return tl::unexpected(AppError::command(fmt::format("SendInput (Enter) failed at char {}", i)));
            }
        } else if (auto stroke = c < 0x80 ? key_for_ascii(c) : std::nullopt) {
            if (!send_stroke(input, *stroke)) {
                return tl::unexpected(AppError::command(fmt::format("SendInput (keyboard) failed at char {}", i)));
            }
        } else if (!send_unicode_tap(input, c)) {
            // A character above U+FFFF is one injection here: the X11 path has
            // no surrogate halves to send.
            return tl::unexpected(AppError::command("SendInput (unicode fallback in keyboard strategy) failed"));
        }
        // Pauses after i = 9, 19 and so on, right before the next stop check, so a stop requested
        // during the pause takes effect before another key is sent.
        if (i % kKeyboardPaceEvery == kKeyboardPaceEvery - 1) clock.sleep(kKeyboardPace);
    }
    return static_cast<std::uint64_t>(cps.size());
}

}  // namespace brimvale::text_insertion
