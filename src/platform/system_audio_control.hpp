#pragma once
// Muting the system's sound output and pausing media players around a recording.

#include "platform/result.hpp"

namespace brimvale::platform {

enum class MediaPauseResult {
    NoSession,   // no media player is there to ask
    NotPlaying,  // players exist, none was playing; nothing was done
    Paused,      // a playing player accepted the pause
    Refused,     // a playing player refused it
};

enum class MediaResumeResult {
    NoSession,  // no player to resume
    Resumed,    // the play request was sent
};

class SystemAudioControl {
public:
    virtual ~SystemAudioControl() = default;

    // Mute state of the default output device.
    virtual Result<bool> output_muted() = 0;
    virtual Result<void> set_output_muted(bool muted) = 0;

    // Pauses the media player that is playing now, if any, and remembers it.
    virtual Result<MediaPauseResult> pause_media() = 0;
    // Asks the player paused last (else the current one) to play.
    virtual Result<MediaResumeResult> resume_media() = 0;
};

}  // namespace brimvale::platform
