#pragma once
// What push-to-talk decided, as values: start a recording (with its
// StartRequest), stop it, cancel it. The polling thread pushes them in the
// order it decided them and never waits for them; the dictation pipeline
// takes them out in that order on a thread of its own and runs them
// (engine/dictation/push_to_talk.hpp).

#include "dictation_value/dictation.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/window_system.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace brimvale::hotkeys {

// Stop the recording; a failure is only logged.
struct StopRecording {
    friend bool operator==(const StopRecording&, const StopRecording&) = default;
};
// Cancel the recording; nothing to cancel is ordinary.
struct CancelRecording {
    friend bool operator==(const CancelRecording&, const CancelRecording&) = default;
};

// A start opens the microphone's keep-warm first, then starts the recording
// for the request's target window and stop-on-release flag.
using PttAction = std::variant<dictation_value::StartRequest, StopRecording, CancelRecording>;

// The start of a push-to-talk press: the target follows the foreground as
// HotkeyState::follow_foreground says (a foreground that cannot be known
// forgets the last target; `own_main_window` leaves it), and the request
// names the last target.
dictation_value::StartRequest push_to_talk_start(HotkeyState& hotkeys, platform::WindowSystem& windows,
                                                   std::int64_t own_main_window, bool stop_on_release);

// A first-in first-out line of push-to-talk actions between one pushing
// thread and one taking thread. Pushing never waits beyond the lock.
class PttActions {
public:
    // Queues `action` behind the ones queued before; after close() it is
    // dropped.
    void push(PttAction action);
    // The oldest action queued, waiting until one comes; nothing once the
    // line is closed and every action queued before the close was taken.
    std::optional<PttAction> next();
    // The actions queued now, oldest first, without waiting.
    std::vector<PttAction> take_queued();
    // Ends the line: next() answers what is still queued, then nothing.
    void close();

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<PttAction> queued_;
    bool closed_ = false;
};

}  // namespace brimvale::hotkeys
