/*
 * Speech segments found by the model decide which samples are copied into a new vector; the input
 * span is never altered. Both entry points detect inside the session callback, drop segments that
 * are too short, and cut only after the callback has returned. They treat failure differently:
 * apply_vad passes errors on, while remove_internal_silence answers nothing, which its caller
 * reads as no change.
 */
#include "engine/vad/silence_removal.hpp"

#include "engine/vad/vad_model.hpp"
#include "log/log.hpp"

#include <algorithm>

namespace brimvale::engine::vad {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::vad";

void append(std::vector<float>& out, std::span<const float> samples, std::uint64_t from, std::uint64_t to) {
    // An empty or reversed range adds nothing. The upper bound is not checked here, so callers
    // clamp `to` to the sample count.
    if (to > from) out.insert(out.end(), samples.begin() + from, samples.begin() + to);
}

// Detection on the loaded session of `vad`; nothing without one.
std::optional<AppResult<std::vector<SpeechSegment>>> detect_with_loaded_model(VadSession& vad,
                                                                              std::span<const float> samples,
                                                                              float threshold) {
    // Stays empty if the callback never runs, which keeps a missing session apart from a detection
    // that failed.
    std::optional<AppResult<std::vector<SpeechSegment>>> found;
    vad.with_session([&](Ort::Session& session) { found = detect_speech_segments(session, samples, threshold); });
    return found;
}

}  // namespace

std::vector<SpeechSegment> keep_long_segments(std::vector<SpeechSegment> segments,
                                              std::uint32_t min_speech_duration_ms) {
    const std::uint64_t min_len = static_cast<std::uint64_t>(min_speech_duration_ms) * kSamplesPerMs;
    // A segment of exactly the minimum stays: 250 ms is 4,000 samples, and only shorter ones go.
    // The unsigned difference relies on end not lying before start.
    std::erase_if(segments, [&](const SpeechSegment& s) { return s.end - s.start < min_len; });
    return segments;
}

std::vector<float> trim_to_segments(std::span<const float> samples, const std::vector<SpeechSegment>& segments,
                                    const VadConfig& config) {
    const std::uint64_t n = samples.size();
    // front and back need at least one segment; apply_vad returns before this call when none is
    // left.
    const std::uint64_t first = segments.front().start;
    const std::uint64_t last = segments.back().end;
    std::uint64_t from = 0, to = 0;
    if (config.mode == VadMode::Pad) {
        const std::uint64_t pad = static_cast<std::uint64_t>(config.padding_ms) * kSamplesPerMs;
        from = first > pad ? first - pad : 0;
        to = std::min(last + pad, n);
    } else {
        // The comparison keeps the unsigned subtraction from wrapping: speech at 10,000 starts the
        // cut at 5,200, speech at 3,000 starts it at 0.
        from = first > kTrimPreroll ? first - kTrimPreroll : 0;
        to = std::min(last, n);
    }
    // If the segments lie beyond the audio, `to` is clipped below `from`; this makes the result
    // empty instead of an invalid range.
    from = std::min(from, to);
    return {samples.begin() + from, samples.begin() + to};
}

std::optional<std::vector<float>> shorten_pauses(std::span<const float> samples,
                                                 const std::vector<SpeechSegment>& segments) {
    if (segments.size() < 2) return std::nullopt;
    const std::uint64_t n = samples.size();
    std::vector<float> out;
    out.reserve(n);
    bool shortened = false;
    append(out, samples, 0, std::min(segments.front().end, n));
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const std::uint64_t e = std::min(segments[i - 1].end, n);
        // Pre-roll can make a segment start before the previous one ends. With an end of 20,480
        // and a next start of 15,360 the gap becomes zero, and copying resumes at 20,480 so no
        // sample appears twice.
        const std::uint64_t gap_end = std::max(std::min(segments[i].start, n), e);
        // A gap of 25,600 samples keeps 6,400 and loses 19,200, or 1.2 s; one of exactly 24,000 is
        // copied whole.
        if (gap_end - e > kLongPause) {
            append(out, samples, e, e + kKeptPause);
            shortened = true;
        } else {
            append(out, samples, e, gap_end);
        }
        append(out, samples, gap_end, std::max(std::min(segments[i].end, n), e));
    }
    // Silence after the last segment is kept at full length, as is any before the first.
    if (segments.back().end < n) append(out, samples, segments.back().end, n);
    if (!shortened) return std::nullopt;
    return out;
}

AppResult<std::optional<std::vector<float>>> apply_vad(VadSession& vad, std::span<const float> samples,
                                                       const VadConfig& config) {
    if (config.mode == VadMode::Continuous) {
        log::info(kLogTarget, "VAD mode 'continuous' is a no-op in batch mode, returning full audio");
        return std::optional<std::vector<float>>{std::vector<float>(samples.begin(), samples.end())};
    }
    auto found = detect_with_loaded_model(vad, samples, config.threshold);
    if (!found) return tl::unexpected(AppError::model_load("VAD model not loaded"));
    if (!*found) return tl::unexpected(found->error());
    auto kept = keep_long_segments(std::move(**found), config.min_speech_duration_ms);
    // Finding no speech is a success with an empty optional, not an error.
    if (kept.empty()) return std::optional<std::vector<float>>{};
    return std::optional<std::vector<float>>{trim_to_segments(samples, kept, config)};
}

std::optional<std::vector<float>> remove_internal_silence(VadSession& vad, std::span<const float> samples,
                                                          float threshold, std::uint32_t min_speech_duration_ms) {
    auto found = detect_with_loaded_model(vad, samples, threshold);
    if (!found || !*found) return std::nullopt;
    return shorten_pauses(samples, keep_long_segments(std::move(**found), min_speech_duration_ms));
}

}  // namespace brimvale::engine::vad
