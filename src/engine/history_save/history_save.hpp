#pragma once
// The history entry a delivered dictation leaves: a row in the history
// database, announced by `bv:history_entry_added` or `bv:history_save_failed`.
// Log target `brimvale_lib::engine::audio::transcription_pipeline`.

#include "app/events.hpp"
#include "engine/delivery/deliver.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/history/history_db.hpp"
#include "engine/residency/model_loader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::history_save {

// What the caller copies out of a successful recognition as soon as it ends
// (before delivery, whose LLM step can take long enough for the user to
// switch models), when `history_enabled` holds.
struct HistoryData {
    std::string language;
    nlohmann::json segments = nlohmann::json::array();
    // The model that recognised the dictation (recognising_model_id).
    std::string model_id;
};

// The id of the model that recognises with `service` at this moment: the
// model loaded in `models` for a local service ("whisper-cpp", "parakeet",
// "gigaam"), else (a cloud or Unknown service, or no model loaded) the
// `model_size` of `config`.
std::string recognising_model_id(residency::ModelBackend& models, service::Service service, const SettingsSnapshot& config);

// What the save works with, each member outliving it: the database the row
// goes to and where its announcement goes.
struct HistorySave {
    history::HistoryDb& db;
    Events& events;
};

// What the save ended with.
enum class SaveResult {
    Skipped,  // nothing to store: no event, no log
    Stored,   // the row is in the database
    Failed,   // the insert failed; announced as `bv:history_save_failed`
    Kept,     // another program holds the database locked: the row is written when it frees
};

// Stores the dictation in `context.db` unless the outcome is not Delivered, the dictation's
// `history_enabled` is false or there is no history data (then: nothing, no
// event, no log). The row names the dictation's service and the history
// data's model; the audio path is kept only while the dictation's
// `history_save_audio` holds; an empty segment list is stored as absent.
// Every setting is read from the dictation's snapshot. Runs the insert in the
// calling task. A database that another connection still holds locked after
// SQLite's busy time-out keeps the row in memory, stamped with the time of
// this call: it is written by retries on the blocking pool, in order with
// the rows saved after it, once the lock goes (announced then), and counts
// as lost (`bv:history_save_failed`) only when the lock outlives ten
// minutes. Never throws: errors become `bv:history_save_failed` on
// `context.events`.
SaveResult save_history_entry(const HistorySave& context, const dictation_value::Dictation& dictation,
                              const std::optional<HistoryData>& recognised, const std::optional<std::string>& audio_path,
                              const delivery::DeliveryOutcome& outcome, float duration);

}  // namespace brimvale::engine::history_save
