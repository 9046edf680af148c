// Running a matched command: window filter, the shared cooldown, counters,
// audit lines and the event; and a whole dictation that is a command.

#include "data/data_paths.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/execution.hpp"
#include "engine/voice_commands/voice_commands_wiring.hpp"
#include "transcription/pipeline_fixture.hpp"
#include "voice_commands/voice_fixture.hpp"
#include "support/eventually.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace brimvale::engine::voice_commands::test {
namespace {

using transcription::test::PipelineFixture;
namespace fs = std::filesystem;

// Parses the audit file of the fixed test date, one JSON object per line. A missing file gives an
// empty list, while a line that is not valid JSON makes json::parse throw and fails the test. A
// test that moves its clock past the UTC day would no longer find its lines here.
std::vector<json> audit_lines() {
    std::vector<json> lines;
    std::ifstream in(data_paths::logs_dir() / "voice-commands.2026-01-15.log");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Reduces the audit lines to their event names, so a test can compare the sequence of outcomes
// without the other fields.
std::vector<std::string> audit_events() {
    std::vector<std::string> out;
    for (const auto& line : audit_lines()) out.push_back(line["event"].get<std::string>());
    return out;
}

// One row of the stats table: how often a command fired, and the wall-clock time of its latest run
// in milliseconds since the epoch.
struct Fire {
    std::int64_t count = 0;
    std::int64_t last = 0;
};
// Looks up the stats row of one command. No row gives nullopt, which is how the tests see that a
// run was not counted. The lock is declared before the statement, so the statement is destroyed
// first and never outlives the lock.
std::optional<Fire> fires(const std::string& id) {
    auto held = history::lock_history_db();
    auto q = held.connection()->prepare("SELECT fire_count, last_fired_at FROM voice_command_stats WHERE command_id = ?1");
    if (!q || !q->bind_all(id)) return std::nullopt;
    auto row = q->step();
    if (!row || !*row) return std::nullopt;
    return Fire{q->column_int64(0), q->column_int64(1)};
}

// The command list holding one command "<id>" said as "tab".
json tab_list(const std::string& id = "tab", const std::string& keys = "Ctrl + Shift + Esc") {
    // The call to json::array keeps the outer level a list. Inside it, brace lists made of pairs
    // that start with a string become objects, while {"tab"} becomes a list holding one phrase.
    return json::array({{{"id", id},
                         {"enabled", true},
                         {"phrases", {{"en", {"tab"}}}},
                         {"action", {{"type", "key"}, {"target", keys}}}}});
}

// Goes through the real parser, so fields that tab_list leaves out get the parser's own defaults.
// If the parser dropped the entry, at(0) would throw instead of handing back a half-made command.
VoiceCommand tab_command(const std::string& id = "tab") { return parse_voice_commands(tab_list(id)).at(0); }

class VoiceExecutionTest : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        // Dropped before and after each test, so that a command list parsed for one test is not
        // matched in another.
        drop_voice_commands_cache();
        // Must follow the base SetUp, because the player is built on the simulated platform's
        // audio output.
        cues_ = std::make_unique<audio::FeedbackPlayer>(*sim_->audio_output);
    }
    void TearDown() override {
        // The player was built on an output that belongs to the simulated platform, so it goes
        // before the base fixture takes that down.
        cues_.reset();
        drop_voice_commands_cache();
        PipelineFixture::TearDown();
    }

    // Runs a command directly, without matching any text, under the settings in force at the call.
    // Two clocks are involved: at is the steady time that the cooldown is measured with, while
    // time_ supplies the wall time for audit lines and stats. A test can therefore step through a
    // cooldown without changing the timestamps.
    void run(const VoiceCommand& command, std::chrono::steady_clock::time_point at,
             std::optional<std::string> title = std::nullopt) {
        execute_voice_command(history::history_db(), *platform_, time_, audit_, *cues_, last_fire_, command, "tab", 0,
                              title, at, SettingsSnapshot::current());
    }

    // The audit log the commands run here write to, fresh for each test.
    audit_log::VoiceAuditLog audit_;
    // What a confirmed command's cue plays on.
    std::unique_ptr<audio::FeedbackPlayer> cues_;
    // The shared cooldown of the commands run directly, fresh for each test.
    LastVoiceCommandFire last_fire_;
    // Declared before time_, which is made from it: members are initialised in the order of their
    // declaration.
    FakeVoiceTime fake_{kNoonUtc, 3h};
    const VoiceCommandTime time_ = fake_.time();
    // A base for offsets such as t0_ + 300ms. Moving fake_ does not change it.
    const std::chrono::steady_clock::time_point t0_{std::chrono::hours(10)};
};

// The default cooldown is the dictation's own setting, not a later change.
TEST_F(VoiceExecutionTest, DefaultCooldownComesFromTheSettingsGiven) {
    const SettingsSnapshot dictation(nlohmann::json{{"voice_commands_cooldown_ms", 5000}});
    execute_voice_command(history::history_db(), *platform_, time_, audit_, *cues_, last_fire_, tab_command("a"),
                          "tab", 0, std::nullopt, t0_, dictation);
    execute_voice_command(history::history_db(), *platform_, time_, audit_, *cues_, last_fire_, tab_command("b"),
                          "tab", 0, std::nullopt, t0_ + 2000ms, dictation);
    const auto lines = audit_lines();
    // The first command leaves two lines, matched and action_success. The second leaves just the
    // skip, since a command held back by the cooldown gets no matched line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["event"], "cooldown_skipped");
    // 5000 ms from the snapshot less the 2000 ms that passed. Under the 1000 ms that applies in
    // the tests without this setting, the second command would have run.
    EXPECT_EQ(lines[2]["remaining_ms"], 3000);
}

// A command that asks for confirmation plays the start cue as the dictation's
// settings say, not as they were changed since: here the settings now would
// play nothing.
TEST_F(VoiceExecutionTest, ConfirmationCueFollowsTheSettingsGiven) {
    set({{"audio_feedback_start_enabled", false}, {"audio_feedback_volume", 100}});
    json list = tab_list();
    list[0]["confirm"] = true;
    const SettingsSnapshot dictation(json{{"audio_feedback_start_enabled", true}, {"audio_feedback_volume", 40}});
    execute_voice_command(history::history_db(), *platform_, time_, audit_, *cues_, last_fire_,
                          parse_voice_commands(list).at(0), "tab", 0, std::nullopt, t0_, dictation);
    // The cue may reach the simulated output after the call has returned, so the test waits for it
    // instead of checking once.
    ASSERT_TRUE(brimvale::test::eventually([&] { return sim_->audio_output->played().size() == 1; }));
    // The snapshot's volume of 40 becomes a gain of 0.4. The current settings, with their volume
    // of 100, must not show through.
    EXPECT_FLOAT_EQ(sim_->audio_output->played()[0].gain, 0.4f);
}

TEST_F(VoiceExecutionTest, OneCooldownServesEveryCommand) {
    run(tab_command("a"), t0_);
    // A different command, 300 ms after the first. It is held back by the cooldown that "a"
    // started, which shows that last_fire_ is not kept per command.
    run(tab_command("b"), t0_ + 300ms);
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["event"], "cooldown_skipped");
    EXPECT_EQ(lines[2]["command_id"], "b");
    // 1000 ms less the 300 ms elapsed.
    EXPECT_EQ(lines[2]["remaining_ms"], 700);
    // A skipped command leaves no stats row and sends no executed event. The audit line is its one
    // trace here.
    EXPECT_FALSE(fires("b"));
    EXPECT_EQ(events("bv:voice_command_executed").size(), 1u);

    run(tab_command("b"), t0_ + 1000ms);  // exactly the cooldown later
    // The end of the cooldown is inclusive: with 0 ms remaining the command runs. It also shows
    // that the attempt at 300 ms did not restart the cooldown, which would then have lasted until
    // 1300 ms.
    EXPECT_EQ(fires("b")->count, 1);
}

TEST_F(VoiceExecutionTest, AShortOwnCooldownIsRaisedToTheMinimum) {
    auto quick = tab_command("q");
    quick.cooldown_ms = 50;
    run(quick, t0_);
    // 60 ms is past the command's own 50 ms but short of the 100 ms minimum, so it is skipped with
    // 100 - 60 = 40 ms remaining. The run at exactly 100 ms goes through.
    run(quick, t0_ + 60ms);
    run(quick, t0_ + 100ms);
    EXPECT_THAT(audit_events(), ::testing::ElementsAre("matched", "action_success", "cooldown_skipped", "matched",
                                                       "action_success"));
    EXPECT_EQ(audit_lines()[2]["remaining_ms"], 40);
    EXPECT_EQ(fires("q")->count, 2);
}

TEST_F(VoiceExecutionTest, AFailedActionStartsNoCooldownAndIsNotCounted) {
    auto broken = tab_command("broken");
    // Set on the parsed command, so the bad combination is met when the action runs and not while
    // the list is parsed.
    broken.action.target = "ctrl+.";
    run(broken, t0_);
    // Just 1 ms later, yet the command reaches its action again. Had the failure started a
    // cooldown, the third audit line would be cooldown_skipped.
    run(broken, t0_ + 1ms);
    EXPECT_THAT(audit_events(), ::testing::ElementsAre("matched", "action_error", "matched", "action_error"));
    EXPECT_EQ(audit_lines()[1]["error"], "voice_commands: unparseable key combo \"ctrl+.\"");
    EXPECT_FALSE(fires("broken"));
    const auto executed = events("bv:voice_command_executed");
    ASSERT_EQ(executed.size(), 2u);
    // A failed command still sends its event, with success false and the same error text as the
    // audit line. JSON objects compare without regard to key order, but a missing or extra key
    // would fail.
    EXPECT_EQ(executed[0].payload, (json{{"action_kind", "key"},
                                         {"action_target", "ctrl+."},
                                         {"command_id", "broken"},
                                         {"error", "voice_commands: unparseable key combo \"ctrl+.\""},
                                         {"phrase", "tab"},
                                         {"success", false}}));
}

TEST_F(VoiceExecutionTest, TheAppsFilterComparesTheLowerCasedTitle) {
    auto in_word = tab_command("w");
    // The filter entry has a capital while the matching title below is all lower case, so the
    // entry must be lower-cased for the comparison too.
    in_word.apps = {"Word"};
    // With no known title the filter can't be met, so the command is blocked and the title is
    // logged as an empty string.
    run(in_word, t0_, std::nullopt);
    run(in_word, t0_, std::string("notes — writer"));
    auto only_empty = tab_command("e");
    // An empty entry matches no window, although an empty text is contained in any title. Nor does
    // a list holding just that entry count as having no filter.
    only_empty.apps = {""};
    run(only_empty, t0_, std::string("anything"));
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line["event"], "app_filter_blocked");
    EXPECT_EQ(lines[0]["foreground_title"], "");
    EXPECT_TRUE(events("bv:voice_command_executed").empty());

    // Runs at the same instant as the blocked attempts and succeeds, so being blocked starts no
    // cooldown.
    run(in_word, t0_, std::string("report.docx - word"));
    EXPECT_EQ(audit_lines().back()["event"], "action_success");
}

TEST_F(VoiceExecutionTest, AnEmptyIdRunsButIsNotCountedAndFiresAreUpserted) {
    run(tab_command(""), t0_);
    EXPECT_EQ(audit_events().back(), "action_success");
    {
        // The inner block releases the database lock before the next run has to record its stats.
        auto held = history::lock_history_db();
        auto n = held.connection()->prepare("SELECT COUNT(*) FROM voice_command_stats");
        ASSERT_TRUE(n && *n->step());
        EXPECT_EQ(n->column_int64(0), 0);
    }
    // The run with the empty id started the shared cooldown at t0_, so this one is placed two
    // seconds later to clear it.
    run(tab_command("t"), t0_ + 2s);
    fake_.sleep(5s);
    run(tab_command("t"), t0_ + 4s);
    EXPECT_EQ(fires("t")->count, 2);
    // The stored time follows the wall clock, which moved by 5 s, and not the 2 s between the
    // steady times of the two runs. The count of 2 in the row shows that the second run updated
    // it.
    EXPECT_EQ(fires("t")->last, std::chrono::duration_cast<std::chrono::milliseconds>(fake_.wall().time_since_epoch()).count());
}

TEST_F(VoiceExecutionTest, AuditFormsHideQueriesUserInformationAndClipboardTexts) {
    // The number in brackets is the length of the whole original text, hidden parts included: the
    // first link has 42 characters, though far fewer are shown. User information is dropped
    // without a mark, while a cut query or fragment leaves the ellipsis and the length. Clipboard
    // texts show at most eight characters and carry the length even when nothing was cut. Lengths
    // count characters, not bytes: the Cyrillic word is 6 characters but 12 bytes in UTF-8.
    const std::vector<std::pair<Action, std::string>> cases = {
        {Action{ActionKind::Url, "https://user:pw@example.com/a?token=secret"}, "https://example.com/a…[42 chars]"},
        {Action{ActionKind::Url, "https://user@example.com/a"}, "https://example.com/a"},
        {Action{ActionKind::Url, "example.com/#frag"}, "example.com/…[17 chars]"},
        {Action{ActionKind::Clipboard, "Kind regards, Anna!!"}, "Kind reg…[20 chars]"},
        {Action{ActionKind::Clipboard, "Привет"}, "Привет…[6 chars]"},
        {Action{ActionKind::Key, "ctrl+c"}, "ctrl+c"},
    };
    for (const auto& [action, form] : cases) EXPECT_EQ(audit_target_form(action), form) << action.target;
}

TEST_F(VoiceExecutionTest, MissingDatabaseOnlyWarns) {
    (void)history::take_history_db();
    brimvale::testing::LogCapture logs;
    run(tab_command("t"), t0_);
    EXPECT_EQ(logs.count(log::Level::Warn, "voice_commands: failed to record stats: History DB not initialized"), 1u);
    // Stats are secondary: the action has already run, so the event still reports success when the
    // count can't be stored.
    ASSERT_EQ(events("bv:voice_command_executed").size(), 1u);
    EXPECT_EQ(events("bv:voice_command_executed")[0].payload["success"], true);
    // Puts a database back in place of the one taken above, so that the fixture is torn down with
    // one open, as it was set up.
    auto reopened = history::init_history_db(history::history_db(), history::HistoryDbInit{scratch_ / "history.db", {}});
    ASSERT_TRUE(reopened);
}

// A dictation recognised as a command runs it instead of being inserted.
TEST_F(VoiceExecutionTest, ADictatedCommandRunsAndEndsTheDictation) {
    // No LastVoiceCommandFire is passed in, so the matcher keeps its own cooldown, apart from
    // last_fire_.
    services_.delivery.voice_commands = make_pipeline_matcher(history::history_db(), *platform_, time_, audit_, *cues_);
    set({{"voice_commands_enabled", true}, {"voice_commands_list", tab_list()}});
    // Empties the recorded input, so the count of key events below covers this dictation alone.
    sim_->input->clear_events();
    const auto outcome = delivery::deliver(services_.delivery_context(), brimvale::testing::dictation_now(),
                                                      whisper_result("Ziviz, tab."), "Transcription", 1.0f);
    EXPECT_EQ(outcome.kind, delivery::DeliveryKind::Consumed);

    const auto executed = events("bv:voice_command_executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].payload, (json{{"action_kind", "key"},
                                         {"action_target", "Ctrl + Shift + Esc"},
                                         {"command_id", "tab"},
                                         {"error", nullptr},
                                         {"phrase", "tab"},
                                         {"success", true}}));
    const auto completed = events("bv:transcription_completed");
    ASSERT_EQ(completed.size(), 1u);
    // The dictation counts as cancelled with no text even though the command succeeded. The reason
    // field tells this apart from a dictation the user gave up.
    EXPECT_EQ(completed[0].payload, (json{{"text", ""}, {"cancelled", true}, {"reason", "voice_command"}}));
    EXPECT_TRUE(insertions().empty());
    EXPECT_EQ(fires("tab")->count, 1);
    // Three keys, with one press and one release for each: 3 × 2 = 6.
    EXPECT_EQ(sim_->input->events().size(), 6u);

    // Reads the lines as text because audit_lines would lose the field order: parsed JSON objects
    // keep their keys sorted, and the point here is that ts and event come first.
    const auto raw = [] {
        std::ifstream in(data_paths::logs_dir() / "voice-commands.2026-01-15.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_THAT(raw[0], ::testing::StartsWith(R"({"ts":"2026-01-15T15:00:00.000+03:00","event":"matched",)"));
    EXPECT_THAT(raw[1], ::testing::StartsWith(R"({"ts":"2026-01-15T15:00:00.000+03:00","event":"action_success",)"));

    // With the audit log switched off nothing more is written.
    set({{"voice_commands_audit_log_enabled", false}});
    // A fresh matcher: its cooldown has not started.
    services_.delivery.voice_commands = make_pipeline_matcher(history::history_db(), *platform_, time_, audit_, *cues_);
    (void)delivery::deliver(services_.delivery_context(), brimvale::testing::dictation_now(),
                                       whisper_result("Ziviz tab"), "Transcription", 1.0f);
    // The total over both dictations. The second command still ran, so the setting silences the
    // log and not the command.
    EXPECT_EQ(events("bv:voice_command_executed").size(), 2u);
    EXPECT_EQ(audit_lines().size(), 2u);
}

TEST_F(VoiceExecutionTest, UnknownCommandsAreAuditedAndInsertedAsText) {
    services_.delivery.voice_commands = make_pipeline_matcher(history::history_db(), *platform_, time_, audit_, *cues_);
    set({{"voice_commands_enabled", true}, {"voice_commands_list", tab_list("tab", "tab")}});
    // The prefix is recognised but no command matches the rest, so the words are kept as ordinary
    // text instead of being swallowed.
    const auto outcome = delivery::deliver(services_.delivery_context(), brimvale::testing::dictation_now(),
        recognition_result::TranscriptionResult{"Ziviz make tea", json::array(), "auto"}, "Transcription", 1.0f);
    EXPECT_EQ(outcome.kind, delivery::DeliveryKind::Delivered);
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "unknown");
    // The tail is what follows the prefix, without the prefix itself.
    EXPECT_EQ(lines[0]["normalised_tail"], "make tea");
    EXPECT_EQ(lines[0]["language"], "en");  // the attempt that answered, not "auto"

    (void)delivery::deliver(services_.delivery_context(), brimvale::testing::dictation_now(), whisper_result("Ziviz!"),
                                       "Transcription", 1.0f);
    // With nothing after the prefix but punctuation, the event is prefix_only and carries no tail.
    // Comparing the whole object rules out an extra field, and the time is unchanged because fake_
    // was not moved.
    EXPECT_EQ(audit_lines().back(), (json{{"ts", "2026-01-15T15:00:00.000+03:00"}, {"event", "prefix_only"}, {"language", "en"}}));
}

}  // namespace
}  // namespace brimvale::engine::voice_commands::test
