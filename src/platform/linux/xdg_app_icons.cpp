#include "platform/linux/xdg_app_icons.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

// Longest _NET_WM_ICON read, in 32-bit units: a 256x256 icon with a few
// smaller ones (applications commonly set 16 to 256 px).
constexpr long kMaxIconProperty = 4 * 1024 * 1024 / 4;
// A .desktop file larger than this is no desktop entry worth reading.
constexpr std::uintmax_t kMaxDesktopFileBytes = 1024 * 1024;
// hicolor sizes, largest first, none above kMaxIconSide.
constexpr std::array<std::string_view, 10> kThemeSizes = {"256x256", "192x192", "128x128", "96x96", "64x64",
                                                          "48x48",   "32x32",   "24x24",   "22x22", "16x16"};
constexpr std::array<std::string_view, 3> kIconExtensions = {".png", ".svg", ".xpm"};

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

// The string escapes of desktop-entry values: \s \n \t \r \\.
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            switch (c) {
                case 's': out.push_back(' '); break;
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                default: out.push_back(c); break;
            }
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// Exec arguments: space-separated, double quotes group, a backslash inside
// quotes escapes the next character.
std::vector<std::string> split_exec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current.push_back(exec[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                current.push_back(c);
            }
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == ' ' || c == '\t') {
            if (in_arg) args.push_back(std::move(current));
            current.clear();
            in_arg = false;
        } else {
            current.push_back(c);
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(std::move(current));
    return args;
}

bool is_assignment(const std::string& arg) {
    const auto eq = arg.find('=');
    return eq != std::string::npos && eq > 0 && arg.find('/') > eq;
}

std::optional<std::string> read_small_file(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxDesktopFileBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where a program named without a path is found on $PATH, canonical.
std::optional<fs::path> resolve_program(const std::string& program) {
    std::error_code ec;
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        auto canonical = fs::canonical(program, ec);
        if (ec) return std::nullopt;
        return canonical;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / program;
        if (fs::is_regular_file(candidate, ec)) {
            auto canonical = fs::canonical(candidate, ec);
            if (!ec) return canonical;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> desktop_files(const fs::path& applications) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<RgbaImage> pixbuf_to_rgba(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        return std::nullopt;
    }
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return std::nullopt;
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const guchar* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            const guchar* px = row + static_cast<std::ptrdiff_t>(x) * channels;
            out[x * 4 + 0] = px[0];
            out[x * 4 + 1] = px[1];
            out[x * 4 + 2] = px[2];
            out[x * 4 + 3] = channels == 4 ? px[3] : 0xFF;
        }
    }
    return image;
}

}  // namespace

std::optional<RgbaImage> pick_net_wm_icon(std::span<const std::uint32_t> cardinals) {
    std::optional<std::size_t> best_at;
    std::uint64_t best_area = 0;
    std::size_t at = 0;
    while (cardinals.size() - at >= 2) {
        const std::uint64_t w = cardinals[at], h = cardinals[at + 1];
        const std::uint64_t area = w * h;
        if (area > cardinals.size() - at - 2) break;  // truncated: the rest is not an icon
        if (w >= 1 && h >= 1 && w <= kMaxIconSide && h <= kMaxIconSide && area > best_area) {
            best_area = area;
            best_at = at;
        }
        at += 2 + static_cast<std::size_t>(area);
    }
    if (!best_at) return std::nullopt;
    RgbaImage image;
    image.width = cardinals[*best_at];
    image.height = cardinals[*best_at + 1];
    image.pixels.reserve(best_area * 4);
    for (std::size_t i = 0; i < best_area; ++i) {
        const std::uint32_t argb = cardinals[*best_at + 2 + i];
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 16));
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 8));
        image.pixels.push_back(static_cast<std::uint8_t>(argb));
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 24));
    }
    return image;
}

std::string exec_program(std::string_view exec) {
    const auto args = split_exec(exec);
    std::size_t i = 0;
    if (i < args.size() && (args[i] == "env" || args[i] == "/usr/bin/env")) {
        ++i;
        while (i < args.size() && is_assignment(args[i])) ++i;
    }
    return i < args.size() ? args[i] : std::string{};
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
    DesktopEntry entry;
    bool in_group = false, seen_group = false;
    std::string type;
    bool hidden = false;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            in_group = t == "[Desktop Entry]";
            seen_group = seen_group || in_group;
            continue;
        }
        if (!in_group) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(t).substr(0, eq));
        const std::string value = unescape_value(trim(std::string_view(t).substr(eq + 1)));
        if (key == "TryExec") entry.try_exec = value;
        else if (key == "Exec") entry.exec_program = exec_program(value);
        else if (key == "Icon") entry.icon = value;
        else if (key == "Type") type = value;
        else if (key == "Hidden") hidden = value == "true";
    }
    if (!seen_group || hidden || (!type.empty() && type != "Application")) return std::nullopt;
    return entry;
}

IconSearchPaths IconSearchPaths::from_environment() {
    IconSearchPaths paths;
    const char* home = std::getenv("HOME");
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
        paths.data_dirs.emplace_back(data_home);
    } else if (home && *home) {
        paths.data_dirs.push_back(fs::path(home) / ".local" / "share");
    }
    const char* dirs_env = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs = dirs_env && *dirs_env ? dirs_env : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        if (auto dir = dirs.substr(0, colon); !dir.empty()) paths.data_dirs.emplace_back(dir);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    if (home && *home) paths.home_icons = fs::path(home) / ".icons";
    return paths;
}

std::vector<fs::path> icon_file_candidates(const std::string& icon, const IconSearchPaths& paths) {
    std::vector<fs::path> out;
    if (icon.empty()) return out;
    if (fs::path(icon).is_absolute()) {
        out.emplace_back(icon);
        return out;
    }
    // Names are meant without extension; some entries carry one anyway.
    std::string name = icon;
    for (auto ext : kIconExtensions) {
        if (name.size() > ext.size() && name.ends_with(ext)) {
            name.resize(name.size() - ext.size());
            break;
        }
    }
    std::vector<fs::path> icon_roots;
    if (paths.home_icons) icon_roots.push_back(*paths.home_icons);
    for (const auto& dir : paths.data_dirs) icon_roots.push_back(dir / "icons");
    std::error_code ec;
    const auto add_if_file = [&](const fs::path& p) {
        if (fs::is_regular_file(p, ec)) out.push_back(p);
    };
    for (auto size : kThemeSizes) {
        for (const auto& root : icon_roots) {
            for (auto ext : kIconExtensions) add_if_file(root / "hicolor" / size / "apps" / (name + std::string(ext)));
        }
    }
    for (const auto& root : icon_roots) add_if_file(root / "hicolor" / "scalable" / "apps" / (name + ".svg"));
    for (const auto& dir : paths.data_dirs) {
        for (auto ext : kIconExtensions) add_if_file(dir / "pixmaps" / (name + std::string(ext)));
    }
    return out;
}

std::optional<RgbaImage> load_icon_file(const fs::path& file) {
    int width = 0, height = 0;
    if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height)) return std::nullopt;
    GError* error = nullptr;
    const int side = static_cast<int>(kMaxIconSide);
    GdkPixbuf* pixbuf = (width > 0 && height > 0 && width <= side && height <= side)
                            ? gdk_pixbuf_new_from_file(file.c_str(), &error)
                            : gdk_pixbuf_new_from_file_at_size(file.c_str(), side, side, &error);
    if (!pixbuf) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // A loader that ignored the requested size still must not hand out more.
    if (gdk_pixbuf_get_width(pixbuf) > side || gdk_pixbuf_get_height(pixbuf) > side) {
        const double scale = static_cast<double>(side) /
                             static_cast<double>(std::max(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)));
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(
            pixbuf, std::max(1, static_cast<int>(gdk_pixbuf_get_width(pixbuf) * scale)),
            std::max(1, static_cast<int>(gdk_pixbuf_get_height(pixbuf) * scale)), GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        if (!scaled) return std::nullopt;
        pixbuf = scaled;
    }
    auto image = pixbuf_to_rgba(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

std::optional<RgbaImage> XdgAppIcons::window_icon(WindowId window) {
    if (window == 0) return std::nullopt;
    auto session = connection_->open();
    if (!session) return std::nullopt;
    Display* d = session->display();
    X11ErrorTrap trap(d);
    const Atom name = XInternAtom(d, "_NET_WM_ICON", False);
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, static_cast<Window>(window), name, 0, kMaxIconProperty, False, XA_CARDINAL,
                                      &actual, &format, &items, &after, &data);
    const bool failed = trap.check().has_value();
    if (rc != Success || failed || actual != XA_CARDINAL || format != 32 || !data) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands 32-bit items back as longs, whatever the size of a long.
    std::vector<std::uint32_t> cardinals(items);
    for (unsigned long i = 0; i < items; ++i) {
        long v = 0;
        std::memcpy(&v, data + i * sizeof(long), sizeof(long));
        cardinals[i] = static_cast<std::uint32_t>(static_cast<unsigned long>(v) & 0xFFFFFFFFul);
    }
    XFree(data);
    return pick_net_wm_icon(cardinals);
}

std::vector<XdgAppIcons::IndexedEntry> XdgAppIcons::index(const IconSearchPaths& paths) {
    std::lock_guard guard(index_lock_);
    const auto now = std::chrono::steady_clock::now();
    if (index_valid_ && now - index_built_ < kIndexLifetime && index_dirs_ == paths.data_dirs) return index_;
    std::vector<IndexedEntry> entries;
    for (const auto& dir : paths.data_dirs) {
        for (const auto& file : desktop_files(dir / "applications")) {
            auto text = read_small_file(file);
            if (!text) continue;
            auto entry = parse_desktop_entry(*text);
            if (!entry || entry->icon.empty()) continue;
            for (const std::string& program : {entry->try_exec, entry->exec_program}) {
                if (program.empty()) continue;
                entries.push_back({fs::path(program).filename().string(), resolve_program(program), entry->icon});
            }
        }
    }
    index_ = entries;
    index_built_ = now;
    index_dirs_ = paths.data_dirs;
    index_valid_ = true;
    return entries;
}

std::optional<RgbaImage> XdgAppIcons::executable_icon(const fs::path& exe) {
    if (exe.empty()) return std::nullopt;
    const IconSearchPaths paths = IconSearchPaths::from_environment();
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(exe, ec);
    const std::string exe_name = exe.filename().string();
    // A program resolved to this very file beats a mere name match (a
    // wrapper script elsewhere that happens to share the name).
    const IndexedEntry* by_name = nullptr;
    const IndexedEntry* by_path = nullptr;
    const auto entries = index(paths);
    for (const auto& e : entries) {
        if (!ec && e.program && *e.program == canonical) {
            by_path = &e;
            break;
        }
        if (!by_name && e.program_name == exe_name) by_name = &e;
    }
    const IndexedEntry* chosen = by_path ? by_path : by_name;
    if (!chosen) return std::nullopt;
    for (const auto& file : icon_file_candidates(chosen->icon, paths)) {
        if (auto image = load_icon_file(file)) return image;
    }
    return std::nullopt;
}

}  // namespace brimvale::platform::linux
