#pragma once
// The small engine commands of the engine core: the input-device list and
// the default device, the input level, whether a retry is possible, opening
// the hallucination phrase file and the microphone privacy page, the system
// information and error reports from the interface. Each reads shared state
// of its owning subsystem or calls one of its operations and shapes the
// answer; none keeps state of its own.
// Log target `brimvale_lib::engine::utility_commands`.

#include "errors/app_error.hpp"
#include "errors/done_callbacks.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/history/history_db.hpp"
#include "engine/residency/model_loader.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "engine/router/engine_handlers.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "engine/residency/warmup.hpp"
#include "required_call.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace brimvale::engine::utility_commands {

using Json = nlohmann::json;

// The answer of the microphone privacy command: Linux desktops have no
// settings page that grants one application the microphone.
inline constexpr const char* kMicrophonePrivacyUnsupported =
    "Opening the microphone privacy settings is unsupported on this platform";

// {"ok": true}. Files a "frontend" report from the string keys `area`
// (default "frontend"), `code` (default "js"), `message` (default empty) and
// `stack` (optional); params that are not an object take the defaults, and
// so does a key whose value is not a string. Never fails; report_error
// decides whether it goes out.
AppResult<Json> report_frontend_error(const Json& params);

// The hallucination phrase file is opened with the desktop: the path the
// filter holds, else `find_default()`. {"success": true, "path"}; Engine
// errors "Hallucination file not found", "Hallucination file does not exist:
// {}" and the opener's text.
AppResult<Json> open_hallucination_file_at(const std::optional<std::filesystem::path>& held,
                                           const std::function<std::optional<std::filesystem::path>()>& find_default);
// The same over the process-wide hallucination filter and find_hallucination_file.
AppResult<Json> open_hallucination_file();

// {"level", "is_recording"}: the current audio level of `recorder` while it
// records (null when not finite), else 0.
Json get_audio_level(const audio::Recorder& recorder);

// Always the Command error kMicrophonePrivacyUnsupported; opens nothing.
AppResult<Json> open_microphone_privacy_settings();

// {"available": whether `recorder` keeps audio for a retry}.
Json has_retry_audio(const audio::Recorder& recorder);

// {"devices": [{name, index, is_input, is_output, is_default, sample_rate,
// channels}], "default_device": name or ""}. A device whose name cannot be
// read is left out, its index used up. AudioDevice error "Failed to
// enumerate input devices: {}".
AppResult<Json> get_audio_devices();

// The shell command of the display change, on the blocking pool (it may
// warm the model of `backend`, and opens the microphone of `devices` looked
// up through `device_memory`; all three outlive the task; it is skipped, and
// the microphone warm-up ends, once `shutting_down` says so).
void handle_display_change_async(residency::ModelBackend& backend, platform::AudioDevices& devices,
                                 audio::InputDeviceMemory& device_memory, residency::ShutdownProbe shutting_down,
                                 JsonDone done);

// Adds to `handlers` the engine-command handlers above (and
// get_system_info, get_performance_stats, clear_cache, get_diagnostics_bundle,
// export_diagnostics, send_feedback; the performance and diagnostics
// answers read the model slots of `backend`, the system information the
// voice-command statistics of `history`, the audio level and the retry
// question `recorder`, the diagnostics' push-to-talk line `hotkeys`; all
// four outlive the router; the system information finds today's
// voice-command audit file by `time` and asks `tray_icon_shown`, the tray's
// own question, whether the desktop shows the tray icon). Once at start-up.
void register_utility_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend, history::HistoryDb& history,
                               const audio::Recorder& recorder, const hotkeys::HotkeyState& hotkeys,
                               const voice_commands::VoiceCommandTime& time, RequiredCall<bool()> tray_icon_shown);

}  // namespace brimvale::engine::utility_commands
