#pragma once
// Where the application keeps its files. Decided once per process, on first
// use, according to one of three layouts:
//   EnvOverride  BRIMVALE_DATA_DIR names the root of everything;
//   Portable     the executable's folder holds a marker and accepts writes;
//   Installed    the per-user folders: $XDG_CONFIG_HOME/Brimvale/config
//                (~/.config when unset), $XDG_DATA_HOME/Brimvale
//                (~/.local/share when unset) and $XDG_CACHE_HOME/Brimvale/cache
//                (~/.cache when unset); the current folder when neither the
//                variables nor HOME give an absolute folder. An earlier data
//                folder $XDG_CONFIG_HOME/Brimvale/data is moved to the new
//                place once (data_folder_move.hpp).
// Log target `brimvale_lib::data_paths`.

#include "errors/app_error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace brimvale::platform {
class FileSystem;
}

namespace brimvale::data_paths {

struct DataLayout {
    enum class Kind { EnvOverride, Portable, Installed };
    Kind kind = Kind::Installed;
    // The folder the layout was derived from (EnvOverride and Portable only).
    std::filesystem::path root;
};

struct DataPaths {
    DataLayout layout;
    std::filesystem::path config_dir;  // settings.json
    std::filesystem::path data_dir;    // history, calibration, recordings, models
    std::filesystem::path logs_dir;    // log files, panic.log, crash spool
    std::filesystem::path cache_dir;   // temporary files, profiling reports
    // An earlier data folder left as it was because both folders hold
    // stores, while the user has not been told (data_folder_move.hpp).
    std::optional<std::filesystem::path> earlier_left;
};

// The automated-run guard's message: BRIMVALE_E2E=1 without a data folder.
inline constexpr const char* kAutomatedRunWithoutDataDir =
    "BRIMVALE_E2E=1 without BRIMVALE_DATA_DIR: an automated run would write to the real user data directory. "
    "Point BRIMVALE_DATA_DIR at a throwaway folder.";

// Portable marker and write-probe file names, in the executable's folder.
inline constexpr const char* kPortableMarker = "brim-vale.portable";
inline constexpr const char* kWriteProbe = ".bv-write-probe";

// What the layout decision looks at, so that tests can supply every input.
struct DataPathsInputs {
    // Environment lookup: nothing when the variable is unset; the raw bytes otherwise.
    std::function<std::optional<std::string>(const char*)> env;
    std::optional<std::filesystem::path> executable_path;
    std::optional<std::filesystem::path> current_dir;
    platform::FileSystem* fs = nullptr;
    // Receives the start-up notes of the decision that are warnings (a
    // refused portable folder, a data folder that could not be moved).
    std::function<void(const std::string&)> note;
    // Receives the notes that are information (a data-folder move that went through).
    std::function<void(const std::string&)> info;
    // Both data folders hold stores and the user has not been told yet
    // (data_folder_move.hpp): the earlier one and the one in use.
    std::function<void(const std::filesystem::path& earlier, const std::filesystem::path& current)> both_hold_data;
};

// Chooses the layout and derives the four folders. Fails only with the
// automated-run guard's message; it creates nothing but the portable write
// probe, which it removes again, and, in the installed layout, moves an
// earlier data folder to its new place (creating that place's parent).
tl::expected<DataPaths, std::string> resolve_data_paths(const DataPathsInputs& inputs);

// The inputs of the running process: its environment, /proc/self/exe, the
// working folder, the installed file system, the start-up notes queue (each
// note at its level) and the start-up notices, where both data folders
// holding stores is told to the user once (kDataFolderLeftEvent of
// store_reset_notices.hpp).
DataPathsInputs process_inputs();

// The process-wide value, built on first use by any thread (the others wait).
// When the automated-run guard refuses, the process prints the message to the
// standard error stream and exits with status 1, before any folder exists.
const DataPaths& data_paths();

// The process-wide value when it has been built, without building it (the
// panic hook must not decide the layout while the process is dying).
const DataPaths* data_paths_if_built();

std::filesystem::path config_dir();
std::filesystem::path data_dir();
std::filesystem::path logs_dir();
std::filesystem::path settings_path();     // config_dir/settings.json
std::filesystem::path recordings_dir();    // data_dir/recordings
std::filesystem::path history_db_path();   // data_dir/history.db
std::filesystem::path calibration_path();  // data_dir/calibration.json
bool is_portable();

// Creates config_dir, data_dir, logs_dir and cache_dir with their parents, in
// that order; stops at the first failure and returns it (Io kind).
AppResult<void> create_data_dirs();
AppResult<void> create_data_dirs(const DataPaths& paths, platform::FileSystem& fs);

// Whether `folder` takes a file: creates the folder when missing, then writes,
// flushes and closes the probe file kWriteProbe in it, which is deleted
// afterwards in every case. The first failure, or nothing when it takes one.
std::optional<std::error_code> write_probe(platform::FileSystem& fs, const std::filesystem::path& folder);

// What the model-folder search looks at.
struct ModelsDirInputs {
    std::string shared_models_path;  // empty = not set
    bool local_models_enabled = false;
    std::string local_models_path;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> executable_dir;
};

// An engine's model folder (engine is a subfolder name: "ggml", "parakeet",
// "gigaam") for `inputs`. Tries the shared folder, the user's local folder,
// data_dir/models, and the older folder beside the executable, in that order;
// never the working folder. Never fails: an unreadable candidate counts as
// absent. settings_cache::engine_models_dir fills the inputs from the settings.
std::filesystem::path engine_models_dir(const std::string& engine, const ModelsDirInputs& inputs,
                                        platform::FileSystem& fs);

}  // namespace brimvale::data_paths
