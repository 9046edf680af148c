#pragma once
// `get_profiling_data`: the application's memory use and, at the "normal" and
// "detailed" levels, the processor load, when the user has switched
// profiling on; each answer can also be saved as a JSON or HTML report in the
// "profiling" folder of the cache folder.
// Log target `brimvale_lib::engine::diagnostics::profiling`.

#include "errors/app_error.hpp"
#include "engine/diagnostics/system_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <string>

namespace brimvale::engine::diagnostics {

inline constexpr const char* kProfilingFolder = "profiling";

// The answer for profiling switched on: {enabled: true, level, metrics:
// {memory: {process_mb, system_percent}, cpu: {count, percent}}}, `cpu` only
// when `level` is exactly "normal" or "detailed".
nlohmann::json profiling_answer(const SnapshotReading& reading, const std::string& level);

// Writes `answer` as "profiling_<%Y%m%d_%H%M%S of `local`>.html" (the HTML
// page, for `format` exactly "html") or ".json" (indented JSON) into
// `folder`, creating it. Answers the file's path, or the Engine error of the
// step that failed.
AppResult<std::filesystem::path> save_profiling_report(const nlohmann::json& answer, const std::string& format,
                                                       const std::filesystem::path& folder, const std::tm& local);

// The engine command. Never fails: a failed save is only logged. Blocking
// (it reads /proc and may write a file); the shared system snapshot is held
// from its refresh until the report is written.
nlohmann::json get_profiling_data();

}  // namespace brimvale::engine::diagnostics
