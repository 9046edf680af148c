#pragma once
// The state of the global hotkeys and push-to-talk, as one value: whether the
// hotkeys act (the armed flag, cleared while the user paused them, disabled
// them in the settings, or a key capture runs), the key-capture flag, the
// recording and cancel combinations, and what the polling thread keeps
// between polls (its is-recording flag, the last target window, its stop
// flag and its diagnostics), and the polling thread's handle that goes with
// the stop flag: the start clears the flag and keeps the handle, the clean-up
// sets the flag and joins the thread it takes from the same value.
//
// The Program builds one, never destroyed, and hands it to the poller, the
// key capture, the repeat shortcut, the IPC commands, the tray, the settings
// reaction, the start-up and the dictation pipeline (Services::hotkeys); a
// test builds its own. Every member but the thread's handle is an atomic
// word, and the handle has a lock of its own, so each call is safe from any
// thread and the polling thread never sees half of a combination while the
// UI thread replaces it.
// Log target `brimvale_lib::hotkeys`.

#include "errors/app_error.hpp"
#include "platform/window_system.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brimvale::hotkeys {

// What the poller's stuck-key guard remembers between polls.
struct StuckKeyGuardState {
    std::uint8_t last_extra_key = 0;
    std::uint64_t first_seen_ms = 0;
    std::uint8_t last_warned_key = 0;
    std::uint64_t warned_at_ms = 0;
};

class HotkeyState {
public:
    // Process-start values: armed, no capture, the setting `hotkeys_enabled`
    // last applied as true, recording Ctrl+Alt (0x0003), no cancel hotkey,
    // not recording, no target, no stop asked, no diagnostics counted.
    HotkeyState() = default;
    HotkeyState(const HotkeyState&) = delete;
    HotkeyState& operator=(const HotkeyState&) = delete;

    // --- Armed, paused, enabled ---
    // The hotkey-armed flag: false while push-to-talk is disabled, paused (the
    // interface or the tray), or a key capture runs.
    bool hotkeys_armed() const;
    void set_hotkeys_armed(bool armed);
    // Stores `armed` and answers the previous value in one step.
    bool exchange_hotkeys_armed(bool armed);
    // `is_hotkeys_paused`: the armed flag is false. `toggle_hotkeys_paused`
    // flips the flag atomically (a concurrent toggle from the tray is never
    // lost) and answers the new paused state; the tray menu refresh is the
    // caller's.
    bool hotkeys_paused() const;
    bool toggle_hotkeys_paused();
    // The setting `hotkeys_enabled` changed to `enabled` while the program
    // runs: false disarms the hotkeys, true arms them again. A value equal to
    // the last one applied changes nothing, so a bulk reload that leaves the
    // setting as it was does not undo a pause.
    void apply_hotkeys_enabled_setting(bool enabled);

    // --- Key capture ---
    // A hotkey capture runs. `try_begin_key_capture` sets it only when it was
    // clear (compare-and-swap) and answers whether it did.
    bool key_capture_active() const;
    bool try_begin_key_capture();
    void set_key_capture_active(bool active);

    // --- Recording and cancel combinations ---
    // Sets the push-to-talk hotkey from its text and arms it. The empty text
    // only disarms it (the stored combination stays). A refusal (no
    // modifier, or an overlap with a set cancel hotkey) changes nothing.
    // Called by the `update_recording_hotkey` command and the start-up hook.
    AppResult<void> set_recording_hotkey(std::string_view text);
    // Sets the cancel hotkey from its text; the empty (or blank) text removes
    // it. It needs a key but no modifier, and must not overlap the stored
    // recording combination, even while push-to-talk is disarmed. A refusal
    // changes nothing.
    AppResult<void> set_cancel_hotkey(std::string_view text);
    // The packed words (pack_hotkey) as stored now.
    std::uint16_t recording_hotkey_word() const;
    std::uint16_t cancel_hotkey_word() const;

    // --- Push-to-talk ---
    // The poller's notion that a push-to-talk recording is active. Written by
    // the poller every processed poll, cleared by a failed start task and by
    // shutdown; the recording core reads it to abandon a hold-to-talk start
    // whose key was already released, and the insertion to leave the
    // combination's modifiers down.
    bool is_recording() const;
    void set_is_recording(bool recording);
    // The last target window: the insertion target, nothing before a window
    // was recorded (no window is ever 0); never the application's own main
    // window. Stored as the signed window handle; setting 0 forgets it.
    std::optional<std::int64_t> last_target_hwnd() const;
    void set_last_target_hwnd(std::int64_t hwnd);
    // Follows the focus for the next dictation's target, `foreground` read
    // now: a window other than `own` becomes the last target; `own` leaves it
    // as it is (the user clicked the bar); a foreground that cannot be known
    // (0: no window, unreadable, or a Wayland window under Xwayland) forgets
    // it, so the next text goes to the window that has the focus then, never
    // to one the user left. Answers the last target after it.
    std::optional<std::int64_t> follow_foreground(std::uint64_t foreground, std::int64_t own);
    // The same with the foreground read from `windows` now, where a window of
    // this process (a notice, a menu) counts as `own`: never a target.
    std::optional<std::int64_t> follow_foreground(platform::WindowSystem& windows, std::int64_t own);
    // The same for a `foreground` the caller has just read from `windows`.
    std::optional<std::int64_t> follow_foreground(platform::WindowSystem& windows, std::uint64_t foreground,
                                                  std::int64_t own);
    // A hybrid recording begun by the desktop (its portal or bindings) was
    // promoted to toggle by a short tap: Escape, read by the poller, may end
    // it. Cleared with is-recording.
    bool recording_promoted() const;
    void set_recording_promoted(bool promoted);
    // Set to end the polling thread's loop.
    bool hotkey_listener_stop_requested() const;
    void set_hotkey_listener_stop(bool stop);
    // The polling thread's handle. Keeping one while an earlier kept thread
    // is still joinable (a second start without a clean-up) lets the earlier
    // thread go, detached. Taking answers the kept handle and leaves none:
    // nothing when none was kept or it was already taken.
    void keep_hotkey_listener_thread(std::thread thread);
    std::optional<std::thread> take_hotkey_listener_thread();
    // How to wake a polling thread that sleeps until input comes: set by the
    // thread while it may sleep so (empty: none), called when is-recording
    // changes and when the stop is asked, the changes that come without a
    // key.
    void set_poller_wake(std::function<void()> wake);

    // Diagnostics of the poller.
    std::uint64_t ptt_release_glitches() const;
    std::uint64_t ptt_premature_stops() const;
    bool ptt_unreliable_hint_sent() const;

    // --- The poller's own bookkeeping (ptt_poller.cpp) ---
    // Each counter's add answers the count after it.
    std::uint64_t add_release_glitch();
    std::uint64_t glitch_log_ms() const;
    void set_glitch_log_ms(std::uint64_t ms);
    std::uint64_t add_premature_stop();
    // Marks the unreliable-key hint sent; true when this call was the one
    // that marked it.
    bool claim_unreliable_hint();
    // Only the polling thread reads and writes the guard.
    StuckKeyGuardState stuck_key_guard() const;
    void set_stuck_key_guard(const StuckKeyGuardState& state);

private:
    std::atomic<bool> armed_{true};
    std::atomic<bool> key_capture_active_{false};
    // The last `hotkeys_enabled` value applied while running (start: enabled).
    std::atomic<bool> last_enabled_setting_{true};

    // Process start: Ctrl+Alt, no cancel hotkey.
    static constexpr std::uint16_t kDefaultRecordingWord = 0x0003;
    std::atomic<std::uint16_t> recording_word_{kDefaultRecordingWord};
    std::atomic<std::uint16_t> cancel_word_{0};

    std::atomic<bool> is_recording_{false};
    std::atomic<bool> recording_promoted_{false};
    std::atomic<std::int64_t> last_target_hwnd_{0};
    std::atomic<bool> listener_stop_{false};
    void wake_poller();
    std::mutex wake_lock_;
    std::function<void()> wake_;
    std::mutex listener_thread_lock_;
    std::optional<std::thread> listener_thread_;
    std::atomic<std::uint64_t> release_glitches_{0};
    std::atomic<std::uint64_t> glitch_log_ms_{0};
    std::atomic<std::uint64_t> premature_stops_{0};
    std::atomic<bool> unreliable_hint_sent_{false};

    std::atomic<std::uint8_t> guard_last_extra_key_{0};
    std::atomic<std::uint64_t> guard_first_seen_ms_{0};
    std::atomic<std::uint8_t> guard_last_warned_key_{0};
    std::atomic<std::uint64_t> guard_warned_at_ms_{0};
};

}  // namespace brimvale::hotkeys
