/*
 * Lists the server's sinks and plays PCM sounds on them. Opening an output checks that the sink
 * exists and remembers its name; start() then validates and scales the samples and connects a
 * fresh stream inside PulseClient::run. From there the server drives playback: its write requests
 * pull samples on the main loop's thread, the last write starts a drain, and the drain's answer or
 * a stream failure wakes wait_until_played. Caller and callbacks share the playback's state under
 * the main loop's lock.
 */
#include "platform/linux/pulse_audio_output.hpp"

#include "log/log.hpp"

#include <algorithm>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::audio";
// How long past the sound's own length the server may take to play it out
// before the playback counts as stuck.
constexpr std::chrono::milliseconds kPlayOutMargin{3000};

// The default flag is a plain name comparison, so when the server has no default (an empty name)
// no named sink is marked.
OutputDevice to_device(const PulseSink& s, const std::string& default_name) {
    return OutputDevice{s.name, s.description, s.name == default_name};
}

// One sound on its own playback stream. The samples are written as the
// server asks for them, then the stream is drained; wait_until_played waits
// for the drain's answer.
class PulsePlayback : public Playback {
public:
    // Expects whole frames and a spec that passed pa_sample_spec_valid, since wait_until_played
    // divides by its channels and rate.
    PulsePlayback(std::shared_ptr<PulseClient> client, std::vector<float> samples, pa_sample_spec spec)
        : client_(std::move(client)), samples_(std::move(samples)), spec_(spec) {}

    // The stream's callbacks reach this object through a raw pointer, so they are detached under
    // the lock before the members go away. Releasing a second time, after a failed connect, does
    // nothing.
    ~PulsePlayback() override {
        if (!client_->loop()) return;  // never connected: the server's loop did not start
        PulseClient::Lock lock(client_->loop());
        release_locked();
    }

    // With the lock held: creates the stream, connects it to `sink` and
    // waits until it plays.
    Result<void> connect_locked(pa_context* ctx, const std::string& sink) {
        // A failure further down leaves the stream and its callbacks in place, so the caller must
        // follow it with release_locked(), as start() does.
        stream_ = pa_stream_new(ctx, "Brimvale feedback", &spec_, nullptr);
        if (!stream_) return fail("cannot create a playback stream: " + client_->last_error_locked());
        // Set before connecting: the state callback's signal is what wakes
        // await_stream_ready_locked, and the server may ask for data as soon as the stream exists
        // on its side.
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_write_callback(stream_, on_write, this);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(stream_, sink.c_str(), nullptr, flags, nullptr, nullptr) < 0) {
            return fail("cannot play on " + sink + ": " + client_->last_error_locked());
        }
        if (auto ready = client_->await_stream_ready_locked(stream_); !ready) {
            return fail("cannot play on " + sink + ": " + ready.error());
        }
        return {};
    }

    Result<void> wait_until_played() override {
        PulseClient::Lock lock(client_->loop());
        // For example, 96000 samples in 2 channels are 48000 frames; at 48000 Hz that is 1000 ms,
        // so the wait below ends after 4000 ms at the latest.
        const auto frames = samples_.size() / spec_.channels;
        const auto length = std::chrono::milliseconds(frames * 1000 / spec_.rate);
        // The wait gives up the lock while it sleeps, which lets on_write and on_drained run on
        // the loop's thread.
        const bool ended = client_->wait_locked([this] { return drained_ || failed_; }, length + kPlayOutMargin);
        // Tested first because a failure ends the wait too: `ended` alone does not mean that the
        // sound was played.
        if (failed_) return fail("playback failed: " + error_);
        if (!ended) return fail("the device did not play the sound out");
        if (!drain_ok_) return fail("playback failed: " + client_->last_error_locked());
        return {};
    }

    // With the lock held; may be called again, as both pointers are cleared. Cancelling the drain
    // keeps on_drained from being called with a dead object, and the callbacks go before the
    // disconnect so that ending the stream here is not recorded as a playback failure.
    void release_locked() {
        if (drain_) {
            pa_operation_cancel(drain_);
            pa_operation_unref(drain_);
            drain_ = nullptr;
        }
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulsePlayback*>(userdata);
        const auto state = pa_stream_get_state(s);
        // Keeps the first reason: an error that on_write recorded is not replaced when the stream
        // fails afterwards.
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->failed_) {
            self->failed_ = true;
            self->error_ = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        }
        // Signals on every state change, not just on failure, because await_stream_ready_locked
        // waits for the ready state through it.
        pa_threaded_mainloop_signal(self->client_->loop(), 0);
    }

    static void on_write(pa_stream* s, std::size_t requested, void* userdata) {
        auto* self = static_cast<PulsePlayback*>(userdata);
        const std::size_t total = self->samples_.size() * sizeof(float);
        if (self->written_ < total) {
            // With 10000 bytes in total, 8000 written and 4000 requested, n is 2000 and this is
            // the last write.
            const std::size_t n = std::min(requested, total - self->written_);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(self->samples_.data());
            // Without a free callback the server copies the data.
            if (pa_stream_write(s, bytes + self->written_, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                self->failed_ = true;
                self->error_ = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
                pa_threaded_mainloop_signal(self->client_->loop(), 0);
                return;
            }
            self->written_ += n;
        }
        // The drain is requested once the last byte is handed over, and is answered when the
        // server has played what it holds. Testing drain_ keeps a later write request from
        // starting a second one.
        if (self->written_ >= total && !self->drain_) {
            self->drain_ = pa_stream_drain(s, on_drained, self);
        }
    }

    // The operation's reference stays in drain_ until release_locked drops it.
    static void on_drained(pa_stream*, int success, void* userdata) {
        auto* self = static_cast<PulsePlayback*>(userdata);
        self->drained_ = true;
        self->drain_ok_ = success != 0;
        pa_threaded_mainloop_signal(self->client_->loop(), 0);
    }

    // Shared ownership keeps the main loop alive for as long as this playback needs its lock for
    // the teardown.
    std::shared_ptr<PulseClient> client_;
    std::vector<float> samples_;
    pa_sample_spec spec_;
    pa_stream* stream_ = nullptr;
    // Read and written with the main loop's lock held.
    pa_operation* drain_ = nullptr;
    // Counted in bytes, as the server's requests are, not in samples or frames.
    std::size_t written_ = 0;
    bool drained_ = false;
    bool drain_ok_ = false;
    bool failed_ = false;
    std::string error_;
};

// Holds a sink's name and no server-side stream, so sounds started on it are independent of one
// another. A sink that vanished after opening shows up as a failed start().
class PulseOutputStream : public OutputStream {
public:
    PulseOutputStream(std::shared_ptr<PulseClient> client, std::string sink)
        : client_(std::move(client)), sink_(std::move(sink)) {}

    Result<std::unique_ptr<Playback>> start(const PcmSound& sound, float gain) override {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = sound.sample_rate;
        // Limited before the cast, which would otherwise wrap: 258 channels would become 2 and
        // look valid. The check below uses the original count and refuses such a sound.
        spec.channels = static_cast<std::uint8_t>(std::min<unsigned>(sound.channels, PA_CHANNELS_MAX));
        if (sound.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return fail("invalid sound format: " + std::to_string(sound.sample_rate) + " Hz, " +
                        std::to_string(sound.channels) + " ch");
        }
        // Zero channels were refused above, so the divisions by the channel count that follow are
        // defined.
        if (sound.samples.size() < sound.channels) return fail("the sound has no frames");
        // Leaves out an incomplete last frame: 7 samples in 2 channels keep 6.
        std::vector<float> scaled(sound.samples.begin(),
                                  sound.samples.end() - static_cast<std::ptrdiff_t>(sound.samples.size() % sound.channels));
        const float g = std::clamp(gain, 0.0f, 1.0f);
        for (float& s : scaled) s *= g;
        // The callbacks keep this object's address, so it lives on the heap; moving the unique_ptr
        // to the caller does not move the object.
        auto playback = std::make_unique<PulsePlayback>(client_, std::move(scaled), spec);
        auto connected = client_->run<bool>([&](pa_context* ctx) -> Result<bool> {
            // A failed connect is undone here, while run() still holds the lock.
            if (auto r = playback->connect_locked(ctx, sink_); !r) {
                playback->release_locked();
                return fail(r.error());
            }
            return true;
        });
        if (!connected) return fail(connected.error());
        log::debug(kLog, "playing {} frames at {} Hz, {} ch on {}", sound.samples.size() / sound.channels,
                   sound.sample_rate, sound.channels, sink_);
        return std::unique_ptr<Playback>(std::move(playback));
    }

private:
    std::shared_ptr<PulseClient> client_;
    std::string sink_;
};

}  // namespace

Result<std::vector<OutputDevice>> PulseAudioOutput::output_devices() {
    return client_->run<std::vector<OutputDevice>>([this](pa_context* ctx) -> Result<std::vector<OutputDevice>> {
        auto defaults = client_->defaults_locked(ctx);
        if (!defaults) return fail(defaults.error());
        auto sinks = client_->sinks_locked(ctx);
        if (!sinks) return fail(sinks.error());
        std::vector<OutputDevice> out;
        out.reserve(sinks->size());
        for (const auto& s : *sinks) out.push_back(to_device(s, defaults->second));
        return out;
    });
}

Result<std::optional<OutputDevice>> PulseAudioOutput::default_output_device() {
    return client_->run<std::optional<OutputDevice>>([this](pa_context* ctx) -> Result<std::optional<OutputDevice>> {
        auto defaults = client_->defaults_locked(ctx);
        if (!defaults) return fail(defaults.error());
        // An empty name means that the server has no default. A default naming a sink that cannot
        // be found is likewise answered with no device instead of an error.
        if (defaults->second.empty()) return std::optional<OutputDevice>{};
        auto sink = client_->sink_locked(ctx, defaults->second);
        if (!sink) return fail(sink.error());
        if (!*sink) return std::optional<OutputDevice>{};
        return std::optional<OutputDevice>{to_device(**sink, defaults->second)};
    });
}

Result<std::unique_ptr<OutputStream>> PulseAudioOutput::open_output(std::string_view id) {
    // The lookup needs a null-terminated string, which a string_view does not promise.
    const std::string name(id);
    auto found = client_->run<bool>([this, &name](pa_context* ctx) -> Result<bool> {
        auto sink = client_->sink_locked(ctx, name);
        if (!sink) return fail(sink.error());
        return sink->has_value();
    });
    if (!found) return fail(found.error());
    if (!*found) return fail("no such output device: " + name);
    return std::unique_ptr<OutputStream>(std::make_unique<PulseOutputStream>(client_, name));
}

}  // namespace brimvale::platform::linux
