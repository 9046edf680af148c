// Feedback cues through the real sound server: the test starts its own
// PulseAudio daemon with two null sinks ("Speakers", the default, and
// "Headset"), plays cues with the feedback player over libpulse and listens
// to each sink's monitor. Skips when no daemon can start.
#include "engine/audio/builtin_cues.hpp"
#include "engine/audio/feedback_player.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/linux/pulse_audio_output.hpp"
#include "support/pulse_daemon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace brimvale::engine::audio::test {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms. The condition is tested before the clock, so one that already holds succeeds
// at once, and a false result can come slightly after the limit.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What a sink's monitor hears while it listens: the loudest sample and how
// many samples were clearly audible.
class MonitorListener {
public:
    // Opens a mono 24 kHz float capture on the monitor. If opening or starting fails, nothing is
    // thrown: stream_ stays null, so a test must check listening() before it trusts a count of
    // zero.
    MonitorListener(platform::AudioDevices& devices, const std::string& monitor) {
        auto stream = devices.open_capture(
            monitor, {24000, 1, platform::SampleFormat::F32},
            [this](const platform::CaptureBlock& block) {
                // Tests poll the counters while capture is still running, so both are updated and
                // read under the same lock.
                std::lock_guard guard(lock_);
                for (float s : block.f32) {
                    peak_ = std::max(peak_, std::fabs(s));
                    if (std::fabs(s) > 0.05f) ++audible_;
                }
            },
            [](const std::string&) {});
        if (stream && (*stream)->start()) stream_ = std::move(*stream);
    }
    // The callback writes through this object, so capture is stopped before any member is
    // destroyed.
    ~MonitorListener() {
        if (stream_) stream_->stop();
    }
    bool listening() const { return stream_ != nullptr; }
    float peak() const {
        std::lock_guard guard(lock_);
        return peak_;
    }
    std::size_t audible() const {
        std::lock_guard guard(lock_);
        return audible_;
    }

private:
    mutable std::mutex lock_;
    float peak_ = 0.0f;
    std::size_t audible_ = 0;
    // Declared last so that it is destroyed first, while the lock and counters its callback uses
    // still exist.
    std::unique_ptr<platform::CaptureStream> stream_;
};

class PulseFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<testing::PulseDaemon>(std::vector<std::string>{
            "module-null-sink sink_name=speaker sink_properties=device.description=Speakers",
            "module-null-sink sink_name=headset sink_properties=device.description=Headset"});
        // A skip here returns with the later pointers still null. The test body does not run but
        // TearDown does, and resetting null pointers is harmless.
        if (!daemon_->started()) GTEST_SKIP() << "no PulseAudio daemon could be started";
        daemon_->run("pactl set-default-sink speaker");
        // One client is shared by playback and capture, so TearDown must drop both users as well
        // as this pointer to let the connection go.
        client_ = std::make_shared<platform::linux::PulseClient>();
        output_ = std::make_unique<platform::linux::PulseAudioOutput>(client_);
        capture_ = std::make_unique<platform::linux::PulseAudioDevices>(client_);
    }

    void TearDown() override {
        // The connection goes before the server does.
        capture_.reset();
        output_.reset();
        client_.reset();
        daemon_.reset();
    }

    // Plays one cue with a fresh player and waits until it has been played out.
    std::optional<std::string> play(const SoundBytes& cue, std::uint32_t volume, const std::string& device) {
        FeedbackPlayer player(*output_);
        std::promise<std::optional<std::string>> started;
        auto answer = started.get_future();
        EXPECT_EQ(player.queue(PlayCommand{cue, volume, device,
                                           [&](const std::optional<std::string>& f) { started.set_value(f); }}),
                  QueueOutcome::Queued);
        // A cue that never answers becomes a text, so a caller expecting nullopt fails instead of
        // hanging.
        if (answer.wait_for(10s) != std::future_status::ready) return "<no answer>";
        return answer.get();
        // The player's destructor waits for the end of the cue.
    }

    std::unique_ptr<testing::PulseDaemon> daemon_;
    std::shared_ptr<platform::linux::PulseClient> client_;
    std::unique_ptr<platform::linux::PulseAudioOutput> output_;
    std::unique_ptr<platform::linux::PulseAudioDevices> capture_;
};

TEST_F(PulseFeedbackTest, ListsTheSinksByTheirNamesWithTheDefaultMarked) {
    auto devices = output_->output_devices();
    ASSERT_TRUE(devices) << devices.error();
    // Fatal on a mismatch, because the checks below index both entries.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].name, "Speakers");
    EXPECT_EQ((*devices)[0].id, "speaker");
    EXPECT_TRUE((*devices)[0].is_default);
    EXPECT_EQ((*devices)[1].name, "Headset");
    EXPECT_FALSE((*devices)[1].is_default);
    auto fallback = output_->default_output_device();
    // Two layers are checked: the query succeeded, and it found a device.
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ((*fallback)->id, "speaker");
    EXPECT_FALSE(output_->open_output("nowhere"));
}

TEST_F(PulseFeedbackTest, TheStartCueReachesTheDefaultSinkAndAChosenDeviceGetsItsOwn) {
    {
        // This pair of listeners ends with the block, so the second half starts from zero counts
        // and the start cue cannot leak into them.
        MonitorListener speakers(*capture_, "speaker.monitor");
        MonitorListener headset(*capture_, "headset.monitor");
        ASSERT_TRUE(speakers.listening() && headset.listening());
        ASSERT_EQ(play(builtin_start_sound(), 100, ""), std::nullopt);
        // 2400 samples at 24 kHz are 0.1 s of audible sound. The wait is needed because captured
        // blocks can arrive after play() returns.
        ASSERT_TRUE(wait_for([&] { return speakers.audible() > 2400; }, std::chrono::seconds(10)));
        EXPECT_GT(speakers.peak(), 0.2f);
        EXPECT_EQ(headset.audible(), 0u);
    }
    MonitorListener speakers(*capture_, "speaker.monitor");
    MonitorListener headset(*capture_, "headset.monitor");
    // The device is chosen by its description, "Headset", not its id. At volume 50 a peak of 0.35
    // becomes about 0.175: under the 0.25 bound that full volume would exceed, yet above the 0.05
    // audibility threshold.
    ASSERT_EQ(play(builtin_stop_sound(), 50, "Headset"), std::nullopt);
    ASSERT_TRUE(wait_for([&] { return headset.audible() > 2400; }, std::chrono::seconds(10)));
    // Half the volume: the chime's peak of 0.35 heard at about half.
    EXPECT_LT(headset.peak(), 0.25f);
    EXPECT_EQ(speakers.audible(), 0u);
}

TEST_F(PulseFeedbackTest, ACueForASinkThatWentAwayFails) {
    // Opened while the sink still exists, so the failure has to come from start() and not from the
    // lookup.
    auto stream = output_->open_output("headset");
    ASSERT_TRUE(stream) << stream.error();
    // Unloading by module name removes every instance, so both sinks disappear.
    ASSERT_EQ(daemon_->run("pactl unload-module module-null-sink"), 0);
    // This test bypasses FeedbackPlayer, so it decodes the cue itself before handing it to the
    // stream.
    auto sound = decode_cue(builtin_error_sound());
    ASSERT_TRUE(sound);
    EXPECT_FALSE((*stream)->start(*sound, 1.0f));
}

}  // namespace
}  // namespace brimvale::engine::audio::test
