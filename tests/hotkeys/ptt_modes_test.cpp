// The push-to-talk modes' step, case by case: each row is one poll's edges
// over the state the earlier polls left, and what the step must decide.
#include "hotkeys/ptt_modes.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brimvale::hotkeys {
namespace {

// The limit passed to the step as tap_ms. Only the Hybrid rows turn on it: a press held 299 ms is
// a tap, one held 300 ms is not.
constexpr std::uint64_t kTap = 300;
// The default poll time, so a press row that gives no time leaves 1000 as its press time, the
// value kHeld carries. It is large enough for a row to subtract 10 without wrapping the unsigned
// type.
constexpr std::uint64_t kPressedAt = 1000;

// The want step is compared whole, so a state field that a row leaves out must come back at its
// default.
struct ModeCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    std::string name;
    PttModeState before;
    PttModeInput in;
    PttModeStep want;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// Sets no edge, so on its own it is a poll in which no key changed. The wrappers below add the
// edges.
PttModeInput poll(HotkeyMode mode, bool recording, std::uint64_t now_ms = kPressedAt) {
    return {.mode = mode, .recording = recording, .now_ms = now_ms, .tap_ms = kTap};
}
// Each wrapper takes and returns a copy, so they nest: release(press(poll(...))) is one poll with
// both edges. Each sets its own flag, so the nesting order says nothing about which key came
// first.
PttModeInput press(PttModeInput in) { in.press_edge = true; return in; }
PttModeInput release(PttModeInput in) { in.release_edge = true; return in; }
PttModeInput escape(PttModeInput in) { in.escape_edge = true; return in; }
PttModeInput cancel(PttModeInput in) { in.cancel_edge = true; return in; }

constexpr PttModeState kIdle{};
constexpr PttModeState kHeld{.press_active = true, .press_time_ms = kPressedAt};
// The press is over but its time stays, because the release that promotes does not clear it.
constexpr PttModeState kTapped{.press_time_ms = kPressedAt, .tapped_to_toggle = true};

// Builds the expected result. by_release is true only where the release caused the stop; stops by
// a press or Escape leave it false.
PttModeStep step(PttModeState state, bool recording, PttModeAction action = PttModeAction::None, bool by_release = false) {
    return {.state = state, .recording = recording, .action = action, .stop_by_release = by_release};
}

class PttModeStepTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PttModeStepTest, DecidesTheRecordingAndTheAction) {
    const ModeCase& c = GetParam();
    EXPECT_EQ(step_ptt_mode(c.before, c.in), c.want);
}

using enum HotkeyMode;
using enum PttModeAction;

// A Hold release leaves press_active set, so the stop rows expect kHeld, where Hybrid clears it. A
// step carries one action, so a press and release in one poll report only the Stop.
INSTANTIATE_TEST_SUITE_P(
    Hold, PttModeStepTest,
    ::testing::Values(
        ModeCase{"PressStarts", kIdle, press(poll(Hold, false)), step(kHeld, true, Start)},
        ModeCase{"ReleaseStops", kHeld, release(poll(Hold, true, 5000)), step(kHeld, false, Stop, true)},
        // A recording started elsewhere (the tray, a second launch) is not
        // started again by a press; its release still ends it.
        ModeCase{"PressWhileRecordingDoesNothing", kIdle, press(poll(Hold, true)), step(kIdle, true)},
        ModeCase{"PressAndReleaseInOnePollStartsAndStops", kIdle, release(press(poll(Hold, false))),
                 step(kHeld, false, Stop, true)},
        ModeCase{"ReleaseWhileIdleDoesNothing", kIdle, release(poll(Hold, false)), step(kIdle, false)},
        ModeCase{"EscapeDoesNotStop", kHeld, escape(poll(Hold, true)), step(kHeld, true)},
        ModeCase{"ClearsALeftoverTap", kTapped, poll(Hold, false), step({.press_time_ms = kPressedAt}, false)}),
    [](const auto& info) { return info.param.name; });

// The recording flag passed in, not the state, decides whether a press starts or stops. A toggle
// press records neither a hold nor a time, so the state stays kIdle.
INSTANTIATE_TEST_SUITE_P(
    Toggle, PttModeStepTest,
    ::testing::Values(
        ModeCase{"PressStartsWithoutHolding", kIdle, press(poll(Toggle, false)), step(kIdle, true, Start)},
        ModeCase{"PressStops", kIdle, press(poll(Toggle, true)), step(kIdle, false, Stop)},
        ModeCase{"ReleaseDoesNothing", kIdle, release(poll(Toggle, true)), step(kIdle, true)},
        ModeCase{"EscapeStops", kIdle, escape(poll(Toggle, true)), step(kIdle, false, Stop)},
        ModeCase{"EscapeWhileIdleDoesNothing", kIdle, escape(poll(Toggle, false)), step(kIdle, false)},
        // The press starts and Escape in the same poll stops again.
        ModeCase{"PressAndEscapeInOnePoll", kIdle, escape(press(poll(Toggle, false))), step(kIdle, false, Stop)},
        ModeCase{"ClearsHoldAndTap", PttModeState{true, kPressedAt, true}, poll(Toggle, true),
                 step({.press_time_ms = kPressedAt}, true)}),
    [](const auto& info) { return info.param.name; });

// Time held is the poll time less the press time: 1299 - 1000 = 299 promotes, 1300 - 1000 = 300
// stops. A release at 990 must count as zero, since a plain unsigned subtraction would wrap to a
// huge hold and stop the recording.
INSTANTIATE_TEST_SUITE_P(
    Hybrid, PttModeStepTest,
    ::testing::Values(
        ModeCase{"PressStarts", kIdle, press(poll(Hybrid, false)), step(kHeld, true, Start)},
        ModeCase{"LongHoldReleaseStops", kHeld, release(poll(Hybrid, true, kPressedAt + 900)),
                 step({.press_time_ms = kPressedAt}, false, Stop, true)},
        ModeCase{"ReleaseAtExactlyTheTapTimeStops", kHeld, release(poll(Hybrid, true, kPressedAt + kTap)),
                 step({.press_time_ms = kPressedAt}, false, Stop, true)},
        ModeCase{"ShortTapPromotes", kHeld, release(poll(Hybrid, true, kPressedAt + kTap - 1)),
                 step(kTapped, true, Promote)},
        // A clock that went back counts as no time held: a tap.
        ModeCase{"ReleaseBeforeThePressIsATap", kHeld, release(poll(Hybrid, true, kPressedAt - 10)),
                 step(kTapped, true, Promote)},
        ModeCase{"PressAfterTapStops", kTapped, press(poll(Hybrid, true)),
                 step({.press_time_ms = kPressedAt}, false, Stop)},
        ModeCase{"EscapeAfterTapStops", kTapped, escape(poll(Hybrid, true)),
                 step({.press_time_ms = kPressedAt}, false, Stop)},
        ModeCase{"EscapeWhileHeldDoesNotStop", kHeld, escape(poll(Hybrid, true)), step(kHeld, true)},
        // A recording this press did not start: its release ends nothing.
        ModeCase{"ReleaseWithoutItsPressDoesNothing", kIdle, release(poll(Hybrid, true, 9000)), step(kIdle, true)},
        // The long hold's release of a recording already stopped elsewhere.
        ModeCase{"LongReleaseAfterAnOutsideStopOnlyEndsThePress", kHeld, release(poll(Hybrid, false, 9000)),
                 step({.press_time_ms = kPressedAt}, false)}),
    [](const auto& info) { return info.param.name; });

// Cancel clears the hold and the tap but keeps the press time. The first row shows that a press in
// the same poll still records its time, 1000, although the action is Cancel.
INSTANTIATE_TEST_SUITE_P(
    Cancel, PttModeStepTest,
    ::testing::Values(
        ModeCase{"WinsOverAHoldStart", kIdle, cancel(press(poll(Hold, false))),
                 step({.press_time_ms = kPressedAt}, false, Cancel)},
        ModeCase{"EndsAToggleRecording", kIdle, cancel(poll(Toggle, true)), step(kIdle, false, Cancel)},
        ModeCase{"WinsOverAReleaseStop", kHeld, cancel(release(poll(Hold, true, 5000))),
                 step({.press_time_ms = kPressedAt}, false, Cancel)},
        ModeCase{"ClearsAHybridTap", kTapped, cancel(poll(Hybrid, true)),
                 step({.press_time_ms = kPressedAt}, false, Cancel)},
        ModeCase{"WhileIdleStillCancels", kIdle, cancel(poll(Hybrid, false)), step(kIdle, false, Cancel)}),
    [](const auto& info) { return info.param.name; });

// The state one step leaves is the next step's: a hybrid tap, then the
// press that ends the toggled recording, then that press's release.
TEST(PttModeSequence, HybridTapThenPressEndsTheRecordingAndItsReleaseDoesNothing) {
    PttModeStep s = step_ptt_mode(kIdle, press(poll(Hybrid, false, 100)));
    ASSERT_EQ(s.action, Start);
    // Held 200 - 100 = 100 ms, under the 300 ms limit, so this is a tap. Each call takes the state
    // and recording flag the previous one returned.
    s = step_ptt_mode(s.state, release(poll(Hybrid, s.recording, 200)));
    ASSERT_EQ(s.action, Promote);
    s = step_ptt_mode(s.state, press(poll(Hybrid, s.recording, 2000)));
    EXPECT_EQ(s.action, Stop);
    EXPECT_FALSE(s.recording);
    s = step_ptt_mode(s.state, release(poll(Hybrid, s.recording, 2100)));
    // The time is still 100, not 2000: the press that ended the recording stored none and began no
    // hold, so its release has nothing to act on.
    EXPECT_EQ(s, step({.press_time_ms = 100}, false));
}

}  // namespace
}  // namespace brimvale::hotkeys
