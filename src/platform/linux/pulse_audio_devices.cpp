/*
 * Lists microphones and records from them through a PulseAudio server. PulseAudioDevices makes its
 * queries through the client's run(), and open_capture() connects a stream that stays corked until
 * start(). From then on PulseAudio's main loop calls on_read, which passes sound to the data
 * callback, and on_state, which reports a failure to the error callback. The stream's flags are
 * shared between the main loop's thread and the callers, so they are used under the main loop's
 * lock; the methods ending in _locked expect it to be held already.
 */
#include "platform/linux/pulse_audio_devices.hpp"

#include "log/log.hpp"

#include <atomic>
#include <cstring>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::audio";
// One delivery per 10 ms of sound: the block size of a typical device period.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// 16-bit sources of either byte order map to I16 and all others, 24-bit and 32-bit integers
// included, to F32. The byte order may be dropped because connect_locked asks for the machine's
// own and the server converts.
SampleFormat native_format(const pa_sample_spec& spec) {
    return (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16 : SampleFormat::F32;
}

InputDevice to_device(const PulseSource& s, const std::string& default_name) {
    InputDevice d;
    // The source's name serves as the id because input_device() and open_capture() pass the id
    // back to the server as a source name; the readable description becomes the display name.
    d.id = s.name;
    d.name = s.description;
    d.description = s.name;
    d.is_default = s.name == default_name;
    d.default_format = StreamFormat{s.spec.rate, s.spec.channels, native_format(s.spec)};
    return d;
}

// One recording, from connect_locked() through start() to stop(). It does not restart: once
// `stopped_` is set, start() fails. `stream_` is null before connecting and again after
// release_locked(), while `detached_` marks a stream that is disconnected but not yet released.
class PulseCaptureStream : public CaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<PulseClient> client, StreamFormat format, CaptureDataCallback on_data,
                       CaptureErrorCallback on_error)
        : client_(std::move(client)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    ~PulseCaptureStream() override { stop(); }

    // With the lock held: creates and connects the stream, corked.
    Result<void> connect_locked(pa_context* ctx, const std::string& device) {
        pa_sample_spec spec{};
        spec.format = format_.sample_format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
        spec.rate = format_.sample_rate;
        spec.channels = static_cast<std::uint8_t>(format_.channels);
        if (!pa_sample_spec_valid(&spec)) {
            return fail("invalid capture format: " + std::to_string(format_.sample_rate) + " Hz, " +
                        std::to_string(format_.channels) + " ch");
        }
        stream_ = pa_stream_new(ctx, "Brimvale capture", &spec, nullptr);
        if (!stream_) return fail("cannot create a record stream: " + client_->last_error_locked());
        // The callbacks are set before connecting so that no state change is missed; on_state's
        // signal wakes a thread waiting on the main loop.
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_read_callback(stream_, on_read, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // At 48000 Hz with two 16-bit channels, 10 ms is 480 frames of 4 bytes, so 1920 bytes. The
        // maxlength of -1 leaves the upper limit to the server.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // The first flag lets the source's latency follow fragsize, the second holds back sound
        // until start(), and the third keeps the server from moving the stream to a device other
        // than the one asked for.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                          PA_STREAM_DONT_MOVE);
        // A failure from here on leaves `stream_` set; open_capture() releases it while the lock
        // is still held.
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
            return fail("cannot open " + device + ": " + client_->last_error_locked());
        }
        if (auto ready = client_->await_stream_ready_locked(stream_); !ready) {
            return fail("cannot open " + device + ": " + ready.error());
        }
        return {};
    }

    Result<void> start() override {
        PulseClient::Lock lock(client_->loop());
        if (!stream_ || stopped_) return fail("stream stopped");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("stream failed: " + client_->last_error_locked());
        struct Outcome {
            pa_threaded_mainloop* loop;
            // Stays -1 until the server's answer arrives, so only an explicit 1 counts as started.
            int success = -1;
        } outcome{client_->loop()};
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* userdata) {
                auto* o = static_cast<Outcome*>(userdata);
                o->success = success;
                pa_threaded_mainloop_signal(o->loop, 0);
            },
            &outcome);
        if (auto r = client_->finish_locked(op, kPulseRequestTimeout); !r) return r;
        if (outcome.success != 1) return fail("cannot start capture: " + client_->last_error_locked());
        return {};
    }

    void stop() override {
        if (!client_->loop()) return;
        // PulseAudio runs its callbacks with this lock held. A stop() from another thread
        // therefore waits for a running callback to finish, and once it returns neither callback
        // is called again.
        PulseClient::Lock lock(client_->loop());
        stopped_ = true;
        if (pa_threaded_mainloop_in_thread(client_->loop())) {
            // From inside one of our callbacks: the stream is still in use by
            // the caller of that callback, so it is only disconnected here and
            // released by a later stop() or the destructor.
            detach_locked();
            return;
        }
        release_locked();
    }

    void detach_locked() {
        if (!stream_ || detached_) return;
        // The callbacks go first, so that the state change caused by disconnecting does not reach
        // on_state.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        detached_ = true;
    }

    // Drops this object's reference and clears the pointer, so repeated calls do nothing. It must
    // not run inside one of the stream's callbacks, where PulseAudio still uses the stream; stop()
    // checks for that.
    void release_locked() {
        if (!stream_) return;
        detach_locked();
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void on_state(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        // Signals on every change, before any early return, because a waiting thread needs to see
        // success as well as failure.
        pa_threaded_mainloop_signal(self->client_->loop(), 0);
        if (pa_stream_get_state(s) != PA_STREAM_FAILED || self->stopped_ || self->failed_) return;
        // Set before the callback runs, so that a failure is reported once and on_read delivers
        // nothing more.
        self->failed_ = true;
        const std::string error = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        log::warn(kLog, "capture stream failed: {}", error);
        if (self->on_error_) self->on_error_(error);
    }

    static void on_read(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole has
            // null data but a size above zero, so it must still be dropped for the loop to move
            // on.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data lost by the server) comes as null data: skipped.
            if (data && !self->stopped_ && !self->failed_ && self->on_data_) self->deliver(data, bytes);
            if (self->stopped_) return;  // stopped by the callback: the stream is disconnected
            pa_stream_drop(s);
        }
    }

    // Passes on whole frames only: with two 16-bit channels a frame is 4 bytes, so 1922 bytes give
    // 480 frames, or 960 samples. PulseAudio's memory behind `data` is valid only until on_read
    // drops the fragment after this returns.
    void deliver(const void* data, std::size_t bytes) {
        CaptureBlock block;
        block.sample_rate = format_.sample_rate;
        block.channels = format_.channels;
        if (format_.sample_format == SampleFormat::I16) {
            const std::size_t frame = sizeof(std::int16_t) * format_.channels;
            block.i16 = {static_cast<const std::int16_t*>(data), bytes / frame * format_.channels};
        } else {
            const std::size_t frame = sizeof(float) * format_.channels;
            block.f32 = {static_cast<const float*>(data), bytes / frame * format_.channels};
        }
        on_data_(block);
    }

    std::shared_ptr<PulseClient> client_;
    StreamFormat format_;
    CaptureDataCallback on_data_;
    CaptureErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    // Read and written with the main loop's lock held.
    bool stopped_ = false;
    bool failed_ = false;
    bool detached_ = false;
};

}  // namespace

Result<std::vector<InputDevice>> PulseAudioDevices::input_devices() {
    return client_->run<std::vector<InputDevice>>([this](pa_context* ctx) -> Result<std::vector<InputDevice>> {
        auto defaults = client_->defaults_locked(ctx);
        if (!defaults) return fail(defaults.error());
        auto sources = client_->sources_locked(ctx);
        if (!sources) return fail(sources.error());
        std::vector<InputDevice> out;
        for (const auto& s : *sources) {
            if (!s.is_monitor) out.push_back(to_device(s, defaults->first));
        }
        return out;
    });
}

Result<std::optional<InputDevice>> PulseAudioDevices::default_input_device() {
    return client_->run<std::optional<InputDevice>>([this](pa_context* ctx) -> Result<std::optional<InputDevice>> {
        auto defaults = client_->defaults_locked(ctx);
        if (!defaults) return fail(defaults.error());
        // No default source is an ordinary answer, not an error: the caller gets an empty
        // optional, while a failed query gives an error.
        if (defaults->first.empty()) return std::optional<InputDevice>{};
        auto source = client_->source_locked(ctx, defaults->first);
        if (!source) return fail(source.error());
        // A monitor of an output is no microphone, even when it is the default.
        if (!*source || (*source)->is_monitor) return std::optional<InputDevice>{};
        return std::optional<InputDevice>{to_device(**source, defaults->first)};
    });
}

Result<InputDevice> PulseAudioDevices::input_device(std::string_view id) {
    const std::string name(id);
    return client_->run<InputDevice>([this, &name](pa_context* ctx) -> Result<InputDevice> {
        auto defaults = client_->defaults_locked(ctx);
        if (!defaults) return fail(defaults.error());
        auto source = client_->source_locked(ctx, name);
        if (!source) return fail(source.error());
        // Here, unlike for the default device, an unknown name or a monitor is an error, because
        // the caller asked for that very device.
        if (!*source || (*source)->is_monitor) return fail("no such device: " + name);
        return to_device(**source, defaults->first);
    });
}

Result<std::vector<FormatRange>> PulseAudioDevices::supported_input_formats(std::string_view id) {
    auto device = input_device(id);
    if (!device) return fail(device.error());
    const std::uint16_t channels = device->default_format.channels;
    // The server resamples: any rate it supports, in either sample type.
    return std::vector<FormatRange>{{channels, 1, PA_RATE_MAX, SampleFormat::F32},
                                    {channels, 1, PA_RATE_MAX, SampleFormat::I16}};
}

Result<std::unique_ptr<CaptureStream>> PulseAudioDevices::open_capture(std::string_view id, const StreamFormat& format,
                                                                      CaptureDataCallback on_data,
                                                                      CaptureErrorCallback on_error) {
    // deliver() fills blocks of these two sample types only, so any other is refused before a
    // stream is made.
    if (format.sample_format != SampleFormat::I16 && format.sample_format != SampleFormat::F32) {
        return fail("sample format " + std::string(sample_format_name(format.sample_format)) + " cannot be captured");
    }
    const std::string device(id);
    auto stream = std::make_unique<PulseCaptureStream>(client_, format, std::move(on_data), std::move(on_error));
    auto connected = client_->run<bool>([&](pa_context* ctx) -> Result<bool> {
        if (auto r = stream->connect_locked(ctx, device); !r) {
            // Released here, under the lock, so that the destructor later finds no stream left to
            // disconnect.
            stream->release_locked();
            return fail(r.error());
        }
        return true;
    });
    if (!connected) return fail(connected.error());
    log::debug(kLog, "capture stream open on {}: {} Hz, {} ch, {}", device, format.sample_rate, format.channels,
               sample_format_name(format.sample_format));
    // The stream is connected but still corked: no sound arrives until the caller calls start().
    return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace brimvale::platform::linux
