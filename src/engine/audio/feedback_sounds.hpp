#pragma once
// The feedback cues: a start cue when a recording starts, a stop cue when it
// stops and an error cue when inserting the text fails. Each is a built-in
// WAV sound or a WAV file the user chose, played on the output device the
// user chose, by the feedback player each call is handed (feedback_player.hpp;
// the program has one, built in startup::Program). Nothing here
// waits for a sound, except the settings screen's preview, which waits until
// its sound begins (or cannot) so that it can say so.
//
// Settings (with the value used when missing): `audio_feedback_start_enabled`,
// `audio_feedback_stop_enabled`, `audio_feedback_error_enabled` (false);
// `audio_feedback_volume` (100, values above 100 count as 100);
// `audio_feedback_start_sound`, `audio_feedback_stop_sound`,
// `audio_feedback_error_sound` (empty: built-in); `audio_feedback_output_device`
// (empty: the system default).

#include "errors/app_error.hpp"
#include "engine/audio/builtin_cues.hpp"
#include "engine/audio/feedback_player.hpp"
#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::engine::audio {

// A custom file of exactly this size is read, one
// byte more falls back to the built-in cue.
inline constexpr std::uint64_t kMaxCustomSoundBytes = 10'485'760;
inline constexpr std::uint32_t kMaxFeedbackVolume = 100;
// How long a preview waits for its sound to begin (cues queued before it
// play first).
inline constexpr std::chrono::seconds kPreviewStartLimit{5};

enum class Cue { Start, Stop, Error };

// True for the settings that name a cue's sound file.
bool is_feedback_sound_key(std::string_view key);

// The sound file at `path`, when it can be a cue: an absolute path without
// control characters naming an existing regular file (links followed) of at
// most kMaxCustomSoundBytes that decodes as a WAV sound. It is opened without
// blocking and never read past the limit, so a pipe, a device or a growing
// file cannot hold or fill the caller. Errors (Command), with `path` cut to
// 200 characters: "a sound path cannot contain control characters",
// "'<path>' is not an absolute path", "'<path>' does not exist", "'<path>'
// is not a regular file", "'<path>' is too large (<n> KB, limit 10240 KB)",
// "'<path>' cannot be read: <why>", "'<path>' is not a WAV sound: <why>".
AppResult<SoundBytes> read_custom_sound(const std::string& path);

// The rule set_setting (and every other settings write) applies to the
// sound settings: an empty value (the built-in cue) or a path that
// read_custom_sound accepts; otherwise "Invalid value for '<key>': <why>".
// Other keys and non-strings pass.
AppResult<void> check_feedback_sound_setting(const std::string& key, const nlohmann::json& value);

// The user's file at `path` (the value of the cue's sound setting) when
// read_custom_sound accepts it, else a copy of `builtin` (the refusal logged
// at WARN; an empty path silently). Never fails and never blocks.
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
// the cue's sound setting names a file read_custom_sound refuses (its
// reason; nothing is played), when
// two sounds are already waiting or the sound has not begun within
// kPreviewStartLimit.
AppResult<nlohmann::json> preview_sound(FeedbackPlayer& player, const std::string& sound_type, std::uint64_t volume);

// Engine command `list_audio_output_devices`: {"devices": [{"name",
// "is_default"}, ...]} of `output` in the system's order; an empty list when
// the devices cannot be listed.
nlohmann::json list_audio_output_devices(platform::AudioOutput& output);

}  // namespace brimvale::engine::audio
