/*
 * Filters a stopped recording through checks for emptiness, prepared length and captured loudness,
 * then hands it to the transcription task. Each dropped recording takes the same way out: the host
 * leaves processing, the retry entry is cleared, a cancelled completion event goes out and the
 * same reason is returned. A failed preparation leaves processing too, but reports an error and
 * keeps the retry entry. On success the processing state is left as it is when the task is
 * spawned.
 */
#include "engine/audio/process_recording.hpp"

#include "engine/audio/resample.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace brimvale::engine::audio {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

nlohmann::json cancelled(const char* reason) { return {{"status", "cancelled"}, {"reason", reason}}; }

// A dropped recording is announced with the completion event, empty text and a flag, so listeners
// waiting for completion still get an end.
void emit_cancelled(ProcessingHost& host, const char* reason) {
    host.emit("bv:transcription_completed", {{"text", ""}, {"cancelled", true}, {"reason", reason}});
}

void leave_and_forget(ProcessingHost& host) {
    host.leave_processing();
    host.clear_retry_audio();
}

// RMS of a stretch, summed in double precision; 0 when not finite.
float window_rms(std::span<const float> window) {
    double squares = 0.0;
    for (float s : window) squares += static_cast<double>(s) * static_cast<double>(s);
    const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(window.size())));
    // A window that cannot be measured counts as silent, so it cannot win the maximum and the
    // other windows still decide.
    return std::isfinite(rms) ? rms : 0.0f;
}

// Full scale (1.0) is 0 dB and 0.01 is -40 dB. Zero has no finite logarithm, hence the fixed
// level.
float to_db(float level) { return level > 0.0f ? 20.0f * std::log10(level) : kSilenceDb; }

// The linear level of the loudest window (see recording_level_db); negative
// when the level is unmeasurable.
float recording_level(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return -1.0f;
    if (n <= kEnergyWindow) {
        double squares = 0.0;
        for (float s : samples) squares += static_cast<double>(s) * static_cast<double>(s);
        const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
        return std::isfinite(rms) ? rms : -1.0f;
    }
    float loudest = 0.0f;
    // Half-overlapping windows keep a short sound from being split at every boundary. For 8000
    // samples they cover 0-4800, 2400-7200 and 4800-8000, then the break stops the loop; without
    // it an 800-sample tail from 7200 would be judged alone, and a brief click could make it the
    // loudest.
    for (std::size_t start = 0; start < n; start += kEnergyStep) {
        const std::size_t end = std::min(start + kEnergyWindow, n);
        loudest = std::max(loudest, window_rms(samples.subspan(start, end - start)));
        if (start + kEnergyWindow >= n) break;
    }
    return loudest;
}

}  // namespace

// Measures the audio as given. process_recording runs the same two steps itself because it has to
// divide the gain out between them.
float recording_level_db(std::span<const float> samples) {
    const float level = recording_level(samples);
    return level < 0.0f ? kSilenceDb : to_db(level);
}

float energy_gate_threshold_db(float noise_floor_db) {
    // A floor of -50 dB gives a threshold of -44 dB; a floor of -38 dB would give -32 dB and is
    // capped at -35 dB.
    const float floor = noise_floor_db != 0.0f ? noise_floor_db : kUnsetNoiseFloorDb;
    return std::min(floor + kEnergyGateMarginDb, kEnergyGateCapDb);
}

AppResult<nlohmann::json> process_recording(std::optional<std::int64_t> target_hwnd, std::vector<float> samples,
                                            std::uint64_t generation, std::uint32_t sample_rate,
                                            ProcessingHost& host, DictationPtr dictation) {
    if (samples.empty()) {
        leave_and_forget(host);
        log::debug(kLogTarget, "Recording too short, no audio data — treating as cancelled");
        emit_cancelled(host, "no_audio");
        return cancelled("no_audio");
    }

    // Taken once, so that preparation, the save switch and the service choice all see the same
    // settings.
    const SettingsSnapshot config = dictation ? dictation->config : SettingsSnapshot::current();
    // A throwing step is a failed preparation, never a lost dictation.
    AppResult<PreparedRecording> prepared = [&]() -> AppResult<PreparedRecording> {
        try {
            return preprocess_recording(std::move(samples), sample_rate, config);
        } catch (const std::exception& e) {
            return tl::unexpected(AppError::engine(std::string("Audio processing task failed: ") + e.what()));
        } catch (...) {
            return tl::unexpected(AppError::engine("Audio processing task failed: unknown panic"));
        }
    }();
    if (!prepared) {
        host.leave_processing();
        // Listeners get a fixed message, while the caller gets the detailed error.
        host.emit("bv:transcription_error", {{"error", "audio preprocessing failed"}});
        return tl::unexpected(prepared.error());
    }

    PreparedAudio audio = std::move(prepared->audio);
    // Measured after trimming, so a long recording with only 0.2 s of speech left is dropped as
    // too short.
    const float duration = static_cast<float>(audio.size()) / static_cast<float>(kTargetSampleRate);
    if (duration < kMinDurationSecs) {
        leave_and_forget(host);
        log::debug(kLogTarget, "Audio too short ({:.2f}s < {:.1f}s) — skipping transcription", duration,
                   kMinDurationSecs);
        emit_cancelled(host, "too_short");
        return cancelled("too_short");
    }

    // Judge the recording as it was captured: the gain steps may have raised
    // it by up to 40 dB, which would let near-silence through the gate.
    float level = recording_level(audio);
    // A measured 0.02 (-34 dB) after a gain of 10 was captured at 0.002 (-54 dB), which fails a
    // -44 dB threshold that the raised level would pass. The first test keeps the negative
    // "unmeasurable" marker out of the division.
    if (level > 0.0f && prepared->applied_gain > 0.0f) level /= prepared->applied_gain;
    const float level_db = level < 0.0f ? kSilenceDb : to_db(level);
    const float stored_floor = host.noise_floor_db();
    // Needed only for the log lines; the threshold function makes the same substitution itself.
    const float floor = stored_floor != 0.0f ? stored_floor : kUnsetNoiseFloorDb;
    const float threshold = energy_gate_threshold_db(stored_floor);
    if (level_db < threshold) {
        leave_and_forget(host);
        log::debug(kLogTarget,
                   "Audio energy too low (RMS={:.1f}dB < threshold={:.1f}dB, floor={:.1f}dB) — skipping transcription",
                   level_db, threshold, floor);
        emit_cancelled(host, "silence");
        return cancelled("silence");
    }
    log::debug(kLogTarget, "Energy gate passed: RMS={:.1f}dB, threshold={:.1f}dB (floor={:.1f}dB + {:.0f}dB margin)",
               level_db, threshold, floor, kEnergyGateMarginDb);

    // Sent before the task is spawned, so it comes ahead of anything the task emits.
    host.emit("bv:transcription_started", nlohmann::json::object());
    // The retry entry, the save and the task share this one read-only buffer. `audio` is given up
    // here, which is why the duration and level are worked out earlier.
    auto shared = std::make_shared<const PreparedAudio>(std::move(audio));
    host.replace_retry_audio(target_hwnd, shared, duration);
    PendingSave saved = config.get_bool("save_recordings", true) ? host.start_save(shared) : PendingSave{};
    std::string service = config.get_str("service", kDefaultService);
    // `dictation` is moved away here, so nothing after this may read it.
    host.spawn_transcription_task(TranscriptionTaskStart{std::move(service), shared, std::move(saved), generation,
                                                         duration, target_hwnd, std::move(dictation)});
    return nlohmann::json{{"status", "processing"}};
}

}  // namespace brimvale::engine::audio
