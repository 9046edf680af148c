// The line of push-to-talk actions between the poller and the dictation
// pipeline, the report of a failed push-to-talk start, and the error kinds
// whose display texts it passes on.

#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/push_to_talk.hpp"
#include "hotkey_test_support.hpp"
#include "hotkeys/ptt_poller.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/recorded_events.hpp"

#include <atomic>
#include <set>
#include <string_view>
#include <thread>

namespace brimvale::hotkeys::test {
namespace {

using dictation_value::StartRequest;
using PttTasksTest = HotkeyFixture;

TEST(PttActions, TakerGetsTheActionsInOrderAndEndsAfterTheClose) {
    PttActions actions;
    const std::vector<PttAction> pushed = {StartRequest{.target_window = 7, .stop_on_release = true}, StopRecording{},
                                           CancelRecording{}, StartRequest{.target_window = 0}};
    std::vector<PttAction> taken;
    std::thread taker([&] {
        while (auto action = actions.next()) taken.push_back(*action);
    });
    for (const auto& a : pushed) actions.push(a);
    actions.close();
    actions.push(StopRecording{});  // after the close: dropped
    taker.join();
    EXPECT_EQ(taken, pushed);
    EXPECT_EQ(actions.next(), std::nullopt);
    EXPECT_TRUE(actions.take_queued().empty());
}

// The shutdown joins the polling thread only; that join must also see the
// taker of its actions end, or the taker outlives the services it runs over.
TEST_F(PttTasksTest, JoiningThePollerJoinsTheTakerOfItsActions) {
    platform::sim::SimOptions options;
    options.realtime_audio = false;
    options.watch_real_files = false;
    const auto sim = platform::sim::make_sim(options);
    std::atomic<bool> taker_ended{false};
    std::thread taker([actions = actions_, &taker_ended] {
        while (actions->next()) {
        }
        // Ends a little after the close, so that a shutdown that did not
        // join it would return before it ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        taker_ended = true;
    });
    hotkeys_->set_hotkeys_armed(false);  // the loop only checks its stop flag
    start_hotkey_listener(
        {
            .hotkeys = *hotkeys_,
            .events = shell_events_,
            .actions = actions_,
            .keyboard = sim->keyboard,
            .windows = sim->windows,
            .engine_ready = [] { return true; },
            .own_main_window = [] { return std::int64_t{0}; },
        },
        std::move(taker));
    cleanup_hotkeys(*hotkeys_);
    EXPECT_TRUE(taker_ended);
    EXPECT_FALSE(hotkeys_->take_hotkey_listener_thread().has_value());
}

TEST_F(PttTasksTest, FailedStartsReportAndLeaveTheFlagAsTheReasonSays) {
    struct Case {
        std::string name;
        AppError error;
        std::vector<std::string> events;
        bool recording_after;
    };
    const std::vector<Case> cases = {
        {"no model", AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded, "No model loaded"),
         {"bv:recording_error", "bv:model_missing"}, false},
        {"already recording", AppError(AppErrorKind::Engine, AppErrorReason::AlreadyRecording, "AlreadyRecording"), {},
         true},
        // The reason decides, not the words: a text that merely mentions them
        // is an ordinary failure.
        {"text only", AppError::engine("AlreadyRecording? No model loaded?"), {"bv:recording_error"}, false},
        {"device", AppError::audio_device("no input device"), {"bv:recording_error"}, false},
    };
    engine::audio::KeepWarm keep_warm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        hotkeys_->set_is_recording(true);
        engine::dictation::report_failed_start(keep_warm, *hotkeys_, shell_events_, c.error);

        EXPECT_EQ(event_names(), c.events);
        if (!c.events.empty()) {
            EXPECT_EQ(events()[0].payload, c.error.fields());
        }
        if (c.events.size() > 1) {
            EXPECT_EQ(events()[1].payload, Json::object());
        }
        EXPECT_EQ(hotkeys_->is_recording(), c.recording_after);
        EXPECT_FALSE(log_->matching("start_recording failed: " + c.error.display()).empty());
    }
    EXPECT_EQ(log_->matching("Recording already active, keeping IS_RECORDING=true").size(), 1u);
}

// A failed start reports to the events it is handed, not to whatever shell
// the process has installed.
TEST_F(PttTasksTest, FailedStartReportsToTheHandedEventsOnly) {
    brimvale::test::RecordedEvents handed;
    engine::audio::KeepWarm keep_warm;
    engine::dictation::report_failed_start(
        keep_warm, *hotkeys_, handed, AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded, "No model loaded"));

    EXPECT_EQ(handed.names(), (std::vector<std::string>{"bv:recording_error", "bv:model_missing"}));
    EXPECT_TRUE(events().empty());
}

TEST(AppError, EveryKindDisplaysItsPrefixAndReportName) {
    struct Case {
        AppError error;
        std::string display;
        std::string report;
    };
    const std::vector<Case> cases = {
        {AppError::command("x"), "Command error: x", "command"},
        {AppError::shell("x"), "Shell error: x", "shell"},
        {AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory", "io"},
        {AppError::json("x"), "JSON error: x", "json"},
        {AppError::engine("Missing model_id parameter"), "Engine error: Missing model_id parameter", "engine"},
        {AppError::download_cancelled(), "Download cancelled", ""},
        {AppError::insufficient_disk_space("x"), "Insufficient disk space: x", ""},
        {AppError::audio_device("x"), "Audio device error: x", "audio_device"},
        {AppError::model_load("GGML model not found: tiny"), "Model load error: GGML model not found: tiny", "model_load"},
        {AppError::model_loading("x"), "Model loading error: x", ""},
        {AppError::path_security("x"), "Path security error: x", "path_security"},
        {AppError::api_auth("x"), "API auth error: x", ""},
        {AppError::transcription("x"), "Transcription error: x", "transcription"},
        {AppError::settings("x"), "Settings error: x", "settings"},
    };
    ASSERT_EQ(cases.size(), 14u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.display);
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);  // the kinds' order
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.report_name(), c.report);
        EXPECT_EQ(c.error.is_reported(), !c.report.empty());
        EXPECT_EQ(c.error.to_json(), Json(c.display));
        EXPECT_EQ(Json(c.error).dump(), Json(c.display).dump());
    }
}

// Every error carries a code, given by its kind unless its reason or the
// raising site names another; the wire fields add it beside the unchanged text.
TEST(AppError, EveryErrorCarriesTheCodeItsKindOrReasonGives) {
    struct Case {
        AppError error;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {AppError::command("x"), ErrorCode::InvalidArgument},
        {AppError::shell("x"), ErrorCode::Internal},
        {AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)), ErrorCode::NotFound},
        {AppError::io(std::make_error_code(std::errc::no_space_on_device)), ErrorCode::Storage},
        {AppError::json("x"), ErrorCode::InvalidArgument},
        {AppError::engine("x"), ErrorCode::Internal},
        {AppError::download_cancelled(), ErrorCode::Cancelled},
        {AppError::insufficient_disk_space("x"), ErrorCode::Storage},
        {AppError::audio_device("x"), ErrorCode::NotFound},
        {AppError::model_load("x"), ErrorCode::Internal},
        {AppError::model_loading("x"), ErrorCode::Busy},
        {AppError::path_security("x"), ErrorCode::RefusedPath},
        {AppError::api_auth("x"), ErrorCode::Service},
        {AppError::transcription("x"), ErrorCode::Internal},
        {AppError::settings("x"), ErrorCode::InvalidArgument},
        // A reason outranks the kind, a code named where the error is raised outranks both.
        {AppError(AppErrorKind::Engine, AppErrorReason::AlreadyRecording, "x"), ErrorCode::Busy},
        {AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded, "x"), ErrorCode::NotFound},
        {AppError(AppErrorKind::Command, AppErrorReason::OwnFolder, "x"), ErrorCode::RefusedPath},
        {AppError(AppErrorKind::Engine, AppErrorReason::ModelStillLoading, "x"), ErrorCode::Busy},
        {AppError(AppErrorKind::Engine, AppErrorReason::AlreadyRecording, "x").with_code(ErrorCode::Network),
         ErrorCode::Network},
        // A denied file is a refused path the page words as such; a device that fails keeps its kind's code.
        {AppError::io(std::make_error_code(std::errc::permission_denied)), ErrorCode::RefusedPath},
        {AppError(AppErrorKind::Command, AppErrorReason::HotkeyMouseButton, "x"), ErrorCode::Unsupported},
        {AppError(AppErrorKind::Engine, AppErrorReason::TimedOut, "x"), ErrorCode::Network},
        {AppError(AppErrorKind::ModelLoad, AppErrorReason::ModelLoadFailed, "x"), ErrorCode::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.display());
        EXPECT_EQ(c.error.code(), c.code);
        const Json fields = c.error.fields();
        EXPECT_EQ(fields.at("error"), c.error.display());
        EXPECT_EQ(fields.at("code"), error_code_name(c.code));
        EXPECT_EQ(error_code_from_name(fields.at("code").get<std::string>()), c.code);
        EXPECT_EQ(fields.contains("reason"), c.error.reason() != AppErrorReason::Unspecified);
    }
    EXPECT_EQ(AppError(AppErrorKind::Command, AppErrorReason::OutsideRoots, "x").fields().at("reason"),
              "outside_roots");
    EXPECT_EQ(error_code_from_name("UNKNOWN"), std::nullopt);
    EXPECT_EQ(AppError::mic_unavailable("x").fields().at("reason"), "mic_unavailable");
    EXPECT_FALSE(AppError::audio_device("x").fields().contains("reason"));
}

// The page words a refusal by its reason's wire name: each reason has its
// own, and a table out of step with the enumeration would give one reason
// another's name.
TEST(AppError, EveryReasonHasItsOwnWireName) {
    std::set<std::string_view> names;
    for (auto r = static_cast<int>(AppErrorReason::AlreadyRecording); r <= static_cast<int>(AppErrorReason::FolderShownInstead); ++r) {
        const auto name = app_error_reason_name(static_cast<AppErrorReason>(r));
        EXPECT_FALSE(name.empty()) << r;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_EQ(app_error_reason_name(AppErrorReason::Unspecified), "");
    EXPECT_EQ(app_error_reason_name(AppErrorReason::NotAModelFile), "not_a_model_file");
    EXPECT_EQ(app_error_reason_name(AppErrorReason::HostUnknown), "host_unknown");
}

TEST(AppError, WrappedErrorsKeepTheirOwnText) {
    const std::filesystem::filesystem_error fs("cannot open", "/nope",
                                               std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(AppError::io(fs).display(), std::string("IO error: ") + fs.what());
}

}  // namespace
}  // namespace brimvale::hotkeys::test
