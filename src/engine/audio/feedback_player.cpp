/*
 * Plays cues in the order they were queued, on one thread that the first audible cue starts.
 * Callers meet that thread at the queue, where lock_ guards queue_, closed_ and started_, and
 * ready_ wakes the loop; the stream and its requested name are used on the player thread alone and
 * need no lock. For a cue the loop reuses or opens a stream, decodes the bytes, starts playback,
 * reports the start and waits for the end. A device that fails loses its stream, so a later cue
 * opens a fresh one.
 */
#include "engine/audio/feedback_player.hpp"

#include "engine/audio/wav_reader.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::feedback";
constexpr auto kThreadName = "bv-audio-feedback";
constexpr auto kUnknownDevice = "<unknown>";
constexpr auto kSystemDefault = "<system default>";

std::string seconds_text(std::chrono::duration<double> d) { return fmt::format("{:.3f}s", d.count()); }

// Takes the callback out of the command before calling it, so a second report on the same command
// does nothing. The explicit nullptr is needed because a moved-from std::function may still hold a
// target.
void report(PlayCommand& command, const std::optional<std::string>& failure) {
    if (!command.on_started) return;
    auto told = std::move(command.on_started);
    command.on_started = nullptr;
    told(failure);
}

}  // namespace

platform::Result<platform::PcmSound> decode_cue(const SoundBytes& bytes) {
    auto frames = audio::read_wav_frames(bytes);
    if (!frames) return platform::fail(frames.error().detail);
    if (frames->interleaved.empty()) return platform::fail("the WAV file holds no sound");
    return platform::PcmSound{std::move(frames->interleaved), frames->sample_rate, frames->channels};
}

FeedbackPlayer::FeedbackPlayer(platform::AudioOutput& output) : output_(output) {}

FeedbackPlayer::~FeedbackPlayer() {
    {
        // Setting closed_ under the lock keeps the loop from missing it between testing its
        // condition and going to sleep. The block ends before the join, because the loop needs the
        // lock to finish; the join lasts until the current and waiting cues have played.
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool FeedbackPlayer::started() const {
    std::lock_guard guard(lock_);
    return started_;
}

// Runs once, through start_once_. When the thread cannot be created, the exception is handled
// here, so call_once counts as done and nothing tries again: closed_ stays set and later audible
// cues get Closed.
void FeedbackPlayer::start_thread() {
    try {
        std::thread thread([this] {
            pthread_setname_np(pthread_self(), kThreadName);
            audio_loop();
        });
        std::lock_guard guard(lock_);
        thread_ = std::move(thread);
        started_ = true;
    } catch (const std::system_error& e) {
        log::warn(kLog, "Failed to spawn audio feedback thread: {}; audio feedback disabled", e.what());
        std::lock_guard guard(lock_);
        closed_ = true;
    }
}

QueueOutcome FeedbackPlayer::queue(PlayCommand command) {
    // Tested before call_once, so a silent cue does not start the thread.
    if (command.volume == 0) return QueueOutcome::Silent;
    std::call_once(start_once_, [this] { start_thread(); });
    {
        std::lock_guard guard(lock_);
        if (closed_) {
            log::warn(kLog, "Audio feedback thread channel closed");
            return QueueOutcome::Closed;
        }
        // The cue now playing has already left the queue and takes no place: with one playing and
        // two waiting, the next is refused.
        if (queue_.size() >= kFeedbackQueueCapacity) {
            log::debug(kLog, "Audio feedback queue full — dropping sound");
            return QueueOutcome::Full;
        }
        queue_.push_back(std::move(command));
    }
    ready_.notify_one();
    return QueueOutcome::Queued;
}

void FeedbackPlayer::audio_loop() {
    for (;;) {
        PlayCommand command;
        {
            std::unique_lock guard(lock_);
            ready_.wait(guard, [this] { return closed_ || !queue_.empty(); });
            // An empty queue after the wait means closed_ is set. Testing the queue and not
            // closed_ is what lets waiting cues play out before the thread ends.
            if (queue_.empty()) break;
            command = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called with the lock released, so queue() does not wait for a sound to finish.
        play(command);
    }
    stream_.reset();
}

void FeedbackPlayer::play(PlayCommand& command) {
    log::info(kLog, "audio_loop: received play cmd ({} bytes, volume={})", command.bytes.size(), command.volume);
    // Compares the names asked for, not the devices opened: two cues for the system default both
    // carry an empty name and share the stream, even if the default has changed in between.
    if (stream_ && stream_requested_ != command.output_device) {
        log::info(kLog, "audio_loop: preferred device changed ('{}' → '{}'), reopening", stream_requested_,
                  command.output_device);
        stream_.reset();
    }
    if (!stream_) {
        if (auto opened = open_stream(command.output_device); !opened) {
            log::warn(kLog, "No audio output device available: {}", opened.error());
            report(command, "No audio output device available: " + opened.error());
            return;
        }
    }

    auto sound = decode_cue(command.bytes);
    if (!sound) {
        log::warn(kLog, "Failed to decode WAV audio: {}", sound.error());
        report(command, "Failed to decode WAV audio: " + sound.error());
        return;
    }
    // Samples are interleaved, so 88200 samples in 2 channels are 44100 frames, which at 44100 Hz
    // last 1.000s.
    const auto frames = sound->samples.size() / sound->channels;
    log::info(kLog, "audio_loop: decoded WAV — {} ch, {} Hz, total_duration={}", sound->channels, sound->sample_rate,
              seconds_text(std::chrono::duration<double>(static_cast<double>(frames) / sound->sample_rate)));

    // Volume 100 plays the file at its own level.
    const float gain = static_cast<float>(command.volume) / 100.0f;
    auto playback = stream_->start(*sound, gain);
    if (!playback) {
        log::warn(kLog, "Audio sink failed (device disconnected?): {}", playback.error());
        // This cue is not tried again; dropping the stream makes the next one open a device anew.
        stream_.reset();
        report(command, "Audio sink failed (device disconnected?): " + playback.error());
        return;
    }
    log::info(kLog, "audio_loop: appended to sink, playing…");
    // Told before the wait, so a preview learns of the start without sitting through the sound. A
    // failure further down is logged only, as the callback is spent.
    report(command, std::nullopt);
    const auto began = std::chrono::steady_clock::now();
    if (auto played = (*playback)->wait_until_played(); !played) {
        // The device went away while the cue played: the next cue reopens.
        log::warn(kLog, "Audio sink failed (device disconnected?): {}", played.error());
        // The playback is released before the stream it was started on.
        playback->reset();
        stream_.reset();
        return;
    }
    log::info(kLog, "audio_loop: playback ENDED after {}",
              seconds_text(std::chrono::steady_clock::now() - began));
}

// Tries the named device, then the system default, then the listed devices in order until one
// opens. Expects stream_ to be empty on entry, which play() ensures.
platform::Result<void> FeedbackPlayer::open_stream(const std::string& requested) {
    platform::AudioOutput& output = output_;
    if (!requested.empty()) {
        std::optional<platform::OutputDevice> match;
        if (auto devices = output.output_devices()) {
            for (const auto& d : *devices) {
                // Of several devices with the same name the first is taken. A list that cannot be
                // read counts as no match.
                if (d.name == requested) {
                    match = d;
                    break;
                }
            }
        }
        if (!match) {
            log::warn(kLog, "audio_loop: preferred device '{}' not found in current device list; falling back to default",
                      requested);
        } else if (auto opened = output.open_output(match->id); !opened) {
            log::warn(kLog, "audio_loop: opening preferred device '{}' failed ({}); falling back to default", requested,
                      opened.error());
        } else {
            stream_ = std::move(*opened);
            stream_requested_ = requested;
            log::info(kLog, "audio_loop: opened output device '{}' (requested '{}')", requested, requested);
            return {};
        }
    }

    // This text survives only when there is no default device and the list is empty; a later error
    // replaces it.
    std::string last_error = "no output device";
    auto default_device = output.default_output_device();
    if (!default_device) {
        last_error = default_device.error();
    } else if (*default_device) {
        if (auto opened = output.open_output((*default_device)->id)) {
            stream_ = std::move(*opened);
        } else {
            last_error = opened.error();
        }
    }
    if (!stream_) {
        if (auto devices = output.output_devices()) {
            for (const auto& d : *devices) {
                auto opened = output.open_output(d.id);
                if (opened) {
                    stream_ = std::move(*opened);
                    break;
                }
                last_error = opened.error();
            }
        } else {
            last_error = devices.error();
        }
    }
    if (!stream_) return platform::fail(last_error);

    // Named after the default now, whichever device the fallback opened.
    std::string opened_name = kUnknownDevice;
    if (auto now_default = output.default_output_device(); now_default && *now_default) {
        opened_name = (*now_default)->name;
    }
    log::info(kLog, "audio_loop: opened output device '{}' (requested '{}')", opened_name,
              requested.empty() ? std::string(kSystemDefault) : requested);
    // Stores the name asked for even after a fallback. Storing the opened device's name would make
    // play() reopen the stream for each further cue with the same request.
    stream_requested_ = requested;
    return {};
}

}  // namespace brimvale::engine::audio
