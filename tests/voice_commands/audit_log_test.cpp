// The audit log's lines and files: field order, local time with its offset,
// the UTC date of the file, the setting, and the writer's failure states.

#include "data/data_paths.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"
#include "voice_commands/voice_fixture.hpp"

#include <fstream>
#include <sstream>

namespace brimvale::engine::voice_commands::test {
namespace {

using namespace audit_log;
using brimvale::testing::LogCapture;
namespace fs = std::filesystem;

// Returns the bytes of the file at path. A file that can't be opened gives an empty string, not an
// error, so a check that some text is absent also passes when nothing was written. Binary mode
// keeps line ends as they are on disk, which the exact comparisons with "\n" rely on.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AuditLogTest : public VoiceFixture {
protected:
    void SetUp() override {
        VoiceFixture::SetUp();
        // The tests in this class read files named by the same fixed date. Lines left by an
        // earlier test would upset the newline counts and the check that the logs folder does not
        // exist.
        brimvale::testing::clear_data_root();
    }
    void TearDown() override {
        // Two tests install a simulated file system carrying a failure rule. It is taken out here,
        // before the base teardown, so that it does not reach the next test.
        platform::install_file_system(nullptr);
        VoiceFixture::TearDown();
    }
    static fs::path logs() { return data_paths::logs_dir(); }

    // The test's own writer, not yet opened.
    VoiceAuditLog audit_;
};

TEST_F(AuditLogTest, EveryEventIsOneCompactLineWithTsAndEventFirst) {
    const auto clock = history::fixed_local_clock(kNoonUtc, 3h);
    struct Case {
        VoiceAuditEvent event;
        std::string fields;
    };
    const std::vector<Case> cases = {
        {AuditMatched{"np", "note\"pad", 1, "url", "https://x/a…[20 chars]"},
         R"("event":"matched","command_id":"np","phrase":"note\"pad","distance":1,"action_kind":"url","action_target":"https://x/a…[20 chars]")"},
        {AuditUnknown{"zz", "en"}, R"("event":"unknown","normalised_tail":"zz","language":"en")"},
        {AuditPrefixOnly{"ru"}, R"("event":"prefix_only","language":"ru")"},
        {AuditActionSuccess{"np"}, R"("event":"action_success","command_id":"np")"},
        {AuditActionError{"np", "a\nb"}, R"("event":"action_error","command_id":"np","error":"a\nb")"},
        {AuditCooldownSkipped{"np", 700}, R"("event":"cooldown_skipped","command_id":"np","remaining_ms":700)"},
        {AuditAppFilterBlocked{"np", "x", "word — doc"},
         R"("event":"app_filter_blocked","command_id":"np","phrase":"x","foreground_title":"word — doc")"},
    };
    for (const auto& c : cases) {
        // Comparing the complete string pins the field order, the absence of spaces and the single
        // closing line break together. Noon UTC plus 123 ms, shifted by three hours, must read
        // 15:00:00.123+03:00, so the milliseconds have to survive the conversion.
        EXPECT_EQ(format_audit_line(c.event, clock, kNoonUtc + 123ms),
                  R"({"ts":"2026-01-15T15:00:00.123+03:00",)" + c.fields + "}\n");
    }
}

TEST_F(AuditLogTest, TheFileIsNamedByTheUtcDateWhileTsShowsLocalTime) {
    // 01:30 local time three hours ahead of UTC is 22:30 UTC the day before.
    const auto local_0130 = kNoonUtc + 10h + 30min;  // 2026-01-15 22:30 UTC = 2026-01-16 01:30 +03:00
    FakeVoiceTime late(local_0130, 3h);
    // Taken once, before the clock moves. The writes after the sleep use this same object and must
    // still see the later time.
    const VoiceCommandTime late_time = late.time();
    audit_.write(late_time, AuditPrefixOnly{"en"});
    const auto file = logs() / "voice-commands.2026-01-15.log";
    EXPECT_EQ(audit_file_path(logs(), local_0130), file);
    EXPECT_EQ(read_all(file), "{\"ts\":\"2026-01-16T01:30:00.000+03:00\",\"event\":\"prefix_only\",\"language\":\"en\"}\n");

    // A new UTC day switches files; the same day appends.
    late.sleep(std::chrono::hours(2));
    // 22:30 UTC plus two hours is 00:30 UTC on 16 January, so this write has to leave the file
    // opened above and start the next one.
    audit_.write(late_time, AuditPrefixOnly{"ru"});
    audit_.write(late_time, AuditPrefixOnly{"en"});
    const auto next = read_all(logs() / "voice-commands.2026-01-16.log");
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 2);
    const auto first = read_all(file);
    // Still one line: neither of the later events went to the old day's file.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
}

TEST_F(AuditLogTest, SwitchedOffWritesNothingAndCreatesNoFile) {
    set("voice_commands_audit_log_enabled", false);
    for (int i = 0; i < 3; ++i) audit_.write(time_, AuditActionSuccess{"np"});
    // Checks the folder and not just the file, so a writer that prepared its directory before
    // looking at the setting would fail here.
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(AuditLogTest, AFolderThatCannotBeMadeDisablesTheLogUntilRestart) {
    LogCapture captured;
    // This local variable hides the namespace alias fs, yet fs::exists below still compiles,
    // because a name before :: is looked up among namespaces and types, not variables.
    auto fs = std::make_shared<platform::sim::SimFileSystem>();
    fs->fail(platform::sim::FsOp::CreateDirectories, {}, std::make_error_code(std::errc::permission_denied), 1);
    platform::install_file_system(fs);
    audit_.write(time_, AuditActionSuccess{"np"});
    audit_.write(time_, AuditActionSuccess{"np"});  // the failure rule is spent, but nothing retries
    // Two events are lost but one message is logged: the failure is reported when the log gives
    // up, not per event.
    EXPECT_EQ(captured.containing("voice_commands: audit log disabled — ").size(), 1u);
    EXPECT_EQ(fs->failures_reported(), 1);
    // This is the proof that nothing retried. With the rule spent, a second attempt to open would
    // have succeeded and left a file.
    EXPECT_FALSE(fs::exists(logs() / "voice-commands.2026-01-15.log"));
}

TEST_F(AuditLogTest, AfterCloseEventsAreDroppedSilently) {
    audit_.write(time_, AuditActionSuccess{"np"});
    audit_.close();
    // Capturing starts after close, so a record found below can come only from the write that
    // follows.
    LogCapture captured;
    audit_.write(time_, AuditActionSuccess{"again"});
    EXPECT_EQ(read_all(logs() / "voice-commands.2026-01-15.log").find("again"), std::string::npos);
    EXPECT_TRUE(captured.records().empty());
}

// Each log has its own writer state: closing one leaves another writing, and
// one disabled by a failed open leaves another to open the file for itself.
TEST_F(AuditLogTest, EachLogOpensAndClosesOnItsOwn) {
    // Both logs write to the same dated file, so the checks below tell them apart by command id.
    VoiceAuditLog other;
    audit_.write(time_, AuditActionSuccess{"first"});
    other.write(time_, AuditActionSuccess{"other"});
    audit_.close();
    audit_.write(time_, AuditActionSuccess{"closed"});
    other.write(time_, AuditActionSuccess{"still"});
    const auto written = read_all(logs() / "voice-commands.2026-01-15.log");
    EXPECT_NE(written.find("\"first\""), std::string::npos);
    EXPECT_NE(written.find("\"other\""), std::string::npos);
    EXPECT_NE(written.find("\"still\""), std::string::npos);
    EXPECT_EQ(written.find("\"closed\""), std::string::npos);

    auto fs = std::make_shared<platform::sim::SimFileSystem>();
    fs->fail(platform::sim::FsOp::CreateDirectories, {}, std::make_error_code(std::errc::permission_denied), 1);
    platform::install_file_system(fs);
    // New logs are needed here: audit_ is already closed, and other opened its file before the
    // failure rule existed.
    VoiceAuditLog disabled;
    VoiceAuditLog fresh;
    // The order matters. The rule fails a single call, so the first log to open takes the failure
    // and the second one gets through. The folder already exists by now, but opening still asks
    // for it to be created, as the one reported failure shows.
    disabled.write(time_, AuditActionSuccess{"lost"});
    fresh.write(time_, AuditActionSuccess{"kept"});
    EXPECT_EQ(fs->failures_reported(), 1);
    const auto after = read_all(logs() / "voice-commands.2026-01-15.log");
    EXPECT_EQ(after.find("lost"), std::string::npos);
    EXPECT_NE(after.find("kept"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::engine::voice_commands::test
