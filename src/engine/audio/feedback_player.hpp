#pragma once
// The feedback player: one dedicated thread, `bv-audio-feedback`, that owns
// the output device and plays the queued cues one after another. Callers
// never wait for a sound: they hand the whole WAV file to the player through
// a queue of two waiting places (kFeedbackQueueCapacity); a cue that finds both taken
// is dropped.
//
// A player plays through the device layer it was built with (the program's
// one is built in startup::Program on the output devices of the installed platform, and
// handed to whoever plays cues). It keeps the output stream open between
// cues, under the name of the device it was asked for; it reopens when a cue
// asks for another device and after the device failed. A cue asking for a
// device that is not there plays on the system default (and the default's
// stream is then kept under the name asked for).

#include "engine/audio/builtin_cues.hpp"
#include "platform/audio_output.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brimvale::engine::audio {

// The player's queue: its number of waiting places.
inline constexpr std::size_t kFeedbackQueueCapacity = 2;

// One queued cue (PlayCommand).
struct PlayCommand {
    SoundBytes bytes;            // a whole WAV file
    std::uint32_t volume = 100;  // percent; 0 is never queued
    // The `audio_feedback_output_device` the cue is for; empty: the system default.
    std::string output_device;
    // Optional. Called once on the player thread when the cue begins to play
    // (nothing) or cannot be played (why). Not called for a cue the queue
    // refused.
    std::function<void(const std::optional<std::string>& failure)> on_started;
};

enum class QueueOutcome {
    Queued,
    Silent,  // volume 0: dropped at once
    Full,    // both waiting places taken: dropped
    Closed,  // the player thread is gone: dropped
};

// The cue as a sound, or why it is not a WAV file that can be played.
platform::Result<platform::PcmSound> decode_cue(const SoundBytes& bytes);

class FeedbackPlayer {
public:
    // Plays through `output`, which outlives the player.
    explicit FeedbackPlayer(platform::AudioOutput& output);
    // Closes the queue, plays what is still queued and joins the thread.
    ~FeedbackPlayer();
    FeedbackPlayer(const FeedbackPlayer&) = delete;
    FeedbackPlayer& operator=(const FeedbackPlayer&) = delete;

    // Hands one cue to the player without blocking. The first cue with a
    // volume above 0 starts the thread. Never fails; drops are logged.
    QueueOutcome queue(PlayCommand command);

    // Whether the thread was started (tests).
    bool started() const;

private:
    void start_thread();
    void audio_loop();
    void play(PlayCommand& command);
    // Opens the stream for `requested` (see above); the error of the last
    // device tried when none opens.
    platform::Result<void> open_stream(const std::string& requested);

    platform::AudioOutput& output_;
    std::once_flag start_once_;
    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<PlayCommand> queue_;
    bool closed_ = false;
    bool started_ = false;
    std::thread thread_;
    // The player thread's own: the open stream and the name it was opened for.
    std::unique_ptr<platform::OutputStream> stream_;
    std::string stream_requested_;
};

}  // namespace brimvale::engine::audio
