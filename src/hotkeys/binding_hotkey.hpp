#pragma once
// Push-to-talk through the desktop's own key bindings: a compositor (sway,
// Hyprland) or a desktop's custom shortcut runs `brimvale
// --start-transcription` when the bound keys go down and `brimvale
// --stop-transcription` when they come up; the later launch hands the flag
// to the running instance, which takes it here as the press or the release
// of a push-to-talk key. The setting `hotkey_mode` applies to them as to the
// polled hotkey: hold records from press to release, toggle starts and stops
// on presses alone, hybrid keeps a short tap's recording going until the next
// press. They reach every window of the session, also where the polled X11
// keyboard reads nothing (a Wayland window with the focus).
// Log target `brimvale_lib::hotkeys::binding`.

#include "app/events.hpp"
#include "hotkeys/hotkey_clock.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "hotkeys/ptt_actions.hpp"
#include "platform/window_system.hpp"
#include "required_call.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::hotkeys {

// Press and Release of the dictation hotkey; Cancel: the cancel hotkey
// pressed (from the desktop's GlobalShortcuts portal only), which cancels as
// the polled cancel hotkey does.
enum class BindingEdge { Press, Release, Cancel };

inline constexpr const char* kStartTranscriptionFlag = "--start-transcription";
inline constexpr const char* kStopTranscriptionFlag = "--stop-transcription";
// The back-end event that carries a press or a release ({"edge": "press" |
// "release" | "cancel"}) to the BindingHotkey: from a later launch's flag, or from the
// desktop's GlobalShortcuts portal.
inline constexpr std::string_view kBindingEvent = "bv:cli_binding";

// The edge a later launch's arguments ask for: the first of the two flags
// among them; nothing when neither is there.
std::optional<BindingEdge> binding_edge_of(const std::vector<std::string>& args);

struct BindingEnvironment {
    // The hotkeys' state shared with the poller: armed, the is-recording
    // flag of a push-to-talk recording, the last target window.
    HotkeyState& hotkeys;
    // Where the key edges' interface events go (those the poller sends).
    Events& events;
    // Where the starts and stops go, in order: the poller's line.
    RequiredShared<PttActions> actions;
    HotkeyClock* clock = nullptr;                     // nullptr: system clock
    std::shared_ptr<platform::WindowSystem> windows;  // nullptr: current platform's
    // The application's own main window, never a target (0: none known).
    RequiredCall<std::int64_t()> own_main_window;
};

class BindingHotkey {
public:
    explicit BindingHotkey(BindingEnvironment env);
    // Safe from any thread; edges are taken one at a time in arrival order.
    void handle(BindingEdge edge);

private:
    void start(const char* mode, bool stop_on_release);
    void stop(const char* mode, const char* why);
    void cancel();

    BindingEnvironment env_;
    std::mutex lock_;
    bool press_active_ = false;
    HotkeyClock::TimePoint press_time_{};
    std::optional<HotkeyClock::TimePoint> recording_start_;
};

}  // namespace brimvale::hotkeys
