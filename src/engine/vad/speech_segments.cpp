/*
 * Audio is scored in whole frames, strictly in order, and the scores drive a state machine that
 * collects the segments. Order matters twice: the model's recurrent state passes from frame to
 * frame, and the machine counts consecutive frames. The session overload only wraps ONNX Runtime
 * in a scorer and hands it to the general loop, which owns the input window and the state.
 * segments_from_probabilities feeds the same machine with ready scores, so both ways follow the
 * same segment rules.
 */
#include "engine/vad/speech_segments.hpp"

#include "engine/inference/onnx_session.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace brimvale::engine::vad {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::vad";
constexpr double kRate = static_cast<double>(kVadSampleRate);

// Onset and Hangover are provisional: Onset can fall back to Silence without leaving a segment,
// and Hangover can return to Speech without ending one.
enum class Phase { Silence, Onset, Speech, Hangover };

// The frame-by-frame machine; one per detection.
class SpeechMachine {
public:
    SpeechMachine(float threshold, std::size_t n) : threshold_(threshold), n_(n) {}

    void frame(std::size_t j, float p) {
        // NaN would fail the threshold test anyway, but positive infinity would pass as speech.
        if (!std::isfinite(p)) {
            log::warn(kLogTarget, "VAD: non-finite probability ({}) at chunk {}, treating as silence", p, j);
            p = 0.0f;
        }
        const bool speech = p >= threshold_;
        switch (phase_) {
            case Phase::Silence:
                if (speech) {
                    phase_ = Phase::Onset;
                    // The onset frame counts as the first of the two, so one more speech frame
                    // confirms it.
                    count_ = 1;
                    onset_ = j;
                }
                break;
            case Phase::Onset:
                if (!speech) {
                    log::debug(kLogTarget, "VAD: false onset rejected at {:.2f}s (only {} of {} frames)",
                               seconds(j * kVadFrame), count_, kConfirmFrames);
                    phase_ = Phase::Silence;
                } else if (++count_ >= kConfirmFrames) {
                    // An onset at frame 30 starts the segment at 20 * 512 = 10,240; an onset at
                    // frame 10 or earlier starts it at 0, as the unsigned difference must not go
                    // below zero.
                    start_ = (onset_ > kPrerollFrames ? onset_ - kPrerollFrames : 0) * kVadFrame;
                    log::debug(kLogTarget, "VAD: speech confirmed at {:.2f}s after {} frames (prefill from {:.2f}s)",
                               seconds(j * kVadFrame), count_, seconds(start_));
                    phase_ = Phase::Speech;
                }
                break;
            case Phase::Speech:
                if (!speech) {
                    phase_ = Phase::Hangover;
                    count_ = 1;
                }
                break;
            case Phase::Hangover:
                if (speech) {
                    // The pause counted so far is forgotten; the next one begins again at 1.
                    phase_ = Phase::Speech;
                } else if (++count_ >= kHangoverFrames) {
                    // The end includes the hangover itself: if frames 41 to 55 are silent, the
                    // segment ends at 56 * 512 = 28,672, some 0.48 s after the last speech frame.
                    const std::uint64_t end = (j + 1) * kVadFrame;
                    segments_.push_back({start_, end});
                    log::debug(kLogTarget, "VAD: speech end at {:.2f}s after {}f hangover (segment {:.2f}s-{:.2f}s)",
                               seconds(end), kHangoverFrames, seconds(start_), seconds(end));
                    phase_ = Phase::Silence;
                }
                break;
        }
    }

    std::vector<SpeechSegment> finish() {
        // A segment still open runs to the last sample, including a tail too short for a frame. An
        // unconfirmed onset is dropped.
        if (phase_ == Phase::Speech || phase_ == Phase::Hangover) segments_.push_back({start_, n_});
        log::debug(kLogTarget, "VAD: detected {} speech segments in {:.1f}s audio", segments_.size(), seconds(n_));
        // The list is moved out, so a machine serves one detection and finish comes last.
        return std::move(segments_);
    }

private:
    static double seconds(std::uint64_t samples) { return static_cast<double>(samples) / kRate; }

    float threshold_;
    std::uint64_t n_;
    Phase phase_ = Phase::Silence;
    // Shared by Onset and Hangover, which works because entering either phase resets it to 1.
    std::uint32_t count_ = 0;
    std::uint64_t onset_ = 0;
    std::uint64_t start_ = 0;
    std::vector<SpeechSegment> segments_;
};

}  // namespace

std::vector<SpeechSegment> segments_from_probabilities(std::span<const float> probabilities, std::size_t n,
                                                       float threshold) {
    SpeechMachine machine(threshold, n);
    for (std::size_t j = 0; j < probabilities.size(); ++j) machine.frame(j, probabilities[j]);
    return machine.finish();
}

AppResult<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples, float threshold,
                                                             const FrameScorer& score) {
    const std::size_t n = samples.size();
    // Audio shorter than one frame gives no segments and the scorer is not called.
    if (n < kVadFrame) return std::vector<SpeechSegment>{};
    SpeechMachine machine(threshold, n);
    std::array<float, kVadContext + kVadFrame> input{};
    // Context and state start at zero for each detection, so nothing carries over from earlier
    // audio.
    std::array<float, kVadStateSize> state{};
    // Division drops the remainder: 1,300 samples make 2 frames and the last 276 are not scored.
    const std::size_t frames = n / kVadFrame;
    for (std::size_t j = 0; j < frames; ++j) {
        // The context (the previous frame's last 64 samples) stays at the front.
        std::copy_n(samples.data() + j * kVadFrame, kVadFrame, input.begin() + kVadContext);
        auto p = score(input, state);
        // An error discards the segments found so far; no partial list is returned.
        if (!p) return tl::unexpected(AppError::engine(p.error()));
        machine.frame(j, *p);
        // This must follow the scoring, which still needs the old context at the front.
        std::copy(input.end() - kVadContext, input.end(), input.begin());
    }
    return machine.finish();
}

AppResult<std::vector<SpeechSegment>> detect_speech_segments(Ort::Session& session, std::span<const float> samples,
                                                             float threshold) {
    static constexpr std::array<std::int64_t, 2> kInputShape{1, kVadContext + kVadFrame};
    static constexpr std::array<std::int64_t, 3> kStateShape{2, 1, 128};
    static constexpr std::array<std::int64_t, 1> kSrShape{1};
    // The order fixes the indices used below: 0 is the probability, 1 the next state.
    static constexpr const char* kOutputs[] = {"output", "stateN"};
    std::array<std::int64_t, 1> sr{kVadSampleRate};

    auto scorer = [&](std::span<float> input, std::span<float> state) -> tl::expected<float, std::string> {
        Ort::Value input_tensor{nullptr}, state_tensor{nullptr}, sr_tensor{nullptr};
        if (auto ok = inference::onnx::ort_call([&] { input_tensor = inference::onnx::tensor_f32(input, kInputShape); }); !ok) {
            return tl::unexpected(fmt::format("VAD input tensor error: {}", ok.error()));
        }
        if (auto ok = inference::onnx::ort_call([&] { sr_tensor = inference::onnx::tensor_i64(sr, kSrShape); }); !ok) {
            return tl::unexpected(fmt::format("VAD sr tensor error: {}", ok.error()));
        }
        if (auto ok = inference::onnx::ort_call([&] { state_tensor = inference::onnx::tensor_f32(state, kStateShape); }); !ok) {
            return tl::unexpected(fmt::format("VAD state tensor error: {}", ok.error()));
        }
        const inference::onnx::NamedInput inputs[] = {{"input", &input_tensor}, {"state", &state_tensor}, {"sr", &sr_tensor}};
        auto ran = inference::onnx::run_session(session, inputs, kOutputs);
        if (!ran) return tl::unexpected(fmt::format("VAD inference error: {}", ran.error()));
        auto output = inference::onnx::read_f32((*ran)[0]);
        if (!output || output->values.empty()) {
            return tl::unexpected(
                fmt::format("VAD output extract error: {}", output ? std::string("empty output") : output.error()));
        }
        auto next = inference::onnx::read_f32((*ran)[1]);
        if (!next) return tl::unexpected(fmt::format("VAD stateN extract error: {}", next.error()));
        // The length is checked before the copy because `state` has room for exactly kVadStateSize
        // values, and a longer output would write past it.
        if (next->values.size() != kVadStateSize) {
            return tl::unexpected(
                fmt::format("VAD stateN length mismatch: expected {}, got {}", kVadStateSize, next->values.size()));
        }
        // Written into the loop's own buffer, which is how the next frame receives the state.
        std::copy(next->values.begin(), next->values.end(), state.begin());
        return output->values.front();
    };
    // Three arguments starting with the samples select the general overload, so this is not a
    // recursive call.
    return detect_speech_segments(samples, threshold, scorer);
}

}  // namespace brimvale::engine::vad
