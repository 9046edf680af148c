/*
 * Collects the open windows and running programs from the current platform, adds icons and renders
 * the result as JSON; it also names the foreground program. Records are gathered and filtered
 * first, and icons are fetched only for those that remain. Windows and processes share one
 * IconCache, so an executable found in both lists is extracted once. A list or entry that cannot
 * be read is left out instead of failing the call.
 */
#include "engine/profiles/capturable_targets.hpp"

#include "engine/profiles/png_encoder.hpp"
#include "engine/profiles/profiles.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace brimvale::engine::profiles {
namespace {

namespace fs = std::filesystem;

// One listing's icons by executable path; a failed extraction is kept as
// nothing too, so it is not tried again within the listing.
class IconCache {
public:
    explicit IconCache(platform::AppIcons& icons) : icons_(icons) {}

    // Keyed by the full path, so programs with the same file name in different directories keep
    // their own icons.
    std::optional<std::string> exe_icon_data_url(const fs::path& exe) {
        const std::string key = exe.string();
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
        std::optional<std::string> url;
        if (auto image = icons_.executable_icon(exe)) url = png_data_url(*image);
        cache_.emplace(key, url);
        return url;
    }

private:
    platform::AppIcons& icons_;
    std::map<std::string, std::optional<std::string>> cache_;
};

// `exe` is the name handed out, while `id` and `path` stay internal and serve to look up the
// window's icon and its fallback.
struct WindowRecord {
    platform::WindowId id = 0;
    std::string title;
    std::string exe;
    fs::path path;
};

// Every window the window manager manages counts as visible: on X11 there is
// no cloaking, and a minimised window is still one the user can name.
std::optional<WindowRecord> collect_window_target(platform::Platform& platform, const platform::WindowInfo& info,
                                                  std::uint32_t self_pid) {
    if (info.title.empty()) return std::nullopt;
    if (!info.pid || *info.pid == 0 || *info.pid == self_pid) return std::nullopt;
    // The process can end between the window listing and this lookup, so a missing path skips the
    // window and is no error.
    auto path = platform.processes->exe_path(*info.pid);
    if (!path) return std::nullopt;
    std::string exe = exe_file_name(path->string());
    if (exe.empty()) return std::nullopt;
    return WindowRecord{info.id, info.title, std::move(exe), std::move(*path)};
}

struct ProcessRecord {
    std::string exe;
    fs::path path;
};

// Only a readable executable with a file name is required. Unlike for windows, the application's
// own process is not filtered out here.
std::optional<ProcessRecord> process_target(const platform::ProcessInfo& process) {
    if (!process.exe) return std::nullopt;
    std::string exe = exe_file_name(process.exe->string());
    if (exe.empty()) return std::nullopt;
    return ProcessRecord{std::move(exe), *process.exe};
}

// Writes an explicit null, so the `icon` key is present in each entry even without an icon.
nlohmann::json icon_json(const std::optional<std::string>& icon) {
    return icon ? nlohmann::json(*icon) : nlohmann::json(nullptr);
}

}  // namespace

CapturableTargets list_capturable_targets_blocking() {
    auto& platform = platform::current_platform();
    IconCache icons(*platform.icons);
    const std::uint32_t self = platform.processes->self_pid();
    CapturableTargets out;

    std::vector<WindowRecord> windows;
    if (auto listed = platform.windows->list_windows()) {
        for (const auto& info : *listed) {
            if (auto record = collect_window_target(platform, info, self)) windows.push_back(std::move(*record));
        }
    }
    for (auto& w : windows) {
        // A window's own icon is what the user sees on it; the program's
        // icon stands in when the window sets none.
        std::optional<std::string> icon;
        if (auto image = platform.icons->window_icon(w.id)) icon = png_data_url(*image);
        // Also reached when the window has an icon that could not be encoded as PNG.
        if (!icon) icon = icons.exe_icon_data_url(w.path);
        out.windows.push_back(WindowTarget{std::move(w.title), std::move(w.exe), std::move(icon)});
    }

    std::vector<ProcessRecord> processes;
    if (auto listed = platform.processes->list()) {
        for (const auto& p : *listed) {
            if (auto record = process_target(p)) processes.push_back(std::move(*record));
        }
    }
    // std::unique removes only neighbouring duplicates, so the list must be sorted by the same
    // field it compares. The stable sort keeps listing order among equal names: if /a/tool is
    // listed before /b/tool, the entry from /a stays and supplies the icon.
    std::stable_sort(processes.begin(), processes.end(),
                     [](const ProcessRecord& a, const ProcessRecord& b) { return a.exe < b.exe; });
    processes.erase(std::unique(processes.begin(), processes.end(),
                                [](const ProcessRecord& a, const ProcessRecord& b) { return a.exe == b.exe; }),
                    processes.end());
    for (auto& p : processes) {
        out.processes.push_back(ProcessTarget{std::move(p.exe), icons.exe_icon_data_url(p.path)});
    }
    return out;
}

nlohmann::json capturable_targets_json(const CapturableTargets& targets) {
    // Created as arrays up front, because a default json value is null and an empty listing would
    // then not come out as [].
    auto windows = nlohmann::json::array();
    for (const auto& w : targets.windows) {
        windows.push_back({{"title", w.title}, {"exe", w.exe}, {"icon", icon_json(w.icon)}});
    }
    auto processes = nlohmann::json::array();
    for (const auto& p : targets.processes) processes.push_back({{"exe", p.exe}, {"icon", icon_json(p.icon)}});
    return {{"windows", std::move(windows)}, {"processes", std::move(processes)}};
}

std::optional<std::string> capture_foreground_exe() {
    // The application recognises itself by executable name, not by process id. If its own path is
    // unknown, the comparison is skipped and the foreground name is returned as found.
    std::optional<std::string> own;
    if (auto exe = platform::current_platform().processes->current_exe()) own = exe_file_name(exe->string());
    auto foreground = foreground_exe_name();
    if (!foreground) return std::nullopt;
    if (own && *foreground == *own) return std::nullopt;
    return foreground;
}

}  // namespace brimvale::engine::profiles
