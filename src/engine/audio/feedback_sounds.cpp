#include "engine/audio/feedback_sounds.hpp"

#include "log.hpp"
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

const CueSpec& spec_of(Cue cue) {
    return *std::find_if(kCues.begin(), kCues.end(), [cue](const CueSpec& s) { return s.cue == cue; });
}

std::uint32_t capped_volume(std::uint64_t volume) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(volume, kMaxFeedbackVolume));
}

tl::unexpected<AppError> not_played(const std::string& why) {
    return tl::unexpected(AppError::audio_device("Sound could not be played: " + why));
}

}  // namespace

SoundBytes load_feedback_sound(const std::string& path, const SoundBytes& builtin) {
    if (path.empty()) return builtin;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        log::warn(kLog, "Custom sound not found: {}, using default", path);
        return builtin;
    }
    // Whose size cannot be read (a folder, say) is left to the read to refuse.
    if (const auto size = fs::file_size(path, ec); !ec && size > kMaxCustomSoundBytes) {
        log::warn(kLog, "Custom sound too large ({} bytes > {} max): {}, using default", size, kMaxCustomSoundBytes,
                  path);
        return builtin;
    }
    auto read = platform::file_system().read_file(path);
    if (!read) {
        log::warn(kLog, "Failed to read custom sound {}: {}, using default", path, read.error().message());
        return builtin;
    }
    // A file that grew past the limit since its size was read.
    if (read->size() > kMaxCustomSoundBytes) {
        log::warn(kLog, "Custom sound too large ({} bytes > {} max): {}, using default", read->size(),
                  kMaxCustomSoundBytes, path);
        return builtin;
    }
    log::debug(kLog, "Using custom sound: {}", path);
    return SoundBytes(read->begin(), read->end());
}

QueueOutcome queue_feedback_sound(FeedbackPlayer& player, SoundBytes bytes, std::uint32_t volume,
                                  std::string output_device,
                                  std::function<void(const std::optional<std::string>&)> on_started) {
    return player.queue(PlayCommand{std::move(bytes), volume, std::move(output_device), std::move(on_started)});
}

void queue_cue_sound(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config) {
    const CueSpec& spec = spec_of(cue);
    const std::uint32_t volume = capped_volume(config.get_u64(kVolumeKey, kDefaultFeedbackVolume));
    (void)queue_feedback_sound(player, load_feedback_sound(config.get_str(spec.sound_key, ""), spec.builtin()), volume,
                               config.get_str(kOutputDeviceKey, ""));
}

void play_feedback_cue(FeedbackPlayer& player, Cue cue, const SettingsSnapshot& config) {
    const CueSpec& spec = spec_of(cue);
    if (!config.get_bool(spec.enabled_key, false)) return;
    log::debug(kLog, "{}", spec.message);
    queue_cue_sound(player, cue, config);
}

void play_start_sound(FeedbackPlayer& player, const SettingsSnapshot& config) {
    play_feedback_cue(player, Cue::Start, config);
}

AppResult<nlohmann::json> preview_sound(FeedbackPlayer& player, const std::string& sound_type, std::uint64_t volume) {
    log::info(kLog, "preview_sound: type={}, volume={}", sound_type, volume);
    const auto spec = std::find_if(kCues.begin(), kCues.end(), [&](const CueSpec& s) { return s.type == sound_type; });
    if (spec == kCues.end()) {
        log::warn(kLog, "preview_sound: unknown sound_type '{}'", sound_type);
        return tl::unexpected(AppError::command(fmt::format("Unknown sound type '{}'", sound_type)));
    }
    const SettingsSnapshot config = SettingsSnapshot::current();
    SoundBytes bytes = load_feedback_sound(config.get_str(spec->sound_key, ""), spec->builtin());
    // The command takes the volume as an unsigned 32-bit number.
    const std::uint32_t capped = capped_volume(static_cast<std::uint32_t>(volume));
    log::info(kLog, "preview_sound: dispatching {} bytes at {}% volume", bytes.size(), capped);

    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    auto started = outcome->get_future();
    const QueueOutcome queued =
        queue_feedback_sound(player, std::move(bytes), capped, config.get_str(kOutputDeviceKey, ""),
                             [outcome](const std::optional<std::string>& failure) { outcome->set_value(failure); });
    switch (queued) {
        case QueueOutcome::Silent: return nlohmann::json{{"success", true}};
        case QueueOutcome::Full: return not_played("other sounds are still waiting to play");
        case QueueOutcome::Closed: return not_played("the sound player is not running");
        case QueueOutcome::Queued: break;
    }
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

nlohmann::json list_audio_output_devices(platform::AudioOutput& output) {
    std::optional<std::string> default_name;
    if (auto d = output.default_output_device(); d && *d && !(*d)->name.empty()) default_name = (*d)->name;
    nlohmann::json devices = nlohmann::json::array();
    if (auto listed = output.output_devices()) {
        for (const auto& d : *listed) {
            // A device without a readable name cannot be chosen by name.
            if (d.name.empty()) continue;
            devices.push_back({{"name", d.name}, {"is_default", default_name && *default_name == d.name}});
        }
    }
    return nlohmann::json{{"devices", std::move(devices)}};
}

}  // namespace brimvale::engine::audio
