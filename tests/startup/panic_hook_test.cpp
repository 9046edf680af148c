/*
 * Checks how a panic, an escaped exception or a fatal signal ends up on stderr, in panic.log and
 * as one JSON line in pending-reports.jsonl. The record writers are called directly with fixed
 * times and temporary folders, so their files can be compared; the installed hooks are exercised
 * in death tests, where only the child's stderr is matched. The remaining tests cover the helpers
 * for panic text, UTC times and redaction.
 */
#include "data/data_paths.hpp"
#include "reporting/panic_hook.hpp"
#include "reporting/report_text.hpp"
#include "reporting/signal_record.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace brimvale::engine::error_reporting {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which is why the tests assert that the spool is not
// empty before they call back() or parse it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PanicText, LocationThenPayload) {
    EXPECT_EQ(reporting::panic_text({"index out of range", "src/a.cpp", 12, 5}), "panicked at src/a.cpp:12:5:\nindex out of range");
    // An empty payload also drops the colon and line break after the location; an empty file name
    // replaces the whole location, line and column included.
    EXPECT_EQ(reporting::panic_text({"", "src/a.cpp", 12, 5}), "panicked at src/a.cpp:12:5");
    EXPECT_EQ(reporting::panic_text({"x", "", 0, 0}), "panicked at <unknown location>:\nx");
}

TEST(RecordPanic, WritesPanicLogAndOneRedactedSpoolRecord) {
    const fs::path logs = testing::make_temp_dir("panic") / "logs";
    const reporting::PanicInfo info{"cannot open \"/home/alice/My Files/x.wav\"", "src/a.cpp", 3, 9};
    ::testing::internal::CaptureStderr();
    reporting::record_panic(info, "0: frame /home/alice/bin", {logs, std::nullopt}, "2025-01-02 03:04:05",
                 "2025-01-02T00:04:05.123+00:00");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Stderr and panic.log keep the paths in full; redaction applies only to the spool record. The
    // two differ in their prefix: [PANIC] on one, the local time passed in on the other.
    EXPECT_EQ(err, "[PANIC] panicked at src/a.cpp:3:9:\ncannot open \"/home/alice/My Files/x.wav\"\n"
                   "[PANIC] backtrace:\n0: frame /home/alice/bin\n");
    EXPECT_EQ(read_file(logs / "panic.log"),
              "[2025-01-02 03:04:05] panicked at src/a.cpp:3:9:\ncannot open \"/home/alice/My Files/x.wav\"\n"
              "[2025-01-02 03:04:05] backtrace:\n0: frame /home/alice/bin\n");

    const std::string spool = read_file(logs / "pending-reports.jsonl");
    ASSERT_FALSE(spool.empty());
    EXPECT_EQ(spool.back(), '\n');
    // The first line break is also the last character, so the one inside the message must have
    // been escaped by the JSON writer.
    EXPECT_EQ(spool.find('\n'), spool.size() - 1) << "one record, one line";
    const auto record = nlohmann::json::parse(spool);
    // The quoted path contains a space, so the whole quote is replaced. The path in the stack is
    // unquoted and loses only its user name.
    EXPECT_EQ(record["message"], "panicked at src/a.cpp:3:9:\ncannot open [redacted]");
    EXPECT_EQ(record["stack"], "0: frame /home/[user]/bin");
    EXPECT_EQ(record["ts"], "2025-01-02T00:04:05.123+00:00");
    EXPECT_TRUE(spool.starts_with("{\"message\":")) << "keys in ascending order, compact";
}

TEST(RecordPanic, WithoutDataPathsOnlyThePanicLogBesideTheExecutable) {
    const fs::path fallback = testing::make_temp_dir("panic") / "logs";
    ::testing::internal::CaptureStderr();
    // With no data folder the fallback takes panic.log, but no spool is started there.
    reporting::record_panic({"x", "f.cpp", 1, 1}, "bt", {std::nullopt, fallback}, "2025-01-02 03:04:05", "ts");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(fallback / "panic.log"));
    EXPECT_FALSE(fs::exists(fallback / "pending-reports.jsonl"));
}

TEST(PanicHookDeathTest, AnInternalAssertionIsRecordedAndEndsTheProcess) {
    // The threadsafe style runs the test binary again for the child, so the hook and the data
    // paths set up in the statement never reach this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            data_paths::data_paths();  // records go to the test's data folder
            reporting::install_panic_hook();
            reporting::panic("the queue lost its head");
        },
        "\\[PANIC\\] panicked at .*panic_hook_test.cpp:[0-9]+:[0-9]+:\nthe queue lost its head\n\\[PANIC\\] backtrace:");
}

// An exception that leaves a thread's function calls std::terminate, so join() never returns here.
// The exception carries no source position, hence the unknown location.
TEST(PanicHookDeathTest, AnEscapedExceptionIsRecorded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            data_paths::data_paths();
            reporting::install_panic_hook();
            std::thread([] { throw std::runtime_error("worker failed"); }).join();
        },
        "\\[PANIC\\] panicked at <unknown location>:\nuncaught exception: worker failed");
}

TEST(SignalRecord, UtcTimesAreFormattedWithoutTheLibrary) {
    struct Row {
        timespec now;
        const char* expected;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 123000000 ns gives .123
    // and 123456000 ns gives .123456. The last two rows cover the leap day of a century year and
    // the final second of 2099.
    const std::vector<Row> rows = {
        {{0, 0}, "1970-01-01T00:00:00+00:00"},
        {{1735776245, 123000000}, "2025-01-02T00:04:05.123+00:00"},
        {{1735776245, 123456000}, "2025-01-02T00:04:05.123456+00:00"},
        {{1735776245, 123456789}, "2025-01-02T00:04:05.123456789+00:00"},
        {{951825600, 0}, "2000-02-29T12:00:00+00:00"},
        {{4102444799, 0}, "2099-12-31T23:59:59+00:00"},
    };
    for (const auto& row : rows) {
        char out[48];
        const auto n = reporting::format_utc_ts(row.now, out);
        // The string is built from the returned length, so the buffer need not be null-terminated.
        // The longest row takes 35 of its 48 characters.
        EXPECT_EQ(std::string(out, n), row.expected);
    }
}

TEST(SignalRecord, WritesPanicLogAndOneSpoolRecord) {
    const auto logs = testing::make_temp_dir("signal-record");
    const auto fallback = testing::make_temp_dir("signal-fallback") / "logs";
    // Must come before the writes: the fallback folder is handed over here, and the later call
    // with a null folder depends on it.
    reporting::prepare_signal_record(fallback);
    reporting::write_signal_record(SIGSEGV, logs.c_str(), {1735776245, 123000000});
    const std::string panic_log = read_file(logs / "panic.log");
    // The match starts at the closing bracket because the time before it is left unchecked. The
    // trailing bracket shows that the backtrace entry begins on a new line.
    EXPECT_NE(panic_log.find("] panicked at <unknown location>:\nfatal signal SEGV\n["), std::string::npos) << panic_log;
    EXPECT_NE(panic_log.find("] backtrace:\n"), std::string::npos);
    const std::string spool = read_file(logs / "pending-reports.jsonl");
    ASSERT_FALSE(spool.empty());
    EXPECT_EQ(spool.find('\n'), spool.size() - 1) << "one record, one line";
    const auto record = nlohmann::json::parse(spool);
    EXPECT_EQ(record["message"], "panicked at <unknown location>:\nfatal signal SEGV");
    // Frame addresses change from run to run, so only the start of the first frame and the size
    // limit are checked.
    EXPECT_TRUE(record["stack"].get<std::string>().starts_with("0: 0x"));
    EXPECT_LE(record["stack"].get<std::string>().size(), reporting::kSpoolStackLimit);
    EXPECT_EQ(record["ts"], "2025-01-02T00:04:05.123+00:00");
    EXPECT_TRUE(spool.starts_with("{\"message\":")) << "keys in ascending order, compact";

    // Before the data paths are known: panic.log beside the executable only.
    reporting::write_signal_record(SIGBUS, nullptr, {0, 0});
    EXPECT_NE(read_file(fallback / "panic.log").find("fatal signal BUS"), std::string::npos);
    EXPECT_FALSE(fs::exists(fallback / "pending-reports.jsonl"));
}

TEST(PanicHookDeathTest, AFatalSignalIsRecordedFromTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            data_paths::data_paths();
            reporting::install_panic_hook();
            ::raise(SIGSEGV);
        },
        "\\[PANIC\\] panicked at <unknown location>:\nfatal signal SEGV\n\\[PANIC\\] backtrace:");
}

TEST(RedactReportText, QuotedPartsAndUserFolders) {
    // A quote survives when it is a single word of 1 to 120 characters; one that is empty,
    // contains a space or reaches 121 is replaced. An unclosed quote is redacted to the end of the
    // text. The limit applies to the text without the ellipsis: 600 letters become 500 plus the
    // ellipsis, while exactly 500 stay untouched.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
        {"service \"openai\" failed", 500, "service \"openai\" failed"},
        {"said \"hello there\"", 500, "said [redacted]"},
        {"said \u00abtwo words\u00bb", 500, "said [redacted]"},
        {"said \u00abone\u00bb", 500, "said \u00abone\u00bb"},
        {"empty \"\" quote", 500, "empty [redacted] quote"},
        {"open `cmd and the rest", 500, "open [redacted]"},
        {"C:\\users\\Bob\\AppData\\x", 500, "C:\\users\\[user]\\AppData\\x"},
        {"/Users/ann/Library and /home/bob/x", 500, "/Users/[user]/Library and /home/[user]/x"},
        {"ends with /home/", 500, "ends with /home/"},
        {std::string(600, 'a'), 500, std::string(500, 'a') + "\u2026"},
        {std::string(500, 'a'), 500, std::string(500, 'a')},
        {"\"" + std::string(121, 'q') + "\"", 500, "[redacted]"},
        {"\"" + std::string(120, 'q') + "\"", 500, "\"" + std::string(120, 'q') + "\""},
    };
    for (const auto& [input, limit, expected] : cases) {
        SCOPED_TRACE(input.substr(0, 40));
        EXPECT_EQ(reporting::redact_report_text(input, limit), expected);
    }
    // The limit counts characters, not bytes: the two letters kept here take four bytes in UTF-8,
    // and a byte count of 2 would have kept just one.
    EXPECT_EQ(reporting::truncate_chars("ёжик", 2), "ёж\u2026");
}

}  // namespace
}  // namespace brimvale::engine::error_reporting
