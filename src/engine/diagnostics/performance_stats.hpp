#pragma once
// What the application itself uses now (`get_performance_stats`): its
// memory and processor share, the main adapter's video memory and the state
// of the active engine's model (in the slots of the backend given); and `clear_cache`, which empties the two
// folders of temporary files.
// Log target `brimvale_lib::engine::diagnostics`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>
#include "engine/residency/model_loader.hpp"

namespace brimvale::engine::diagnostics {

// Blocking (run it on the blocking pool); never fails: a figure that cannot
// be read is 0 or null. `cpu_percent` is this process's processor usage since
// the previous refresh of the shared system snapshot, divided by the number of
// processors.
nlohmann::json collect_performance_stats(residency::ModelBackend& backend);

// Bytes of every file under `path`, recursively; what cannot be read counts 0.
std::uint64_t dir_size(const std::filesystem::path& path);

// Removes every entry of each folder in turn (a missing folder is skipped;
// the folders themselves stay) and answers {success: true, cleared_bytes,
// cleared_mb, cleared_files, errors: ["{path}: {error}", …] or null}.
nlohmann::json clear_folders(const std::vector<std::filesystem::path>& folders);

// clear_folders over "temp" of the cache folder, then "temp" of the
// recordings folder.
nlohmann::json clear_cache();

}  // namespace brimvale::engine::diagnostics
