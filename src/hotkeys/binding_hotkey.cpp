/*
 * Turns press, release and cancel edges into recording starts and stops. handle takes one edge at
 * a time, drops it when the hotkeys are not armed, and lets the configured mode choose between
 * start, stop and doing nothing. Whether a recording runs is read from the shared HotkeyState, not
 * from a private flag, so one begun elsewhere is seen here too. start, stop and cancel each update
 * that flag first, then queue the action, then tell the interface.
 */
#include "hotkeys/binding_hotkey.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"

#include <algorithm>
#include <chrono>

namespace brimvale::hotkeys {
namespace {

constexpr auto kLogTarget = "brimvale_lib::hotkeys::binding";
constexpr std::uint64_t kDefaultTapMs = 300;

std::int64_t ms_between(HotkeyClock::TimePoint from, HotkeyClock::TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::optional<BindingEdge> binding_edge_of(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == kStartTranscriptionFlag) return BindingEdge::Press;
        if (arg == kStopTranscriptionFlag) return BindingEdge::Release;
    }
    return std::nullopt;
}

BindingHotkey::BindingHotkey(BindingEnvironment env) : env_(std::move(env)) {
    // handle uses both pointers without a check, so the defaults are filled in here.
    if (!env_.clock) env_.clock = &system_hotkey_clock();
    if (!env_.windows) env_.windows = platform::current_platform().windows;
}

void BindingHotkey::handle(BindingEdge edge) {
    // Held for the whole edge. start, stop and cancel rely on it and must not lock again, as the
    // mutex is not recursive.
    std::lock_guard hold(lock_);
    const char* flag = edge == BindingEdge::Press     ? kStartTranscriptionFlag
                       : edge == BindingEdge::Release ? kStopTranscriptionFlag
                                                      : "The cancel hotkey";
    if (!env_.hotkeys.hotkeys_armed()) {
        log::info(kLogTarget, "{} ignored: the hotkeys are paused, disabled or being set", flag);
        return;
    }
    // Before the mode is read: cancelling works the same in each of them.
    if (edge == BindingEdge::Cancel) return cancel();
    // Read at every edge, so a changed setting applies from the next one. Any value other than
    // "toggle" or "hybrid" acts as hold.
    const std::string mode = settings_cache::get_str("hotkey_mode", "hold");
    const bool recording = env_.hotkeys.is_recording();
    const auto now = env_.clock->now();
    if (mode == "toggle") {
        if (edge == BindingEdge::Release) return;
        if (recording) {
            stop("Toggle", "press");
        } else {
            start("Toggle", false);
        }
        return;
    }
    if (mode == "hybrid") {
        if (edge == BindingEdge::Press) {
            if (recording) {
                // The release of this stopping press must do nothing, so it may not find an active
                // press.
                press_active_ = false;
                stop("Hybrid", "press");
                return;
            }
            press_active_ = true;
            press_time_ = now;
            start("Hybrid", true);
            return;
        }
        // A release counts only after a press that started a recording here.
        if (!press_active_) return;
        press_active_ = false;
        const auto tap_ms = settings_cache::get_u64("hotkey_hybrid_tap_ms", kDefaultTapMs);
        // Clamped at 0 first, since a negative time would become a huge unsigned number and never
        // pass as a tap. With the default of 300, 299 ms promotes the recording and 300 ms stops
        // it.
        if (static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms_between(press_time_, now))) < tap_ms) {
            log::info(kLogTarget, "Binding (Hybrid): short tap, recording promoted to toggle");
            env_.hotkeys.set_recording_promoted(true);
            env_.events.emit("bv:recording_promoted_to_toggle", nlohmann::json::object());
            return;
        }
        if (recording) stop("Hybrid", "release");
        return;
    }
    // Hold.
    if (edge == BindingEdge::Press) {
        // A repeated press while recording is ignored, so key repeat does not restart it.
        if (!recording) start("Hold", true);
        return;
    }
    if (recording) stop("Hold", "release");
}

void BindingHotkey::start(const char* mode, bool stop_on_release) {
    log::info(kLogTarget, "Binding ({}): starting recording ({})", mode, kStartTranscriptionFlag);
    recording_start_ = env_.clock->now();
    env_.hotkeys.set_is_recording(true);
    // While the wizard is active no action is queued, but the flag and the event still change;
    // stop and cancel do the same.
    if (!settings_cache::wizard_active()) {
        env_.actions->push(push_to_talk_start(env_.hotkeys, *env_.windows, env_.own_main_window(), stop_on_release));
    }
    env_.events.emit("hotkey-start-recording", nullptr);
}

// Does not ask whether a recording runs. The interface gets the same event as for a stop; only the
// queued action differs.
void BindingHotkey::cancel() {
    log::info(kLogTarget, "Binding: cancelling recording (the cancel hotkey)");
    press_active_ = false;
    recording_start_.reset();
    env_.hotkeys.set_is_recording(false);
    if (!settings_cache::wizard_active()) env_.actions->push(CancelRecording{});
    env_.events.emit("hotkey-stop-recording", nullptr);
}

void BindingHotkey::stop(const char* mode, const char* why) {
    // Used for the log line only; 0 when the recording was not started through this object.
    const std::int64_t held_ms = recording_start_ ? ms_between(*recording_start_, env_.clock->now()) : 0;
    log::info(kLogTarget, "Binding ({}): stopping recording ({}, {}ms after the start)", mode, why, held_ms);
    recording_start_.reset();
    env_.hotkeys.set_is_recording(false);
    if (!settings_cache::wizard_active()) env_.actions->push(StopRecording{});
    env_.events.emit("hotkey-stop-recording", nullptr);
}

}  // namespace brimvale::hotkeys
