/*
 * Gathers machine, application and voice-command figures into one JSON object. collect_system_info
 * asks each source in turn (platform facts, the refreshed system snapshot, the GPU query, the
 * session and the hotkey path) and puts a fallback where an optional reading is absent, so one
 * missing figure does not cost the others. voice_commands_info builds the nested object from the
 * settings cache, the history database and the size of the audit file. The numeric helpers near
 * the end do the unit conversion and rounding.
 */
#include "engine/diagnostics/system_info.hpp"

#include "page_context/identity.hpp"
#include "data/data_paths.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/inference/gpu_info.hpp"
#include "engine/diagnostics/system_snapshot.hpp"
#include "engine/history/history_db.hpp"
#include "engine/voice_commands/audit_log.hpp"
#include "engine/voice_commands/voice_command_time.hpp"
#include "hotkeys/hotkey_path.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <system_error>

namespace brimvale::engine::diagnostics {
namespace {

constexpr auto kSystemInfoLog = "brimvale_lib::engine::utility_commands";
constexpr double kSystemInfoGiB = 1024.0 * 1024.0 * 1024.0;

using Json = nlohmann::json;

// The file system holding the executable; the data folder when the
// executable's path cannot be read.
std::filesystem::path disk_of_executable() {
    // The path itself is returned, not a mount point; free_disk_bytes takes it as it is.
    auto exe = platform::current_platform().processes->current_exe();
    return exe ? *exe : data_paths::data_dir();
}

// Rows are filled by position, so the members must keep the column order of the SELECT below.
struct VoiceCommandStat {
    std::string command_id;
    std::int64_t fire_count = 0;
    std::int64_t last_fired_at = 0;
};

// The rows of voice_command_stats, most fires first, then the latest firing.
tl::expected<std::vector<VoiceCommandStat>, std::string> query_voice_command_stats(history::HistoryDb& history) {
    return history::with_history_db(history, [](history::Connection& db)
                                                 -> tl::expected<std::vector<VoiceCommandStat>, std::string> {
        // The query has no LIMIT because the caller sums the fires of all rows, not just of those
        // it lists. The order matters too: the caller takes its top commands from the front.
        auto stmt = db.prepare(
            "SELECT command_id, fire_count, last_fired_at FROM voice_command_stats "
            "ORDER BY fire_count DESC, last_fired_at DESC");
        if (!stmt) return tl::unexpected(stmt.error());
        std::vector<VoiceCommandStat> rows;
        for (;;) {
            auto row = stmt->step();
            // A step has three outcomes: an error, which discards the rows read so far, false at
            // the end of the result, and true for a row.
            if (!row) return tl::unexpected(row.error());
            if (!*row) break;
            rows.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2)});
        }
        return rows;
    });
}

// KiB of today's audit log, the file the audit writer names by the UTC date;
// 0 when unreadable.
std::uint64_t audit_log_size_kb_today(const voice_commands::VoiceCommandTime& time) {
    const auto file = voice_commands::audit_log::audit_file_path(data_paths::logs_dir(), time.wall.now());
    // With an error code, file_size does not throw when the file is missing, as on a day without
    // audit entries.
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // The shift rounds down, so 1023 bytes show as 0 and 2560 bytes as 2. A result of 0 therefore
    // does not prove that the file is absent.
    return ec ? 0 : static_cast<std::uint64_t>(size) >> 10;
}

Json voice_commands_info(history::HistoryDb& history, const voice_commands::VoiceCommandTime& time) {
    Json info = Json::object();
    info["enabled"] = settings_cache::get_bool("voice_commands_enabled", false);
    info["prefix_ru"] = settings_cache::get_str("voice_commands_prefix_ru", "");
    info["prefix_en"] = settings_cache::get_str("voice_commands_prefix_en", "");
    // Unset, the audit log counts as on, while the feature itself counts as off.
    info["audit_log_enabled"] = settings_cache::get_bool("voice_commands_audit_log_enabled", true);
    const auto list = settings_cache::get("voice_commands_list");
    // A setting that is absent or not an array counts as no commands.
    info["command_count"] = list && list->is_array() ? list->size() : 0;

    std::int64_t total_fires = 0;
    Json top = Json::array();
    if (auto stats = query_voice_command_stats(history)) {
        for (const auto& row : *stats) {
            // Every row adds to the total, also those past the listed ones. With fires of 9, 5, 4,
            // 3, 2, 1 and 1 the total is 25, while the list stops after the row with 2.
            total_fires += row.fire_count;
            if (top.size() < kTopVoiceCommands) {
                top.push_back({{"command_id", row.command_id},
                               {"fire_count", row.fire_count},
                               {"last_fired_at", row.last_fired_at}});
            }
        }
    } else {
        // The failure stays in the log: the object still gets a total of 0 and an empty list.
        log::debug(kSystemInfoLog, "Voice command statistics unavailable: {}", stats.error());
    }
    info["total_fires"] = total_fires;
    info["top_commands"] = std::move(top);
    info["audit_log_size_kb_today"] = audit_log_size_kb_today(time);
    return info;
}

}  // namespace

// Rounds down: 1.5 MiB gives 1.
std::uint64_t bytes_to_mb(std::uint64_t bytes) { return bytes >> 20; }

std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0;
    // Working in double avoids overflowing 64 bits by multiplying a large byte count by 100.
    // Halves round up, so 1 of 8 (12.5) gives 13. Nothing is clamped: the result stays within 100
    // only while part does not exceed whole.
    return static_cast<std::uint64_t>(std::llround(100.0 * static_cast<double>(part) / static_cast<double>(whole)));
}

// JSON has no notation for NaN or the infinities.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

double bytes_to_gb_one_decimal(std::uint64_t bytes) {
    // Scales by ten, rounds, then scales back: 1.26 GiB becomes 12.6, then 13, then 1.3.
    return static_cast<double>(std::llround(static_cast<double>(bytes) / kSystemInfoGiB * 10.0)) / 10.0;
}

Json collect_system_info(history::HistoryDb& history, const voice_commands::VoiceCommandTime& time,
                         bool tray_icon_shown) {
    auto& facts = *platform::current_platform().system_facts;
    Json info = Json::object();

    const auto os = facts.os();
    info["platform"] = "linux";
    info["platform_version"] = fmt::format("{} {}", os.name, os.version);
    info["kernel_version"] = os.kernel_version;
    info["app_version"] = page_context::kAppVersion;

    // Refreshed once per call, so the memory and processor figures below belong to the same
    // reading.
    const auto reading = diagnostics::refresh_system_snapshot();
    const auto& memory = reading.memory;
    // These are unsigned, so an available figure above the total would wrap to a huge number; it
    // counts as nothing used instead. With 16000 in total and 4000 available, 12000 are used,
    // which is 75 percent.
    const std::uint64_t used = memory.total > memory.available ? memory.total - memory.available : 0;
    info["ram_total_mb"] = bytes_to_mb(memory.total);
    info["ram_used_mb"] = bytes_to_mb(used);
    info["ram_percent"] = percent_of(used, memory.total);

    info["cpu_count"] = reading.cpu_count;
    // Without processor facts, a default-constructed CpuFacts supplies the model.
    info["cpu_model"] = facts.cpu().value_or(platform::CpuFacts{}).model;
    info["cpu_percent"] = finite_or_null(reading.cpu_percent);

    const auto gpu = inference::query_gpu_info();
    // Tells a missing adapter from one that reports zeros, since the memory figures below are 0 in
    // both cases.
    info["gpu_available"] = gpu.has_value();
    info["gpu_name"] = gpu ? Json(gpu->name) : Json(nullptr);
    info["vram_total_mb"] = gpu ? gpu->vram_total_mb : 0;
    info["vram_used_mb"] = gpu ? gpu->vram_used_mb : 0;
    info["vram_percent"] = gpu ? percent_of(gpu->vram_used_mb, gpu->vram_total_mb) : 0;

    info["engine"] = std::string(inference::engine_id(inference::active_engine()));

    auto free = facts.free_disk_bytes(disk_of_executable());
    // An unreadable disk also shows as 0.0, the same as a full one.
    info["disk_free_gb"] = free ? bytes_to_gb_one_decimal(*free) : 0.0;

    info["voice_commands"] = voice_commands_info(history, time);
    // The wizard tells where the program lives: the tray only where one shows it.
    info["tray_icon_shown"] = tray_icon_shown;
    // The hotkey pages say what reaches which windows on this session.
    const auto session = platform::current_platform().session->facts();
    info["desktop_session"] = {{"type", std::string(platform::session_type_name(session.type))},
                               {"desktop", session.desktop},
                               {"xwayland", session.xwayland()},
                               // The pages that follow the focused window say
                               // when the desktop keeps it to itself.
                               {"focused_window_known", platform::current_platform().windows->tells_focused_window()}};
    // Taken once, so the four members below describe the same hotkey path even if the current one
    // changes meanwhile.
    const auto hotkey = hotkeys::hotkey_paths().current();
    info["hotkey_path"] = {{"path", std::string(hotkeys::hotkey_path_name(hotkey.path))},
                           {"trigger", hotkey.trigger},
                           {"configurable", hotkey.configurable},
                           {"input_devices", hotkey.input_devices}};
    return info;
}

}  // namespace brimvale::engine::diagnostics
