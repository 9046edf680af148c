/*
 * Turns engine commands into their text names and back. The names sit in one table whose position
 * is the command's enum value, so this list and the enum must keep the same order. A second table,
 * built at compile time, groups the command values by name length, and parsing compares a given
 * name only with those of its own length. Two static assertions check the tables, so a name of
 * unexpected length stops the build.
 */
#include "engine/router/engine_command_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace brimvale::engine::router {
namespace {

// Indexed by EngineCommand.
constexpr std::array<std::string_view, kEngineCommandCount> kNames = {
    "get_system_info",
    "report_frontend_error",
    "get_diagnostics_bundle",
    "export_diagnostics",
    "send_feedback",
    "enable_autostart",
    "disable_autostart",
    "get_autostart_status",
    "set_run_as_admin",
    "get_run_as_admin_status",
    "get_settings",
    "get_setting",
    "set_setting",
    "bulk_update_settings",
    "reset_settings",
    "export_settings",
    "import_settings",
    "read_text_file",
    "set_wizard_active",
    "open_about_window",
    "set_e2e_mode",
    "get_e2e_mode",
    "get_data_folder_status",
    "open_hallucination_file",
    "add_hallucination",
    "test_remote_server",
    "test_openai_key",
    "test_yandex_key",
    "scan_network_servers",
    "test_llm",
    "list_llm_models_meta",
    "list_loaded_llm_models",
    "get_llm_prompt",
    "list_local_llm_catalog",
    "load_local_llm",
    "download_local_llm",
    "delete_local_llm",
    "search_hf_gguf",
    "list_hf_files",
    "download_hf_gguf",
    "download_ggml_hf",
    "get_llm_usage",
    "reset_llm_usage",
    "get_openrouter_balance",
    "cancel_llm_postprocess",
    "list_profiles",
    "get_effective_profile",
    "set_active_profile",
    "list_capturable_targets",
    "capture_foreground_exe",
    "preview_sound",
    "get_audio_devices",
    "test_microphone",
    "test_microphone_streaming",
    "stop_mic_test_streaming",
    "get_audio_level",
    "refresh_audio_devices",
    "test_all_microphones",
    "get_audio_tracks",
    "get_device_calibration",
    "get_devices_extended",
    "diagnose_error",
    "check_microphone_permission",
    "open_microphone_privacy_settings",
    "start_recording",
    "stop_recording",
    "cancel_recording",
    "get_recording_status",
    "retry_transcription",
    "has_retry_audio",
    "transcribe_file",
    "get_transcription_task",
    "cancel_transcription",
    "get_history",
    "delete_history_entry",
    "toggle_history_star",
    "update_history_text",
    "search_history",
    "get_history_stats",
    "clear_history",
    "export_history",
    "clear_stats",
    "get_daily_activity",
    "get_voice_command_stats",
    "try_voice_command_match",
    "get_last_transcript",
    "retranscribe_from_history",
    "rerefine_from_history",
    "get_history_full_text",
    "read_history_audio",
    "get_models_disk_space",
    "get_models",
    "get_available_models",
    "search_models",
    "download_model",
    "cancel_download",
    "delete_model",
    "load_model",
    "unload_model",
    "add_custom_model",
    "remove_custom_model",
    "get_custom_models",
    "check_model_status",
    "get_preview_status",
    "list_audio_output_devices",
    "scan_external_models",
    "import_external_model",
    "find_legacy_models_roots",
    "find_external_engine_models",
    "link_external_model",
    "list_gpus",
    "get_gpu_status",
    "recommend_now",
    "run_perf_test",
    "cancel_perf_test",
    "find_largest_recording",
    "get_performance_stats",
    "clear_cache",
    "get_profiling_data",
    "warmup_model",
    "open_logs_folder",
    "open_voice_commands_log",
    "open_config_file",
    "open_models_folder",
    "open_model_folder",
    "open_recordings_folder",
    "browse_file",
    "save_text_file",
    "save_transcription_files",
    "open_folder_path",
    "open_url",
};

// The command values grouped by name length: the values of length L are
// kByLength[kLengthStart[L] .. kLengthStart[L + 1]).
struct LengthIndex {
    // Command values, shortest names first and in enum order within one length. They are stored as
    // bytes, so the table can serve at most 255 commands; beyond that the casts wrap and the
    // assertion on the closing entry fails.
    std::array<std::uint8_t, kEngineCommandCount> by_length{};
    // Two slots more than the longest length: one because length 0 has a slot too, one to close
    // the last group so that start[len + 1] can be read for the longest name.
    std::array<std::uint8_t, kMaxCommandNameLength + 2> start{};
};

// Makes one pass over the names per length, which costs nothing at run time. The shortest names
// are "test_llm" (value 29) and "open_url", both of 8 characters, then "list_gpus" with 9. So
// start[8] is 0, start[9] is 2, start[10] is 3, and by_length begins with 29.
constexpr LengthIndex build_length_index() {
    LengthIndex index;
    std::size_t next = 0;
    for (std::size_t len = 0; len <= kMaxCommandNameLength; ++len) {
        index.start[len] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kNames[i].size() == len) index.by_length[next++] = static_cast<std::uint8_t>(i);
        }
    }
    index.start[kMaxCommandNameLength + 1] = static_cast<std::uint8_t>(next);
    return index;
}

constexpr LengthIndex kIndex = build_length_index();

// Also catches a missing entry at the end of kNames, which would be an empty name, provided the
// minimum length is above zero.
constexpr bool names_fit_bounds() {
    for (auto name : kNames) {
        if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return false;
    }
    return true;
}
static_assert(names_fit_bounds(), "a command name lies outside the matched length range");
// Holds only when each name was placed in some group; a name above the longest length would be
// skipped by the loop and could never be parsed.
static_assert(kIndex.start[kMaxCommandNameLength + 1] == kEngineCommandCount);

}  // namespace

// There is no range check, so the value must be a real command. The view points at a string
// literal and stays valid for the whole run, which CommandScope relies on when it keeps the view.
std::string_view engine_command_name(EngineCommand command) { return kNames[static_cast<std::size_t>(command)]; }

std::optional<EngineCommand> parse_engine_command(std::string_view name) {
    const std::size_t len = name.size();
    // Must come before the index is read: start has no entries for lengths past the maximum.
    if (len < kMinCommandNameLength || len > kMaxCommandNameLength) return std::nullopt;
    for (std::size_t k = kIndex.start[len]; k < kIndex.start[len + 1]; ++k) {
        const std::uint8_t value = kIndex.by_length[k];
        // Comparing len bytes is enough because the group holds only names of exactly that length.
        // The match is case-sensitive.
        if (std::memcmp(kNames[value].data(), name.data(), len) == 0) return static_cast<EngineCommand>(value);
    }
    return std::nullopt;
}

}  // namespace brimvale::engine::router
