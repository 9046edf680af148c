#pragma once
// Follows edits of settings.json made by other programs: the cache is
// reloaded and the interface is told ("settings-changed-externally", no
// payload). The program's own writes are recognised by their time stamp
// (last_own_settings_write_ms): a notification less than 1500 ms after it is
// the program's own and is ignored. One outside save reloads once.
//
// The platform watcher watches the folder and filters the file's name, since
// an atomic save replaces the file (and its inode) by a rename.
// Log target `brimvale_lib::settings_watcher`.

#include "platform/file_watcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace brimvale::settings_watcher {

inline constexpr std::uint64_t kOwnWriteWindowMs = 1500;
inline constexpr const char* kChangedExternallyEvent = "settings-changed-externally";

// Whether one notification should reload the cache. `now_ms` is nothing when
// the clock stands before the epoch (then nothing reloads). Only the end of a
// save reloads, so one save is one reload and one event: the file closed
// after writing, or a name change when the file is there afterwards (an
// editor's write-then-rename; a file moved away is a removal). Creations,
// the writes of a save, removals and other changes never reload.
bool should_reload(platform::FileChangeKind kind, bool file_exists, std::optional<std::uint64_t> now_ms,
                   std::uint64_t last_own_write_ms);

struct WatcherHooks {
    // Unix milliseconds now; the system clock when unset.
    std::function<std::optional<std::uint64_t>()> now_ms;
    // Tells the interface; emits kChangedExternallyEvent to every window when unset.
    std::function<void()> emit_changed;
    // Tests only: called after every notification has been handled, with its
    // kind (nothing for a watch error).
    std::function<void(std::optional<platform::FileChangeKind>)> on_handled;
};

// A running watch; stopping (destroying) it ends the notifications.
class SettingsWatcher {
public:
    virtual ~SettingsWatcher() = default;
};

// Sets up the watch of `settings_file` through `watcher` and logs
// "settings watcher: watching {} for external changes". A watch that cannot
// be set up logs a warning and gives nothing: the program runs on without
// outside-change detection.
std::unique_ptr<SettingsWatcher> start_settings_watcher(const std::filesystem::path& settings_file,
                                                        platform::FileWatcher& watcher, WatcherHooks hooks = {});

// Process form, started once by the start-up task: watches settings_path()
// through the platform's watcher for the rest of the process.
void watch_settings_file(const std::filesystem::path& settings_file);

}  // namespace brimvale::settings_watcher
