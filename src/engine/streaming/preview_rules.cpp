/*
 * Turns a tick's latency, the stored noise floor and the committed text into the preview's next
 * wait, quiet level, shown text and prompt, keeping no state between calls.
 */
#include "engine/streaming/preview_rules.hpp"

#include "text/unicode_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimvale::engine::streaming {
namespace {

namespace ut = text;

// The last `count` characters of `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t count) {
    const auto chars = ut::decode(text);
    if (chars.size() <= count) return text;
    // Cuts at the offset of a decoded character, so a multi-byte character is never split.
    return text.substr(chars[chars.size() - count].offset);
}

}  // namespace

std::uint64_t next_preview_interval_ms(std::uint64_t latency_ms) {
    // Checked first because latency_ms * 3 would wrap around. A tick of 400 ms gives 600; one of
    // 300 gives 450, raised to 500.
    if (latency_ms > std::numeric_limits<std::uint64_t>::max() / 3) return std::numeric_limits<std::uint64_t>::max();
    return std::max(kMinIntervalMs, latency_ms * 3 / 2);
}

float quiet_threshold(float stored_noise_floor_db) {
    if (stored_noise_floor_db == 0.0f) return kQuietThreshold;
    // A floor of -60 dB is an amplitude of 0.001 and is used; -40 dB is 0.01 and is capped at
    // 0.002.
    return std::min(std::pow(10.0f, stored_noise_floor_db / 20.0f), kQuietThreshold);
}

std::string preview_display_tail(std::string_view committed) {
    const std::string_view tail = last_chars(committed, kDisplayTailChars);
    if (tail.size() == committed.size()) return std::string(committed);
    const auto space = tail.find(' ');
    return std::string(space == std::string_view::npos ? tail : tail.substr(space + 1));
}

std::string preview_prompt(std::string_view committed, std::string_view custom_words) {
    const std::string_view tail = last_chars(committed, kPromptTailChars);
    if (custom_words.empty()) return std::string(tail);
    if (committed.empty()) return std::string(custom_words);
    std::string prompt(custom_words);
    prompt += ' ';
    prompt += tail;
    return prompt;
}

}  // namespace brimvale::engine::streaming
