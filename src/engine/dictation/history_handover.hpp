#pragma once
// The two traces a delivered dictation leaves: a row in the history database
// (saved on the blocking pool, announced by `bv:history_entry_added` or
// `bv:history_save_failed`) and LAST_TRANSCRIPT, the process-wide last text
// that the interface, the tray and the repeat-last hotkey read.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "engine/dictation/deliver.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::audio {

// What the caller copies out of a successful recognition before delivery,
// when `history_enabled` holds.
struct HistoryData {
    std::string language;
    nlohmann::json segments = nlohmann::json::array();
};

// Stores the dictation unless the outcome is not Delivered, `history_enabled`
// was false or there is no history data (then: nothing, no event, no log).
// `model_id` is the loaded model of a local service, else `model_size`; the
// audio path is kept only while `history_save_audio` holds; an empty segment
// list is stored as absent. The settings are read from `config` (the
// dictation's snapshot). Runs the insert in the calling task. Never fails:
// errors become `bv:history_save_failed`.
void save_history_entry(const std::optional<HistoryData>& history, const std::optional<std::string>& audio_path,
                        const DeliveryOutcome& outcome, std::string_view service, float duration,
                        bool history_enabled, const SettingsSnapshot& config = SettingsSnapshot::current());

// LAST_TRANSCRIPT: replaces the record with (text, now) unless it holds a
// later time. `now_ms`: milliseconds since the Unix epoch (0 before 1970).
void record_last_transcript(std::string_view text);
void record_last_transcript(std::string_view text, std::uint64_t now_ms);
// A copy of the last transcript's text, or nothing before the first one.
std::optional<std::string> get_last_transcript();

// Tests only: LAST_TRANSCRIPT back to empty.
void reset_last_transcript_for_testing();

}  // namespace brimvale::engine::audio
