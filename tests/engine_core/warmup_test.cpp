/*
 * Checks the warm-up of a loaded model and of the microphone, and the display-change handler that
 * triggers both. The handler first consults the shutdown probe and the setting, then warms the
 * model already in the slot, and leaves the microphone to a spawned task that may outlive the
 * call. The microphone retry loop takes its effects (opening, sleeping, the shutdown probe) as
 * replaceable functions, so its attempts and delays are tested here without real waits.
 */
#include "engine/residency/warmup.hpp"
#include "engine_test_support.hpp"

namespace brimvale::testing {
namespace {

using engine::inference::EngineKind;
using engine::residency::MicAttempt;

using WarmupTest = EngineTest;

TEST_F(WarmupTest, WarmsTheActiveEnginesModelOnOneSecondOfSilence) {
    backend->put_in_slot(EngineKind::Parakeet, "parakeet-large");
    engine::inference::set_active_engine(EngineKind::Parakeet);

    const auto answer = engine::residency::warmup_active_model(*backend);

    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (Json{{"status", "warmed_up"}}));
    EXPECT_EQ(backend->transcribed, std::vector<EngineKind>{EngineKind::Parakeet});
    EXPECT_EQ(events.payloads("bv:transcription_progress")[0], (Json{{"stage", "Warming up (Parakeet)"}, {"percent", 0}}));

    // A failing transcription does not fail the warm-up: the answer still holds a value, with the
    // reason as a warning.
    backend->transcribe_error = "decoder exploded";
    EXPECT_EQ(*engine::residency::warmup_active_model(*backend), (Json{{"status", "warmed_up_with_errors"}, {"warning", "decoder exploded"}}));
}

// A model resident in the Whisper slot does not stand in for the active Parakeet engine, and
// nothing is transcribed on the wrong one.
TEST_F(WarmupTest, NoModelOfTheActiveEngineIsAnError) {
    backend->put_in_slot(EngineKind::Whisper, "base");
    engine::inference::set_active_engine(EngineKind::Parakeet);
    const auto answer = engine::residency::warmup_active_model(*backend);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppErrorKind::ModelLoad);
    EXPECT_EQ(answer.error().message(), "No Parakeet model loaded for warmup");
    EXPECT_TRUE(backend->transcribed.empty());
}

TEST_F(WarmupTest, DisplayChangeAnswers) {
    struct Case {
        const char* name;
        bool shutting_down;
        Json settings;
        bool model_loaded;
        Json answer;
        std::optional<Json> event;
    };
    // Both skipped rows have a model loaded, so the missing warm-up is due to the skip alone. A
    // skip sends no event, while a handled change sends one even if no model was there to warm.
    const std::vector<Case> cases = {
        {"shutting down", true, Json::object(), true,
         {{"warmup_performed", false}, {"mic_warmup_scheduled", false}, {"skipped_shutting_down", true}}, std::nullopt},
        {"switched off", false, {{"auto_warmup_on_display_change", false}}, true,
         {{"warmup_performed", false}, {"mic_warmup_scheduled", false}, {"skipped_by_setting", true}}, std::nullopt},
        {"model loaded", false, Json::object(), true,
         {{"warmup_performed", true}, {"mic_warmup_scheduled", true}, {"skipped_by_setting", false}},
         Json{{"warmup_performed", true}}},
        {"no model: nothing is loaded, the microphone still warms", false, Json::object(), false,
         {{"warmup_performed", false}, {"mic_warmup_scheduled", true}, {"skipped_by_setting", false}},
         Json{{"warmup_performed", false}}},
    };
    // The spawned microphone warm-up may still look the device up after the
    // test: a memory and devices never destroyed.
    static auto& device_memory = *new engine::audio::InputDeviceMemory;
    static auto& devices = *new platform::sim::SimAudio(platform::sim::SimAudioOptions{false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // State is cleared by hand between rows. The last row needs this most: it expects an empty
        // slot after the row before it put "base" there.
        events.clear();
        backend->clear_slot(EngineKind::Whisper);
        backend->loads.clear();
        // No row chooses an engine, so a performed warm-up relies on Whisper being the fixture's
        // active one.
        if (c.model_loaded) backend->put_in_slot(EngineKind::Whisper, "base");
        Json settings = c.settings;
        settings["display_change_mic_warmup_ms"] = 0;  // no waits in the spawned microphone warm-up
        set_settings(settings);
        // The flag is copied into the probe, so a warm-up still holding the probe after the test
        // does not refer to a destroyed row.
        const engine::residency::ShutdownProbe probe = [s = c.shutting_down] { return s; };

        EXPECT_EQ(engine::residency::handle_display_change(*backend, devices, device_memory, probe), c.answer);

        const auto handled = events.payloads("bv:display_change_handled");
        if (c.event) {
            ASSERT_EQ(handled.size(), 1u);
            EXPECT_EQ(handled[0], *c.event);
        } else {
            EXPECT_TRUE(handled.empty());
        }
        EXPECT_TRUE(backend->loads.empty()) << "a display change never loads a model";
    }
}

// The display change's microphone warm-up opens a microphone of the devices
// it is handed (the wired platform's), never one of the platform installed
// for the rest of the program.
TEST_F(WarmupTest, MicWarmupOpensTheMicrophoneOfTheDevicesItIsHanded) {
    struct Case {
        const char* name;
        bool handed_has_mic;
        MicAttempt::Kind kind;
        std::string error;
    };
    // The order counts: the second row removes the installed platform's microphone and nothing
    // puts it back, so the row that needs it there comes first.
    const std::vector<Case> cases = {
        {"only the installed platform has one", false, MicAttempt::Kind::DeviceError,
         "No default input device available"},
        {"only the handed devices have one", true, MicAttempt::Kind::Opened, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without any default microphone, which is what makes the first row fail.
        platform::sim::SimAudio handed(platform::sim::SimAudioOptions{false});
        if (c.handed_has_mic) {
            handed.add_device({"", "Handed Mic", "", {48000, 1, platform::SampleFormat::F32}, {}}, true);
            sim->audio->remove_device(sim->microphone_id);
        }
        engine::audio::InputDeviceMemory memory;
        // Calls a single attempt directly, bypassing the retry loop, so the result shows which
        // devices were asked.
        const MicAttempt attempt = engine::residency::default_mic_warmup_ops(handed, memory, {}).open_once();
        EXPECT_EQ(attempt.kind, c.kind);
        EXPECT_EQ(attempt.error, c.error);
    }
}

TEST_F(WarmupTest, MicWarmupRetriesFiveTimesAtAFifthOfTheInterval) {
    set_settings({{"display_change_mic_warmup_ms", 7000}});
    std::vector<std::chrono::milliseconds> sleeps;
    int attempts = 0;
    // The shutdown probe stays unset for the first two runs, so the loop has to work without one.
    engine::residency::MicWarmupOps ops;
    ops.open_once = [&] {
        ++attempts;
        return MicAttempt{MicAttempt::Kind::DeviceError, "no device"};
    };
    // Records the delay instead of waiting.
    ops.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    LogCapture logs;

    engine::residency::display_change_mic_warmup(ops);

    EXPECT_EQ(attempts, 5);
    // 7000 ms divided by 5 is 1400 ms. Five attempts have four gaps, so there is no sleep after
    // the last failure.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1400)));
    EXPECT_EQ(logs.count(log::Level::Warn, "[DisplayChange] Mic warmup failed after 5 attempts"), 1u);

    // Success on the third attempt ends it; an interval of 0 never sleeps.
    set_settings({{"display_change_mic_warmup_ms", 0}});
    attempts = 0;
    sleeps.clear();
    ops.open_once = [&] {
        ++attempts;
        // A default MicAttempt counts as a success. Attempts 1 and 2 are busy and the third opens,
        // which leaves the remaining two unused.
        return attempts < 3 ? MicAttempt{MicAttempt::Kind::CaptureError, "busy"} : MicAttempt{};
    };
    engine::residency::display_change_mic_warmup(ops);
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayChange] Mic warmup succeeded (attempt 3)"), 1u);

    // The probe it is handed turning to "shutting down" ends it before the
    // next attempt.
    attempts = 0;
    ops.open_once = [&] {
        ++attempts;
        return MicAttempt{MicAttempt::Kind::DeviceError, "no device"};
    };
    // The probe follows the counter: it turns true once two attempts are made, so the third never
    // starts.
    ops.shutting_down = [&attempts] { return attempts >= 2; };
    engine::residency::display_change_mic_warmup(ops);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(logs.count(log::Level::Info, "[DisplayChange] Mic warmup aborted — shutdown in progress"), 1u);
}

}  // namespace
}  // namespace brimvale::testing
