// The simulated desktop: keyboard, windows, clipboard and input injection.

#include "platform/sim/sim_platform.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace brimvale::platform::sim {
namespace {

// Drives the simulated platform through its own handles and checks that an action on one part
// shows in the others: injected keys change what the keyboard reports, and typed text goes to the
// window that has the focus at that moment. GoogleTest builds a new fixture object for each
// TEST_F, so each of those tests gets its own simulator from make_sim. The plain TEST cases at the
// end build one service directly and need no desktop. ASSERT guards set-up steps and results about
// to be dereferenced; EXPECT lets the remaining checks go on after a failure.
class SimDesktop : public ::testing::Test {
protected:
    // The desktop tests play no audio and watch no files, so both features stay off.
    std::shared_ptr<SimPlatform> sim = make_sim(SimOptions{.realtime_audio = false, .watch_real_files = false});
    WindowId editor() const { return sim->editor_window; }
};

TEST_F(SimDesktop, StartsWithTheEditorFocused) {
    EXPECT_EQ(sim->windows->foreground().value(), editor());
    auto info = sim->windows->window_info(editor());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Editor");
    EXPECT_EQ(info->class_name, "editor");
    // The pid is an optional inside the window info, so it is checked before the process lookups
    // dereference it.
    ASSERT_TRUE(info->pid);
    EXPECT_TRUE(sim->processes->is_alive(*info->pid));
    EXPECT_EQ(sim->processes->exe_path(*info->pid), std::filesystem::path("/usr/bin/editor"));
}

TEST_F(SimDesktop, EitherSideWordPressesLeftAndReleasesBoth) {
    // The right key goes down first, so the plain word has to add the left one although a ctrl key
    // is already held. The list then names lctrl before rctrl, which is not the order of the
    // presses.
    ASSERT_TRUE(sim->keyboard->set_key("rctrl", true));
    ASSERT_TRUE(sim->keyboard->set_key("ctrl", true));
    EXPECT_EQ(sim->keyboard->keys_down(), (std::vector<std::string>{"lctrl", "rctrl"}));
    ASSERT_TRUE(sim->keyboard->set_key("ctrl", false));
    EXPECT_TRUE(sim->keyboard->keys_down().empty());
    EXPECT_FALSE(sim->keyboard->set_key("hyper", true));
}

TEST_F(SimDesktop, FailingPollsAnswerTheErrorUntilCleared) {
    sim->keyboard->fail_polls("display lost");
    auto snap = sim->keyboard->snapshot();
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error(), "display lost");
    // is_down returns a result, so false here means the poll failed, not that the key is up. A
    // successful answer has to be read through value().
    EXPECT_FALSE(sim->keyboard->is_down("ctrl"));
    sim->keyboard->fail_polls(std::nullopt);
    EXPECT_TRUE(sim->keyboard->snapshot());
}

// A wait for input ends on a key change since the last read, also one made
// before the wait began, and in real time on one made while it waits.
TEST_F(SimDesktop, InputWaitEndsOnAKeyChangeSinceTheLastRead) {
    using namespace std::chrono_literals;
    using Wait = KeyboardState::InputWait;
    // Reading a snapshot marks earlier changes as seen, so the first wait starts with nothing
    // unread.
    ASSERT_TRUE(sim->keyboard->snapshot());
    EXPECT_EQ(sim->keyboard->wait_for_input(0ms), Wait::TimedOut);
    ASSERT_TRUE(sim->keyboard->set_key("ctrl", true));
    EXPECT_EQ(sim->keyboard->wait_for_input(0ms), Wait::Input);
    // The wait itself does not use up the change; the snapshot below does. Window changes behave
    // differently: wait_for_change reads them.
    EXPECT_EQ(sim->keyboard->wait_for_input(0ms), Wait::Input) << "still unread";
    ASSERT_TRUE(sim->keyboard->snapshot());
    EXPECT_EQ(sim->keyboard->wait_for_input(10ms), Wait::TimedOut);

    std::thread presser([&] {
        std::this_thread::sleep_for(20ms);
        // ctrl is still held from above, so releasing everything is a real key change.
        sim->keyboard->release_all();
    });
    // The 60 s is only an upper limit. If the thread releases the key before this wait starts, the
    // change is still unread and ends the wait at once, so the test does not depend on which
    // thread is first.
    EXPECT_EQ(sim->keyboard->wait_for_input(60s), Wait::Input);
    presser.join();
}

// The fullscreen check sleeps in wait_for_change: a focus change, or a
// change of a watched window, ends the wait (even one made before it began);
// an unwatched window's change does not, and a newly watched window ends it
// at once since its earlier changes are unknown.
TEST_F(SimDesktop, ChangeWaitEndsOnTheFocusOrAWatchedWindow) {
    using namespace std::chrono_literals;
    using Wait = WindowSystem::ChangeWait;
    auto& windows = *sim->windows;
    const WindowId game = windows.add_window("Game", "game");
    const WindowId other = windows.add_window("Other", "other");
    windows.wait_for_change({}, 0ms);  // the changes of the set-up are read
    EXPECT_EQ(windows.wait_for_change({}, 10ms), Wait::TimedOut);
    EXPECT_EQ(windows.wait_for_change({game}, 0ms), Wait::Changed) << "newly watched";
    EXPECT_EQ(windows.wait_for_change({game}, 10ms), Wait::TimedOut);

    struct Case {
        const char* name;
        std::function<Result<void>()> change;
        bool wakes;
    };
    // The cases share one desktop and their order matters. The second moves the focus from other
    // to game, so closing other later touches neither the focus nor a watched window and must not
    // wake the wait. Closing game comes last because the earlier cases still need it.
    const std::vector<Case> cases = {
        {"focus moves", [&] { return windows.set_foreground(other); }, true},
        {"focus requested", [&] { return windows.focus(game); }, true},
        {"watched window full screen", [&] { return windows.set_fullscreen(game, true); }, true},
        {"watched window minimised", [&] { return windows.set_minimised(game, true); }, true},
        {"watched window moved", [&] { return windows.set_placement(game, kSimWindowPlacement); }, true},
        {"unwatched window moved", [&] { return windows.set_placement(other, kSimScreenPlacement); }, false},
        {"unwatched window closed", [&] { return windows.remove_window(other); }, false},
        {"watched window closed", [&] { return windows.remove_window(game); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.change());
        // In the last case game is already gone, yet its id is still passed: the closure is
        // reported once, and the second wait then times out.
        EXPECT_EQ(windows.wait_for_change({game}, 10ms), c.wakes ? Wait::Changed : Wait::TimedOut);
        EXPECT_EQ(windows.wait_for_change({game}, 0ms), Wait::TimedOut) << "read once";
    }

    std::thread clicker([&] {
        std::this_thread::sleep_for(20ms);
        // None of the cases asks for the editor, so this moves the focus. A failed ASSERT leaves
        // only this lambda; the main thread would still wait up to its own limit.
        ASSERT_TRUE(windows.set_foreground(editor()));
    });
    // With an empty watch list only the focus can end this wait.
    EXPECT_EQ(windows.wait_for_change({}, 60s), Wait::Changed);
    clicker.join();
}

TEST_F(SimDesktop, TypedTextLandsInTheFocusedWindowOnly) {
    const WindowId other = sim->windows->add_window("Browser", "browser");
    ASSERT_TRUE(sim->input->type_text("héllo 😀"));
    ASSERT_TRUE(sim->windows->set_foreground(other));
    ASSERT_TRUE(sim->input->type_text("second"));
    EXPECT_EQ(sim->windows->typed(editor()), "héllo 😀");
    EXPECT_EQ(sim->windows->typed(other), "second");

    const auto events = sim->input->events();
    // One type_text call makes one event, however long the text: the seven characters of the first
    // call count once. Each event keeps the window that was focused when it was injected.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, InjectedEvent::Kind::Text);
    EXPECT_EQ(events[0].target, editor());
    EXPECT_EQ(events[1].target, other);
}

TEST_F(SimDesktop, InputWithoutAFocusedWindowIsLost) {
    // Window id 0 stands for no focus. Injection still succeeds and is recorded with target 0, so
    // a caller can't tell from the result that the text went nowhere.
    ASSERT_TRUE(sim->windows->set_foreground(0));
    ASSERT_TRUE(sim->input->type_text("nowhere"));
    EXPECT_EQ(sim->windows->typed(editor()), "");
    EXPECT_EQ(sim->input->events().back().target, 0u);
}

TEST_F(SimDesktop, KeyTapsActLikeTheKeys) {
    // Shift+a types "A"; Enter and Tab type their characters; Backspace
    // deletes one character, a multi-byte one included.
    ASSERT_TRUE(sim->input->key_tap("a"));
    // Shift stays held across calls until key_up, so only the tap of b between them becomes a
    // capital.
    ASSERT_TRUE(sim->input->key_down("shift"));
    ASSERT_TRUE(sim->input->key_tap("b"));
    ASSERT_TRUE(sim->input->key_up("shift"));
    ASSERT_TRUE(sim->input->key_tap("enter"));
    ASSERT_TRUE(sim->input->key_tap("tab"));
    ASSERT_TRUE(sim->input->key_tap("space"));
    ASSERT_TRUE(sim->input->type_text("x😀"));
    ASSERT_TRUE(sim->input->key_tap("backspace"));
    // The emoji takes four bytes in UTF-8, and one backspace removes all four, leaving the x for
    // the next one.
    EXPECT_EQ(sim->windows->typed(editor()), "aB\n\t x");
    ASSERT_TRUE(sim->input->key_tap("backspace"));
    EXPECT_EQ(sim->windows->typed(editor()), "aB\n\t ");
}

TEST_F(SimDesktop, InjectedKeysAreSeenByThePoller) {
    ASSERT_TRUE(sim->input->key_down("ctrl"));
    EXPECT_TRUE(sim->keyboard->is_down("ctrl").value());
    ASSERT_TRUE(sim->input->key_up("ctrl"));
    EXPECT_FALSE(sim->keyboard->is_down("ctrl").value());
    // Both a mouse button's name and an unknown name are refused as keys.
    EXPECT_FALSE(sim->input->key_down("middlemouse"));
    EXPECT_FALSE(sim->input->key_down("bogus"));
}

TEST_F(SimDesktop, CtrlVPastesTheClipboardAndShortcutsTypeNothing) {
    ASSERT_TRUE(sim->clipboard->set_text("pasted", true));
    ASSERT_TRUE(sim->input->key_down("ctrl"));
    ASSERT_TRUE(sim->input->key_tap("v"));
    // With ctrl held, neither v nor a types its letter: the result is "pasted", not "pastedv" or
    // "pasteda".
    ASSERT_TRUE(sim->input->key_tap("a"));
    ASSERT_TRUE(sim->input->key_up("ctrl"));
    EXPECT_EQ(sim->windows->typed(editor()), "pasted");
}

TEST_F(SimDesktop, FocusRequestsMayBeRefused) {
    const WindowId stubborn = sim->windows->add_window("Stubborn", "stubborn");
    ASSERT_TRUE(sim->windows->set_refuses_focus(stubborn, true));
    // A refused request still returns success, so only foreground() tells whether the focus moved.
    // An unknown id, as below, is an error instead.
    ASSERT_TRUE(sim->windows->focus(stubborn));
    EXPECT_EQ(sim->windows->foreground().value(), editor());
    ASSERT_TRUE(sim->windows->set_refuses_focus(stubborn, false));
    ASSERT_TRUE(sim->windows->focus(stubborn));
    EXPECT_EQ(sim->windows->foreground().value(), stubborn);
    // Refused requests count as well: one refused and one granted make 2.
    EXPECT_EQ(sim->windows->focus_requests(), 2u);
    EXPECT_FALSE(sim->windows->focus(999));
    EXPECT_FALSE(sim->windows->window_info(999));
}

TEST_F(SimDesktop, ClosingTheFocusedWindowLeavesNoFocus) {
    ASSERT_TRUE(sim->windows->remove_window(editor()));
    // No other window takes over the focus, and the empty list shows that the editor was the only
    // window at the start.
    EXPECT_EQ(sim->windows->foreground().value(), 0u);
    EXPECT_TRUE(sim->windows->list_windows()->empty());
}

TEST_F(SimDesktop, EventHookCanMoveTheFocusMidTyping) {
    const WindowId other = sim->windows->add_window("Chat", "chat");
    int taps = 0;
    sim->input->set_event_hook([&](const InjectedEvent& e) {
        // Each tap ends in one KeyUp, so the second is that of b. By then b has landed in the
        // editor, and the focus moves before c is typed.
        if (e.kind == InjectedEvent::Kind::KeyUp && ++taps == 2) (void)sim->windows->set_foreground(other);
    });
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(sim->input->key_tap(k));
    EXPECT_EQ(sim->windows->typed(editor()), "ab");
    EXPECT_EQ(sim->windows->typed(other), "c");
}

TEST_F(SimDesktop, InjectionFailsAfterTheGivenNumberOfCalls) {
    // Two more calls succeed and the third fails, leaving neither text nor an event behind.
    sim->input->fail_after(2, "SendInput refused");
    EXPECT_TRUE(sim->input->type_text("a"));
    EXPECT_TRUE(sim->input->type_text("b"));
    auto third = sim->input->type_text("c");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "SendInput refused");
    EXPECT_EQ(sim->windows->typed(editor()), "ab");
    EXPECT_EQ(sim->input->events().size(), 2u);
    sim->input->fail_after(std::nullopt);
    EXPECT_TRUE(sim->input->type_text("d"));
}

TEST_F(SimDesktop, ClipboardCountsChangesAndKeepsHistory) {
    const auto start = sim->clipboard->change_count().value();
    // A clipboard that was never set answers successfully with no value, which differs from the
    // empty string stored below.
    EXPECT_EQ(sim->clipboard->text().value(), std::nullopt);
    ASSERT_TRUE(sim->clipboard->set_text("secret", true));
    sim->clipboard->set_external("from another program");
    ASSERT_TRUE(sim->clipboard->set_text("", false));
    // Own writes, external writes and an empty text each count once, hence three more than at the
    // start. The difference is compared because the starting count is not assumed to be zero.
    EXPECT_EQ(sim->clipboard->change_count().value(), start + 3);
    EXPECT_EQ(sim->clipboard->text().value(), std::optional<std::string>(""));

    const auto history = sim->clipboard->history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_TRUE(history[0].hidden);
    EXPECT_FALSE(history[0].external);
    EXPECT_TRUE(history[1].external);
    EXPECT_EQ(history[1].text, std::optional<std::string>("from another program"));
}

TEST_F(SimDesktop, HeldClipboardFailsTheGivenNumberOfCalls) {
    // Reads and writes draw on the same allowance: the failed set_text and the failed text() use
    // up the two, and the next write succeeds. The history then holds one entry, as the failed
    // write leaves none.
    sim->clipboard->fail_next(2, "OpenClipboard failed: access denied");
    EXPECT_FALSE(sim->clipboard->set_text("x", false));
    EXPECT_FALSE(sim->clipboard->text());
    EXPECT_TRUE(sim->clipboard->set_text("x", false));
    EXPECT_EQ(sim->clipboard->history().size(), 1u);
}

TEST(SimServices, CredentialStoreKeepsEntriesAndCanBeSwitchedOff) {
    SimCredentialStore store;
    EXPECT_TRUE(store.available());
    // A missing entry is a success without a value; an error means that the store could not be
    // read.
    EXPECT_EQ(store.read("Brimvale", "openai_api_key").value(), std::nullopt);
    ASSERT_TRUE(store.write("Brimvale", "openai_api_key", "sk-1"));
    ASSERT_TRUE(store.write("Brimvale", "empty", ""));
    EXPECT_EQ(store.read("Brimvale", "openai_api_key").value(), std::optional<std::string>("sk-1"));
    EXPECT_EQ(store.read("Brimvale", "empty").value(), std::optional<std::string>(""));
    EXPECT_FALSE(store.check_entry("Brimvale", ""));

    // Switching the store off makes reads fail but keeps the entries, as the later read of the
    // same key shows.
    store.set_available(false);
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.read("Brimvale", "openai_api_key"));
    store.set_available(true);

    // Only writing is blocked: reading and removing still work. Removing twice gives true and then
    // false, so a missing entry is no error.
    store.fail_writes("store is locked");
    EXPECT_EQ(store.write("Brimvale", "x", "y").error(), "store is locked");
    EXPECT_EQ(store.read("Brimvale", "openai_api_key").value(), std::optional<std::string>("sk-1"));
    EXPECT_TRUE(store.remove("Brimvale", "openai_api_key").value());
    EXPECT_FALSE(store.remove("Brimvale", "openai_api_key").value());
}

TEST(SimServices, MuteAndMediaFollowWhatWasDone) {
    SimSystemAudio audio;
    EXPECT_EQ(audio.pause_media().value(), MediaPauseResult::NoSession);
    audio.set_media(SimMediaState::Paused);
    EXPECT_EQ(audio.pause_media().value(), MediaPauseResult::NotPlaying);
    audio.set_media(SimMediaState::Playing);
    // The refusal is set while media is playing, since without playing media the answers above
    // would be NoSession or NotPlaying.
    audio.set_refuses_pause(true);
    EXPECT_EQ(audio.pause_media().value(), MediaPauseResult::Refused);
    audio.set_refuses_pause(false);
    EXPECT_EQ(audio.pause_media().value(), MediaPauseResult::Paused);
    EXPECT_EQ(audio.media(), SimMediaState::Paused);
    EXPECT_EQ(audio.resume_media().value(), MediaResumeResult::Resumed);
    EXPECT_EQ(audio.media(), SimMediaState::Playing);

    audio.set_muted_by_user(true);
    EXPECT_TRUE(audio.output_muted().value());
    ASSERT_TRUE(audio.set_output_muted(false));
    EXPECT_FALSE(audio.muted());
    // The user's mute changes the state without being counted; only the set_output_muted call is,
    // hence 1.
    EXPECT_EQ(audio.mute_changes(), 1);
}

TEST(SimServices, ExtrasCanActAsASystemWithoutThem) {
    SimExtras extras;
    EXPECT_FALSE(extras.is_elevated().value());
    // Not elevated: the prompt comes first, and it is refused unless a test accepts it.
    EXPECT_TRUE(is_cancelled(extras.set_elevated_autostart(std::filesystem::path("/opt/brimvale/brimvale")).error()));
    EXPECT_TRUE(is_cancelled(extras.relaunch_elevated({"--wait-pid", "1"}).error()));
    // This is a local copy, so a change takes effect only once set_state hands it back.
    auto state = extras.state();
    state.prompt_accepts = true;
    extras.set_state(state);
    ASSERT_TRUE(extras.set_elevated_autostart(std::filesystem::path("/opt/brimvale/brimvale")));
    EXPECT_TRUE(extras.elevated_autostart_exists().value());
    ASSERT_TRUE(extras.relaunch_elevated({"--wait-pid", "1"}));
    // The relaunch cancelled at the prompt is not recorded, so two attempts leave one entry.
    EXPECT_EQ(extras.state().relaunches.size(), 1u);
    EXPECT_FALSE(extras.promote_audio_thread(0));
    // The state is read again because the earlier copy was taken before the autostart and the
    // relaunch.
    state = extras.state();
    state.supported = false;
    extras.set_state(state);
    // Without support the same question that answered false above gives an error, so callers must
    // tell "no" from "unsupported".
    EXPECT_TRUE(is_unsupported(extras.is_elevated().error()));
    EXPECT_TRUE(is_unsupported(extras.microphone_access_denied().error()));
}

TEST(SimServices, NotificationClickReachesTheHandler) {
    SimNotifier notifier;
    std::vector<NotificationId> clicked;
    notifier.on_activated([&](NotificationId id) { clicked.push_back(id); });
    const auto id = notifier.show({"Update ready", "Version 0.2.0"}).value();
    EXPECT_TRUE(notifier.activate(id));
    EXPECT_FALSE(notifier.activate(id + 1));
    // The list is checked without waiting, so the handler has to run before activate returns. The
    // unknown id returns false and does not reach it.
    EXPECT_EQ(clicked, std::vector<NotificationId>{id});
}

}  // namespace
}  // namespace brimvale::platform::sim
