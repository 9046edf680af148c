#include "engine/error_reporting/relay.hpp"

#include "api_engines/fake_service.hpp"
#include "command_surface/command_test_support.hpp"
#include "engine/diagnostics/feedback.hpp"
#include "engine/error_reporting/error_report_builder.hpp"
#include "engine/error_reporting/report_rate_limiter.hpp"
#include "engine/error_reporting/spool_flush.hpp"
#include "engine/utility_commands/utility_commands.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "platform/sim/sim_platform.hpp"
#include "startup/panic_spool.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/model_fakes.hpp"
#include "support/history_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brimvale::testing {
namespace {

namespace er = engine::error_reporting;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStoredKey = "sk-test-Zq9vWm2Lr8Tt5Yy1";

TEST(ReportRateLimiter, OnePerKeyAndTwentyPerWindow) {
    er::ReportRateLimiter::Clock::time_point now{};
    er::ReportRateLimiter limiter([&now] { return now; });

    EXPECT_EQ(limiter.check("app_error:engine:a"), er::RateDecision::Pass);
    now += 299s;
    EXPECT_EQ(limiter.check("app_error:engine:a"), er::RateDecision::SameKey);
    now += 1s;
    EXPECT_EQ(limiter.check("app_error:engine:a"), er::RateDecision::Pass);  // 2 in the window

    // Refusals for the same key do not count in the window.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.check("app_error:engine:a"), er::RateDecision::SameKey);
    for (int i = 3; i <= 20; ++i) {
        EXPECT_EQ(limiter.check("k" + std::to_string(i)), er::RateDecision::Pass) << i;
    }
    EXPECT_EQ(limiter.check("k21"), er::RateDecision::WindowFull);
    // The refused key was not recorded: in a new window it passes at once.
    now = er::ReportRateLimiter::Clock::time_point{} + er::kReportWindow;
    EXPECT_EQ(limiter.check("k21"), er::RateDecision::Pass);
    EXPECT_EQ(limiter.check("k20"), er::RateDecision::Pass);  // recorded more than 300 s ago
}

TEST(RelayBase, OnlyHttpsOrLoopbackHttpMayCarryReports) {
    struct Row {
        std::optional<std::string> environment;
        std::string expected;
        bool refused;
    };
    const std::string built_in = "https://built-in.example";
    const std::vector<Row> rows = {
        {std::nullopt, built_in, false},
        {"", built_in, false},
        {"https://relay.example/", "https://relay.example/", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"http://localhost:9/", "http://localhost:9/", false},
        {"http://relay.example", built_in, true},
        {"ftp://relay.example", built_in, true},
        {"not a url", built_in, true},
    };
    for (const auto& row : rows) {
        bool refused = false;
        EXPECT_EQ(er::choose_relay_base(row.environment, built_in, [&](std::string_view) { refused = true; }),
                  row.expected)
            << row.environment.value_or("(unset)");
        EXPECT_EQ(refused, row.refused) << row.environment.value_or("(unset)");
    }
}

TEST(LogTail, KeepsTheLastWarningAndErrorLinesOfTheNewestLog) {
    const fs::path logs = make_temp_dir("log-tail");
    std::string text;
    for (int i = 0; i < 500; ++i) text += (i % 2 ? "INFO fine " : "WARN odd ") + std::to_string(i) + "\n";
    text += "ERROR at /home/alice/x with https://u:p@h/ key sk-tail-0123456789\n";
    std::ofstream(logs / "shell.log") << text;
    std::ofstream(logs / "other.log") << "ERROR not ours\n";
    const auto tail = er::collect_log_tail(logs, {"sk-tail-0123456789"});
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->size(), er::kLogTailKeptLines);
    EXPECT_EQ(tail->back(), "ERROR at /home/[user]/x with https://[redacted]@h/ key [redacted]");
    EXPECT_EQ(tail->front(), "WARN odd 402");
    EXPECT_FALSE(er::collect_log_tail(logs / "missing", {}).has_value());
}

TEST(SpoolHash, SipHashMatchesTheReferenceAndKeysRecordsByMessage) {
    // The reference vectors of SipHash-2-4 (key 00..0f; messages of 0 and 15
    // bytes 00, 01, …) check the rounds; the spool uses 1 and 3 of them.
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    EXPECT_EQ(er::siphash(k0, k1, 2, 4, ""), 0x726fdb47dd0e0e31ull);
    std::string fifteen;
    for (char c = 0; c < 15; ++c) fifteen.push_back(c);
    EXPECT_EQ(er::siphash(k0, k1, 2, 4, fifteen), 0xa129ca6149be45e5ull);

    const auto a = er::spool_message_hash("boom");
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, er::spool_message_hash("boom"));
    EXPECT_NE(a, er::spool_message_hash("boom2"));
    EXPECT_EQ(a, fmt::format("{:016x}", er::siphash(0, 0, 1, 3, std::string("boom") + '\xff')));
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string record(int n, const std::string& message = "") {
    return Json{{"message", message.empty() ? "crash " + std::to_string(n) : message}, {"stack", "s"},
                {"ts", "2026-01-0" + std::to_string(n % 9 + 1) + "T00:00:00+00:00"}}
        .dump();
}

TEST(SpoolHold, TheHoldKeepsTheNewestTwoHundred) {
    const fs::path logs = make_temp_dir("spool-cap");
    const fs::path spool = logs / startup::kSpoolFileName;
    const fs::path held = logs / (std::string(startup::kSpoolFileName) + startup::kHeldSuffix);
    std::vector<std::string> lines;
    for (int i = 0; i < 250; ++i) lines.push_back(record(i));
    {
        std::ofstream out(spool);
        for (const auto& l : lines) out << l << "\n";
    }
    LogCapture logs_seen;
    ASSERT_TRUE(startup::hold_spool_records(held, spool, true, true, {}, lines));
    EXPECT_FALSE(fs::exists(spool));
    const auto kept = read_lines(held);
    ASSERT_EQ(kept.size(), er::kHoldCap);
    EXPECT_EQ(kept.front(), lines[50]);
    EXPECT_EQ(kept.back(), lines[249]);
    EXPECT_EQ(logs_seen.containing("panic spool: 50 oldest record(s) dropped \u2014 the hold is capped at 200").size(),
              1u);
}

class SpoolFlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_cache::reset_for_testing();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        held = make_temp_dir("spool-flush") / "pending-reports.jsonl.held";
        services.rate_limited = [this](const std::string& key) { return limiter.check(key); };
        services.send = [this](const Json& report) {
            sent.push_back(report);
            return accept;
        };
        services.automated_run = [this] { return automated; };
    }
    er::SpoolFlushResult flush(const std::vector<std::string>& lines, bool held_unreadable = false) {
        {
            std::ofstream out(held);
            for (const auto& l : lines) out << l << "\n";
        }
        return er::flush_panic_spool(lines, held, held_unreadable, services);
    }
    std::shared_ptr<platform::sim::SimPlatform> sim;
    fs::path held;
    er::ReportRateLimiter limiter{[] { return er::ReportRateLimiter::Clock::time_point{}; }};
    er::SpoolFlushServices services;
    std::vector<Json> sent;
    bool accept = true;
    bool automated = false;
};

TEST_F(SpoolFlushTest, IdenticalCrashesSendOnceAndMalformedLinesAreDropped) {
    LogCapture logs;
    const auto same = record(1, "panicked at a.cpp:1:1");
    const auto result = flush({same, same, "{torn", same, Json{{"message", "other"}}.dump()});
    EXPECT_EQ(result.sent, 2u);
    EXPECT_EQ(result.dropped, 3u);
    EXPECT_TRUE(result.remaining.empty());
    EXPECT_FALSE(fs::exists(held));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("kind"), "panic");
    EXPECT_EQ(sent[0].at("code"), "panic");
    EXPECT_EQ(sent[0].at("area"), "backend");
    EXPECT_EQ(sent[0].at("ts"), "2026-01-02T00:00:00+00:00");  // the record's own time
    EXPECT_TRUE(sent[1].at("ts").get<std::string>().ends_with("+00:00"));  // none: the report's
    EXPECT_EQ(logs.containing("panic spool: 2 sent, 3 dropped, spool cleared").size(), 1u);
}

TEST_F(SpoolFlushTest, ARefusingRelayKeepsEveryRecord) {
    accept = false;
    const std::vector<std::string> lines = {record(1), record(2), record(3)};
    LogCapture logs;
    const auto result = flush(lines);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(result.remaining, lines);
    EXPECT_EQ(read_lines(held), lines);
    EXPECT_EQ(logs.containing("panic spool: 0 sent, 0 dropped, 3 kept for the next run").size(), 1u);
}

TEST_F(SpoolFlushTest, DeliveredRecordsLeaveTheHoldOneByOne) {
    // The relay accepts the first and refuses the second: only the second stays.
    int calls = 0;
    services.send = [&](const Json&) { return ++calls == 1; };
    const auto result = flush({record(1), record(2)});
    EXPECT_EQ(result.sent, 1u);
    EXPECT_EQ(read_lines(held), std::vector<std::string>{record(2)});
}

TEST_F(SpoolFlushTest, AnAutomatedRunOrAFullWindowKeepsRecords) {
    automated = true;
    EXPECT_EQ(flush({record(1), record(2)}).remaining.size(), 2u);
    EXPECT_TRUE(sent.empty());

    automated = false;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(limiter.check("fill" + std::to_string(i)), er::RateDecision::Pass);
    const auto result = flush({record(3)});
    EXPECT_EQ(result.remaining, std::vector<std::string>{record(3)});
    EXPECT_TRUE(sent.empty());
}

TEST_F(SpoolFlushTest, AnUnreadableHoldIsNeverWritten) {
    const std::string garbage = "\xff\xfe not utf-8\n";
    std::ofstream(held) << garbage;
    LogCapture logs;
    const auto result = er::flush_panic_spool({record(1), record(1)}, held, true, services);
    EXPECT_EQ(result.sent, 1u);
    EXPECT_FALSE(result.written);
    std::ifstream in(held, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), garbage);
    EXPECT_EQ(logs.containing("could not be written, so delivered records may be resent next launch").size(), 1u);
}

class RelayTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        ASSERT_TRUE(relay.listening());
        relay.answer("POST", "/bv/report", 204, "");
        relay.answer("POST", "/bv/feedback", 200, "{}");
        ::setenv(er::kRelayUrlVariable, (relay.origin() + "/").c_str(), 1);
        platform::install_platform(platform::sim::make_sim_platform(&sim, {.realtime_audio = false}));
        settings_cache::apply_setting_overrides({{"error_reporting_enabled", true}, {"openai_api_key", kStoredKey}});
        engine::utility_commands::register_utility_commands(
            handlers_, neutral_model_backend(), engine::history::history_db(), engine::audio::recorder(), hotkeys_,
            engine::voice_commands::machine_voice_command_time(), [] { return false; });
        er::install_error_relay();
    }
    void TearDown() override {
        ::unsetenv(er::kRelayUrlVariable);
        platform::install_file_system(nullptr);
        EngineCommandTest::TearDown();
    }
    // The push-to-talk diagnostics the attached summary reads.
    hotkeys::HotkeyState hotkeys_;
    // The requests to `path` once `count` have arrived (or the wait ran out).
    std::vector<RecordedRequest> wait_for(const std::string& path, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<RecordedRequest> found;
        do {
            found.clear();
            for (auto& r : relay.requests()) {
                if (r.path == path) found.push_back(std::move(r));
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return found;
    }
    void expect_no_secret_sent() {
        for (const auto& r : relay.requests()) {
            EXPECT_EQ(r.body.find(kStoredKey), std::string::npos) << r.body.substr(0, 2000);
            EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body.substr(0, 2000);
        }
    }
    FakeService relay;
    std::shared_ptr<platform::sim::SimPlatform> sim;
};

TEST_F(RelayTest, AFailedCommandIsReportedOnceAndTheFrontendErrorIsRedacted) {
    const fs::path target = make_temp_dir("relay-export") / "d.md";
    auto fs_sim = std::make_shared<platform::sim::SimFileSystem>();
    fs_sim->fail(platform::sim::FsOp::OpenWrite, target, std::make_error_code(std::errc::no_space_on_device));
    platform::install_file_system(fs_sim);
    ASSERT_FALSE(run_engine_command("export_diagnostics", Json{{"path", target.string()}}).has_value());
    ASSERT_FALSE(run_engine_command("export_diagnostics", Json{{"path", target.string()}}).has_value());

    ASSERT_TRUE(run_engine_command("report_frontend_error",
                                   Json{{"message", std::string("open \"my secret file\" at /home/alice/docs key ") +
                                                        kStoredKey + " via https://bob:hunter2@x.example/"}})
                    .has_value());
    const auto frontend = wait_for("/bv/report", 2);
    ASSERT_EQ(frontend.size(), 2u);
    std::this_thread::sleep_for(200ms);  // room for a wrongly sent third report
    EXPECT_EQ(wait_for("/bv/report", 2).size(), 2u);

    std::optional<Json> app_error, js;
    for (const auto& r : frontend) {
        EXPECT_EQ(r.header("X-BV-Key").size(), 48u);
        const auto body = Json::parse(r.body);
        EXPECT_EQ(r.body, body.dump()) << "keys are not in ascending order";
        (body.at("kind") == "app_error" ? app_error : js) = body;
    }
    ASSERT_TRUE(app_error && js);
    EXPECT_EQ(app_error->at("code"), "engine");
    EXPECT_EQ(app_error->at("area"), "export_diagnostics");
    EXPECT_TRUE(app_error->at("ts").get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(app_error->at("stack"), nullptr);
    EXPECT_EQ(app_error->at("engine"), "whisper-cpp");
    EXPECT_EQ(app_error->at("app_version"), "0.1.0");
    EXPECT_EQ(js->at("code"), "js");
    EXPECT_EQ(js->at("area"), "frontend");
    EXPECT_EQ(js->at("message"), "open [redacted] at /home/[user]/docs key [redacted] via https://[redacted]@x.example/");
    expect_no_secret_sent();
}

TEST_F(RelayTest, NothingIsSentInTheAutomatedRunOrWithReportingOff) {
    settings_cache::apply_setting_overrides({{"error_reporting_enabled", false}});
    (void)run_engine_command("report_frontend_error", Json{{"message", "x"}, {"area", "off"}});
    settings_cache::apply_setting_overrides({{"error_reporting_enabled", true}});
    settings_cache::set_e2e_mode(true);
    (void)run_engine_command("report_frontend_error", Json{{"message", "x"}, {"area", "e2e"}});
    EXPECT_FALSE(er::send_error_report(relay.origin(), er::kReportPath, Json::object()));
    settings_cache::set_e2e_mode(false);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayTest, SendCountsOnly2xxAsDelivered) {
    relay.answer("POST", "/bv/x400", 400, "");
    relay.answer("POST", "/bv/x500", 500, "");
    EXPECT_TRUE(er::send_error_report(relay.origin() + "//", "/bv/report", Json::object()));
    EXPECT_FALSE(er::send_error_report(relay.origin(), "/bv/x400", Json::object()));
    EXPECT_FALSE(er::send_error_report(relay.origin(), "/bv/x500", Json::object()));
    EXPECT_FALSE(er::send_error_report("http://127.0.0.1:1", "/bv/report", Json::object()));
}

TEST_F(RelayTest, FeedbackIsCutAndItsRefusalsHaveReasons) {
    const std::string long_message = std::string(4990, 'a') + kStoredKey;
    EXPECT_EQ(engine::diagnostics::send_feedback(neutral_model_backend(), hotkeys_,
                  Json{{"message", long_message}, {"attach_diagnostics", false}, {"contact", "me@example.com"}}),
              (Json{{"sent", true}}));
    const auto sent = wait_for("/bv/feedback", 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Json::parse(sent[0].body);
    EXPECT_EQ(sent[0].body, body.dump());
    EXPECT_EQ(body.at("message"), std::string(4000, 'a') + "\u2026");
    EXPECT_EQ(body.at("diagnostics"), nullptr);
    EXPECT_EQ(body.at("category"), "question");
    EXPECT_EQ(body.at("contact"), "me@example.com");
    EXPECT_EQ(body.at("screenshot_b64"), nullptr);

    EXPECT_EQ(engine::diagnostics::send_feedback(neutral_model_backend(), hotkeys_, Json{{"message", "   "}}),
              (Json{{"reason", "empty"}, {"sent", false}}));
    EXPECT_FALSE(engine::diagnostics::send_feedback(neutral_model_backend(), hotkeys_, Json{{"message", 5}}))
        << "a message that is not text is refused";
    settings_cache::set_e2e_mode(true);
    EXPECT_EQ(engine::diagnostics::send_feedback(neutral_model_backend(), hotkeys_, Json{{"message", "hi"}}),
              (Json{{"reason", "suppressed_debug_or_automated_run"}, {"sent", false}}));
    settings_cache::set_e2e_mode(false);
    ::setenv(er::kRelayUrlVariable, "http://relay.example", 1);  // refused: cleartext to another machine
    EXPECT_EQ(engine::diagnostics::send_feedback(neutral_model_backend(), hotkeys_, Json{{"message", "hi"}}),
              (Json{{"reason", "relay_not_configured"}, {"sent", false}}));
    EXPECT_EQ(wait_for("/bv/feedback", 1).size(), 1u);
}

TEST_F(RelayTest, FeedbackBodyAttachesDiagnosticsAndCapsTheScreenshot) {
    const auto attached = engine::diagnostics::build_feedback_body(neutral_model_backend(), hotkeys_,
        Json{{"message", "hi"}, {"screenshot_b64", std::string(engine::diagnostics::kScreenshotMaxBytes, 'A')}});
    EXPECT_TRUE(attached.at("diagnostics").at("settings_summary").get<std::string>().starts_with(
        "**Brimvale diagnostics**\n"));
    EXPECT_EQ(attached.at("diagnostics").at("engine"), "whisper-cpp");
    EXPECT_EQ(attached.at("screenshot_b64").get<std::string>().size(), engine::diagnostics::kScreenshotMaxBytes);
    const auto oversized = engine::diagnostics::build_feedback_body(neutral_model_backend(), hotkeys_,
        Json{{"message", "hi"}, {"screenshot_b64", std::string(engine::diagnostics::kScreenshotMaxBytes + 1, 'A')}});
    EXPECT_EQ(oversized.at("screenshot_b64"), nullptr);
}

}  // namespace
}  // namespace brimvale::testing
