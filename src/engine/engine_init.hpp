#pragma once
// `init_engine`: brings the engine's shared state and stores into a usable,
// consistent condition. Runs on the blocking pool at start (the start-up task,
// right after the settings cache is loaded) and again whenever a settings
// change re-initialises the engine. Every step logs its own failure and the
// next one runs; a second run finds nothing to migrate, rewrites the engine
// state and reopens the history database. The history is opened into, cleaned
// and audited in the database given.
// Log targets `brimvale_lib::engine::init`, `brimvale_lib::engine::history_db`,
// `brimvale_lib::engine::audio::recording_io`.

#include "errors/app_error.hpp"
#include "engine/history/history_db.hpp"

#include <string>
#include <string_view>

namespace brimvale::engine {

// The recording store's clean-up of old recordings over a history database,
// keeping the recordings of its starred entries (history_save::cleanup_old_recordings
// in the program). Blocking.
using CleanupOldRecordings = void (*)(history::HistoryDb& history);

// Runs `cleanup_old_recordings` (nothing when it is null) between the
// history's retention and the recording audit.
void init_engine(history::HistoryDb& history, CleanupOldRecordings cleanup_old_recordings);

// Switches `voice_commands_test_mode` off when it is the JSON true; answers
// whether it did. Errors: reading, parsing or writing settings.json.
AppResult<bool> reset_voice_commands_test_mode();

// "PRAGMA wal_checkpoint(TRUNCATE);" on `history`. Errors: "History DB not
// initialized", "WAL checkpoint failed: {}".
tl::expected<void, std::string> checkpoint_history_wal(history::HistoryDb& history);

// Counts rows of `history` whose recording is gone and WAV files no row
// names; logs the counts, changes nothing.
void audit_recordings(history::HistoryDb& history);

}  // namespace brimvale::engine
