// Voice-command actions on the simulated desktop: key combinations, repeats,
// chains, the clipboard paste and its restore, programs and links.

#include "engine/voice_commands/actions.hpp"
#include "engine/voice_commands/key_chord.hpp"
#include "engine/voice_commands/launcher.hpp"
#include "engine/voice_commands/voice_commands_wiring.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "voice_commands/voice_fixture.hpp"

#include <gmock/gmock.h>

#include <cerrno>

namespace brimvale::engine::voice_commands::test {
namespace {

using brimvale::testing::LogCapture;
using ::testing::ElementsAre;

Action key(const std::string& target, std::uint32_t repeat = 0, std::uint32_t delay = 0) {
    return Action{ActionKind::Key, target, {}, repeat, delay};
}

class ActionsTest : public VoiceFixture {};

TEST(KeyChordParse, NamesAndRefusals) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> key;
        bool ctrl = false, alt = false, shift = false, win = false;
    };
    const std::vector<Case> cases = {
        {"ctrl+shift+t", 'T', true, false, true},
        {"Alt + F4", 115, false, true},
        {"f05", 116},
        {"F24", 135},
        {"super+Return", 13, false, false, false, true},
        {"control+option+cmd+PgDn", 34, true, true, false, true},
        {"ctrl++a", 'A', true},
        {"shift+shift+7", '7', false, false, true},
        {"ARROWLEFT", 37},
        {"ctrl", std::nullopt},
        {"ctrl+a+b", std::nullopt},
        {"ctrl+.", std::nullopt},
        {"f25", std::nullopt},
        {"f0", std::nullopt},
        {"", std::nullopt},
        {"ctrl+ä", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto chord = parse_key_chord(c.text);
        ASSERT_EQ(chord.has_value(), c.key.has_value());
        if (!chord) continue;
        EXPECT_EQ(chord->key, *c.key);
        EXPECT_EQ(chord->ctrl, c.ctrl);
        EXPECT_EQ(chord->alt, c.alt);
        EXPECT_EQ(chord->shift, c.shift);
        EXPECT_EQ(chord->win, c.win);
    }
}

TEST_F(ActionsTest, ACombinationGoesDownInOrderAndUpInReverse) {
    ASSERT_TRUE(execute_action(*platform_, time_, key("Ctrl + Shift + Esc")));
    EXPECT_THAT(injected(), ElementsAre("down ctrl", "down shift", "down escape", "up escape", "up shift", "up ctrl"));
    EXPECT_TRUE(sim_->keyboard->keys_down().empty());
}

TEST_F(ActionsTest, RepeatsAreCappedAndPaced) {
    struct Case {
        std::uint32_t repeat;
        std::size_t sent;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {3, 3}, {1000, 50}}) {
        SCOPED_TRACE(c.repeat);
        sim_->input->clear_events();
        const auto before = fake_.sleeps().size();
        ASSERT_TRUE(execute_action(*platform_, time_, key("win+d", c.repeat)));
        EXPECT_EQ(injected().size(), c.sent * 4);
        const auto sleeps = fake_.sleeps();
        ASSERT_EQ(sleeps.size() - before, c.sent - 1);
        for (std::size_t i = before; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 30ms);
    }
}

TEST_F(ActionsTest, ErrorsAndTheDelayAfterEveryAction) {
    const auto unparseable = execute_action(*platform_, time_, key("ctrl+.", 0, 8000));
    ASSERT_FALSE(unparseable);
    EXPECT_EQ(unparseable.error(), "voice_commands: unparseable key combo \"ctrl+.\"");
    EXPECT_THAT(fake_.sleeps(), ElementsAre(5000ms));  // also after a failure, at most 5000 ms
    EXPECT_TRUE(injected().empty());

    const auto empty_chain = execute_action(*platform_, time_, Action{ActionKind::Chain});
    ASSERT_FALSE(empty_chain);
    EXPECT_EQ(empty_chain.error(), "voice_commands: chain has no steps");

    const auto empty_clip = execute_action(*platform_, time_, Action{ActionKind::Clipboard});
    ASSERT_FALSE(empty_clip);
    EXPECT_EQ(empty_clip.error(), "voice_commands: clipboard target is empty");
}

// An injector that refuses to press one key and records everything else.
class RefusingInjector : public platform::InputInjector {
public:
    explicit RefusingInjector(std::string refused) : refused_(std::move(refused)) {}
    platform::Result<void> key_down(std::string_view key) override {
        if (key == refused_) return platform::fail("refused");
        sent.push_back("down " + std::string(key));
        return {};
    }
    platform::Result<void> key_up(std::string_view key) override {
        sent.push_back("up " + std::string(key));
        return {};
    }
    platform::Result<void> type_text(std::string_view) override { return {}; }
    std::vector<std::string> sent;

private:
    std::string refused_;
};

TEST_F(ActionsTest, AFailedInjectionReleasesWhatWasPressed) {
    auto injector = std::make_shared<RefusingInjector>("escape");
    auto p = platform::sim::platform_of(sim_);
    p->input = injector;
    const auto sent = execute_action(*p, time_, key("ctrl+shift+esc"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "voice_commands: send_key_chord failed for \"ctrl+shift+esc\"");
    EXPECT_THAT(injector->sent, ElementsAre("down ctrl", "down shift", "up shift", "up ctrl"));
}

TEST_F(ActionsTest, ChainsSkipNestedChainsAndStopAtAFailure) {
    LogCapture logs;
    Action chain{ActionKind::Chain};
    chain.steps = {key("a"), Action{ActionKind::Chain, "", {key("x")}}, key("b")};
    ASSERT_TRUE(execute_action(*platform_, time_, chain));
    EXPECT_THAT(injected(), ElementsAre("down a", "up a", "down b", "up b"));
    EXPECT_THAT(fake_.sleeps(), ElementsAre(50ms));  // only after step 0
    EXPECT_EQ(logs.count(log::Level::Warn, "voice_commands: chain step 1 is itself a chain — skipping (nesting not supported)"), 1u);

    sim_->input->clear_events();
    chain.steps = {key("a"), key("nope"), key("b")};
    const auto failed = execute_action(*platform_, time_, chain);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "chain step 1: voice_commands: unparseable key combo \"nope\"");
    EXPECT_THAT(injected(), ElementsAre("down a", "up a"));
}

TEST_F(ActionsTest, ClipboardPastePutsTheUsersTextBack) {
    LogCapture logs;
    sim_->clipboard->set_external("users text");
    ASSERT_TRUE(execute_action(*platform_, time_, Action{ActionKind::Clipboard, "Kind regards, Anna"}));
    EXPECT_EQ(sim_->windows->windows().front().typed, "Kind regards, Anna");
    EXPECT_EQ(logs.count(log::Level::Info, "voice_commands: clipboard-pasted 18 chars"), 1u);
    EXPECT_TRUE(brimvale::test::eventually([&] { return sim_->clipboard->current_text() == "users text"; }));
}

TEST_F(ActionsTest, ClipboardRestoreYieldsToANewerCopy) {
    sim_->clipboard->set_external("users text");
    // Someone copies during the restore wait: the restore thread's wait is the
    // only 300 ms sleep, so the hook runs just before it checks.
    std::atomic<bool> copied{false};
    const VoiceCommandTime copying_time{
        [this] { return fake_.now(); },
        [this, &copied](std::chrono::milliseconds d) {
            fake_.sleep(d);
            if (d == 300ms) {
                sim_->clipboard->set_external("newer");
                copied = true;
            }
        },
        history::system_local_clock()};
    ASSERT_TRUE(execute_action(*platform_, copying_time, Action{ActionKind::Clipboard, "pasted"}));
    ASSERT_TRUE(brimvale::test::eventually([&] { return copied.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim_->clipboard->current_text(), "newer");
}

TEST_F(ActionsTest, EmptyClipboardIsNotRestored) {
    sim_->clipboard->set_external(std::nullopt);
    ASSERT_TRUE(execute_action(*platform_, time_, Action{ActionKind::Clipboard, "stays"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim_->clipboard->current_text(), "stays");
    EXPECT_THAT(fake_.sleeps(), ElementsAre(20ms));  // no restore wait was started
}

TEST_F(ActionsTest, AliasesTryTheirCandidatesInOrder) {
    LogCapture logs;
    ASSERT_TRUE(launch_app(*platform_, "notepad"));
    EXPECT_THAT(spawned(), ElementsAre("gnome-text-editor"));
    EXPECT_EQ(logs.count(log::Level::Info, "voice_commands: launched alias \"notepad\" -> \"gnome-text-editor\""), 1u);

    sim_->programs->refuse("x-terminal-emulator", ENOENT);
    ASSERT_TRUE(launch_app(*platform_, "terminal"));
    EXPECT_EQ(spawned().back(), "xterm");

    sim_->programs->refuse("xterm", EACCES);
    const auto failed = launch_app(*platform_, "terminal");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "voice_commands: all candidates for alias \"terminal\" failed (last: xterm: could not be started (code 5))");
}

TEST_F(ActionsTest, DesktopAliasesAndLiteralPaths) {
    ASSERT_TRUE(launch_app(*platform_, "browser"));
    ASSERT_TRUE(launch_app(*platform_, "file-manager"));
    const auto opened = sim_->opener->opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "https:");
    EXPECT_EQ(opened[1], sim_->known_folders->folders().home.value_or("").string());

    const auto missing = launch_app(*platform_, "C:\\Tools\\app.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "voice_commands: literal launch target \"C:\\Tools\\app.exe\" does not exist on disk");

    ASSERT_TRUE(launch_app(*platform_, "/bin/sh"));
    EXPECT_EQ(spawned().back(), "/bin/sh");
    EXPECT_EQ(sim_->programs->spawned().back().lookup, platform::ProgramLookup::LiteralPath);

    struct Refused {
        const char* target;
        const char* error;
    };
    for (const auto& c : std::vector<Refused>{
             {"Word", "voice_commands: unknown alias \"Word\" and target is not a path (no '/' or '\\\\')"},
             {"notepad ", "voice_commands: unknown alias \"notepad \" and target is not a path (no '/' or '\\\\')"},
             {"a\nb", "voice_commands: target contains control character U+000A at byte 1 — refused"},
         }) {
        const auto r = launch_app(*platform_, c.target);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(ActionsTest, OpenedLinksAreLoggedByTheirOriginOnly) {
    LogCapture logs;
    ASSERT_TRUE(execute_action(*platform_, time_,
                               Action{ActionKind::Url, "https://user:secret@mail.example.com:8443/inbox?token=abc"}));
    ASSERT_TRUE(execute_action(*platform_, time_, Action{ActionKind::Url, "mailto:anna@example.com"}));
    EXPECT_EQ(logs.count(log::Level::Info, "voice_commands: opened URL \"https://mail.example.com:8443\""), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "voice_commands: opened URL \"mailto:\""), 1u);
    EXPECT_TRUE(logs.containing("secret").empty());
    EXPECT_TRUE(logs.containing("anna").empty());
    const auto refused = execute_action(*platform_, time_, Action{ActionKind::Url, "FILE:///C:/x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "voice_commands: refusing URL with unsafe scheme \"file:\" — only http(s), app protocols (scheme://…) and "
              "mail/phone links are allowed");
}

TEST_F(ActionsTest, RunVoiceCommandRunsTheActionOfTheFirstCommandWithThatId) {
    set("voice_commands_list", json::array({
        {{"id", "k"}, {"enabled", false}, {"phrases", {{"en", {"x"}}}}, {"action", {{"type", "key"}, {"target", "Ctrl + Shift + Esc"}}}},
        {{"id", "k"}, {"enabled", true}, {"phrases", {{"en", {"y"}}}}, {"action", {{"type", "key"}, {"target", "a"}}}},
        {{"id", "bad"}, {"enabled", true}, {"phrases", {{"en", {"z"}}}}, {"action", {{"type", "launch"}, {"target", "a\nb"}}}},
    }));
    const auto ran = run_voice_command(*platform_, time_, "k");
    ASSERT_TRUE(ran && *ran);
    EXPECT_THAT(injected(), ElementsAre("down ctrl", "down shift", "down escape", "up escape", "up shift", "up ctrl"));
    const auto refused = run_voice_command(*platform_, time_, "bad");
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(), "voice_commands: target contains control character U+000A at byte 1 — refused");
    EXPECT_FALSE(run_voice_command(*platform_, time_, "K"));
}

}  // namespace
}  // namespace brimvale::engine::voice_commands::test
