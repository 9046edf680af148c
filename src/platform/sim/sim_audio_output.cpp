/*
 * Plays sounds without hardware by recording each one that is started, so that tests can read the
 * record. Opening a device yields a stream, and starting a sound on the stream yields a playback;
 * all of them share one Core through a shared_ptr, with a single mutex over its state. Streams and
 * playbacks keep a device id rather than a pointer and look it up again when they need the device,
 * which is how they notice that it was removed. Changes that can release a waiter signal one
 * condition variable.
 */
#include "platform/sim/sim_audio_output.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace brimvale::platform::sim {

struct SimAudioOutput::Core {
    struct Device {
        std::string id;
        std::string name;
        std::optional<std::string> open_error;
    };

    // Mutable, as is the condition variable, so that const queries such as played() and
    // wait_for_played() can lock and wait.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Device> devices;
    // May name a device that is not in the list, since set_default() stores any id;
    // default_output_device() then answers nothing.
    std::optional<std::string> default_id;
    std::optional<std::string> listing_error;
    bool held = false;
    std::vector<SimPlayedSound> played;
    // Raised once by each successful start() and lowered once by the playback's end().
    std::size_t playing = 0;
    std::size_t opens = 0;

    // Call with the lock held and drop the pointer before releasing it: adding or removing a
    // device can move the vector's elements.
    Device* find(std::string_view id) {
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
        return it == devices.end() ? nullptr : &*it;
    }

    OutputDevice view(const Device& d) const { return {d.id, d.name, default_id && *default_id == d.id}; }
};

namespace {

using Core = SimAudioOutput::Core;

class SimPlayback : public Playback {
public:
    SimPlayback(std::shared_ptr<Core> core, std::string device) : core_(std::move(core)), device_(std::move(device)) {}

    ~SimPlayback() override { end(); }

    // Returns at once unless playback is held. Removal wins over release: when the device is gone
    // by the time the wait ends, the answer is an error even if the hold was lifted too.
    Result<void> wait_until_played() override {
        std::unique_lock guard(core_->lock);
        core_->changed.wait(guard, [this] { return !core_->held || !core_->find(device_); });
        const bool gone = !core_->find(device_);
        // end() takes the same mutex, which is not recursive, so calling it with the lock still
        // held would deadlock.
        guard.unlock();
        end();
        if (gone) return fail("device disconnected");
        return {};
    }

private:
    // Reached from both wait_until_played() and the destructor; the flag makes the second call do
    // nothing, so one sound never lowers the count twice.
    void end() {
        std::lock_guard guard(core_->lock);
        if (ended_) return;
        ended_ = true;
        --core_->playing;
        core_->changed.notify_all();
    }

    std::shared_ptr<Core> core_;
    std::string device_;
    bool ended_ = false;  // under core_->lock
};

class SimOutputStream : public OutputStream {
public:
    SimOutputStream(std::shared_ptr<Core> core, std::string device) : core_(std::move(core)), device_(std::move(device)) {}

    Result<std::unique_ptr<Playback>> start(const PcmSound& sound, float gain) override {
        if (sound.channels == 0 || sound.sample_rate == 0) return fail("invalid sound format");
        // Fewer samples than channels cannot fill one frame: a single sample of stereo sound is
        // refused.
        if (sound.samples.size() < sound.channels) return fail("the sound has no frames");
        // The peak is found before locking, so a long sound does not block other users of the
        // core. Samples 0.5 and -0.8 with gain 0.5 are recorded as a peak of 0.4.
        float loudest = 0.0f;
        for (float s : sound.samples) loudest = std::max(loudest, std::fabs(s));
        std::lock_guard guard(core_->lock);
        if (!core_->find(device_)) return fail("device disconnected");
        // The division drops an incomplete last frame: 5 samples in 2 channels count as 2 frames.
        core_->played.push_back(
            {device_, sound.samples.size() / sound.channels, sound.sample_rate, sound.channels, gain, loudest * gain});
        ++core_->playing;
        core_->changed.notify_all();
        return std::unique_ptr<Playback>(std::make_unique<SimPlayback>(core_, device_));
    }

private:
    std::shared_ptr<Core> core_;
    std::string device_;
};

}  // namespace

SimAudioOutput::SimAudioOutput() : core_(std::make_shared<Core>()) {}

Result<std::vector<OutputDevice>> SimAudioOutput::output_devices() {
    std::lock_guard guard(core_->lock);
    if (core_->listing_error) return fail(*core_->listing_error);
    std::vector<OutputDevice> out;
    for (const auto& d : core_->devices) out.push_back(core_->view(d));
    return out;
}

Result<std::optional<OutputDevice>> SimAudioOutput::default_output_device() {
    std::lock_guard guard(core_->lock);
    if (!core_->default_id) return std::optional<OutputDevice>{};
    const auto* d = core_->find(*core_->default_id);
    if (!d) return std::optional<OutputDevice>{};
    return std::optional<OutputDevice>{core_->view(*d)};
}

Result<std::unique_ptr<OutputStream>> SimAudioOutput::open_output(std::string_view id) {
    std::lock_guard guard(core_->lock);
    const auto* d = core_->find(id);
    if (!d) return fail("no such output device: " + std::string(id));
    // Checked only here, so streams opened before fail_open() can still start sounds.
    if (d->open_error) return fail(*d->open_error);
    ++core_->opens;
    return std::unique_ptr<OutputStream>(std::make_unique<SimOutputStream>(core_, std::string(id)));
}

std::string SimAudioOutput::add_device(std::string name, bool make_default, std::string id) {
    std::lock_guard guard(core_->lock);
    // Numbered from the current device count: with two devices present, the new one becomes
    // sim-output-3.
    if (id.empty()) id = "sim-output-" + std::to_string(core_->devices.size() + 1);
    core_->devices.push_back({id, std::move(name), std::nullopt});
    if (make_default) core_->default_id = id;
    return id;
}

void SimAudioOutput::remove_device(std::string_view id) {
    std::lock_guard guard(core_->lock);
    std::erase_if(core_->devices, [&](const Core::Device& d) { return d.id == id; });
    if (core_->default_id && *core_->default_id == id) core_->default_id.reset();
    // Wakes held playbacks so that they look for their device again and end with an error.
    core_->changed.notify_all();
}

void SimAudioOutput::set_default(std::optional<std::string> id) {
    std::lock_guard guard(core_->lock);
    core_->default_id = std::move(id);
}

void SimAudioOutput::fail_listing(std::optional<std::string> error) {
    std::lock_guard guard(core_->lock);
    core_->listing_error = std::move(error);
}

void SimAudioOutput::fail_open(std::string_view id, std::optional<std::string> error) {
    std::lock_guard guard(core_->lock);
    // An id that matches no device is ignored.
    if (auto* d = core_->find(id)) d->open_error = std::move(error);
}

void SimAudioOutput::hold_playback(bool held) {
    std::lock_guard guard(core_->lock);
    core_->held = held;
    core_->changed.notify_all();
}

std::vector<SimPlayedSound> SimAudioOutput::played() const {
    std::lock_guard guard(core_->lock);
    return core_->played;
}

// Counts from the construction of the object, as the record is never emptied. A count already
// reached returns true without waiting; otherwise false means the limit passed first.
bool SimAudioOutput::wait_for_played(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(core_->lock);
    return core_->changed.wait_for(guard, limit, [&] { return core_->played.size() >= count; });
}

std::size_t SimAudioOutput::playing() const {
    std::lock_guard guard(core_->lock);
    return core_->playing;
}

std::size_t SimAudioOutput::opens() const {
    std::lock_guard guard(core_->lock);
    return core_->opens;
}

}  // namespace brimvale::platform::sim
