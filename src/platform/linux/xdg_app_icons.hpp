#pragma once
// Program icons on a Linux desktop. A window's own icon is its _NET_WM_ICON
// property; an executable's icon is the Icon of the desktop entry (in the XDG
// data folders' applications/ trees) whose TryExec or Exec program is that
// executable. GIO reads the desktop entries (GDesktopAppInfo) and a private
// GTK icon theme over the same folders finds and loads the icon.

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

// The program an Exec value runs: its first argument after unquoting, with a
// leading `env` and its NAME=value assignments passed over. Empty when none
// or when the value does not parse.
std::string exec_program(std::string_view exec);

// Where desktop entries and icons are looked for.
struct IconSearchPaths {
    std::vector<std::filesystem::path> data_dirs;  // data home first; each holds applications/, icons/, pixmaps/
    std::optional<std::filesystem::path> home_icons;
    // The data folders of this session, as GLib sees them ($XDG_DATA_HOME,
    // $XDG_DATA_DIRS, their defaults) and ~/.icons.
    static IconSearchPaths of_session();
    // The icon theme's search path: every icons/ folder (~/.icons after the
    // data home's), then every pixmaps/ folder.
    std::vector<std::filesystem::path> icon_theme_dirs() const;
};

class XdgAppIcons : public AppIcons {
public:
    explicit XdgAppIcons(std::shared_ptr<X11Connection> connection,
                         IconSearchPaths paths = IconSearchPaths::of_session());
    ~XdgAppIcons() override;
    XdgAppIcons(const XdgAppIcons&) = delete;
    XdgAppIcons& operator=(const XdgAppIcons&) = delete;

    std::optional<RgbaImage> window_icon(WindowId window) override;
    std::optional<RgbaImage> executable_icon(const std::filesystem::path& exe) override;

private:
    struct IndexedEntry {
        std::string program_name;                     // file name of the program
        std::optional<std::filesystem::path> program;  // resolved and canonical, when found
        std::string icon;                             // the entry's icon, serialised by GIO
    };
    // The desktop entries, re-read once kIndexLifetime has passed, so a
    // listing of many programs reads the applications/ folders once.
    // Called with lock_ held.
    const std::vector<IndexedEntry>& index();

    static constexpr std::chrono::seconds kIndexLifetime{10};

    std::shared_ptr<X11Connection> connection_;
    const IconSearchPaths paths_;
    std::mutex lock_;  // guards the index and the icon theme
    std::vector<IndexedEntry> index_;
    std::chrono::steady_clock::time_point index_built_{};
    bool index_valid_ = false;
    // A GTK icon theme over paths_, private to this object and used only
    // under lock_; made on the first executable lookup, it lives as long as
    // the object.
    class IconTheme;
    std::unique_ptr<IconTheme> theme_;
};

}  // namespace brimvale::platform::linux
