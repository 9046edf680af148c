/*
 * Tests two parts of a program start: the splash sequence run by startup_task, and
 * hold_panic_spool, which moves the last run's crash records into a hold file and hands them to a
 * flush callback. The first fixture replaces the start-up dependencies with lambdas that count
 * calls or answer from its fields, and the tests then compare recorded events and logs. The second
 * works on real files in a temporary folder. Both depend on process-wide state, which has to be
 * put back before a new case can be judged.
 */
#include "commands/shell_services.hpp"
#include "data/data_folder_status.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "engine_core/engine_test_support.hpp"
#include "settings/settings_flags.hpp"
#include "startup/panic_spool.hpp"
#include "startup/startup_task.hpp"

#include "engine/error_reporting/spool_flush.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// The lambdas in deps capture this, so a test changes their answers by setting a field. Work left
// running by a test must therefore end before the fixture is destroyed.
class StartupTaskTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The start-up state is reached through free functions and outlives the fixture; without a
        // reset a test could begin at an earlier test's progress of 100.
        startup::reset_startup_state_for_testing();
        deps.sleep = [](std::chrono::milliseconds) {};
        deps.reload_settings_cache = [this] { ++reloads; };
        deps.init_engine = [this] { ++inits; };
        deps.autoload_active_model = [this] {
            ++autoloads;
            if (hold_load) {
                // Blocks the load until the test sets release_load. get_future() may be called
                // once per promise, so a second held load in the same test would throw
                // std::future_error.
                release_load.get_future().wait();
                load_finished.set_value();
            }
        };
        deps.warmup_active_model = [this]() -> AppResult<Json> {
            ++warmups;
            return Json::object();
        };
        deps.start_idle_watcher = [this] { ++idle_watchers; };
        deps.watch_settings_file = [this] { ++settings_watchers; };
        deps.keyring_available = [this] { return keyring_ok; };
        deps.keys_in_settings_file = [this] { return keys_in_file; };
        deps.start_history_retention = [] {};
        deps.hold_panic_spool = [] {};
        deps.warmup_audio_device = [] {};
        deps.verify_installed_models = [] {};
        deps.cleanup_logs = [] {};
        // Runs spawned work before returning, so its effects can be checked as soon as
        // startup_task returns. Work that waits for the test must not come through here: it would
        // block the very call the test is waiting for.
        deps.spawn = [](std::function<void()> task) { task(); };
    }
    void TearDown() override {
        startup::reset_startup_state_for_testing();
        EngineTest::TearDown();
    }

    startup::StartupTaskDeps deps;
    // Atomic because a load that outlasts its cap runs on while the test thread goes on to read
    // the counters.
    std::atomic<int> reloads{0}, inits{0}, autoloads{0}, warmups{0}, idle_watchers{0}, settings_watchers{0};
    bool keyring_ok = true;
    bool keys_in_file = false;
    bool hold_load = false;
    std::promise<void> release_load;
    std::promise<void> load_finished;
};

// Names and payloads of the splash events, in order.
std::vector<std::string> splash_sequence(const EventLog& log) {
    std::vector<std::string> out;
    const auto names = log.names();
    // names() gives the order across event kinds, payloads() one kind at a time. The nth event of
    // a name is paired with the nth payload of that name: the second splash:progress takes
    // progress[1].
    std::size_t status_i = 0, progress_i = 0, ready_i = 0;
    const auto statuses = log.payloads("splash:status");
    const auto progress = log.payloads("splash:progress");
    const auto ready = log.payloads("bv:fully_ready");
    for (const auto& n : names) {
        if (n == "splash:status") out.push_back("status " + statuses[status_i++].dump());
        if (n == "splash:progress") out.push_back("progress " + progress[progress_i++].dump());
        if (n == "bv:fully_ready") out.push_back("ready " + ready[ready_i++].dump());
    }
    return out;
}

TEST_F(StartupTaskTest, SplashStepsInOrderEndingWithFullyReady) {
    set_settings(Json{{"warmup_on_start", true}, {"model_size", "base"}});
    startup::startup_task(deps);
    // Each step is named before its number moves, and bv:fully_ready comes after 100. Comparing
    // the whole list makes a change of order fail even when the same events are sent.
    EXPECT_EQ(splash_sequence(events), (std::vector<std::string>{
                                           R"(status {"key":"splash.init"})",
                                           "progress 10",
                                           R"(status {"key":"splash.loading_model","model":"base"})",
                                           "progress 30",
                                           R"(status {"key":"splash.preparing_audio"})",
                                           "progress 80",
                                           R"(status {"key":"splash.finishing"})",
                                           "progress 90",
                                           R"(status {"key":"splash.ready"})",
                                           "progress 100",
                                           R"(ready {"engine":"whisper-cpp","warmup_performed":true})",
                                       }));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(autoloads, 1);
    EXPECT_EQ(idle_watchers, 1);
    EXPECT_EQ(settings_watchers, 1);
    EXPECT_TRUE(startup::engine_ready());
    EXPECT_EQ(startup::splash_progress(), 100u);
}

TEST_F(StartupTaskTest, WithoutWarmupTheModelStepIsSkipped) {
    set_settings(Json{{"warmup_on_start", false}});
    startup::startup_task(deps);
    // The missing 30 is the model step: with warm-up off, progress goes from 10 straight to 80.
    EXPECT_EQ(events.payloads("splash:progress"), (std::vector<Json>{10, 80, 90, 100}));
    EXPECT_EQ(events.payloads("bv:fully_ready"),
              (std::vector<Json>{{{"engine", "whisper-cpp"}, {"warmup_performed", false}}}));
    EXPECT_EQ(autoloads, 0);
}

TEST_F(StartupTaskTest, SplashModelNameFallsBackToTheEngineName) {
    set_settings(Json{{"warmup_on_start", true}, {"parakeet_model", ""}});
    engine::inference::set_active_engine(engine::inference::EngineKind::Parakeet);
    startup::startup_task(deps);
    // Index 1 is the second status, after splash.init. The splash and bv:fully_ready use different
    // strings for the same engine, so one must not be derived from the other.
    EXPECT_EQ(events.payloads("splash:status")[1], (Json{{"key", "splash.loading_model"}, {"model", "parakeet"}}));
    EXPECT_EQ(events.payloads("bv:fully_ready").back()["engine"], "larkspeech");
}

TEST_F(StartupTaskTest, SlowModelLoadDoesNotHoldTheSplashPastTheCap) {
    set_settings(Json{{"warmup_on_start", true}});
    hold_load = true;
    deps.model_load_cap = 50ms;
    LogCapture logs;
    // release_load is set after this call, so returning at all shows that the 50 ms cap ends the
    // wait; without a cap the test would hang here.
    startup::startup_task(deps);
    EXPECT_EQ(logs.containing("Model load exceeded").size(), 1u);
    EXPECT_EQ(events.payloads("bv:fully_ready").size(), 1u);
    release_load.set_value();
    load_finished.get_future().wait();  // the load ends in the background
    EXPECT_EQ(warmups, 0);  // no background warm-up for this start
}

TEST_F(StartupTaskTest, SplashReadyReplaysTheCurrentState) {
    // Before a start the replay gives progress 0 and no ready event. After a full start it gives
    // 100 and the same ready payload, so a window that begins to listen late still learns that
    // start-up is over.
    startup::on_splash_ready();
    EXPECT_EQ(events.payloads("splash:progress"), (std::vector<Json>{0}));
    EXPECT_TRUE(events.payloads("bv:fully_ready").empty());
    set_settings(Json{{"warmup_on_start", false}});
    startup::startup_task(deps);
    events.clear();
    startup::on_splash_ready();
    EXPECT_EQ(events.payloads("splash:progress"), (std::vector<Json>{100}));
    EXPECT_EQ(events.payloads("bv:fully_ready"),
              (std::vector<Json>{{{"engine", "whisper-cpp"}, {"warmup_performed", false}}}));
}

TEST_F(StartupTaskTest, UnavailableKeyringIsAnnouncedOnlyWhenAKeySitsInTheSettingsFile) {
    struct Case {
        bool keyring_ok, keys_in_file;
        std::size_t notices;
    };
    for (const auto& c : {Case{false, true, 1}, Case{false, false, 0}, Case{true, true, 0}}) {
        SCOPED_TRACE(::testing::Message() << "keyring " << c.keyring_ok << ", keys in file " << c.keys_in_file);
        startup::reset_startup_state_for_testing();
        events.clear();
        keyring_ok = c.keyring_ok;
        keys_in_file = c.keys_in_file;
        LogCapture logs;
        startup::startup_task(deps);
        EXPECT_EQ(events.payloads("bv:keyring_unavailable").size(), c.notices);
        // Told once, as an ordinary set-up rather than a fault.
        EXPECT_EQ(logs.count(log::Level::Info, "OS keyring unavailable — API keys will remain in settings.json"),
                  c.notices);
        // Level values rise with severity, so this rejects warnings and errors from the whole
        // start, not just those about the keyring.
        for (const auto& r : logs.records()) EXPECT_LT(r.level, log::Level::Warn) << r.message;
        EXPECT_EQ(events.payloads("bv:fully_ready").size(), 1u);
    }
}

TEST_F(StartupTaskTest, AnUnwritableDataFolderIsAnnouncedOnceTheWindowsListen) {
    const auto data = make_temp_dir("data");
    platform::sim::SimFileSystem disk;
    // Fails the write probe in the simulated disk. The check runs before start-up, and its result
    // is carried in deps.data_folder until startup_task announces it.
    disk.fail(platform::sim::FsOp::OpenWrite, data / data_paths::kWriteProbe,
              std::make_error_code(std::errc::read_only_file_system));
    deps.data_folder = data_folder_status::check_at_start(disk, {data});
    EXPECT_TRUE(events.payloads(data_folder_status::kDataFolderUnwritableEvent).empty()) << "nothing before start-up";
    startup::startup_task(deps);
    const auto names = events.names();
    const auto told = std::find(names.begin(), names.end(), data_folder_status::kDataFolderUnwritableEvent);
    ASSERT_NE(told, names.end());
    EXPECT_LT(told - names.begin(), std::find(names.begin(), names.end(), "bv:fully_ready") - names.begin());
    EXPECT_EQ(events.payloads(data_folder_status::kDataFolderUnwritableEvent).size(), 1u);
    deps.data_folder = {};
    events.clear();
    startup::startup_task(deps);
    EXPECT_TRUE(events.payloads(data_folder_status::kDataFolderUnwritableEvent).empty()) << "a folder that takes files";
}

// --- the crash-report spool of the previous run ---

class PanicSpoolTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        logs_dir = make_temp_dir("spool");
        commands::crashed_last_run().store(false);
    }
    std::filesystem::path spool() const { return logs_dir / startup::kSpoolFileName; }
    std::filesystem::path held() const { return logs_dir / (std::string(startup::kSpoolFileName) + ".held"); }
    std::filesystem::path logs_dir;
};

TEST_F(PanicSpoolTest, OutcomesByModeAndReportingSetting) {
    const std::string record = R"({"message":"boom","stack":"","ts":1})";
    struct Case {
        const char* what;
        bool e2e;
        bool reporting;
        bool relay;
        bool spool_left, held_left;
        std::size_t flushed;
    };
    const std::vector<Case> cases = {
        {"automated run: held, nothing sent", true, true, true, false, true, 0},
        {"reporting off: held, then both deleted", false, false, true, false, false, 0},
        {"reporting on: handed to the relay", false, true, true, false, true, 1},
        {"reporting on, no relay in this build: stays held", false, true, false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Some rows leave a hold file behind, and its records could mix with those of the next
        // row.
        std::filesystem::remove(held());
        // The extra blank line must not count as a record: the relay row expects exactly 1.
        write_file(spool(), record + "\n\n");
        commands::crashed_last_run().store(false);
        std::vector<std::string> sent;
        startup::SpoolContext ctx{logs_dir, c.e2e, c.reporting, nullptr};
        // Without a relay the callback stays empty, and the record waits in the hold even with
        // reporting on. sent is read right after hold_panic_spool returns, so the callback has to
        // run before that.
        if (c.relay) ctx.flush = [&](const std::vector<std::string>& r, const std::filesystem::path&, bool) { sent = r; };
        startup::hold_panic_spool(ctx);
        EXPECT_TRUE(commands::crashed_last_run().load());
        EXPECT_EQ(std::filesystem::exists(spool()), c.spool_left);
        EXPECT_EQ(std::filesystem::exists(held()), c.held_left);
        EXPECT_EQ(sent.size(), c.flushed);
    }
}

TEST_F(PanicSpoolTest, UnreadableHoldFileIsNeverOverwritten) {
    const std::string garbage = "\xff\xfe not utf-8\n";
    // Bytes 0xff and 0xfe cannot occur in UTF-8, so the hold is unreadable as text. Rewriting it
    // would lose its contents, so the new record stays in the spool and goes to the callback with
    // the unreadable flag set.
    write_file(held(), garbage);
    write_file(spool(), R"({"message":"new"})" "\n");
    LogCapture logs;
    std::vector<std::string> sent;
    bool held_unreadable = false;
    startup::hold_panic_spool({logs_dir, false, true,
                               [&](const std::vector<std::string>& r, const std::filesystem::path&, bool unreadable) {
                                   sent = r;
                                   held_unreadable = unreadable;
                               }});
    EXPECT_EQ(read_file(held()), garbage);
    EXPECT_TRUE(std::filesystem::exists(spool()));  // its records stay for the next launch
    EXPECT_EQ(sent.size(), 1u);                     // and are sent anyway
    EXPECT_TRUE(held_unreadable);
    EXPECT_EQ(logs.containing("is unreadable").size(), 1u);
    EXPECT_EQ(logs.containing("sending anyway").size(), 1u);
}

TEST_F(PanicSpoolTest, SpoolOfOnlyTornLinesStillMeansTheLastRunCrashed) {
    // The process died while appending its one record.
    write_file(spool(), R"({"message":"bo)" "\n");
    // With no whole record there is nothing to keep, so no hold file is made and the spool goes.
    // The crash flag is still set, because the torn line is itself a trace of the crash.
    startup::hold_panic_spool({logs_dir, false, true, nullptr});
    EXPECT_TRUE(commands::crashed_last_run().load());
    EXPECT_FALSE(std::filesystem::exists(spool()));
    EXPECT_FALSE(std::filesystem::exists(held()));
}

// Spool records as the panic hook writes them, with the messages
// `prefix`-`from` on.
std::string spool_records(const std::string& prefix, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        text += R"({"message":")" + prefix + "-" + std::to_string(i) + R"(","stack":"0: 0x55d0c0ffee","ts":"2026-12-26T05:00:00+00:00"})" "\n";
    }
    return text;
}

std::string message_of(const std::string& line) {
    // With exceptions off, a failed parse yields a discarded value that is no object, so a cut
    // line becomes <torn>. A message that is not a string would still throw.
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    return record.is_object() && record.contains("message") ? record["message"].get<std::string>() : "<torn>";
}

TEST_F(PanicSpoolTest, OnlyTheNewestPartOfAnOversizedOrCrowdedSpoolIsRead) {
    const std::size_t cap = engine::error_reporting::kHoldCap;
    const std::string overlong = R"({"message":")" + std::string(startup::kSpoolRecordMaxBytes, 'x') + "\"}\n";
    // Older records past the read's byte bound, with a few new ones after them.
    const std::size_t old_count = startup::kSpoolReadMaxBytes / spool_records("old", 0, 1).size() + 1000;
    struct Case {
        const char* what;
        std::string spool;
        std::size_t sent;
        std::string first, last;
    };
    // The newest cap records are sent. In the first row three of them are new, so cap - 3 old ones
    // remain, starting at old_count - cap + 3. The second row's literals hold for a cap of 200:
    // 5000 - 200 = 4800. In the third the long line is skipped and its neighbours are kept.
    const std::vector<Case> cases = {
        {"larger than the byte bound", spool_records("old", 0, old_count) + spool_records("new", 0, 3), cap,
         "old-" + std::to_string(old_count - cap + 3), "new-2"},
        {"more records than the hold keeps", spool_records("rec", 0, 5000), cap, "rec-4800", "rec-4999"},
        {"a line longer than any record", spool_records("a", 0, 1) + overlong + spool_records("b", 0, 1), 2, "a-0",
         "b-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(held());
        write_file(spool(), c.spool);
        LogCapture logs;
        std::vector<std::string> sent;
        startup::hold_panic_spool(
            {logs_dir, false, true, [&](const std::vector<std::string>& r, const std::filesystem::path&, bool) {
                 sent = r;
             }});
        ASSERT_EQ(sent.size(), c.sent);
        EXPECT_EQ(message_of(sent.front()), c.first);
        EXPECT_EQ(message_of(sent.back()), c.last);
        // A read that starts partway into the file can land inside a record; that cut first line
        // must be dropped, not sent.
        for (const auto& line : sent) EXPECT_NE(message_of(line), "<torn>") << line.substr(0, 80);
        EXPECT_EQ(logs.containing("is read in part").size(), 1u);
        // The spool is free for new reports; the hold holds what was read, no more.
        EXPECT_FALSE(std::filesystem::exists(spool()));
        EXPECT_LE(std::filesystem::file_size(held()), startup::kSpoolReadMaxBytes);
        EXPECT_TRUE(commands::crashed_last_run().load());
    }
}

TEST_F(PanicSpoolTest, ASpoolThatIsNoRegularFileIsLeftUnread) {
    // A pipe at the spool's name: reading it would hold the start-up until
    // someone wrote to it (a regression shows as this test never ending).
    ASSERT_EQ(::mkfifo(spool().c_str(), 0600), 0);
    LogCapture logs;
    startup::hold_panic_spool({logs_dir, false, true, nullptr});
    EXPECT_EQ(logs.containing("is unreadable (not a regular file)").size(), 1u);
    // The pipe is neither read nor removed, and since nothing was learned from it the crash flag
    // stays false.
    EXPECT_TRUE(std::filesystem::is_fifo(spool()));
    EXPECT_FALSE(commands::crashed_last_run().load());
}

TEST_F(PanicSpoolTest, EmptyOrMissingFilesDoNothing) {
    // An absent spool means no crash was recorded: the flag stays false and no empty hold file is
    // created.
    startup::hold_panic_spool({logs_dir, false, true, nullptr});
    EXPECT_FALSE(commands::crashed_last_run().load());
    EXPECT_FALSE(std::filesystem::exists(held()));
}

}  // namespace
}  // namespace brimvale::testing
