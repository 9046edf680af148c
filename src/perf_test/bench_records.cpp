/*
 * Loads the clip that a benchmark is measured on and shapes timings into JSON records. A device or
 * model measurement takes the clip from load_bench_audio, reduces its sorted run times with
 * median_ms, scores the text with bench_wer and passes the results to bench_success_record. A run
 * that fails goes to bench_failure_record with a verdict, for instance the one classify_run_error
 * picks. Both kinds of record start from record_base, so they share the same device, model and
 * clip fields. Nothing is remembered between calls.
 */
#include "perf_test/bench_records.hpp"

#include "engine/diagnostics/bench_sample_wav.hpp"
#include "engine/diagnostics/sample_audio.hpp"
#include "text/unicode_text.hpp"
#include "perf_test/word_error_rate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

namespace brimvale::perf_test {
namespace {

namespace diag = engine::diagnostics;

// The decoded samples move into one shared read-only object, so passing the clip to a further run
// does not duplicate the audio.
AppResult<BenchAudio> decoded(std::span<const std::uint8_t> wav) {
    auto sample = diag::load_sample_wav(wav);
    if (!sample) return tl::unexpected(sample.error());
    BenchAudio audio;
    audio.duration_sec = sample->duration_sec;
    audio.samples = std::make_shared<const engine::audio::PreparedAudio>(std::move(sample->samples));
    return audio;
}

Json record_base(std::string_view axis, const BenchDevice& device, const std::string& model_id,
                 const BenchAudio& audio, std::uint64_t load_ms) {
    return Json{
        {"axis", axis},
        {"device_label", device.label},
        {"device_id", device.device_id},
        {"accelerator", device.accelerator},
        {"is_discrete", device.is_discrete},
        {"model_id", model_id},
        {"audio_duration_sec", finite_or_null(audio.duration_sec)},
        {"load_ms", load_ms},
    };
}

}  // namespace

AppResult<BenchAudio> load_bench_audio(const BenchServices& services, const std::optional<std::string>& audio_path) {
    if (!audio_path) {
        auto audio = decoded(diag::BENCH_SAMPLE_WAV());
        if (!audio) return audio;
        // Only the built-in clip comes with a known transcript. A clip read from a file keeps
        // reference_text empty, so bench_wer gives nothing and the record's wer is null.
        audio->reference_text = std::string(kBuiltinClipReference);
        audio->language = std::string(kBuiltinClipLanguage);
        return audio;
    }
    auto bytes = services.read_file(*audio_path);
    if (!bytes) {
        return tl::unexpected(
            AppError::engine(fmt::format("perf_test: failed to read audio {}: {}", *audio_path, bytes.error())));
    }
    return decoded(*bytes);
}

// JSON has no form for NaN or infinity, so both become an explicit null.
Json finite_or_null(float value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json bench_success_record(std::string_view axis, const BenchDevice& device, const std::string& model_id,
                          const BenchAudio& audio, std::uint64_t load_ms, std::uint64_t transcribe_ms,
                          std::uint64_t output_chars, std::optional<float> wer, const std::string& text) {
    Json record = record_base(axis, device, model_id, audio, load_ms);
    record["transcribe_ms"] = transcribe_ms;
    // Processing seconds per second of audio: 2500 ms on a 10 s clip gives 2.5 / 10 = 0.25. The
    // floor of 0.001 s keeps a clip of zero length from causing a division by zero.
    const float rtf = (float(transcribe_ms) / 1000.0f) / std::max(audio.duration_sec, 0.001f);
    record["rtf"] = finite_or_null(rtf);
    record["output_chars"] = output_chars;
    record["wer"] = wer ? finite_or_null(*wer) : Json(nullptr);
    record["text"] = text;
    record["verdict"] = "ok";
    return record;
}

Json bench_failure_record(std::string_view axis, const BenchDevice& device, const std::string& model_id,
                          const BenchAudio& audio, std::uint64_t load_ms, std::string_view verdict) {
    Json record = record_base(axis, device, model_id, audio, load_ms);
    // Null keeps a failed run distinct from one measured at 0 ms. The record also has no text key,
    // unlike a successful one.
    record["transcribe_ms"] = nullptr;
    record["rtf"] = nullptr;
    record["output_chars"] = 0;
    record["wer"] = nullptr;
    record["verdict"] = verdict;
    return record;
}

void emit_bench_progress(const BenchServices& services, std::string_view axis, const std::string& label,
                         std::size_t index, std::size_t total, std::string_view stage, std::uint64_t percent) {
    services.emit("bv:perf_test_progress", Json{{"axis", axis},
                                                {"device_label", label},
                                                {"device_index", index},
                                                {"device_total", total},
                                                {"stage", stage},
                                                {"percent", percent}});
}

std::uint64_t median_ms(const std::vector<std::uint64_t>& sorted) {
    const std::size_t n = sorted.size();
    if (n == 0) return 0;
    // The middle is picked by position, so unsorted input gives a wrong answer. For 400 and 421
    // the sum 821 is halved to 410, dropping the fraction.
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::string classify_run_error(std::string_view error_text) {
    const std::string lower = text::to_lower(error_text);
    // Matching is by fragment: "allocat" covers both "allocate" and "allocation", so "Failed to
    // allocate buffer" is classified as oom.
    for (const char* word : {"memory", "oom", "allocat"}) {
        if (lower.find(word) != std::string::npos) return "oom";
    }
    return "transcribe_failed";
}

std::optional<float> bench_wer(const BenchAudio& audio, const std::string& text) {
    if (!audio.reference_text) return std::nullopt;
    const float wer = word_error_rate(*audio.reference_text, text);
    if (!std::isfinite(wer)) return std::nullopt;
    return wer;
}

}  // namespace brimvale::perf_test
