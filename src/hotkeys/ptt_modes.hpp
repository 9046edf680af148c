#pragma once
// The push-to-talk modes as a pure step: what one poll's key edges do to the
// recording under hold, toggle and hybrid, given what the earlier polls left.
// The polling thread reads the keys, debounces them into edges and carries
// out the action this step names; the step itself reads nothing and does
// nothing, so each mode's rules can be checked case by case.

#include <cstdint>

namespace brimvale::hotkeys {

// The push-to-talk modes, from the setting `hotkey_mode`.
enum class HotkeyMode { Hold, Toggle, Hybrid };

// What the modes keep from one poll to the next.
struct PttModeState {
    // Hold and hybrid: the press that started the recording is still down,
    // so its release may end it.
    bool press_active = false;
    // When that press went down, in ms since the polling thread started.
    std::uint64_t press_time_ms = 0;
    // Hybrid: a short tap turned the recording into a toggle one, which the
    // next press or Escape ends.
    bool tapped_to_toggle = false;

    bool operator==(const PttModeState&) const = default;
};

// One poll, as the modes see it.
struct PttModeInput {
    HotkeyMode mode = HotkeyMode::Hold;
    // Is-recording as the poll began.
    bool recording = false;
    bool press_edge = false;    // the combination went down (modifiers exact)
    bool release_edge = false;  // the debounced combination went up
    bool escape_edge = false;   // Escape went down
    bool cancel_edge = false;   // the cancel combination went down
    std::uint64_t now_ms = 0;   // since the polling thread started
    // Hybrid: a press let go sooner than this is a tap.
    std::uint64_t tap_ms = 0;
};

enum class PttModeAction { None, Start, Stop, Promote, Cancel };

struct PttModeStep {
    PttModeState state;
    // Is-recording after the poll.
    bool recording = false;
    PttModeAction action = PttModeAction::None;
    // A Stop that the hotkey's release made (its keys are looked at again
    // for the stuck-key and premature-stop lines).
    bool stop_by_release = false;

    bool operator==(const PttModeStep&) const = default;
};

// The step of one poll. A cancel edge wins over whatever the mode decided:
// it ends the recording (Cancel) and clears the press and the tap.
PttModeStep step_ptt_mode(const PttModeState& state, const PttModeInput& in);

}  // namespace brimvale::hotkeys
