/*
 * Checks how a dictated phrase is either consumed as a voice command or left to go on as ordinary
 * text. A test hands run_voice_command_gate the phrase, its settings, a FakeMatcher and a callback
 * that supplies the window title. The fake keeps every question, audit event and execution it
 * receives, so a test can tell a gate that stepped aside early from one that asked and got no
 * command. The first tests cover the conditions that stop the gate before matching, and the later
 * ones fix the matcher's outcome and check what follows from it.
 */
#include "engine/voice_commands/dictation_gate.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::voice_commands {
namespace {

using testing::LogCapture;

constexpr auto kTarget = "brimvale_lib::engine::voice_commands";

// Answers a fixed outcome and records what the gate asked of it.
class FakeMatcher : public VoiceCommandMatcher {
public:
    // The tail goes into every match whatever its kind; the gate is expected to use it as the
    // command text of the unknown-command audit.
    explicit FakeMatcher(VoiceCommandMatchKind kind, std::string tail = {}) : kind_(kind), tail_(std::move(tail)) {}

    // Copies both views into strings, because the records are read after the gate has returned.
    VoiceCommandMatch match(std::string_view text, std::string_view language, const SettingsSnapshot&) override {
        matched.push_back({std::string(text), std::string(language)});
        VoiceCommandMatch m{kind_, tail_, nullptr};
        if (kind_ == VoiceCommandMatchKind::Matched) {
            // Matching alone records nothing here: an entry appears only when the gate calls
            // execute. The callback captures this, so the fake must outlive the match it returned.
            m.execute = [this](const std::optional<std::string>& title, std::chrono::steady_clock::time_point) {
                executed_with_title.push_back(title);
            };
        }
        return m;
    }
    void write_audit(const audit_log::VoiceAuditEvent& event) override { audits.push_back(event); }

    std::vector<std::pair<std::string, std::string>> matched;
    std::vector<std::optional<std::string>> executed_with_title;
    std::vector<audit_log::VoiceAuditEvent> audits;

private:
    VoiceCommandMatchKind kind_;
    std::string tail_;
};

// Turns on the one switch that is off by default. The pause during calls stays at its default,
// which the call-window cases rely on being on.
VoiceCommandGateSettings enabled_settings() {
    VoiceCommandGateSettings s;
    s.voice_commands_enabled = true;
    return s;
}

TEST(VoiceCommandGate, DecidesWhetherTheMatcherIsAsked) {
    struct Case {
        const char* name;
        VoiceCommandGateSettings settings;
        std::string title;
        std::optional<float> no_speech_prob;
        bool asked;
    };
    // Applies one change to a fresh copy of the enabled settings, so the cases cannot influence
    // each other.
    auto with = [](auto change) {
        auto s = enabled_settings();
        change(s);
        return s;
    };
    // The first pattern must match after trimming and without regard to case, so it blocks "My
    // secret vault - Editor". The blank elements would be found in any title if they were searched
    // for as they stand, and 42 is not a string; all three must be skipped.
    const auto blacklist = nlohmann::json::array({"  Secret VAULT  ", "", "   ", 42});
    // The silence limit itself still passes: 0.61 keeps the matcher from being asked, 0.6 does
    // not.
    const std::vector<Case> cases = {
        {"disabled", VoiceCommandGateSettings{}, "", std::nullopt, false},
        {"test mode", with([](auto& s) { s.voice_commands_test_mode = true; }), "", std::nullopt, false},
        {"call window in any case", enabled_settings(), "Zoom Meeting - Standup", std::nullopt, false},
        {"call window with the pause off",
         with([](auto& s) { s.voice_commands_auto_pause_in_calls = false; }), "Zoom Meeting", std::nullopt, true},
        {"blacklisted title", with([&](auto& s) { s.voice_commands_window_blacklist = blacklist; }),
         "My secret vault - Editor", std::nullopt, false},
        {"blank and non-string elements block nothing",
         with([&](auto& s) { s.voice_commands_window_blacklist = blacklist; }), "Editor", std::nullopt, true},
        {"blacklist that is not an array",
         with([](auto& s) { s.voice_commands_window_blacklist = "editor"; }), "Editor", std::nullopt, true},
        {"no window known: matching still runs", with([&](auto& s) { s.voice_commands_window_blacklist = blacklist; }),
         "", std::nullopt, true},
        {"probable silence", enabled_settings(), "", 0.61f, false},
        {"no-speech probability at the limit", enabled_settings(), "", 0.6f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMatcher matcher(VoiceCommandMatchKind::NoPrefix);
        const auto decision = run_voice_command_gate({"компьютер открой блокнот", "ru", c.no_speech_prob}, c.settings,
                                                     matcher, [&] { return c.title; });
        // NoPrefix gives NotConsumed as well, so the decision is the same on both paths; the
        // number of recorded match calls is what tells them apart.
        EXPECT_EQ(decision, GateDecision::NotConsumed);
        EXPECT_EQ(matcher.matched.size(), c.asked ? 1u : 0u);
    }
}

TEST(VoiceCommandGate, LogsWhyItStepsAside) {
    LogCapture logs;
    FakeMatcher matcher(VoiceCommandMatchKind::Matched);
    // The title is compared and logged in lower case, hence "zoom meeting" in the expected line.
    run_voice_command_gate({"x", "en", std::nullopt}, enabled_settings(), matcher, [] { return "ZOOM MEETING"; });
    EXPECT_TRUE(logs.has(log::Level::Debug, kTarget, "voice_commands: paused \u2014 in call window (zoom meeting)"));

    auto s = enabled_settings();
    // This pattern has outer whitespace and inner quotes. It is trimmed and lower-cased for the
    // comparison with the title, but logged as it was configured, quoted and with the quotes and
    // the tab escaped.
    s.voice_commands_window_blacklist = nlohmann::json::array({" \"Vault\"\t"});
    run_voice_command_gate({"x", "en", std::nullopt}, s, matcher, [] { return "my \"vault\""; });
    EXPECT_TRUE(logs.has(log::Level::Debug, kTarget,
                         "voice_commands: blocked by window blacklist pattern \" \\\"Vault\\\"\\t\""));
    // One matcher served both calls, so this covers the call window and the blacklist together.
    EXPECT_TRUE(matcher.matched.empty());
}

TEST(VoiceCommandGate, ActsOnEachOutcome) {
    struct Case {
        VoiceCommandMatchKind kind;
        GateDecision decision;
        std::optional<audit_log::VoiceAuditEvent> audit;
        bool executed;
    };
    // A bare prefix is consumed, so it does not end up in the text, while an unknown command is
    // audited and still goes on as dictation. A matched command is executed and the gate writes no
    // audit event of its own for it.
    const std::vector<Case> cases = {
        {VoiceCommandMatchKind::NoPrefix, GateDecision::NotConsumed, std::nullopt, false},
        {VoiceCommandMatchKind::Nothing, GateDecision::NotConsumed, std::nullopt, false},
        {VoiceCommandMatchKind::PrefixOnly, GateDecision::Consumed,
         audit_log::AuditPrefixOnly{"ru"}, false},
        {VoiceCommandMatchKind::UnknownCommand, GateDecision::NotConsumed,
         audit_log::AuditUnknown{"сделай чай", "ru"}, false},
        {VoiceCommandMatchKind::Matched, GateDecision::Consumed, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        FakeMatcher matcher(c.kind, "сделай чай");
        // The probability 0.2 is under the silence limit and the title is neither a call nor
        // blacklisted, so each case reaches the matcher.
        const auto decision = run_voice_command_gate({"Компьютер, сделай чай", "ru", 0.2f}, enabled_settings(),
                                                     matcher, [] { return "Notes — Личное"; });
        EXPECT_EQ(decision, c.decision);
        ASSERT_EQ(matcher.matched.size(), 1u);
        EXPECT_EQ(matcher.matched[0].first, "Компьютер, сделай чай");  // the text as given
        EXPECT_EQ(matcher.matched[0].second, "ru");
        ASSERT_EQ(matcher.audits.size(), c.audit ? 1u : 0u);
        if (c.audit) {
            EXPECT_EQ(matcher.audits[0], *c.audit);
        }
        if (c.executed) {
            ASSERT_EQ(matcher.executed_with_title.size(), 1u);
            // The command receives the lower-cased title, Cyrillic letters included, not the title
            // as the window shows it.
            EXPECT_EQ(matcher.executed_with_title[0], std::optional<std::string>("notes — личное"));
        } else {
            EXPECT_TRUE(matcher.executed_with_title.empty());
        }
    }
}

// An empty title means that no window is known, and the command must see that as no value instead
// of an empty string.
TEST(VoiceCommandGate, MatchedCommandWithoutWindowGetsNoTitle) {
    FakeMatcher matcher(VoiceCommandMatchKind::Matched);
    EXPECT_EQ(run_voice_command_gate({"x", "en", std::nullopt}, enabled_settings(), matcher, [] { return ""; }),
              GateDecision::Consumed);
    ASSERT_EQ(matcher.executed_with_title.size(), 1u);
    EXPECT_EQ(matcher.executed_with_title[0], std::nullopt);
}

}  // namespace
}  // namespace brimvale::engine::voice_commands
