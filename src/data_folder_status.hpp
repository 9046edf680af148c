#pragma once
// Whether the program's own folders take files this run. Start-up probes the
// settings and data folders once (a read-only mount, a folder without write
// permission); when one refuses, the log says so, and the interface learns it
// from the event below, sent once the windows listen, or by asking
// get_data_folder_status when its page loads later.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The first of `folders` (duplicates probed once) that refuses the write
// probe, with the reason; nothing when all take a file.
std::optional<Unwritable> find_unwritable_folder(platform::FileSystem& fs,
                                                 const std::vector<std::filesystem::path>& folders);

// Probes `folders` through `fs`, keeps the answer for status() and, when one
// refuses, queues the start-up note that says nothing can be saved this run.
void check_at_start(platform::FileSystem& fs, const std::vector<std::filesystem::path>& folders);

// {"writable": true} until a check found a folder that refuses; then the
// payload of kDataFolderUnwritableEvent.
nlohmann::json status();

// Sends kDataFolderUnwritableEvent when the check found a folder that
// refuses; nothing otherwise. Start-up calls it once the windows listen.
void announce_if_unwritable();

// Tests only: no check made.
void reset_for_testing();

}  // namespace brimvale::data_folder_status
