#pragma once
// Program icons on a Linux desktop. A window's own icon is its _NET_WM_ICON
// property; an executable's icon is the Icon of the desktop entry (in the XDG
// data folders' applications/ trees) whose TryExec or Exec program is that
// executable, looked up in the hicolor icon theme and the pixmaps folders and
// read with gdk-pixbuf.

#include "platform/app_icons.hpp"
#include "platform/linux/x11_connection.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::linux {

// The largest icon of a _NET_WM_ICON value (width, height, then width*height
// 0xAARRGGBB cardinals, repeated) whose sides lie in 1..kMaxIconSide, as
// straight RGBA. A truncated last icon ends the list; nothing when no icon fits.
std::optional<RgbaImage> pick_net_wm_icon(std::span<const std::uint32_t> cardinals);

// What an executable lookup needs of one desktop entry.
struct DesktopEntry {
    std::string try_exec;      // the TryExec key, empty when absent
    std::string exec_program;  // the program of the Exec key (see exec_program)
    std::string icon;          // the Icon key, empty when absent
};

// The [Desktop Entry] group of a .desktop file. Nothing for a file without
// that group, a Type other than Application, or Hidden=true.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The program an Exec value runs: its first argument after unquoting, with a
// leading `env` and its NAME=value assignments passed over. Empty when none.
std::string exec_program(std::string_view exec);

// Where icons are looked for: the XDG data folders (data home first) and ~/.icons.
struct IconSearchPaths {
    std::vector<std::filesystem::path> data_dirs;  // each holds applications/, icons/, pixmaps/
    std::optional<std::filesystem::path> home_icons;
    // The data folders of this session ($XDG_DATA_HOME, $XDG_DATA_DIRS, their defaults).
    static IconSearchPaths from_environment();
};

// The file an icon name or path stands for: an absolute path as it is,
// else the largest hicolor "apps" size of at most kMaxIconSide, then the
// scalable icon, then the pixmaps folders. Candidates in order of preference.
std::vector<std::filesystem::path> icon_file_candidates(const std::string& icon, const IconSearchPaths& paths);

// Reads an image file through gdk-pixbuf, scaled down (aspect kept) when a
// side exceeds kMaxIconSide. Nothing when it cannot be read.
std::optional<RgbaImage> load_icon_file(const std::filesystem::path& file);

class XdgAppIcons : public AppIcons {
public:
    explicit XdgAppIcons(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    std::optional<RgbaImage> window_icon(WindowId window) override;
    std::optional<RgbaImage> executable_icon(const std::filesystem::path& exe) override;

private:
    struct IndexedEntry {
        std::string program_name;                     // file name of the program
        std::optional<std::filesystem::path> program;  // resolved and canonical, when found
        std::string icon;
    };
    // The desktop entries, re-read once kIndexLifetime has passed or the
    // data folders changed, so a listing of many programs reads the
    // applications/ folders once.
    std::vector<IndexedEntry> index(const IconSearchPaths& paths);

    static constexpr std::chrono::seconds kIndexLifetime{10};

    std::shared_ptr<X11Connection> connection_;
    std::mutex index_lock_;
    std::vector<IndexedEntry> index_;
    std::chrono::steady_clock::time_point index_built_{};
    std::vector<std::filesystem::path> index_dirs_;  // the data folders the index was read from
    bool index_valid_ = false;
};

}  // namespace brimvale::platform::linux
