#include "engine/history/history_export.hpp"

#include "file_access/file_guards.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_params.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"

#include <fmt/format.h>


#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::engine::history {
namespace {

constexpr unsigned kExportFileMode = 0600;

using Json = nlohmann::json;

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_api";
constexpr std::string_view kMetaSeparator = " \u00B7 ";
constexpr std::string_view kMarkdownTitle = "# Brimvale \u2014 Transcription History\n\n";
constexpr std::string_view kCsvHeader = "timestamp,duration_secs,language,model_id,service,text\r\n";
constexpr std::string_view kCsvRecordEnd = "\r\n";
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 3600;

// Whole seconds of a duration, halves away from zero; nothing finite and
// positive gives 0, and values beyond the 64-bit range its maximum.
std::uint64_t whole_seconds(double duration) {
    if (!std::isfinite(duration) || duration <= 0.0) return 0;
    const double rounded = std::round(duration);
    // 2^64 is the first double the unsigned range cannot hold.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::string duration_text(double duration) {
    const std::uint64_t s = whole_seconds(duration);
    if (s < kSecondsPerMinute) return fmt::format("{}s", s);
    if (s < kSecondsPerHour) return fmt::format("{}m {}s", s / kSecondsPerMinute, s % kSecondsPerMinute);
    return fmt::format("{}h {}m", s / kSecondsPerHour, (s % kSecondsPerHour) / kSecondsPerMinute);
}

// A spreadsheet opening the file takes a cell that begins with one of these
// as a formula (a tab or carriage return before one too), so such a text
// cell is written with a leading apostrophe, which makes it plain text.
bool opens_formula(std::string_view field) {
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// One text cell: quoted when it holds a separator, quote or line break.
void append_csv_field(std::string& out, std::string_view field) {
    const std::string_view lead = opens_formula(field) ? "'" : "";
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += lead;
        out += field;
        return;
    }
    out += '"';
    out += lead;
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Characters that can begin a block in Markdown when they open a line: an
// ATX heading, a rule or setext underline, a list item (which may hold a
// heading), a quote, a code fence that would swallow the entries after it,
// or a table row ('<', which can open an HTML block, is escaped everywhere).
bool opens_markdown_block(char c) { return std::string_view("#=-*_+>`~|").find(c) != std::string_view::npos; }

// Columns of leading blanks, a tab reaching the next multiple of 4.
std::size_t indent_columns(std::string_view line, std::size_t& first) {
    std::size_t columns = 0;
    first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) {
        columns = line[first] == '\t' ? (columns / 4 + 1) * 4 : columns + 1;
        ++first;
    }
    return columns;
}

// One line of an entry's text, escaped so that it stays text of the entry's
// paragraph: a block-opening first character gets a backslash (Markdown
// shows the character itself), so does the mark after an ordered list
// number, and every '<' anywhere, so no raw HTML (an <h2>, an <hr>) is passed
// through. A line indented by four columns or more opens nothing.
void append_markdown_line(std::string& out, std::string_view line) {
    std::size_t first = 0;
    const bool can_open = indent_columns(line, first) < 4 && first < line.size();
    out += line.substr(0, first);
    std::size_t next = first;
    if (can_open) {
        std::size_t digits = first;
        while (digits < line.size() && digits - first < 10 && line[digits] >= '0' && line[digits] <= '9') ++digits;
        if (opens_markdown_block(line[first])) {
            out += '\\';
        } else if (digits > first && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
            out += line.substr(first, digits - first);
            out += '\\';
            next = digits;
        }
    }
    for (std::size_t i = next; i < line.size(); ++i) {
        if (line[i] == '<') out += '\\';
        out += line[i];
    }
}

// A text as Markdown paragraphs that open no block of their own. Markdown
// ends a line at LF, CR LF and a lone CR alike; each is written as LF.
void append_markdown_text(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of("\r\n", start);
        append_markdown_line(out, text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
}

// The meta line goes between emphasis marks on a line of its own: its parts
// (model, language and service names) must neither end that line nor close
// the emphasis early.
std::string markdown_meta_line(const HistoryEntry& entry) {
    std::string out;
    for (char c : export_meta_line(entry)) {
        if (c == '\r' || c == '\n') {
            out += ' ';
            continue;
        }
        if (c == '*' || c == '\\' || c == '<' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// One JSON value as the export writes it: strings escaped as JSON requires
// (a byte that is not UTF-8 becomes U+FFFD), a whole number as "2.0".
std::string json_scalar(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_text(const std::optional<std::string>& value) {
    return value ? json_scalar(Json(*value)) : std::string("null");
}

// The entry as one indented object of the array, keys in HistoryEntry order.
void append_json_entry(std::string& out, const HistoryEntry& e) {
    const std::pair<std::string_view, std::string> fields[] = {
        {"id", std::to_string(e.id)},
        {"timestamp", json_scalar(Json(e.timestamp))},
        {"text", json_scalar(Json(e.text))},
        {"language", json_scalar(Json(e.language))},
        {"duration_secs", std::isfinite(e.duration_secs) ? json_scalar(Json(e.duration_secs)) : std::string("null")},
        {"model_id", json_scalar(Json(e.model_id))},
        {"service", json_scalar(Json(e.service))},
        {"audio_path", json_text(e.audio_path)},
        {"is_starred", e.is_starred ? "true" : "false"},
        {"segments", json_text(e.segments)},
        {"raw_text", json_text(e.raw_text)},
        {"llm_mode", json_text(e.llm_mode)},
        {"llm_provider", json_text(e.llm_provider)},
        {"llm_model", json_text(e.llm_model)},
        {"audio_exists", e.audio_exists ? "true" : "false"},
    };
    out += "  {\n";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ",\n";
        first = false;
        out += "    \"";
        out += key;
        out += "\": ";
        out += value;
    }
    out += "\n  }";
}

// Writes the document in chunks of kExportWriteChunkBytes to a new file in
// the target's folder, renamed over the target once complete: an existing
// file (or another name of it) is never opened for writing.
class ExportWriter {
public:
    ExportWriter(ExportFormat format, file_access::WriteTarget& target) : format_(format), target_(target) {
        buffer_.reserve(kExportWriteChunkBytes * 2);
    }
    ExportWriter(const ExportWriter&) = delete;
    ExportWriter& operator=(const ExportWriter&) = delete;

    // Creates the new file and writes what comes before the entries.
    tl::expected<void, std::string> begin(std::int64_t count) {
        // Readable by the user only, like every file of the program.
        auto file = platform::FolderFileWrite::begin(*target_.folder, target_.path.filename().string(), kExportFileMode);
        if (!file) return failure(file.error().error);
        file_.emplace(std::move(*file));
        switch (format_) {
            case ExportFormat::Markdown:
                buffer_ += kMarkdownTitle;
                buffer_ += fmt::format("{} entries\n", count);
                break;
            case ExportFormat::Csv: buffer_ += kCsvHeader; break;
            case ExportFormat::Json: buffer_ += '['; break;
            case ExportFormat::Text: break;
        }
        return {};
    }

    tl::expected<void, std::string> entry(const HistoryEntry& e) {
        switch (format_) {
            case ExportFormat::Markdown:
                buffer_ += "\n---\n\n## ";
                buffer_ += e.timestamp;
                buffer_ += "\n\n*";
                buffer_ += markdown_meta_line(e);
                buffer_ += "*\n\n";
                append_markdown_text(buffer_, text::trim(e.text));
                buffer_ += '\n';
                break;
            case ExportFormat::Text:
                if (written_ > 0) buffer_ += '\n';
                buffer_ += e.timestamp;
                buffer_ += "  [";
                buffer_ += export_meta_line(e);
                buffer_ += "]\n";
                buffer_ += text::trim(e.text);
                buffer_ += '\n';
                break;
            case ExportFormat::Csv:
                append_csv_field(buffer_, e.timestamp);
                buffer_ += ',';
                buffer_ += fmt::format("{:.2f}", e.duration_secs);
                for (const std::string* field : {&e.language, &e.model_id, &e.service, &e.text}) {
                    buffer_ += ',';
                    append_csv_field(buffer_, *field);
                }
                buffer_ += kCsvRecordEnd;
                break;
            case ExportFormat::Json:
                buffer_ += written_ > 0 ? ",\n" : "\n";
                append_json_entry(buffer_, e);
                break;
        }
        ++written_;
        if (buffer_.size() >= kExportWriteChunkBytes) return flush();
        return {};
    }

    // Writes what comes after the entries and renames the file into place.
    tl::expected<void, std::string> finish() {
        if (format_ == ExportFormat::Json) buffer_ += written_ > 0 ? "\n]" : "]";
        if (auto flushed = flush(); !flushed) return flushed;
        if (auto committed = file_->commit(); !committed) return failure(committed.error().error);
        return {};
    }

    std::int64_t written() const { return written_; }

    // After a failure: removes the new file, so a full disk leaves no empty
    // or cut-off export behind and the target as it was.
    void discard() {
        if (file_) file_->discard();
    }

private:
    tl::expected<void, std::string> flush() {
        if (!buffer_.empty()) {
            if (auto written = file_->write(buffer_); !written) return failure(written.error().error);
        }
        buffer_.clear();
        return {};
    }
    tl::expected<void, std::string> failure(std::error_code error) const {
        return tl::unexpected(
            fmt::format("Failed to write export to {}: {}", target_.path.string(), error.message()));
    }

    ExportFormat format_;
    file_access::WriteTarget& target_;
    std::optional<platform::FolderFileWrite> file_;
    std::string buffer_;
    std::int64_t written_ = 0;
};

// Every entry, newest first, read in one hold of the lock.
tl::expected<std::vector<HistoryEntry>, std::string> read_all_entries(Connection& db) {
    auto query = db.prepare(fmt::format("SELECT {} FROM transcriptions ORDER BY id DESC", kEntryColumns));
    if (!query) return tl::unexpected(fmt::format("Failed to prepare export query: {}", query.error()));
    std::vector<HistoryEntry> entries;
    for (;;) {
        auto row = query->step();
        if (!row) return tl::unexpected(fmt::format("Failed to query export entries: {}", row.error()));
        if (!*row) break;
        auto entry = read_history_row(*query);
        if (!entry) return tl::unexpected(fmt::format("Failed to collect export entries: {}", entry.error()));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Writes the entries to the file. Runs without the history lock: a slow or
// stalled destination (a FIFO nobody reads, a network share) must not hold
// up the other history users.
tl::expected<std::int64_t, std::string> write_entries(const std::vector<HistoryEntry>& entries,
                                                      ExportWriter& writer) {
    if (auto begun = writer.begin(static_cast<std::int64_t>(entries.size())); !begun) {
        return tl::unexpected(begun.error());
    }
    for (const auto& entry : entries) {
        if (auto written = writer.entry(entry); !written) return tl::unexpected(written.error());
    }
    if (auto finished = writer.finish(); !finished) return tl::unexpected(finished.error());
    return writer.written();
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view text) {
    const std::string format = text::to_lower(text::trim(text));
    if (format == "md" || format == "markdown") return ExportFormat::Markdown;
    if (format == "csv") return ExportFormat::Csv;
    if (format == "txt" || format == "text") return ExportFormat::Text;
    if (format == "json") return ExportFormat::Json;
    return std::nullopt;
}

std::optional<ExportFormat> choose_export_format(const std::optional<std::string>& format, std::string_view path) {
    if (format) {
        if (auto chosen = parse_export_format(*format)) return chosen;
    }
    std::string_view name = path;
    if (const auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return parse_export_format(name.substr(dot + 1));
}

std::string export_meta_line(const HistoryEntry& entry) {
    std::string line = duration_text(entry.duration_secs);
    for (const std::string* part : {&entry.model_id, &entry.language, &entry.service}) {
        if (part->empty()) continue;
        line += kMetaSeparator;
        line += *part;
    }
    return line;
}

AppResult<Json> export_history(HistoryDb& history, const Json& params) {
    const auto path = param_str(params, "path");
    if (!path)
        return tl::unexpected(AppError::command("Missing 'path' parameter").with_code(ErrorCode::InvalidArgument));
    const auto format_param = optional_str(params, "format");
    if (!format_param) return tl::unexpected(format_param.error());
    const auto format = choose_export_format(*format_param, *path);
    if (!format) {
        return tl::unexpected(AppError::command("Unsupported export format (expected md, csv, txt or json)"));
    }

    // The intake vetted the path; checking again gives the canonical form
    // that is written, and keeps the program's own files out of reach.
    auto target = file_access::open_write_target(*path);
    if (!target) return tl::unexpected(target.error());

    auto entries = with_history_db(history, [](Connection& db) { return read_all_entries(db); });
    if (!entries) return tl::unexpected(AppError::engine(std::move(entries.error())));
    ExportWriter writer(*format, *target);
    auto written = write_entries(*entries, writer);
    if (!written) {
        writer.discard();
        return tl::unexpected(AppError::engine(std::move(written.error())));
    }
    log::info(kLogTarget, "Exported {} history entries to {}", *written, *path);
    return Json{{"status", "ok"}, {"path", *path}, {"count", *written}};
}

}  // namespace brimvale::engine::history
