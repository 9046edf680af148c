// The recording commands end to end on the simulation: what the interface
// sees (answers, error texts, events) from start to stop, cancel and retry,
// with the model and push-to-talk seams filled by fakes and a held recogniser
// below the processing.
#include "audio_fixture.hpp"

#include "engine/residency/model_readiness.hpp"
#include "engine/dictation/recording_router.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/router/params.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_file.hpp"
#include "startup/subsystem_wiring.hpp"
#include "support/held_recogniser.hpp"
#include "support/recorder_fakes.hpp"

#include <sndfile.h>

#include <cmath>
#include <future>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
using namespace ::brimvale::engine::preparation;
namespace {

using testing::LogCapture;

class RecordingCommandsTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        services_.recognisers = recogniser_.recognisers();
    }

    void TearDown() override {
        recogniser_.release();
        AudioFixture::TearDown();
    }

    // What the recogniser was handed once the stop's processing passed the
    // recording on, waiting for the recognition to begin.
    std::vector<testing::HeldRecogniser::Call> recognised(std::size_t n) {
        EXPECT_TRUE(recogniser_.wait_for_calls(n));
        return recogniser_.calls();
    }

    // Starts a recording of a tone and lets it run long enough to count as a
    // press and to pass the processing's length and energy checks.
    void record(int blocks = 40) {
        auto r = start_dictation(services_, {});
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(recording_answer_json(*r), (Json{{"status", "recording"}}));
        ASSERT_TRUE(sim_->audio->feed(mic_, sine_tone(static_cast<std::size_t>(blocks) * 480, 48000)));
        play_blocks(blocks);
        ASSERT_TRUE(eventually([&] { return recording_buffer_len() >= static_cast<std::size_t>(blocks) * 480; }));
        clock_->advance(std::chrono::seconds(1));
    }

    // Declared after the services, so that it goes before them: TearDown
    // has let go of every task it held by then.
    testing::HeldRecogniser recogniser_;
};

TEST_F(RecordingCommandsTest, IdleAnswersAndRefusals) {
    EXPECT_EQ(get_recording_status(services_.recorder, *clock_), (Json{{"status", "idle"}, {"duration", nullptr}}));
    struct Case {
        const char* name;
        std::function<AppResult<RecordingAnswer>(Services&)> command;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"stop", stop_recording, "Engine error: Not recording"},
        {"cancel", cancel_recording, "Engine error: Not recording"},
        {"retry", retry_transcription, "Engine error: No retry audio available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.command(services_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    }
}

TEST_F(RecordingCommandsTest, WavPlayedBetweenStartAndStopReachesThePipeline) {
    // 0.5 s of a 440 Hz tone at the microphone's own rate, so nothing is resampled.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    const auto wav = testing::make_temp_dir("wav") / "tone.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);

    auto started = start_dictation(services_, {.target_window = 99});
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(get_recording_status(services_.recorder, *clock_)["status"], "recording");
    ASSERT_TRUE(sim_->audio->play_file(mic_, wav));
    play_blocks(51);  // 50 blocks of tone, then one of silence
    ASSERT_TRUE(eventually([&] { return recording_buffer_len() == 51u * 480; }));
    clock_->advance(std::chrono::seconds(1));

    auto stopped = stop_recording(services_);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(recording_answer_json(*stopped), (Json{{"status", "processing"}}));
    const auto calls = recognised(1);
    ASSERT_EQ(calls.size(), 1u);
    // The whole recording, converted to 16 kHz: the tone's 0.5 s at its level.
    const std::vector<float>& heard = *calls[0].audio;
    ASSERT_NEAR(static_cast<double>(heard.size()), 51u * 160, kConverterSlack);
    EXPECT_NEAR(recording_level_db(std::span(heard).first(8000)), 20.0f * std::log10(0.3f / std::sqrt(2.0f)), 0.5f);
    ASSERT_TRUE(recorder().retry_audio());
    EXPECT_EQ(recorder().retry_audio()->dictation.target_hwnd, std::optional<std::int64_t>(99));
    EXPECT_EQ(recording_buffer_len(), 0u);
    EXPECT_EQ(events("bv:audio_level").size(), 17u);  // chunks 3, 6, ..., 51
    EXPECT_EQ(event_payload("bv:recording_started", 0), (Json{{"stop_on_release", false}}));
    EXPECT_EQ(event_payload("bv:recording_stopped", 0), Json::object());
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);
    EXPECT_FALSE(has_active_stream());
}

TEST_F(RecordingCommandsTest, PressUnder150msIsACancel) {
    LogCapture logs;
    ASSERT_TRUE(start_dictation(services_, {}));
    const auto recording = recorder().dictation()->recording;
    play_blocks(3);
    clock_->advance(std::chrono::milliseconds(149));
    auto r = stop_recording(services_);
    ASSERT_TRUE(r);
    EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "cancelled"}, {"reason", "too_short"}}));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    EXPECT_EQ(recording_buffer_len(), 0u);
    EXPECT_EQ(recording->len(), 0u);
    EXPECT_FALSE(recording->has_stream());
    EXPECT_TRUE(recogniser_.calls().empty());
    EXPECT_EQ(event_payload("bv:recording_cancelled", 0), (Json{{"reason", "too_short"}}));
    EXPECT_EQ(logs.count(log::Level::Debug, "Recording press too short (149ms) — treated as cancel"), 1u);
}

TEST_F(RecordingCommandsTest, CancelThrowsARecordingAwayAndResetsProcessing) {
    record();
    const auto recording = recorder().dictation()->recording;
    auto r = cancel_recording(services_);
    ASSERT_TRUE(r);
    EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "cancelled"}}));
    EXPECT_EQ(recording_buffer_len(), 0u);
    EXPECT_EQ(recording->len(), 0u);
    EXPECT_FALSE(recording->has_stream());
    EXPECT_EQ(event_payload("bv:recording_cancelled", 0), Json::object());

    record();
    ASSERT_TRUE(stop_recording(services_));
    const auto g = recorder().processing_generation();
    recorder().keep_for_retry({std::make_shared<const std::vector<float>>(16000, 0.1f), 1.0f});
    r = cancel_recording(services_);
    ASSERT_TRUE(r);
    EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "cancelled"}, {"reason", "reset"}}));
    EXPECT_TRUE(recorder().generation_aborted(g));
    EXPECT_EQ(retry_transcription(services_).error().display(), "Engine error: No retry audio available");
}

TEST_F(RecordingCommandsTest, StartRefusals) {
    record();
    auto again = start_dictation(services_, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Engine error: AlreadyRecording: recording already in progress");
    ASSERT_TRUE(cancel_recording(services_));

    // Refused before a profile is laid over the settings or a model is
    // loaded: either would change what the benchmark measures. The services
    // have no model loaded and a profile that applies.
    LogCapture logs;
    testing::PipelineValues values;
    Services unloaded = testing::neutral_pipeline_services(values, recorder(), testing::neutral_model_backend(),
                                                           history::history_db(), platform_, clock_);
    set({{"profiles_enabled", true},
         {"profiles_active_id", "p"},
         {"profiles_list", Json::array({Json{{"id", "p"}, {"name", "Pinned"}, {"enabled", true}}})}});
    ASSERT_TRUE(values.bench.try_mark_running());
    auto bench = start_dictation(unloaded, {});
    ASSERT_FALSE(bench);
    EXPECT_EQ(bench.error().display(),
              "Engine error: Performance benchmark is running — recording is paused until it finishes");
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    EXPECT_FALSE(values.profiles.active());
    EXPECT_TRUE(events("bv:profile_changed").empty());
    EXPECT_TRUE(logs.containing("attempting auto-load").empty());
}

// Each dictation records into its own buffer: one that is still being
// processed keeps its audio while the next one records.
TEST_F(RecordingCommandsTest, EachDictationOwnsItsRecording) {
    set({{"language", "first"}});
    record(40);
    const auto first = recorder().dictation();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_EQ(recognised(1).size(), 1u);
    EXPECT_NEAR(static_cast<double>(recogniser_.calls()[0].audio->size()), 40u * 160, kConverterSlack);
    EXPECT_EQ(recogniser_.calls()[0].config.get_str("language", ""), "first");

    set({{"language", "second"}});
    record(35);
    const auto second = recorder().dictation();
    ASSERT_NE(second, first);
    ASSERT_NE(second->recording, first->recording);
    EXPECT_EQ(second->recording->len(), 35u * 480);
    EXPECT_EQ(first->recording->len(), 0u);  // handed on whole to the pipeline
    EXPECT_FALSE(first->recording->has_stream());
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_EQ(recognised(2).size(), 2u);
    EXPECT_NEAR(static_cast<double>(recogniser_.calls()[1].audio->size()), 35u * 160, kConverterSlack);
    EXPECT_EQ(recogniser_.calls()[1].config.get_str("language", ""), "second");
}

TEST_F(RecordingCommandsTest, StartWhileProcessingRecordsAndTheOldRunCannotEndIt) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(start_dictation(services_, {}));
    EXPECT_FALSE(RecordingTransitions(recorder()).task_done(recorder().processing_generation()));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
}

TEST_F(RecordingCommandsTest, KeyReleasedBeforeTheModelWasReadyAbandonsTheStart) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "key held" : "key released");
        values_.hotkeys.set_is_recording(held);
        auto r = start_dictation(services_, {.stop_on_release = true});
        ASSERT_TRUE(r);
        if (held) {
            EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "recording"}}));
            ASSERT_TRUE(cancel_recording(services_));
        } else {
            EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "cancelled"}, {"reason", "released_before_ready"}}));
            EXPECT_EQ(event_payload("bv:recording_cancelled", 0), (Json{{"reason", "released_before_ready"}}));
            EXPECT_EQ(sim_->audio->devices()[0].running_streams, 0u);
            EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
        }
    }
}

TEST_F(RecordingCommandsTest, CaptureThatCannotOpenLeavesTheStateAndUndoesTheMute) {
    set({{"mute_during_recording", true}});
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "refused"));
    auto r = start_dictation(services_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Audio device error: Failed to start capture: Failed to start audio stream: refused");
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    EXPECT_FALSE(sim_->system_audio->muted());
    EXPECT_EQ(sim_->system_audio->mute_changes(), 2) << "muted for the start, unmuted by its failure";
    EXPECT_TRUE(events("bv:recording_started").empty());
}

TEST_F(RecordingCommandsTest, FallbackMicrophoneServesOneRecordingWithoutReplacingTheChoice) {
    LogCapture logs;
    set({{"input_device", "Desk Mic"}});
    record();
    EXPECT_EQ(event_payload("bv:device_fallback", 0), (Json{{"from", "Desk Mic"}, {"to", "Simulated Microphone"}}));
    EXPECT_TRUE(events("bv:settings_changed").empty());
    EXPECT_EQ(settings_cache::get_str("input_device", ""), "Desk Mic");
    EXPECT_NE(settings_cache::read_setting_from_disk("input_device"), std::optional<Json>("Simulated Microphone"));
    EXPECT_EQ(logs.containing("Starting recording: rate=48000, channels=1, device=Simulated Microphone").size(), 1u);
    ASSERT_TRUE(cancel_recording(services_));

    // The chosen microphone is back: the next recording uses it.
    const std::string desk = sim_->audio->add_device({"", "Desk Mic", "", {48000, 1, platform::SampleFormat::F32}, {}});
    ASSERT_TRUE(start_dictation(services_, {}));
    EXPECT_EQ(events("bv:device_fallback").size(), 1u);
    EXPECT_EQ(sim_->audio->devices()[1].running_streams, 1u);
    (void)desk;
}

TEST_F(RecordingCommandsTest, ExtraBufferIsCappedAtTwoSeconds) {
    LogCapture logs;
    set({{"extra_recording_buffer_ms", 10000}});
    record();
    auto stopping = std::async(std::launch::async, [this] { return stop_recording(services_); });
    // The consumer loop and the extra-buffer wait both wait on the clock.
    advance_when_waiting(std::chrono::milliseconds(1999), 2);
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(stopping.get());
    EXPECT_EQ(logs.count(log::Level::Debug, "Extra recording buffer: 2000ms"), 1u);
}

TEST_F(RecordingCommandsTest, WatchdogFreesAStuckProcessingOfItsOwnGenerationOnly) {
    LogCapture logs;
    record();
    ASSERT_TRUE(stop_recording(services_));
    // A newer run started meanwhile: the watchdog leaves it alone.
    place_processing(recorder());
    ASSERT_EQ(clock_->pending_actions(), 1u) << "the watchdog is a timer on the clock";
    clock_->advance(std::chrono::seconds(179));
    EXPECT_EQ(clock_->pending_actions(), 1u);
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(clock_->pending_actions(), 0u);
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Processing);

    place_state(recorder(), AudioState::idle());
    record();
    ASSERT_TRUE(stop_recording(services_));
    clock_->advance(std::chrono::seconds(180));
    ASSERT_TRUE(eventually([] { return recorder().state().kind == AudioStateKind::Idle; }));
    ASSERT_TRUE(eventually([&] { return events("bv:recording_stopped").size() == 3; }));
    EXPECT_EQ(event_payload("bv:recording_stopped", 2), (Json{{"reason", "watchdog_timeout"}}));
    EXPECT_EQ(logs.count(log::Level::Error,
                         "transcription watchdog: state stuck in Processing for >180s — forced reset to Idle (hung "
                         "transcription task?)"),
              1u);
}

// The commands, the consumer loop and the watchdog move the recorder of the
// services they are given: a pipeline over a recorder of its own leaves the
// test program's shared recorder idle.
TEST_F(RecordingCommandsTest, CommandsMoveTheRecorderOfTheirServices) {
    Recorder own;
    testing::PipelineValues values;
    Services services = testing::neutral_pipeline_services(values, own, testing::loaded_model_backend());
    services.clock = clock_;
    services.recognisers = recogniser_.recognisers();

    ASSERT_TRUE(start_dictation(services, {.target_window = 7}));
    EXPECT_EQ(own.state().kind, AudioStateKind::Recording);
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    ASSERT_TRUE(sim_->audio->feed(mic_, sine_tone(19200, 48000)));
    play_blocks(40);
    ASSERT_TRUE(eventually([&] {
        const auto d = own.dictation();
        return d && d->recording && d->recording->len() >= 19200u;
    }));
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(stop_recording(services));
    ASSERT_EQ(recognised(1).size(), 1u);
    EXPECT_NEAR(static_cast<double>(recogniser_.calls()[0].audio->size()), 40u * 160, kConverterSlack);
    ASSERT_TRUE(own.retry_audio());
    EXPECT_EQ(own.retry_audio()->dictation.target_hwnd, std::optional<std::int64_t>(7));
    EXPECT_FALSE(recorder().retry_audio());
    const std::uint64_t handed = own.processing_generation();
    EXPECT_EQ(own.state().kind, AudioStateKind::Processing);
    EXPECT_EQ(recorder().processing_generation(), 0u);

    clock_->advance(kTranscriptionWatchdogTimeout);
    ASSERT_TRUE(eventually([&] { return own.state().kind == AudioStateKind::Idle; }));
    EXPECT_TRUE(own.generation_aborted(handed));
    EXPECT_EQ(recorder().state().kind, AudioStateKind::Idle);
    EXPECT_EQ(recorder().aborted_generation(), 0u);
    // The held recognition of `services` ends before they go.
    recogniser_.release();
    brimvale::test::await_dictation_work(services);
}

// The dictation's stream is opened on the platform its services were built
// on, not on whichever platform is installed when it starts.
TEST_F(RecordingCommandsTest, TheRecordingCapturesOnTheServicesPlatformNotTheInstalledOne) {
    std::shared_ptr<platform::sim::SimPlatform> installed;
    platform::install_platform(
        platform::sim::make_sim_platform(&installed, {.realtime_audio = false, .watch_real_files = false}));
    ASSERT_TRUE(installed->audio->fail_open(installed->microphone_id, "the installed platform was reached"));

    record();
    ASSERT_TRUE(stop_recording(services_));
    const auto handed = recognised(1);
    ASSERT_EQ(handed.size(), 1u);
    ASSERT_NEAR(static_cast<double>(handed[0].audio->size()), 40u * 160, kConverterSlack);
    EXPECT_GT(recording_level_db(*handed[0].audio), -20.0f) << "the tone fed to the services' microphone";
    for (const auto& device : installed->audio->devices()) EXPECT_EQ(device.running_streams, 0u) << device.name;
}

TEST_F(RecordingCommandsTest, RetryRunsOnceAtATimeAndReturnsToIdle) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // The real retry task with a recogniser that waits for the test and then
    // fails, so that delivery keeps the audio for the next retry.
    services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
    services_.recognisers.transcribe_with_service =
        [released](service::Service, SharedAudio audio,
                   const SettingsSnapshot&) -> AppResult<recognition_result::TranscriptionResult> {
        EXPECT_EQ(audio->size(), 16000u);
        released.wait();
        return tl::unexpected(AppError::transcription("recogniser failed"));
    };
    const auto delivered = [this] { return events("bv:transcription_error").size(); };
    recorder().keep_for_retry({std::make_shared<const std::vector<float>>(16000, 0.1f), 1.0f, Dictation{.target_hwnd = 5}});
    auto r = retry_transcription(services_);
    ASSERT_TRUE(r);
    EXPECT_EQ(recording_answer_json(*r), (Json{{"status", "retrying"}}));
    EXPECT_EQ(event_payload("bv:transcription_started", 0), Json::object());
    auto second = retry_transcription(services_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Engine error: Cannot retry while recording or processing");
    release.set_value();
    ASSERT_TRUE(eventually([] { return recorder().state().kind == AudioStateKind::Idle; }));
    EXPECT_EQ(delivered(), 1u);
    EXPECT_TRUE(recorder().retry_audio().has_value());  // kept until delivery empties it
}

// A user's stop racing the consumer loop's own stop (a device failing with
// enough audio to salvage) leaves one outcome each time: the recording is
// stopped once and recognised once, and the state ends Idle. The stop waits
// out its extra recording on the test's clock while the device fails, so the
// loop's end falls inside the stop.
TEST_F(RecordingCommandsTest, StopRacingTheAutomaticStopEndsTheDictationOnce) {
    recogniser_.release();  // each recognition fails at once: nothing typed, the run ends
    set({{"extra_recording_buffer_ms", 200}});
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        recorded_.clear();
        recogniser_.forget_calls();
        record();
        std::thread user([this] { (void)stop_recording(services_); });
        // The consumer loop and the stop's extra recording wait on the clock.
        ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 2; }));
        ASSERT_TRUE(sim_->audio->break_streams(mic_, "device unplugged"));
        play_blocks(1);
        ASSERT_TRUE(eventually([&] { return !events("bv:recording_error").empty(); }));
        clock_->advance(std::chrono::milliseconds(200));
        user.join();
        await_dictation_work();
        ASSERT_TRUE(eventually([] { return recorder().state().kind == AudioStateKind::Idle; }));
        EXPECT_EQ(events("bv:recording_stopped").size(), 1u);
        EXPECT_EQ(recogniser_.calls().size(), 1u);
        EXPECT_EQ(events("bv:transcription_error").size(), 1u);
        EXPECT_TRUE(events("bv:recording_cancelled").empty());
        // The failed microphone is not the next round's.
        use_new_simulation();
        recorder().input_device_memory().forget();
    }
}

// A cancel, or the watchdog, racing the end of the run's task: either the run
// is reset (its result never surfaces) or it delivers, never both; Idle at
// the end.
TEST_F(RecordingCommandsTest, ResetRacingTheTaskEndLeavesOneOutcome) {
    recogniser_.release();
    struct Case {
        const char* name;
        std::function<void()> reset;
        const char* event;
        Json payload;
    };
    const std::vector<Case> cases = {
        {"cancel", [this] { (void)cancel_recording(services_); }, "bv:recording_cancelled", Json{{"reason", "reset"}}},
        {"watchdog", [this] { clock_->advance(kTranscriptionWatchdogTimeout); }, "bv:recording_stopped",
         Json{{"reason", "watchdog_timeout"}}},
    };
    constexpr int kRounds = 40;
    for (const auto& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            recorded_.clear();
            record();
            ASSERT_TRUE(stop_recording(services_));
            c.reset();
            await_dictation_work();
            ASSERT_TRUE(eventually([] { return recorder().state().kind == AudioStateKind::Idle; }));
            std::size_t resets = 0;
            for (const SeenEvent& seen : events(c.event)) resets += seen.payload == c.payload ? 1 : 0;
            EXPECT_EQ(resets + events("bv:transcription_error").size(), 1u);
        }
    }
}

// A model backend whose slots, files and loads a readiness case decides:
// the Whisper file "base" is installed or not, its load fails or throws, and
// the GigaAM model loads or is missing.
class ReadinessBackend final : public residency::ModelBackend {
public:
    ReadinessBackend(residency::EngineClock now_ms, bool whisper_installed, bool whisper_throws, bool gigaam_loads)
        : residency::ModelBackend(std::move(now_ms)),
          whisper_installed_(whisper_installed),
          whisper_throws_(whisper_throws),
          gigaam_loads_(gigaam_loads) {}

    std::optional<residency::LoadedModelInfo> loaded_model(inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        const auto it = slots_.find(kind);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }
    void clear_slot(inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        slots_.erase(kind);
    }
    void put_in_slot(inference::EngineKind kind, std::string id) {
        std::lock_guard hold(lock_);
        slots_[kind] = residency::LoadedModelInfo{std::move(id), {}};
    }

    std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& id,
                                                                    const SettingsSnapshot&) override {
        if (!whisper_installed_ || id != "base") return std::nullopt;
        return std::filesystem::path("/models/ggml-base.bin");
    }
    std::optional<std::filesystem::path> resolve_gigaam_model_dir(const std::string& id,
                                                                  const SettingsSnapshot&) override {
        if (!gigaam_loads_) return std::nullopt;
        return std::filesystem::path("/models/gigaam") / id;
    }
    std::vector<std::filesystem::path> list_ggml_model_files() override { return {}; }
    std::filesystem::path engine_models_dir(const std::string& engine) override {
        return std::filesystem::path("/nonexistent/models") / engine;
    }
    AppResult<void> check_whisper_model_file(const std::filesystem::path&) override { return {}; }
    AppResult<void> check_gigaam_model_dir(const std::filesystem::path&) override { return {}; }
    AppResult<void> load_whisper_model(const std::filesystem::path&, const std::string&,
                                       const SettingsSnapshot&) override {
        if (whisper_throws_) throw std::runtime_error("boom");
        return tl::unexpected(AppError::model_load("the file is broken"));
    }
    AppResult<void> load_gigaam_model(const std::filesystem::path&, const std::string& id, const std::string&,
                                      const SettingsSnapshot&) override {
        put_in_slot(inference::EngineKind::GigaAM, id);
        return {};
    }

private:
    const bool whisper_installed_, whisper_throws_, gigaam_loads_;
    std::mutex lock_;
    std::map<inference::EngineKind, residency::LoadedModelInfo> slots_;
};

TEST_F(RecordingCommandsTest, ModelReadinessTable) {
    struct Case {
        const char* name;
        std::string service;
        bool loaded_before, in_progress, loads, installed, throws;
        std::optional<std::uint64_t> elapsed;
        const char* error;  // nullptr: ready
    };
    const std::vector<Case> cases = {
        {"cloud", "openai", false, false, false, false, false, {}, nullptr},
        {"loaded", "whisper-cpp", true, false, false, false, false, {}, nullptr},
        {"loading with seconds", "parakeet", false, true, false, false, false, 12,
         "Model loading error: Model is loading, please wait (12s)\u2026"},
        {"loading just begun", "parakeet", false, true, false, false, false, 0,
         "Model loading error: Model is loading, please wait."},
        {"auto-load works", "gigaam", false, false, true, false, false, {}, nullptr},
        {"installed but broken", "whisper-cpp", false, false, false, true, false, {},
         "Model load error: Model failed to load. Check accelerator/GPU settings or try another model."},
        {"nothing installed", "whisper-cpp", false, false, false, false, false, {},
         "Model load error: No model loaded. Download and activate a model first."},
        {"load task failed", "whisper-cpp", false, false, false, true, true, {},
         "Engine error: Model auto-load task failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        std::atomic<std::uint64_t> now{1'000'000};
        ReadinessBackend models([&now] { return now.load(); }, c.installed, c.throws, c.loads);
        if (c.loaded_before) models.put_in_slot(inference::EngineKind::Whisper, "base");
        const auto load = c.in_progress ? models.load_guard().claim() : std::nullopt;
        ASSERT_EQ(load.has_value(), c.in_progress);
        if (c.elapsed) now += *c.elapsed * 1000 + 500;
        set({{"model_size", "base"}});
        auto r = ensure_model_ready_for_recording(models, services_.recorder, service::parse(c.service),
                                                  SettingsSnapshot::current());
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        if (c.loads) {
            EXPECT_EQ(logs.count(log::Level::Info, "Model auto-loaded successfully for 'gigaam'"), 1u);
            EXPECT_GT(services_.recorder.last_engine_activity(), 0u);
        }
    }
}

// A start checks the model backend of its services: a load claimed there
// refuses the start with its seconds; the load of another backend is not
// its own.
TEST_F(RecordingCommandsTest, StartSeesTheLoadOfItsServicesBackend) {
    std::atomic<std::uint64_t> now{1'000'000};
    residency::ModelBackend handed([&] { return now.load(); });
    testing::PipelineValues values;
    Services services =
        testing::neutral_pipeline_services(values, recorder(), handed, history::history_db(), platform_, clock_);

    const auto load = handed.load_guard().claim();
    ASSERT_TRUE(load);
    now += 3'500;
    const auto r = start_dictation(services, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Model loading error: Model is loading, please wait (3s)\u2026");

    // The fixture's services, on another backend with its model loaded, start.
    ASSERT_TRUE(start_dictation(services_, {}));
    ASSERT_TRUE(cancel_recording(services_));
}

// The benchmark check and the profile are those of the services' own values:
// a performance test running on another state does not refuse the start,
// one on its own does; the dictation's profile is laid on its own overlay and
// ends with the dictation.
TEST_F(RecordingCommandsTest, BenchmarkCheckAndProfileAreThoseOfTheServices) {
    profiles::ProfileOverlay other_overlay;
    runtime::BenchState other_bench;
    profiles::ProfileOverlay& overlay = values_.profiles;
    set({{"profiles_enabled", true},
         {"profiles_active_id", "p"},
         {"profiles_list", Json::array({Json{{"id", "p"}, {"name", "Pinned"}, {"enabled", true}}})}});

    ASSERT_TRUE(other_bench.try_mark_running());
    auto started = start_dictation(services_, {});
    ASSERT_TRUE(started) << "another state's test refused the recording: " << started.error().display();
    EXPECT_TRUE(overlay.active());
    EXPECT_FALSE(other_overlay.active());
    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(overlay.active());

    ASSERT_TRUE(values_.bench.try_mark_running());
    auto refused = start_dictation(services_, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Engine error: Performance benchmark is running — recording is paused until it finishes");
    EXPECT_FALSE(overlay.active());
}

// The push-to-talk flag a start on release checks is the one of its
// services' hotkeys' state, not another poller's.
TEST_F(RecordingCommandsTest, PushToTalkFlagIsTheOneOfTheServicesHotkeyState) {
    hotkeys::HotkeyState other;
    other.set_is_recording(true);
    auto released = start_dictation(services_, {.stop_on_release = true});
    ASSERT_TRUE(released);
    EXPECT_EQ(recording_answer_json(*released), (Json{{"status", "cancelled"}, {"reason", "released_before_ready"}}));
    values_.hotkeys.set_is_recording(true);
    auto held = start_dictation(services_, {.stop_on_release = true});
    ASSERT_TRUE(held);
    EXPECT_EQ(recording_answer_json(*held), (Json{{"status", "recording"}}));
    ASSERT_TRUE(cancel_recording(services_));
}

// The command's JSON becomes the typed start at the router: a handle with the
// top bit set arrives as the same negative window, a target that is not a
// signed 64-bit integer names none, and only a stop-on-release of the wrong
// type refuses the start.
TEST(StartRequestFromJsonTest, ParsesTheCommandsParameters) {
    const router::CommandScope scope("start_recording");
    struct Case {
        const char* name;
        Json params;
        std::optional<StartRequest> expected;  // nothing: refused
    };
    const std::int64_t top_bit = static_cast<std::int64_t>(0x8000000000000001ULL);
    const Case cases[] = {
        {"empty", Json::object(), StartRequest{}},
        {"not an object", Json::array({1, 2}), StartRequest{}},
        {"push-to-talk", Json{{"target_hwnd", 42}, {"stop_on_release", true}},
         StartRequest{.target_window = 42, .stop_on_release = true}},
        {"top bit set", Json{{"target_hwnd", top_bit}}, StartRequest{.target_window = top_bit}},
        {"zero: no window", Json{{"target_hwnd", 0}}, StartRequest{}},
        {"above i64", Json{{"target_hwnd", 9223372036854775808ULL}}, StartRequest{}},
        {"string target", Json{{"target_hwnd", "12"}}, StartRequest{}},
        {"null target and flag", Json{{"target_hwnd", nullptr}, {"stop_on_release", nullptr}}, StartRequest{}},
        {"string flag", Json{{"stop_on_release", "yes"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = start_request_from_json(c.params);
        if (!c.expected) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().display(),
                      "Command error: invalid argument 'stop_on_release' of command 'start_recording': expected a "
                      "boolean");
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(*parsed, *c.expected);
    }
}

}  // namespace
}  // namespace brimvale::engine::audio::test
