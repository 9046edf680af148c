/*
 * Backs the push-to-talk accessors with one file-local atomic per value. Apart from the reset and
 * the guard's pair, each function makes a single atomic operation in the default sequentially
 * consistent order, so one value needs no lock, yet two values read in a row may come from
 * different moments. The counters and the hint flag change in one indivisible step, so concurrent
 * calls lose no update.
 */
#include "hotkeys/ptt_state.hpp"

#include <atomic>

namespace brimvale::hotkeys {
namespace {

std::atomic<bool> IS_RECORDING{false};
std::atomic<std::int64_t> LAST_TARGET_HWND{0};
std::atomic<bool> HOTKEY_LISTENER_STOP{false};
std::atomic<std::uint64_t> PTT_RELEASE_GLITCHES{0};
std::atomic<std::uint64_t> PTT_GLITCH_LOG_MS{0};
std::atomic<std::uint64_t> PTT_PREMATURE_STOPS{0};
std::atomic<bool> PTT_UNRELIABLE_HINT_SENT{false};

// The stuck-key guard (GUARD_*): only the polling thread touches it, but it is process-wide
// state, so each value is its own atomic.
std::atomic<std::uint8_t> GUARD_LAST_EXTRA_KEY{0};
std::atomic<std::uint64_t> GUARD_FIRST_SEEN_MS{0};
std::atomic<std::uint8_t> GUARD_LAST_WARNED_KEY{0};
std::atomic<std::uint64_t> GUARD_WARNED_AT_MS{0};

}  // namespace

bool is_recording() { return IS_RECORDING.load(); }
void set_is_recording(bool recording) { IS_RECORDING.store(recording); }
std::int64_t last_target_hwnd() { return LAST_TARGET_HWND.load(); }
void set_last_target_hwnd(std::int64_t hwnd) { LAST_TARGET_HWND.store(hwnd); }
bool hotkey_listener_stop_requested() { return HOTKEY_LISTENER_STOP.load(); }
void set_hotkey_listener_stop(bool stop) { HOTKEY_LISTENER_STOP.store(stop); }

std::uint64_t ptt_release_glitches() { return PTT_RELEASE_GLITCHES.load(); }
std::uint64_t ptt_premature_stops() { return PTT_PREMATURE_STOPS.load(); }
bool ptt_unreliable_hint_sent() { return PTT_UNRELIABLE_HINT_SENT.load(); }

// The stores run one after another, so a polling thread still running could see a mix of old and
// fresh values, or write over them.
void reset_ptt_state_for_testing() {
    IS_RECORDING.store(false);
    LAST_TARGET_HWND.store(0);
    HOTKEY_LISTENER_STOP.store(false);
    set_key_capture_active(false);
    PTT_RELEASE_GLITCHES.store(0);
    PTT_GLITCH_LOG_MS.store(0);
    PTT_PREMATURE_STOPS.store(0);
    PTT_UNRELIABLE_HINT_SENT.store(false);
    detail::set_stuck_key_guard({});
}

namespace detail {

// fetch_add answers the count before the addition, so the extra 1 makes the result include this
// call: the first call after a reset returns 1.
std::uint64_t add_release_glitch() { return PTT_RELEASE_GLITCHES.fetch_add(1) + 1; }
std::uint64_t glitch_log_ms() { return PTT_GLITCH_LOG_MS.load(); }
void set_glitch_log_ms(std::uint64_t ms) { PTT_GLITCH_LOG_MS.store(ms); }
std::uint64_t add_premature_stop() { return PTT_PREMATURE_STOPS.fetch_add(1) + 1; }
bool claim_unreliable_hint() { return !PTT_UNRELIABLE_HINT_SENT.exchange(true); }

// Copies four separate atomics, so the result is coherent only while no other thread stores the
// guard in between.
StuckKeyGuardState stuck_key_guard() {
    return {GUARD_LAST_EXTRA_KEY.load(), GUARD_FIRST_SEEN_MS.load(), GUARD_LAST_WARNED_KEY.load(),
            GUARD_WARNED_AT_MS.load()};
}

void set_stuck_key_guard(const StuckKeyGuardState& s) {
    GUARD_LAST_EXTRA_KEY.store(s.last_extra_key);
    GUARD_FIRST_SEEN_MS.store(s.first_seen_ms);
    GUARD_LAST_WARNED_KEY.store(s.last_warned_key);
    GUARD_WARNED_AT_MS.store(s.warned_at_ms);
}

}  // namespace detail
}  // namespace brimvale::hotkeys
