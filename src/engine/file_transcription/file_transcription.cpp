/*
 * Answers the file transcription commands: a media file goes in, and its text comes out as JSON,
 * with events sent to the windows along the way. transcribe_file checks the path, decodes the file
 * to samples (through ffmpeg unless it is a WAV), evens out and trims the audio, recognises it,
 * filters the text and translates it when a target language is set. Each step works on the result
 * of the one before, so their order matters. The work blocks, so add_awaited moves it to the
 * blocking pool and turns exceptions into errors; the two task commands answer directly.
 */
#include "engine/file_transcription/file_transcription.hpp"

#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "file_access/path_validation.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/audio/resample.hpp"
#include "engine/audio/voice_activity.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "service/service_setting.hpp"
#include "engine/file_transcription/file_translation.hpp"
#include "engine/audio/wav_reader.hpp"
#include "engine/hallucination_filter/hallucination_filter.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"
#include "engine/transcription/recognition.hpp"
#include "text/unicode_text.hpp"
#include "errors/error_code.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brimvale::engine::file_transcription {
namespace {

namespace fs = std::filesystem;
namespace ut = text;
using router::EngineCommand;

constexpr auto kLogTarget = "brimvale_lib::engine::transcription";

// Entries are lower-case and without a dot, the form file_extension answers. "webm" stands in both
// lists; classify_extension asks this one first, so such a file is a video and its track index is
// honoured.
constexpr std::array<std::string_view, 6> kVideoExtensions{"mp4", "avi", "mkv", "mov", "webm", "flv"};
constexpr std::array<std::string_view, 8> kConvertedAudioExtensions{"mp3", "flac", "ogg", "m4a",
                                                                    "wma", "aac", "opus", "webm"};

// Extraction comes after loading and so has the higher figure; otherwise the progress shown would
// run backwards.
constexpr int kLoadingPercent = 10;
constexpr int kExtractingPercent = 15;

// No LLM module: every chunk fails and keeps its text.
class NoLlm final : public llm_step::LlmPostProcessor {
public:
    // Completes before it returns, so translate_file_text gets its answer for each chunk at once.
    void postprocess_text(llm_step::LlmRequest, llm_step::LlmDone done) override {
        done(tl::unexpected(
            AppError::engine("LLM post-processing is not part of this build").with_code(ErrorCode::Unsupported)));
    }
};

// --- The running file transcriptions ---

struct TranscriptionTask {
    std::string file;
};

// `lock` guards `tasks` and must be held for any access, since commands may arrive on different
// threads.
struct TaskRegistry {
    std::mutex lock;
    std::map<std::string, TranscriptionTask> tasks;
};

// The registry is built on first use, which the language makes safe between threads, and it lasts
// until the process ends.
TaskRegistry& transcription_tasks() {
    static TaskRegistry registry;
    return registry;
}

// --- Steps ---

void emit(const std::string& event, const Json& payload) {
    // A failed emission never fails the command.
    try {
        app::emit_event(event, payload);
    } catch (...) {
    }
}

void emit_progress(std::string_view stage, std::optional<int> percent) {
    Json payload{{"stage", std::string(stage)}};
    // Without a percentage the key is left out altogether rather than sent as null; "Preparing" is
    // announced that way.
    if (percent) payload["percent"] = *percent;
    emit("bv:transcription_progress", payload);
}

double seconds(std::size_t samples) { return static_cast<double>(samples) / audio::kTargetSampleRate; }

constexpr std::uint64_t kMiB = 1024 * 1024;

// The refusal of audio past kMaxTranscriptionAudioBytes; `extracted` when the
// size is that of the audio the converter made of the file. Both refusals
// are the caller's input, which a shorter file mends.
AppError too_large(std::uint64_t size, bool extracted) {
    // Both figures are whole units of 1024 * 1024 bytes, rounded down.
    return AppError::engine(fmt::format("{} is too large ({} MB, limit {} MB)",
                                        extracted ? "extracted audio" : "audio file", size / kMiB,
                                        kMaxTranscriptionAudioBytes / kMiB))
        .with_code(ErrorCode::InvalidArgument);
}

// The refusal of audio past kMaxTranscriptionSamples once decoded.
AppError too_long(std::uint64_t samples, bool extracted) {
    constexpr std::uint64_t kSamplesPerMinute = 60ULL * audio::kTargetSampleRate;
    // A started minute counts as a whole one. At 16 kHz a minute is 960000 samples, so 960001
    // samples are reported as 2 minutes.
    const std::uint64_t minutes = samples / kSamplesPerMinute + (samples % kSamplesPerMinute != 0 ? 1 : 0);
    return AppError::engine(fmt::format("{} is too long to transcribe ({} min at 16 kHz, limit {} min)",
                                        extracted ? "extracted audio" : "audio file", minutes,
                                        kMaxTranscriptionSamples / kSamplesPerMinute))
        .with_code(ErrorCode::InvalidArgument);
}

// The file's samples, converting first when it is no WAV, resampled with
// `resamplers`' converter.
AppResult<std::vector<float>> load_samples(const std::string& path, FileKind kind, std::optional<std::int64_t> track,
                                           AudioConverter& converter, audio::ResamplerCache& resamplers) {
    // Set only when the converter made a file. It then decides which file is read, what must be
    // deleted, and whether a refusal speaks of the extracted audio or of the user's own file.
    std::optional<fs::path> temporary;
    if (kind == FileKind::Video) {
        emit_progress("Extracting audio track", kExtractingPercent);
        auto converted = extract_audio_with_ffmpeg(path, track, converter);
        if (!converted) return tl::unexpected(converted.error());
        temporary = std::move(*converted);
    } else if (kind == FileKind::Audio) {
        // A track index only means something for a video.
        auto converted = extract_audio_with_ffmpeg(path, std::nullopt, converter);
        if (!converted) return tl::unexpected(converted.error());
        temporary = std::move(*converted);
    }

    // Whatever was not converted above is read as a WAV, so the caller must have refused
    // unsupported kinds already. The limits apply here to converted audio too, whose size is
    // unknown until ffmpeg has run.
    audio::WavResult samples =
        audio::read_wav_file(resamplers, temporary ? *temporary : fs::path(path), kMaxTranscriptionAudioBytes,
                      kMaxTranscriptionSamples);
    // The temporary file goes before the result is looked at, so a success and each of the error
    // returns below leave none behind. A failed removal does not spoil the samples already read.
    if (temporary) {
        std::error_code ignored;
        fs::remove(*temporary, ignored);
    }
    if (samples) return std::move(*samples);
    // `size` carries bytes for TooLarge but a count of samples for TooLong, so each must go to its
    // own message. Header and Open leave the switch and share the general text at the end.
    switch (samples.error().kind) {
        case audio::WavError::Kind::Resample:
            return tl::unexpected(AppError::engine("Resample failed: " + samples.error().detail));
        case audio::WavError::Kind::TooLarge:
            return tl::unexpected(too_large(samples.error().size, temporary.has_value()));
        case audio::WavError::Kind::TooLong:
            return tl::unexpected(too_long(samples.error().size, temporary.has_value()));
        case audio::WavError::Kind::NotRegular:
            return tl::unexpected(AppError::command(
                fmt::format("Not a regular file: '{}'", path.substr(0, file_access::kShownPathChars))));
        case audio::WavError::Kind::Header:
        case audio::WavError::Kind::Open: break;
    }
    return tl::unexpected(AppError::engine("Failed to read WAV file: " + samples.error().detail));
}

// Silence trimming when configured; any problem keeps the audio.
void trim_silence(std::vector<float>& samples, const SettingsSnapshot& settings, audio::VoiceActivity* module) {
    // Nothing comes back when trimming cannot be used, and the samples stay as they are.
    auto ready = audio::ready_voice_activity(module, kLogTarget, settings);
    if (!ready) return;
    auto trimmed = ready->module->apply_vad(samples, ready->config);
    // The answer has two layers: an error, or a success that may hold no value when no speech was
    // found. Either way the whole audio goes on to recognition, so a wrong verdict of silence
    // cannot lose the file.
    if (!trimmed) {
        log::warn(kLogTarget, "VAD failed: {}", trimmed.error().display());
    } else if (!trimmed->has_value()) {
        log::warn(kLogTarget, "VAD: no speech detected in file");
    } else {
        // The old length is taken first, because the next line replaces the samples.
        const double before = seconds(samples.size());
        samples = std::move(**trimmed);
        log::info(kLogTarget, "VAD: trimmed {:.1f}s -> {:.1f}s", before, seconds(samples.size()));
    }
}

// The translation, abortable by the user and by newer LLM work.
std::string translate(const std::string& filtered, const std::string& target, const std::string& language,
                      llm_step::LlmPostProcessor& llm, llm_step::LlmCancel& cancel) {
    // The windows are told that LLM work has begun; the matching false below is reached after a
    // cancelled translation as well as a finished one, as there is no return in between.
    emit("bv:llm_processing", {{"active", true}});
    auto registration = cancel.register_postprocess_task();
    // Shared with the cancel callback, which holds its own reference and so can still fire safely
    // if the signal comes once this function has ended. It is connected before the translation
    // starts, so an early cancel is not missed.
    auto abort = std::make_shared<TranslationAbort>();
    registration.cancel.on_complete([abort] { abort->abort(); });

    // Starts as the untranslated text, so a cancelled or blank translation still answers something
    // useful.
    std::string final_text = filtered;
    auto translated = translate_file_text(filtered, target, language, llm, abort, emit);
    if (!translated) {
        log::info(kLogTarget, "File translation cancelled by user \u2014 keeping untranslated text");
    } else {
        // Text without chunks must not count as a failure, though 0 == 0 would say so. With 3
        // chunks, 3 failures send the event, while 2 do not.
        if (translated->chunks > 0 && translated->failed_chunks == translated->chunks) {
            // Every chunk went to the LLM and none came back: the service's failure.
            emit("bv:llm_error", {{"error", "File translation failed"}, {"code", error_code_name(ErrorCode::Service)}});
        }
        if (!ut::trim(translated->text).empty()) final_text = std::move(translated->text);
    }

    // The id names this registration, as newer LLM work may have registered its own meanwhile.
    cancel.clear_postprocess_task(registration.id);
    emit("bv:llm_processing", {{"active", false}});
    return final_text;
}

// The steady clock never jumps, so a change of the system time during a long file cannot falsify
// the duration.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// `label` is a view that is kept as long as the handler, so its characters must live that long;
// the caller here passes a literal. `body` is copied into each job, because the handler can be
// called many times and jobs may overlap.
void add_awaited(router::EngineHandlers& handlers, EngineCommand command,
                 std::function<AppResult<Json>(const Json&)> body, std::string_view label) {
    handlers.add(
        command, router::AwaitedHandler([body, label](const Json& params, router::Completion done) {
            // The job blocks (the converter, the file, the model check,
            // recognition), so it runs on the blocking pool as a whole.
            runtime::spawn_blocking([body, label, command = router::current_command(), params = params,
                   done = std::move(done)] {
                // The command was read on the calling thread while the job was being built. It is
                // set again here because the job runs on another thread.
                const router::CommandScope scope(command);
                // Only a starting value: either the body or one of the catch blocks below replaces
                // it.
                AppResult<Json> result = tl::unexpected(AppError::engine(""));
                // The user is told what happened in plain words; the library's
                // own text of the exception goes to the log only.
                try {
                    result = body(params);
                } catch (const std::bad_alloc&) {
                    // bad_alloc is itself a std::exception, so its handler has to come before the
                    // general one to be reached.
                    log::error(kLogTarget, "{} ran out of memory", label);
                    result = tl::unexpected(AppError::engine(fmt::format("{} ran out of memory", label)));
                } catch (const std::exception& e) {
                    log::error(kLogTarget, "{} task panicked: {}", label, e.what());
                    result = tl::unexpected(AppError::engine(fmt::format("{} failed unexpectedly (see the log)", label)));
                } catch (...) {
                    log::error(kLogTarget, "{} task panicked: unknown panic", label);
                    result = tl::unexpected(AppError::engine(fmt::format("{} failed unexpectedly (see the log)", label)));
                }
                // Stands after the try block, so a normal result and a caught exception are both
                // delivered here, through a single call.
                done(std::move(result));
            });
        }));
}

}  // namespace

// "/a/Talk.MP3" gives "mp3". "clip." has only the dot and ".wav" counts as a name without an
// extension, so both give an empty text, which classify_extension treats as unsupported.
std::string file_extension(const std::string& path) {
    const fs::path name = fs::path(path).filename();
    const std::string extension = name.extension().string();
    if (extension.size() <= 1) return {};
    const std::string_view bare = std::string_view(extension).substr(1);
    // One invalid UTF-8 byte discards the whole extension, so only well-formed text is lower-cased
    // and quoted in messages.
    for (const auto& ch : ut::decode(bare)) {
        if (!ch.valid) return {};
    }
    return ut::to_lower(bare);
}

// Expects the form file_extension answers; "WAV" or ".wav" would match nothing.
FileKind classify_extension(std::string_view extension) {
    for (auto e : kVideoExtensions) {
        if (e == extension) return FileKind::Video;
    }
    if (extension == "wav") return FileKind::Wav;
    for (auto e : kConvertedAudioExtensions) {
        if (e == extension) return FileKind::Audio;
    }
    return FileKind::Unsupported;
}

AppResult<Json> transcribe_file(const FileTranscriber& all, const Json& params) {
    // Parameters.
    const auto path = router::param_str(params, "path");
    if (!path)
        return tl::unexpected(AppError::engine("Missing 'path' parameter").with_code(ErrorCode::InvalidArgument));
    const auto track_param = router::optional_int(params, "audio_track_index");
    // Two cases are kept apart: an error from reading the parameter ends the command, while an
    // absent index is a success without a value and leaves the choice of track to ffmpeg.
    if (!track_param) return tl::unexpected(track_param.error());
    const std::optional<std::int64_t> track = *track_param;
    const FileTranscriptionServices& services = all.modules;

    // The file must be there before anything is announced: a regular file
    // (a stat, so a pipe is never opened), and a WAV no larger than what is
    // decoded into memory.
    std::error_code ec;
    const fs::file_status status = fs::status(*path, ec);
    // Any failure to read the status is answered as not found, not just a missing file.
    if (ec || status.type() == fs::file_type::not_found) {
        return tl::unexpected(
            AppError::engine(fmt::format("File not found: {}", *path)).with_code(ErrorCode::NotFound));
    }
    if (auto regular = file_access::require_regular_file(*path, *path); !regular) return tl::unexpected(regular.error());
    if (classify_extension(file_extension(*path)) == FileKind::Wav) {
        // Only a WAV is measured here, since the size of a compressed file says little about its
        // decoded audio. If the size cannot be read, the limit inside load_samples still applies.
        if (const auto size = fs::file_size(*path, ec); !ec && size > kMaxTranscriptionAudioBytes) {
            return tl::unexpected(too_large(size, false));
        }
    }

    // Announce.
    const std::string extension = file_extension(*path);
    emit("bv:transcription_started", {{"file", *path}});
    emit_progress("Loading file", kLoadingPercent);
    const auto started = std::chrono::steady_clock::now();

    // Decode to 16 kHz mono.
    const FileKind kind = classify_extension(extension);
    // Must come before load_samples, which would read an unsupported file as a WAV.
    if (kind == FileKind::Unsupported) {
        return tl::unexpected(
            AppError::engine(fmt::format("Unsupported file format: .{}", extension)).with_code(ErrorCode::Unsupported));
    }
    SpawnedConverter spawned;
    // An injected converter takes the place of the real one. `spawned` lives until the function
    // ends, so the reference stays valid during the conversion.
    AudioConverter& converter = services.converter ? *services.converter : spawned;
    auto samples = load_samples(*path, kind, track, converter, all.resamplers);
    if (!samples) return tl::unexpected(samples.error());
    // Checked before the audio steps, so that they and the recogniser always start from at least
    // one sample.
    if (samples->empty()) return tl::unexpected(AppError::engine("No audio data in file"));

    // The preparation of a dictation, with the settings as they are now.
    const SettingsSnapshot config = SettingsSnapshot::current();
    // Gain comes before trimming, so silence is judged on the levelled audio, and the peak is
    // normalised last, over only the samples that remain.
    audio::apply_agc(*samples, config);
    log::info(kLogTarget, "File audio loaded: {} samples ({:.1f}s)", samples->size(), seconds(samples->size()));
    trim_silence(*samples, config, all.voice_activity);
    audio::normalize_peak(*samples, config);
    emit_progress("Preparing", std::nullopt);

    // Model check, engine activity and recognition, as a dictation does.
    const service::Service service = service::chosen_by(config);
    // Hands the buffer over without copying it. `samples` must not be used for the audio after
    // this line.
    auto audio = std::make_shared<const std::vector<float>>(std::move(*samples));
    auto recognised = transcription::reload_and_transcribe(all.recognition, service, std::move(audio), config, kModelCheckTimeout);
    if (!recognised) {
        // The event carries the error's own fields plus the file, so the windows can tell which
        // transcription failed; the caller gets the same error without the file.
        auto payload = recognised.error().fields();
        payload["file"] = *path;
        emit("bv:transcription_error", payload);
        return tl::unexpected(recognised.error());
    }

    // Known hallucinations.
    std::string text = recognised->text;
    if (settings_cache::get_bool("hallucination_filter_enabled", true)) {
        text = hallucination_filter::filter_hallucinations(text);
    }

    // Translation.
    const std::string target(ut::trim(settings_cache::get_str("translate_target_language", "")));
    if (!target.empty()) {
        // Lives until the end of this block, longer than the translate call that uses it. Without
        // an LLM service the chunks fail and the untranslated text is kept.
        NoLlm no_llm;
        llm_step::LlmPostProcessor& llm = services.llm ? *services.llm : no_llm;
        text = translate(text, target, recognised->language, llm, all.llm_cancel);
    }

    // Done.
    const std::int64_t duration_ms = elapsed_ms(started);
    emit("bv:transcription_completed", {{"text", text}, {"file", *path}, {"duration_ms", duration_ms}});
    return Json{{"success", true}, {"text", text}, {"file", *path}, {"duration_ms", duration_ms}};
}

AppResult<Json> get_transcription_task(const Json& params) {
    const auto task_id = router::param_str(params, "task_id");
    if (!task_id)
        return tl::unexpected(AppError::engine("Missing 'task_id' parameter").with_code(ErrorCode::InvalidArgument));
    TaskRegistry& registry = transcription_tasks();
    std::lock_guard hold(registry.lock);
    // Nothing adds tasks to the registry, so every lookup misses.
    return tl::unexpected(AppError::engine(fmt::format("Task not found: {}", *task_id)).with_code(ErrorCode::NotFound));
}

// An unknown task is a successful answer with "success": false here, unlike
// get_transcription_task, which returns an Engine error. Only a missing task_id is an error of the
// command.
AppResult<Json> cancel_transcription(const Json& params) {
    const auto task_id = router::param_str(params, "task_id");
    if (!task_id)
        return tl::unexpected(AppError::engine("Missing 'task_id' parameter").with_code(ErrorCode::InvalidArgument));
    TaskRegistry& registry = transcription_tasks();
    std::lock_guard hold(registry.lock);
    // No task is ever registered, so there is nothing to cancel.
    return Json{{"success", false},
                {"task_id", *task_id},
                {"error", fmt::format("Task not found: {}", *task_id)},
                {"code", error_code_name(ErrorCode::NotFound)}};
}

void register_file_transcription_commands(router::EngineHandlers& handlers, const FileTranscriber& context) {
    add_awaited(
        handlers, EngineCommand::TranscribeFile,
        [context](const Json& params) { return transcribe_file(context, params); },
        "file transcription");
    // These two only take a short lock and format an answer, so they need no blocking pool.
    handlers.add(EngineCommand::GetTranscriptionTask, router::DirectHandler(get_transcription_task));
    handlers.add(EngineCommand::CancelTranscription, router::DirectHandler(cancel_transcription));
}

}  // namespace brimvale::engine::file_transcription
