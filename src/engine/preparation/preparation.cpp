/*
 * Decides whether a captured recording goes on to recognition and moves the recorder to match. The
 * samples pass an empty check, preprocessing, a length check and an energy gate; a recording that
 * fails one of them first has its recorder state reset, then its event emitted, and comes back
 * without a task. One that passes them all is shared between the retry entry, the optional save
 * and the returned task. The helpers measure the level in linear form so that gain added by
 * preprocessing can be divided out before the conversion to dB.
 */
#include "engine/preparation/preparation.hpp"

#include "errors/exception_text.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/audio/recording_transitions.hpp"
#include "engine/audio/resample.hpp"
#include "errors/error_code.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace brimvale::engine::preparation {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

ProcessingAnswer cancelled(const char* reason) { return {ProcessingAnswer::Status::Cancelled, reason}; }

// A dropped recording is reported through the completion event, so a listener has to check
// `cancelled` before it takes the empty text for a result.
void emit_cancelled(Events& events, const char* reason) {
    events.emit("bv:transcription_completed", {{"text", ""}, {"cancelled", true}, {"reason", reason}});
}

// The end of the run of a recording that will not be recognised: its
// Processing back to Idle, any other state kept.
void leave_processing(audio::Recorder& recorder, std::uint64_t generation) {
    (void)audio::RecordingTransitions(recorder).drop(generation);
}

// Serves the three cancelled outcomes. Failed preprocessing calls leave_processing alone, so an
// earlier retry entry survives an error.
void leave_and_forget(audio::Recorder& recorder, std::uint64_t generation) {
    leave_processing(recorder, generation);
    recorder.forget_retry();
}

// RMS of a stretch, summed in double precision; 0 when not finite.
float window_rms(std::span<const float> window) {
    double squares = 0.0;
    for (float s : window) squares += static_cast<double>(s) * static_cast<double>(s);
    // An empty window would divide 0 by 0; the NaN is caught by the finite check below and counts
    // as 0.
    const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(window.size())));
    return std::isfinite(rms) ? rms : 0.0f;
}

// Zero and negative levels have no logarithm and map to the silence level. A level of 0.1 gives
// -20 dB, 0.01 gives -40 dB.
float to_db(float level) { return level > 0.0f ? 20.0f * std::log10(level) : kSilenceDb; }

// The linear level of the loudest window (see recording_level_db); negative
// when the level is unmeasurable.
float recording_level(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return -1.0f;
    // A recording of at most one window is measured whole. A non-finite result here makes it
    // unmeasurable (-1), while in a longer one a non-finite window counts as 0 and the others
    // still decide.
    if (n <= kEnergyWindow) {
        double squares = 0.0;
        for (float s : samples) squares += static_cast<double>(s) * static_cast<double>(s);
        const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(n)));
        return std::isfinite(rms) ? rms : -1.0f;
    }
    float loudest = 0.0f;
    // For n = 10000 the windows are 0-4800, 2400-7200, 4800-9600 and 7200-10000. The last one is
    // shorter and is averaged over its own 2800 samples.
    for (std::size_t start = 0; start < n; start += kEnergyStep) {
        const std::size_t end = std::min(start + kEnergyWindow, n);
        loudest = std::max(loudest, window_rms(samples.subspan(start, end - start)));
        // Stops at the first window that reaches the end. Without this the example would also
        // measure a 400-sample tail from 9600, where a brief click could set the loudest level.
        if (start + kEnergyWindow >= n) break;
    }
    return loudest;
}

}  // namespace

// Measures the samples as given. prepare_recording starts from the linear level instead, because
// it has to remove the gain first.
float recording_level_db(std::span<const float> samples) {
    const float level = recording_level(samples);
    return level < 0.0f ? kSilenceDb : to_db(level);
}

float energy_gate_threshold_db(float noise_floor_db) {
    const float floor = noise_floor_db != 0.0f ? noise_floor_db : kUnsetNoiseFloorDb;
    // A floor of -50 gives -44; a floor of -38 would give -32 and is capped to -35.
    return std::min(floor + kEnergyGateMarginDb, kEnergyGateCapDb);
}

Preparation prepare_recording(const AudioPrep& prep, const dictation_value::Dictation& dictation, dictation_value::Samples audio_in) {
    std::vector<float> samples = std::move(audio_in.samples);
    const std::uint32_t sample_rate = audio_in.sample_rate;
    if (samples.empty()) {
        leave_and_forget(prep.recorder, dictation.generation);
        log::debug(kLogTarget, "audio::Recording too short, no audio data — treating as cancelled");
        emit_cancelled(prep.events, "no_audio");
        return {cancelled("no_audio"), std::nullopt};
    }

    const SettingsSnapshot& config = dictation.config;
    // A throwing step is a failed preparation, never a lost dictation.
    AppResult<audio::PreparedRecording> prepared = [&]() -> AppResult<audio::PreparedRecording> {
        try {
            return audio::preprocess_recording(prep.resamplers, std::move(samples), sample_rate, prep.voice_activity,
                                        config);
        } catch (const std::exception& e) {
            return tl::unexpected(AppError::engine(std::string("Audio processing task failed: ") + exception_text(e, kLogTarget)));
        } catch (...) {
            return tl::unexpected(AppError::engine("Audio processing task failed: unknown panic"));
        }
    }();
    if (!prepared) {
        leave_processing(prep.recorder, dictation.generation);
        // The event carries a fixed text and the error's code; the full error goes back in the
        // answer.
        prep.events.emit("bv:transcription_error",
                         {{"error", "audio preprocessing failed"}, {"code", error_code_name(prepared.error().code())}});
        return {tl::unexpected(prepared.error()), std::nullopt};
    }

    audio::PreparedAudio audio = std::move(prepared->audio);
    // Measured on the prepared audio, so anything preprocessing trimmed does not count. At 16 kHz,
    // 4800 samples just pass and 4799 are too short.
    const float duration = static_cast<float>(audio.size()) / static_cast<float>(audio::kTargetSampleRate);
    if (duration < kMinDurationSecs) {
        leave_and_forget(prep.recorder, dictation.generation);
        log::debug(kLogTarget, "Audio too short ({:.2f}s < {:.1f}s) — skipping transcription", duration,
                   kMinDurationSecs);
        emit_cancelled(prep.events, "too_short");
        return {cancelled("too_short"), std::nullopt};
    }

    // Judge the recording as it was captured: the gain steps may have raised
    // it by up to 40 dB, which would let near-silence through the gate.
    float level = recording_level(audio);
    // A level of 0.1 after a gain of 100 was captured at 0.001, which is -60 dB: below a threshold
    // of -44, though -20 dB would have passed. Levels of 0 and -1 are left alone because they
    // stand for silence and unmeasurable audio.
    if (level > 0.0f && prepared->applied_gain > 0.0f) level /= prepared->applied_gain;
    const float level_db = level < 0.0f ? kSilenceDb : to_db(level);
    // The noise floor as stored; 0.0 means never set.
    const float stored_floor = prep.recorder.levels().stored_noise_floor_db();
    // Repeats the substitution made inside energy_gate_threshold_db so that the log lines show the
    // floor really used.
    const float floor = stored_floor != 0.0f ? stored_floor : kUnsetNoiseFloorDb;
    const float threshold = energy_gate_threshold_db(stored_floor);
    if (level_db < threshold) {
        leave_and_forget(prep.recorder, dictation.generation);
        log::debug(kLogTarget,
                   "Audio energy too low (RMS={:.1f}dB < threshold={:.1f}dB, floor={:.1f}dB) — skipping transcription",
                   level_db, threshold, floor);
        emit_cancelled(prep.events, "silence");
        return {cancelled("silence"), std::nullopt};
    }
    log::debug(kLogTarget, "Energy gate passed: RMS={:.1f}dB, threshold={:.1f}dB (floor={:.1f}dB + {:.0f}dB margin)",
               level_db, threshold, floor, kEnergyGateMarginDb);

    // Emitted only after the last check, so a dropped or failed recording gets its cancelled or
    // error event without a start from here.
    prep.events.emit("bv:transcription_started", nlohmann::json::object());
    // The const buffer lets the retry entry, the save and the recognition read the same samples
    // without one changing them for the others. `audio` is moved from here on, so its level and
    // duration must be taken before.
    auto shared = std::make_shared<const audio::PreparedAudio>(std::move(audio));
    prep.recorder.keep_for_retry(audio::retry_audio_of(dictation, shared, duration));
    PendingSave saved = config.get_bool("save_recordings", true) ? prep.start_save(shared) : PendingSave{};
    return {ProcessingAnswer{}, PreparedForRecognition{shared, std::move(saved), duration}};
}

}  // namespace brimvale::engine::preparation
