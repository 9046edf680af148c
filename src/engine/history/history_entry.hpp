#pragma once
// One stored dictation as the history commands read it back (HistoryEntry),
// its JSON form, and the entry queries the list, search, export and
// re-processing commands share. Every entry query selects the 14 columns of
// kEntryColumns in that order, so that read_history_row can read any of them.

#include "errors/app_error.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/sqlite_connection.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::history {

// The entry columns, without and with the table prefix of the search join.
inline constexpr std::string_view kEntryColumns =
    "id, timestamp, text, language, duration_secs, model_id, service, audio_path, is_starred, segments, raw_text, "
    "llm_mode, llm_provider, llm_model";
inline constexpr std::string_view kPrefixedEntryColumns =
    "t.id, t.timestamp, t.text, t.language, t.duration_secs, t.model_id, t.service, t.audio_path, t.is_starred, "
    "t.segments, t.raw_text, t.llm_mode, t.llm_provider, t.llm_model";

// The default page of the list and of a search.
inline constexpr std::uint32_t kDefaultHistoryPageSize = 50;

struct HistoryEntry {
    std::int64_t id = 0;
    std::string timestamp;  // local time, "%Y-%m-%dT%H:%M:%S%.3f%:z"
    std::string text;
    std::string language;
    double duration_secs = 0.0;
    std::string model_id;
    std::string service;
    std::optional<std::string> audio_path;
    bool is_starred = false;
    std::optional<std::string> segments;  // stored text, never parsed
    std::optional<std::string> raw_text;
    std::optional<std::string> llm_mode;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
    // Not a column: audio_path is present and names an existing file.
    bool audio_exists = false;
};

// Reads the current row of an entry query (the columns of kEntryColumns, in
// order). A column of another storage type than its declaration (NULL in a
// text column, text in the id) is an error naming the column; it is never
// patched over. audio_exists is checked on the file system here.
tl::expected<HistoryEntry, std::string> read_history_row(const Statement& row);

// Steps an entry query to its end and reads every row. A failure of the first
// step is "<query_error>: <error>", a later one or an unreadable row
// "<collect_error>: <error>".
tl::expected<std::vector<HistoryEntry>, std::string> read_entry_rows(Statement& query, std::string_view query_error,
                                                                     std::string_view collect_error);

// `get_entries`: prepares a page query. Error: "Failed to prepare
// get_entries query: <error>".
tl::expected<Statement, std::string> get_entries(Connection& db, std::string_view sql);

// The page query of the list: the entry columns, "WHERE id < ?1" with a
// cursor (limit ?2) or "WHERE 1=1" without (limit ?1), the starred filter
// when asked, newest first.
std::string page_query_sql(bool with_cursor, bool starred_only);

// One object with the 15 keys of HistoryEntry; a non-finite duration is null.
nlohmann::json history_entry_to_json(const HistoryEntry& entry);
// An array of such objects, in list order.
nlohmann::json history_entries_to_json(const std::vector<HistoryEntry>& entries);

// `get_history_entry`: the entry with `id`, read under the lock of `db`. Errors:
// kHistoryDbNotInitialized, otherwise "Entry not found (id=<id>): <error>"
// ("Query returned no rows" for a missing row).
tl::expected<HistoryEntry, std::string> get_history_entry(HistoryDb& db, std::int64_t id);

// `read_all_entries`: every entry, newest first, in one hold of the lock of `db`.
// Errors: kHistoryDbNotInitialized, "Failed to prepare export query: <error>",
// "Failed to query export entries: <error>", "Failed to collect export
// entries: <error>".
tl::expected<std::vector<HistoryEntry>, std::string> read_all_entries(HistoryDb& db);

// The whole recording of `entry`, read only from inside `recordings_dir`
// (data_paths::recordings_dir() when not given; links resolved) and only when it is
// a regular file of at most kMaxEntryAudioBytes (never waiting on a pipe).
// A path outside that folder (a row copied from an earlier installation)
// reads the recording of the same file name in the folder when there is one.
// Engine errors: "No audio file associated with this entry", "Audio file not
// found: <path>", "Refusing to read audio outside the recordings folder:
// <path>", "Failed to read audio file: <error>".
inline constexpr std::uint64_t kMaxEntryAudioBytes = 1024ULL * 1024 * 1024;

// The recording a row's stored audio path names, canonical: the path itself
// when it lies inside `recordings_dir` (the data folder's when empty), else
// the file of its name there, since rows copied from another installation or
// home keep that one's folder in their path. Nothing when neither exists
// inside the recordings folder.
std::optional<std::filesystem::path> resolve_entry_audio(const std::string& path,
                                                         const std::filesystem::path& recordings_dir = {});
AppResult<std::vector<std::uint8_t>> read_entry_audio(const HistoryEntry& entry,
                                                      const std::filesystem::path& recordings_dir = {});

// `delete_entry_audio`: removes the recording at `path` when it lies inside
// `recordings_dir` (resolve_deletable_audio_path); a failed removal is
// logged at WARN and otherwise ignored. Nothing for no path.
void delete_entry_audio(const std::optional<std::string>& path, const std::filesystem::path& recordings_dir);

}  // namespace brimvale::engine::history
