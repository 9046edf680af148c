#pragma once
// The insertion trigger and the tracker of partial text.
//
// run_insertion types what the pipeline hands it: final texts through
// insert_text_locked, live-preview partials through the tracker, which
// remembers what was typed last and where, so the next partial first erases
// the previous one with Backspace (a streaming correction) and then types
// itself. It reports `text:inserted` or `text:insert_error`, presses Enter
// when asked, and leaves a failed final text on the clipboard. It works on the
// platform it is handed and plays the error cue the request carries, so a
// dictation's text goes where the pipeline's services say.

#include "app/events.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "settings/settings_snapshot.hpp"
#include "text_insertion/insertion_types.hpp"
#include "runtime/work_in_flight.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::text_insertion {

inline constexpr std::size_t kMaxTrackedSegments = 2;
inline constexpr double kMaxSegmentAgeSecs = 5.0;

// What the trigger needs of the feedback sounds to report a failed final text.
// Arguments, read from the request's settings: the `audio_feedback_error_sound`
// setting ("" for the built-in cue), the volume in percent (0..100) and the
// `audio_feedback_output_device` setting ("" for the default output).
using ErrorCuePlayer =
    std::function<void(const std::string& sound, std::uint64_t volume, const std::string& output_device)>;

struct InsertionRequest {
    std::string insert_method;  // raw `insert_method` setting
    std::string text;
    bool is_partial = false;
    // The settings of the dictation the text belongs to, for the trailing
    // space, the Enter after it, the strategies' own settings and the error
    // cue. Nothing: the settings now.
    std::optional<SettingsSnapshot> config;
    // Plays the error cue when the final text could not be inserted and
    // `audio_feedback_error_enabled` is on. Empty: no cue is played.
    ErrorCuePlayer play_error_cue;
};

struct TrackedSegment {
    // Backspace presses that erase the typed text: one per character
    // (code point) on X11, where toolkits never delete half a character.
    std::size_t chars = 0;
    double inserted_at = 0;  // seconds since the Unix epoch
    WindowId hwnd = 0;       // 0: the insertion had no target
};

// The segments typed last, stamped with the clock the insertion waits on:
// the trigger handed a tracker runs every pause and duration on its clock and
// sends its `text:inserted` and `text:insert_error` reports to its events.
class InsertionTracker {
public:
    InsertionTracker(InsertionClock& clock, Events& events) : clock_(clock), events_(events) {}

    InsertionClock& clock() const { return clock_; }
    Events& events() const { return events_; }

    // Appends a segment for `text` typed into `hwnd`, keeping the newest two.
    void record_segment(const std::string& text, WindowId hwnd);
    void reset();
    std::vector<TrackedSegment> segments() const;

    // The length of the last segment when it can be corrected in `hwnd` at
    // `now` (same window, at most 5 s old); the reason is logged otherwise.
    std::optional<std::size_t> correctable(WindowId hwnd, double now) const;
    void drop_last();

    // The insertions spawned with this tracker, counted from their spawn to
    // their last step, the Enter press and the error cue after the report
    // included. Whoever destroys the platform and the tracker they use waits
    // on it first; the program never does.
    WorkInFlight& insertions_in_flight() { return insertions_in_flight_; }
    const WorkInFlight& insertions_in_flight() const { return insertions_in_flight_; }

private:
    InsertionClock& clock_;
    Events& events_;
    mutable std::mutex lock_;
    std::vector<TrackedSegment> segments_;
    WorkInFlight insertions_in_flight_;
};

// The trigger's task body: types `request` into the window `target`
// (nothing: whatever has the focus) and runs to the end on the calling
// thread, with the windows, keys and clipboard of `platform` and the clock of
// `tracker`, leaving down the modifiers a push-to-talk recording of `hotkeys`
// holds. A final text resets `tracker` and a partial one is corrected against
// it; both leave their segment there when a target was given.
void run_insertion(platform::Platform& platform, InsertionTracker& tracker, const hotkeys::HotkeyState& hotkeys,
                   std::optional<WindowId> target, const InsertionRequest& request);
// Spawns run_insertion on the blocking pool (it waits for the lock and sleeps)
// and does not wait for it; the insertion is counted on
// `tracker.insertions_in_flight()` until it returns.
// REQUIRES: `platform`, `tracker` and `hotkeys` outlive the task (the
// program's live to the end).
void spawn_insertion(platform::Platform& platform, InsertionTracker& tracker, const hotkeys::HotkeyState& hotkeys,
                     std::optional<WindowId> target, InsertionRequest request);

}  // namespace brimvale::text_insertion
