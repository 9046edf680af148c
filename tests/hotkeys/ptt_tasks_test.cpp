// The push-to-talk tasks against a fake recording core, and the error kinds
// whose display texts they pass on.

#include "hotkey_test_support.hpp"
#include "support/recorded_events.hpp"

#include <set>
#include <string_view>

namespace brimvale::hotkeys::test {
namespace {

using PttTasksTest = HotkeyFixture;

// Each row makes the fake core's start fail in one way, runs the task once, and then checks the
// calls made, the events sent, the recording flag and the log line.
TEST_F(PttTasksTest, FailedStartsReportAndReleaseTheMicrophone) {
    struct Case {
        std::string name;
        AppError error;
        std::vector<std::string> events;
        // What is_recording() must say afterwards. It stays true only for the AlreadyRecording
        // reason, where a recording is in progress and clearing the flag would lose track of it.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        // The checks below index call and event 0, so what the previous row recorded has to go
        // first.
        calls_ = {};
        // Starting from true means that a false afterwards can only come from the task clearing
        // the flag.
        hotkeys_->set_is_recording(true);
        // The lambda holds the row by reference, so each pass installs its own before the task
        // runs.
        start_result = [&](const engine::dictation::StartRequest&) -> AppResult<Json> { return tl::unexpected(c.error); };
        ptt_start_task(*backend_, *hotkeys_, shell_events_, -5, true);

        // The stop that keeps the microphone warm follows a failed start in every row, including
        // the one that leaves the flag set.
        EXPECT_EQ(calls_.calls, (std::vector<std::string>{"start", "stop_keep_warm"}));
        // The window handle and the release flag must reach the core as given: -5 checks that a
        // negative handle is neither clamped nor treated as absent.
        EXPECT_EQ(calls_.start_params[0], (engine::dictation::StartRequest{.target_window = -5, .stop_on_release = true}));
        EXPECT_EQ(event_names(), c.events);
        // The already-recording row expects no events, so there is no first payload to look at. In
        // the other rows it is the error's full wire fields, not just its text.
        if (!c.events.empty()) {
            EXPECT_EQ(events()[0].payload, c.error.fields());
        }
        // Only the no-model row sends a second event, and that one carries an empty object because
        // the first already described the error.
        if (c.events.size() > 1) {
            EXPECT_EQ(events()[1].payload, Json::object());
        }
        EXPECT_EQ(hotkeys_->is_recording(), c.recording_after);
        // The log is not cleared between rows, so this asks for at least one match. The device
        // row, for example, looks for "start_recording failed: Audio device error: no input
        // device".
        EXPECT_FALSE(log_->matching("start_recording failed: " + c.error.display()).empty());
    }
    // Counted over all four rows: a second line would mean that the text-only row, whose message
    // also contains "AlreadyRecording", was judged by its words.
    EXPECT_EQ(log_->matching("Recording already active, keeping IS_RECORDING=true").size(), 1u);
}

TEST_F(PttTasksTest, StopAndCancelFailuresOnlyLog) {
    // Cancelling while nothing is recorded is an ordinary key press, so the core's refusal is
    // expected as a Debug line that calls it a no-op and not as an error.
    cancel_result = []() -> AppResult<Json> { return tl::unexpected(AppError::command("Not recording")); };
    ptt_cancel_task(*backend_);
    const auto cancel_lines = log_->matching("Cancel hotkey no-op: Command error: Not recording");
    // An assertion that ends the test, because the next check indexes the first line.
    ASSERT_EQ(cancel_lines.size(), 1u);
    EXPECT_EQ(cancel_lines[0].level, log::Level::Debug);

    // A failed stop is logged and tells the interface nothing.
    stop_result = []() -> AppResult<Json> { return tl::unexpected(AppError::audio_device("stream lost")); };
    ptt_stop_task(*backend_);
    const auto stop_lines = log_->matching("stop_recording failed: Audio device error: stream lost");
    ASSERT_EQ(stop_lines.size(), 1u);
    EXPECT_EQ(stop_lines[0].level, log::Level::Error);
    // Nothing clears the events between the two tasks, so this also proves that the failed cancel
    // sent none.
    EXPECT_TRUE(events().empty());
}

// A failed start reports to the events the task is handed, not to whatever
// shell the process has installed.
TEST_F(PttTasksTest, FailedStartReportsToTheHandedEventsOnly) {
    // A recorder separate from the fixture's own, so that the two checks at the end can tell which
    // of them the task emitted to.
    brimvale::test::RecordedEvents handed;
    start_result = [](const engine::dictation::StartRequest&) -> AppResult<Json> {
        return tl::unexpected(AppError(AppErrorKind::ModelLoad, AppErrorReason::NoModelLoaded, "No model loaded"));
    };
    ptt_start_task(*backend_, *hotkeys_, handed, 0, true);

    EXPECT_EQ(handed.names(), (std::vector<std::string>{"bv:recording_error", "bv:model_missing"}));
    EXPECT_TRUE(events().empty());
}

// Pins the display text, report name and JSON form of each kind. The table is positional: a row's
// index must equal the numeric value of its kind.
TEST(AppError, EveryKindDisplaysItsPrefixAndReportName) {
    struct Case {
        AppError error;
        std::string display;
        // Empty for the kinds that are kept out of reports; is_reported() has to agree with it.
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
    // The loop cannot notice a kind that has no row at the end of the table, so a new kind needs
    // both a row at its own position and a higher count here.
    ASSERT_EQ(cases.size(), 14u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.display);
        // For example, download_cancelled is the sixth row, so its kind must have the value 5.
        // Reordering the enumeration fails here.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);  // the kinds' order
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.report_name(), c.report);
        EXPECT_EQ(c.error.is_reported(), !c.report.empty());
        // As JSON an error is its bare display string, both through the member and through the
        // library's conversion on the next line. The object form comes from fields().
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
    // For an io error the code depends on the system error inside it: a missing file gives
    // NotFound, a full disk Storage and a denied file RefusedPath. The other kinds have one
    // default, which the later rows override by reason or with with_code.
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
        // The name must lead back to the same code, so a name that two codes share or that the
        // reverse lookup lacks fails here.
        EXPECT_EQ(error_code_from_name(fields.at("code").get<std::string>()), c.code);
        // The reason key is left out altogether when unspecified, so a reader has to test for its
        // presence.
        EXPECT_EQ(fields.contains("reason"), c.error.reason() != AppErrorReason::Unspecified);
    }
    EXPECT_EQ(AppError(AppErrorKind::Command, AppErrorReason::OutsideRoots, "x").fields().at("reason"),
              "outside_roots");
    // An unknown name yields no value, not some default code.
    EXPECT_EQ(error_code_from_name("UNKNOWN"), std::nullopt);
    // mic_unavailable sets a reason by itself, while a plain audio_device error carries none.
    EXPECT_EQ(AppError::mic_unavailable("x").fields().at("reason"), "mic_unavailable");
    EXPECT_FALSE(AppError::audio_device("x").fields().contains("reason"));
}

// The page words a refusal by its reason's wire name: each reason has its
// own, and a table out of step with the enumeration would give one reason
// another's name.
TEST(AppError, EveryReasonHasItsOwnWireName) {
    std::set<std::string_view> names;
    // Steps through the enumeration by number, which needs its values to be contiguous.
    // HostUnknown is the upper bound, so a reason added after it is not covered until the bound
    // moves. Unspecified lies outside the range and is checked separately.
    for (auto r = static_cast<int>(AppErrorReason::AlreadyRecording); r <= static_cast<int>(AppErrorReason::HostUnknown); ++r) {
        const auto name = app_error_reason_name(static_cast<AppErrorReason>(r));
        EXPECT_FALSE(name.empty()) << r;
        // The second member of the insert result is false when the name is already in the set.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_EQ(app_error_reason_name(AppErrorReason::Unspecified), "");
    // Distinct names alone would still pass if the whole table had slipped by one entry; fixed
    // pairs from within and at the end of the range catch that.
    EXPECT_EQ(app_error_reason_name(AppErrorReason::NotAModelFile), "not_a_model_file");
    EXPECT_EQ(app_error_reason_name(AppErrorReason::HostUnknown), "host_unknown");
}

TEST(AppError, WrappedErrorsKeepTheirOwnText) {
    try {
        const Json parsed = Json::parse("{");
        // Reached only if the parser accepts an object cut off after its brace, in which case the
        // catch block would have checked nothing.
        FAIL() << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
        const auto err = AppError::json(e);
        EXPECT_EQ(err.display(), std::string("JSON error: ") + e.what());
    }
    // An exception's what() text is kept whole, whereas an io error made from a bare error code
    // shows only that code's message.
    const std::filesystem::filesystem_error fs("cannot open", "/nope",
                                               std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(AppError::io(fs).display(), std::string("IO error: ") + fs.what());
}

}  // namespace
}  // namespace brimvale::hotkeys::test
