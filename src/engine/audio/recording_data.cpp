#include "engine/audio/recording_data.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

struct Buffer {
    std::mutex m;
    std::vector<float> samples;
    Buffer() { samples.reserve(kRecordingBufferReserve); }
};

Buffer& buffer() {
    static Buffer b;
    return b;
}

std::mutex g_rate_lock;
std::uint32_t g_rate = kInitialRecordingSampleRate;

std::mutex g_stream_lock;
CaptureHandle g_stream;

std::mutex g_task_lock;
std::shared_ptr<TaskHandle> g_task;

std::atomic<float> g_floor{0.0f};
std::atomic<float> g_ceiling{0.0f};
std::atomic<float> g_level{0.0f};

// All-zero bits mean "never set" (a stored 0.0 dB is outside both ranges anyway).
float or_default(float v, float fallback) { return v == 0.0f && !std::signbit(v) ? fallback : v; }

}  // namespace

void append_to_recording_buffer(std::span<const float> interleaved, std::uint16_t channels) {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    if (channels < 2) {
        b.samples.insert(b.samples.end(), interleaved.begin(), interleaved.end());
        return;
    }
    const std::size_t frames = interleaved.size() / channels;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        b.samples.push_back(sum / static_cast<float>(channels));
    }
}

std::size_t recording_buffer_len() {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    return b.samples.size();
}

void clear_recording_buffer() {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    b.samples.clear();
}

std::pair<std::vector<float>, std::uint32_t> take_recording_buffer() {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    std::vector<float> out;
    out.swap(b.samples);
    return {std::move(out), recording_sample_rate()};
}

std::vector<float> recording_buffer_snapshot() {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    return b.samples;
}

void read_recording_buffer(const std::function<void(const std::vector<float>&)>& reader) {
    auto& b = buffer();
    std::lock_guard guard(b.m);
    reader(b.samples);
}

std::uint32_t recording_sample_rate() {
    std::lock_guard guard(g_rate_lock);
    return g_rate;
}

void set_recording_sample_rate(std::uint32_t rate) {
    std::lock_guard guard(g_rate_lock);
    g_rate = rate;
}

void set_active_stream(CaptureHandle stream) {
    CaptureHandle old;
    {
        std::lock_guard guard(g_stream_lock);
        old = std::move(g_stream);
        g_stream = std::move(stream);
    }
    // The old stream stops here, outside the lock.
}

void close_active_stream() { set_active_stream(nullptr); }

bool has_active_stream() {
    std::lock_guard guard(g_stream_lock);
    return g_stream != nullptr;
}

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

void TaskHandle::mark_done() {
    {
        std::lock_guard guard(state_->m);
        state_->done = true;
    }
    state_->cv.notify_all();
}

bool TaskHandle::done() const {
    std::lock_guard guard(state_->m);
    return state_->done;
}

bool TaskHandle::wait_for(AudioClock::duration limit) const {
    auto clock = audio_clock();
    std::unique_lock lock(state_->m);
    return clock->wait_until(lock, state_->cv, clock->now() + limit, [this] { return state_->done; });
}

void set_consumer_task(std::shared_ptr<TaskHandle> handle) {
    std::lock_guard guard(g_task_lock);
    g_task = std::move(handle);
}

std::shared_ptr<TaskHandle> take_consumer_task() {
    std::lock_guard guard(g_task_lock);
    return std::exchange(g_task, nullptr);
}

StopSignal& recording_stop_signal() {
    static StopSignal signal;
    return signal;
}

float noise_floor_db() { return or_default(g_floor.load(), kDefaultNoiseFloorDb); }
float stored_noise_floor_db() { return g_floor.load(); }
float speech_ceiling_db() { return or_default(g_ceiling.load(), kDefaultSpeechCeilingDb); }
void set_noise_floor_db(float db) { g_floor.store(db); }
void set_speech_ceiling_db(float db) { g_ceiling.store(db); }
float current_audio_level() { return g_level.load(); }
void set_current_audio_level(float level) { g_level.store(level); }

// StopSignal lives here with the one process-wide instance it serves.
void StopSignal::publish(bool value) {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
        std::lock_guard guard(m_);
        if (subscribers_.empty()) return;
        value_ = value;
        ++version_;
        for (auto* s : subscribers_) {
            if (s->waker_) wakers.push_back(s->waker_);
        }
    }
    for (auto& w : wakers) w->notify();
}

bool StopSignal::value() const {
    std::lock_guard guard(m_);
    return value_;
}

std::unique_ptr<StopSignal::Subscription> StopSignal::subscribe() {
    std::lock_guard guard(m_);
    std::unique_ptr<Subscription> s(new Subscription(this, version_));
    subscribers_.push_back(s.get());
    return s;
}

std::optional<bool> StopSignal::Subscription::changed() {
    std::lock_guard guard(owner_->m_);
    if (owner_->version_ == seen_) return std::nullopt;
    seen_ = owner_->version_;
    return owner_->value_;
}

bool StopSignal::Subscription::current() {
    std::lock_guard guard(owner_->m_);
    return owner_->version_ != subscribed_at_ && owner_->value_;
}

void StopSignal::Subscription::set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard guard(owner_->m_);
    waker_ = std::move(waker);
}

StopSignal::Subscription::~Subscription() {
    std::lock_guard guard(owner_->m_);
    std::erase(owner_->subscribers_, this);
}

}  // namespace brimvale::engine::audio
