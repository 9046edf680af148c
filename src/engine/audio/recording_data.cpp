/*
 * Carries captured audio from the stream into a mono buffer and coordinates the end of that work.
 * Capture appends under the buffer lock, readers look at the samples in place, and `take` moves
 * them out once. StopSignal tells subscribers by a version count that something was published,
 * while TaskHandle lets another thread wait for the consumer's end. Streams are released and
 * wakers notified outside the locks.
 */
#include "engine/audio/recording_data.hpp"

#include <algorithm>
#include <cmath>

namespace brimvale::engine::audio {
namespace {

// All-zero bits mean "never set" (a stored 0.0 dB is outside both ranges anyway).
float or_default(float v, float fallback) { return v == 0.0f && !std::signbit(v) ? fallback : v; }

}  // namespace

// Zero channels takes the unchanged path too, which keeps the division below valid. With two
// channels, five samples make 5 / 2 = 2 frames: 0.2, 0.4, 0.6, 0.8, 0.1 appends 0.3 and 0.7.
void append_downmixed(std::vector<float>& out, std::span<const float> interleaved, std::uint16_t channels) {
    if (channels < 2) {
        out.insert(out.end(), interleaved.begin(), interleaved.end());
        return;
    }
    const std::size_t frames = interleaved.size() / channels;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        out.push_back(sum / static_cast<float>(channels));
    }
}

Recording::Recording(std::uint32_t sample_rate, std::vector<float> preroll)
    : sample_rate_(sample_rate), samples_(std::move(preroll)),
      dropped_(std::make_shared<std::atomic<std::uint32_t>>(0)) {
    // The reserve is the total capacity, pre-roll included. Longer audio still fits, but growing
    // then reallocates and copies while `append` holds the buffer lock.
    samples_.reserve(kRecordingBufferReserve);
}

// Closes the stream while the buffer and the dropped-chunk counter still exist.
Recording::~Recording() { close_stream(); }

void Recording::append(std::span<const float> interleaved, std::uint16_t channels) {
    std::lock_guard guard(buffer_lock_);
    append_downmixed(samples_, interleaved, channels);
}

std::size_t Recording::len() const {
    std::lock_guard guard(buffer_lock_);
    return samples_.size();
}

void Recording::clear() {
    std::lock_guard guard(buffer_lock_);
    samples_.clear();
}

std::vector<float> Recording::take() {
    std::lock_guard guard(buffer_lock_);
    std::vector<float> out;
    // The swap hands over the allocation as well, so an append after `take` starts without the
    // reserve; `clear` keeps it.
    out.swap(samples_);
    return out;
}

void Recording::read(const std::function<void(const std::vector<float>&)>& reader) const {
    std::lock_guard guard(buffer_lock_);
    // The lock is held for the whole call: `reader` must not call back into the buffer methods,
    // and a slow one holds up `append`.
    reader(samples_);
}

void Recording::set_stream(CaptureHandle stream) {
    CaptureHandle old;
    {
        std::lock_guard guard(stream_lock_);
        old = std::move(stream_);
        stream_ = std::move(stream);
    }
    // The old stream stops here, outside the lock.
}

void Recording::close_stream() { set_stream(nullptr); }

bool Recording::has_stream() const {
    std::lock_guard guard(stream_lock_);
    return stream_ != nullptr;
}

void Recording::set_consumer(std::shared_ptr<TaskHandle> handle) {
    std::lock_guard guard(task_lock_);
    consumer_ = std::move(handle);
}

std::shared_ptr<TaskHandle> Recording::take_consumer() {
    std::lock_guard guard(task_lock_);
    // A second caller gets null, so the consumer is joined by one caller at most.
    return std::exchange(consumer_, nullptr);
}

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

void TaskHandle::mark_done() {
    {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // its check and its sleep.
        std::lock_guard guard(state_->m);
        state_->done = true;
    }
    state_->cv.notify_all();
}

bool TaskHandle::done() const {
    std::lock_guard guard(state_->m);
    return state_->done;
}

bool TaskHandle::wait_for(AudioClock& clock, AudioClock::duration limit) const {
    std::unique_lock lock(state_->m);
    // The limit becomes one fixed deadline on the given clock, so early wake-ups do not prolong
    // the wait.
    return clock.wait_until(lock, state_->cv, clock.now() + limit, [this] { return state_->done; });
}

float LevelMeterState::noise_floor_db() const { return or_default(floor_.load(), kDefaultNoiseFloorDb); }
float LevelMeterState::speech_ceiling_db() const { return or_default(ceiling_.load(), kDefaultSpeechCeilingDb); }

void StopSignal::publish(bool value) {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
        std::lock_guard guard(m_);
        // With no subscriber the value is dropped, not kept for a later one.
        if (subscribers_.empty()) return;
        value_ = value;
        // Publishing the same value again still counts as a change.
        ++version_;
        for (auto* s : subscribers_) {
            // The shared pointer keeps a waker alive for the call below, even if its subscription
            // ends in between.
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
    // Starts at the current version, so earlier publishes are not reported as changes.
    std::unique_ptr<Subscription> s(new Subscription(this, version_));
    subscribers_.push_back(s.get());
    return s;
}

// Several publishes between two calls merge: having seen version 3 with the signal at 5, this
// answers the latest value once, then nothing.
std::optional<bool> StopSignal::Subscription::changed() {
    std::lock_guard guard(owner_->m_);
    if (owner_->version_ == seen_) return std::nullopt;
    seen_ = owner_->version_;
    return owner_->value_;
}

bool StopSignal::Subscription::current() {
    std::lock_guard guard(owner_->m_);
    // True needs a publish since subscribing; a value left from before does not count.
    return owner_->version_ != subscribed_at_ && owner_->value_;
}

void StopSignal::Subscription::set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard guard(owner_->m_);
    waker_ = std::move(waker);
}

StopSignal::Subscription::~Subscription() {
    std::lock_guard guard(owner_->m_);
    // `subscribers_` holds raw pointers, so the entry must go before this object does.
    std::erase(owner_->subscribers_, this);
}

}  // namespace brimvale::engine::audio
