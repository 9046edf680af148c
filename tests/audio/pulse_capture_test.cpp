// Recording through the real sound server: the test starts its own
// PulseAudio daemon (a null sink "micfeed" whose monitor is remapped into a
// source "mic", the default), plays a WAV into it with paplay, and records it
// with the recording commands over libpulse. Skips when no daemon can start.
#include "app_handle.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings_cache.hpp"
#include "support/test_data_root.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brimvale::engine::audio::test {
namespace {

using Json = nlohmann::json;

int run(const std::string& command) { return std::system(command.c_str()); }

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
        if (run("command -v pulseaudio >/dev/null 2>&1 && command -v paplay >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "pulseaudio or paplay is not installed";
        }
        dir_ = testing::make_temp_dir("pulse");
        socket_ = dir_ / "native";
        env_ = "XDG_RUNTIME_DIR=" + dir_.string() + " PULSE_RUNTIME_PATH=" + dir_.string() +
               " PULSE_SERVER=unix:" + socket_.string() + " ";
        const std::string start = env_ +
                                  "pulseaudio -D -n --exit-idle-time=-1 --log-target=file:" + (dir_ / "pulse.log").string() +
                                  " -L 'module-null-sink sink_name=micfeed'"
                                  " -L 'module-remap-source source_name=mic master=micfeed.monitor'"
                                  " -L 'module-native-protocol-unix socket=" + socket_.string() + "'"
                                  " >/dev/null 2>&1";
        if (run(start) != 0 || !wait_for([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(5))) {
            GTEST_SKIP() << "no PulseAudio daemon could be started";
        }
        started_ = true;
        run(env_ + "pactl set-default-source mic >/dev/null 2>&1");
        ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);

        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        platform::install_platform(platform::sim::make_sim_platform(nullptr, options));
        platform::current_platform().audio =
            std::make_shared<platform::linux::PulseAudioDevices>(std::make_shared<platform::linux::PulseClient>());
        clock_ = std::make_shared<ManualAudioClock>();
        set_audio_clock_for_testing(clock_);
        reset_audio_state_for_testing();
        clear_cached_input_device();
        clear_recording_buffer();
        settings_cache::reset_for_testing();
        settings_cache::apply_setting_overrides({{"extra_recording_buffer_ms", 0}});
        RecordingHooks hooks;
        hooks.models.service_model_loaded = [](const std::string&) { return true; };
        hooks.process_recording = [this](ProcessRequest r) -> AppResult<Json> {
            recorded_ = std::move(r);
            return Json{{"status", "processing"}};
        };
        install_recording_hooks(hooks);
    }

    void TearDown() override {
        if (!started_) return;
        if (audio_state_is_recording()) (void)cancel_recording();
        close_active_stream();
        install_recording_hooks({});
        set_audio_clock_for_testing(nullptr);
        settings_cache::reset_for_testing();
        // The platform's connection goes before the server does.
        platform::current_platform().audio.reset();
        run(env_ + "pactl exit >/dev/null 2>&1");
        ::unsetenv("PULSE_SERVER");
    }

    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::string env_;
    bool started_ = false;
    std::shared_ptr<ManualAudioClock> clock_;
    std::optional<ProcessRequest> recorded_;
};

TEST_F(PulseCaptureTest, RecordsAWavPlayedIntoTheVirtualMicrophone) {
    auto found = find_input_device(std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->device.id, "mic");

    // 1.5 s of a loud 440 Hz tone at 16 kHz; the server converts it.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
    const auto wav = dir_ / "tone.wav";
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);

    auto started = start_recording(Json::object());
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(run(env_ + "paplay -d micfeed " + wav.string()), 0);
    // paplay returns once the server has played the file.
    const std::uint32_t rate = recording_sample_rate();
    ASSERT_TRUE(wait_for([&] { return recording_buffer_len() >= rate; }, std::chrono::seconds(10)));
    clock_->advance(std::chrono::seconds(2));
    auto stopped = stop_recording();
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_TRUE(recorded_);
    EXPECT_EQ(recorded_->sample_rate, found->config.sample_rate);

    float peak = 0.0f;
    std::size_t crossings = 0;
    std::size_t loud = 0;
    for (std::size_t i = 0; i < recorded_->samples.size(); ++i) {
        const float s = recorded_->samples[i];
        peak = std::max(peak, std::fabs(s));
        if (std::fabs(s) > 0.05f) ++loud;
        if (i > 0 && (recorded_->samples[i - 1] < 0.0f) != (s < 0.0f)) ++crossings;
    }
    EXPECT_GT(peak, 0.3f);
    // About a second of the tone came through: 440 Hz crosses zero 880 times a second.
    const double loud_secs = static_cast<double>(loud) / recorded_->sample_rate;
    EXPECT_GT(loud_secs, 0.8);
    EXPECT_GT(crossings, 700u);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
