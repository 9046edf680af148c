/*
 * Runs two kinds of microphone test on the device a dictation would use. One blocks its caller,
 * gathers all samples and returns the levels; the other returns at once and announces levels and
 * its end as events from a background task. Both leave the open stream in the recorder's MicCheck,
 * so a stop can take and close it from another thread. Starting or stopping a streaming test moves
 * the generation on, and the running test compares its own generation with that to learn that it
 * was replaced.
 */
#include "engine/audio/mic_check.hpp"

#include "errors/app_error.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/router/params.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::engine::audio::mic_check";
using Clock = std::chrono::steady_clock;

// Closing a stream waits for the sound server: off the caller's path.
void close_in_background(CaptureHandle stream) {
    // A null handle is normal here: someone else may have taken the stream first.
    if (!stream) return;
    // The shared_ptr makes the lambda copyable, and the reset on the worker drops the stream
    // there.
    runtime::spawn_blocking([held = std::shared_ptr<platform::CaptureStream>(std::move(stream))]() mutable {
        held.reset();
    });
}

struct MicTestRequest {
    std::optional<std::string> device_name;
    std::uint64_t duration_ms = kDefaultMicTestMs;
};

// The first bad parameter ends the reading, so the caller gets one error, and no device has been
// touched by then.
AppResult<MicTestRequest> read_request(const Json& params) {
    MicTestRequest request;
    auto device = router::optional_str(params, "device_name");
    if (!device) return tl::unexpected(device.error());
    auto duration = mic_test_duration_ms(params);
    if (!duration) return tl::unexpected(duration.error());
    request.device_name = std::move(*device);
    request.duration_ms = *duration;
    return request;
}

bool audio_idle(const Recorder& recorder) { return recorder.state().kind == AudioStateKind::Idle; }

AppError busy() { return AppError::audio_device("Cannot test microphone while recording").with_code(ErrorCode::Busy); }

// Rate and channel count are kept beside the stream because the handle itself is soon moved into
// the MicCheck.
struct OpenedTestStream {
    CaptureHandle stream;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// `open_mic_test_stream`: the device a dictation would take for this name
// (looked up through `memory`), opened and started; the stream-error channel
// is not watched during a test.
tl::expected<OpenedTestStream, std::string> open_test_stream(InputDeviceMemory& memory,
                                                             platform::AudioDevices& devices,
                                                             const std::optional<std::string>& name,
                                                             ChunkSender sender, const char* start_failure) {
    auto found = memory.find(devices, name);
    if (!found) return tl::unexpected(fmt::format("Audio device error: {}", found.error()));
    auto started = start_capture(devices, found->device, found->config, found->format, std::move(sender));
    if (!started) return tl::unexpected(fmt::format("{}: {}", start_failure, started.error()));
    started->errors.close();
    return OpenedTestStream{std::move(started->stream), found->config.sample_rate, found->config.channels};
}

// A number for the interface: a value that is not finite becomes null.
Json level_json(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

// What the background task owns or refers to. The stream is deliberately not among it: it stays in
// the MicCheck, where a stop can close it while the test is waiting for chunks.
struct StreamingTest {
    std::uint64_t duration_ms = 0;
    std::uint64_t generation = 0;
    ChunkReceiver chunks;
    std::unique_ptr<StopSignal::Subscription> stop;
    // Where each chunk's level is stored for the level query and whose
    // generation and stream the test follows: the levels and the check of the
    // recorder the test was started on, which outlives the test.
    LevelMeterState& levels;
    MicCheck& check;
    // Where the levels and the end of the test are announced.
    Events& events;
};

// Meters chunks until the deadline, the end of the channel or a change of generation. A single
// waker serves both the chunk channel and the stop signal, so either one ends the wait.
void run_streaming_mic_test(StreamingTest test) {
    // Fixed once before the loop, so neither wakes nor a steady flow of chunks extend the waiting
    // time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(test.duration_ms);
    auto waker = std::make_shared<Waker>();
    test.chunks.set_waker(waker);
    test.stop->set_waker(waker);

    float max_peak = 0.0f;
    float rms_sum = 0.0f;
    std::uint32_t chunk_count = 0;
    bool channel_closed = false;
    // A stop or a newer start closes this test's stream, which also ends its
    // channel: the generation tells that apart from a stream that failed. The
    // stop signal only wakes the wait.
    bool cancelled = false;
    for (;;) {
        (void)test.stop->changed();
        if (test.check.superseded(test.generation)) {
            cancelled = true;
            break;
        }
        bool closed = false;
        auto chunk = receive_until(test.chunks, *waker, deadline, closed);
        if (closed) {
            // The channel also ends when a stop closes the stream, so the generation is asked
            // again before the end counts as unexpected.
            cancelled = test.check.superseded(test.generation);
            channel_closed = !cancelled;
            break;
        }
        if (!chunk) {
            // No chunk on an open channel means the deadline or a wake; the clock tells which.
            if (Clock::now() >= deadline) break;
            continue;  // the stop signal woke us
        }
        float peak = 0.0f;
        float rms = 0.0f;
        // An empty chunk still counts, with peak and rms 0, and so lowers the average.
        if (!chunk->empty()) {
            float squares = 0.0f;
            for (const float s : *chunk) {
                if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
                squares += s * s;
            }
            rms = std::sqrt(squares / static_cast<float>(chunk->size()));
            if (!std::isfinite(rms)) rms = 0.0f;
        }
        const float level = mic_test_level(kMicTestPeakWeight * peak + kMicTestRmsWeight * rms);
        // Stored as well as emitted: the level query reads it from here.
        test.levels.set_current_audio_level(level);
        max_peak = std::max(max_peak, peak);
        rms_sum += rms;
        ++chunk_count;
        // A stop may have arrived during the wait or the computation; its chunk is then not
        // announced.
        if (test.check.superseded(test.generation)) {
            cancelled = true;
            break;
        }
        test.events.emit("bv:mic_test_level", Json{{"level", level_json(level)}});
    }

    // A stopped or replaced test ends quietly: whoever stopped it asked for
    // the end, and a completion would read as the test having run its time.
    if (cancelled) {
        log::info(kLogTarget, "Mic test streaming cancelled by user");
    } else {
        // Takes the stream by generation, so a test that ran out just as a newer one started
        // leaves the newer stream open.
        close_in_background(test.check.take_stream_of(test.generation));
        if (channel_closed) log::warn(kLogTarget, "Mic test: audio channel closed unexpectedly");
        // A channel that ends before its first chunk is reported as an unavailable microphone. If
        // some chunks came, the test completes with the levels gathered so far.
        if (channel_closed && chunk_count == 0) {
            test.events.emit("bv:mic_test_error",
                             Json{{"error", kMicStreamClosedError},
                                 {"code", error_code_name(ErrorCode::NotFound)},
                                 {"reason", app_error_reason_name(AppErrorReason::MicUnavailable)}});
        } else {
            // This is the mean of the chunks' rms values, each chunk weighing the same whatever
            // its size. Rms values of 0.1 and 0.3 average to 0.2, which is then put on the meter
            // scale, while the peak is sent as a plain amplitude.
            const float average =
                chunk_count == 0 ? 0.0f : mic_test_level(rms_sum / static_cast<float>(chunk_count));
            test.events.emit("bv:mic_test_complete",
                            Json{{"peak_level", level_json(max_peak)}, {"average_level", level_json(average)}});
        }
    }
    log::info(kLogTarget, "Mic test streaming ended: {} chunks processed (gen={})", chunk_count, test.generation);
}

}  // namespace

// A missing duration gets the default, but 0 or a value above the maximum is refused rather than
// clamped.
AppResult<std::uint64_t> mic_test_duration_ms(const Json& params) {
    const auto ms = router::optional_count(params, "duration_ms");
    if (!ms) return tl::unexpected(ms.error());
    if (!*ms) return kDefaultMicTestMs;
    if (**ms == 0 || **ms > kMaxMicTestMs) {
        return tl::unexpected(router::invalid_param(
            "duration_ms", fmt::format("a whole number of milliseconds from 1 to {}", kMaxMicTestMs)));
    }
    return **ms;
}

float mic_test_level(float amplitude) {
    // Written as a negated comparison so that NaN fails it too; the result is therefore always
    // finite.
    if (!(amplitude > 0.0f) || !std::isfinite(amplitude)) return 0.0f;
    const float db = 20.0f * std::log10(amplitude);
    if (db < kMicTestFloorDb) return 0.0f;
    // An amplitude of 0.1 is -20 dB; with a floor of -60 and a range of 50, for example, it would
    // give 40 / 50 = 0.8.
    return std::clamp((db - kMicTestFloorDb) / kMicTestRangeDb, 0.0f, 1.0f);
}

// Blocks the calling thread while it collects, then computes the levels over all samples at once.
AppResult<Json> test_microphone(Recorder& recorder, platform::AudioDevices& devices, const Json& params) {
    const auto read = read_request(params);
    if (!read) return tl::unexpected(read.error());
    const MicTestRequest& request = *read;
    if (!audio_idle(recorder)) return tl::unexpected(busy());

    auto [sender, chunks] = make_chunk_channel();
    auto opened = open_test_stream(recorder.input_device_memory(), devices, request.device_name, std::move(sender),
                                   "Failed to start test capture");
    if (!opened) {
        // A device that will not open is the microphone's fault, not the program's.
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::MicUnavailable, opened.error()));
    }
    log::info(kLogTarget, "Testing microphone: rate={}, channels={}, duration={}ms", opened->sample_rate,
              opened->channels, request.duration_ms);
    const std::uint32_t rate = opened->sample_rate;
    MicCheck& check = recorder.mic_check();
    // Kept in the MicCheck while the samples are collected, so a stop from another thread can
    // close it.
    check.store_stream(std::move(opened->stream));

    std::vector<float> samples;
    receive_all_until(chunks, Clock::now() + std::chrono::milliseconds(request.duration_ms),
                      [&samples](AudioChunk chunk) { samples.insert(samples.end(), chunk.begin(), chunk.end()); });
    // Gives null when a stop already took the stream, which close_in_background ignores.
    close_in_background(check.take_stream());
    chunks.close();

    // Returns early, since the average below would divide by zero; the duration of 0 tells this
    // case from a silent recording.
    if (samples.empty()) {
        return Json{{"peak_level", 0.0}, {"average_level", 0.0}, {"duration_ms", 0}, {"sample_rate", rate}};
    }
    float peak = 0.0f;
    float squares = 0.0f;
    for (const float s : samples) {
        // An infinite sample does compare greater: the peak then goes out as null, and the average
        // becomes 0 because mic_test_level turns away values that are not finite.
        if (std::fabs(s) > peak) peak = std::fabs(s);  // a NaN never compares greater
        squares += s * s;
    }
    // Here the rms covers all samples together, so its average can differ from a streaming test's:
    // two equally long chunks of rms 0.1 and 0.3 give sqrt(0.05), about 0.22, instead of 0.2.
    const float average = mic_test_level(std::sqrt(squares / static_cast<float>(samples.size())));
    return Json{{"peak_level", level_json(peak)},
                {"average_level", level_json(average)},
                {"duration_ms", request.duration_ms},
                {"sample_rate", rate}};
}

AppResult<Json> test_microphone_streaming(Recorder& recorder, platform::AudioDevices& devices, Events& events,
                                         const Json& params) {
    const auto read = read_request(params);
    if (!read) return tl::unexpected(read.error());
    const MicTestRequest& request = *read;
    // Checked before the running test is stopped, so a refused start leaves that test alone.
    if (!audio_idle(recorder)) return tl::unexpected(busy());

    MicCheck& check = recorder.mic_check();
    // Held until the return, so two starts cannot interleave their stop, open and store steps.
    std::lock_guard start_guard(check.start_lock());
    // Ends the earlier test before the device is opened again; it stays ended even if the opening
    // fails.
    stop_mic_test_capture(check);
    auto [sender, chunks] = make_chunk_channel();
    auto opened = open_test_stream(recorder.input_device_memory(), devices, request.device_name, std::move(sender),
                                   "Failed to start streaming test");
    if (!opened) {
        // A device that will not open is the microphone's fault, not the program's.
        return tl::unexpected(AppError(AppErrorKind::Engine, AppErrorReason::MicUnavailable, opened.error()));
    }

    const std::uint64_t generation = check.next_generation();
    check.store_stream(std::move(opened->stream), generation);
    // Resets the signal that the stop above set to true, before the new test subscribes to it.
    check.stop_signal().publish(false);
    StreamingTest test{request.duration_ms, generation, std::move(chunks), check.stop_signal().subscribe(),
                       recorder.levels(), check, events};
    log::info(kLogTarget, "Starting mic test streaming: duration={}ms (gen={})", request.duration_ms, generation);
    // The shared_ptr makes the lambda copyable although the test holds a move-only subscription.
    runtime::spawn_blocking([test = std::make_shared<StreamingTest>(std::move(test))]() mutable {
        run_streaming_mic_test(std::move(*test));
    });
    return Json{{"status", "streaming"}};
}

void MicCheck::store_stream(CaptureHandle stream, std::uint64_t generation) {
    std::lock_guard guard(stream_lock_);
    stream_ = std::move(stream);  // the replaced stream closes here
    stream_generation_ = generation;
}

CaptureHandle MicCheck::take_stream() {
    std::lock_guard guard(stream_lock_);
    // Moving out leaves the slot null, so of several callers just one gets the stream to close.
    return std::move(stream_);
}

CaptureHandle MicCheck::take_stream_of(std::uint64_t generation) {
    std::lock_guard guard(stream_lock_);
    // The stream belongs to another run and stays in its slot.
    if (stream_generation_ != generation) return nullptr;
    return std::move(stream_);
}

void stop_mic_test_capture(MicCheck& check) {
    (void)check.next_generation();  // before the close, which ends the test's channel
    // Wakes a test that is waiting for chunks; as the generation has already moved on, it finds
    // itself superseded on its next pass.
    check.stop_signal().publish(true);
    close_in_background(check.take_stream());
}

// Answers the same whether or not a test was running, and does not wait for the test's task to
// finish.
Json stop_mic_test_streaming(MicCheck& check) {
    stop_mic_test_capture(check);
    return Json{{"status", "stopped"}};
}

}  // namespace brimvale::engine::audio
