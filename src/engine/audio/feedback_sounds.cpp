/*
 * Turns settings into queued cues and checks the sound files a user may choose. A table ties each
 * cue to its settings keys and built-in sound, and read_custom_sound is the one gate a chosen file
 * passes, whether it is being saved, played or previewed. Callers differ in what a refusal means:
 * saving reports it, a normal cue falls back to the built-in sound, and a preview returns the
 * error. Normal cues are queued and forgotten, while a preview waits for the player to say that
 * the sound began.
 */
#include "engine/audio/feedback_sounds.hpp"

#include "log/log.hpp"
#include "platform/file_system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>

namespace brimvale::engine::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "brimvale_lib::engine::audio::feedback";
constexpr std::uint64_t kDefaultFeedbackVolume = 100;
constexpr auto kVolumeKey = "audio_feedback_volume";
constexpr auto kOutputDeviceKey = "audio_feedback_output_device";
// Characters of a refused sound path repeated in the refusal.
constexpr std::size_t kShownSoundPathChars = 200;

// One row per cue. The lookups by cue, by preview type and by sound key all search these rows, so
// a cue's keys are named in one place.
struct CueSpec {
    Cue cue;
    std::string_view type;  // the preview's sound_type
    const char* enabled_key;
    const char* sound_key;
    const SoundBytes& (*builtin)();
    std::string_view message;
};

constexpr std::array<CueSpec, 3> kCues = {{
    {Cue::Start, "start", "audio_feedback_start_enabled", "audio_feedback_start_sound", builtin_start_sound,
     "Playing recording start sound"},
    {Cue::Stop, "stop", "audio_feedback_stop_enabled", "audio_feedback_stop_sound", builtin_stop_sound,
     "Playing recording stop sound"},
    {Cue::Error, "error", "audio_feedback_error_enabled", "audio_feedback_error_sound", builtin_error_sound,
     "Playing insertion error sound"},
}};

// Relies on a row in kCues for the given cue, since the result is dereferenced without a test for
// end(). A new Cue value needs its row first.
const CueSpec& spec_of(Cue cue) {
    return *std::find_if(kCues.begin(), kCues.end(), [cue](const CueSpec& s) { return s.cue == cue; });
}

// Takes the minimum in 64 bits and narrows afterwards. Narrowing first would turn 4294967301 into
// 5 instead of the cap.
std::uint32_t capped_volume(std::uint64_t volume) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(volume, kMaxFeedbackVolume));
}

tl::unexpected<AppError> not_played(const std::string& why) {
    return tl::unexpected(
        AppError::audio_device("Sound could not be played: " + why).with_code(ErrorCode::InvalidArgument));
}

}  // namespace

bool is_feedback_sound_key(std::string_view key) {
    return std::any_of(kCues.begin(), kCues.end(), [key](const CueSpec& s) { return s.sound_key == key; });
}

// Returns the file's bytes unchanged, or a refusal whose reason tells the cases apart. The cheap
// checks on the path text come before the file is touched.
AppResult<SoundBytes> read_custom_sound(const std::string& path) {
    const std::string shown = path.substr(0, kShownSoundPathChars);
    const auto refuse = [](AppErrorReason reason, std::string why) {
        return tl::unexpected(AppError(AppErrorKind::Command, reason, std::move(why)));
    };
    const bool control = std::any_of(path.begin(), path.end(), [](char c) {
        // Plain char may be signed. Without the cast the UTF-8 byte 0xC3 could read as -61, fall
        // below 0x20 and get a path with accented letters refused; as unsigned it is 195.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    // Comes before the refusals that quote the path, and does not quote it, so control characters
    // stay out of the messages.
    if (control) return refuse(AppErrorReason::ControlCharacters, "a sound path cannot contain control characters");
    if (!path.starts_with('/')) return refuse(AppErrorReason::NotAbsolute, fmt::format("'{}' is not an absolute path", shown));
    auto read = platform::file_system().read_regular_file(path, kMaxCustomSoundBytes);
    if (!read) {
        const auto ec = read.error();
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return refuse(AppErrorReason::PathMissing, fmt::format("'{}' does not exist", shown));
        }
        if (ec == std::errc::not_supported) return refuse(AppErrorReason::NotASound, fmt::format("'{}' is not a regular file", shown));
        if (ec == std::errc::file_too_large) {
            std::error_code size_ec;
            // The size is wanted for the message only. The error_code overload does not throw, and
            // if the size cannot be had the text shows the limit plus 1 KB.
            const auto size = fs::file_size(path, size_ec);
            return refuse(AppErrorReason::SoundTooLarge, fmt::format("'{}' is too large ({} KB, limit {} KB)", shown,
                                      size_ec ? kMaxCustomSoundBytes / 1024 + 1 : size / 1024,
                                      kMaxCustomSoundBytes / 1024));
        }
        return refuse(ec == std::errc::permission_denied ? AppErrorReason::AccessDenied : AppErrorReason::Unspecified,
                      fmt::format("'{}' cannot be read: {}", shown, ec.message()));
    }
    SoundBytes bytes(read->begin(), read->end());
    // The decoded sound is thrown away: decoding here proves that the player can decode the file,
    // which it does again from the raw bytes.
    if (auto decoded = decode_cue(bytes); !decoded) {
        return refuse(AppErrorReason::NotASound, fmt::format("'{}' is not a WAV sound: {}", shown, decoded.error()));
    }
    return bytes;
}

// Accepts whatever it has no say over: other keys, values that are not strings, and the empty
// string, which selects the built-in sound. A refusal keeps the reason from read_custom_sound and
// puts the key in front of the message.
AppResult<void> check_feedback_sound_setting(const std::string& key, const nlohmann::json& value) {
    if (!is_feedback_sound_key(key) || !value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    auto read = read_custom_sound(text);
    if (read) return {};
    return tl::unexpected(AppError(AppErrorKind::Command, read.error().reason(),
                                   fmt::format("Invalid value for '{}': {}", key, read.error().message())));
}

// Reads the file anew on each call, so one that was removed or damaged after the setting was saved
// leads to the built-in sound and a warning, not to silence.
SoundBytes load_feedback_sound(const std::string& path, const SoundBytes& builtin) {
    if (path.empty()) return builtin;
    auto read = read_custom_sound(path);
    if (!read) {
        log::warn(kLog, "Custom sound not used ({}), using default", read.error().message());
        return builtin;
    }
    log::debug(kLog, "Using custom sound: {}", path);
    return std::move(*read);
}

QueueOutcome queue_feedback_sound(FeedbackPlayer& player, SoundBytes bytes, std::uint32_t volume,
                                  std::string output_device,
                                  std::function<void(const std::optional<std::string>&)> on_started) {
    return player.queue(PlayCommand{std::move(bytes), volume, std::move(output_device), std::move(on_started)});
}

// Does not look at the enabled setting; play_feedback_cue does that before coming here. The sound
// file is read on the calling thread, and the queue's outcome is dropped because the player logs a
// full or closed queue itself.
void queue_cue_sound(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config) {
    const CueSpec& spec = spec_of(cue);
    const std::uint32_t volume = capped_volume(config.get_u64(kVolumeKey, kDefaultFeedbackVolume));
    (void)queue_feedback_sound(player, load_feedback_sound(config.get_str(spec.sound_key, ""), spec.builtin()), volume,
                               config.get_str(kOutputDeviceKey, ""));
}

void play_feedback_cue(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config) {
    const CueSpec& spec = spec_of(cue);
    // A missing setting counts as disabled, so a cue has to be switched on to be heard.
    if (!config.get_bool(spec.enabled_key, false)) return;
    log::debug(kLog, "{}", spec.message);
    queue_cue_sound(player, cue, config);
}

void play_start_sound(FeedbackPlayer& player, const SettingsSnapshot& config) {
    play_feedback_cue(player, Cue::Start, config);
}

// Ignores the enabled setting, so a cue that is switched off can still be tried. Blocks for up to
// kPreviewStartLimit and must not run on the player thread, which would then be waiting for
// itself.
AppResult<nlohmann::json> preview_sound(FeedbackPlayer& player, const std::string& sound_type, std::uint64_t volume) {
    log::info(kLog, "preview_sound: type={}, volume={}", sound_type, volume);
    const auto spec = std::find_if(kCues.begin(), kCues.end(), [&](const CueSpec& s) { return s.type == sound_type; });
    if (spec == kCues.end()) {
        log::warn(kLog, "preview_sound: unknown sound_type '{}'", sound_type);
        return tl::unexpected(AppError::command(fmt::format("Unknown sound type '{}'", sound_type)));
    }
    const SettingsSnapshot config = SettingsSnapshot::current();
    // The user tries the file they chose: one that cannot be a cue is said,
    // not stood in for by the built-in sound.
    const std::string custom = config.get_str(spec->sound_key, "");
    SoundBytes bytes;
    if (custom.empty()) {
        bytes = spec->builtin();
    } else if (auto read = read_custom_sound(custom)) {
        bytes = std::move(*read);
    } else {
        log::warn(kLog, "preview_sound: custom sound not used ({})", read.error().message());
        return not_played(read.error().message());
    }
    // The command takes the volume as an unsigned 32-bit number.
    const std::uint32_t capped = capped_volume(static_cast<std::uint32_t>(volume));
    log::info(kLog, "preview_sound: dispatching {} bytes at {}% volume", bytes.size(), capped);

    // Shared with the callback because the player may answer after the wait below has given up and
    // this function has returned. The shared_ptr also makes the lambda copyable, as std::function
    // requires, which a promise held by value would not.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto started = outcome->get_future();
    const QueueOutcome queued =
        queue_feedback_sound(player, std::move(bytes), capped, config.get_str(kOutputDeviceKey, ""),
                             [outcome](const std::optional<std::string>& failure) { outcome->set_value(failure); });
    switch (queued) {
        // The player makes no callback for a cue it did not queue, so these three outcomes return
        // at once instead of running into the time limit. Volume 0 counts as success.
        case QueueOutcome::Silent: return nlohmann::json{{"success", true}};
        case QueueOutcome::Full: return not_played("other sounds are still waiting to play");
        case QueueOutcome::Closed: return not_played("the sound player is not running");
        case QueueOutcome::Queued: break;
    }
    // The time spent behind cues already playing or waiting counts towards the limit. Running out
    // does not withdraw the cue, which may still play later.
    if (started.wait_for(kPreviewStartLimit) != std::future_status::ready) {
        return not_played(fmt::format("it did not begin within {} s", kPreviewStartLimit.count()));
    }
    std::optional<std::string> failure;
    try {
        failure = started.get();
    } catch (const std::future_error&) {
        failure = "the sound player dropped it";
    }
    if (failure) return not_played(*failure);
    return nlohmann::json{{"success", true}};
}

// Failures of the device layer are not passed on: an unreadable list gives an empty array, and an
// unknown or nameless default leaves is_default false throughout.
nlohmann::json list_audio_output_devices(platform::AudioOutput& output) {
    std::optional<std::string> default_name;
    if (auto d = output.default_output_device(); d && *d && !(*d)->name.empty()) default_name = (*d)->name;
    nlohmann::json devices = nlohmann::json::array();
    if (auto listed = output.output_devices()) {
        for (const auto& d : *listed) {
            // A device without a readable name cannot be chosen by name.
            if (d.name.empty()) continue;
            // The default is recognised by name, so two devices that share the default's name are
            // both marked.
            devices.push_back({{"name", d.name}, {"is_default", default_name && *default_name == d.name}});
        }
    }
    return nlohmann::json{{"devices", std::move(devices)}};
}

}  // namespace brimvale::engine::audio
