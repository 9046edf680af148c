/*
 * Plays the part of capture hardware: cues queue sound on devices, and each tick of time takes a
 * block from a device's queue, converts it to the format of each running stream and hands it to
 * that stream's callbacks. Ticks come from a clock thread or from advance(), and both go through
 * deliver(). Devices, streams and cues live in a shared core under one lock, which is released
 * before callbacks run. A stream must be opened and then started before it receives anything, and
 * once stopped it cannot start again.
 */
#include "platform/sim/sim_audio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

namespace brimvale::platform::sim {
namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

// Linear interpolation from one rate to another over interleaved frames,
// block after block. Plenty for a simulated microphone feeding a recogniser.
class LinearResampler {
public:
    // step_ is how many input frames one output frame moves ahead: 48000 to 16000 gives 3, 8000 to
    // 16000 gives 0.5. The channel count must not be 0, since process() divides by it.
    LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t channels)
        : step_(static_cast<double>(in_rate) / out_rate), channels_(channels) {}

    // Appends to `out` and carries the position and the last frame over to the next call, so block
    // borders leave no jump. With step 1.5 and blocks of 4 frames, the first call reads at 0 and
    // 1.5 and stops at 3, which needs frame 4; pos_ becomes -1, and the next call reads at -1, 0.5
    // and 2.
    void process(std::span<const float> in, std::vector<float>& out) {
        const std::size_t frames = in.size() / channels_;
        if (frames == 0) return;
        // pos_ counts frames from in[0]; -1 is the last frame of the previous block.
        double pos = has_last_ ? pos_ : 0.0;
        // Frame -1 is the only negative one that can occur: the loop leaves `pos` at the last
        // frame or later, so pos_ is never below -1.
        auto at = [&](long frame, std::size_t c) {
            return frame < 0 ? last_[c] : in[static_cast<std::size_t>(frame) * channels_ + c];
        };
        while (true) {
            // floor, not a plain cast: -0.5 must give frame -1 with a fraction of 0.5, while a
            // cast would round it to 0.
            const long i0 = static_cast<long>(std::floor(pos));
            // Both neighbours must be in this block or before it. An output frame that needs a
            // later one waits for the next call.
            if (i0 + 1 > static_cast<long>(frames) - 1) break;
            const float frac = static_cast<float>(pos - static_cast<double>(i0));
            for (std::size_t c = 0; c < channels_; ++c) {
                out.push_back(at(i0, c) * (1.0f - frac) + at(i0 + 1, c) * frac);
            }
            pos += step_;
        }
        // Moves the origin to the next block's first frame. The result may be above 0 when a large
        // step jumps past the end of this block.
        pos_ = pos - static_cast<double>(frames);
        last_.assign(in.end() - channels_, in.end());
        has_last_ = true;
    }

private:
    double step_;
    std::size_t channels_;
    double pos_ = 0.0;
    bool has_last_ = false;
    std::vector<float> last_;
};

// Same channel count: a copy. Otherwise every frame is averaged to one value
// and that value is given to every output channel.
std::vector<float> remix(std::span<const float> in, std::uint16_t in_channels, std::uint16_t out_channels) {
    // Stereo to mono turns the frame 0.2, 0.6 into 0.4; mono to stereo gives the same value to
    // both channels. Where the counts differ, `in_channels` must not be 0.
    if (in_channels == out_channels) return {in.begin(), in.end()};
    const std::size_t frames = in.size() / in_channels;
    std::vector<float> out;
    out.reserve(frames * out_channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < in_channels; ++c) sum += in[f * in_channels + c];
        const float mono = sum / static_cast<float>(in_channels);
        for (std::size_t c = 0; c < out_channels; ++c) out.push_back(mono);
    }
    return out;
}

// Clamping first keeps loud samples from overflowing the integer. 1.0 gives 32767, -1.0 gives
// -32767 and 0.5 gives 16384, so -32768 does not occur.
std::int16_t to_i16(float x) {
    const float scaled = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

// Makes a device id from a name: "USB Mic 2" becomes "usb-mic-2". add_device relies on the result
// not being empty.
std::string slug(std::string_view name) {
    std::string out;
    for (char c : name) {
        // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const auto u = static_cast<unsigned char>(c);
        out.push_back(std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-');
    }
    return out.empty() ? std::string("device") : out;
}

struct SoundFile {
    std::vector<float> samples;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// Reads the whole file into interleaved floats, keeping its own rate and channels; play_file
// converts them. Zero rates and channel counts are refused here because remix and the resampler
// divide by them.
Result<SoundFile> read_sound_file(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
    if (!handle) return fail("cannot open sound file " + file.string() + ": " + sf_strerror(nullptr));
    SoundFile out;
    out.rate = static_cast<std::uint32_t>(info.samplerate);
    out.channels = static_cast<std::uint16_t>(info.channels);
    out.samples.resize(static_cast<std::size_t>(info.frames) * out.channels);
    const sf_count_t got = sf_readf_float(handle, out.samples.data(), info.frames);
    // Closed before the checks below, so the handle is released on the failing path too.
    sf_close(handle);
    if (out.rate == 0 || out.channels == 0) return fail("sound file has no audio: " + file.string());
    // Fewer frames may have been read than the header promised; the rest of the buffer is cut off
    // so it is not played as silence.
    out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * out.channels);
    return out;
}

// State of one stream, shared by the SimCaptureStream that owns it and the deliveries under way.
// The core keeps only a weak reference, so dropping the stream removes it. The device is named by
// id, not by pointer, because devices can be removed and their vector can move.
struct StreamState {
    std::string device_id;
    StreamFormat format;
    CaptureDataCallback on_data;
    CaptureErrorCallback on_error;
    // Guarded by the core's lock.
    bool running = false;
    bool finished = false;  // reported an error; delivers nothing more
    // Set by break_streams or by deliver() when the device is gone, and taken by deliver() to be
    // reported once.
    std::optional<std::string> pending_error;
    // Empty when the stream's rate equals the device's native rate.
    std::unique_ptr<LinearResampler> resampler;
    // Held while a callback runs, so stop() can wait for it.
    std::mutex callback_lock;
    // Set by stop() and never cleared. Atomic because deliver() reads it under callback_lock,
    // without the core's lock.
    std::atomic<bool> stopped{false};
    // The thread now running this stream's callback, or the empty id. stop() compares it with its
    // own thread to avoid waiting for itself.
    std::atomic<std::thread::id> in_callback{};
};

// A device with its queue and cues; the core's lock guards all of it. The queue holds single
// interleaved samples, not frames, so its size must be divided by the channel count to get frames.
struct Device {
    SimInputDeviceSpec spec;
    std::deque<float> queue;
    bool stalled = false;
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    std::uint64_t carry = 0;  // rate × microseconds not yet turned into a frame
};

InputDevice describe(const Device& d, const std::string& default_id) {
    return InputDevice{d.spec.id, d.spec.name, d.spec.description, d.spec.id == default_id, d.spec.native};
}

}  // namespace

// Everything the devices, streams and clock share. The helpers here take no lock themselves: the
// caller must hold `lock`, which is not recursive.
struct SimAudio::Core {
    explicit Core(SimAudioOptions o) : options(o) {}

    SimAudioOptions options;
    std::mutex lock;
    std::vector<Device> devices;
    std::string default_id;
    std::optional<std::string> listing_error;
    std::vector<std::weak_ptr<StreamState>> streams;
    std::thread clock;
    bool clock_running = false;
    bool shutdown = false;
    std::condition_variable wake;

    // The pointer goes into the vector, so it holds only until a device is added or removed, and
    // must not be used after the lock is released.
    Device* find(std::string_view id) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device& d) { return d.spec.id == id; });
        return it == devices.end() ? nullptr : &*it;
    }

    // Drops expired entries and returns owning pointers, so the streams found stay valid while the
    // caller works with them.
    std::vector<std::shared_ptr<StreamState>> live_streams() {
        std::vector<std::shared_ptr<StreamState>> out;
        std::erase_if(streams, [](const auto& w) { return w.expired(); });
        for (auto& w : streams) {
            if (auto s = w.lock()) out.push_back(std::move(s));
        }
        return out;
    }

    // Decides whether the clock goes on. A stream that has reported its error no longer counts.
    bool any_running() {
        for (auto& s : live_streams()) {
            if (s->running && !s->finished) return true;
        }
        return false;
    }

    void start_clock();  // REQUIRES: lock held
};

namespace {

// One callback to make, prepared under the core's lock and carried out after it is released. An
// error takes the place of samples.
struct Delivery {
    std::shared_ptr<StreamState> stream;
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::optional<std::string> error;
};

// Remixes before resampling because the resampler was built for the stream's channel count. It
// also moves the resampler's state forward, so each block must pass through here once, in order,
// under the core's lock.
Delivery convert_for(const std::shared_ptr<StreamState>& s, const std::vector<float>& block,
                     const StreamFormat& native) {
    Delivery d{s, {}, {}, std::nullopt};
    std::vector<float> mixed = remix(block, native.channels, s->format.channels);
    std::vector<float> out;
    if (s->resampler) {
        s->resampler->process(mixed, out);
    } else {
        out = std::move(mixed);
    }
    if (s->format.sample_format == SampleFormat::I16) {
        d.i16.reserve(out.size());
        for (float x : out) d.i16.push_back(to_i16(x));
    } else {
        d.f32 = std::move(out);
    }
    return d;
}

// One tick in two phases: gather errors and blocks under the core's lock, then run the callbacks
// without it. A callback can therefore call stop() or feed() without a deadlock.
void deliver(SimAudio::Core& core, std::chrono::microseconds elapsed) {
    std::vector<Delivery> deliveries;
    {
        std::lock_guard guard(core.lock);
        auto streams = core.live_streams();
        for (auto& s : streams) {
            if (!s->running || s->finished) continue;
            // An error already set by a cue keeps its text, even if the device has gone as well.
            if (!core.find(s->device_id) && !s->pending_error) s->pending_error = "device disconnected";
            if (s->pending_error) {
                deliveries.push_back({s, {}, {}, std::move(s->pending_error)});
                s->pending_error.reset();
                s->finished = true;
            }
        }
        for (Device& d : core.devices) {
            // All running streams of a device get the same block, and the queue moves once however
            // many listen.
            std::vector<std::shared_ptr<StreamState>> listeners;
            for (auto& s : streams) {
                if (s->running && !s->finished && s->device_id == d.spec.id) listeners.push_back(s);
            }
            // Leaves the queue and the carry as they are, so time spent stalled or without
            // listeners is not made up later.
            if (listeners.empty() || d.stalled) continue;
            const std::uint64_t total =
                static_cast<std::uint64_t>(d.spec.native.sample_rate) * static_cast<std::uint64_t>(elapsed.count()) + d.carry;
            const std::size_t frames = total / kMicrosPerSecond;
            // Keeps fractions of a frame so the rate stays exact. At 11025 Hz, 10 ms is 110.25
            // frames: three blocks give 110, and the fourth gives 111 with nothing carried over.
            d.carry = total % kMicrosPerSecond;
            if (frames == 0) continue;
            // Starts as zeros, so when the queue runs short the rest of the block is silence.
            std::vector<float> block(frames * d.spec.native.channels, 0.0f);
            const std::size_t take = std::min(block.size(), d.queue.size());
            std::copy_n(d.queue.begin(), take, block.begin());
            d.queue.erase(d.queue.begin(), d.queue.begin() + static_cast<std::ptrdiff_t>(take));
            for (auto& s : listeners) deliveries.push_back(convert_for(s, block, d.spec.native));
        }
    }
    for (auto& d : deliveries) {
        StreamState& s = *d.stream;
        std::lock_guard callback_guard(s.callback_lock);
        // The stream may have been stopped after its block was prepared. Checking under
        // callback_lock means no callback begins once stop() has got that lock.
        if (s.stopped) continue;
        s.in_callback = std::this_thread::get_id();
        if (d.error) {
            if (s.on_error) s.on_error(*d.error);
        } else if (s.on_data) {
            CaptureBlock block;
            block.f32 = d.f32;
            block.i16 = d.i16;
            block.sample_rate = s.format.sample_rate;
            block.channels = s.format.channels;
            // A short block can leave the resampler with no output frame; no call is made then.
            if (!block.f32.empty() || !block.i16.empty()) s.on_data(block);
        }
        s.in_callback = std::thread::id{};
    }
}

// Body of the clock thread. It uses a plain pointer to the core, which stays valid because
// ~SimAudio joins the thread.
void clock_loop(SimAudio::Core* core) {
    std::unique_lock lk(core->lock);
    auto next = std::chrono::steady_clock::now();
    while (!core->shutdown) {
        // Counts from the previous due time, not from now, so time spent in callbacks does not add
        // up to drift; after a slow tick the next waits are shorter.
        next += core->options.block;
        core->wake.wait_until(lk, next, [&] { return core->shutdown; });
        // With nothing running the thread ends, and start_clock makes a new one for the next
        // start.
        if (core->shutdown || !core->any_running()) break;
        lk.unlock();
        deliver(*core, core->options.block);
        lk.lock();
    }
    core->clock_running = false;
}

class SimCaptureStream : public CaptureStream {
public:
    SimCaptureStream(std::shared_ptr<SimAudio::Core> core, std::shared_ptr<StreamState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    ~SimCaptureStream() override { stop(); }

    Result<void> start() override {
        std::lock_guard guard(core_->lock);
        // A failed check returns before `running` is set, so the start_error cue can be cleared
        // and start() tried again.
        if (state_->stopped) return fail("stream stopped");
        Device* d = core_->find(state_->device_id);
        if (!d) return fail("device disconnected");
        if (d->start_error) return fail(*d->start_error);
        state_->running = true;
        core_->start_clock();
        return {};
    }

    void stop() override {
        // Set first, so a delivery already prepared but not begun is skipped. The core's lock is
        // then released before the wait below, because the callback being waited for may need it.
        state_->stopped = true;
        {
            std::lock_guard guard(core_->lock);
            state_->running = false;
        }
        // Wait for a callback in flight on another thread; from inside our
        // own callback the current one simply finishes.
        if (state_->in_callback.load() != std::this_thread::get_id()) {
            std::lock_guard wait_for_callback(state_->callback_lock);
        }
    }

private:
    std::shared_ptr<SimAudio::Core> core_;
    std::shared_ptr<StreamState> state_;
};

}  // namespace

// Does nothing when time is driven by advance(), after shutdown, or while a clock already runs, so
// there is at most one clock thread.
void SimAudio::Core::start_clock() {
    if (!options.realtime || shutdown || clock_running) return;
    // A clock thread that ended by itself has released the lock for good by
    // the time we hold it, so joining here cannot wait on us.
    if (clock.joinable()) clock.join();
    clock_running = true;
    clock = std::thread(clock_loop, this);
}

SimAudio::SimAudio(SimAudioOptions options) : core_(std::make_shared<Core>(options)) {}

SimAudio::~SimAudio() {
    std::thread clock;
    {
        std::lock_guard guard(core_->lock);
        core_->shutdown = true;
        // Moved out under the lock but joined after it is released: the clock thread needs the
        // lock to see `shutdown` and leave. Streams that outlive this object keep the core, but no
        // clock starts for them again.
        clock = std::move(core_->clock);
    }
    core_->wake.notify_all();
    if (clock.joinable()) clock.join();
}

Result<std::vector<InputDevice>> SimAudio::input_devices() {
    std::lock_guard guard(core_->lock);
    // This cue fails the list and the default device only; input_device still finds a device by
    // its id.
    if (core_->listing_error) return fail(*core_->listing_error);
    std::vector<InputDevice> out;
    for (const auto& d : core_->devices) out.push_back(describe(d, core_->default_id));
    return out;
}

Result<std::optional<InputDevice>> SimAudio::default_input_device() {
    std::lock_guard guard(core_->lock);
    if (core_->listing_error) return fail(*core_->listing_error);
    const Device* d = core_->find(core_->default_id);
    // A default id whose device has been removed is no error: the answer is a success holding
    // nothing.
    if (!d) return std::optional<InputDevice>{};
    return std::optional<InputDevice>{describe(*d, core_->default_id)};
}

Result<InputDevice> SimAudio::input_device(std::string_view id) {
    std::lock_guard guard(core_->lock);
    const Device* d = core_->find(id);
    if (!d) return fail("no such device: " + std::string(id));
    return describe(*d, core_->default_id);
}

Result<std::vector<FormatRange>> SimAudio::supported_input_formats(std::string_view id) {
    std::lock_guard guard(core_->lock);
    const Device* d = core_->find(id);
    if (!d) return fail("no such device: " + std::string(id));
    // Without scripted ranges the rate is fixed: a 48000 Hz device offers 48000 to 48000 in both
    // sample formats.
    if (!d->spec.ranges.empty()) return d->spec.ranges;
    const StreamFormat& n = d->spec.native;
    return std::vector<FormatRange>{{n.channels, n.sample_rate, n.sample_rate, SampleFormat::F32},
                                    {n.channels, n.sample_rate, n.sample_rate, SampleFormat::I16}};
}

Result<std::unique_ptr<CaptureStream>> SimAudio::open_capture(std::string_view id, const StreamFormat& format,
                                                             CaptureDataCallback on_data,
                                                             CaptureErrorCallback on_error) {
    // Called before the lock is taken, since it takes the same lock. The device may vanish in
    // between, so it is looked up again below.
    auto ranges = supported_input_formats(id);
    if (!ranges) return fail(ranges.error());
    if (format.sample_format != SampleFormat::I16 && format.sample_format != SampleFormat::F32) {
        return fail("sample format " + std::string(sample_format_name(format.sample_format)) +
                    " cannot be captured");
    }
    // Only channels and rate are compared; convert_for can produce either of the two sample
    // formats admitted above.
    const bool fits = std::any_of(ranges->begin(), ranges->end(), [&](const FormatRange& r) {
        return r.channels == format.channels && r.min_rate <= format.sample_rate &&
               format.sample_rate <= r.max_rate;
    });
    std::lock_guard guard(core_->lock);
    Device* d = core_->find(id);
    if (!d) return fail("no such device: " + std::string(id));
    // Comes before the format check, so a fail_open cue decides the error even when the format
    // does not fit either.
    if (d->open_error) return fail(*d->open_error);
    if (!fits) {
        return fail("format not supported by " + d->spec.name + ": " + std::to_string(format.sample_rate) +
                    " Hz, " + std::to_string(format.channels) + " ch");
    }
    auto state = std::make_shared<StreamState>();
    state->device_id = d->spec.id;
    state->format = format;
    state->on_data = std::move(on_data);
    state->on_error = std::move(on_error);
    if (format.sample_rate != d->spec.native.sample_rate) {
        state->resampler = std::make_unique<LinearResampler>(d->spec.native.sample_rate, format.sample_rate,
                                                             format.channels);
    }
    // Stored as a weak reference; the returned stream is the owner. It receives nothing until
    // start() is called.
    core_->streams.push_back(state);
    return std::unique_ptr<CaptureStream>(std::make_unique<SimCaptureStream>(core_, std::move(state)));
}

std::string SimAudio::add_device(SimInputDeviceSpec spec, bool make_default) {
    std::lock_guard guard(core_->lock);
    if (spec.id.empty()) spec.id = slug(spec.name);
    const std::string base = spec.id;
    // Makes the id unique: a second "mic" becomes "mic-2" and a third "mic-3". The default is set
    // only after this, so it names the final id.
    for (int n = 2; core_->find(spec.id); ++n) spec.id = base + "-" + std::to_string(n);
    if (spec.description.empty()) spec.description = spec.name;
    if (make_default) core_->default_id = spec.id;
    core_->devices.push_back(Device{std::move(spec), {}, false, std::nullopt, std::nullopt, 0});
    return core_->devices.back().spec.id;
}

void SimAudio::remove_device(std::string_view id) {
    std::lock_guard guard(core_->lock);
    // Streams are not told here; the next deliver() finds the device missing and reports it. The
    // default id stays, so a device added later under the same id is the default again.
    std::erase_if(core_->devices, [&](const Device& d) { return d.spec.id == id; });
}

void SimAudio::set_default(std::optional<std::string> id) {
    std::lock_guard guard(core_->lock);
    core_->default_id = id.value_or(std::string());
}

namespace {

// For the cues below. The caller must hold the core's lock for as long as it uses the pointer.
Result<Device*> device_or_error(SimAudio::Core& core, std::string_view id) {
    Device* d = core.find(id);
    if (!d) return fail("no such device: " + std::string(id));
    return d;
}

}  // namespace

// The samples must make up whole frames: on a stereo device one extra sample would swap the
// channels of whatever is queued behind it.
Result<void> SimAudio::feed(std::string_view id, std::vector<float> interleaved) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    (*d)->queue.insert((*d)->queue.end(), interleaved.begin(), interleaved.end());
    return {};
}

// The file is read and converted without the lock, so the clock keeps running meanwhile. feed()
// looks the device up again and fails if it was removed in that time.
Result<void> SimAudio::play_file(std::string_view id, const std::filesystem::path& file) {
    StreamFormat native;
    {
        std::lock_guard guard(core_->lock);
        auto d = device_or_error(*core_, id);
        if (!d) return fail(d.error());
        native = (*d)->spec.native;
    }
    auto sound = read_sound_file(file);
    if (!sound) return fail(sound.error());
    std::vector<float> samples = remix(sound->samples, sound->channels, native.channels);
    if (sound->rate != native.sample_rate) {
        std::vector<float> converted;
        LinearResampler(sound->rate, native.sample_rate, native.channels).process(samples, converted);
        samples = std::move(converted);
    }
    return feed(id, std::move(samples));
}

// The streams keep running and receive zeros until something is fed again.
Result<void> SimAudio::silence(std::string_view id) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    (*d)->queue.clear();
    return {};
}

Result<void> SimAudio::stall(std::string_view id, bool stalled) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    (*d)->stalled = stalled;
    return {};
}

Result<void> SimAudio::break_streams(std::string_view id, std::string error) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    for (auto& s : core_->live_streams()) {
        // Streams that are not running are left out, so one started later is not broken. A second
        // cue before the next block replaces the first text.
        if (s->device_id == id && s->running && !s->finished) s->pending_error = error;
    }
    return {};
}

Result<void> SimAudio::fail_open(std::string_view id, std::optional<std::string> error) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    (*d)->open_error = std::move(error);
    return {};
}

// Read at each start(), so it also affects streams opened before the cue.
Result<void> SimAudio::fail_start(std::string_view id, std::optional<std::string> error) {
    std::lock_guard guard(core_->lock);
    auto d = device_or_error(*core_, id);
    if (!d) return fail(d.error());
    (*d)->start_error = std::move(error);
    return {};
}

void SimAudio::fail_listing(std::optional<std::string> error) {
    std::lock_guard guard(core_->lock);
    core_->listing_error = std::move(error);
}

// Must not be called from a capture callback: delivering to the same stream would lock its
// callback_lock twice on one thread.
void SimAudio::advance(std::chrono::microseconds elapsed) { deliver(*core_, elapsed); }

std::vector<SimDeviceView> SimAudio::devices() const {
    std::lock_guard guard(core_->lock);
    std::vector<SimDeviceView> out;
    auto streams = core_->live_streams();
    for (const auto& d : core_->devices) {
        SimDeviceView v;
        v.id = d.spec.id;
        v.name = d.spec.name;
        v.is_default = d.spec.id == core_->default_id;
        v.native = d.spec.native;
        // The lower bound of 1 avoids a division by zero for a device described with no channels.
        v.queued_frames = d.queue.size() / std::max<std::size_t>(d.spec.native.channels, 1);
        v.stalled = d.stalled;
        v.running_streams = static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), [&](const auto& s) {
            return s->device_id == d.spec.id && s->running && !s->finished;
        }));
        out.push_back(v);
    }
    return out;
}

}  // namespace brimvale::platform::sim
