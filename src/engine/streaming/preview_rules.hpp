#pragma once
// The small rules of the live preview: its pace, its quiet gate and how much
// of the committed text it shows and feeds back as the prompt.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::engine::streaming {

// Pace: the first wait, the shortest wait, and the budget of one tick;
// three ticks over the budget in a row end the preview.
inline constexpr std::uint64_t kInitialIntervalMs = 500;
inline constexpr std::uint64_t kMinIntervalMs = 500;
inline constexpr std::uint64_t kSlowTickMs = 1000;
inline constexpr std::uint32_t kMaxSlowTicks = 3;
// A tick that has not answered after this long ends the preview.
inline constexpr std::chrono::seconds kTickTimeout{8};
inline constexpr std::uint32_t kMaxFailedTicks = 3;
// No tick on less audio than this.
inline constexpr std::uint64_t kMinWindowMs = 1000;
// Quiet gate: the level below which a check counts as quiet (and the
// stand-in when no noise floor is known), and the quiet checks after which
// the pending text is cleared.
inline constexpr float kQuietThreshold = 0.002f;
inline constexpr std::uint32_t kQuietChecksToSettle = 10;
// The window is moved behind committed words once longer than the first,
// and cut to the last kWindowKeepMs once longer than the second.
inline constexpr std::uint64_t kWindowTrimMs = 15'000;
inline constexpr std::uint64_t kWindowForceTrimMs = 30'000;
inline constexpr std::uint64_t kWindowKeepMs = 15'000;
// Committed words kept: past the cap only the newest kCommittedKeep remain.
inline constexpr std::size_t kCommittedCap = 512;
inline constexpr std::size_t kCommittedKeep = 256;
// Characters of committed text shown, and fed back as the prompt.
inline constexpr std::size_t kDisplayTailChars = 600;
inline constexpr std::size_t kPromptTailChars = 200;

// The wait before the next tick after one that took `latency_ms`: half as
// long again as that tick, so recognition never takes more than two thirds of
// the time, and never below kMinIntervalMs. A latency so large that three
// times it overflows gives the largest wait there is.
std::uint64_t next_preview_interval_ms(std::uint64_t latency_ms);

// The level (RMS) below which a check counts as quiet, from the noise floor as
// stored (the recorder's LevelMeterState::stored_noise_floor_db(); 0.0 =
// never set): kQuietThreshold, or the floor's amplitude when that is lower.
float quiet_threshold(float stored_noise_floor_db);

// The committed text as shown: whole up to kDisplayTailChars characters;
// otherwise its last kDisplayTailChars characters without the cut first word
// (everything up to and including the first space), unless they hold no space.
std::string preview_display_tail(std::string_view committed);

// The prompt of a tick: the last kPromptTailChars characters of the committed
// text, after the custom words and one space when there are custom words.
std::string preview_prompt(std::string_view committed, std::string_view custom_words);

}  // namespace brimvale::engine::streaming
