#pragma once
// The start-up task's step over the crash-report spool of the previous run:
// logs_dir/pending-reports.jsonl (S, where the panic hook appends) and its
// hold file S + ".held" (H). Records are moved into H so the spool is free
// for new reports; then they go to the error relay when reporting is on, or
// are deleted when it is off. An unreadable file is never overwritten: its
// records stay for a later launch.
// Log target `brimvale_lib::engine::error_reporting`.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brimvale::startup {

inline constexpr const char* kSpoolFileName = "pending-reports.jsonl";
inline constexpr const char* kHeldSuffix = ".held";
// Up to this many records a missing hold file is made by renaming the spool.
inline constexpr std::size_t kPlainRenameMaxRecords = 200;
// What start-up reads of each of the two files: at most this many bytes, the
// newest (a spool grown by a crash loop, or a file nobody should have put
// there, is never read whole), no line longer than a record can be, and at
// most the hold's cap of records, the newest. What is left out is said in
// one log line per file. Anything but a regular file is not read at all (a
// pipe would hold the start-up) and counts as unreadable.
inline constexpr std::size_t kSpoolReadMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kSpoolRecordMaxBytes = 64 * 1024;

// Sends the held records (see StartupServices::flush_panic_spool).
using SpoolFlush =
    std::function<void(const std::vector<std::string>& lines, const std::filesystem::path& held, bool held_unreadable)>;

struct SpoolContext {
    std::filesystem::path logs_dir;
    bool e2e_mode = false;
    bool reporting_enabled = false;
    // Sends the held records; empty when the relay is not part of this build
    // (the records then stay held for a build that has it).
    SpoolFlush flush;
};

// Moves the spool's records into the hold file. True when they are safely
// held. `held_lines` and `spool_lines` are the non-blank lines read;
// `spool_read_whole` false: they are only part of the spool, which is then
// never renamed into the hold file.
bool hold_spool_records(const std::filesystem::path& held, const std::filesystem::path& spool, bool held_readable,
                        bool spool_readable, const std::vector<std::string>& held_lines,
                        const std::vector<std::string>& spool_lines, bool spool_read_whole = true);

// The step itself. Sets commands::crashed_last_run() when the spool held text.
void hold_panic_spool(const SpoolContext& context);
// The process form: the data paths' logs folder, E2E_MODE, the setting
// `error_reporting_enabled` (default false) and `flush`.
void run_panic_spool_step(SpoolFlush flush);

}  // namespace brimvale::startup
