/*
 * Measures how long one speech model takes to load and to decode one clip, and returns the figures
 * with the decoded text as a JSON report. All outside effects, from the clock and file reads to
 * the model loader, come through the services argument, so the measurement can run on substitutes.
 * The steps run strictly in order, and the first failure ends the run with its message as the
 * report.
 */
#include "headless/bench_child.hpp"

#include "engine/diagnostics/sample_audio.hpp"
#include "text/unicode_text.hpp"
#include "headless/headless_args.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::headless {
namespace {

namespace diag = engine::diagnostics;

// Two bytes per frame: the benchmark clip is 16-bit mono.
constexpr std::size_t kMonoPcm16FrameBytes = 2;

std::string concatenated(const std::vector<std::string>& segments) {
    std::string text;
    for (const auto& s : segments) text += s;
    return text;
}

}  // namespace

Report bench_report(const std::vector<std::string>& argv, const HeadlessServices& services) {
    auto parsed = parse_bench_args(argv);
    if (!parsed) return tl::unexpected(parsed.error());
    const BenchArgs& args = *parsed;
    // ggml reads its device list when it first loads: before the model.
    if (args.device.is_vulkan()) services.set_env(kVisibleDevicesVariable, *args.device.vulkan_index);

    auto bytes = services.read_file(args.audio_path);
    if (!bytes) return tl::unexpected(fmt::format("read audio {}: {}", args.audio_path, bytes.error()));
    // A file holding only the header is refused too. The test also keeps the subspan below within
    // the buffer, since an offset past its end is undefined.
    if (bytes->size() <= kCanonicalWavHeaderBytes) {
        return tl::unexpected(fmt::format("audio file too short: {}", args.audio_path));
    }
    const std::vector<float> samples = diag::pcm16_first_channel_to_f32(
        std::span<const std::uint8_t>(*bytes).subspan(kCanonicalWavHeaderBytes), kMonoPcm16FrameBytes);
    if (samples.empty()) return tl::unexpected(std::string("audio decoded to empty PCM"));

    const ModelOptions model_options{args.device.is_vulkan(), args.flash_attn && args.device.is_vulkan()};
    const auto load_start = services.now();
    auto model = services.load_model(args.model_path, model_options);
    if (!model) return tl::unexpected(fmt::format("load model {}: {}", args.model_path, model.error()));
    const std::uint64_t load_ms = elapsed_ms(load_start, services.now());

    DecodeOptions options;
    options.threads = services.threads;
    options.language = whisper_language(args.lang);
    options.single_segment = float(samples.size()) / float(diag::kSampleRate) < kSingleSegmentLimitSec;

    {
        // Decodes once without timing, so that first-use costs stay out of runs_ms. The block ends
        // the life of this state before the timed runs begin.
        auto warmup = (*model)->create_state();
        if (!warmup) return tl::unexpected(fmt::format("create_state (warmup): {}", warmup.error()));
        if (auto done = (*warmup)->decode(samples, options); !done) {
            return tl::unexpected(fmt::format("warmup inference: {}", done.error()));
        }
    }

    std::vector<std::uint64_t> runs_ms;
    std::string text;
    for (std::uint32_t run = 0; run < args.runs; ++run) {
        auto state = (*model)->create_state();
        if (!state) return tl::unexpected(fmt::format("create_state: {}", state.error()));
        // The clock starts after the state is made and is read again before the texts are
        // collected, so each figure covers the decoding alone.
        const auto start = services.now();
        if (auto done = (*state)->decode(samples, options); !done) {
            return tl::unexpected(fmt::format("inference: {}", done.error()));
        }
        runs_ms.push_back(elapsed_ms(start, services.now()));
        text = concatenated((*state)->segment_texts());
    }

    // Sorts a copy, so runs_ms is reported in the order the runs happened. With an even count the
    // median is the upper middle value: runs of 120 and 100 sort to 100, 120, and index 2 / 2 = 1
    // gives 120. parse_bench_args guarantees at least one run, so the index is valid.
    std::vector<std::uint64_t> sorted = runs_ms;
    std::sort(sorted.begin(), sorted.end());
    return nlohmann::json{
        {"chars", text::char_count(text)},
        {"lang", args.lang},
        {"load_ms", load_ms},
        {"median_ms", sorted[sorted.size() / 2]},
        {"runs_ms", runs_ms},
        {"text", text},
    };
}

void run_bench_child(const std::vector<std::string>& args) {
    print_report_and_exit(bench_report(args, real_headless_services()));
}

}  // namespace brimvale::headless
