// A profile's overrides last exactly one dictation: whichever way the
// dictation ends (completed, cancelled, refused at its start, failed in
// processing, reset, or its task failing), the settings are back afterwards
// and the interface hears `bv:profile_changed` "none".
#include "audio/audio_fixture.hpp"

#include "engine/dictation/recording_router.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/profiles/profiles.hpp"
#include "engine/transcription/recognition.hpp"
#include "support/held_recogniser.hpp"
#include "support/recorder_fakes.hpp"

#include <future>
#include <stdexcept>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace ::brimvale::engine::preparation;
namespace {

// Voice activity whose settings cannot be read: the preparation of every
// recording fails.
class BrokenVoiceActivity final : public VoiceActivity {
public:
    VoiceActivityConfig read_config(const SettingsSnapshot&) override { throw std::runtime_error("boom"); }
    bool model_loaded() override { return false; }
    AppResult<void> load_model() override { return {}; }
    AppResult<std::optional<std::vector<float>>> apply_vad(const std::vector<float>&,
                                                           const VoiceActivityConfig&) override {
        return std::nullopt;
    }
    std::optional<std::vector<float>> remove_internal_silence(const std::vector<float>&, float,
                                                              std::uint32_t) override {
        return std::nullopt;
    }
};

class DictationEndTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        // Table rows run SetUp again on the same fixture object.
        recorded_.clear();
        set_active_engine(inference::EngineKind::Whisper);
        set({{"profiles_enabled", true},
             {"profiles_active_id", "p"},
             {"profiles_list", Json::array({Json{{"id", "p"},
                                                 {"name", "Pinned"},
                                                 {"enabled", true},
                                                 {"override_asr", true},
                                                 {"service", "whisper-cpp"},
                                                 {"model", "tiny"}}})}});
        services_.recognisers = recogniser_.recognisers();
    }
    void TearDown() override {
        recogniser_.release();
        AudioFixture::TearDown();
    }

    // Records `blocks` of 10 ms, of a tone (0.4 s of which the processing
    // hands on to recognition) or of silence (which its energy gate drops).
    void record(int blocks = 40, bool tone = true) {
        auto r = start_dictation(services_, {});
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(recording_answer_json(*r), (Json{{"status", "recording"}}));
        ASSERT_TRUE(overlay().active());
        ASSERT_EQ(settings_cache::get_str("model_size", ""), "tiny");
        const auto samples = static_cast<std::size_t>(blocks) * 480;
        if (tone) {
            ASSERT_TRUE(sim_->audio->feed(mic_, sine_tone(samples, 48000)));
        }
        play_blocks(blocks);
        ASSERT_TRUE(eventually([&] { return recording_buffer_len() >= samples; }));
        clock_->advance(std::chrono::seconds(1));
    }

    // The profile is off the settings and the interface was told so, once.
    void expect_restored() {
        EXPECT_FALSE(overlay().active());
        EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
        auto changes = events("bv:profile_changed");
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().payload, profiles::no_profile_payload());
        EXPECT_EQ(changes.size(), 2u) << "applied once, restored once";
    }

    // Keeps a recording handed on to recognition in Processing.
    testing::HeldRecogniser recogniser_;
    BrokenVoiceActivity broken_voice_activity_;
    // The dictations' profile overlay: the services' own.
    profiles::ProfileOverlay& overlay() { return values_.profiles; }
};

TEST_F(DictationEndTest, CancelWhileRecording) {
    record();
    ASSERT_TRUE(cancel_recording(services_));
    expect_restored();
}

TEST_F(DictationEndTest, PressTooShortToCount) {
    ASSERT_TRUE(start_dictation(services_, {}));
    clock_->advance(std::chrono::milliseconds(100));
    auto r = stop_recording(services_);
    ASSERT_TRUE(r);
    ASSERT_EQ(recording_answer_json(*r)["reason"], "too_short");
    expect_restored();
}

TEST_F(DictationEndTest, ProcessingThatEndsTheDictationEarly) {
    struct Case {
        const char* name;
        bool tone;
        bool broken_preparation;
        // The stop's answer, or its error's text.
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"silence", false, false, R"({"reason":"silence","status":"cancelled"})"},
        {"preprocessing failed", true, true, "Engine error: Audio processing task failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.broken_preparation) services_.voice_activity = &broken_voice_activity_;
        record(40, c.tone);
        const auto stopped = stop_recording(services_);
        EXPECT_EQ(stopped ? recording_answer_json(*stopped).dump() : stopped.error().display(), c.answer);
        services_.voice_activity = nullptr;
        expect_restored();
    }
}

TEST_F(DictationEndTest, ResetWhileProcessingEndsIt) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    EXPECT_TRUE(overlay().active()) << "the transcription task owns it now";
    auto r = cancel_recording(services_);
    ASSERT_TRUE(r);
    ASSERT_EQ(recording_answer_json(*r)["reason"], "reset");
    // The task lets go of the dictation once its recognition answers.
    recogniser_.release();
    ASSERT_TRUE(recorder().tasks_in_flight().wait_until_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1))
                    .empty());
    expect_restored();
}

TEST_F(DictationEndTest, StartThatFailsAfterTheProfileWasApplied) {
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "refused"));
    EXPECT_FALSE(start_dictation(services_, {}));
    expect_restored();

    // A start refused because a benchmark runs never lays the profile: its
    // overrides would change what the benchmark measures.
    TearDown();
    SetUp();
    ASSERT_TRUE(values_.bench.try_mark_running());
    EXPECT_FALSE(start_dictation(services_, {}));
    EXPECT_FALSE(overlay().active());
    EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
    EXPECT_TRUE(events("bv:profile_changed").empty());
}

TEST_F(DictationEndTest, DeviceFailureWithNothingToSalvage) {
    record(10);
    ASSERT_TRUE(sim_->audio->break_streams(mic_, "device unplugged"));
    play_blocks(1);
    ASSERT_TRUE(eventually([] { return recorder().state().kind == AudioStateKind::Idle; }));
    ASSERT_TRUE(eventually([this] { return events("bv:recording_stopped").size() == 1; }));
    expect_restored();
}

TEST_F(DictationEndTest, SecondStartDuringARecordingLeavesItsProfile) {
    record();
    auto again = start_dictation(services_, {});
    ASSERT_FALSE(again);
    EXPECT_TRUE(overlay().active());
    EXPECT_EQ(settings_cache::get_str("model_size", ""), "tiny");
    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(overlay().active());
}

TEST_F(DictationEndTest, NewRecordingDuringProcessingKeepsItsProfile) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    const std::uint64_t first = recorder().processing_generation();

    // The next dictation starts while the first is still being recognised.
    record();
    ASSERT_EQ(recorder().state().kind, AudioStateKind::Recording);

    // The first dictation's recognition ends (without a text) and its task with it.
    recogniser_.release();
    ASSERT_TRUE(recorder().tasks_in_flight().wait_until_idle(std::chrono::steady_clock::now() + std::chrono::minutes(1))
                    .empty());
    EXPECT_TRUE(recorder().generation_aborted(first) || recorder().processing_generation() == first);

    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    EXPECT_TRUE(overlay().active()) << "the first dictation's end took the second one's profile";
    EXPECT_EQ(settings_cache::get_str("model_size", ""), "tiny");

    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(overlay().active());
    EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
}

TEST_F(DictationEndTest, TranscriptionTaskThatFails) {
    // The recogniser waits for the test, then throws.
    std::promise<void> crash;
    auto crashing = crash.get_future().share();
    services_.recognisers.transcribe_with_service =
        [crashing](service::Service, SharedAudio, const SettingsSnapshot&) -> AppResult<recognition_result::TranscriptionResult> {
        crashing.wait();
        throw std::runtime_error("recogniser crashed");
    };
    record();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(overlay().active());
    crash.set_value();
    // The override is taken off before the interface is told, on the task's
    // thread: wait for the message too.
    ASSERT_TRUE(eventually([this] { return !overlay().active() && events("bv:profile_changed").size() >= 2; }));
    expect_restored();
}

}  // namespace
}  // namespace brimvale::engine::audio::test
