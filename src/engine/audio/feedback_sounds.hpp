#pragma once
// The feedback cues: a start cue when a recording starts, a stop cue when it
// stops and an error cue when inserting the text fails. Each is a built-in
// WAV sound or a WAV file the user chose, played on the output device the
// user chose, by the feedback player each call is handed (feedback_player.hpp;
// the program has one, built in run()). Nothing here
// waits for a sound, except the settings screen's preview, which waits until
// its sound begins (or cannot) so that it can say so.
//
// Settings (with the value used when missing): `audio_feedback_start_enabled`,
// `audio_feedback_stop_enabled`, `audio_feedback_error_enabled` (false);
// `audio_feedback_volume` (100, values above 100 count as 100);
// `audio_feedback_start_sound`, `audio_feedback_stop_sound`,
// `audio_feedback_error_sound` (empty: built-in); `audio_feedback_output_device`
// (empty: the system default).

#include "app_error.hpp"
#include "engine/audio/builtin_cues.hpp"
#include "engine/audio/feedback_player.hpp"
#include "settings_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace brimvale::engine::audio {

// A custom file of exactly this size is read, one
// byte more falls back to the built-in cue.
inline constexpr std::uint64_t kMaxCustomSoundBytes = 10'485'760;
inline constexpr std::uint32_t kMaxFeedbackVolume = 100;
// How long a preview waits for its sound to begin (cues queued before it
// play first).
inline constexpr std::chrono::seconds kPreviewStartLimit{5};

enum class Cue { Start, Stop, Error };

// The user's file at `path` (the value of the cue's sound setting), or a copy
// of `builtin` when the path is empty, names nothing, names a file larger
// than kMaxCustomSoundBytes or cannot be read (each logged at WARN). The
// content is not examined. Never fails.
SoundBytes load_feedback_sound(const std::string& path, const SoundBytes& builtin);

// Hands one cue to `player` without blocking (volume 0: dropped at once, the
// player is not started). Never fails; drops are logged.
QueueOutcome queue_feedback_sound(FeedbackPlayer& player, SoundBytes bytes, std::uint32_t volume,
                                  std::string output_device,
                                  std::function<void(const std::optional<std::string>&)> on_started = {});

// A cue with the settings of `config` on `player`: nothing unless the cue's
// enabled setting is true; then its DEBUG line and queue_cue_sound.
void play_feedback_cue(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config);
// The start cue (play_feedback_cue(player, Cue::Start, config)).
void play_start_sound(FeedbackPlayer& player, const SettingsSnapshot& config);
// The cue's sound (load_feedback_sound) queued on `player` at
// `audio_feedback_volume` on `audio_feedback_output_device`, all read from
// `config`; the enabled setting is the caller's to check.
void queue_cue_sound(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config);

// Engine command `preview_sound`: plays on `player` the cue named "start",
// "stop" or "error" (exactly) whatever its enabled setting and `audio_feedback_volume`
// say, at `volume` percent (its low 32 bits, capped at 100), with the
// settings as they are now. Answers {"success": true} once the sound begins
// to play, or at once for volume 0 (nothing to hear). Errors: an unknown type
// ("Command error: Unknown sound type '<type>'"), and a sound that cannot be
// played ("Audio device error: Sound could not be played: <why>"), also when
// two sounds are already waiting or the sound has not begun within
// kPreviewStartLimit.
AppResult<nlohmann::json> preview_sound(FeedbackPlayer& player, const std::string& sound_type, std::uint64_t volume);

// Engine command `list_audio_output_devices`: {"devices": [{"name",
// "is_default"}, ...]} of `output` in the system's order; an empty list when
// the devices cannot be listed.
nlohmann::json list_audio_output_devices(platform::AudioOutput& output);

}  // namespace brimvale::engine::audio
