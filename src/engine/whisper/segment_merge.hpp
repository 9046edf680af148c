#pragma once
// Joins the raw segments of one Whisper run into the final text: a segment
// that restates the previous one is dropped, words that repeat the end of the
// previous segment are cut from the start of the next, and one repeated block
// of trailing sentences is removed from the text.
// Log target `brimvale_lib::engine::whisper::inference`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::whisper {

struct RawWhisperSegment {
    std::string text;
    std::int64_t t0 = 0;  // hundredths of a second
    std::int64_t t1 = 0;
    float no_speech_prob = 0.0f;
};

// Overlaps of 3 to 8 words are trimmed; shorter ones are left alone.
inline constexpr std::size_t kMinOverlapWords = 3;
inline constexpr std::size_t kMaxOverlapWords = 8;

struct MergedSegments {
    std::string text;  // after the trailing-repetition removal
    nlohmann::json segments = nlohmann::json::array();
    std::size_t dropped = 0;  // whole segments dropped as duplicates
};

// `next` without the leading words that repeat the last words of `previous`
// (case-insensitive, longest overlap first); `next` unchanged when none match.
std::string trim_boundary_overlap(const std::vector<std::string>& previous, std::string_view next);

MergedSegments merge_whisper_segments(const std::vector<RawWhisperSegment>& raw);

}  // namespace brimvale::engine::whisper
