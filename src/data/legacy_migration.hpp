#pragma once
// Bringing an older installation's state (settings.json, history.db with its
// -wal/-shm, calibration.json, recordings/ kept beside the executable) into
// the data folders, once, by copying: the source is never modified. Only the
// folder of an executable that is not installed in a system folder (such as
// /usr/bin) and is not the home folder counts as an earlier installation;
// the working folder, which on Linux is any folder a start happens in, and
// its parent never do. It can take several starts (a source on a removable drive,
// a record that cannot be written), so its progress lives in a marker file
// and stamp files in data_dir, and every branch leaves a state from which the
// next start resumes, gives up after a week, or finds nothing owed:
//
//   absent/unintelligible -> "pending:<source>" -> "history-done:<source>"
//   -> "done" (final)
//
// Runs on the main thread before the logger exists: everything it says is a
// start-up note. It never fails as a whole. Engine start-up reads the same
// marker and stamps before it creates an empty history database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::legacy {

inline constexpr const char* kMarkerName = ".legacy-migration";
inline constexpr const char* kPendingStamp = ".legacy-migration.pending";
inline constexpr const char* kRecordLostStamp = ".legacy-migration.record-lost";
inline constexpr const char* kNoSourceStamp = ".legacy-migration.no-source";
inline constexpr const char* kUnreadableStamp = ".legacy-migration.unreadable";
inline constexpr const char* kStalledStamp = ".legacy-migration.stalled";

// More than this many seconds is a week.
inline constexpr std::uint64_t kWeekSecs = 604'799;
// A stamp further than this from now (either way) is nonsense.
inline constexpr std::uint64_t kYearSecs = 31'536'000;
// Temporary ".migrating" files older than this are left-overs of a crash.
inline constexpr std::uint64_t kStaleMigratingSecs = 3600;

struct MigrationMarker {
    enum class Kind { Done, Pending, HistoryDone, Missing, Unreadable, Unparseable };
    Kind kind = Kind::Missing;
    std::string source;  // Pending and HistoryDone: the source folder
    std::string error;   // Unreadable: why
};

struct StampRead {
    enum class Kind { Missing, Unreadable, NotANumber, Valid };
    Kind kind = Kind::Missing;
    std::uint64_t secs = 0;  // Valid
    std::string error;       // Unreadable
};

struct MigrationOutcome {
    std::vector<std::string> migrated;
    std::vector<std::string> errors;
    bool performed = false;
};

// /usr, /bin, /sbin, the /lib folders, /opt and /snap.
std::vector<std::filesystem::path> default_system_folders();

// Everything the migration looks at outside its own files, so tests can set
// each input. process_env() gives the running process's.
struct LegacyEnv {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path settings_path;
    std::filesystem::path calibration_path;
    std::filesystem::path recordings_dir;
    std::optional<std::filesystem::path> executable_dir;
    // The user's home folder, never a source (nothing when unknown).
    std::optional<std::filesystem::path> home_dir;
    // Folders where packaged programs are installed: an executable at or
    // below one of them has no earlier installation beside it.
    std::vector<std::filesystem::path> system_folders = default_system_folders();
    // settings.default.json as resolved for this process.
    std::filesystem::path default_settings;
    std::function<std::uint64_t()> now_secs;  // Unix seconds, 0 before 1970
    std::uint64_t pid = 0;
    // Creates the data folders; the error text on failure.
    std::function<std::optional<std::string>()> create_data_dirs;
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> info;  // the two info log lines
};
LegacyEnv process_env();

// The parsed marker of `folder`. The marker and the stamps are records
// (data_paths::read_record_file): anything but a plain small file at their
// name reads as Missing, said once as a start-up note.
MigrationMarker read_migration_marker(const std::filesystem::path& folder);
// A stamp of `folder`; a valid one more than a year away from now is
// rewritten with now (failure: a note, and the stamp counts as Unreadable).
StampRead read_stamp_file(const LegacyEnv& env, const std::filesystem::path& folder, const std::string& name);
// True when the stamp's time (or, for an unreadable or non-numeric stamp, the
// file's plausible modification time) lies more than a week back.
bool stamp_older_than_week(const LegacyEnv& env, const std::filesystem::path& folder, const std::string& name);
// Moves history.db-wal and -shm without their database aside to ".orphan"
// names; false when one must stay where it is. Sweeps stale temporaries first.
bool set_aside_orphan_wal(const LegacyEnv& env, const std::filesystem::path& folder);

// The whole migration.
MigrationOutcome migrate_legacy_layout(const LegacyEnv& env);
// The entry of `migrated` for a fresh settings.json seeded from the bundled
// defaults: written by this start, not taken from an older location.
inline constexpr const char* kSeededDefaultsEntry = "settings.json (from defaults)";
// "data_paths: migrated <n> files from legacy location" for the files taken
// from an older location; nothing when none were (a fresh home included).
std::optional<std::string> legacy_migration_summary(const MigrationOutcome& outcome);
MigrationOutcome migrate_legacy_layout();

}  // namespace brimvale::legacy
