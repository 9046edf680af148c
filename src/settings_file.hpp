#pragma once
// settings.json on disk: reading it (re-creating a missing file from the
// bundled defaults), writing it atomically, and the hold and time stamp that
// coordinate the program's writers with each other and with the file watcher.
// Log target `brimvale_lib::settings_cache`.

#include "app_error.hpp"
#include "settings_json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::platform {
class WritableFile;
}

namespace brimvale::settings_cache {

using Json = nlohmann::json;

// Holds SETTINGS_FILE_LOCK for one read-modify-write of settings.json, from
// its read to the end of its write: every writer takes one, so no two writers
// interleave. Blocks until the file is free. REQUIRES: never taken while
// holding the cache or override locks (those are held only for a value swap).
class SettingsFileHold {
public:
    SettingsFileHold();
    SettingsFileHold(const SettingsFileHold&) = delete;
    SettingsFileHold& operator=(const SettingsFileHold&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// config_dir/settings.json.
std::filesystem::path settings_path();

// LAST_OWN_SETTINGS_WRITE_MS: Unix milliseconds of the last stamped write
// (0 before the first, and 0 when the clock stands before 1970).
std::uint64_t last_own_settings_write_ms();
// Stores the current system time as the last own write.
void mark_own_settings_write();

// The file's text. A missing file is re-created from the defaults; any other
// failure is "Failed to read settings.json at {}: {}".
AppResult<std::string> read_settings_json();
// The same, with a SettingsFileHold around the re-creation only.
// REQUIRES: the caller holds no SettingsFileHold.
AppResult<std::string> read_settings_json_locked();

// Re-creates a missing settings.json at `path` from settings.default.json (an
// empty object when the defaults are unusable), reloads the cache and returns
// the new text.
AppResult<std::string> recreate_settings_from_defaults(const std::filesystem::path& path);

// Writes `value` to `path` with platform::write_file_durably, so the target
// is either the old or the new content, never a mix. `stamp` marks the write
// as the program's own (before the rename) so the file watcher ignores it. A
// device that cannot flush is not an error: a start-up note says so.
AppResult<void> write_settings_atomic(const std::filesystem::path& path, const Json& value, bool stamp);

// settings.json read with read_settings_json and parsed: Settings "Failed to
// parse settings: <message>" or "Settings is not a JSON object". For a
// read-modify-write. REQUIRES: a SettingsFileHold held.
AppResult<Json> read_settings_object();
// write_settings_atomic stamped as the program's own write, then the cache
// reload. REQUIRES: a SettingsFileHold held.
AppResult<void> write_own_settings_object(const Json& settings);

// Disk readers that bypass cache and overrides: no lock, no log, no re-creation.
std::optional<Json> read_settings_object_from_disk();
std::optional<Json> read_setting_from_disk(const std::string& key);

}  // namespace brimvale::settings_cache
