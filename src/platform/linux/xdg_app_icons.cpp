/*
 * Turns a window or an executable path into a small RGBA icon. The window path reads a property
 * from the shared X connection under an error trap, widens or narrows nothing but the item layout,
 * and picks one icon out of the raw numbers. The executable path scans the data folders for
 * desktop entries, reduces each to program name, resolved path and serialised icon, matches the
 * executable against that list and has a GTK theme load the result. The list and the theme are
 * shared state under one mutex, held from lookup to loaded image. Failures along either path come
 * back as an empty optional.
 */
#include "platform/linux/xdg_app_icons.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

// Longest _NET_WM_ICON read, in 32-bit units: a 256x256 icon with a few
// smaller ones (applications commonly set 16 to 256 px).
constexpr long kMaxIconProperty = 4 * 1024 * 1024 / 4;
// A .desktop file larger than this is no desktop entry worth reading.
constexpr std::uintmax_t kMaxDesktopFileBytes = 1024 * 1024;

// The first '=' has to come after at least one character and before any slash. So A=/x counts as
// an assignment, while /opt/a=b/app and =x do not and are taken for the program.
bool is_assignment(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    const char* slash = std::strchr(arg, '/');
    return eq && eq != arg && (!slash || slash > eq);
}

// Where a program is found ($PATH for a bare name), canonical.
std::optional<fs::path> resolve_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    g_autofree gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return std::nullopt;
    std::error_code ec;
    // Symlinks are followed here, so that a link in a $PATH folder compares equal to the canonical
    // path of the executable it leads to.
    auto canonical = fs::canonical(found, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// The .desktop files of the data folders by desktop-file id (the path below
// applications/ with '/' turned into '-'). An id found in an earlier folder
// hides the same id further down, as on the desktop: a user's copy replaces
// the system's, and a user's hidden copy removes it.
std::vector<fs::path> desktop_files(const std::vector<fs::path>& data_dirs) {
    std::vector<fs::path> files;
    std::set<std::string> seen_ids;
    for (const auto& dir : data_dirs) {
        const fs::path applications = dir / "applications";
        std::vector<std::pair<std::string, fs::path>> found;
        std::error_code ec;
        fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, ec);
        // A data folder without a readable applications/ tree is ordinary and adds nothing; the
        // later folders still count.
        if (ec) continue;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            if (it->path().extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            // The id comes from the path relative to applications/, so kde/foo.desktop becomes
            // kde-foo.desktop and can hide a file of that id in a later folder.
            std::string id = it->path().lexically_relative(applications).generic_string();
            std::replace(id.begin(), id.end(), '/', '-');
            found.emplace_back(std::move(id), it->path());
        }
        // Directory order is unspecified. Sorting by id, then path, makes the result repeatable,
        // also when a/b.desktop and a-b.desktop in one folder yield the same id: the smaller path
        // wins.
        std::sort(found.begin(), found.end());
        for (auto& [id, file] : found) {
            if (seen_ids.insert(id).second) files.push_back(std::move(file));
        }
    }
    return files;
}

// Copies 8-bit RGB or RGBA pixels into a tightly packed RGBA buffer; other layouts give nothing.
// GdkPixbuf's alpha is not premultiplied, so the colours go over unchanged.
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
        // Rows are found by the stride, not by width * channels, because a pixbuf may pad its
        // rows; the output has no padding.
        const guchar* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            const guchar* px = row + static_cast<std::ptrdiff_t>(x) * channels;
            out[x * 4 + 0] = px[0];
            out[x * 4 + 1] = px[1];
            out[x * 4 + 2] = px[2];
            // Three-channel images carry no alpha and become fully opaque.
            out[x * 4 + 3] = channels == 4 ? px[3] : 0xFF;
        }
    }
    return image;
}


// The image with neither side above kMaxIconSide, aspect kept.
std::optional<RgbaImage> fitted_rgba(GdkPixbuf* pixbuf) {
    const int side = static_cast<int>(kMaxIconSide);
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    if (width <= side && height <= side) return pixbuf_to_rgba(pixbuf);
    const double scale = static_cast<double>(side) / static_cast<double>(std::max(width, height));
    // Truncation can bring the short side of a very narrow image to 0, which is no valid size,
    // hence the minimum of 1. If the limit were 256, a 512x1 image would scale by 0.5 and come out
    // as 256x1.
    g_autoptr(GdkPixbuf) scaled =
        gdk_pixbuf_scale_simple(pixbuf, std::max(1, static_cast<int>(width * scale)),
                                std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR);
    if (!scaled) return std::nullopt;
    return pixbuf_to_rgba(scaled);
}

}  // namespace

// Walks the list header by header, keeping the start of the largest icon that fits. For
// {1,1,p,2,2,a,b,c,d} the first icon has area 1 and moves the position to 3; there the area 4
// equals the 9-3-2 cardinals left, so the 2x2 icon is taken and the walk ends at 9.
std::optional<RgbaImage> pick_net_wm_icon(std::span<const std::uint32_t> cardinals) {
    std::optional<std::size_t> best_at;
    std::uint64_t best_area = 0;
    std::size_t at = 0;
    while (cardinals.size() - at >= 2) {
        const std::uint64_t w = cardinals[at], h = cardinals[at + 1];
        const std::uint64_t area = w * h;
        // The product of two 32-bit values fits in 64 bits, and this check keeps the position
        // within the list, so the unsigned subtraction in the loop condition cannot wrap.
        if (area > cardinals.size() - at - 2) break;  // truncated: the rest is not an icon
        // Oversized or empty icons are passed over, yet the walk still steps across their pixels
        // to reach the next header. On equal areas the earlier icon stays.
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
        // Reorders ARGB to RGBA by shifts, independent of the machine's byte order: 0x80FF0000
        // becomes FF 00 00 80.
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 16));
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 8));
        image.pixels.push_back(static_cast<std::uint8_t>(argb));
        image.pixels.push_back(static_cast<std::uint8_t>(argb >> 24));
    }
    return image;
}

// Splits by shell quoting rules without running a shell. For `env LANG=C "/opt/my app/run" %U` it
// skips two arguments and returns /opt/my app/run; field codes such as %U are left in the
// arguments and not looked at.
std::string exec_program(std::string_view exec) {
    gint argc = 0;
    g_auto(GStrv) argv = nullptr;
    if (!g_shell_parse_argv(std::string(exec).c_str(), &argc, &argv, nullptr)) return {};
    gint i = 0;
    if (i < argc && (std::strcmp(argv[i], "env") == 0 || std::strcmp(argv[i], "/usr/bin/env") == 0)) {
        ++i;
        while (i < argc && is_assignment(argv[i])) ++i;
    }
    return i < argc ? std::string(argv[i]) : std::string{};
}

IconSearchPaths IconSearchPaths::of_session() {
    IconSearchPaths paths;
    // The user's folder has to come first: earlier folders win when desktop ids collide and in the
    // order of the icon search path.
    paths.data_dirs.emplace_back(g_get_user_data_dir());
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) paths.data_dirs.emplace_back(*dir);
    paths.home_icons = fs::path(g_get_home_dir()) / ".icons";
    return paths;
}

// For data folders A and B the order is A/icons, ~/.icons, B/icons, A/pixmaps, B/pixmaps.
std::vector<fs::path> IconSearchPaths::icon_theme_dirs() const {
    std::vector<fs::path> dirs;
    for (std::size_t i = 0; i < data_dirs.size(); ++i) {
        dirs.push_back(data_dirs[i] / "icons");
        if (i == 0 && home_icons) dirs.push_back(*home_icons);
    }
    // The loop above adds ~/.icons beside the first data folder, so without data folders it has to
    // be added here.
    if (data_dirs.empty() && home_icons) dirs.push_back(*home_icons);
    for (const auto& dir : data_dirs) dirs.push_back(dir / "pixmaps");
    return dirs;
}

// Not the screen's default theme: that one belongs to the UI thread, and
// this one looks only where it is told to.
class XdgAppIcons::IconTheme {
public:
    explicit IconTheme(const IconSearchPaths& paths) : theme_(gtk_icon_theme_new()) {
        const auto dirs = paths.icon_theme_dirs();
        std::vector<std::string> names;
        for (const auto& dir : dirs) names.push_back(dir.string());
        std::vector<const gchar*> c_names;
        // The pointers are taken once `names` is complete, since a growing vector moves its
        // strings and would leave them dangling. GTK copies the path, so both vectors may end with
        // the constructor.
        for (const auto& name : names) c_names.push_back(name.c_str());
        gtk_icon_theme_set_search_path(theme_, c_names.data(), static_cast<gint>(c_names.size()));
    }
    ~IconTheme() { g_object_unref(theme_); }
    IconTheme(const IconTheme&) = delete;
    IconTheme& operator=(const IconTheme&) = delete;

    // The icon a serialised GIcon names, at the size the theme finds closest
    // to kMaxIconSide, never larger than that.
    std::optional<RgbaImage> load(const std::string& icon) {
        g_autoptr(GIcon) gicon = g_icon_new_for_string(icon.c_str(), nullptr);
        if (!gicon) return std::nullopt;
        g_autoptr(GtkIconInfo) info =
            gtk_icon_theme_lookup_by_gicon(theme_, gicon, static_cast<gint>(kMaxIconSide), GtkIconLookupFlags{});
        if (!info) return std::nullopt;
        g_autoptr(GdkPixbuf) pixbuf = gtk_icon_info_load_icon(info, nullptr);
        if (!pixbuf) return std::nullopt;
        // The lookup size is a wish, not a bound: the theme may return a larger image, which is
        // scaled down here.
        return fitted_rgba(pixbuf);
    }

private:
    GtkIconTheme* theme_;
};

XdgAppIcons::XdgAppIcons(std::shared_ptr<X11Connection> connection, IconSearchPaths paths)
    : connection_(std::move(connection)), paths_(std::move(paths)) {}

// Defined here, where IconTheme is a complete type, as the unique_ptr needs that to delete it.
XdgAppIcons::~XdgAppIcons() = default;

std::optional<RgbaImage> XdgAppIcons::window_icon(WindowId window) {
    if (window == 0) return std::nullopt;
    auto session = connection_->open();
    if (!session) return std::nullopt;
    Display* d = session->display();
    // The window may close at any moment, and the resulting BadWindow would otherwise reach Xlib's
    // default handler. Declared after the session, the trap is removed while the connection is
    // still held.
    X11ErrorTrap trap(d);
    const Atom name = XInternAtom(d, "_NET_WM_ICON", False);
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length limit counts 32-bit units. A longer property arrives cut off, and
    // pick_net_wm_icon then drops the incomplete last icon.
    const int rc = XGetWindowProperty(d, static_cast<Window>(window), name, 0, kMaxIconProperty, False, XA_CARDINAL,
                                      &actual, &format, &items, &after, &data);
    const bool failed = trap.check().has_value();
    if (rc != Success || failed || actual != XA_CARDINAL || format != 32 || !data) {
        // Xlib may allocate a buffer even when the type does not match, so it is released on this
        // path too.
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands 32-bit items back as longs, whatever the size of a long.
    std::vector<std::uint32_t> cardinals(items);
    for (unsigned long i = 0; i < items; ++i) {
        long v = 0;
        // Items lie sizeof(long) apart, 8 bytes on 64-bit Linux, and only the low 32 bits of each
        // are kept.
        std::memcpy(&v, data + i * sizeof(long), sizeof(long));
        cardinals[i] = static_cast<std::uint32_t>(static_cast<unsigned long>(v) & 0xFFFFFFFFul);
    }
    XFree(data);
    return pick_net_wm_icon(cardinals);
}

// The returned reference is good while lock_ stays held, since a later call may replace the
// contents. An empty result is cached as well, because validity has its own flag.
const std::vector<XdgAppIcons::IndexedEntry>& XdgAppIcons::index() {
    const auto now = std::chrono::steady_clock::now();
    if (index_valid_ && now - index_built_ < kIndexLifetime) return index_;
    std::vector<IndexedEntry> entries;
    for (const auto& file : desktop_files(paths_.data_dirs)) {
        std::error_code ec;
        if (fs::file_size(file, ec) > kMaxDesktopFileBytes || ec) continue;
        // GIO refuses entries that are no application or whose TryExec or
        // Exec program is not installed: the desktop does not show them.
        g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(file.c_str());
        // Hidden entries are dropped only now: they had to stay in the file list so that their ids
        // could hide copies in later folders.
        if (!info || g_desktop_app_info_get_is_hidden(info)) continue;
        GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
        if (!icon) continue;
        g_autofree gchar* icon_text = g_icon_to_string(icon);
        if (!icon_text) continue;
        g_autofree gchar* try_exec = g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC);
        const char* commandline = g_app_info_get_commandline(G_APP_INFO(info));
        for (const std::string& program :
             {std::string(try_exec ? try_exec : ""), commandline ? exec_program(commandline) : std::string{}}) {
            if (program.empty()) continue;
            // An entry can add two rows, one for TryExec and one for Exec. The name is kept as
            // written, before symlinks are resolved, so a row can match by link name or by target;
            // a program that does not resolve can still match by name.
            entries.push_back({fs::path(program).filename().string(), resolve_program(program), icon_text});
        }
    }
    index_ = std::move(entries);
    index_built_ = now;
    index_valid_ = true;
    return index_;
}

std::optional<RgbaImage> XdgAppIcons::executable_icon(const fs::path& exe) {
    if (exe.empty()) return std::nullopt;
    std::error_code ec;
    // Unlike canonical(), this accepts a path whose last parts do not exist. If it fails, path
    // matching is switched off below and the name alone decides.
    const fs::path canonical = fs::weakly_canonical(exe, ec);
    const std::string exe_name = exe.filename().string();
    std::lock_guard guard(lock_);
    // A program resolved to this very file beats a mere name match (a
    // wrapper script elsewhere that happens to share the name).
    const IndexedEntry* by_name = nullptr;
    // Both pointers refer into index_, so the lock must stay held until the icon is loaded.
    const IndexedEntry* by_path = nullptr;
    for (const auto& e : index()) {
        if (!ec && e.program && *e.program == canonical) {
            by_path = &e;
            break;
        }
        // The first name match is kept, which favours entries from earlier data folders; the
        // search goes on, as a path match may still follow.
        if (!by_name && e.program_name == exe_name) by_name = &e;
    }
    const IndexedEntry* chosen = by_path ? by_path : by_name;
    if (!chosen) return std::nullopt;
    if (!theme_) theme_ = std::make_unique<IconTheme>(paths_);
    return theme_->load(chosen->icon);
}

}  // namespace brimvale::platform::linux
