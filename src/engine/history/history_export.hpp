#pragma once
// Export of the whole history into one file the user chose: Markdown, CSV,
// plain text or indented JSON, newest entry first, UTF-8 without a byte-order
// mark. The entries are streamed from the database into the file through a
// small buffer, so memory does not grow with the history; the export holds
// the database's lock from its count to its last row, so the count it writes and the
// entries it writes always agree, and an entry added meanwhile waits for it.
// Log target `brimvale_lib::engine::history::history_api`.

#include "errors/app_error.hpp"
#include "engine/history/history_entry.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::history {

enum class ExportFormat { Markdown, Csv, Text, Json };

// Bytes gathered before each write to the file.
inline constexpr std::size_t kExportWriteChunkBytes = 1 << 20;

// "md"/"markdown", "csv", "txt"/"text", "json", after trimming white space
// and lower-casing; nothing for any other text.
std::optional<ExportFormat> parse_export_format(std::string_view text);

// The format of an export: `format` when it names one, otherwise the
// extension of the path's file name (the text after its last dot, a leading
// dot alone giving none); nothing when neither does.
std::optional<ExportFormat> choose_export_format(const std::optional<std::string>& format, std::string_view path);

// `export_meta_line`: the whole-second duration ("<s>s", "<m>m <r>s" or
// "<h>h <m>m"), then model, language and service when not empty, joined by
// " · ".
std::string export_meta_line(const HistoryEntry& entry);

// `export_history` {path, format} → {status: "ok", path, count}. Command
// errors (checked before the database): "Missing 'path' parameter",
// "Unsupported export format (expected md, csv, txt or json)". Engine errors:
// kHistoryDbNotInitialized, "Failed to prepare export query: <error>",
// "Failed to query export entries: <error>" (the file is not touched), "Failed
// to collect export entries: <error>", "Failed to write export to <path>:
// <error>" (the file keeps what was written). Blocking: runs on the
// blocking pool.
AppResult<nlohmann::json> export_history(HistoryDb& db, const nlohmann::json& params);

}  // namespace brimvale::engine::history
