#pragma once
// Pausing the media player that plays while the user dictates, and resuming
// it afterwards only when this program paused it: a player the user had
// paused, or one that refused the pause, is left alone. MediaPause
// remembers it; the undo takes it in one atomic step, so the several paths
// that end a recording resume at most once between them.
//
// Each pause and resume runs on a short-lived worker thread. The caller
// waits for the player's answer at most kMediaAnswerLimit, so a player that
// does not answer never holds up starting, stopping or cancelling a
// recording; the worker finishes on its own, holding what it uses (the
// MediaPause's shared state and the platform's media control), so it may
// outlive both its caller and the MediaPause. A pause that is answered late
// still counts: its player is resumed by the next undo, or at once when the
// recording has already ended by then.
// Log target `brimvale_lib::engine::audio::media_control`.

#include "platform/platform.hpp"
#include "settings/settings_snapshot.hpp"

#include <chrono>
#include <memory>

namespace brimvale::engine::audio {

inline constexpr std::chrono::milliseconds kMediaAnswerLimit{2000};

// What the workers share with their callers (media_control.cpp).
struct MediaPauseState;

// Whether this program paused the media player, and the pause still
// unanswered after its caller stopped waiting for it. The program's is built
// once in startup::Program and shared by the recording's pause and resume; a test builds
// its own, with a shorter answer limit where it waits for a player that does
// not answer.
class MediaPause {
public:
    explicit MediaPause(std::chrono::milliseconds answer_limit = kMediaAnswerLimit);
    // One record for one set of pauses: never copied, so that two holders
    // never share it by accident.
    MediaPause(const MediaPause&) = delete;
    MediaPause& operator=(const MediaPause&) = delete;
    MediaPause(MediaPause&&) = default;
    MediaPause& operator=(MediaPause&&) = default;

    // Whether this program paused the player and has not resumed it yet.
    bool paused_by_us() const;

private:
    friend void pause_media_for_recording(MediaPause& media, platform::Platform& platform,
                                          const SettingsSnapshot& config);
    friend void resume_paused_media(MediaPause& media, platform::Platform& platform);

    std::shared_ptr<MediaPauseState> state_;
};

// The pause step of a recording's start: when `pause_media_on_recording`
// (true when missing) is true in `config`, pauses the player playing on
// `platform` and remembers in `media` whether it accepted. Never fails;
// failures are logged. The worker keeps `platform.system_audio` alive; a late
// pause is resumed there.
void pause_media_for_recording(MediaPause& media, platform::Platform& platform, const SettingsSnapshot& config);

// Asks the media player that plays now on `control` to pause (blocking, on
// the caller's thread); true when it accepted.
bool pause_current_media(platform::SystemAudioControl& control);

// Resumes the paused player, on `platform`, if `media` says this program
// paused it.
void resume_paused_media(MediaPause& media, platform::Platform& platform);

// Asks the current player of `control` to play (blocking, on the caller's
// thread); the outcome is only logged.
void resume_current_media(platform::SystemAudioControl& control);

}  // namespace brimvale::engine::audio
