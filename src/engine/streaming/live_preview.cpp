/*
 * Shows provisional text during a recording by recognising a window of its audio again and again
 * on a separate thread. arm_live_preview checks the preconditions, claims the shared `active` flag
 * and starts the thread; run_live_preview runs a PreviewTask to its stop reason, sends the closing
 * event and frees the flag. Each round of the task waits, checks for new sound and, if needed,
 * hands a copy of the window to a blocking worker. The transcript turns the resulting words into
 * committed and pending text.
 */
#include "engine/streaming/live_preview.hpp"

#include "engine/custom_vocabulary.hpp"
#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_data.hpp"
#include "service/service_setting.hpp"
#include "engine/model_commands/model_list.hpp"
#include "engine/streaming/preview_rules.hpp"
#include "engine/streaming/whisper_preview_tick.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "settings/settings_flags.hpp"
#include "runtime/test_knobs.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace brimvale::engine::streaming {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::streaming";
// Exactly 15 characters, the most Linux accepts for a thread name; with a longer one
// pthread_setname_np fails and the name is not set.
constexpr const char* kThreadName = "bv-live-preview";
constexpr const char* kEvent = "bv:live_preview";
// Longest single wait: keeps a deadline representable whatever the interval.
constexpr std::uint64_t kLongestWaitMs = 24ull * 60 * 60 * 1000;

using audio::AudioClock;

// The deadline of one tick. An automated run on a software Vulkan device
// (many times slower than a graphics card) may lengthen it with
// BRIMVALE_TEST_PREVIEW_TICK_TIMEOUT_S; a user's run never can.
std::chrono::seconds tick_timeout() {
    const auto knob = honoured_test_knob("BRIMVALE_TEST_PREVIEW_TICK_TIMEOUT_S");
    if (!knob) return kTickTimeout;
    try {
        // Zero is raised to one second, since a deadline that has already passed could end the
        // preview at its first tick.
        return std::chrono::seconds(std::max<unsigned long long>(1, std::stoull(*knob)));
    } catch (const std::exception&) {
        log::warn(kLog, "Ignoring BRIMVALE_TEST_PREVIEW_TICK_TIMEOUT_S: not a number of seconds");
        return kTickTimeout;
    }
}

void emit(const std::string& committed, const std::string& pending) {
    app::emit_event(kEvent, {{"committed", committed}, {"pending", pending}, {"active", true}});
}

bool is_auto_language(const std::string& language) {
    return language.empty() || text::equals_ignore_ascii_case(language, "auto");
}

// One tick's blocking work, shared with the task so that a tick the task gave
// up on can still finish on its own.
struct TickSlot {
    // The mutex guards `done` and `outcome`. The worker sets both under it, so a waiter that sees
    // `done` also finds the outcome.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<PreviewTickOutcome> outcome;  // empty when the work threw
};

// Its members are used only by the thread that calls run and need no lock; a worker gets copies
// and the TickSlot. The services are held by reference and must outlive the task.
class PreviewTask {
public:
    // `in_` is declared first and so initialised first, which lets language_ read it after
    // `request` has been moved from.
    PreviewTask(PreviewRequest request, const PreviewServices& services)
        : in_(std::move(request)),
          services_(services),
          language_(in_.language),
          clock_(services.clock),
          tick_timeout_(tick_timeout()) {
        waker_ = std::make_shared<audio::Waker>();
        if (in_.stop) in_.stop->set_waker(waker_);
    }

    // Runs to the end and answers the reason.
    std::string run() {
        log::debug(kLog, "[live_preview] armed (service={}, device_rate={}, lang={})", service::name(in_.service), in_.rate,
                   in_.language);
        emit("", "");
        for (;;) {
            if (wait_interval()) return "ended";
            if (auto reason = check()) {
                // An empty reason means another round; other texts become the reason in the
                // closing event.
                if (reason->empty()) continue;
                return *reason;
            }
        }
    }

private:
    // Waits for the interval; true when the stop signal became true first.
    bool wait_interval() {
        auto deadline = clock_->now() + std::chrono::milliseconds(std::min(interval_ms_, kLongestWaitMs));
        for (;;) {
            // The mark is taken before the signal is read, so a change that lands between the two
            // is newer than the mark and is not slept through.
            const audio::Waker::Mark seen = waker_->mark();
            if (in_.stop) {
                if (auto value = in_.stop->changed()) {
                    if (*value) return true;
                    // A change to false is not a stop; the full interval starts again.
                    deadline = clock_->now() + std::chrono::milliseconds(std::min(interval_ms_, kLongestWaitMs));
                    continue;
                }
            }
            if (!waker_->wait_until(seen, *clock_, deadline)) return false;
        }
    }

    // One check after the interval: nothing to go on waiting (an empty
    // reason), or the reason to stop.
    std::optional<std::string> check() {
        if (!services_.recorder || !services_.recorder->is_recording()) return "ended";
        if (!services_.model_ready || !services_.model_ready(in_.service)) {
            log::debug(kLog, "[live_preview] model no longer on GPU — stopping");
            return "unloaded";
        }
        // Example: at 48000 Hz a window starting at 2500 ms begins at sample 120000. The rate is
        // widened first to keep the product out of 32 bits.
        const std::uint64_t start_sample = static_cast<std::uint64_t>(in_.rate) * transcript_.window_start_ms() / 1000;
        std::size_t n = 0;
        float rms = 0.0f;
        in_.recording->read([&](const std::vector<float>& buffer) {
            n = buffer.size();
            // Loudness covers only samples that came since the last counted check: with 48000 seen
            // and 72000 now, the newest 24000. The min keeps the start inside a buffer that is
            // shorter than before.
            const std::size_t from = std::min(last_seen_len_, n);
            float sum = 0.0f;
            for (std::size_t i = from; i < n; ++i) sum += buffer[i] * buffer[i];
            rms = n > from ? std::sqrt(sum / static_cast<float>(n - from)) : 0.0f;
        });
        const std::uint64_t window_samples = n > start_sample ? n - start_sample : 0;
        const std::uint64_t window_ms = window_samples * 1000 / in_.rate;
        // last_seen_len_ stays put here, so this audio still counts in the next check's loudness.
        if (window_ms < kMinWindowMs) return std::string();
        heard_before_tick_ = last_seen_len_;
        last_seen_len_ = n;

        if (rms >= quiet_threshold(services_.recorder->levels().stored_noise_floor_db())) {
            silent_checks_ = 0;
        } else {
            ++silent_checks_;
            // The first quiet check still runs a tick if the previous one left words, giving the
            // end of a phrase one more recognition. Further quiet checks run none.
            const bool recheck = silent_checks_ == 1 && !transcript_.previous_words().empty();
            // Sent once per silence, because the counter passes this value once before sound
            // resets it. It drops the pending text and leaves the committed text standing.
            if (silent_checks_ == kQuietChecksToSettle) emit(preview_display_tail(transcript_.committed_text()), "");
            if (!recheck) return std::string();
        }
        return tick(start_sample, window_ms);
    }

    std::optional<std::string> tick(std::uint64_t start_sample, std::uint64_t window_ms) {
        std::vector<float> samples;
        // The recording may have grown since check measured it, so the copy can be slightly longer
        // than window_ms says.
        in_.recording->read([&](const std::vector<float>& buffer) {
            if (start_sample < buffer.size()) samples.assign(buffer.begin() + static_cast<std::ptrdiff_t>(start_sample), buffer.end());
        });
        const std::string prompt = preview_prompt(transcript_.committed_text(), in_.custom_words);
        const auto started = clock_->now();
        auto slot = std::make_shared<TickSlot>();
        // Captures copies and the shared slot, not `this`: after a timeout the task is gone while
        // the worker may still be running and storing its outcome.
        runtime::spawn_blocking([slot, run = services_.run_tick, samples = std::move(samples), rate = in_.rate,
                                 service = in_.service, language = language_, prompt] {
            std::optional<PreviewTickOutcome> outcome;
            try {
                if (run) outcome = run(samples, rate, service, language, prompt);
                else outcome = PreviewTickOutcome::failed("preview_infer: unsupported service '" +
                                                          std::string(service::name(service)) + "'");
            } catch (...) {
                outcome.reset();
            }
            std::lock_guard guard(slot->m);
            slot->outcome = std::move(outcome);
            slot->done = true;
            slot->cv.notify_all();
        });
        std::optional<PreviewTickOutcome> outcome;
        {
            std::unique_lock lock(slot->m);
            // The deadline counts from before the spawn, so time spent queueing for a worker uses
            // it up too.
            if (!clock_->wait_until(lock, slot->cv, started + tick_timeout_, [&] { return slot->done; })) {
                log::warn(kLog, "[live_preview] inference tick exceeded {}s — stopping preview", tick_timeout_.count());
                return "timeout";
            }
            outcome = std::move(slot->outcome);
        }
        // A throw ends the preview at once, whereas a Failed outcome is tolerated until
        // kMaxFailedTicks is reached. Only a tick with the Words kind resets that count; a skipped
        // one leaves it alone.
        if (!outcome) return "error";
        switch (outcome->kind) {
            case PreviewTickOutcome::Kind::Skipped:
                // The model was busy (its warm-up, say): the audio since the
                // last check stays unheard, so speech that ended meanwhile is
                // still recognised by the next check instead of reading as
                // silence from then on.
                last_seen_len_ = heard_before_tick_;
                return std::string();
            case PreviewTickOutcome::Kind::Unloaded: return "unloaded";
            case PreviewTickOutcome::Kind::Failed:
                ++failed_ticks_;
                log::debug(kLog, "[live_preview] tick failed ({}/{}): {}", failed_ticks_, kMaxFailedTicks, outcome->error);
                if (failed_ticks_ >= kMaxFailedTicks) return "error";
                return std::string();
            case PreviewTickOutcome::Kind::Words: break;
        }
        failed_ticks_ = 0;
        // Clamped at zero, since a negative difference would turn into a huge unsigned latency and
        // count as slow.
        const auto latency = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count()));
        const std::string pending = transcript_.apply_tick(outcome->words);
        // Waits for committed words in the window before pinning, so that a language guessed from
        // a still changing start is not kept for the following ticks.
        if (is_auto_language(language_) && transcript_.committed_in_window() > 0 && outcome->language &&
            !outcome->language->empty()) {
            language_ = *outcome->language;
            log::debug(kLog, "[live_preview] pinned language '{}' — skipping per-tick auto-detect", language_);
        }
        log::debug(kLog, "[live_preview] tick latency={}ms window={:.1f}s committed={} words", latency,
                   static_cast<double>(window_ms) / 1000.0, transcript_.committed_words().size());
        emit(preview_display_tail(transcript_.committed_text()), pending);
        if (auto moved = transcript_.trim_window(window_ms)) {
            log::debug(kLog, "[live_preview] trimmed window to {}ms", *moved);
        }
        // Slow ticks must follow each other to stop the preview: one within kSlowTickMs clears the
        // count, while skipped and failed ticks return earlier and leave it unchanged.
        if (latency > kSlowTickMs) {
            if (++slow_ticks_ >= kMaxSlowTicks) {
                log::debug(kLog, "[live_preview] bail-out: {} consecutive ticks over {}ms budget", kMaxSlowTicks,
                           kSlowTickMs);
                return "slow";
            }
        } else {
            slow_ticks_ = 0;
        }
        // The next wait follows from this tick's latency; rounds without words keep the interval
        // they had.
        interval_ms_ = next_preview_interval_ms(latency);
        return std::string();
    }

    PreviewRequest in_;
    const PreviewServices& services_;
    std::string language_;
    RequiredShared<AudioClock> clock_;
    std::chrono::seconds tick_timeout_;
    std::shared_ptr<audio::Waker> waker_;
    PreviewTranscript transcript_;
    std::size_t last_seen_len_ = 0;
    std::size_t heard_before_tick_ = 0;
    std::uint32_t silent_checks_ = 0;
    std::uint32_t failed_ticks_ = 0;
    std::uint32_t slow_ticks_ = 0;
    std::uint64_t interval_ms_ = kInitialIntervalMs;
};

}  // namespace

// The lambdas and the recorder pointer refer to the caller's objects, which must outlive each copy
// of the services and any worker left running after a timeout.
PreviewServices default_preview_services(residency::ModelBackend& backend, const audio::Recorder& recorder,
                                         RequiredShared<audio::AudioClock> clock, audio::ResamplerCache& resamplers) {
    PreviewServices s;
    s.recorder = &recorder;
    s.clock = std::move(clock);
    s.model_ready = [&backend](service::Service service) { return model_commands::preview_model_ready(backend, service); };
    s.run_tick = [&backend, &resamplers](const std::vector<float>& samples, std::uint32_t rate,
                                         service::Service service, const std::string& language,
                                         const std::string& prompt) {
        return live_preview_tick(backend, resamplers, samples, rate, service, language, prompt);
    };
    return s;
}

void run_live_preview(PreviewRequest request, const PreviewServices& services) {
    std::string reason;
    try {
        reason = PreviewTask(std::move(request), services).run();
    } catch (const std::exception& e) {
        // Catching here still gives the interface its closing event, and keeps the exception from
        // leaving the detached thread, which would terminate the process.
        log::debug(kLog, "[live_preview] task failed: {}", e.what());
        reason = "error";
    }
    app::emit_event(kEvent, {{"committed", ""}, {"pending", ""}, {"active", false}, {"reason", reason}});
    log::debug(kLog, "[live_preview] stopped ({})", reason);
    // Freed last: arm_live_preview refuses while the flag is set, so a new preview cannot send
    // text before this one's closing event.
    services.active->store(false);
}

bool arm_live_preview(service::Service service, std::shared_ptr<audio::Recording> recording,
                      const SettingsSnapshot& config, const PreviewServices& services) {
    if (settings_cache::wizard_active()) return false;
    if (!services.model_ready || !services.model_ready(service)) {
        log::debug(kLog, "[live_preview] not armed: {} model not loaded on GPU", service::shown_name(service, config));
        return false;
    }
    // A zero rate must not get through, because check divides by it.
    if (!recording || recording->sample_rate() == 0) return false;
    bool expected = false;
    // The exchange lets just one of several simultaneous callers through. From here on the flag
    // must be freed on each way out, by run_live_preview or by the catch below.
    if (!services.active->compare_exchange_strong(expected, true)) {
        log::debug(kLog, "[live_preview] not armed: previous preview task still active");
        return false;
    }
    PreviewRequest request;
    request.service = service;
    request.language = config.get_str("transcribe_language", "auto");
    request.custom_words = custom_vocabulary::custom_words(config);
    request.rate = recording->sample_rate();
    // Subscribed before the thread exists, so a stop raised while it starts can be seen by the
    // first wait. It also has to precede the move of `recording`.
    request.stop = recording->stop_signal().subscribe();
    request.recording = std::move(recording);
    try {
        // The lambda owns copies of the request and the services, which keeps the task's reference
        // valid after this function has returned.
        std::thread([request = std::move(request), services]() mutable {
            pthread_setname_np(pthread_self(), kThreadName);
            run_live_preview(std::move(request), services);
        }).detach();
    } catch (const std::exception& e) {
        log::debug(kLog, "[live_preview] not armed: {}", e.what());
        services.active->store(false);
        return false;
    }
    return true;
}

}  // namespace brimvale::engine::streaming
