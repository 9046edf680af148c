#pragma once
// The set-up shared by the recording tests: a simulated platform whose audio
// time moves only when the test advances it, a manual audio clock (fresh for
// each set-up) that the services' recording waits on, the
// headless shell with a tap on every event, fresh recording state, and
// helpers to wait for what other threads do (a real-time bound only against
// hangs; nothing asserts how long anything took), and a teardown that waits
// for the detached work of the test's dictations before the services go.

#include "support/detached_work.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "app/app_handle.hpp"
#include "engine/audio/audio_clock.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/calibration.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/dictation/services.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;

using Json = nlohmann::json;

using brimvale::test::eventually;

using brimvale::test::SeenEvent;

// How far the length of a recording converted to 16 kHz may be from its
// length at the microphone's rate: the converter works in blocks and keeps
// part of the last one as its delay (15 ms).
inline constexpr double kConverterSlack = 240.0;

class AudioFixture : public ::testing::Test {
protected:
    // The services' model backend has a model in every slot (a recording
    // finds its model loaded) unless a test hands its own, which must
    // outlive the fixture.
    explicit AudioFixture(residency::ModelBackend& models = brimvale::testing::loaded_model_backend()) : models_(models) {}

    residency::ModelBackend& models_;
    // The platform the services are built on: SetUp fills it with the
    // simulation of this run (a table row's SetUp with a fresh one), so the
    // pipeline's own calls reach the simulation the test drives. The same
    // simulation is installed for the code that still asks for the installed
    // platform.
    platform::Platform platform_;
    // The dictation's collaborators: the model is loaded, no benchmark runs,
    // no profile is defined, and the rest is empty unless a test fills it.
    brimvale::testing::PipelineValues values_;
    Services services_ = brimvale::testing::neutral_pipeline_services(values_, recorder(), models_,
                                                                       history::history_db(), platform_);

    void SetUp() override {
        testing::clear_data_root();
        use_new_simulation();
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        tap_ = recorded_.attach(*shell_);
        clock_ = std::make_shared<ManualAudioClock>();
        recorder().reset();
        // The shared recorder outlives the simulation the last test found its microphone on.
        recorder().input_device_memory().forget();
        recorder().forget_retry();
        settings_cache::reset_for_testing();
        // A fixture set up again (table rows) starts from empty services too.
        services_.clock = clock_;
        services_.calibration = std::make_shared<CalibrationCache>();
        services_.start_save = brimvale::testing::nothing_saved;
        services_.live_preview =
            engine::streaming::default_preview_services(models_, recorder(), clock_, services_.resamplers);
        values_.bench.clear_running();
        values_.hotkeys.set_is_recording(false);
        services_.recognisers = transcription::local_recognisers(models_);
        services_.delivery = brimvale::testing::neutral_delivery_services(services_.platform, services_.insertion_tracker,
                                                                          services_.hotkeys);
        set({{"extra_recording_buffer_ms", 0}});
    }

    void TearDown() override {
        // Leave no recording running into the next test.
        if (recorder().is_recording()) (void)cancel_recording(services_);
        await_dictation_work();
        shell_->remove_event_tap(tap_);
        app::install_shell(nullptr);
        settings_cache::reset_for_testing();
        recorder().reset();
    }

    // A dictation's transcription task, and the insertion it hands on, can
    // outlast the test's own waits: the services, their platform, insertion
    // clock and tracker and the test's model backend must outlive them.
    // TearDown waits; a fixture that closes something the task still
    // writes to (the history database) waits before it.
    void await_dictation_work() const { brimvale::test::await_dictation_work(services_); }

    // Lays settings over the cache as overrides.
    static void set(const std::vector<std::pair<std::string, Json>>& values) {
        settings_cache::apply_setting_overrides(values);
    }

    std::vector<SeenEvent> events(const std::string& name) const { return recorded_.named(name); }

    // The payload of the n-th event of that name, or the text "<missing>".
    Json event_payload(const std::string& name, std::size_t n) const {
        auto seen = events(name);
        return n < seen.size() ? seen[n].payload : Json("<missing>");
    }

    // A new simulation (audio time moved by the test) for the services, and
    // installed for the rest.
    void use_new_simulation() {
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        auto simulated = platform::sim::make_sim_platform(&sim_, options);
        platform_ = *simulated;
        platform::install_platform(std::move(simulated));
        mic_ = sim_->microphone_id;
    }

    // The capture devices of the services' platform.
    platform::AudioDevices& devices() { return *platform_.audio; }

    // `samples` of a 440 Hz tone at 0.3 at `rate`: loud enough for the
    // processing's energy gate.
    static std::vector<float> sine_tone(std::size_t samples, std::uint32_t rate) {
        std::vector<float> tone(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
        }
        return tone;
    }

    // Delivers `blocks` device periods of 10 ms on the simulated devices.
    void play_blocks(int blocks) {
        for (int i = 0; i < blocks; ++i) sim_->audio->advance(std::chrono::milliseconds(10));
    }

    // Moves the audio clock once `n` threads wait on it.
    void advance_when_waiting(AudioClock::duration d, int n = 1) {
        ASSERT_TRUE(eventually([&] { return clock_->waiters() >= n; }));
        clock_->advance(d);
    }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::string mic_;
    std::unique_ptr<shell::SimShell> shell_;
    std::uint64_t tap_ = 0;
    std::shared_ptr<ManualAudioClock> clock_;
    brimvale::test::EventRecorder recorded_;
};

}  // namespace brimvale::engine::audio::test
