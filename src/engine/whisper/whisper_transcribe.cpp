/*
 * Turns audio samples into text with whisper.cpp. transcribe_whisper copies the model out of the
 * slot, builds a request from the settings and hands both to a job on the blocking pool. That job,
 * blocking_transcription, picks the decoding state, and run_on_state adds what the model knows of
 * its device. run_whisper_inference then sets the parameters, decodes, reads the segments back
 * from the state and has them merged. Dictations on one model share its decoding state and the
 * slot's fallback streak, which decides when a busy state becomes an error.
 */
#include "engine/whisper/whisper_transcribe.hpp"

#include "engine/custom_vocabulary.hpp"
#include "app/app_handle.hpp"
#include "text/unicode_text.hpp"
#include "engine/whisper/segment_merge.hpp"
#include "log/log.hpp"
#include "platform/process_priority.hpp"
#include "runtime/process_args.hpp"

#include <whisper.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace brimvale::engine::whisper {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::whisper";
constexpr auto kInferenceTarget = "brimvale_lib::engine::whisper::inference";
constexpr auto kPriorityTarget = "brimvale_lib::platform::linux::priority";
constexpr const char* kStateFailure = "Failed to create a new whisper context.";
// Nice increment of a CPU inference: below normal, so the desktop stays
// responsive while all cores decode.
constexpr int kBelowNormalNice = 5;

// True for "" and for "auto" in any case, such as "AUTO"; "en" gives false. The lambda takes
// unsigned char because std::tolower is undefined for negative char values, which UTF-8 bytes can
// be.
bool is_auto_language(const std::string& lang) {
    std::string lower = lang;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.empty() || lower == "auto";
}

// whisper.cpp calls this during the decode, on the thread that runs it, so time spent here delays
// the transcription.
void on_progress(whisper_context*, whisper_state*, int progress, void*) {
    app::emit_event("bv:transcription_progress",
                    {{"stage", "Transcribing"}, {"percent", transcription_progress_percent(progress)}});
}

// Runs `work` on a thread of its own at a lowered priority. Linux keeps nice
// values per thread and lets an unprivileged thread lower but never raise its
// own, so the lowering lives and dies with this short-lived thread (ggml's
// workers, started from it, inherit it) instead of being undone afterwards.
template <typename Fn>
void run_below_normal(Fn&& work) {
    // The lambda captures by reference, which holds only because this function joins before it
    // returns. An exception leaving `work` would end the process, since nothing on this thread
    // catches it.
    std::thread worker([&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        // getpriority may return -1 as a real nice value, so only errno tells a failure from a
        // result, and it has to be cleared first.
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0 && ::setpriority(PRIO_PROCESS, tid, current + kBelowNormalNice) == 0) {
            log::debug(kPriorityTarget, "Inference thread priority lowered to below normal for CPU inference");
        }
        // Runs whether or not the priority could be lowered; a failed call costs only the lower
        // priority, not the transcription.
        work();
    });
    worker.join();
}

// `request` holds what the caller chose (language, vocabulary, progress);
// the model adds what it knows of its device.
AppResult<TranscriptionResult> run_on_state(const LoadedWhisperModel& model, whisper_state* state,
                                            const std::vector<float>& samples, InferenceRequest request) {
    request.cpu_after_gpu_failure = model.cpu_after_gpu_failure;
    request.on_gpu = model.on_gpu;
    return run_whisper_inference(model.context.get(), state, samples, request);
}

// Runs on the blocking pool and needs a model whose shared_state is set. The wait for the lock
// counts against the caller's time-out.
AppResult<TranscriptionResult> blocking_transcription(std::atomic<std::uint32_t>& fallback_streak,
                                                      const LoadedWhisperModel& model, const SharedSamples& samples,
                                                      const InferenceRequest& request) {
    WhisperDecodingState& shared = *model.shared_state;
    // `running` holds the lock until the return below has built its result, so no other dictation
    // can overwrite the state while its segments are being read.
    if (const auto running = shared.lock.try_hold_for(kSharedStateWait)) {
        // Getting the lock is enough to end the streak, even if the inference then fails.
        fallback_streak.store(0);
        return run_on_state(model, shared.state, *samples, request);
    }
    // fetch_add returns the old value, hence the + 1. With a limit of 3, the first and second busy
    // dictations in a row (n = 1 and 2) get a one-off state and the third (n = 3) is refused.
    // Later ones are refused too, until one gets the lock and resets the count.
    const std::uint32_t n = fallback_streak.fetch_add(1) + 1;
    if (n >= kWedgedAfterFallbacks) {
        log::error(kLogTarget,
                   "Whisper shared state un-acquirable for {} consecutive dictations — recognition engine appears "
                   "wedged (GPU/driver reset?). Refusing to allocate another one-off state; restart required.",
                   n);
        return tl::unexpected(AppError(AppErrorKind::Transcription,
                                       "Recognition engine is wedged (the GPU may have reset) — please restart the app"));
    }
    log::warn(kLogTarget,
              "Whisper shared state busy >{}s (fallback {}/{}) — using a one-off fresh state for this transcription "
              "(prior inference may be wedged)",
              kSharedStateWait.count(), n, kWedgedAfterFallbacks);
    whisper_state* fresh = whisper_init_state(model.context.get());
    if (fresh == nullptr) {
        return tl::unexpected(
            AppError(AppErrorKind::Transcription, std::string("Failed to create fallback whisper state: ") + kStateFailure));
    }
    // The result holds its own copies of the text and language, so the state can be freed before
    // it is returned.
    auto result = run_on_state(model, fresh, *samples, request);
    whisper_free_state(fresh);
    return result;
}

}  // namespace

unsigned whisper_thread_count(bool cpu_after_gpu_failure) {
    unsigned n = default_thread_count(2, 8, 8);
    // A count of 8 becomes 4; a count of 3 would halve to 1 and is held at 2.
    if (cpu_after_gpu_failure) n = std::max(2u, n / 2);
    return n;
}

int transcription_progress_percent(int whisper_progress) { return std::clamp(whisper_progress, 0, 100); }

void apply_dictation_decoding(whisper_full_params& params, std::size_t n_samples) {
    params.no_context = true;
    // The limit is 480000 samples, and audio of exactly that length is no longer forced into a
    // single segment.
    params.single_segment = n_samples < kSingleSegmentLimit;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    // Decodes that miss the entropy or log-probability threshold are retried by whisper.cpp at a
    // higher temperature. Low entropy marks repetitive text, so raising this value makes more
    // decodes count as failed.
    params.entropy_thold = 2.8f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;
}

AppResult<TranscriptionResult> run_whisper_inference(whisper_context* context, whisper_state* state,
                                                     const std::vector<float>& samples,
                                                     const InferenceRequest& request) {
    // Returns before the state is touched. The language is the requested one unchanged, so it can
    // be "auto" or empty here.
    if (samples.empty()) {
        log::debug(kInferenceTarget, "Whisper inference: empty audio, returning empty result");
        TranscriptionResult empty;
        empty.language = request.language;
        return empty;
    }
    // Used only in the log lines; 48000 samples give 3.0 s.
    const float secs = static_cast<float>(samples.size()) / 16000.0f;
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    unsigned threads = whisper_thread_count(false);
    if (request.cpu_after_gpu_failure) {
        threads = whisper_thread_count(true);
        log::debug(kInferenceTarget, "CPU-fallback inference: reducing to {} threads", threads);
    }
    log::debug(kInferenceTarget, "Whisper inference: using {} CPU threads", threads);
    params.n_threads = static_cast<int>(threads);
    // whisper.cpp keeps bare pointers to the language and to the prompt below, so `request` must
    // stay alive and unchanged until the decode returns.
    params.language = is_auto_language(request.language) ? "auto" : request.language.c_str();
    params.translate = false;
    if (!request.custom_words.empty()) {
        params.initial_prompt = request.custom_words.c_str();
        // The vocabulary is the user's own words: only its size at INFO.
        log::info(kInferenceTarget, "Custom vocabulary active: {} chars", request.custom_words.size());
        log::debug(kInferenceTarget, "Custom vocabulary: \"{}\"", request.custom_words);
    }
    log::debug(kInferenceTarget, "audio_ctx left at default (1500) for {:.1f}s recording", secs);
    apply_dictation_decoding(params, samples.size());
    if (request.report_progress) params.progress_callback = on_progress;

    log::debug(kInferenceTarget, "Starting whisper inference: {} samples ({:.1f}s), lang={}", samples.size(), secs,
               request.language);
    int rc = 0;
    // Stores the return code in `rc` because run_below_normal discards what its work returns. The
    // join there makes the value safe to read afterwards.
    auto run = [&] { rc = whisper_full_with_state(context, state, params, samples.data(), static_cast<int>(samples.size())); };
    {
        // The enclosing braces limit this object to the decode itself; it is gone before the
        // segments are read.
        const platform::CpuInferencePriority lowered(request.on_gpu);
        if (request.on_gpu) {
            run();
        } else {
            run_below_normal(run);
        }
    }
    if (rc != 0) {
        return tl::unexpected(AppError(AppErrorKind::Transcription,
                                       "Whisper inference failed: whisper_full returned " + std::to_string(rc)));
    }

    const int count = whisper_full_n_segments_from_state(state);
    std::vector<RawWhisperSegment> raw;
    // The max keeps a negative count from turning into a huge size in the cast.
    raw.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state, i);
        // One segment without text fails the whole transcription, rather than returning a result
        // with a silent gap.
        if (text == nullptr) {
            return tl::unexpected(AppError(AppErrorKind::Transcription,
                                           "Failed to get segment " + std::to_string(i) + " text: no text"));
        }
        // Start and end times are in whisper.cpp's units of 10 ms and are passed to the merge
        // unconverted.
        raw.push_back({text, whisper_full_get_segment_t0_from_state(state, i),
                       whisper_full_get_segment_t1_from_state(state, i),
                       whisper_full_get_segment_no_speech_prob_from_state(state, i)});
    }
    MergedSegments merged = merge_whisper_segments(raw);
    const std::size_t chars = text::char_count(merged.text);
    if (merged.dropped == 0) {
        log::info(kInferenceTarget, "Inference complete: {} segments, {} chars", count, chars);
    } else {
        log::info(kInferenceTarget, "Inference complete: {} segments ({} duplicates removed), {} chars", count,
                  merged.dropped, chars);
    }
    TranscriptionResult result;
    result.text = std::string(text::trim(merged.text));
    // The recognised text is what the user said: only its length at INFO.
    if (!request.custom_words.empty()) {
        log::info(kInferenceTarget, "Result (with custom vocab): {} chars", result.text.size());
        log::debug(kInferenceTarget, "Result (with custom vocab): \"{}\"", result.text);
    }
    // With automatic detection this is the language whisper.cpp found, so a request for "auto" can
    // come back as "de". An id without a known code falls back to the requested value.
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state));
    result.language = code != nullptr ? std::string(code) : request.language;
    log::debug(kInferenceTarget, "Whisper inference: input lang={} detected lang={}", request.language, result.language);
    result.segments = std::move(merged.segments);
    return result;
}

AppError whisper_no_model_error() {
    return AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded, "No model loaded");
}

AppResult<TranscriptionResult> transcribe_whisper(WhisperSlot& slot, SharedSamples samples, bool report_progress,
                                                  std::chrono::milliseconds timeout, const SettingsSnapshot& config) {
    std::optional<LoadedWhisperModel> model;
    // This wait comes before the inference deadline starts, so a call can take up to 10 s longer
    // than `timeout`.
    if (!slot.model_within(kModelReadLockWait, model)) {
        log::error(kLogTarget,
                   "WHISPER_STATE read blocked >{}s — a model load/unload is likely wedged holding the write lock",
                   kModelReadLockWait.count());
        return tl::unexpected(
            AppError(AppErrorKind::Transcription, "Recognition engine is busy (model state locked) — please try again"));
    }
    if (!model) return tl::unexpected(whisper_no_model_error());
    InferenceRequest request;
    request.language = config.get_str("transcribe_language", "auto");
    request.custom_words = custom_vocabulary::custom_words(config);
    request.report_progress = report_progress;

    // The job owns all it uses: the streak, the model copy, the samples and the request. It must
    // not capture `slot` or anything else of this call by reference, because after a time-out it
    // runs on when this function has returned. Until it ends it may still hold the shared state,
    // which sends following dictations to the fallback path.
    auto outcome = await_inference<AppResult<TranscriptionResult>>(
        [streak = slot.fallback_streak(), model = std::move(*model), samples = std::move(samples),
         request = std::move(request)] { return blocking_transcription(*streak, model, samples, request); },
        timeout);
    if (outcome.elapsed) {
        // The cast drops fractions, so 1500 ms is reported as 1 s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return tl::unexpected(AppError(
            AppErrorKind::Transcription,
            "Inference timed out after " + std::to_string(secs) + "s — model may be stuck or audio too long for CPU"));
    }
    if (outcome.join_failure) {
        return tl::unexpected(AppError(AppErrorKind::Transcription, "Inference task panicked: " + *outcome.join_failure));
    }
    // `value` is set only when the job neither timed out nor threw, so both checks above must come
    // before this dereference.
    return std::move(*outcome.value);
}

}  // namespace brimvale::engine::whisper
