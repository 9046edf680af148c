#pragma once
// The platform layer's connection to the PulseAudio server (or PipeWire's
// PulseAudio service): a threaded main loop and one context, made on first
// use and made again after the server went away. Every wait is bounded.

#include "platform/result.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::linux {

// A source (capture device or output monitor) as the server describes it.
struct PulseSource {
    std::string name;         // the server's name, the device id
    std::string description;  // the display name
    pa_sample_spec spec{};
    bool is_monitor = false;
};

// A sink (output device) as the server describes it.
struct PulseSink {
    std::string name;         // the server's name, the device id
    std::string description;  // the display name
};

class PulseClient {
public:
    PulseClient() = default;
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    // Holds the main loop's lock for its lifetime (no-op on the loop's own thread).
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool held_;
    };

    // Runs `fn` with the lock held and a ready context, connecting first when
    // needed. Fails when the server cannot be reached within the connect limit.
    template <typename T>
    Result<T> run(const std::function<Result<T>(pa_context*)>& fn) {
        if (auto started = start_loop(); !started) return fail(started.error());
        Lock lock(loop_);
        if (auto ready = ensure_ready_locked(); !ready) return fail(ready.error());
        return fn(context_);
    }

    // With the lock held: waits until `done` is true or `timeout` passed;
    // answers `done()`. Callbacks that change what `done` reads must call
    // pa_threaded_mainloop_signal(loop(), 0).
    bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // With the lock held: waits for an operation to finish (cancelling it on
    // timeout) and releases it. Fails on timeout.
    Result<void> finish_locked(pa_operation* op, std::chrono::milliseconds timeout);

    // With the lock held: waits until a just-connected stream is ready.
    // Fails with the server's reason, or when it does not answer in time.
    // The stream's state callback must signal the loop.
    Result<void> await_stream_ready_locked(pa_stream* stream);

    pa_threaded_mainloop* loop() const { return loop_; }

    // Queries, each with the lock held and a ready context.
    Result<std::vector<PulseSource>> sources_locked(pa_context* ctx);
    Result<std::optional<PulseSource>> source_locked(pa_context* ctx, const std::string& name);
    Result<std::vector<PulseSink>> sinks_locked(pa_context* ctx);
    Result<std::optional<PulseSink>> sink_locked(pa_context* ctx, const std::string& name);
    // Default source and sink names of the server (empty when none).
    Result<std::pair<std::string, std::string>> defaults_locked(pa_context* ctx);

    std::string last_error_locked() const;

private:
    Result<void> start_loop();
    Result<void> ensure_ready_locked();
    void drop_context_locked();

    std::mutex start_lock_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// The longest wait for the server to answer one request.
inline constexpr std::chrono::milliseconds kPulseRequestTimeout{3000};

}  // namespace brimvale::platform::linux
