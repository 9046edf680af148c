/*
 * Builds a small JSON answer from a system snapshot and, if the settings ask for it, saves that
 * answer as a report. get_profiling_data checks the settings and refreshes the snapshot; inside
 * the callback profiling_answer shapes the figures and save_profiling_report writes them. The
 * callback fills a variable of the enclosing function, so the answer survives whether or not the
 * save succeeds.
 */
#include "engine/diagnostics/profiling.hpp"

#include "data/data_paths.hpp"
#include "json_limits.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>

namespace brimvale::engine::diagnostics {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::engine::diagnostics::profiling";
constexpr unsigned kMibShift = 20;
constexpr double kPercent = 100.0;
constexpr int kReportIndent = 2;
constexpr const char* kDefaultLevel = "minimal";
constexpr const char* kDefaultFormat = "json";
constexpr const char* kHtmlFormat = "html";

// Worked in doubles, so that available memory above the total gives a negative number and not a
// wrapped one. With a total of 16000 and 6000 available the share is 62.5, rounded to 63. NaN,
// infinite and negative results must be caught before the cast, which is undefined for them.
std::uint64_t system_percent(const platform::MemoryFacts& memory) {
    const double used = static_cast<double>(memory.total) - static_cast<double>(memory.available);
    const double share = std::round(used / static_cast<double>(memory.total) * kPercent);
    // 0 / 0 and a negative share (available above total) are not figures.
    return std::isfinite(share) && share > 0 ? static_cast<std::uint64_t>(share) : 0;
}

bool level_shows_cpu(const std::string& level) { return level == "normal" || level == "detailed"; }

}  // namespace

Json profiling_answer(const SnapshotReading& reading, const std::string& level) {
    Json metrics = Json::object();
    metrics["memory"] = {
        {"process_mb", reading.process ? reading.process->resident_bytes >> kMibShift : 0},
        {"system_percent", system_percent(reading.memory)},
    };
    if (level_shows_cpu(level)) {
        // The snapshot keeps the figure as a 32-bit value does.
        const auto percent = static_cast<float>(reading.cpu_percent);
        // Widening back to double shows the 32-bit rounding, so a load of 12.3 is written as about
        // 12.30000019. JSON has no NaN or infinity, hence the null.
        metrics["cpu"] = {
            {"percent", std::isfinite(percent) ? Json(static_cast<double>(percent)) : Json(nullptr)},
            {"count", reading.cpu_count},
        };
    }
    return {{"enabled", true}, {"level", level}, {"metrics", std::move(metrics)}};
}

AppResult<fs::path> save_profiling_report(const Json& answer, const std::string& format, const fs::path& folder,
                                          const std::tm& local) {
    // The folder must exist before the write below; one that is already there is no reason to
    // stop.
    if (auto made = platform::file_system().create_directories(folder); !made) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to create profiling dir: {}", made.error().message())));
    }
    // The same stamp names the file and appears in the title of the HTML page.
    const std::string stamp = fmt::format("{:%Y%m%d_%H%M%S}", local);
    const bool html = format == kHtmlFormat;
    std::string pretty;
    // dump throws on a string that is not valid UTF-8, and the answer carries the level text from
    // the settings. Caught here, it becomes an ordinary error result that the caller can log.
    try {
        pretty = answer.dump(kReportIndent);
    } catch (const Json::exception& e) {
        const std::string why = json_fault_text(e, {}, "brimvale_lib::engine::diagnostics");
        return tl::unexpected(AppError::engine(fmt::format("JSON serialize error: {}", why)));
    }
    // The JSON goes into the page unescaped: it is the program's own figures.
    const std::string content =
        html ? fmt::format("<!DOCTYPE html><html><head><title>Brimvale Profiling Report {}</title></head><body>"
                           "<h1>Profiling Report</h1><pre>{}</pre></body></html>",
                           stamp, pretty)
             : pretty;
    const fs::path file = folder / fmt::format("profiling_{}.{}", stamp, html ? "html" : "json");
    if (auto written = platform::write_file_durably(file, content); !written) {
        return tl::unexpected(
            AppError::engine(fmt::format("Failed to write profiling report: {}", written.error().message())));
    }
    return file;
}

Json get_profiling_data() {
    // Leaves before the snapshot is touched, so a switched-off profiler does no measuring.
    if (!settings_cache::get_bool("profiling_enabled", false)) {
        return {{"enabled", false}, {"message", "Profiling is disabled"}};
    }
    const std::string level = settings_cache::get_str("profiling_level", kDefaultLevel);
    Json answer;
    // The lambda captures by reference and `answer` is returned right after the call, so this
    // relies on the callback having run by then.
    with_refreshed_system_snapshot([&](const SnapshotReading& reading) {
        answer = profiling_answer(reading, level);
        // Returns from the lambda only; the answer has already been set.
        if (!settings_cache::get_bool("profiling_report_autosave", false)) return;
        const std::string format = settings_cache::get_str("profiling_report_format", kDefaultFormat);
        const std::time_t now = std::time(nullptr);
        // localtime_r writes into this variable, not into the static buffer that localtime shares
        // between threads.
        std::tm local{};
        ::localtime_r(&now, &local);
        const auto saved =
            save_profiling_report(answer, format, data_paths::data_paths().cache_dir / kProfilingFolder, local);
        if (saved) log::info(kLog, "[Profiling] Report saved: {}", saved->string());
        else log::warn(kLog, "Failed to auto-save profiling report: {}", saved.error().display());
    });
    return answer;
}

}  // namespace brimvale::engine::diagnostics
