/*
 * Carries crash records from one run to the next through two files: the spool, read with fixed
 * bounds, and the hold file the spool is merged into. hold_panic_spool reads both, checks that at
 * least one line is a usable record, secures the lines through hold_spool_records, then deletes
 * them or passes them to the flush callback. Securing comes before sending, so records are on disk
 * while a send is under way. The readable and whole flags of each read decide which files may be
 * renamed, rewritten or removed afterwards.
 */
#include "startup/panic_spool.hpp"

#include "engine/error_reporting/spool_flush.hpp"
#include "json_limits.hpp"

#include "platform/durable_write.hpp"

#include "commands/shell_services.hpp"
#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>

namespace brimvale::startup {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::engine::error_reporting";

// The defaults describe a missing file: readable, empty and whole. When `readable` is false,
// `lines` is empty and `whole` says nothing, so test `readable` first.
struct SpoolRead {
    bool readable = true;
    std::string error;
    std::vector<std::string> lines;  // non-blank
    bool whole = true;               // every record of the file is in `lines`
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

SpoolRead read_spool_file(const fs::path& path) {
    SpoolRead out;
    std::error_code ec;
    // An error from the existence check is not taken for a missing file; such a path goes on to
    // the checks below.
    if (!fs::exists(path, ec) && !ec) return out;  // missing counts as empty
    if (!fs::is_regular_file(path, ec)) {
        out.readable = false;
        out.error = "not a regular file";
        return out;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        out.readable = false;
        out.error = "cannot open";
        return out;
    }
    // Only the newest bytes of a file larger than the read's bound; the
    // line cut at its start is no record.
    const std::uintmax_t skipped_bytes = size > kSpoolReadMaxBytes ? size - kSpoolReadMaxBytes : 0;
    // A 5 MiB file gives skipped_bytes of 3 MiB, so reading starts there and covers the last 2
    // MiB. A file within the bound is read from its start.
    if (skipped_bytes > 0) in.seekg(static_cast<std::streamoff>(skipped_bytes));
    std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kSpoolReadMaxBytes)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file can shrink between the size query and the read. Cutting to the count that arrived
    // keeps the unused zero bytes out of the last line.
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (skipped_bytes > 0) {
        const auto first_end = text.find('\n');
        // With no newline in the window, all of it belongs to one cut line and nothing is kept.
        text.erase(0, first_end == std::string::npos ? text.size() : first_end + 1);
    }
    // This check has to follow the cut above: the seek can land inside a multi-byte character, and
    // that fragment would make the whole file count as unreadable.
    if (!utf8::is_valid(text)) {
        out.readable = false;
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    std::size_t overlong = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (blank(line)) continue;
        if (line.size() > kSpoolRecordMaxBytes) {
            ++overlong;
            continue;
        }
        out.lines.push_back(std::move(line));
    }
    // The cap is applied after blank and overlong lines are dropped, so they take no places. With
    // three lines more than kHoldCap, the first three go and the newest stay.
    const std::size_t older =
        out.lines.size() > engine::error_reporting::kHoldCap ? out.lines.size() - engine::error_reporting::kHoldCap : 0;
    out.lines.erase(out.lines.begin(), out.lines.begin() + static_cast<std::ptrdiff_t>(older));
    out.whole = skipped_bytes == 0 && overlong == 0 && older == 0;
    if (!out.whole) {
        log::warn(kLog,
                  "panic spool: {} is read in part: {} older byte(s), {} line(s) longer than {} bytes and {} older "
                  "record(s) left out (at most {} bytes and {} records of it are read)",
                  path.string(), skipped_bytes, overlong, kSpoolRecordMaxBytes, older, kSpoolReadMaxBytes,
                  engine::error_reporting::kHoldCap);
    }
    return out;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// Tries a plain rename first and otherwise rewrites the hold file with both sets of lines. After a
// false result the spool has not been removed, so its records can be read again at the next
// launch.
bool hold_spool_records(const fs::path& held, const fs::path& spool, bool held_readable, bool spool_readable,
                        const std::vector<std::string>& held_lines, const std::vector<std::string>& spool_lines,
                        bool spool_read_whole) {
    if (!held_readable) return false;  // never overwrite what could not be read
    std::error_code ec;
    const bool held_exists = fs::exists(held, ec);
    // Renaming needs an absent hold file, whose records it would otherwise replace, and a spool
    // read whole, since it moves the bytes left out as well. Exactly 200 records are still
    // renamed; 201 go through the capped write. A failed rename falls through to the merge.
    if (!held_exists && spool_readable && spool_read_whole && spool_lines.size() <= kPlainRenameMaxRecords) {
        fs::rename(spool, held, ec);
        if (!ec) return true;
    }
    // Held lines come first because they are from earlier runs, which keeps the merged file in
    // order from oldest to newest.
    std::vector<std::string> merged = held_lines;
    if (spool_readable) merged.insert(merged.end(), spool_lines.begin(), spool_lines.end());
    if (!engine::error_reporting::write_spool_capped(held, merged)) return false;
    // The spool goes only after the write has succeeded. A stop between the two steps leaves the
    // records in both files rather than in neither.
    if (spool_readable) remove_quietly(spool);
    return true;
}

void hold_panic_spool(const SpoolContext& context) {
    const fs::path spool = context.logs_dir / kSpoolFileName;
    const fs::path held = fs::path(spool.string() + kHeldSuffix);
    const SpoolRead h = read_spool_file(held);
    const SpoolRead s = read_spool_file(spool);
    if (!h.readable) {
        log::warn(kLog, "panic spool: {} is unreadable ({}) — it will not be written this launch", held.string(),
                  h.error);
    }
    if (!s.readable) {
        log::warn(kLog, "panic spool: {} is unreadable ({}) — nothing to send from it this launch", spool.string(),
                  s.error);
    }
    // Two unreadable files also end here, since their line lists are empty, and both stay on disk
    // untouched.
    if (h.lines.empty() && s.lines.empty()) return;
    const bool spool_had_text = !s.lines.empty();

    if (context.e2e_mode) {
        // Without new spool text there is nothing to move, so an existing hold file is left as it
        // is. Otherwise the lines are held without being parsed, torn ones included.
        if (!spool_had_text) return;
        if (hold_spool_records(held, spool, h.readable, s.readable, h.lines, s.lines, s.whole)) {
            commands::crashed_last_run().store(true);
            log::info(kLog, "panic spool held: this run cannot reach the relay");
        } else {
            log::warn(kLog, "panic spool could NOT be held ({} {}) — the records stay in {}", held.string(),
                      h.readable ? "unwritable" : "was unreadable this launch, so it is not written", spool.string());
        }
        return;
    }

    // The parsed values only tell whether anything is worth keeping and supply the count for the
    // log; the hold file and the flush get the raw lines. With one torn and one good line, both
    // are held and the count is 1.
    std::vector<Json> records;
    for (const auto* lines : {&h.lines, &s.lines}) {
        for (const auto& line : *lines) {
            // Nesting is checked on the raw text, so a line nested beyond the limit never reaches
            // the parser.
            if (!json_depth_within(line)) continue;
            try {
                records.push_back(Json::parse(line));
            } catch (const Json::exception&) {
                // A torn line (the process died while appending) is no record.
            }
        }
    }
    if (records.empty()) {
        // A spool written by the last run means it crashed, even when the
        // record was torn mid-write and nothing in it can be sent.
        if (spool_had_text) commands::crashed_last_run().store(true);
        if (h.readable) remove_quietly(held);
        if (s.readable) remove_quietly(spool);
        return;
    }
    if (hold_spool_records(held, spool, h.readable, s.readable, h.lines, s.lines, s.whole)) {
        // Text found in the hold file alone comes from an earlier run, so it stores false here.
        commands::crashed_last_run().store(spool_had_text);
    } else {
        log::warn(kLog, "panic spool: {} {} — sending anyway, the records stay in {} for the next launch",
                  held.string(),
                  h.readable ? "is unwritable"
                             : "was unreadable this launch, so it is not written (this repeats until the file is "
                               "readable again)",
                  spool.string());
    }
    if (!context.reporting_enabled) {
        remove_quietly(spool);
        remove_quietly(held);
        return;
    }
    if (context.flush) {
        // This is the same order as in the merged hold file. The flush also runs when holding
        // failed, and its last argument tells it that the hold file could not be read.
        std::vector<std::string> lines = h.lines;
        lines.insert(lines.end(), s.lines.begin(), s.lines.end());
        context.flush(lines, held, !h.readable);
    } else {
        log::info(kLog, "panic spool: {} record(s) held; the error relay is not part of this build", records.size());
    }
}

// Gathers the process-wide values into a SpoolContext, so hold_panic_spool takes its folder, mode
// and setting from its argument alone. With reporting off by default, a missing setting leads to
// the records being deleted, not sent.
void run_panic_spool_step(SpoolFlush flush) {
    SpoolContext context;
    context.logs_dir = data_paths::logs_dir();
    context.e2e_mode = settings_cache::e2e_mode();
    context.reporting_enabled = settings_cache::get_bool("error_reporting_enabled", false);
    context.flush = std::move(flush);
    hold_panic_spool(context);
}

}  // namespace brimvale::startup
