#pragma once
// Pausing the media player that plays while the user dictates, and resuming
// it afterwards only when this program paused it: a player the user had
// paused, or one that refused the pause, is left alone. MEDIA_PAUSED_BY_US
// remembers it; the undo takes it in one atomic step, so the several paths
// that end a recording resume at most once between them.
//
// Each pause and resume runs on a short-lived worker thread. The caller
// waits for the player's answer at most kMediaAnswerLimit, so a player that
// does not answer never holds up starting, stopping or cancelling a
// recording; the worker finishes on its own. A pause that is answered late
// still counts: its player is resumed by the next undo, or at once when the
// recording has already ended by then.
// Log target `brimvale_lib::engine::audio::media_control`.

#include "platform/platform.hpp"
#include "settings_snapshot.hpp"

#include <chrono>

namespace brimvale::engine::audio {

inline constexpr std::chrono::milliseconds kMediaAnswerLimit{2000};

// The pause step of a recording's start: when `pause_media_on_recording`
// (true when missing) is true in `config`, pauses the player playing on
// `platform` and remembers whether it accepted. Never fails; failures are
// logged. The worker keeps `platform.system_audio` alive; a late pause is
// resumed there.
void pause_media_for_recording(platform::Platform& platform, const SettingsSnapshot& config);

// Asks the media player that plays now on `control` to pause (blocking, on
// the caller's thread); true when it accepted.
bool pause_current_media(platform::SystemAudioControl& control);

// Resumes the paused player, on `platform`, if this program paused it.
void resume_paused_media(platform::Platform& platform);

// Asks the current player of `control` to play (blocking, on the caller's
// thread); the outcome is only logged.
void resume_current_media(platform::SystemAudioControl& control);

// MEDIA_PAUSED_BY_US (tests).
bool media_paused_by_us();
// Tests: forgets every pause and sets the answer limit (kMediaAnswerLimit
// when not given).
void reset_media_control_for_testing(std::chrono::milliseconds answer_limit = kMediaAnswerLimit);

}  // namespace brimvale::engine::audio
