/*
 * Holds the hotkey state that the polling thread shares with other threads, mostly as separate
 * atomics. The setters of the two combinations parse the text, check it against the other
 * combination and only then store one packed word, so a refusal leaves everything as it was.
 * Arming is kept apart from the stored combination, so a pause can be undone without entering the
 * keys again. Changes that come without a key press, a stop request or a turn of is-recording,
 * also run the wake callback. Each atomic is consistent by itself; across several of them only the
 * order of the stores counts.
 */
#include "hotkeys/hotkey_state.hpp"

#include "hotkeys/hotkey_combo.hpp"
#include "log/log.hpp"
#include "platform/own_window.hpp"

#include <string>
#include <utility>

namespace brimvale::hotkeys {
namespace {

constexpr auto kLogTarget = "brimvale_lib::hotkeys";

// A key of 0 means the combination has modifiers only and is logged as None; key 65 is logged as
// Some(65).
std::string describe(std::string_view text, const HotkeyCombo& c) {
    const std::string additional = c.key ? "Some(" + std::to_string(c.key) + ")" : std::string("None");
    return fmt::format("{} (ctrl={}, alt={}, shift={}, capslock={}, win={}, additional={})", text, c.ctrl, c.alt,
                       c.shift, c.capslock, c.win, additional);
}

// Tested both ways because either hotkey may be the smaller one: holding the larger combination
// would also hold the smaller, and both would act.
bool overlaps(const HotkeyCombo& a, const HotkeyCombo& b) { return is_sub_combo(a, b) || is_sub_combo(b, a); }

// A refused hotkey: a command error with its exact text and why.
AppError refusal(AppErrorReason reason, std::string_view text) {
    return AppError(AppErrorKind::Command, reason, std::string(text));
}

}  // namespace

bool HotkeyState::hotkeys_armed() const { return armed_.load(); }
void HotkeyState::set_hotkeys_armed(bool armed) { armed_.store(armed); }
bool HotkeyState::exchange_hotkeys_armed(bool armed) { return armed_.exchange(armed); }
bool HotkeyState::hotkeys_paused() const { return !armed_.load(); }

bool HotkeyState::toggle_hotkeys_paused() {
    bool was_armed = armed_.load();
    // A failed exchange reloads was_armed with the current value, so the next try flips what
    // another thread has just stored. The weak form may also fail without a change, which the loop
    // absorbs.
    while (!armed_.compare_exchange_weak(was_armed, !was_armed)) {
    }
    return was_armed;  // now paused exactly when it was armed before
}

void HotkeyState::apply_hotkeys_enabled_setting(bool enabled) {
    // The exchange records the new value and answers the old one in one step. Example: the setting
    // is true and the user has paused; a reload with true returns here and the pause stays, while
    // false and then true arms the hotkeys again.
    if (last_enabled_setting_.exchange(enabled) == enabled) return;
    armed_.store(enabled);
}

bool HotkeyState::key_capture_active() const { return key_capture_active_.load(); }
bool HotkeyState::try_begin_key_capture() {
    bool expected = false;
    return key_capture_active_.compare_exchange_strong(expected, true);
}
void HotkeyState::set_key_capture_active(bool active) { key_capture_active_.store(active); }

AppResult<void> HotkeyState::set_recording_hotkey(std::string_view text) {
    if (text.empty()) {
        set_hotkeys_armed(false);
        log::info(kLogTarget, "Recording hotkey disabled");
        return {};
    }
    const HotkeyCombo combo = parse_hotkey_combo(text);
    if (!combo.has_modifier()) return tl::unexpected(refusal(AppErrorReason::HotkeyNeedsModifier, kNeedsModifierError));
    // Read once, so the test for 0 (no cancel hotkey) and the overlap check see the same word even
    // if another thread replaces it meanwhile.
    const std::uint16_t cancel_word = cancel_word_.load();
    if (cancel_word != 0 && overlaps(combo, unpack_hotkey(cancel_word))) {
        return tl::unexpected(refusal(AppErrorReason::HotkeyOverlap, kRecordingOverlapsCancelError));
    }
    // The word is stored before arming, so a poller that finds hotkeys newly armed by this call
    // reads the new combination and not the old one.
    recording_word_.store(pack_hotkey(combo));
    set_hotkeys_armed(true);
    log::info(kLogTarget, "Recording hotkey updated to: {}", describe(text, combo));
    return {};
}

AppResult<void> HotkeyState::set_cancel_hotkey(std::string_view text) {
    // Trimming comes first so that a text of blanks removes the hotkey like an empty one instead
    // of going to the parser.
    const std::string trimmed_text = trim_hotkey_text(text);
    if (trimmed_text.empty()) {
        cancel_word_.store(0);
        log::info(kLogTarget, "Cancel hotkey disabled");
        return {};
    }
    const HotkeyCombo combo = parse_hotkey_combo(trimmed_text);
    if (combo.key == 0) return tl::unexpected(refusal(AppErrorReason::HotkeyNeedsKey, kCancelNeedsKeyError));
    // The armed flag is not consulted: toggling a pause arms the stored recording combination
    // again without another overlap check, so a clash has to be refused here.
    if (overlaps(combo, unpack_hotkey(recording_word_.load()))) {
        return tl::unexpected(refusal(AppErrorReason::HotkeyOverlap, kCancelOverlapsRecordingError));
    }
    cancel_word_.store(pack_hotkey(combo));
    log::info(kLogTarget, "Cancel hotkey updated to: {}", describe(trimmed_text, combo));
    return {};
}

std::uint16_t HotkeyState::recording_hotkey_word() const { return recording_word_.load(); }
std::uint16_t HotkeyState::cancel_hotkey_word() const { return cancel_word_.load(); }

bool HotkeyState::is_recording() const { return is_recording_.load(); }
void HotkeyState::set_is_recording(bool recording) {
    // Promotion belongs to one recording, so it is cleared before the recording flag drops;
    // otherwise the next recording could start out as promoted.
    if (!recording) recording_promoted_.store(false);
    // The poller writes this flag on every processed poll, so only a real change may wake it;
    // waking on each write would keep it from sleeping.
    if (is_recording_.exchange(recording) != recording) wake_poller();
}
bool HotkeyState::recording_promoted() const { return recording_promoted_.load(); }
void HotkeyState::set_recording_promoted(bool promoted) { recording_promoted_.store(promoted); }
std::optional<std::int64_t> HotkeyState::last_target_hwnd() const {
    const std::int64_t hwnd = last_target_hwnd_.load();
    if (hwnd == 0) return std::nullopt;
    return hwnd;
}
void HotkeyState::set_last_target_hwnd(std::int64_t hwnd) { last_target_hwnd_.store(hwnd); }
std::optional<std::int64_t> HotkeyState::follow_foreground(std::uint64_t foreground, std::int64_t own) {
    const auto hwnd = static_cast<std::int64_t>(foreground);
    // Example with own = 700 and a last target of 500: foreground 700 keeps 500, foreground 900
    // makes it 900, and foreground 0 leaves no target.
    if (hwnd == 0) last_target_hwnd_.store(0);
    else if (hwnd != own) last_target_hwnd_.store(hwnd);
    return last_target_hwnd();
}
std::optional<std::int64_t> HotkeyState::follow_foreground(platform::WindowSystem& windows, std::int64_t own) {
    // A foreground that cannot be read becomes 0, the value the plain overload takes as unknown.
    return follow_foreground(windows, windows.foreground().value_or(0), own);
}
std::optional<std::int64_t> HotkeyState::follow_foreground(platform::WindowSystem& windows, std::uint64_t foreground,
                                                           std::int64_t own) {
    // Returning before the plain overload leaves the target untouched, which is how other windows
    // of this process get the same treatment as `own`.
    if (platform::window_of_this_process(windows, foreground)) return last_target_hwnd();
    return follow_foreground(foreground, own);
}
bool HotkeyState::hotkey_listener_stop_requested() const { return listener_stop_.load(); }
void HotkeyState::set_hotkey_listener_stop(bool stop) {
    // The flag is set before the wake, so a poller roused by it finds the stop request and does
    // not go back to sleep.
    listener_stop_.store(stop);
    if (stop) wake_poller();
}

void HotkeyState::set_poller_wake(std::function<void()> wake) {
    std::lock_guard guard(wake_lock_);
    wake_ = std::move(wake);
}

// The callback runs with wake_lock_ held, so once set_poller_wake has returned, the earlier
// callback is no longer running and what it used may go. The callback must not call
// set_poller_wake or anything that wakes the poller again, since the mutex is not recursive and
// the thread would block on itself.
void HotkeyState::wake_poller() {
    std::lock_guard guard(wake_lock_);
    if (wake_) wake_();
}

void HotkeyState::keep_hotkey_listener_thread(std::thread thread) {
    std::lock_guard guard(listener_thread_lock_);
    // Replacing a joinable std::thread would end the process; an earlier
    // handle (a second start without a shutdown) is let go instead.
    if (listener_thread_ && listener_thread_->joinable()) listener_thread_->detach();
    listener_thread_ = std::move(thread);
}

std::optional<std::thread> HotkeyState::take_hotkey_listener_thread() {
    std::lock_guard guard(listener_thread_lock_);
    std::optional<std::thread> out = std::move(listener_thread_);
    // Moving from an optional leaves it holding an empty thread, not nothing; the reset makes a
    // second take answer nullopt.
    listener_thread_.reset();
    return out;
}

std::uint64_t HotkeyState::ptt_release_glitches() const { return release_glitches_.load(); }
std::uint64_t HotkeyState::ptt_premature_stops() const { return premature_stops_.load(); }
bool HotkeyState::ptt_unreliable_hint_sent() const { return unreliable_hint_sent_.load(); }

std::uint64_t HotkeyState::add_release_glitch() { return release_glitches_.fetch_add(1) + 1; }
std::uint64_t HotkeyState::glitch_log_ms() const { return glitch_log_ms_.load(); }
void HotkeyState::set_glitch_log_ms(std::uint64_t ms) { glitch_log_ms_.store(ms); }
std::uint64_t HotkeyState::add_premature_stop() { return premature_stops_.fetch_add(1) + 1; }
// The exchange answers the earlier value, so of several racing callers exactly one sees false and
// gets true from here.
bool HotkeyState::claim_unreliable_hint() { return !unreliable_hint_sent_.exchange(true); }

// The four loads are not one snapshot; the values belong together only because a single thread
// reads and writes them. Their order must match the fields of StuckKeyGuardState.
StuckKeyGuardState HotkeyState::stuck_key_guard() const {
    return {guard_last_extra_key_.load(), guard_first_seen_ms_.load(), guard_last_warned_key_.load(),
            guard_warned_at_ms_.load()};
}

void HotkeyState::set_stuck_key_guard(const StuckKeyGuardState& s) {
    guard_last_extra_key_.store(s.last_extra_key);
    guard_first_seen_ms_.store(s.first_seen_ms);
    guard_last_warned_key_.store(s.last_warned_key);
    guard_warned_at_ms_.store(s.warned_at_ms);
}

}  // namespace brimvale::hotkeys
