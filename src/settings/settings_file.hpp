#pragma once
// settings.json on disk: reading it (re-creating a missing file from the
// bundled defaults), writing it atomically, and the hold and time stamp that
// coordinate the program's writers with each other and with the file watcher.
// Log target `brimvale_lib::settings_cache`.

#include "errors/app_error.hpp"
#include "settings/settings_json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::platform {
class OpenFolder;
class WritableFile;
}

namespace brimvale::settings_cache {

using Json = nlohmann::json;

// settings.json is read only while it is a regular file of at most this many
// bytes (as much as an import may bring in), and never written larger.
inline constexpr std::uint64_t kSettingsFileLimitBytes = 2 * 1024 * 1024;

// Holds the settings file's lock for one read-modify-write of settings.json, from
// its read to the end of its write: every writer takes one, so no two writers
// interleave. Blocks until the file is free; a thread that holds one may take
// another (the repair of a damaged file runs inside readers and writers).
// REQUIRES: never taken while holding the cache or override locks (those are
// held only for a value swap).
class SettingsFileHold {
public:
    SettingsFileHold();
    SettingsFileHold(const SettingsFileHold&) = delete;
    SettingsFileHold& operator=(const SettingsFileHold&) = delete;

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// config_dir/settings.json.
std::filesystem::path settings_path();

// Unix milliseconds of the last stamped write
// (0 before the first, and 0 when the clock stands before 1970).
std::uint64_t last_own_settings_write_ms();
// Stores the current system time as the last own write.
void mark_own_settings_write();

// The file's text. A missing file is re-created (recreate_settings_from_defaults). A damaged
// one (not a regular file, larger than kSettingsFileLimitBytes, not UTF-8,
// not a JSON object, or failing to read for another reason than a shortage
// of descriptors or memory) is set aside and replaced (set_aside_damaged_settings),
// and the text of its replacement is answered; when that fails, the
// damaged text is answered as it is (its readers refuse it) or the read
// failure is "Failed to read settings.json at {}: {}", as for any other
// failure.
AppResult<std::string> read_settings_json();
// The same, with a SettingsFileHold around the re-creation only.
// REQUIRES: the caller holds no SettingsFileHold.
AppResult<std::string> read_settings_json_locked();

// Re-creates a missing settings.json at `path` and returns the new text. While
// the cache holds the settings of an earlier read (the file was removed while
// the program runs) those are written back, with a warning in the log;
// otherwise the file is made from settings.default.json (an empty object
// when the defaults are unusable) and the cache reloaded.
AppResult<std::string> recreate_settings_from_defaults(const std::filesystem::path& path);

// Writes `value` to `path` with platform::write_file_durably, so the target
// is either the old or the new content, never a mix. When `path` is
// settings_path() and a symbolic link, the file the link leads to is the
// target, written beside itself and renamed into place: the link stays. A text longer than
// kSettingsFileLimitBytes is refused ("Settings would take {} KB, more than
// the {} KB a settings file may hold"): the next read would refuse it. `stamp` marks the write
// as the program's own (before the rename) so the file watcher ignores it. A
// device that cannot flush is not an error: a start-up note says so. With
// `folder` (the folder of `path` held open) the file is written inside it.
AppResult<void> write_settings_atomic(const std::filesystem::path& path, const Json& value, bool stamp,
                                      platform::OpenFolder* folder = nullptr);

// settings.json at `path` holds no settings (`why`). Keeps it as
// settings.corrupt.<unix seconds>.bak beside it (a copy of a readable file; a
// folder, pipe, device or oversized file is moved there) and writes in its
// place the settings in force: the cache's when it holds them (a file damaged
// while the program runs, after a short wait when `settle` is set, in case
// its writer is still at work), else the bundled defaults. A file that reads
// well by then is taken as it is. The cache takes what was written and
// `bv:settings_reset` {backup, reason} is announced once. Answers the
// settings in force, or nothing (logged) when the file was left as it was.
// Takes a SettingsFileHold. reload_settings_cache calls it for a damaged
// file too, and so takes a SettingsFileHold itself. Defined with the cache.
std::optional<Json> set_aside_damaged_settings(const std::filesystem::path& path, const std::string& why,
                                               bool settle);

// Why `text` holds no settings: the parser's message, or "settings.json does
// not hold a JSON object"; nothing when it is a JSON object.
inline std::optional<std::string> settings_object_problem(std::string_view text) {
    auto parsed = settings_json::parse(text);
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return std::string("settings.json does not hold a JSON object");
    return std::nullopt;
}

// Why a read of settings.json (read_settings_file) counts as damage rather
// than a failure to read: the text, or nothing for other failures.
std::optional<std::string> damage_of_read_failure(const std::error_code& ec);

// settings.json's bytes through the bounded, non-blocking reader, refused
// when not UTF-8 (errc::illegal_byte_sequence).
tl::expected<std::string, std::error_code> read_settings_file(const std::filesystem::path& path);

// settings.json read with read_settings_json and parsed: Settings "Failed to
// parse settings: <message>" or "Settings is not a JSON object". For a
// read-modify-write. REQUIRES: a SettingsFileHold held.
AppResult<Json> read_settings_object();
// write_settings_atomic stamped as the program's own write, then the cache
// reload. REQUIRES: a SettingsFileHold held.
AppResult<void> write_own_settings_object(const Json& settings);

// Writes `model_size` = model_id to settings.json (stamped, under its own
// SettingsFileHold) and reloads the cache; failures are logged under
// `brimvale_lib::engine::init`, the target of the engine's start-up whose
// model choice this records.
void persist_model_size(const std::string& model_id);

// Disk readers that bypass cache and overrides: no lock, no log, no re-creation.
std::optional<Json> read_settings_object_from_disk();
std::optional<Json> read_setting_from_disk(const std::string& key);

}  // namespace brimvale::settings_cache
