#pragma once
// Whether the program's own folders take files this run. Start-up probes the
// settings and data folders once (a read-only mount, a folder without write
// permission) and keeps what it found as a value for the whole run; when one
// refuses, the log says so, and the interface learns it from the event
// below, sent once the windows listen, or by asking get_data_folder_status
// when its page loads later. The same answer names an earlier data folder
// that was left as it was because both folders hold the program's stores
// (told by its own start-up notice as well), so that a page that missed that
// notice still shows it.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale {
class Events;
}
namespace brimvale::platform {
class FileSystem;
}

namespace brimvale::data_folder_status {

// Payload {"writable": false, "path": "<folder>", "error": "<reason>"}.
inline constexpr auto kDataFolderUnwritableEvent = "bv:data_folder_unwritable";

struct Unwritable {
    std::filesystem::path folder;
    std::string error;
};

// An earlier data folder left as it was, and the folder in use.
struct EarlierFolderLeft {
    std::filesystem::path path;
    std::filesystem::path in_use;
};

// What the start's probe found; it does not change during the run.
struct DataFolderStatus {
    // The first folder that refused; nothing: every folder took a file.
    std::optional<Unwritable> unwritable;
    // Both data folders hold stores and the user was not told yet.
    std::optional<EarlierFolderLeft> earlier_left;
};

// The first of `folders` (duplicates probed once) that refuses the write
// probe, with the reason; nothing when all take a file.
std::optional<Unwritable> find_unwritable_folder(platform::FileSystem& fs,
                                                 const std::vector<std::filesystem::path>& folders);

// Probes `folders` through `fs` and, when one refuses, queues the start-up
// note that says nothing can be saved this run. Answers what it found.
DataFolderStatus check_at_start(platform::FileSystem& fs, const std::vector<std::filesystem::path>& folders);

// The answer of get_data_folder_status: {"writable": true} when every folder
// took a file, else the payload of kDataFolderUnwritableEvent; with
// "earlier_folder": {"path", "in_use"} (the payload of the data-folder-left
// notice) when an earlier folder was left as it was. The router adds the
// store resets of the run ("store_resets", store_reset_notices.hpp).
nlohmann::json status_json(const DataFolderStatus& status);

// Sends kDataFolderUnwritableEvent to `events` when `status` holds a folder
// that refused; nothing otherwise. Start-up calls it once the windows listen.
void announce_if_unwritable(const DataFolderStatus& status, Events& events);

}  // namespace brimvale::data_folder_status
