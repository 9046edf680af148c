// With every subsystem wired as at start-up, the commands that still answer
// "… is not available in this build yet" are exactly the ones whose
// subsystem is not built. A subsystem that gets built must wire its commands
// and take them off the table below; a command that is built but left
// unwired makes this test fail. The dictation pipeline's collaborators are
// built by the same wiring as in the program.

#include "commands/invoke_handler.hpp"
#include "app/events.hpp"
#include "engine/router/router.hpp"
#include "engine_core/engine_test_support.hpp"
#include "engine/dictation/services.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/transcription/recognition.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "startup/subsystem_wiring.hpp"
#include "support/history_fakes.hpp"
#include "support/recorder_fakes.hpp"
#include "support/router_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace brimvale::testing {
namespace {

// What is not built yet, by subsystem. Edit this table when you wire a
// command: remove its line (or the whole subsystem once it is built).
struct NotBuilt {
    const char* subsystem;
    std::vector<std::string> engine_commands;
};

const std::vector<NotBuilt>& not_built_yet() {
    static const std::vector<NotBuilt> table = {};
    return table;
}

std::set<std::string> listed() {
    std::set<std::string> out;
    for (const auto& row : not_built_yet()) {
        for (const auto& name : row.engine_commands) {
            EXPECT_TRUE(out.insert(name).second) << name << " is listed twice";
        }
    }
    return out;
}

// Names in `a` that are not in `b`, one per line.
std::string missing_from(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const auto& name : a) {
        if (!b.contains(name)) out += "  " + name + "\n";
    }
    return out;
}

void expect_same(const std::set<std::string>& answering, const std::set<std::string>& listed) {
    EXPECT_EQ(missing_from(answering, listed), "") << "answer not-built but are not listed as not built yet";
    EXPECT_EQ(missing_from(listed, answering), "") << "are listed as not built yet but are wired: take them off";
}

class UnbuiltCommandsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        startup::wire_subsystems(handlers_, services_, voice_time_, bench_);
    }

    // As in the program, the services outlive what the wiring registered with them.
    inline static const std::shared_ptr<engine::residency::ModelBackend> model_backend_ = startup::make_model_backend();
    inline static const engine::voice_commands::VoiceCommandTime voice_time_ =
        engine::voice_commands::machine_voice_command_time();
    // Never destroyed, as the program's: its thread would outlive the test program's statics.
    inline static engine::audio::FeedbackPlayer& cues_ =
        *new engine::audio::FeedbackPlayer(*platform::current_platform().audio_output);
    inline static engine::audio::SystemMute& mute_ = *new engine::audio::SystemMute;
    inline static engine::audio::MediaPause& media_ = *new engine::audio::MediaPause;
    // Never destroyed, as the program's: a detached insertion may outlive the test.
    inline static text_insertion::InsertionTracker& insertion_tracker_ =
        *new text_insertion::InsertionTracker(*new text_insertion::MachineInsertionClock, *new ShellEvents);
    inline static engine::delivery::LastTranscript& last_transcript_ = *new engine::delivery::LastTranscript;
    inline static engine::audio::KeepWarm& keep_warm_ = *new engine::audio::KeepWarm;
    inline static engine::audio::ResamplerCache& resamplers_ = *new engine::audio::ResamplerCache;
    // Never destroyed, as the program's: a post-processing on the blocking pool may outlive the test.
    inline static engine::api_engines::llm::LocalLlm& local_llm_ =
        *new engine::api_engines::llm::LocalLlm(*new engine::llm_step::LlmCancel);
    // Never destroyed, as the program's: a voice command a dictation runs may outlive the test.
    inline static auto& voice_audit_ = *new engine::voice_commands::audit_log::VoiceAuditLog;
    // Never destroyed, as the program's: a dictation's profile, a performance test's task and a detached insertion
    // may outlive the test.
    inline static auto& profile_overlay_ = *new engine::profiles::ProfileOverlay;
    inline static auto& bench_ = *new runtime::BenchState;
    inline static auto& hotkeys_ = *new hotkeys::HotkeyState;
    inline static auto& events_ = *new ShellEvents;
    // The program's pipeline parts over the test's values, as run() hands them in.
    static startup::PipelineParts pipeline_parts() {
        return {.platform = platform::current_platform(),
                .cues = cues_,
                .models = *model_backend_,
                .history = engine::history::history_db(),
                .recorder = engine::audio::recorder(),
                .mute = mute_,
                .media = media_,
                .clock = std::make_shared<engine::audio::SystemAudioClock>(),
                .insertion_tracker = insertion_tracker_,
                .last_transcript = last_transcript_,
                .keep_warm = keep_warm_,
                .resamplers = resamplers_,
                .voice_time = voice_time_,
                .voice_audit = voice_audit_,
                .retry_clock = std::make_shared<engine::http::SystemRetryClock>(),
                .local_llm = local_llm_,
                .profiles = profile_overlay_,
                .bench = bench_,
                .hotkey_state = hotkeys_,
                .events = events_};
    }
    inline static engine::dictation::Services services_ = startup::wire_pipeline_services(pipeline_parts());
    // The test's own table, which the program's wiring fills in SetUp.
    engine::router::EngineHandlers handlers_;
    const engine::router::RouterServices router_services_ = startup::wire_router_services({.handlers = handlers_,
                                                                                     .models = *model_backend_,
                                                                                     .cues = cues_,
                                                                                     .calibration = services_.calibration,
                                                                                     .last_transcript = last_transcript_,
                                                                                     .llm_cancel = services_.llm_cancel,
                                                                                     .data_folder = writable_data_folders()});
};

TEST_F(UnbuiltCommandsTest, EngineCommandsNotBuiltAreExactlyTheListedOnes) {
    std::set<std::string> answering;
    for (const auto command : engine::router::engine_commands_not_built(handlers_)) {
        const std::string name(engine::router::engine_command_name(command));
        answering.insert(name);
        // Each of them really answers the not-built text (nothing else runs).
        std::promise<engine::router::EngineResult> answer;
        engine::router::route_engine_command(router_services_, command, Json::object(),
                                             [&](engine::router::EngineResult r) { answer.set_value(std::move(r)); });
        const auto result = answer.get_future().get();
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().display(), "Command error: " + engine::router::not_built_message(command));
    }
    expect_same(answering, listed());
}

// The wiring must name every collaborator the dictation pipeline needs: a
// record that leaves a required member out, or fills it with nothing, does
// not compile.
static_assert(!std::is_default_constructible_v<engine::delivery::DeliveryServices>);
static_assert(!std::is_default_constructible_v<engine::dictation::Services>);
static_assert(!std::is_default_constructible_v<hotkeys::PttEnvironment>);
static_assert(!std::is_default_constructible_v<desktop::RepeatLastServices>);
static_assert(!std::is_constructible_v<RequiredCall<bool()>, std::nullptr_t>);
static_assert(!std::is_constructible_v<RequiredShared<engine::llm_step::LlmPostProcessor>, std::nullptr_t>);

TEST_F(UnbuiltCommandsTest, PipelineServicesHaveTheirLlmMembersWhenBuilt) {
    // Built without wire_subsystems: nothing fills a member later, so
    // an empty one here would be the program's (re-refinement answering "not
    // part of this build", file translation failing every chunk).
    const engine::dictation::Services built = startup::wire_pipeline_services(pipeline_parts());
    EXPECT_TRUE(built.postprocess_with_mode);
    EXPECT_TRUE(built.file_transcription.llm);
    // The LLM step registers on the flag the local model it generates with polls.
    EXPECT_EQ(&built.local_llm, &local_llm_);
    EXPECT_EQ(&built.llm_cancel, &local_llm_.cancel());
}

TEST_F(UnbuiltCommandsTest, CancelCommandFiresThePipelinesCancel) {
    auto registration = services_.llm_cancel.register_postprocess_task();
    std::promise<engine::router::EngineResult> answer;
    engine::router::route_engine_command(router_services_, engine::router::EngineCommand::CancelLlmPostprocess,
                                         Json::object(),
                                         [&](engine::router::EngineResult r) { answer.set_value(std::move(r)); });
    const auto result = answer.get_future().get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Json{{"cancelled", true}}));
    EXPECT_TRUE(registration.cancel.completed());
    EXPECT_TRUE(local_llm_.cancel().cancel_requested());  // what the local model's token loop polls
    services_.llm_cancel.clear_postprocess_task(registration.id);
}

TEST_F(UnbuiltCommandsTest, GpuStatusNamesTheLoadedWhisperModel) {
    // The router's GPU status reads the backend it was wired with.
    backend->put_in_slot(engine::inference::EngineKind::Whisper, "base");
    const auto router = startup::wire_router_services({.handlers = handlers_,
                                                       .models = *backend,
                                                       .cues = cues_,
                                                       .calibration = services_.calibration,
                                                       .last_transcript = last_transcript_,
                                                       .llm_cancel = services_.llm_cancel,
                                                       .data_folder = writable_data_folders()});
    std::promise<engine::router::EngineResult> answer;
    engine::router::route_engine_command(router, engine::router::EngineCommand::GetGpuStatus,
                                         Json::object(),
                                         [&](engine::router::EngineResult r) { answer.set_value(std::move(r)); });
    const auto result = answer.get_future().get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Json{{"on_gpu", false}, {"fallback_reason", nullptr}, {"model", "base"}}));
}

}  // namespace
}  // namespace brimvale::testing
