// Recording through the real sound server: the test starts its own
// PulseAudio daemon (a null sink "micfeed" whose monitor is remapped into a
// source "mic", the default), plays a WAV into it with paplay, and records it
// with the recording commands over libpulse. Skips when no daemon can start.
#include "app/app_handle.hpp"
#include "engine/dictation/recording_router.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/dictation/services.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "support/detached_work.hpp"
#include "support/held_recogniser.hpp"
#include "support/pulse_daemon.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
namespace {

using Json = nlohmann::json;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v paplay >/dev/null 2>&1") != 0) GTEST_SKIP() << "paplay is not installed";
        daemon_ = std::make_unique<testing::PulseDaemon>(
            std::vector<std::string>{"module-null-sink sink_name=micfeed",
                                     "module-remap-source source_name=mic master=micfeed.monitor"});
        if (!daemon_->started()) GTEST_SKIP() << "no PulseAudio daemon could be started";
        daemon_->run("pactl set-default-source mic");

        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        auto simulated = platform::sim::make_sim_platform(nullptr, options);
        simulated->audio =
            std::make_shared<platform::linux::PulseAudioDevices>(std::make_shared<platform::linux::PulseClient>());
        platform_ = *simulated;
        platform::install_platform(std::move(simulated));
        clock_ = std::make_shared<ManualAudioClock>();
        services_.clock = clock_;
        recorder().reset();
        recorder().input_device_memory().forget();
        settings_cache::reset_for_testing();
        settings_cache::apply_setting_overrides({{"extra_recording_buffer_ms", 0}});
        services_.recognisers = recogniser_.recognisers();
    }

    void TearDown() override {
        if (!daemon_ || !daemon_->started()) return;
        if (recorder().is_recording()) (void)cancel_recording(services_);
        recogniser_.release();
        brimvale::test::await_dictation_work(services_);
        recorder().reset();
        settings_cache::reset_for_testing();
        // The platform's connection goes before the server does.
        platform_.audio.reset();
        platform::current_platform().audio.reset();
        daemon_.reset();
    }

    std::unique_ptr<testing::PulseDaemon> daemon_;
    std::shared_ptr<ManualAudioClock> clock_;
    // The simulation with the sound server's capture devices, which SetUp
    // builds; the services record through it.
    platform::Platform platform_;
    brimvale::testing::PipelineValues values_;
    Services services_ = brimvale::testing::neutral_pipeline_services(
        values_, recorder(), brimvale::testing::loaded_model_backend(), history::history_db(), platform_);
    // What the recording reached once prepared (16 kHz); after the services,
    // so that it goes first, once TearDown has let its task go.
    testing::HeldRecogniser recogniser_;
};

TEST_F(PulseCaptureTest, RecordsAWavPlayedIntoTheVirtualMicrophone) {
    auto found = recorder().input_device_memory().find(*platform_.audio, std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->device.id, "mic");

    // 1.5 s of a loud 440 Hz tone at 16 kHz; the server converts it.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
    const auto wav = daemon_->dir() / "tone.wav";
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);

    auto started = start_dictation(services_, {});
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(daemon_->run("paplay -d micfeed " + wav.string()), 0);
    // paplay returns once the server has played the file.
    const std::uint32_t rate = recorder().dictation()->recording->sample_rate();
    ASSERT_TRUE(wait_for([&] { return recording_buffer_len() >= rate; }, std::chrono::seconds(10)));
    clock_->advance(std::chrono::seconds(2));
    auto stopped = stop_recording(services_);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(recording_answer_json(*stopped), (Json{{"status", "processing"}}));
    ASSERT_TRUE(recogniser_.wait_for_calls(1));
    const std::vector<float>& heard = *recogniser_.calls()[0].audio;
    const std::uint32_t heard_rate = kTargetSampleRate;

    float peak = 0.0f;
    std::size_t crossings = 0;
    std::size_t loud = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const float s = heard[i];
        peak = std::max(peak, std::fabs(s));
        if (std::fabs(s) > 0.05f) ++loud;
        if (i > 0 && (heard[i - 1] < 0.0f) != (s < 0.0f)) ++crossings;
    }
    EXPECT_GT(peak, 0.3f);
    // About a second of the tone came through: 440 Hz crosses zero 880 times a second.
    const double loud_secs = static_cast<double>(loud) / heard_rate;
    EXPECT_GT(loud_secs, 0.8);
    EXPECT_GT(crossings, 700u);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
