#include "hotkeys/ptt_poller.hpp"

#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/key_codes.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "platform/own_window.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::hotkeys {
namespace {

using namespace std::chrono_literals;
using TimePoint = HotkeyClock::TimePoint;

constexpr auto kLogTarget = "brimvale_lib::hotkeys::ptt_poller";
constexpr auto kCleanupLogTarget = "brimvale_lib::text_insertion::global_hotkeys";

constexpr auto kFastPoll = 5ms;
constexpr auto kIdlePoll = 15ms;           // after kIdlePollsBeforeBackoff idle polls
constexpr std::uint32_t kIdlePollsBeforeBackoff = 400;  // 2 s at 5 ms
// Where the keyboard can say when input comes, an idle poller waits for it
// instead of polling every kIdlePoll; it still reads the keys this often, as
// a safety net and to see the stop flag and the settings.
constexpr auto kIdleInputWait = 250ms;
// On a Wayland session every path wakes the idle poller by an event: the
// keys it reads, the portal's or the compositor's edges (through the
// recording state) and the stop. This bound only keeps a lost wake-up from
// being lost for good.
constexpr auto kEventDrivenIdleWait = 60s;
constexpr auto kDisarmedPoll = 50ms;
constexpr auto kGatedPoll = 20ms;
constexpr auto kKeyboardErrorPoll = 50ms;
constexpr auto kResumeGap = 2000ms;        // a longer gap between polls means the machine slept
constexpr auto kStartupGate = 60s;         // presses count from here on even without engine_ready
constexpr std::uint8_t kReleasePolls = 40;  // consecutive released polls that make a release (~200 ms)
constexpr auto kPartialReleaseTolerance = 2000ms;
constexpr std::uint64_t kStuckRecoveryThresholdMs = 2000;  // as printed in the recovery warning
constexpr std::uint64_t kGlitchLogIntervalMs = 5001;
constexpr std::uint64_t kDefaultTapMs = 300;
constexpr std::uint64_t kGuardHoldMs = 2000;   // an extra key held this long no longer blocks
constexpr std::uint64_t kGuardWarnIntervalMs = 5000;
constexpr std::uint64_t kPrematureStopsBeforeHint = 2;  // the hint goes out at the third
constexpr std::uint8_t kVkEscape = 0x1B;

// The keys the stuck-key guard looks for, in the order it looks. F13..F24,
// media keys and mouse buttons are deliberately not examined: those are the
// keys that background programs hold down.
const std::vector<std::uint8_t>& guard_scan_keys() {
    static const std::vector<std::uint8_t> keys = [] {
        std::vector<std::uint8_t> v = {0x08, 0x09, 0x0D, 0x1B};
        auto range = [&](int from, int to) {
            for (int vk = from; vk <= to; ++vk) v.push_back(static_cast<std::uint8_t>(vk));
        };
        range(0x20, 0x2E);
        range(0x30, 0x39);
        range(0x41, 0x5A);
        range(0x60, 0x6F);
        range(0x70, 0x7B);
        range(0xBA, 0xC0);
        range(0xDB, 0xDF);
        return v;
    }();
    return keys;
}

HotkeyMode mode_of(const std::string& text) {
    if (text == "toggle") return HotkeyMode::Toggle;
    if (text == "hybrid") return HotkeyMode::Hybrid;
    return HotkeyMode::Hold;
}

const char* mode_name(HotkeyMode m) {
    switch (m) {
        case HotkeyMode::Toggle: return "Toggle";
        case HotkeyMode::Hybrid: return "Hybrid";
        case HotkeyMode::Hold: break;
    }
    return "Hold";
}

std::int64_t ms_between(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

struct ModifierState {
    bool ctrl, alt, shift, capslock, win;
};

ModifierState modifiers_of(const platform::KeySnapshot& k) {
    return {ctrl_down(k), alt_down(k), shift_down(k), capslock_down(k), win_down(k)};
}

bool any_combo_key_down(const HotkeyCombo& c, const ModifierState& m, const platform::KeySnapshot& k) {
    return (c.ctrl && m.ctrl) || (c.alt && m.alt) || (c.shift && m.shift) || (c.capslock && m.capslock) ||
           (c.win && m.win) || (c.key != 0 && vk_down(k, c.key));
}

bool all_combo_keys_down(const HotkeyCombo& c, const ModifierState& m, const platform::KeySnapshot& k) {
    return (!c.ctrl || m.ctrl) && (!c.alt || m.alt) && (!c.shift || m.shift) && (!c.capslock || m.capslock) &&
           (!c.win || m.win) && (c.key == 0 || vk_down(k, c.key));
}

bool modifiers_match_exactly(const HotkeyCombo& c, const ModifierState& m) {
    return c.ctrl == m.ctrl && c.alt == m.alt && c.shift == m.shift && c.capslock == m.capslock && c.win == m.win;
}

// The combination's parts that are up, for the stop line.
std::string released_parts(const HotkeyCombo& c, const platform::KeySnapshot& k) {
    const ModifierState m = modifiers_of(k);
    std::vector<std::string> up;
    if (c.ctrl && !m.ctrl) up.emplace_back("Ctrl");
    if (c.alt && !m.alt) up.emplace_back("Alt");
    if (c.shift && !m.shift) up.emplace_back("Shift");
    if (c.capslock && !m.capslock) up.emplace_back("CapsLock");
    if (c.win && !m.win) up.emplace_back("Win");
    if (c.key != 0 && !vk_down(k, c.key)) up.emplace_back("key");
    if (up.empty()) return "(none \u2014 all still down)";
    std::string out;
    for (const auto& p : up) {
        if (!out.empty()) out += '+';
        out += p;
    }
    return out;
}

bool uses_mouse_button(const HotkeyCombo& c) {
    return c.key == kVkMiddleMouse || c.key == kVkMouse4 || c.key == kVkMouse5;
}

// What follows a poll: the sleep before the next one, and whether the poller
// is idle (nothing of the hotkey down, no recording, the release debounce
// over) so that it may sleep until input comes instead.
struct Next {
    std::chrono::milliseconds interval;
    bool idle = false;
};

class PttPoller {
public:
    explicit PttPoller(PttEnvironment env) : env_(std::move(env)), hotkeys_(env_.hotkeys) {
        if (!env_.clock) env_.clock = &system_hotkey_clock();
        if (!env_.keyboard) env_.keyboard = platform::current_platform().keyboard;
        if (!env_.windows) env_.windows = platform::current_platform().windows;
        if (!env_.paths) env_.paths = &hotkey_paths();
        clock_ = env_.clock;
    }

    void run() {
        log::info(kLogTarget, "Hotkey polling thread started (keyboard state, 5ms interval, mode-aware)");
        thread_start_ = clock_->now();
        previous_poll_ = thread_start_;
        while (!hotkeys_.hotkey_listener_stop_requested()) {
            if (!hotkeys_.hotkeys_armed()) {
                clock_->sleep(kDisarmedPoll);
                previous_poll_ = clock_->now();
                continue;
            }
            const Next next = poll_once();
            if (next.idle && wait_for_input()) continue;
            clock_->sleep(next.interval);
        }
        if (wake_set_) hotkeys_.set_poller_wake({});
        log::info(kLogTarget, "Hotkey polling thread exiting");
    }

private:
    // The idle wait; false where the keyboard cannot tell when input comes.
    bool wait_for_input() {
        const bool event_driven = env_.paths->wayland_session();
        if (event_driven && !wake_set_) {
            hotkeys_.set_poller_wake([keyboard = env_.keyboard] { keyboard->wake_waiter(); });
            wake_set_ = true;
        }
        if (env_.keyboard->wait_for_input(event_driven ? kEventDrivenIdleWait : kIdleInputWait) ==
            platform::KeyboardState::InputWait::Unsupported) {
            return false;
        }
        // A long idle wait is no machine asleep: nothing was held to reset.
        if (event_driven) previous_poll_ = clock_->now();
        return true;
    }

    // Whether the keys read here give the dictation hotkey this poll: not
    // while the desktop's portal delivers it. A press begun through the keys
    // is let go through them first, so its release still stops it.
    bool keys_give_dictation() {
        const bool desktop = env_.paths->portal_gives_dictation();
        if (desktop == !keys_dictation_) return keys_dictation_;
        if (desktop && (prev_held_ || release_counter_ < kReleasePolls)) return keys_dictation_;
        keys_dictation_ = !desktop;
        if (desktop) {
            log::info(kLogTarget,
                      "The dictation hotkey comes from the desktop's portal: the keys read here no longer start or stop it");
        } else {
            log::info(kLogTarget, "The dictation hotkey is read from the keys again");
        }
        return keys_dictation_;
    }

    void reset_edge_state() {
        // Released, as prev_held_ says: counting up from 0 would read the
        // keys as held for the first polls and then report a release nobody
        // made, stopping a recording the desktop's bindings or portal began.
        release_counter_ = kReleasePolls;
        partial_since_.reset();
        modes_ = {};
        wait_for_release_ = false;
        prev_pressed_ = prev_held_ = prev_cancel_ = prev_escape_ = false;
    }

    void store_previous(bool pressed, bool held, bool cancel, bool escape) {
        prev_pressed_ = pressed;
        prev_held_ = held;
        prev_cancel_ = cancel;
        prev_escape_ = escape;
    }

    // A poll that counts as held while recording: a release that came back
    // before the debounce recognised it is a glitch worth counting.
    void held_while_recording() {
        if (release_counter_ >= 1 && release_counter_ < kReleasePolls) {
            hotkeys_.add_release_glitch();
            const std::uint64_t wall = clock_->unix_time_ms();
            if (wall - std::min(wall, hotkeys_.glitch_log_ms()) >= kGlitchLogIntervalMs) {
                hotkeys_.set_glitch_log_ms(wall);
                log::warn(kLogTarget,
                          "PTT release glitch absorbed: combo read released for {} polls (~{}ms) then came back "
                          "down \u2014 debounce held, recording continued.",
                          release_counter_, static_cast<unsigned>(release_counter_) * 5);
            }
        }
        release_counter_ = 0;
    }

    void count_released_poll() {
        if (release_counter_ < 255) ++release_counter_;
    }

    // The debounced "held" of this poll; sets stuck_mark when a partial
    // release outlasted its tolerance.
    bool debounce(bool rec, const HotkeyCombo& combo, const ModifierState& m, const platform::KeySnapshot& k,
                  bool any_down, TimePoint now, bool& stuck_mark) {
        stuck_mark = false;
        if (!rec) {
            if (any_down) {
                release_counter_ = 0;
                return true;
            }
            count_released_poll();
            return release_counter_ < kReleasePolls;
        }
        if (!any_down) {
            count_released_poll();
            return release_counter_ < kReleasePolls;
        }
        if (all_combo_keys_down(combo, m, k)) {
            partial_since_.reset();
            held_while_recording();
            return true;
        }
        if (!partial_since_) partial_since_ = now;
        if (now - *partial_since_ < kPartialReleaseTolerance) {
            held_while_recording();
            return true;
        }
        count_released_poll();
        stuck_mark = true;
        return release_counter_ < kReleasePolls;
    }

    // The stuck-key guard of a modifier-only combination whose modifiers
    // match exactly: true when the combination counts as pressed.
    bool stuck_key_guard_allows(const platform::KeySnapshot& k) {
        auto guard = hotkeys_.stuck_key_guard();
        std::uint8_t held = 0;
        for (const auto vk : guard_scan_keys()) {
            if (vk_down(k, vk)) {
                held = vk;
                break;
            }
        }
        if (held == 0) {
            guard.last_extra_key = 0;
            hotkeys_.set_stuck_key_guard(guard);
            return true;
        }
        const std::uint64_t wall = clock_->unix_time_ms();
        if (held != guard.last_extra_key) guard.first_seen_ms = wall;
        guard.last_extra_key = held;
        bool allowed = true;
        if (wall - std::min(wall, guard.first_seen_ms) < kGuardHoldMs) {
            allowed = false;
            if (held != guard.last_warned_key || wall - std::min(wall, guard.warned_at_ms) > kGuardWarnIntervalMs) {
                log::warn(kLogTarget,
                          "Modifier-only hotkey rejected: VK 0x{:02X} is held down by a background process "
                          "(commonly AutoHotkey, PowerToys Keyboard Manager, or RGB/gaming-device drivers emulating "
                          "F13\u2013F24 or media keys). Recording hotkey will stay blocked until that key releases.",
                          held);
                guard.last_warned_key = held;
                guard.warned_at_ms = wall;
            }
        }
        hotkeys_.set_stuck_key_guard(guard);
        return allowed;
    }

    Next fast_or_idle(bool any_down) {
        if (any_down || hotkeys_.is_recording()) {
            idle_polls_ = 0;
            return {kFastPoll};
        }
        if (idle_polls_ < UINT32_MAX) ++idle_polls_;
        if (idle_polls_ <= kIdlePollsBeforeBackoff) return {kFastPoll};
        return {kIdlePoll, !wait_for_release_ && release_counter_ >= kReleasePolls};
    }

    Next poll_once() {
        const TimePoint now_tp = clock_->now();
        const auto gap = now_tp - previous_poll_;
        previous_poll_ = now_tp;
        if (gap > kResumeGap) {
            log::info(kLogTarget, "System resume detected (poll gap: {}ms), resetting hotkey state",
                      std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
            reset_edge_state();
            return {kFastPoll};
        }

        const HotkeyCombo combo = unpack_hotkey(hotkeys_.recording_hotkey_word());
        const std::uint16_t cancel_word = hotkeys_.cancel_hotkey_word();
        const HotkeyCombo cancel = unpack_hotkey(cancel_word);
        // Most combinations are all keyboard: their poll skips the mouse
        // buttons' query.
        auto snapshot = uses_mouse_button(combo) || uses_mouse_button(cancel) ? env_.keyboard->snapshot()
                                                                              : env_.keyboard->snapshot_keys();
        if (!snapshot) {
            // No keyboard to read (the display went away): change nothing
            // until it answers again.
            if (!keyboard_failing_) log::warn(kLogTarget, "Keyboard state unavailable: {}", snapshot.error());
            keyboard_failing_ = true;
            return {kKeyboardErrorPoll};
        }
        if (keyboard_failing_) log::info(kLogTarget, "Keyboard state readable again");
        keyboard_failing_ = false;
        const platform::KeySnapshot& keys = *snapshot;

        // This poll's snapshot.
        const bool rec = hotkeys_.is_recording();
        const ModifierState mods = modifiers_of(keys);

        const bool keys_dictation = keys_give_dictation();
        const bool keys_cancel = !env_.paths->portal_gives_cancel();
        const bool cancel_pressed = keys_cancel && cancel_word != 0 && cancel.key != 0 && (!cancel.ctrl || mods.ctrl) &&
                                    (!cancel.alt || mods.alt) && (!cancel.shift || mods.shift) &&
                                    (!cancel.capslock || mods.capslock) && (!cancel.win || mods.win) &&
                                    vk_down(keys, cancel.key);
        const bool any_down = keys_dictation && any_combo_key_down(combo, mods, keys);
        bool stuck_mark = false;
        const bool held = debounce(rec, combo, mods, keys, any_down, now_tp, stuck_mark);
        const HotkeyMode mode = mode_of(settings_cache::get_str("hotkey_mode", "hold"));
        bool pressed = false;
        if (keys_dictation && modifiers_match_exactly(combo, mods)) {
            if (combo.key != 0) {
                pressed = vk_down(keys, combo.key);
            } else {
                pressed = !settings_cache::get_bool("hotkey_stuck_key_guard", true) || stuck_key_guard_allows(keys);
            }
        }
        const bool escape = vk_down(keys, kVkEscape);
        const auto since_start = now_tp - thread_start_;
        const std::uint64_t now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());

        // Start-up gate: track the keys, act on nothing.
        const bool ready = env_.engine_ready();
        if (!ready && since_start <= kStartupGate) {
            store_previous(pressed, held, cancel_pressed, escape);
            return {kGatedPoll};
        }

        // After a cancel, nothing until the combination is let go.
        if (wait_for_release_) {
            hotkeys_.set_is_recording(rec);
            wait_for_release_ = any_down;
            store_previous(pressed, held, cancel_pressed, escape);
            return fast_or_idle(any_down);
        }

        const PttModeInput input{.mode = mode,
                                 .recording = rec,
                                 .press_edge = pressed && !prev_pressed_,
                                 .release_edge = prev_held_ && !held,
                                 .escape_edge = escape && !prev_escape_,
                                 .cancel_edge = cancel_pressed && !prev_cancel_,
                                 .now_ms = now,
                                 .tap_ms = settings_cache::get_u64("hotkey_hybrid_tap_ms", kDefaultTapMs)};
        // A recording the desktop began and promoted: Escape ends it as one
        // the keys here promoted.
        if (!keys_dictation) modes_.tapped_to_toggle = rec && hotkeys_.recording_promoted();
        const PttModeStep step = step_ptt_mode(modes_, input);
        modes_ = step.state;
        carry_out(step, mode, combo, keys, now_tp, stuck_mark, any_down);
        store_previous(pressed, held, cancel_pressed, escape);

        // Poll fast while the hotkey is in use; after 2 s idle slower, or
        // only when input comes.
        return fast_or_idle(any_down);
    }

    // Does what the modes' step decided: is-recording, the action and its
    // event, and whether presses wait for the combination to be let go.
    void carry_out(const PttModeStep& step, HotkeyMode mode, const HotkeyCombo& combo,
                   const platform::KeySnapshot& keys, TimePoint now_tp, bool stuck_mark, bool any_down) {
        hotkeys_.set_is_recording(step.recording);
        switch (step.action) {
            case PttModeAction::Cancel:
                log::info(kLogTarget, "Hotkey ({}): cancelling recording", mode_name(mode));
                if (!settings_cache::wizard_active()) env_.actions->push(CancelRecording{});
                env_.events.emit("hotkey-stop-recording", nullptr);
                // After a cancel, nothing until the combination is let go.
                wait_for_release_ = any_down;
                return;
            case PttModeAction::Start: do_start(mode, now_tp); break;
            case PttModeAction::Stop: do_stop(mode, combo, keys, now_tp, step.stop_by_release, stuck_mark); break;
            case PttModeAction::Promote:
                log::info(kLogTarget, "Hotkey (Hybrid): short tap, recording promoted to toggle");
                env_.events.emit("bv:recording_promoted_to_toggle", nlohmann::json::object());
                break;
            case PttModeAction::None: return;
        }
        wait_for_release_ = false;
    }

    void do_start(HotkeyMode mode, TimePoint now_tp) {
        log::info(kLogTarget, "Hotkey ({}): starting recording", mode_name(mode));
        recording_start_ = now_tp;
        if (!settings_cache::wizard_active()) {
            const bool stop_on_release = mode != HotkeyMode::Toggle;
            // The taker opens keep-warm as it takes the start, before the
            // start is attempted.
            env_.actions->push(push_to_talk_start(hotkeys_, *env_.windows, env_.own_main_window(), stop_on_release));
        }
        env_.events.emit("hotkey-start-recording", nullptr);
    }

    void do_stop(HotkeyMode mode, const HotkeyCombo& combo, const platform::KeySnapshot& poll_keys, TimePoint now_tp,
                 bool stop_by_release, bool stuck_mark) {
        const std::int64_t held_ms = recording_start_ ? ms_between(*recording_start_, now_tp) : 0;
        // The keys as they are at the stop instant, read again: a key that is
        // down now although the combination read released for 40 polls means
        // the system reported a release that did not happen.
        auto fresh = env_.keyboard->snapshot();
        const platform::KeySnapshot& keys = fresh ? *fresh : poll_keys;
        const ModifierState mods = modifiers_of(keys);
        if (stop_by_release && stuck_mark) {
            log::warn(kLogTarget,
                      "PTT stuck-key recovery: a combo key stayed physically DOWN ~{}ms after the rest released "
                      "(latched phantom) \u2014 force-stopping. Held {}ms, mode {}.",
                      kStuckRecoveryThresholdMs, held_ms, mode_name(mode));
        } else if (stop_by_release && any_combo_key_down(combo, mods, keys)) {
            const std::uint64_t n = hotkeys_.add_premature_stop();
            log::warn(kLogTarget,
                      "\u26a0 PTT PREMATURE STOP #{}: a combo key is physically DOWN again at the stop instant (held "
                      "{}ms, mode {}) \u2014 the whole combo momentarily read released for ~250ms (a sustained OS "
                      "reset of every combo key) and crossed the debounce.",
                      n, held_ms, mode_name(mode));
            if (n > kPrematureStopsBeforeHint && hotkeys_.claim_unreliable_hint()) {
                env_.events.emit("bv:ptt_unreliable_hint", nullptr);
            }
        } else {
            log::info(kLogTarget, "Hotkey ({}): stopping recording (released: {}, held {}ms)", mode_name(mode),
                      released_parts(combo, keys), held_ms);
        }
        if (!settings_cache::wizard_active()) env_.actions->push(StopRecording{});
        env_.events.emit("hotkey-stop-recording", nullptr);
        recording_start_.reset();
    }

    PttEnvironment env_;
    HotkeyState& hotkeys_;
    HotkeyClock* clock_ = nullptr;
    bool keyboard_failing_ = false;

    TimePoint previous_poll_{};
    TimePoint thread_start_{};
    std::uint8_t release_counter_ = kReleasePolls;
    std::optional<TimePoint> partial_since_;
    bool prev_pressed_ = false, prev_held_ = false, prev_cancel_ = false, prev_escape_ = false;
    PttModeState modes_;
    bool wait_for_release_ = false;
    std::optional<TimePoint> recording_start_;
    std::uint32_t idle_polls_ = 0;
    bool keys_dictation_ = true;
    bool wake_set_ = false;
};

}  // namespace

void hotkey_polling_thread(PttEnvironment env) {
    PttPoller poller(std::move(env));
    poller.run();
}

void start_hotkey_listener(PttEnvironment env, std::thread taker) {
    HotkeyState& hotkeys = env.hotkeys;
    hotkeys.set_hotkey_listener_stop(false);
    hotkeys.keep_hotkey_listener_thread(std::thread([env = std::move(env), taker = std::move(taker)]() mutable {
        const RequiredShared<PttActions> actions = env.actions;
        hotkey_polling_thread(std::move(env));
        // No action comes after the loop: the taker finishes what was queued and ends.
        actions->close();
        if (taker.joinable()) taker.join();
    }));
    log::info(kLogTarget, "Hotkey listener started (mode-aware state machine, polling the keyboard state)");
}

void cleanup_hotkeys(HotkeyState& state) {
    log::info(kCleanupLogTarget, "Cleaning up hotkey listener...");
    state.set_hotkey_listener_stop(true);
    state.set_hotkeys_armed(false);
    state.set_is_recording(false);
    state.set_key_capture_active(false);
    if (auto thread = state.take_hotkey_listener_thread()) {
        log::info(kCleanupLogTarget, "Waiting for hotkey polling thread to finish...");
        if (thread->joinable()) thread->join();
        log::info(kCleanupLogTarget, "Hotkey polling thread joined successfully");
    }
    log::info(kCleanupLogTarget, "Hotkey listener cleanup complete");
}

}  // namespace brimvale::hotkeys
