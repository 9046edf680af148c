/*
 * Gathers one JSON record of the process's resource use and, separately, empties temporary
 * folders. collect_performance_stats takes its memory and processor figures from a single snapshot
 * refresh, then asks for the GPU, the active engine and its model, and puts neutral values where a
 * source gives nothing. clear_cache only names the folders; clear_folders does the work, measuring
 * subfolders with dir_size before it removes them. Failures there do not stop the run but are
 * collected as text in the answer.
 */
#include "engine/diagnostics/performance_stats.hpp"

#include "data/data_paths.hpp"
#include "engine/inference/gpu_info.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/diagnostics/system_info.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <system_error>

namespace brimvale::engine::diagnostics {
namespace {

constexpr auto kLog = "brimvale_lib::engine::diagnostics";
constexpr double kBytesPerMb = 1024.0 * 1024.0;
// cleared_mb keeps two decimals.
constexpr double kClearedMbScale = 100.0;
constexpr const char* kTempFolder = "temp";
constexpr std::array<std::string_view, 3> kApiServices = {"remote-server", "openai", "yandex"};

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr double kPercent = 100.0;

}  // namespace

Json collect_performance_stats(residency::ModelBackend& backend) {
    const auto reading = refresh_system_snapshot();
    const auto& memory = reading.memory;
    // Both values are unsigned, so an available figure above the total would wrap to a huge use;
    // it counts as 0 instead.
    const std::uint64_t used = memory.total > memory.available ? memory.total - memory.available : 0;
    // Stands in as the divisor for the processor share, so a count of 0 becomes 1; the same
    // corrected count is reported.
    const std::uint32_t cpu_count = reading.cpu_count == 0 ? 1 : reading.cpu_count;

    const std::uint64_t ram_mb = reading.process ? bytes_to_mb(reading.process->resident_bytes) : 0;
    const double ram_process_percent =
        reading.process ? kPercent * static_cast<double>(reading.process->resident_bytes) /
                              static_cast<double>(memory.total == 0 ? 1 : memory.total)
                        : 0.0;
    // Turns the process's load into a share of the whole machine: 200 on 8 processors gives 25.
    const double cpu_percent = reading.process ? reading.process->cpu_percent / cpu_count : 0.0;

    const auto gpu = inference::query_gpu_info();
    const std::uint64_t vram_mb = gpu ? gpu->vram_used_mb : 0;
    const std::uint64_t vram_total_mb = gpu ? gpu->vram_total_mb : 0;

    const auto engine = inference::active_engine();
    const bool loaded = is_engine_model_loaded(backend, engine);
    // The model's details are asked for only when the engine reports one loaded; otherwise
    // current_model ends up null.
    const auto model = loaded ? loaded_model_info(backend, engine) : std::nullopt;
    const std::string service = settings_cache::get_str("service", "whisper-cpp");
    const std::string model_status = loaded ? "loaded" : "unloaded";

    log::debug(kLog, "[Performance] RAM: {}MB, CPU: {:.1f}%, VRAM: {}/{}MB, model: {}", ram_mb, cpu_percent, vram_mb,
               vram_total_mb, model_status);

    Json stats = Json::object();
    stats["ram_mb"] = ram_mb;
    stats["ram_process_percent"] = finite_or_null(ram_process_percent);
    stats["ram_percent"] = percent_of(used, memory.total);
    stats["cpu_percent"] = finite_or_null(cpu_percent);
    stats["cpu_count"] = cpu_count;
    stats["vram_mb"] = vram_mb;
    stats["vram_percent"] = percent_of(vram_mb, vram_total_mb);
    stats["vram_total_mb"] = vram_total_mb;
    stats["model_status"] = model_status;
    stats["current_model"] = model ? Json(model->id) : Json(nullptr);
    stats["service"] = service;
    // True only for an exact match with a name in kApiServices; the default "whisper-cpp" gives
    // false.
    stats["is_api_service"] = std::find(kApiServices.begin(), kApiServices.end(), service) != kApiServices.end();
    stats["engine"] = std::string(inference::engine_id(engine));
    stats["last_transcription_ms"] = nullptr;
    return stats;
}

std::uint64_t dir_size(const fs::path& path) {
    std::uint64_t total = 0;
    std::error_code ec;
    // Folders that deny access are passed over, and links to folders are not entered, as the
    // option for following them is not set.
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        // An error while advancing ends the walk, and the sum reached so far is the answer.
        if (ec) break;
        std::error_code size_ec;
        if (!it->is_regular_file(size_ec) || size_ec) continue;
        const auto size = it->file_size(size_ec);
        if (!size_ec) total += size;
    }
    return total;
}

Json clear_folders(const std::vector<fs::path>& folders) {
    std::uint64_t cleared_bytes = 0;
    std::uint64_t cleared_files = 0;
    Json errors = Json::array();
    for (const auto& folder : folders) {
        std::error_code ec;
        // Only a folder known to be missing is skipped silently. If the check itself fails, the
        // listing below is tried and its error is reported.
        if (!fs::exists(folder, ec) && !ec) continue;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            errors.push_back(fmt::format("{}: {}", folder.string(), ec.message()));
            continue;
        }
        // The entries are collected before anything is deleted, because it is unspecified whether
        // a running directory_iterator notices changes to its folder.
        std::vector<fs::directory_entry> entries;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        for (const auto& entry : entries) {
            std::error_code kind_ec;
            // is_directory follows links, so the second test is needed: a link to a folder is
            // removed as a single entry, and the bytes of its target are not counted as cleared.
            const bool is_folder = entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec);
            std::uint64_t size = 0;
            std::error_code remove_ec;
            if (is_folder) {
                // The size has to be taken before the removal, as nothing is left to measure
                // afterwards.
                size = dir_size(entry.path());
                fs::remove_all(entry.path(), remove_ec);
            } else {
                std::error_code size_ec;
                const auto length = entry.is_regular_file(size_ec) ? entry.file_size(size_ec) : 0;
                // A size that cannot be read counts as 0 bytes but does not prevent the removal.
                size = size_ec ? 0 : length;
                if (auto removed = platform::file_system().remove(entry.path()); !removed) remove_ec = removed.error();
            }
            // An entry that fails adds nothing to the totals, even if remove_all had already
            // deleted part of its contents.
            if (remove_ec) {
                errors.push_back(fmt::format("{}: {}", entry.path().string(), remove_ec.message()));
                continue;
            }
            cleared_bytes += size;
            // Counts direct entries of the folder: a subfolder with ten files in it adds 1.
            ++cleared_files;
        }
    }
    // Scaling by 100 before rounding keeps two decimals: 1500000 bytes are about 1.4305 MB and
    // become 1.43.
    const double cleared_mb =
        std::round(static_cast<double>(cleared_bytes) / kBytesPerMb * kClearedMbScale) / kClearedMbScale;
    return Json{{"success", true},
                {"cleared_bytes", cleared_bytes},
                {"cleared_mb", cleared_mb},
                {"cleared_files", cleared_files},
                {"errors", errors.empty() ? Json(nullptr) : std::move(errors)}};
}

Json clear_cache() {
    const auto& paths = data_paths::data_paths();
    return clear_folders({paths.cache_dir / kTempFolder, data_paths::recordings_dir() / kTempFolder});
}

}  // namespace brimvale::engine::diagnostics
