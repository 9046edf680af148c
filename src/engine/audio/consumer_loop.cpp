/*
 * Runs one recording on the calling thread from its first chunk until its state is settled.
 * Loop::run repeats step, which waits for a stop, a chunk, a stream error or a time-out and hands
 * it to the matching handler; an answer of false ends the loop. The handlers leave their verdict
 * in auto_stopped_ or failure_, and finish weighs these with the stop signal to choose between
 * Processing, Idle and leaving the state alone. A single Waker serves the chunk, error and stop
 * sources, so one wait covers them, and it has to be attached again once a reopen has replaced the
 * channels.
 */
#include "engine/audio/consumer_loop.hpp"

#include "errors/exception_text.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_control.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/calibration.hpp"
#include "engine/audio/level_meter.hpp"
#include "engine/audio/media_control.hpp"
#include "log/log.hpp"

#include <future>
#include <variant>

namespace brimvale::engine::audio {
namespace {

// A fault of the capture stream or device: coded as an audio device error is.
void emit_device_error(Events& events, const std::string& text) {
    events.emit("bv:recording_error", {{"error", text}, {"code", error_code_name(ErrorCode::NotFound)}});
}

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_lifecycle";

// The value published on the stop signal: true ends the loop, false is a reset, which on_stop
// passes over.
struct StopEvent {
    bool value;
};
struct ChunkEvent {
    AudioChunk chunk;
};
struct ErrorEvent {
    std::string text;
};
struct TimeoutEvent {};
using Event = std::variant<StopEvent, ChunkEvent, ErrorEvent, TimeoutEvent>;

// How the reopen of a silent stream ended.
struct ReopenOutcome {
    // Starts as an error, so that a job which throws before assigning it cannot be read as a
    // success.
    tl::expected<ReopenedStream, std::string> result = tl::unexpected(std::string());
    std::optional<std::string> panic;  // the blocking task failed without returning
};

class Loop {
public:
    // meter_ reads in_.calibrated, not `in`, which has been moved from by then; this relies on in_
    // being declared before meter_. The context is kept by reference and must outlive the loop.
    Loop(const ConsumerContext& context, ConsumerInputs in)
        : in_(std::move(in)),
          context_(context),
          recorder_(context.recorder),
          clock_(context.clock),
          waker_(std::make_shared<Waker>()),
          meter_(context.recorder.levels(), in_.calibrated) {
        attach();
    }

    std::optional<AutoStop> run() {
        // The base of the length limit. A reopen does not reset it, so the time spent waiting for
        // a silent stream counts towards the 1800 s.
        started_ = clock_->now();
        while (step()) {
        }
        finish();
        return std::move(handed_over_);
    }

private:
    // Called again after a reopen: the new chunk and error receivers do not know the waker yet,
    // and what arrives on them would not wake the loop.
    void attach() {
        in_.chunks.set_waker(waker_);
        in_.errors.set_waker(waker_);
        if (in_.stop) in_.stop->set_waker(waker_);
    }

    // Takes at most one event. A stop goes before queued audio, and queued audio before an error,
    // so what the device delivered before it failed still reaches the buffer and counts towards a
    // salvage.
    std::optional<Event> poll() {
        if (in_.stop) {
            if (auto v = in_.stop->changed()) return StopEvent{*v};
        }
        if (auto c = in_.chunks.try_recv()) return ChunkEvent{std::move(*c)};
        if (auto e = in_.errors.try_recv()) return ErrorEvent{std::move(*e)};
        return std::nullopt;
    }

    Event wait(AudioClock::time_point deadline) {
        for (;;) {
            // The mark is taken before the poll: something that arrives between the poll and the
            // wait then counts as new, and the wait does not sleep through it.
            const Waker::Mark seen = waker_->mark();
            if (auto ev = poll()) return std::move(*ev);
            if (!waker_->wait_until(seen, *clock_, deadline)) {
                // A last look after the deadline, so that a chunk arriving at the very end is not
                // taken for silence.
                if (auto ev = poll()) return std::move(*ev);
                return TimeoutEvent{};
            }
        }
    }

    // One pass; false when the loop ends.
    bool step() {
        // The deadline is set anew on each pass, so it measures the gap since the last event, not
        // the age of the recording. A stream that never delivers gets 2 s, one reopen and then 10
        // s; because reopened_ also selects the long timer, the second time-out aborts instead of
        // reopening again.
        const bool long_timer = got_data_ || reopened_;
        const auto deadline = clock_->now() + (long_timer ? AudioClock::duration(kSilentStreamTimeout)
                                                          : AudioClock::duration(kStreamStallTimeout));
        Event ev = wait(deadline);
        if (auto* c = std::get_if<ChunkEvent>(&ev)) return on_chunk(c->chunk);
        if (auto* s = std::get_if<StopEvent>(&ev)) return on_stop(s->value);
        if (auto* e = std::get_if<ErrorEvent>(&ev)) {
            log::warn(kLog, "Stream error during recording: {}", e->text);
            emit_device_error(context_.events, e->text);
            // Naming a failure makes finish try to salvage the buffer; the name is also the
            // `reason` in the event's payload.
            failure_ = "stream_error";
            return false;
        }
        if (long_timer) {
            log::warn(kLog, "Silent-stream watchdog: no audio chunks received for 10s — aborting recording");
            emit_device_error(context_.events, "Audio stream stopped delivering data — please retry");
            failure_ = "silent_watchdog";
            return false;
        }
        return reopen();
    }

    bool on_chunk(const AudioChunk& chunk) {
        got_data_ = true;
        if (auto level = meter_.on_chunk(chunk)) context_.events.emit("bv:audio_level", {{"level", *level}});
        in_.recording->append(chunk, in_.channels);
        // Testing each 300th chunk keeps the check cheap; with 10 ms blocks that is about every 3
        // s, and a recording can overrun its limit by as much.
        if (meter_.chunk_counter() % kLimitCheckEvery != 0) return true;
        const auto secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - started_).count());
        const std::size_t len = in_.recording->len();
        // Whichever limit is met first ends the recording. The buffer is downmixed, so at 48000 Hz
        // the sample limit comes after 75000000 / 48000 = 1562 s, ahead of the 1800 s; at 16000
        // Hz, 1800 s make 28800000 samples and the time decides. If both are met, the duration is
        // reported.
        if (secs < kMaxRecordingSecs && len < kMaxRecordingSamples) return true;
        auto_stop_reason_ = secs >= kMaxRecordingSecs ? "max_duration" : "max_buffer_size";
        log::warn(kLog, "Auto-stopping recording: {} ({}s, {} samples)", auto_stop_reason_, secs, len);
        auto_stopped_ = true;
        return false;
    }

    bool on_stop(bool value) {
        if (!value) return true;
        // What the device delivered before the stop still belongs to the recording.
        while (auto c = in_.chunks.try_recv()) in_.recording->append(*c, in_.channels);
        log::debug(kLog, "Audio consumer cancelled");
        return false;
    }

    bool reopen() {
        log::warn(kLog, "No audio data after 2s — reopening WASAPI stream");
        reopened_ = true;
        // An error that came in after the last poll already explains the silence, so no reopen is
        // tried. failure_ stays unset, which sends finish to its device-disconnect branch.
        if (auto e = in_.errors.try_recv()) {
            log::warn(kLog, "Stream error before reopen: {}", *e);
            emit_device_error(context_.events, *e);
            return false;
        }
        // The old stream lets go of the device before the new one asks for it.
        in_.recording->close_stream();
        auto promise = std::make_shared<std::promise<ReopenOutcome>>();
        auto future = promise->get_future();
        // The loop waits for the answer below, so the services' devices and
        // the recorder's device memory outlive the job.
        runtime::spawn_blocking([promise, &memory = context_.recorder.input_device_memory(),
                                 &devices = context_.devices, name = in_.reopen_name,
                                 dropped = in_.recording->dropped_chunks()] {
            ReopenOutcome out;
            // Exceptions become text so that the promise gets an answer either way. This function
            // holds the promise too, so a job that ended without answering would leave
            // future.get() waiting for ever.
            try {
                out.result = reopen_capture_stream(memory, devices, name, dropped);
            } catch (const std::exception& e) {
                out.panic = exception_text(e, kLog);
            } catch (...) {
                out.panic = "unknown failure";
            }
            promise->set_value(std::move(out));
        });
        ReopenOutcome outcome = future.get();
        // A stop may have arrived while the loop was blocked on the future and could not poll. It
        // is tested before the outcome, so a stopped recording reports no device error; a newly
        // opened stream closes with `outcome`.
        if (stop_requested()) {
            log::debug(kLog, "Recording cancelled during WASAPI stream reopen — discarding new stream");
            return false;
        }
        if (outcome.panic) {
            log::warn(kLog, "WASAPI stream reopen task panicked: {}", *outcome.panic);
            emit_device_error(context_.events, "Audio device reopen failed — please retry");
            failure_ = "reopen_panicked";
            return false;
        }
        if (!outcome.result) {
            log::warn(kLog, "WASAPI stream reopen failed: {}", outcome.result.error());
            emit_device_error(context_.events, "Audio device could not be reopened — please retry");
            failure_ = "reopen_failed";
            return false;
        }
        // The stream and its two channels are exchanged while the buffer carries on, as does the
        // dropped-chunk counter, which the new stream was given.
        in_.recording->set_stream(std::move(outcome.result->stream));
        in_.chunks = std::move(outcome.result->chunks);
        in_.errors = std::move(outcome.result->errors);
        attach();
        log::info(kLog, "WASAPI stream reopened successfully");
        return true;
    }

    // Recording → Processing for this loop's recording (the claim kept in
    // `claim_`, the dictation in `moved_`); false when a command stops or
    // cancels it, or the state already moved on.
    bool move_on_to_processing() {
        claim_ = RecordingTransitions(recorder_).auto_stop(in_.recording, [this] { return stop_requested(); });
        // Read under the claim's hold: Processing keeps the recording's dictation.
        if (claim_) moved_ = recorder_.dictation();
        return claim_.has_value();
    }

    bool leave_recording_for_idle() {
        return RecordingTransitions(recorder_).abandon(in_.recording, [this] { return stop_requested(); });
    }

    // Whether this recording was asked to stop. Read through the loop's own
    // subscription: the signal's stored value may still say "stop" from the
    // previous recording, because a reset published while nobody listened
    // does not change it.
    bool stop_requested() { return in_.stop && in_.stop->current(); }

    void finish() {
        // These three steps come before the state is looked at, so they happen whatever ended the
        // loop, even when a command has already moved the state on.
        merge_session_calibration(*context_.calibration, in_.device_key, meter_.session());
        unmute_system_audio(context_.mute, *context_.platform.system_audio);
        resume_paused_media(context_.media, context_.platform);

        // A loop that was asked to stop leaves the state to the command that
        // asked: it moves the dictation on (stop) or ends it (cancel). Taking
        // it to Idle here would race that command and end the dictation as a
        // device disconnect.
        const bool stop_asked = stop_requested();
        if (auto_stopped_) {
            if (!move_on_to_processing()) {
                log::debug(kLog, "Auto-stop: state already changed, skipping processing");
            } else {
                handed_over_ = AutoStop{"Auto-stop", {{"auto_stopped", true}, {"reason", auto_stop_reason_}},
                                        std::move(moved_), std::move(claim_)};
            }
        } else if (stop_asked) {
            log::debug(kLog, "Consumer loop stopped on request");
        } else if (failure_) {
            // A rate of 0 is replaced by 1 to keep the division defined. At 16000 Hz, 0.3 s take
            // 4800 samples; with fewer, the claim is not even tried and the recording is taken to
            // Idle.
            const std::uint32_t rate = in_.recording->sample_rate();
            const double secs = static_cast<double>(in_.recording->len()) / static_cast<double>(rate == 0 ? 1 : rate);
            if (secs >= kMinSalvageSecs && move_on_to_processing()) {
                log::warn(kLog, "Device failure mid-recording ({}) — salvaging {:.1f}s of buffered audio", *failure_,
                          secs);
                handed_over_ = AutoStop{"Device-failure salvage", {{"reason", *failure_}, {"salvaged", true}},
                                        std::move(moved_), std::move(claim_)};
            } else if (leave_recording_for_idle()) {
                log::warn(kLog, "Consumer loop exited on device failure ({}) with no salvageable audio — resetting to Idle",
                          *failure_);
                in_.recording->close_stream();
                in_.recording->clear();
                context_.events.emit("bv:recording_stopped", {{"reason", *failure_}});
            }
        } else if (leave_recording_for_idle()) {
            log::warn(kLog, "Consumer loop exited while still Recording — resetting to Idle (device disconnect?)");
            in_.recording->close_stream();
            context_.events.emit("bv:recording_stopped", {{"reason", "device_disconnect"}});
        }
        // Has to come last: once in_.stop is reset, stop_requested answers false, and the
        // transitions above depend on its answer.
        in_.chunks.close();
        in_.errors.close();
        in_.stop.reset();
    }

    ConsumerInputs in_;
    // Mute and media undone at the end.
    const ConsumerContext& context_;
    // The recorder whose dictation this loop records: the context's one.
    Recorder& recorder_;
    RequiredShared<AudioClock> clock_;
    std::shared_ptr<Waker> waker_;
    LevelMeter meter_;
    AudioClock::time_point started_{};
    bool got_data_ = false;
    bool reopened_ = false;
    bool auto_stopped_ = false;
    std::string auto_stop_reason_;
    std::optional<std::string> failure_;
    dictation_value::DictationPtr moved_;
    std::optional<AutoStopClaim> claim_;
    // What an automatic stop or a salvage answers.
    std::optional<AutoStop> handed_over_;
};

}  // namespace

std::optional<AutoStop> recording_consumer_loop(const ConsumerContext& context, ConsumerInputs inputs) {
    return Loop(context, std::move(inputs)).run();
}

tl::expected<ReopenedStream, std::string> reopen_capture_stream(InputDeviceMemory& memory,
                                                                platform::AudioDevices& devices,
                                                                const std::optional<std::string>& device_name,
                                                                DroppedCount dropped) {
    auto found = memory.find(devices, device_name);
    if (!found) return tl::unexpected(found.error());
    // The sender moves into the stream's data callback and the receiver goes back to the caller.
    // If the start fails, both ends are dropped here and the caller's own channels stay as they
    // were.
    auto [tx, rx] = make_chunk_channel();
    auto started =
        start_capture(devices, found->device, found->config, found->format, std::move(tx), std::move(dropped));
    if (!started) return tl::unexpected(started.error());
    return ReopenedStream{std::move(started->stream), std::move(rx), std::move(started->errors)};
}

}  // namespace brimvale::engine::audio
