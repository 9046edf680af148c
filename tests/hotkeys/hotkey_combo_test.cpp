// Hotkey texts, their packed form, and the hotkeys' state: the two setters with
// their refusals, the pause toggle, and one state's values apart from another's.

#include "hotkey_test_support.hpp"

#include <thread>

namespace brimvale::hotkeys::test {
namespace {

using HotkeyComboTest = HotkeyFixture;

// Tests hotkey texts first as plain values and then as the settings of a HotkeyState. The plain
// tests cover parsing, packing into one word and the containment rule that the setters' overlap
// refusals rest on. The fixture tests get a fresh state each, armed with Ctrl+Alt (0x0003) for
// recording and no cancel hotkey (0). They pass texts to the setters and read back the stored
// word, the armed flag, the error and the log line. Steps within a test build on each other,
// because each setter checks its text against the combination stored for the other hotkey.
TEST(HotkeyCombo, ParsesTextsIntoCombinations) {
    struct Case {
        std::string text;
        HotkeyCombo expected;
    };
    // Case and spaces around words do not matter, and a word or empty part that names nothing is
    // dropped without failing the rest. Letters and digits use their uppercase ASCII codes, and
    // F-keys count up from F1 = 0x70, so F12 is 0x70 + 11 = 0x7B.
    const std::vector<Case> cases = {
        {"Ctrl + Alt", {.ctrl = true, .alt = true}},
        {"ctrl+shift+x", {.ctrl = true, .shift = true, .key = 0x58}},
        {"ctrl+f13", {.ctrl = true}},  // F13 names no key
        {"ctrl+esc", {.ctrl = true}},
        {"ctrl+shift+a+b", {.ctrl = true, .shift = true, .key = 0x41}},  // the first key word
        {"middlemouse+ctrl", {.ctrl = true, .key = 0x04}},
        {"win+capslock+mouse5", {.capslock = true, .win = true, .key = 0x06}},
        {"caps_lock", {.capslock = true}},
        {"alt+F12", {.alt = true, .key = 0x7B}},
        {"shift+f1", {.shift = true, .key = 0x70}},
        {"ctrl+f0", {.ctrl = true}},
        {"alt+7", {.alt = true, .key = 0x37}},
        {"ctrl++space", {.ctrl = true, .key = 0x20}},
        {"ctrl+enter", {.ctrl = true, .key = 0x0D}},
        {"tab", {.key = 0x09}},
        {"mouse4", {.key = 0x05}},
        {"", {}},
        {"control+alt", {.alt = true}},  // only the exact words count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_hotkey_combo(c.text), c.expected);
    }
}

TEST(HotkeyCombo, PacksIntoThirteenBitsAndBack) {
    // Ctrl is bit 0 and Alt is bit 1: 1 + 2 = 3.
    EXPECT_EQ(pack_hotkey({.ctrl = true, .alt = true}), 0x0003);
    // The other three modifiers fill bits 2 to 4: 4 + 8 + 16 = 0x1C.
    EXPECT_EQ(pack_hotkey({.shift = true, .capslock = true, .win = true}), 0x001C);
    // The key code sits above the five modifier bits: 0xFF << 5 = 0x1FE0, plus 1 for Ctrl.
    EXPECT_EQ(pack_hotkey({.ctrl = true, .key = 0xFF}), 0x1FE1);
    // 0x2000 is 2 to the 13th, so this walks through every possible word. A bit lost or moved in
    // either direction makes some word come back changed.
    for (std::uint32_t w = 0; w < 0x2000; ++w) {
        ASSERT_EQ(pack_hotkey(unpack_hotkey(static_cast<std::uint16_t>(w))), w);
    }
}

TEST(HotkeyCombo, SubCombinationNeedsEveryModifierAndTheSameKey) {
    const auto ctrl_alt = parse_hotkey_combo("ctrl+alt");
    // The first argument is the smaller side. It has no key of its own, so the X on the other side
    // does not matter.
    EXPECT_TRUE(is_sub_combo(ctrl_alt, parse_hotkey_combo("ctrl+alt+x")));
    // The relation is one-way: a key on the smaller side must be present on the other.
    EXPECT_FALSE(is_sub_combo(parse_hotkey_combo("ctrl+alt+x"), ctrl_alt));
    // Alt is missing on the larger side.
    EXPECT_FALSE(is_sub_combo(ctrl_alt, parse_hotkey_combo("ctrl+x")));
    EXPECT_TRUE(is_sub_combo(parse_hotkey_combo("x"), parse_hotkey_combo("ctrl+x")));
    EXPECT_FALSE(is_sub_combo(parse_hotkey_combo("ctrl+x"), parse_hotkey_combo("ctrl+y")));
}

TEST_F(HotkeyComboTest, RecordingHotkeyWithoutModifierIsRefusedWithItsText) {
    // F9 is a valid key, so only the missing modifier can cause the refusal.
    auto r = hotkeys_->set_recording_hotkey("f9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Hotkey must contain at least one modifier (Ctrl, Alt, Shift, Win, or CapsLock)");
    EXPECT_EQ(r.error().reason(), AppErrorReason::HotkeyNeedsModifier);
    EXPECT_EQ(hotkeys_->recording_hotkey_word(), 0x0003);  // unchanged
    EXPECT_TRUE(hotkeys_->hotkeys_armed());
    // The two unknown words drop out and leave a bare X, which again has no modifier.
    EXPECT_FALSE(hotkeys_->set_recording_hotkey("f13+x+nothing"));
}

TEST_F(HotkeyComboTest, RecordingHotkeyIsStoredArmedAndLogged) {
    // Disarmed first, so that the armed flag below can only come from the setter.
    hotkeys_->set_hotkeys_armed(false);
    ASSERT_TRUE(hotkeys_->set_recording_hotkey("Ctrl+Shift+A"));
    EXPECT_EQ(unpack_hotkey(hotkeys_->recording_hotkey_word()), (HotkeyCombo{.ctrl = true, .shift = true, .key = 0x41}));
    EXPECT_TRUE(hotkeys_->hotkeys_armed());
    // The line repeats the text as typed, then the parsed parts with the key code in decimal: 0x41
    // is 65.
    EXPECT_EQ(log_->matching("Recording hotkey updated to: Ctrl+Shift+A (ctrl=true, alt=false, shift=true, "
                             "capslock=false, win=false, additional=Some(65))")
                  .size(),
              1u);
    ASSERT_TRUE(hotkeys_->set_recording_hotkey("ctrl+alt"));
    // A combination of modifiers alone is valid for recording and is logged without a key code.
    EXPECT_EQ(log_->matching("additional=None)").size(), 1u);

    // The empty text disarms and keeps the combination.
    ASSERT_TRUE(hotkeys_->set_recording_hotkey(""));
    EXPECT_FALSE(hotkeys_->hotkeys_armed());
    EXPECT_EQ(hotkeys_->recording_hotkey_word(), 0x0003);
    EXPECT_EQ(log_->matching("Recording hotkey disabled").size(), 1u);
}

TEST_F(HotkeyComboTest, OverlappingHotkeysAreRefusedEitherWay) {
    // Cancel first, recording second.
    ASSERT_FALSE(hotkeys_->set_cancel_hotkey("ctrl+alt+x"));  // contains the default Ctrl+Alt
    // Moves recording off the default, so the next refusal shows that the check uses the stored
    // combination and not a fixed Ctrl+Alt.
    ASSERT_TRUE(hotkeys_->set_recording_hotkey("ctrl+shift"));
    ASSERT_FALSE(hotkeys_->set_cancel_hotkey("ctrl+shift+x"));
    // Ctrl+X lacks Shift, and Ctrl+Shift requires it, so neither contains the other.
    ASSERT_TRUE(hotkeys_->set_cancel_hotkey("ctrl+x"));
    // Here the new recording combination is the larger side: it contains the stored cancel hotkey
    // Ctrl+X.
    auto r = hotkeys_->set_recording_hotkey("ctrl+alt+x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Recording hotkey must not overlap the cancel hotkey (one being a subset of the other)");
    EXPECT_EQ(r.error().reason(), AppErrorReason::HotkeyOverlap);
    // A refused text must leave the earlier combination in place.
    EXPECT_EQ(unpack_hotkey(hotkeys_->recording_hotkey_word()), parse_hotkey_combo("ctrl+shift"));

    ASSERT_TRUE(hotkeys_->set_recording_hotkey("ctrl+alt"));  // ctrl+alt and ctrl+x: neither contains the other
    auto c = hotkeys_->set_cancel_hotkey("ctrl+alt+x");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)");
    EXPECT_EQ(c.error().reason(), AppErrorReason::HotkeyOverlap);
    EXPECT_EQ(unpack_hotkey(hotkeys_->cancel_hotkey_word()), parse_hotkey_combo("ctrl+x"));

    // The stored recording combination counts even while disarmed.
    ASSERT_TRUE(hotkeys_->set_recording_hotkey(""));
    // Ctrl+Alt is still stored and lies inside Ctrl+Alt+Y. If this were accepted, arming again
    // would bring back two overlapping hotkeys.
    EXPECT_FALSE(hotkeys_->set_cancel_hotkey("ctrl+alt+y"));
}

TEST_F(HotkeyComboTest, CancelHotkeyNeedsAKeyButNoModifier) {
    // Ctrl+Shift does not overlap the default Ctrl+Alt, so the refusal comes from the missing key.
    auto r = hotkeys_->set_cancel_hotkey("ctrl+shift");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cancel hotkey must include a regular key (letter, digit or F-key), not only modifiers");
    EXPECT_EQ(r.error().reason(), AppErrorReason::HotkeyNeedsKey);
    ASSERT_TRUE(hotkeys_->set_cancel_hotkey("f9"));
    // F9 is 0x70 + 8 = 0x78, which the log line below shows as 120.
    EXPECT_EQ(unpack_hotkey(hotkeys_->cancel_hotkey_word()), (HotkeyCombo{.key = 0x78}));
    EXPECT_EQ(log_->matching("Cancel hotkey updated to: f9 (ctrl=false, alt=false, shift=false, capslock=false, "
                             "win=false, additional=Some(120))")
                  .size(),
              1u);
    // Blanks count as an empty text. Unlike the recording setter, which keeps its combination,
    // this one clears the word to 0.
    ASSERT_TRUE(hotkeys_->set_cancel_hotkey("   "));
    EXPECT_EQ(hotkeys_->cancel_hotkey_word(), 0);
    EXPECT_EQ(log_->matching("Cancel hotkey disabled").size(), 1u);
}

TEST_F(HotkeyComboTest, PauseToggleFlipsTheArmedFlag) {
    EXPECT_FALSE(hotkeys_->hotkeys_paused());
    // The toggle returns the new paused state, and paused is the opposite of armed.
    EXPECT_TRUE(hotkeys_->toggle_hotkeys_paused());
    EXPECT_TRUE(hotkeys_->hotkeys_paused());
    EXPECT_FALSE(hotkeys_->toggle_hotkeys_paused());
    EXPECT_TRUE(hotkeys_->hotkeys_armed());
}

TEST_F(HotkeyComboTest, ConcurrentPauseTogglesAreNeverLost) {
    // An even number of toggles from two threads (the tray and the interface)
    // ends where it started.
    constexpr int kTogglesEach = 20'000;
    // Both threads flip the same flag, 40,000 times in all. If a flip were a separate read and
    // write, two threads could read the same value and one flip would vanish.
    auto toggle = [this] {
        for (int i = 0; i < kTogglesEach; ++i) hotkeys_->toggle_hotkeys_paused();
    };
    std::thread tray(toggle);
    std::thread page(toggle);
    // Both threads must end before the flag is read, and a std::thread destroyed while still
    // joinable terminates the program.
    tray.join();
    page.join();
    EXPECT_TRUE(hotkeys_->hotkeys_armed());
}

// Moves the first state away from its defaults, checks that a second one still starts with them,
// changes the second, and then checks the first again. A value kept in a static instead of a
// member would show up in one of these steps.
TEST_F(HotkeyComboTest, TwoStatesShareNothing) {
    ASSERT_TRUE(hotkeys_->set_recording_hotkey("ctrl+shift+a"));
    ASSERT_TRUE(hotkeys_->set_cancel_hotkey("f9"));
    hotkeys_->apply_hotkeys_enabled_setting(false);
    ASSERT_TRUE(hotkeys_->try_begin_key_capture());
    hotkeys_->set_is_recording(true);
    hotkeys_->set_last_target_hwnd(42);
    hotkeys_->set_hotkey_listener_stop(true);
    hotkeys_->add_release_glitch();
    hotkeys_->add_premature_stop();
    ASSERT_TRUE(hotkeys_->claim_unreliable_hint());

    // Built only after the changes above, so that shared storage would already hold them.
    HotkeyState other;
    EXPECT_TRUE(other.hotkeys_armed());
    EXPECT_FALSE(other.key_capture_active());
    EXPECT_EQ(other.recording_hotkey_word(), 0x0003);
    EXPECT_EQ(other.cancel_hotkey_word(), 0);
    EXPECT_FALSE(other.is_recording());
    EXPECT_EQ(other.last_target_hwnd(), std::nullopt);
    EXPECT_FALSE(other.hotkey_listener_stop_requested());
    EXPECT_EQ(other.ptt_release_glitches(), 0u);
    EXPECT_EQ(other.ptt_premature_stops(), 0u);
    EXPECT_FALSE(other.ptt_unreliable_hint_sent());
    // Its rules work on its own values: the other's combination is no overlap,
    // its own last applied setting is still "enabled", its capture is free.
    EXPECT_TRUE(other.set_cancel_hotkey("ctrl+shift+a"));
    // Pauses by toggle, which leaves the last applied setting at "enabled".
    ASSERT_TRUE(other.toggle_hotkeys_paused());
    // Applying the same setting again is no change, so it must not undo the pause. Had the first
    // state's false been shared, this would count as a change and arm the hotkeys.
    other.apply_hotkeys_enabled_setting(true);
    EXPECT_TRUE(other.hotkeys_paused());
    // The first state still holds its own capture claim, so a shared flag would refuse this one.
    EXPECT_TRUE(other.try_begin_key_capture());

    // And the first one kept all of its own.
    EXPECT_FALSE(hotkeys_->hotkeys_armed());
    EXPECT_EQ(unpack_hotkey(hotkeys_->recording_hotkey_word()), parse_hotkey_combo("ctrl+shift+a"));
    EXPECT_EQ(unpack_hotkey(hotkeys_->cancel_hotkey_word()), parse_hotkey_combo("f9"));
    EXPECT_TRUE(hotkeys_->is_recording());
    EXPECT_EQ(hotkeys_->last_target_hwnd(), 42);
}

}  // namespace
}  // namespace brimvale::hotkeys::test
