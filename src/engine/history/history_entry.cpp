/*
 * Turns rows of the transcriptions table into HistoryEntry values, and those values into JSON or
 * audio bytes. Queries that select kEntryColumns feed read_history_row, which picks columns by
 * position, so the column list and the indexes there must change together. Database access in
 * get_history_entry and read_all_entries happens inside with_history_db, and rows are copied out
 * before that call returns. Audio takes a separate path: the stored file name is resolved against
 * the recordings folder first, and the bytes are then read from the resolved path, not the stored
 * one.
 */
#include "engine/history/history_entry.hpp"

#include "engine/history/history_db.hpp"
#include "engine/history/history_retention.hpp"

#include "file_access/path_validation.hpp"
#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

namespace brimvale::engine::history {
namespace {

using ColumnType = Statement::ColumnType;

// Passed to log::warn when read_entry_audio refuses a path; it names history_db, so filter on that
// target to find the message.
constexpr auto kLogTarget = "brimvale_lib::engine::history::history_db";

std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "INTEGER";
        case ColumnType::Real: return "REAL";
        case ColumnType::Text: return "TEXT";
        case ColumnType::Blob: return "BLOB";
        case ColumnType::Null: return "NULL";
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler can warn when a new column type is not handled.
    return "NULL";
}

// Reads one column of the current row with a strict type check.
class RowReader {
public:
    // Keeps a reference, so the statement must outlive the reader and stay on the same row while
    // columns are read.
    explicit RowReader(const Statement& row) : row_(row) {}

    std::int64_t integer(int c) { return expect(c, ColumnType::Integer) ? row_.column_int64(c) : 0; }
    double real(int c) {
        // An integer stored in a REAL column reads as its value.
        const auto type = row_.column_type(c);
        // Any other type, NULL included, is recorded as an error and yields 0.0.
        if (type == ColumnType::Integer || type == ColumnType::Real) return row_.column_double(c);
        fail(c, type);
        return 0.0;
    }
    std::string text(int c) { return expect(c, ColumnType::Text) ? row_.column_text(c) : std::string(); }
    std::optional<std::string> optional_text(int c) {
        // NULL is the one extra case allowed here; a number or blob still fails in text().
        if (row_.column_type(c) == ColumnType::Null) return std::nullopt;
        return text(c);
    }

    // Must be consulted after the reads, because a failed read returns 0, 0.0 or an empty string
    // that looks like real data.
    const std::optional<std::string>& error() const { return error_; }

private:
    bool expect(int c, ColumnType wanted) {
        const auto type = row_.column_type(c);
        if (type == wanted) return true;
        fail(c, type);
        return false;
    }
    void fail(int c, ColumnType type) {
        // The first failure wins: if columns 1 and 4 are both bad, the message names column 1.
        if (error_) return;
        error_ = fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), c, row_.column_name(c));
    }

    const Statement& row_;
    std::optional<std::string> error_;
};

bool file_exists(const std::optional<std::string>& path) {
    if (!path) return false;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as absent.
    // Existence alone is tested; a directory passes too.
    return std::filesystem::exists(*path, ec);
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
    // An absent value becomes JSON null while an empty string stays "", so the two remain
    // distinguishable.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

tl::expected<HistoryEntry, std::string> read_history_row(const Statement& row) {
    RowReader read(row);
    HistoryEntry entry;
    entry.id = read.integer(0);
    entry.timestamp = read.text(1);
    entry.text = read.text(2);
    entry.language = read.text(3);
    entry.duration_secs = read.real(4);
    entry.model_id = read.text(5);
    entry.service = read.text(6);
    entry.audio_path = read.optional_text(7);
    // Any non-zero integer counts as starred.
    entry.is_starred = read.integer(8) != 0;
    entry.segments = read.optional_text(9);
    entry.raw_text = read.optional_text(10);
    entry.llm_mode = read.optional_text(11);
    entry.llm_provider = read.optional_text(12);
    entry.llm_model = read.optional_text(13);
    // One check covers the 14 reads above, and it comes before the file system is touched for a
    // row that will be rejected.
    if (read.error()) return tl::unexpected(*read.error());
    entry.audio_exists = file_exists(entry.audio_path);
    return entry;
}

tl::expected<std::vector<HistoryEntry>, std::string> read_entry_rows(Statement& query, std::string_view query_error,
                                                                     std::string_view collect_error) {
    std::vector<HistoryEntry> entries;
    // The result is all or nothing: one unreadable row returns an error from the callback, and the
    // entries gathered so far are dropped.
    auto read = for_each_row(query, query_error, collect_error, [&](const Statement& row) -> tl::expected<void, std::string> {
        auto entry = read_history_row(row);
        if (!entry) return tl::unexpected(std::move(entry.error()));
        entries.push_back(std::move(*entry));
        return {};
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    return entries;
}

// The statement comes back unbound and unstepped; the caller binds the parameters in the numbering
// the SQL uses.
tl::expected<Statement, std::string> get_entries(Connection& db, std::string_view sql) {
    auto query = db.prepare(sql);
    if (!query) return tl::unexpected(fmt::format("Failed to prepare get_entries query: {}", query.error()));
    return query;
}

std::string page_query_sql(bool with_cursor, bool starred_only) {
    // WHERE 1=1 gives the starred filter a clause to extend. With a cursor and starred_only the
    // tail is "WHERE id < ?1 AND is_starred = 1 ORDER BY id DESC LIMIT ?2"; without a cursor the
    // limit moves to ?1, so callers must bind by the same flag.
    return fmt::format("SELECT {} FROM transcriptions {}{} ORDER BY id DESC {}", kEntryColumns,
                       with_cursor ? "WHERE id < ?1" : "WHERE 1=1", starred_only ? " AND is_starred = 1" : "",
                       with_cursor ? "LIMIT ?2" : "LIMIT ?1");
}

nlohmann::json history_entry_to_json(const HistoryEntry& e) {
    // JSON has no NaN or infinity, hence the test on the duration. Absent optionals keep their key
    // with a null value.
    return nlohmann::json{
        {"id", e.id},
        {"timestamp", e.timestamp},
        {"text", e.text},
        {"language", e.language},
        {"duration_secs", std::isfinite(e.duration_secs) ? nlohmann::json(e.duration_secs) : nlohmann::json(nullptr)},
        {"model_id", e.model_id},
        {"service", e.service},
        {"audio_path", optional_json(e.audio_path)},
        {"is_starred", e.is_starred},
        {"segments", optional_json(e.segments)},
        {"raw_text", optional_json(e.raw_text)},
        {"llm_mode", optional_json(e.llm_mode)},
        {"llm_provider", optional_json(e.llm_provider)},
        {"llm_model", optional_json(e.llm_model)},
        {"audio_exists", e.audio_exists},
    };
}

nlohmann::json history_entries_to_json(const std::vector<HistoryEntry>& entries) {
    // Created explicitly as an array so that an empty list gives [] and not null.
    auto array = nlohmann::json::array();
    for (const auto& entry : entries) array.push_back(history_entry_to_json(entry));
    return array;
}

tl::expected<HistoryEntry, std::string> get_history_entry(HistoryDb& history, std::int64_t id) {
    return with_history_db(history, [&](Connection& db) -> tl::expected<HistoryEntry, std::string> {
        // Shared by each failure below, so a prepare error or an unreadable column also starts
        // with "Entry not found".
        auto not_found = [id](const std::string& error) {
            return tl::unexpected(fmt::format("Entry not found (id={}): {}", id, error));
        };
        auto query = db.prepare(fmt::format("SELECT {} FROM transcriptions WHERE id = ?1", kEntryColumns));
        if (!query) return not_found(query.error());
        if (auto bound = query->bind(1, id); !bound) return not_found(bound.error());
        auto row = query->step();
        if (!row) return not_found(row.error());
        // The outer result tells whether the step failed, the inner bool whether it produced a
        // row; an unknown id ends here.
        if (!*row) return not_found("Query returned no rows");
        auto entry = read_history_row(*query);
        if (!entry) return not_found(entry.error());
        return entry;
    });
}

tl::expected<std::vector<HistoryEntry>, std::string> read_all_entries(HistoryDb& history) {
    return with_history_db(history, [](Connection& db) -> tl::expected<std::vector<HistoryEntry>, std::string> {
        auto query = db.prepare(fmt::format("SELECT {} FROM transcriptions ORDER BY id DESC", kEntryColumns));
        if (!query) return tl::unexpected(fmt::format("Failed to prepare export query: {}", query.error()));
        // The rows are collected inside the callback, while the connection and statement are still
        // in use.
        return read_entry_rows(*query, "Failed to query export entries", "Failed to collect export entries");
    });
}

std::optional<std::filesystem::path> resolve_entry_audio(const std::string& path,
                                                         const std::filesystem::path& recordings_dir) {
    namespace fs = std::filesystem;
    // A stored path is data like any other: a damaged or edited row may name
    // any file, and only recordings are handed out.
    std::error_code ec;
    // canonical needs an existing folder and resolves its links. If it fails, ec stays set and the
    // lambda below refuses each candidate.
    const auto root = fs::canonical(recordings_dir.empty() ? data_paths::recordings_dir() : recordings_dir, ec);
    const auto recording = [&](const fs::path& candidate) -> std::optional<fs::path> {
        if (ec) return std::nullopt;
        // Separate from ec, so that a missing first candidate does not spoil the second attempt.
        std::error_code candidate_ec;
        auto resolved = fs::canonical(candidate, candidate_ec);
        // Compared after links are resolved, so a link inside the folder that leads outside is
        // refused. The folder itself is no recording either.
        if (candidate_ec || resolved == root || !file_access::path_within(resolved, root)) return std::nullopt;
        return resolved;
    };
    auto target = recording(path);
    // Rows copied from an earlier installation keep its folder in their path;
    // their recordings were copied into this recordings folder by name.
    if (const fs::path name = fs::path(path).filename(); !target && !name.empty() && name != "." && name != "..") {
        target = recording(root / name);
    }
    return target;
}

AppResult<std::vector<std::uint8_t>> read_entry_audio(const HistoryEntry& entry,
                                                      const std::filesystem::path& recordings_dir) {
    if (!entry.audio_path) return tl::unexpected(
            AppError::engine("No audio file associated with this entry").with_code(ErrorCode::NotFound));
    const std::string& path = *entry.audio_path;
    const auto target = resolve_entry_audio(path, recordings_dir);
    if (!target) {
        std::error_code exists_ec;
        // Separates a recording that is gone from one that exists but may not be read. A failed
        // existence check returns false and is therefore reported as not found.
        if (!std::filesystem::exists(path, exists_ec)) {
            return tl::unexpected(
                AppError::engine(fmt::format("Audio file not found: {}", path)).with_code(ErrorCode::NotFound));
        }
        log::warn(kLogTarget, "[SECURITY] History audio outside the recordings folder blocked: '{}'", path);
        return tl::unexpected(
            AppError::engine(fmt::format("Refusing to read audio outside the recordings folder: {}", path))
                .with_code(ErrorCode::RefusedPath));
    }
    // Reads the canonical target that passed the folder check; the size limit bounds how much
    // memory one request can take.
    auto read = platform::file_system().read_regular_file(*target, kMaxEntryAudioBytes);
    if (!read) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to read audio file: {}", read.error().message())));
    }
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

// The single path goes through the list-based delete_audio_files, whose result is dropped, so
// callers cannot tell from this call whether a file was removed.
void delete_entry_audio(const std::optional<std::string>& path, const std::filesystem::path& recordings_dir) {
    if (!path) return;
    (void)delete_audio_files({*path}, recordings_dir);
}

}  // namespace brimvale::engine::history
