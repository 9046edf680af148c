#include "hotkeys/ptt_modes.hpp"

namespace brimvale::hotkeys {
namespace {

void start(PttModeStep& step, std::uint64_t now_ms) {
    step.action = PttModeAction::Start;
    step.recording = true;
    step.state.press_active = true;
    step.state.press_time_ms = now_ms;
}

void stop(PttModeStep& step, bool by_release) {
    step.action = PttModeAction::Stop;
    step.recording = false;
    step.stop_by_release = by_release;
}

// Hold: the press starts, its release stops.
void hold(PttModeStep& step, const PttModeInput& in) {
    if (in.press_edge && !in.recording) start(step, in.now_ms);
    if (in.release_edge && step.recording) stop(step, true);
    step.state.tapped_to_toggle = false;
}

// Toggle: each press starts or stops; Escape stops.
void toggle(PttModeStep& step, const PttModeInput& in) {
    if (in.press_edge) {
        step.recording = !in.recording;
        step.action = in.recording ? PttModeAction::Stop : PttModeAction::Start;
    }
    if (in.escape_edge && step.recording) stop(step, false);
    step.state.press_active = false;
    step.state.tapped_to_toggle = false;
}

// Hybrid: held past the tap time it acts as hold; a shorter tap promotes the
// recording to toggle, which the next press or Escape ends.
void hybrid(PttModeStep& step, const PttModeInput& in) {
    if (in.press_edge && in.recording) {
        stop(step, false);
        step.state.tapped_to_toggle = false;
    } else if (in.press_edge) {
        start(step, in.now_ms);
    }
    if (in.release_edge && step.state.press_active) {
        step.state.press_active = false;
        const std::uint64_t duration = in.now_ms >= step.state.press_time_ms ? in.now_ms - step.state.press_time_ms : 0;
        if (duration >= in.tap_ms) {
            if (step.recording) stop(step, true);
            step.state.tapped_to_toggle = false;
        } else {
            step.action = PttModeAction::Promote;
            step.state.tapped_to_toggle = true;
        }
    }
    // A recording still held down is not ended by Escape.
    if (in.escape_edge && step.recording && step.state.tapped_to_toggle) {
        stop(step, false);
        step.state.tapped_to_toggle = false;
    }
}

}  // namespace

PttModeStep step_ptt_mode(const PttModeState& state, const PttModeInput& in) {
    PttModeStep step{.state = state, .recording = in.recording};
    switch (in.mode) {
        case HotkeyMode::Hold: hold(step, in); break;
        case HotkeyMode::Toggle: toggle(step, in); break;
        case HotkeyMode::Hybrid: hybrid(step, in); break;
    }
    if (in.cancel_edge) {
        step.action = PttModeAction::Cancel;
        step.recording = false;
        step.stop_by_release = false;
        step.state.press_active = false;
        step.state.tapped_to_toggle = false;
    }
    return step;
}

}  // namespace brimvale::hotkeys
