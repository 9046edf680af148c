/*
 * Checks what engine_command does with a call on both sides of its handler: an unknown name is
 * refused, arguments are checked and a path is resolved, the handler runs, and a failure may be
 * filed as a report. The tests put handlers into handlers_, then send commands by name through the
 * fixture, which waits for the answer. A recording handler shows whether a call got through and
 * with which parameters. Refusals made before the handler must leave reports() empty, while a
 * failure from the handler is filed or not by its kind and the current settings.
 */
#include "command_test_support.hpp"

#include "commands/engine_command_checks.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <filesystem>
#include <fstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using engine::router::EngineCommand;
using engine::router::DirectHandler;

// A handler that records the parameters it was given and answers them.
DirectHandler echo_params(Json* seen) {
    // The handler keeps the bare pointer, so the Json it records into must outlive every command
    // sent to it.
    return [seen](const Json& params) -> engine::router::EngineResult {
        *seen = params;
        return Json{{"ok", true}};
    };
}

// Names match byte for byte: a capital letter or a trailing blank is enough for a refusal. The
// capture spans the whole loop, and the message for the empty name is a prefix of the two logged
// before it, so a count of 1 holds only when whole messages are compared.
TEST_F(EngineCommandTest, UnknownNameIsRefusedLoggedAndNeverFiled) {
    LogCapture logs;
    for (const std::string name : {"Get_settings", "get_settings ", "", "no_such_command"}) {
        SCOPED_TRACE(name);
        const auto answer = run_engine_command(name, Json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Command error: Command not allowed: " + name);
        EXPECT_EQ(logs.count(log::Level::Warn, "[SECURITY] Blocked unauthorized command: " + name), 1u);
    }
    EXPECT_TRUE(reports().empty());
}

// Each row sends one command and expects either the exact refusal text or a run of the handler.
// All the handlers record into the same Json, so a single variable tells whether any of them ran.
TEST_F(EngineCommandTest, ArgumentRefusalsStopBeforeTheHandlerAndAreNotFiled) {
    Json seen;
    for (auto command : {EngineCommand::GetSetting, EngineCommand::OpenUrl, EngineCommand::StartRecording,
                         EngineCommand::LinkExternalModel, EngineCommand::DeleteModel, EngineCommand::ReadTextFile}) {
        handlers_.add(command, echo_params(&seen));
    }
    // The two sides of the length limit: 256 bytes still pass, 257 are refused with the length in
    // the message.
    const std::string key256(256, 'k');
    const std::string key257(257, 'k');
    const std::string long_url = "ftp://" + std::string(60, 'x');
    // Absence is treated differently by command: a missing or non-string key is refused, while a
    // missing or numeric url passes the check and is left to the handler. For target_hwnd, null
    // and negative integers pass, but 9223372036854775808 is 2^63, one more than a signed 64-bit
    // integer holds, and is refused. In a files array, an element that is not an object, such as
    // the 5 after "model.bin", does not cause a refusal.
    const struct {
        const char* what;
        const char* command;
        // Strings holding a NUL are built with an explicit length, since a plain literal would end
        // at the NUL and the row would test an ordinary name: "model.bin", the NUL and ".txt" make
        // 9 + 1 + 4 = 14 bytes, and "/tmp/a", the NUL and "b" make 8.
        Json params;
        const char* error;  // nullptr: passes the check and reaches the handler
    } cases[] = {
        {"key of 256 bytes", "get_setting", {{"key", key256}}, nullptr},
        {"key of 257 bytes", "get_setting", {{"key", key257}},
         "Command error: Invalid setting key: length 257 exceeds 256 bytes"},
        {"params not an object", "get_setting", Json(nullptr), "Command error: Invalid setting key: missing"},
        {"no key", "get_setting", Json::object(), "Command error: Invalid setting key: missing"},
        {"numeric key", "get_setting", {{"key", 5}}, "Command error: Invalid setting key: must be a string"},
        {"empty key", "get_setting", {{"key", ""}}, "Command error: Invalid setting key: cannot be empty"},
        {"two dots", "get_setting", {{"key", "a..b"}}, "Command error: Invalid setting key: contains forbidden characters"},
        {"slash", "get_setting", {{"key", "a/b"}}, "Command error: Invalid setting key: contains forbidden characters"},
        {"backslash", "get_setting", {{"key", "a\\b"}}, "Command error: Invalid setting key: contains forbidden characters"},
        {"https url", "open_url", {{"url", "https://example.org"}}, nullptr},
        {"capital scheme", "open_url", {{"url", "HTTPS://EXAMPLE.ORG"}}, nullptr},
        {"no url", "open_url", Json::object(), nullptr},
        {"numeric url", "open_url", {{"url", 7}}, nullptr},
        {"ftp url", "open_url", {{"url", "ftp://x"}},
         "Command error: Invalid URL scheme: only http:// and https:// are allowed, got 'ftp://x'"},
        {"long url echoes 50 chars", "open_url", {{"url", long_url}},
         "Command error: Invalid URL scheme: only http:// and https:// are allowed, got 'ftp://xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'"},
        {"negative hwnd", "start_recording", {{"target_hwnd", -42}}, nullptr},
        {"null hwnd", "start_recording", {{"target_hwnd", nullptr}}, nullptr},
        {"fraction hwnd", "start_recording", {{"target_hwnd", 1.5}}, "Command error: Invalid target_hwnd: must be integer or null"},
        {"string hwnd", "start_recording", {{"target_hwnd", "12"}}, "Command error: Invalid target_hwnd: must be integer or null"},
        {"hwnd above i64", "start_recording", {{"target_hwnd", 9223372036854775808ULL}},
         "Command error: Invalid target_hwnd: must be integer or null"},
        {"numeric source_path", "link_external_model", {{"files", Json::array({{{"source_path", 3}}})}},
         "Command error: Access denied: 'source_path' must be a string"},
        {"numeric local_name", "link_external_model", {{"files", Json::array({{{"local_name", 3}}})}},
         "Command error: Access denied: 'local_name' must be a string"},
        {"local_name of two dots", "link_external_model", {{"files", Json::array({{{"local_name", ".."}}})}},
         "Command error: Access denied: invalid file name '..' (must be a bare filename, no path separators or '..')"},
        {"local_name with slash", "link_external_model", {{"files", Json::array({{{"local_name", "a/b.bin"}}})}},
         "Command error: Access denied: invalid file name 'a/b.bin' (must be a bare filename, no path separators or '..')"},
        {"local_name with colon", "link_external_model", {{"files", Json::array({{{"local_name", "c:x"}}})}},
         "Command error: Access denied: invalid file name 'c:x' (must be a bare filename, no path separators or '..')"},
        {"empty local_name", "link_external_model", {{"files", Json::array({{{"local_name", ""}}})}},
         "Command error: Access denied: invalid file name '' (must be a bare filename, no path separators or '..')"},
        {"local_name holding a NUL", "link_external_model",
         {{"files", Json::array({{{"local_name", std::string("model.bin\0.txt", 14)}}})}},
         "Command error: Invalid path: path contains a NUL byte"},
        {"local_name holding a line feed", "link_external_model", {{"files", Json::array({{{"local_name", "a\nb.bin"}}})}},
         "Command error: Invalid path: path contains a control character"},
        {"source_path holding a NUL", "link_external_model",
         {{"files", Json::array({{{"source_path", std::string("/tmp/a\0b", 8)}}})}},
         "Command error: Invalid path: path contains a NUL byte"},
        {"plain local_name", "link_external_model", {{"files", Json::array({{{"local_name", "model.bin"}}, 5})}}, nullptr},
        {"read_text_file with null params", "read_text_file", Json(nullptr), nullptr},
        {"path outside roots", "read_text_file", {{"path", "/usr/bin/env"}},
         "Command error: Access denied: path '/usr/bin/env' is outside allowed directories"},
        {"model_id that is a path", "delete_model", {{"model_id", "/usr/lib"}},
         "Command error: Invalid model id '/usr/lib': a model id cannot contain path separators or '..'"},
        {"model_id climbing out", "delete_model", {{"model_id", "..\\notes"}},
         "Command error: Invalid model id '..\\notes': a model id cannot contain path separators or '..'"},
        {"plain model_id", "delete_model", {{"model_id", "large-v3"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to JSON null before each row; otherwise the parameters recorded by an earlier row
        // would look like a run of the handler in this one.
        seen = nullptr;
        const auto answer = run_engine_command(c.command, c.params);
        if (c.error == nullptr) {
            EXPECT_TRUE(answer.has_value()) << answer.error();
            // A recorded null proves nothing when the parameters sent were null themselves, so the
            // read_text_file row with null params is judged by its answer alone. For every other
            // passing row, null here means that the handler never ran.
            EXPECT_FALSE(seen.is_null() && !c.params.is_null());
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_TRUE(seen.is_null()) << "the handler ran";
        }
    }
    // One look after the loop covers all rows, as reports pile up in the fixture until the test
    // ends.
    EXPECT_TRUE(reports().empty());
}

TEST_F(EngineCommandTest, ModelIdReachesTheHandlerAsItIs) {
    // A model id is a name, never a path: "C:" is not resolved to a folder.
    Json seen;
    handlers_.add(EngineCommand::DeleteModel, echo_params(&seen));
    // The colon alone is no reason to refuse a model_id, although the same character makes a
    // local_name invalid in the table above.
    ASSERT_TRUE(run_engine_command("delete_model", {{"model_id", "C:"}}).has_value());
    EXPECT_EQ(seen["model_id"], "C:");
}

// The path goes through both a dot-dot and a link: dir/sub/../link.txt must arrive at the handler
// as dir/real.txt.
TEST_F(EngineCommandTest, HandlerReceivesTheCheckedCanonicalPath) {
    // A link inside an allowed folder that points at another allowed file: the
    // handler must open the resolved target, not re-resolve the link later.
    const fs::path dir = make_temp_dir("intake-canonical");
    std::ofstream(dir / "real.txt") << "x";
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    Json seen;
    handlers_.add(EngineCommand::ReadTextFile, echo_params(&seen));
    const auto relative = (dir / "sub" / ".." / "link.txt").string();
    // The string above is only text, but resolving it needs "sub" to exist, because the system
    // looks up each folder before it applies the dot-dot. The folder must therefore be there
    // before the command is sent.
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(run_engine_command("read_text_file", {{"path", relative}}).has_value());
    // The expected side is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(seen["path"], fs::canonical(dir / "real.txt").string());
}

// The caller gets the display text for every kind; only the filing differs. Io, Engine and
// PathSecurity are filed under their codes, while ApiAuth, ModelLoading and InsufficientDiskSpace
// leave no report.
TEST_F(EngineCommandTest, HandlerFailuresAreFiledByKindExceptTheQuietOnes) {
    const struct {
        AppErrorKind kind;
        const char* display;
        const char* code;  // nullptr: not filed
    } cases[] = {
        {AppErrorKind::Io, "IO error: disk gone", "io"},
        {AppErrorKind::Engine, "Engine error: disk gone", "engine"},
        {AppErrorKind::PathSecurity, "Path security error: disk gone", "path_security"},
        {AppErrorKind::ApiAuth, "API auth error: disk gone", nullptr},
        {AppErrorKind::ModelLoading, "Model loading error: disk gone", nullptr},
        {AppErrorKind::InsufficientDiskSpace, "Insufficient disk space: disk gone", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        // Each round registers ClearCache again and expects the answer of the newest handler. The
        // lambda holds c by reference, so it may run only within its own round.
        handlers_.add(EngineCommand::ClearCache, DirectHandler([&](const Json&) -> engine::router::EngineResult {
                                   return tl::unexpected(AppError(c.kind, "disk gone"));
                               }));
        // Reports of earlier rounds stay in the list, so a round is judged by growth: after Io and
        // Engine the count is 2, and PathSecurity must make it 3.
        const auto before = reports().size();
        const auto answer = run_engine_command("clear_cache", Json::object());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.display);
        // Read straight after the answer without waiting, so a report has to be filed before the
        // answer is delivered.
        const auto filed = reports();
        if (c.code == nullptr) {
            EXPECT_EQ(filed.size(), before);
        } else {
            ASSERT_EQ(filed.size(), before + 1);
            EXPECT_EQ(filed.back().source, "app_error");
            EXPECT_EQ(filed.back().code, c.code);
            // The report carries the full display text with its prefix, such as "IO error: disk
            // gone", not the bare "disk gone" given to AppError.
            EXPECT_EQ(filed.back().message, c.display);
            EXPECT_EQ(filed.back().area, "clear_cache");
        }
    }
}

// Io is a kind that is filed under the fixture's settings, so an empty list can only come from the
// two switches. The caller must still receive the error both times.
TEST_F(EngineCommandTest, NothingIsFiledInAnAutomatedRunOrWithReportingOff) {
    handlers_.add(EngineCommand::ClearCache, DirectHandler([](const Json&) -> engine::router::EngineResult {
                               return tl::unexpected(AppError(AppErrorKind::Io, "gone"));
                           }));
    settings_cache::set_e2e_mode(true);
    EXPECT_EQ(run_engine_command("clear_cache", Json::object()).error(), "IO error: gone");
    // Automated mode goes off again before reporting is switched off, so that each switch is tried
    // alone; with both set, the second call would not show that the setting works.
    settings_cache::set_e2e_mode(false);
    settings_cache::apply_setting_overrides({{"error_reporting_enabled", false}});
    EXPECT_EQ(run_engine_command("clear_cache", Json::object()).error(), "IO error: gone");
    EXPECT_TRUE(reports().empty());
}

// No handler is added here. The name is a known one, or the answer would be "Command not allowed",
// so the call gets as far as the lookup of its handler and the error names the command.
TEST_F(EngineCommandTest, CommandOfAnUnbuiltSubsystemAnswersAnErrorNamingIt) {
    const auto answer = run_engine_command("download_model", {{"model_id", "tiny"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Command error: Engine command 'download_model' is not available in this build yet");
}

}  // namespace
}  // namespace brimvale::testing
