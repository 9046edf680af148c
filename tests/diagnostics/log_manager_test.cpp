/*
 * Runs log cleanup against real files in a temporary folder and checks which files remain, what
 * the summary counts and which lines are logged. The put helpers stamp each file with an age
 * relative to kNow, and the same kNow is passed to cleanup_logs_in, so ages come out exact
 * whatever the real clock says. The age, size and compaction phases share one entry point, so the
 * tests pick settings and file sizes that leave just the phase of interest with work to do. The
 * last two tests call the text and size formatting functions directly, without files.
 */
#include "engine/diagnostics/log_manager.hpp"

#include "platform/file_system.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace diag = engine::diagnostics;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kMib = 1024 * 1024;
// A fixed "now", in whole seconds, that file times are set against.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

// Settings overrides and the installed file system are process-wide state, so they are put back
// around each test. Otherwise an override such as a zero retention, or a simulated write failure,
// would leak into the next test.
class LogCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_cache::reset_for_testing();
        dir = make_temp_dir("logs");
    }
    void TearDown() override {
        platform::install_file_system(nullptr);
        settings_cache::reset_for_testing();
    }

    // A file of `size` bytes (sparse) written `age_s` seconds before kNow.
    fs::path put(const std::string& name, std::uint64_t size, std::int64_t age_s) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary).close();
        // Extending the empty file sets its length without writing data, so the 200 MiB case costs
        // almost no disk space or time.
        fs::resize_file(path, size);
        // The age has to be set last, because creating and resizing the file both update its
        // modification time.
        set_age(path, age_s);
        return path;
    }
    fs::path put_text(const std::string& name, const std::string& text, std::int64_t age_s) {
        const fs::path path = dir / name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before set_age runs. A later flush would move the modification time back to the present.
        std::ofstream(path, std::ios::binary) << text;
        set_age(path, age_s);
        return path;
    }
    // Takes the age off kNow in whole seconds: 86'401 gives 1'800'000'000 - 86'401 =
    // 1'799'913'599. A negative age gives a time after kNow. The assertion is fatal only inside
    // this helper; the calling test carries on after a failure.
    static void set_age(const fs::path& path, std::int64_t age_s) {
        const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
        const timespec at{static_cast<time_t>(now_s - age_s), 0};
        const timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Directory iteration has no fixed order, so the names are sorted and expected lists must be
    // written in sorted order. Folders are listed as well as files.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
};

TEST_F(LogCleanupTest, SettingsTakeTheirDefaultsUnlessNonNegativeIntegers) {
    auto s = diag::read_log_cleanup_settings();
    EXPECT_EQ(s.retention_days, 1u);
    EXPECT_EQ(s.max_size_mb, 50u);
    EXPECT_TRUE(s.compression);
    // Each value is wrong in its own way: a negative number, a fraction, and text where a boolean
    // belongs. None is clamped or converted; the default is used instead.
    settings_cache::apply_setting_overrides(
        {{"log_retention_days", -3}, {"log_max_size_mb", 7.5}, {"log_compression", "no"}});
    s = diag::read_log_cleanup_settings();
    EXPECT_EQ(s.retention_days, 1u);
    EXPECT_EQ(s.max_size_mb, 50u);
    EXPECT_TRUE(s.compression);
    // Zero is a valid setting and must not be mistaken for an absent one, which would bring back 1
    // day and 50 MB.
    settings_cache::apply_setting_overrides({{"log_retention_days", 0}, {"log_max_size_mb", 0}, {"log_compression", false}});
    s = diag::read_log_cleanup_settings();
    EXPECT_EQ(s.retention_days, 0u);
    EXPECT_EQ(s.max_size_mb, 0u);
    EXPECT_FALSE(s.compression);
}

TEST_F(LogCleanupTest, AgePhaseDeletesLogsOlderThanTheRetentionOnly) {
    // The default retention of 1 day is 86'400 seconds, so this file is one second too old, while
    // edge.log, at exactly the limit, stays.
    put("old.log", 1024, 86'401);
    put("edge.log", 1024, 86'400);
    // This file is stamped 5'000 seconds after kNow. A negative age must count as not old rather
    // than wrap round to a huge one.
    put("future.log", 1024, -5'000);
    put("notes.txt", 1024, 10 * 86'400);  // not a log file
    // A number after the .log ending still marks a log file, so rotated files age out as well.
    put("rotated.log.3", 2048, 2 * 86'400);
    fs::create_directory(dir / "sub.log");  // a folder, not a file
    set_age(dir / "sub.log", 10 * 86'400);
    LogCapture logs;

    // The few kilobytes here are far below the default 50 MB limit, so every deletion comes from
    // the age phase.
    const auto summary = diag::cleanup_logs_in(dir, diag::read_log_cleanup_settings(), kNow);

    EXPECT_EQ(names(), (std::vector<std::string>{"edge.log", "future.log", "notes.txt", "sub.log"}));
    EXPECT_EQ(summary.deleted_files, 2u);
    // 1024 bytes from old.log and 2048 from rotated.log.3, which the closing log line shows as 3.0
    // KB.
    EXPECT_EQ(summary.freed_bytes, 3072u);
    EXPECT_EQ(logs.count(log::Level::Info, "[LogCleanup] Deleted old log: old.log (age: 1d, size: 1KB)"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "[LogCleanup] Deleted old log: rotated.log.3 (age: 2d, size: 2KB)"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info,
                         "[LogCleanup] Cleanup complete: 2 files deleted (3.0 KB freed), 0 files compacted (0 B saved)"),
              1u);
    for (const auto& r : logs.containing("[LogCleanup]")) {
        EXPECT_EQ(r.target, "brimvale_lib::engine::diagnostics::log_manager");
    }
}

// The file the logger writes can be unlinked while open on Linux, which
// would silently lose every later line: a zero retention keeps it.
TEST_F(LogCleanupTest, ZeroRetentionKeepsTheNewestMainLog) {
    // At 5 seconds this file is past a zero retention and survives only as the newest main log.
    // The older shell.1.log goes, and so does other.log, although it is newer than both.
    put("shell.log", 100, 5);
    put("shell.1.log", 100, 10);
    put("other.log", 100, 3);  // newer, but not the logger's
    put("fresh.log", 100, 0);  // 0 s old: not older than 0 days
    diag::LogCleanupSettings settings{.retention_days = 0, .max_size_mb = 50, .compression = false};

    const auto summary = diag::cleanup_logs_in(dir, settings, kNow);

    EXPECT_EQ(names(), (std::vector<std::string>{"fresh.log", "shell.log"}));
    EXPECT_EQ(summary.deleted_files, 2u);
}

TEST_F(LogCleanupTest, SizePhaseDeletesTheOldestUntilUnderTheLimitButNeverTheNewest) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> files;  // oldest first
        std::uint64_t limit_mb;
        std::vector<std::string> kept;
        std::vector<std::string> lines;
    };
    // In the first case the total falls from 90 to 60 to 30 MiB, so two deletions are needed to
    // get under 50. A size in a log line is in whole KB: 30 MiB reads 30720KB and 10 bytes read
    // 0KB.
    const std::vector<Case> cases = {
        {"three of 30 MiB over 50 MiB",
         {{"a.log", 30 * kMib}, {"b.log", 30 * kMib}, {"c.log", 30 * kMib}},
         50,
         {"c.log"},
         {"[LogCleanup] Deleted oversized log: a.log (30720KB)", "[LogCleanup] Deleted oversized log: b.log (30720KB)"}},
        {"one of 200 MiB stays", {{"big.log", 200 * kMib}}, 50, {"big.log"}, {}},
        {"a zero limit keeps only the newest",
         {{"a.log", 10}, {"b.log", 10}, {"c.log", 10}},
         0,
         {"c.log"},
         {"[LogCleanup] Deleted oversized log: a.log (0KB)", "[LogCleanup] Deleted oversized log: b.log (0KB)"}},
        {"under the limit nothing goes", {{"a.log", 20 * kMib}, {"b.log", 20 * kMib}}, 50, {"a.log", "b.log"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one folder, so what the previous case left must go before its files
        // could count towards this total.
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::int64_t age = 1000;
        // Ages run 1000, 999, 998, which makes the listed order the order from oldest to newest.
        // All are far below the 30-day retention, so the age phase removes nothing.
        for (const auto& [name, size] : c.files) put(name, size, age--);
        LogCapture logs;

        diag::cleanup_logs_in(dir, {.retention_days = 30, .max_size_mb = c.limit_mb, .compression = false}, kNow);

        EXPECT_EQ(names(), c.kept);
        std::vector<std::string> lines;
        for (const auto& r : logs.containing("Deleted oversized")) lines.push_back(r.message);
        // Comparing whole lists also checks the order of deletion, oldest first.
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(LogCleanupTest, CompactionRewritesRotatedLogsWithColourOrBlankLinesOnly) {
    // Mixes what compaction removes (colour codes, an empty line, a line of spaces, trailing
    // newlines) with a carriage return that must survive.
    const std::string noisy = "\x1b[32mINFO\x1b[0m first\r\n\n   \n\x1b[1;31mERROR\x1b[0m second\n\n";
    const auto rotated = put_text("app.log.1", noisy, 100);
    const auto already = put_text("app.log.1.compacted", noisy, 100);
    const auto clean = put_text("app.log.2", "line one\nline two", 100);
    const auto current = put_text("app.log", noisy, 1);
    // Equal content alone would not show that the file was left alone. A replacement renamed into
    // place would have a different inode number, so that is compared before and after.
    struct stat before {};
    ASSERT_EQ(::stat(clean.c_str(), &before), 0);

    const auto summary =
        diag::cleanup_logs_in(dir, {.retention_days = 30, .max_size_mb = 50, .compression = true}, kNow);

    EXPECT_EQ(read(rotated), "INFO first\r\nERROR second");
    EXPECT_EQ(read(already), noisy);
    EXPECT_EQ(read(current), noisy);
    EXPECT_EQ(read(clean), "line one\nline two");
    struct stat after {};
    ASSERT_EQ(::stat(clean.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a clean rotated log is not rewritten";
    EXPECT_EQ(summary.compacted_files, 1u);
    // The noisy text has 51 bytes and the compacted text 24, so 27 are saved.
    EXPECT_EQ(summary.saved_bytes, noisy.size() - std::string("INFO first\r\nERROR second").size());
    EXPECT_EQ(summary.deleted_files, 0u);
    // Nothing left beside the logs (no temporary file).
    EXPECT_EQ(names(), (std::vector<std::string>{"app.log", "app.log.1", "app.log.1.compacted", "app.log.2"}));
}

// The compacted text replaces the log only once it is whole on disk: a write
// that fails part-way leaves the original as it was.
TEST_F(LogCleanupTest, AFailedCompactionLeavesTheRotatedLogWhole) {
    const std::string noisy = "\x1b[31mone\x1b[0m\n\n\ntwo\n";
    const auto rotated = put_text("app.log.1", noisy, 100);
    auto sim = std::make_shared<platform::sim::SimFileSystem>();
    sim->fail(platform::sim::FsOp::Write, rotated, std::make_error_code(std::errc::no_space_on_device));
    // Installed after the file is written. The helpers use standard streams directly, so the
    // simulated fault does not touch put_text or read.
    platform::install_file_system(sim);

    const auto summary =
        diag::cleanup_logs_in(dir, {.retention_days = 30, .max_size_mb = 50, .compression = true}, kNow);

    EXPECT_EQ(read(rotated), noisy);
    EXPECT_EQ(summary.compacted_files, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"app.log.1"}));
}

TEST_F(LogCleanupTest, CompactionOffOrUnreadableTextLeavesFilesAlone) {
    const std::string noisy = "\x1b[31mone\x1b[0m\n\n";
    const auto rotated = put_text("app.log.1", noisy, 100);
    // The bytes 0xFF 0xFE cannot occur in UTF-8. The empty line after them would be dropped from
    // readable text, so an unchanged file shows that compaction skipped it.
    const auto binary = put_text("app.log.2", std::string("\xff\xfe\n\n", 4), 100);
    diag::cleanup_logs_in(dir, {.retention_days = 30, .max_size_mb = 50, .compression = false}, kNow);
    EXPECT_EQ(read(rotated), noisy);
    diag::cleanup_logs_in(dir, {.retention_days = 30, .max_size_mb = 50, .compression = true}, kNow);
    EXPECT_EQ(read(binary), std::string("\xff\xfe\n\n", 4));
}

TEST_F(LogCleanupTest, NothingToDoLogsAtDebugAndAMissingFolderLogsNothing) {
    put("recent.log", 10, 60);
    {
        LogCapture logs;
        const auto summary = diag::cleanup_logs_in(dir, {}, kNow);
        EXPECT_EQ(summary.deleted_files, 0u);
        EXPECT_EQ(logs.count(log::Level::Debug, "[LogCleanup] No old logs to clean up"), 1u);
    }
    LogCapture logs;
    diag::cleanup_logs_in(dir / "missing", {}, kNow);
    EXPECT_TRUE(logs.containing("[LogCleanup]").empty());
}

// Lines are split at the newline alone, so a carriage return stays with its line. A line holding
// nothing but colour codes and white space counts as blank, while the spaces around x are kept. No
// newline is left at the end.
TEST(CompactLogText, DropsColourAndBlankLinesKeepingTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"a\nb", "a\nb"},
        {"a\n\n\nb\n", "a\nb"},
        {"\x1b[1m\x1b[0m\n  x  \n", "  x  "},
        {"a\r\n\r\nb\r\n", "a\r\nb\r"},
        {" \t\n\x1b[31m \x1b[0m\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::compact_log_text(c.in), c.out) << c.in;
}

TEST(FormatLogSize, BinaryUnitsWithOneDecimal) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
        {5ull << 30, "5120.0 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(diag::format_log_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace brimvale::testing
