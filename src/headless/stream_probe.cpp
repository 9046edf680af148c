/*
 * Measures streaming by replaying a clip through one decoding state. stream_probe_report parses
 * the arguments, loads audio and model, runs one discarded warm-up decode, then the step loop,
 * then one decode of the whole clip to compare with. The order matters because each decode on the
 * state replaces the text segments_text reads, so every text is taken before the next decode. A
 * failure at any stage ends the report with that stage's error.
 */
#include "headless/stream_probe.hpp"

#include "engine/diagnostics/percentile.hpp"
#include "engine/diagnostics/sample_audio.hpp"
#include "engine/transcription/word_prefix.hpp"
#include "text/unicode_text.hpp"
#include "headless/headless_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace brimvale::headless {
namespace {

namespace diag = engine::diagnostics;
namespace ut = text;

constexpr double kMedianPercent = 50.0;
constexpr double kTailPercent = 95.0;
constexpr std::uint64_t kMsPerSecond = 1000;

// Single precision, as in window_samples; at 16000 samples a second, 8000 samples give 0.5.
float seconds_of(std::size_t samples) { return float(samples) / float(diag::kSampleRate); }

// Takes the WAV bytes from the given path or from the built-in clip, and decodes both through the
// same loader.
tl::expected<diag::SampleAudio, std::string> probe_audio(const ProbeArgs& args, const HeadlessServices& services) {
    // Owns the bytes that `wav` only points into, so it must stay alive until load_sample_wav has
    // returned.
    std::vector<std::uint8_t> file;
    std::span<const std::uint8_t> wav;
    if (args.audio_path) {
        auto bytes = services.read_file(*args.audio_path);
        if (!bytes) return tl::unexpected(fmt::format("read audio {}: {}", *args.audio_path, bytes.error()));
        file = std::move(*bytes);
        wav = file;
    } else {
        wav = services.builtin_clip();
    }
    auto audio = diag::load_sample_wav(wav);
    if (!audio) return tl::unexpected(audio.error().display());
    return std::move(*audio);
}

// win_sec is the length really decoded, which is shorter than the configured window while the
// first steps are still filling it.
nlohmann::json step_json(const StepRecord& s) {
    return {
        {"committed_words", s.committed_words},
        {"end_sec", round_secs(seconds_of(s.end))},
        {"hyp", s.hyp},
        {"latency_ms", s.latency_ms},
        {"win_sec", round_secs(seconds_of(s.end - s.start))},
    };
}

// The latencies are sorted once, so that the maximum is the last element and the percentiles get
// ordered input. The average is an integer division: 10 and 11 ms give 10. With no steps, average
// and maximum are 0 instead of a division by zero or a read from an empty vector.
nlohmann::json latency_json(const std::vector<StepRecord>& steps) {
    std::vector<std::uint64_t> sorted;
    for (const auto& s : steps) sorted.push_back(s.latency_ms);
    std::sort(sorted.begin(), sorted.end());
    const std::uint64_t sum = std::accumulate(sorted.begin(), sorted.end(), std::uint64_t{0});
    return {
        {"avg", sorted.empty() ? 0 : sum / sorted.size()},
        {"max", sorted.empty() ? 0 : sorted.back()},
        {"p50", diag::percentile(sorted, kMedianPercent)},
        {"p95", diag::percentile(sorted, kTailPercent)},
    };
}

}  // namespace

std::size_t window_samples(float window_sec) {
    // A fraction of a sample is cut off by the final cast: 0.00005 s is 0.8 samples and gives 0.
    // With a window of 0 the step loop passes an empty slice, which WhisperState::decode refuses.
    const float samples = float(diag::kSampleRate) * window_sec;
    if (!(samples > 0.0f)) return 0;  // negative or NaN
    // Tested before the cast, because converting a float that does not fit the integer type is
    // undefined.
    if (samples >= float(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::size_t>(samples);
}

std::string segments_text(const DecodingState& state) {
    std::string text;
    // Joined without a separator, so spaces between words must come from the segment texts
    // themselves; only the outer ends are trimmed.
    for (const auto& s : state.segment_texts()) text += s;
    return std::string(ut::trim(text));
}

tl::expected<StepLoopResult, std::string> run_step_loop(DecodingState& state, std::span<const float> samples,
                                                        std::size_t step, std::size_t window,
                                                        const DecodeOptions& options, const HeadlessServices& services) {
    StepLoopResult result;
    std::vector<std::string> prev_words;
    std::vector<std::string> prev_committed;
    for (std::size_t pos = step;; pos += step) {
        const std::size_t end = std::min(pos, samples.size());
        const std::size_t start = end < window ? 0 : end - window;
        // Only the decode lies between the two clock readings; splitting and comparing words does
        // not count as latency.
        const auto started = services.now();
        if (auto done = state.decode(samples.subspan(start, end - start), options); !done) {
            return tl::unexpected(fmt::format("inference @ {} samples: {}", end, done.error()));
        }
        const std::uint64_t latency = elapsed_ms(started, services.now());

        std::vector<std::string> words = ut::split_words_owned(segments_text(state));
        // After "the cat sat", the hypothesis "the cat sits down" commits two words. The first
        // step has no predecessor and commits none.
        const std::size_t agreed = engine::transcription::common_word_prefix_len(prev_words, words);
        std::vector<std::string> committed(words.begin(), words.begin() + std::min(agreed, words.size()));
        // One rewrite per step, however many committed words changed.
        if (engine::transcription::common_word_prefix_len(prev_committed, committed) < prev_committed.size()) {
            // Reached when the earlier committed words are no longer a full prefix of the new
            // ones. Going from "the cat" to "the" counts, going from "the cat" to "the cat sat"
            // does not.
            ++result.flicker_rewrites;
        }
        // Built before the two moves below, which empty `words` and `committed`.
        result.steps.push_back({committed.size(), start, end, ut::join_with_spaces(words), latency});
        prev_words = std::move(words);
        prev_committed = std::move(committed);
        // Checked after the decode, so a last partial step is still decoded, and a clip that is an
        // exact multiple of the step gets no extra one.
        if (pos >= samples.size()) break;
    }
    result.last_words = std::move(prev_words);
    return result;
}

Report stream_probe_report(const std::vector<std::string>& argv, const HeadlessServices& services) {
    auto parsed = parse_probe_args(argv);
    if (!parsed) return tl::unexpected(parsed.error());
    const ProbeArgs& args = *parsed;
    // ggml reads its device list when it first loads: before the model.
    if (args.device.is_vulkan()) services.set_env(kVisibleDevicesVariable, *args.device.vulkan_index);

    auto audio = probe_audio(args, services);
    if (!audio) return tl::unexpected(audio.error());
    const std::vector<float>& samples = audio->samples;
    if (samples.empty()) return tl::unexpected(std::string("audio decoded to empty PCM"));

    // Flash attention is passed on only together with the GPU; on the CPU the argument has no
    // effect.
    const ModelOptions model_options{args.device.is_vulkan(), args.flash_attn && args.device.is_vulkan()};
    auto model = services.load_model(args.model_path, model_options);
    if (!model) return tl::unexpected(fmt::format("load model {}: {}", args.model_path, model.error()));
    auto state = (*model)->create_state();
    if (!state) return tl::unexpected(fmt::format("create_state: {}", state.error()));
    // This one state serves the warm-up, every step and the final decode.
    DecodingState& decoder = **state;

    DecodeOptions options;
    options.threads = services.threads;
    options.language = whisper_language(args.lang);
    options.word_timestamps = args.word_timestamps;
    // Word timestamps put each word in a segment of its own, so the single-segment mode has to be
    // off for them.
    options.single_segment = !args.word_timestamps;

    // The text is thrown away: whatever a first decode costs extra stays out of the step
    // latencies.
    if (auto done = decoder.decode(samples, options); !done) {
        return tl::unexpected(fmt::format("warmup inference: {}", done.error()));
    }

    // Multiplied before dividing, to keep precision: 500 ms x 16000 / 1000 = 8000 samples. The
    // lower bound of 1 turns a step of 0 ms into one that still advances.
    const std::size_t step = std::max<std::size_t>(1, std::size_t(args.step_ms) * diag::kSampleRate / kMsPerSecond);
    const std::size_t window = window_samples(args.window_sec);
    auto loop = run_step_loop(decoder, samples, step, window, options, services);
    if (!loop) return tl::unexpected(loop.error());

    if (auto done = decoder.decode(samples, options); !done) {
        return tl::unexpected(fmt::format("oneshot inference: {}", done.error()));
    }
    const std::string oneshot_final = segments_text(decoder);
    // The last step's hypothesis alone, so it covers the last window; text of earlier windows is
    // not added to it.
    const std::string streamed_final = ut::join_with_spaces(loop->last_words);

    nlohmann::json steps = nlohmann::json::array();
    std::uint64_t max_latency = 0;
    std::size_t in_time = 0;
    for (const auto& s : loop->steps) {
        steps.push_back(step_json(s));
        max_latency = std::max(max_latency, s.latency_ms);
        // A latency equal to the step is already too late, here and in keeps_up. With a step of
        // 500 ms, latencies of 300 and 500 give "1/2" and keeps_up false.
        if (s.latency_ms < args.step_ms) ++in_time;
    }
    return nlohmann::json{
        {"clip_sec", round_secs(seconds_of(samples.size()))},
        {"device", args.device_text},
        {"final_matches", ut::equals_ignore_ascii_case(streamed_final, oneshot_final)},
        {"flicker_rewrites", loop->flicker_rewrites},
        {"keeps_up", max_latency < args.step_ms},
        {"keeps_up_steps", fmt::format("{}/{}", in_time, loop->steps.size())},
        {"lang", args.lang},
        {"latency_ms", latency_json(loop->steps)},
        {"model", args.model_path},
        {"n_windows", loop->steps.size()},
        {"oneshot_final", oneshot_final},
        {"step_ms", args.step_ms},
        {"steps", std::move(steps)},
        {"streamed_final", streamed_final},
        {"window_sec", static_cast<double>(args.window_sec)},
    };
}

void run_stream_probe(const std::vector<std::string>& args) {
    print_report_and_exit(stream_probe_report(args, real_headless_services()));
}

}  // namespace brimvale::headless
