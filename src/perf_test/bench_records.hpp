#pragma once
// The pieces both axes of the performance test share: the clip (BenchAudio),
// the measured device (BenchDevice), the result records, the progress event,
// the median and the classification of a failed run.

#include "errors/app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "perf_test/bench_services.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::perf_test {

using Json = nlohmann::json;

// The reference text and language of the built-in clip.
inline constexpr std::string_view kBuiltinClipReference =
    "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";
inline constexpr std::string_view kBuiltinClipLanguage = "en";

inline constexpr std::string_view kAxisDevices = "devices";
inline constexpr std::string_view kAxisModels = "models";

// Progress stages and their percentages.
inline constexpr std::uint64_t kPercentLoading = 0;
inline constexpr std::uint64_t kPercentWarmup = 33;
inline constexpr std::uint64_t kPercentMeasuring = 66;
inline constexpr std::uint64_t kPercentDone = 100;

// Characters of a recognised text quoted in a run's log line.
inline constexpr std::size_t kLoggedTextChars = 80;

struct BenchAudio {
    engine::audio::SharedAudio samples;  // mono, 16 kHz, shared by every run
    std::optional<std::string> reference_text;
    std::optional<std::string> language;
    float duration_sec = 0.0f;
};

struct BenchDevice {
    std::string label;
    std::string accelerator;
    std::string device_id;
    bool is_discrete = false;
};

// The built-in clip without `audio_path`; otherwise the file, read whole and
// decoded (no reference, no language). Errors: "perf_test: failed to read
// audio <path>: <why>" and those of load_sample_wav.
AppResult<BenchAudio> load_bench_audio(const BenchServices& services, const std::optional<std::string>& audio_path);

Json bench_success_record(std::string_view axis, const BenchDevice& device, const std::string& model_id,
                          const BenchAudio& audio, std::uint64_t load_ms, std::uint64_t transcribe_ms,
                          std::uint64_t output_chars, std::optional<float> wer, const std::string& text);
Json bench_failure_record(std::string_view axis, const BenchDevice& device, const std::string& model_id,
                          const BenchAudio& audio, std::uint64_t load_ms, std::string_view verdict);

void emit_bench_progress(const BenchServices& services, std::string_view axis, const std::string& label,
                         std::size_t index, std::size_t total, std::string_view stage, std::uint64_t percent);

// Median of run times sorted ascending: 0 for none, the middle one, or the
// two middle ones' sum halved in integer arithmetic.
std::uint64_t median_ms(const std::vector<std::uint64_t>& sorted);

// "oom" when the lower-cased error text holds "memory", "oom" or "allocat";
// "transcribe_failed" otherwise.
std::string classify_run_error(std::string_view error_text);

// The word error rate against the clip's reference; nothing without one or
// when not finite.
std::optional<float> bench_wer(const BenchAudio& audio, const std::string& text);

// A float as a JSON number, or null when not finite.
Json finite_or_null(float value);

}  // namespace brimvale::perf_test
