/*
 * Carries one insertion from its settings to its report. run_insertion resolves the settings,
 * hands a final text to insert_text_locked and a partial to insert_partial, then emits one event
 * for the result and tries to put a failed final text on the clipboard. insert_partial holds the
 * insertion lock while it asks the tracker for a correctable segment, erases it and types the new
 * text. The tracker's own mutex covers single accesses to its list, not that whole sequence.
 * spawn_insertion runs the same path on the blocking pool.
 */
#include "text_insertion/insertion_tracker.hpp"

#include "runtime/async_runtime.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/insertion_core.hpp"
#include "text_insertion/insertion_lock.hpp"
#include "text_insertion/key_strategies.hpp"
#include "text_insertion/window_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::text_insertion {
namespace {

using namespace std::chrono_literals;

constexpr auto kCorrectionModifierSettle = 30ms;
constexpr auto kAfterBackspaces = 30ms;
// Slept once per ten Backspaces, not after each: a 25-character correction pauses after k = 9 and
// k = 19, 10 ms in all.
constexpr auto kBackspacePace = 5ms;
// The foreground is checked before every 10th Backspace, so a window switch
// stops a long correction within ten presses.
constexpr std::size_t kForegroundCheckEvery = 10;
constexpr auto kBeforeEnter = 50ms;
// The setting is read as unsigned, so this upper bound alone keeps the volume within 0..100.
constexpr std::uint64_t kMaxCueVolume = 100;

std::string some_or_none(WindowId w) { return w == 0 ? "None" : fmt::format("Some({})", hex_window(w)); }

// Erases the last segment's n characters and types the new partial text.
// REQUIRES: insertion_lock() held.
AppResult<InsertionOutcome> streaming_correction(platform::Platform& platform, InsertionTracker& tracker,
                                                 const hotkeys::HotkeyState& hotkeys, std::size_t n,
                                                 std::optional<WindowId> target_window, const InsertionRequest& request,
                                                 InsertMethod method, std::chrono::steady_clock::time_point start) {
    auto& clock = tracker.clock();
    const WindowId target = target_window.value_or(0);
    log::debug(kLog, "Streaming correction: deleting {} chars, inserting {} new chars", n,
               code_point_count(request.text));
    // The pause runs only when the call returns true. A Backspace that arrives with Ctrl down
    // erases a whole word in many text fields, and then n presses would no longer match n
    // characters.
    if (release_stuck_modifiers(platform, hotkeys)) clock.sleep(kCorrectionModifierSettle);
    log::debug(kLog, "Sending {} backspace keypresses for correction", n);
    for (std::size_t k = 0; k < n; ++k) {
        // For n = 25 the checks fall before k = 10 and k = 20. Without a target window there is
        // nothing to compare, so none is made.
        if (k > 0 && k % kForegroundCheckEvery == 0 && target_window) {
            const WindowId fg = foreground_window(*platform.windows);
            if (fg != target) {
                return tl::unexpected(AppError::command(fmt::format(
                    "Foreground window changed during correction (expected {}, got {}); aborting after {}/{} backspaces",
                    hex_window(target), some_or_none(fg), k, n)).with_code(ErrorCode::Cancelled));
            }
        }
        if (!send_key_tap(*platform.input, kVkBack)) {
            return tl::unexpected(
                AppError::command(fmt::format("SendInput (backspace) failed at keypress {}", k)).with_code(ErrorCode::Internal));
        }
        if (k % kForegroundCheckEvery == kForegroundCheckEvery - 1) clock.sleep(kBackspacePace);
    }
    clock.sleep(kAfterBackspaces);
    // The segment is forgotten once its characters are gone and before the new text is typed. If
    // typing then fails, the next partial must not press Backspace for text that is no longer
    // there.
    tracker.drop_last();

    auto outcome = perform_insertion(platform, clock, hotkeys, {target_window, request.text, method, request.config});
    if (!outcome) return outcome;
    if (target_window) tracker.record_segment(request.text, target);
    // Replaces the duration perform_insertion reported, so that the Backspaces and pauses count
    // too. start was taken after the insertion lock was acquired, so waiting for the lock is not
    // included.
    outcome->duration_ms = elapsed_ms(clock, start);
    log::info(kLog, "Streaming correction complete: deleted {} chars, inserted {} chars via {} in {}ms", n,
              outcome->chars_inserted, outcome->method_used, outcome->duration_ms);
    // Prefixed after the log line, so the log shows the plain method while the outcome, and the
    // event built from it, says for example "correction_unicode".
    outcome->method_used = "correction_" + outcome->method_used;
    return outcome;
}

AppResult<InsertionOutcome> insert_partial(platform::Platform& platform, InsertionTracker& tracker,
                                           const hotkeys::HotkeyState& hotkeys, std::optional<WindowId> target_window,
                                           const InsertionRequest& request, InsertMethod method) {
    // Taken before the tracker is read: otherwise another partial could type between the choice of
    // a segment and the Backspaces, and they would erase the wrong characters.
    InsertionGuard guard;
    auto& clock = tracker.clock();
    const auto start = clock.now();
    // Without a target the lookup uses 0. run_insertion turns a 0 target into nothing and segments
    // are recorded only for a target, so no segment matches and the text is typed as new.
    const WindowId target = target_window.value_or(0);
    const auto n = tracker.correctable(target, clock.unix_time_secs());
    if (!n) {
        log::debug(kLog, "No correctable segment found, inserting as new text");
        auto outcome = perform_insertion(platform, clock, hotkeys, {target_window, request.text, method, request.config});
        if (outcome && target_window) tracker.record_segment(request.text, target);
        return outcome;
    }
    return streaming_correction(platform, tracker, hotkeys, *n, target_window, request, method, start);
}

// An empty player ends the call, since invoking an empty std::function throws. A volume setting of
// 150 is passed on as 100.
void play_error_cue(const ErrorCuePlayer& player, const SettingsSnapshot& config) {
    log::debug(kLog, "Playing insertion error sound");
    if (!player) return;
    player(config.get_str("audio_feedback_error_sound", ""),
           std::min<std::uint64_t>(config.get_u64("audio_feedback_volume", 100), kMaxCueVolume),
           config.get_str("audio_feedback_output_device", ""));
}

}  // namespace

// Called after the text has been typed, so a segment's age runs from the end of its typing. A
// third segment pushes out the oldest, and the log line is written after the mutex is released.
void InsertionTracker::record_segment(const std::string& text, WindowId hwnd) {
    std::size_t total = 0;
    {
        std::lock_guard g(lock_);
        segments_.push_back({backspace_units(text), clock_.unix_time_secs(), hwnd});
        while (segments_.size() > kMaxTrackedSegments) segments_.erase(segments_.begin());
        total = segments_.size();
    }
    log::debug(kLog, "InsertionTracker: recorded segment ({} chars), total segments: {}", backspace_units(text), total);
}

void InsertionTracker::reset() {
    {
        std::lock_guard g(lock_);
        segments_.clear();
    }
    log::debug(kLog, "InsertionTracker: reset");
}

// Returns a copy, so the caller can walk it without holding the mutex.
std::vector<TrackedSegment> InsertionTracker::segments() const {
    std::lock_guard g(lock_);
    return segments_;
}

// Looks at the newest segment only: an older one in the right window is never offered, because
// Backspace erases from the end. An age of exactly 5.0 s still passes, 5.1 s does not.
std::optional<std::size_t> InsertionTracker::correctable(WindowId hwnd, double now) const {
    std::lock_guard g(lock_);
    // This loop only logs expired segments; they stay in the list until pushed out, dropped or
    // reset.
    if (log::enabled(log::Level::Debug)) {
        for (const auto& s : segments_) {
            const double age = now - s.inserted_at;
            if (age > kMaxSegmentAgeSecs) {
                log::debug(kLog, "InsertionTracker: segment expired (age: {:.1f}s > {:.1f}s)", age, kMaxSegmentAgeSecs);
            }
        }
    }
    if (segments_.empty()) return std::nullopt;
    const auto& last = segments_.back();
    if (last.hwnd != hwnd) {
        log::debug(kLog, "InsertionTracker: window changed, cannot correct");
        return std::nullopt;
    }
    if (now - last.inserted_at > kMaxSegmentAgeSecs) {
        log::debug(kLog, "InsertionTracker: segment too old, cannot correct");
        return std::nullopt;
    }
    return last.chars;
}

void InsertionTracker::drop_last() {
    std::lock_guard g(lock_);
    // pop_back on an empty vector is undefined, and the list can be empty here: a final text calls
    // reset() without waiting for a correction in progress.
    if (!segments_.empty()) segments_.pop_back();
}

void run_insertion(platform::Platform& platform, InsertionTracker& tracker, const hotkeys::HotkeyState& hotkeys,
                   std::optional<WindowId> target, const InsertionRequest& request) {
    if (target && *target == 0) target.reset();  // no window is 0
    const InsertMethod method = parse_insert_method(request.insert_method);
    // Read once, so the trailing space, the Enter and the error cue of one insertion follow the
    // same settings even if they change meanwhile.
    const SettingsSnapshot config = request.config ? *request.config : SettingsSnapshot::current();
    std::string to_type = request.text;
    if (!request.is_partial && config.get_bool("insert_trailing_space", false)) to_type += ' ';

    // Both branches overwrite this error; it only gives the variable a starting value.
    AppResult<InsertionOutcome> outcome = tl::unexpected(AppError::command(""));
    std::optional<TypingStopped> stopped;
    if (!request.is_partial) {
        // Forgets the tracked partials without pressing any Backspace.
        tracker.reset();
        TypingStopped progress;
        outcome = insert_text_locked(platform, tracker.clock(), hotkeys, {target, to_type, method, config, &progress});
        // Both conditions are needed: a Cancelled error with no recorded reason has no typed count
        // to cut at, so it is handled as an ordinary failure and the whole text goes to the
        // clipboard.
        if (!outcome && outcome.error().code() == ErrorCode::Cancelled && !progress.reason.empty()) stopped = progress;
        if (outcome && target) tracker.record_segment(request.text, *target);
    } else {
        outcome = insert_partial(platform, tracker, hotkeys, target, request, method);
    }

    if (outcome) {
        log::info(kLog, "Insertion complete: {} chars via {} in {}ms (partial: {})", outcome->chars_inserted,
                  outcome->method_used, outcome->duration_ms, request.is_partial);
        tracker.events().emit("text:inserted", {{"chars_inserted", outcome->chars_inserted},
                                                {"method_used", outcome->method_used},
                                                {"duration_ms", outcome->duration_ms},
                                                {"is_partial", request.is_partial}});
        if (!request.is_partial && config.get_bool("send_enter_after_insert", false)) {
            tracker.clock().sleep(kBeforeEnter);
            // The success event is already out, so a failed Enter is only logged.
            if (!send_key_tap(*platform.input, kVkReturn)) {
                log::warn(kLog, "Failed to send Enter after insertion: {}",
                          AppError::command("SendInput (Enter) failed").display());
            }
        }
        return;
    }

    log::warn(kLog, "Text insertion failed: {}", outcome.error().display());
    bool clipboard_fallback = false;
    if (!request.is_partial) {
        // A stopped typing leaves what it had not typed yet.
        std::string rest = to_type;
        // typed counts code points, so the cut is made on code points; a byte offset could split a
        // character. With "héllo" and typed = 2, "llo" is left.
        if (stopped) rest = to_utf8(std::u32string_view(to_code_points(to_type)).substr(stopped->typed));
        auto put = put_text_on_clipboard(*platform.clipboard, tracker.clock(), rest);
        clipboard_fallback = put.has_value();
        if (!put) log::warn(kLog, "Clipboard fallback failed: {}", put.error());
    }
    nlohmann::json payload = outcome.error().fields();
    payload["is_partial"] = request.is_partial;
    payload["clipboard_fallback"] = clipboard_fallback;
    payload["stopped"] = stopped.has_value();
    // Sent after the clipboard attempt, so that clipboard_fallback reports whether it worked.
    tracker.events().emit("text:insert_error", payload);
    // A stop the user asked for is no failure to sound.
    if (!request.is_partial && !stopped && config.get_bool("audio_feedback_error_enabled", false)) {
        play_error_cue(request.play_error_cue, config);
    }
}

void spawn_insertion(platform::Platform& platform, InsertionTracker& tracker, const hotkeys::HotkeyState& hotkeys,
                     std::optional<WindowId> target, InsertionRequest request) {
    // The hold is taken while the closure is built, on the calling thread, so the insertion is
    // already counted when this function returns, even if the task has not started.
    runtime::spawn_blocking([&platform, &tracker, &hotkeys, target, request = std::move(request),
                             counted = tracker.insertions_in_flight().hold("an insertion")]() mutable {
        // Moved into a local so that the count drops when the task body ends, not when the pool
        // destroys the closure. The move is why the lambda is mutable.
        const WorkInFlight::Hold running = std::move(counted);
        run_insertion(platform, tracker, hotkeys, target, request);
    });
}

}  // namespace brimvale::text_insertion
