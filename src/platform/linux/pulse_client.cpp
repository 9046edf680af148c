/*
 * Keeps one connection to the sound server and turns its asynchronous replies into blocking calls
 * with a time limit. run() starts the loop, takes its lock and gets a ready context; a query then
 * starts an operation with a struct on its stack as userdata, and finish_locked waits while
 * callbacks on the loop's thread fill that struct. The callbacks signal the loop, which makes
 * wait_locked test its condition again. The waiting thread gives up the lock while it sleeps, and
 * that is what lets the callbacks run.
 */
#include "platform/linux/pulse_client.hpp"

#include "log/log.hpp"

#include <mutex>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::audio";
// A local server answers in milliseconds; a missing one fails at once.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

// The 0 lets the loop's thread go on without waiting for the woken thread to accept the signal.
void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Lives on the stack of the query method for one request, so no callback may run with it after
// that method returns. `missing` records that the reply ended with an error.
struct SourceQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<PulseSource> found;
    bool done = false;
    bool missing = false;
};

// Called with eol 0 for a source, then a last time without one: eol is positive at the end of the
// list and negative on an error, such as an unknown name.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol != 0) {
        q->missing = eol < 0;
        q->done = true;
        signal_loop(q->loop);
        return;
    }
    // The server's strings are valid during this call alone, hence the copies. A source without a
    // description is shown by its name.
    PulseSource s;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : s.name;
    s.spec = info->sample_spec;
    // A monitor carries the index of the sink it records; a real capture source has
    // PA_INVALID_INDEX there.
    s.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    q->found.push_back(std::move(s));
}

// Filled by on_sink under the same rules as SourceQuery.
struct SinkQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<PulseSink> found;
    bool done = false;
    bool missing = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol != 0) {
        q->missing = eol < 0;
        q->done = true;
        signal_loop(q->loop);
        return;
    }
    PulseSink s;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : s.name;
    q->found.push_back(std::move(s));
}

struct ServerQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::string source;
    std::string sink;
    bool done = false;
};

// Called once. A null info leaves both names empty, which callers read as having no default.
void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<ServerQuery*>(userdata);
    if (info) {
        q->source = info->default_source_name ? info->default_source_name : "";
        q->sink = info->default_sink_name ? info->default_sink_name : "";
    }
    q->done = true;
    signal_loop(q->loop);
}

}  // namespace

// The loop's thread already holds the lock while it runs callbacks and must not take it again.
// held_ remembers which case applied, so the destructor unlocks just what was locked here.
PulseClient::Lock::Lock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
}

PulseClient::Lock::~Lock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
}

PulseClient::~PulseClient() {
    if (!loop_) return;
    {
        // The context is dropped while the loop still runs, and the lock must be free again before
        // the stop below: that call waits for the loop's thread, which needs the lock to finish.
        Lock lock(loop_);
        drop_context_locked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

Result<void> PulseClient::start_loop() {
    // Threads that arrive together on first use get one loop. loop_ is set after the thread has
    // started, so a failed start leaves it null and the next call tries again.
    std::lock_guard guard(start_lock_);
    if (loop_) return {};
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) return fail("cannot create the sound server main loop");
    pa_threaded_mainloop_set_name(loop, "bv-pulse");
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        return fail("cannot start the sound server main loop");
    }
    loop_ = loop;
    return {};
}

void PulseClient::drop_context_locked() {
    if (!context_) return;
    // Cleared first so that the disconnect does not call back.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

// Must be asked before drop_context_locked, after which the server's reason is gone and the answer
// is "not connected".
std::string PulseClient::last_error_locked() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

Result<void> PulseClient::ensure_ready_locked() {
    // A context that failed or was closed cannot be connected again, so one that is not ready is
    // replaced by a new one. This is how the connection comes back after a server restart.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_context_locked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Brimvale");
    if (!context_) return fail("cannot create a sound server context");
    pa_context_set_state_callback(context_, [](pa_context*, void* loop) { signal_loop(loop); }, loop_);
    // NOAUTOSPAWN: never start a server as a side effect of asking for devices.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::string error = "cannot connect to the sound server: " + last_error_locked();
        drop_context_locked();
        return fail(std::move(error));
    }
    // Settled means that the attempt is over, for good or bad, so the state is tested once more
    // below. A refused connection ends the wait early instead of using up the limit.
    const bool settled = wait_locked(
        [this] {
            const auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeout);
    if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        // The text is built before the context is dropped, as it may need the context's error.
        std::string error = "cannot connect to the sound server: " +
                            (settled ? last_error_locked() : std::string("no answer"));
        drop_context_locked();
        return fail(std::move(error));
    }
    log::info(kLog, "connected to the sound server {}", pa_context_get_server(context_));
    return {};
}

bool PulseClient::wait_locked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    struct Timer {
        pa_threaded_mainloop* loop;
        bool fired = false;
    } timer{loop_};
    // Waiting on the loop has no time limit of its own, so a time event supplies one by signalling
    // like the other callbacks. A signal may be meant for another waiter, which is why both
    // conditions are tested after each wakeup.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* t = static_cast<Timer*>(userdata);
            t->fired = true;
            signal_loop(t->loop);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    // The event points at the timer on this stack frame and has to be freed before the return.
    api->time_free(event);
    // Asked again so that an answer arriving together with the timeout still counts.
    return done();
}

Result<void> PulseClient::finish_locked(pa_operation* op, std::chrono::milliseconds timeout) {
    // A null operation means that the request could not be started, so there is nothing to wait
    // for or release.
    if (!op) return fail("sound server request failed: " + last_error_locked());
    const bool finished = wait_locked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // Cancelling keeps a late reply from calling back into the caller's query struct, which is
    // gone once the caller returns.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return fail("the sound server did not answer");
    return {};
}

Result<void> PulseClient::await_stream_ready_locked(pa_stream* stream) {
    // A stream still being created is good but not ready, so the wait goes on; a failed or
    // terminated one is not good and ends it at once.
    const bool settled = wait_locked(
        [stream] {
            const auto s = pa_stream_get_state(stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kPulseRequestTimeout);
    if (!settled) return fail("the sound server did not answer");
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(last_error_locked());
    return {};
}

Result<std::vector<PulseSource>> PulseClient::sources_locked(pa_context* ctx) {
    SourceQuery q{loop_};
    if (auto r = finish_locked(pa_context_get_source_info_list(ctx, on_source, &q), kPulseRequestTimeout); !r) {
        return fail(r.error());
    }
    // A list request names no source that could be unknown, so a negative end is a failure here.
    if (q.missing) return fail("cannot list sources: " + last_error_locked());
    return std::move(q.found);
}

Result<std::optional<PulseSource>> PulseClient::source_locked(pa_context* ctx, const std::string& name) {
    SourceQuery q{loop_};
    if (auto r = finish_locked(pa_context_get_source_info_by_name(ctx, name.c_str(), on_source, &q),
                               kPulseRequestTimeout);
        !r) {
        return fail(r.error());
    }
    // An unknown name yields no entry and is answered with an empty optional, which lets callers
    // tell it from a request that failed.
    if (q.found.empty()) return std::optional<PulseSource>{};
    return std::optional<PulseSource>{std::move(q.found.front())};
}

Result<std::vector<PulseSink>> PulseClient::sinks_locked(pa_context* ctx) {
    SinkQuery q{loop_};
    if (auto r = finish_locked(pa_context_get_sink_info_list(ctx, on_sink, &q), kPulseRequestTimeout); !r) {
        return fail(r.error());
    }
    if (q.missing) return fail("cannot list sinks: " + last_error_locked());
    return std::move(q.found);
}

Result<std::optional<PulseSink>> PulseClient::sink_locked(pa_context* ctx, const std::string& name) {
    SinkQuery q{loop_};
    if (auto r = finish_locked(pa_context_get_sink_info_by_name(ctx, name.c_str(), on_sink, &q), kPulseRequestTimeout);
        !r) {
        return fail(r.error());
    }
    // As in source_locked, an unknown name is an empty optional and not an error.
    if (q.found.empty()) return std::optional<PulseSink>{};
    return std::optional<PulseSink>{std::move(q.found.front())};
}

Result<std::pair<std::string, std::string>> PulseClient::defaults_locked(pa_context* ctx) {
    ServerQuery q{loop_};
    if (auto r = finish_locked(pa_context_get_server_info(ctx, on_server, &q), kPulseRequestTimeout); !r) {
        return fail(r.error());
    }
    // The source comes first; the output side reads the second name.
    return std::make_pair(q.source, q.sink);
}

}  // namespace brimvale::platform::linux
