// A profile's overrides last exactly one dictation: whichever way the
// dictation ends (completed, cancelled, refused at its start, failed in
// processing, reset, or its task failing), the settings are back afterwards
// and the interface hears `bv:profile_changed` "none".
#include "audio/audio_fixture.hpp"

#include "engine/engine_state.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/profiles/profiles.hpp"
#include "engine/transcription/transcription_task.hpp"
#include "support/recorder_fakes.hpp"

#include <stdexcept>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
namespace {

class DictationEndTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        // Table rows run SetUp again on the same fixture object.
        recorded_.clear();
        overlay_ = std::make_unique<profiles::ProfileOverlay>();
        set_active_engine(EngineKind::Whisper);
        set({{"profiles_enabled", true},
             {"profiles_active_id", "p"},
             {"profiles_list", Json::array({Json{{"id", "p"},
                                                 {"name", "Pinned"},
                                                 {"enabled", true},
                                                 {"override_asr", true},
                                                 {"service", "whisper-cpp"},
                                                 {"model", "tiny"}}})}});
        services_.recording.begin_profile_override = [this] { return overlay_->begin_for_dictation(); };
        services_.process_recording = [this](Services&, ProcessRequest) -> AppResult<ProcessingAnswer> { return processing_answer_; };
    }
    void TearDown() override {
        AudioFixture::TearDown();
        overlay_.reset();
    }

    void record() {
        auto r = start_dictation(services_, {});
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_EQ(*r, (Json{{"status", "recording"}}));
        ASSERT_TRUE(overlay_->active());
        ASSERT_EQ(settings_cache::get_str("model_size", ""), "tiny");
        play_blocks(10);
        ASSERT_TRUE(eventually([&] { return recording_buffer_len() >= 4800u; }));
        clock_->advance(std::chrono::seconds(1));
    }

    // The profile is off the settings and the interface was told so, once.
    void expect_restored() {
        EXPECT_FALSE(overlay_->active());
        EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
        auto changes = events("bv:profile_changed");
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().payload, profiles::no_profile_payload());
        EXPECT_EQ(changes.size(), 2u) << "applied once, restored once";
    }

    AppResult<ProcessingAnswer> processing_answer_ = ProcessingAnswer{};
    // The dictations' profile overlay, made again by every SetUp.
    std::unique_ptr<profiles::ProfileOverlay> overlay_;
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
    ASSERT_EQ((*r)["reason"], "too_short");
    expect_restored();
}

TEST_F(DictationEndTest, ProcessingThatEndsTheDictationEarly) {
    const std::vector<std::pair<const char*, AppResult<ProcessingAnswer>>> answers = {
        {"silence", ProcessingAnswer{ProcessingAnswer::Status::Cancelled, "silence"}},
        {"preprocessing failed", tl::unexpected(AppError::engine("Audio processing task failed: boom"))},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        processing_answer_ = answer;
        record();
        (void)stop_recording(services_);
        expect_restored();
    }
}

TEST_F(DictationEndTest, ResetWhileProcessingEndsIt) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    EXPECT_TRUE(overlay_->active()) << "the transcription task owns it now";
    auto r = cancel_recording(services_);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["reason"], "reset");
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
    services_.recording.benchmark_running = [] { return true; };
    EXPECT_FALSE(start_dictation(services_, {}));
    EXPECT_FALSE(overlay_->active());
    EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
    EXPECT_TRUE(events("bv:profile_changed").empty());
}

TEST_F(DictationEndTest, DeviceFailureWithNothingToSalvage) {
    record();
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
    EXPECT_TRUE(overlay_->active());
    EXPECT_EQ(settings_cache::get_str("model_size", ""), "tiny");
    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(overlay_->active());
}

TEST_F(DictationEndTest, NewRecordingDuringProcessingKeepsItsProfile) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    const std::uint64_t first = recorder().processing_generation();

    // The next dictation starts while the first is still being recognised.
    record();
    ASSERT_EQ(recorder().state().kind, AudioStateKind::Recording);

    transcription::TranscriptionServices services;
    services.reload_service_model = [](const std::string&, const SettingsSnapshot&) {};
    services.transcribe_with_service = [](const std::string&, SharedAudio, const SettingsSnapshot&) -> AppResult<transcription::TranscriptionResult> {
        return tl::unexpected(AppError::engine("no speech"));
    };
    services_.transcription = services;
    run_transcription_task(services_, TranscriptionTaskStart{
        "whisper-cpp", std::make_shared<const PreparedAudio>(16000, 0.1f), {}, first, 1.0f, {}});

    EXPECT_EQ(recorder().state().kind, AudioStateKind::Recording);
    EXPECT_TRUE(overlay_->active()) << "the first dictation's end took the second one's profile";
    EXPECT_EQ(settings_cache::get_str("model_size", ""), "tiny");

    ASSERT_TRUE(cancel_recording(services_));
    EXPECT_FALSE(overlay_->active());
    EXPECT_TRUE(settings_cache::get("model_size") == std::nullopt);
}

TEST_F(DictationEndTest, TranscriptionTaskThatFails) {
    record();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(overlay_->active());
    transcription::TranscriptionServices services;
    services.reload_service_model = [](const std::string&, const SettingsSnapshot&) {};
    services.transcribe_with_service = [](const std::string&, SharedAudio, const SettingsSnapshot&) -> AppResult<transcription::TranscriptionResult> {
        throw std::runtime_error("recogniser crashed");
    };
    services_.transcription = services;
    spawn_transcription_task(services_, TranscriptionTaskStart{
        "whisper-cpp", std::make_shared<const PreparedAudio>(16000, 0.1f), {}, recorder().processing_generation(), 1.0f, {}});
    // The override is taken off before the interface is told, on the task's
    // thread: wait for the message too.
    ASSERT_TRUE(eventually([this] { return !overlay_->active() && events("bv:profile_changed").size() >= 2; }));
    expect_restored();
}

}  // namespace
}  // namespace brimvale::engine::audio::test
