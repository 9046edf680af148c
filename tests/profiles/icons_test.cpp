// Icons of capturable targets: PNG encoding checked by an independent
// decoder (gdk-pixbuf), base64, _NET_WM_ICON selection, and the desktop-entry
// lookup of an executable's icon in a throwaway XDG data folder.
#include "engine/profiles/png_encoder.hpp"
#include "platform/linux/xdg_app_icons.hpp"
#include "support/test_data_root.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using platform::RgbaImage;
using engine::profiles::base64_encode;
using engine::profiles::encode_png_rgba;

// Every pixel different, alpha included, so a swapped channel or row shows.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    RgbaImage image{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            image.pixels.insert(image.pixels.end(),
                                {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 11),
                                 static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(255 - x * 3 - y)});
        }
    }
    return image;
}

std::optional<RgbaImage> decode_with_pixbuf(const std::vector<std::uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<RgbaImage> out;
    if (written && closed) {
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pb && gdk_pixbuf_get_n_channels(pb) == 4 && gdk_pixbuf_get_has_alpha(pb)) {
            RgbaImage image{static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb)),
                            static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb)), {}};
            const int stride = gdk_pixbuf_get_rowstride(pb);
            const guchar* data = gdk_pixbuf_read_pixels(pb);
            for (std::uint32_t y = 0; y < image.height; ++y) {
                image.pixels.insert(image.pixels.end(), data + y * stride, data + y * stride + image.width * 4);
            }
            out = std::move(image);
        }
    }
    g_object_unref(loader);
    return out;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(PngEncoder, DecodesBackToTheSamePixels) {
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {3, 2}, {16, 16}, {256, 7}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const RgbaImage image = gradient(w, h);
        const auto png = encode_png_rgba(image);
        ASSERT_TRUE(png);
        // IHDR: bit depth 8, colour type 6, deflate, adaptive filters, no interlace.
        ASSERT_GT(png->size(), 33u);
        EXPECT_EQ(std::vector<std::uint8_t>(png->begin() + 24, png->begin() + 29),
                  (std::vector<std::uint8_t>{8, 6, 0, 0, 0}));
        const auto decoded = decode_with_pixbuf(*png);
        ASSERT_TRUE(decoded) << "gdk-pixbuf refused the file";
        EXPECT_EQ(*decoded, image);
    }
}

TEST(PngEncoder, RefusesImagesWhoseBufferDoesNotFit) {
    EXPECT_FALSE(encode_png_rgba(RgbaImage{}));
    EXPECT_FALSE(encode_png_rgba(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}));
    EXPECT_FALSE(engine::profiles::png_data_url(RgbaImage{0, 4, {}}));
    const auto url = engine::profiles::png_data_url(gradient(2, 2));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
}

TEST(Base64, StandardAlphabetWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        const std::vector<std::uint8_t> bytes(in.begin(), in.end());
        EXPECT_EQ(base64_encode(bytes), want);
    }
}

TEST(NetWmIcon, LargestFittingIconConvertedFromArgb) {
    using platform::linux::pick_net_wm_icon;
    // 1x1, then 2x1, then a 300x1 too wide to hand out.
    std::vector<std::uint32_t> value = {1, 1, 0xFF000000u, 2, 1, 0x80102030u, 0xFFFFFFFFu, 300, 1};
    value.insert(value.end(), 300, 0x11223344u);
    const auto icon = pick_net_wm_icon(value);
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, (RgbaImage{2, 1, {0x10, 0x20, 0x30, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}}));

    EXPECT_FALSE(pick_net_wm_icon({}));
    EXPECT_FALSE(pick_net_wm_icon(std::vector<std::uint32_t>{0, 0}));
    EXPECT_FALSE(pick_net_wm_icon(std::vector<std::uint32_t>{300, 1}));
    // A truncated second icon does not spoil the first.
    const auto first = pick_net_wm_icon(std::vector<std::uint32_t>{1, 1, 0xFF0000FFu, 4, 4, 1, 2});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pixels, (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
}

TEST(DesktopEntry, ProgramAndIconTable) {
    using platform::linux::exec_program;
    using platform::linux::parse_desktop_entry;
    const std::vector<std::pair<std::string, std::string>> execs = {
        {"gimp-2.10 %U", "gimp-2.10"},
        {"\"/opt/My App/run\" --x", "/opt/My App/run"},
        {"env GDK_BACKEND=x11 LANG=C /usr/bin/tool %f", "/usr/bin/tool"},
        {"  ", ""},
    };
    for (const auto& [exec, want] : execs) {
        SCOPED_TRACE(exec);
        EXPECT_EQ(exec_program(exec), want);
    }
    const auto entry = parse_desktop_entry(
        "# comment\n[Desktop Entry]\nType=Application\nName=Viewer\nTryExec=viewer\nExec=viewer %F\nIcon=org.viewer\n"
        "[Desktop Action new]\nExec=other\nIcon=wrong\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->try_exec, "viewer");
    EXPECT_EQ(entry->exec_program, "viewer");
    EXPECT_EQ(entry->icon, "org.viewer");
    EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nType=Link\nIcon=x\n"));
    EXPECT_FALSE(parse_desktop_entry("[Desktop Entry]\nHidden=true\nExec=x\nIcon=x\n"));
    EXPECT_FALSE(parse_desktop_entry("Exec=x\nIcon=x\n"));
}

// A private XDG data folder with one desktop entry per case.
class ExecutableIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("xdg-icons");
        saved_dirs = getenv_or_null("XDG_DATA_DIRS");
        saved_home = getenv_or_null("XDG_DATA_HOME");
        // /usr/share stays: gdk-pixbuf recognises image files through the
        // shared MIME database found there.
        setenv("XDG_DATA_DIRS", ((root / "share").string() + ":/usr/share").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    }
    void TearDown() override {
        restore("XDG_DATA_DIRS", saved_dirs);
        restore("XDG_DATA_HOME", saved_home);
    }
    static std::optional<std::string> getenv_or_null(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v) {
            setenv(name, v->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    fs::path root;
    std::optional<std::string> saved_dirs, saved_home;
};

TEST_F(ExecutableIconTest, DesktopEntryIconIsFoundInTheThemeOrByPath) {
    // An executable of its own, so resolution by path has something to find.
    const fs::path exe = root / "bin" / "viewer";
    write_text(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    const auto small = gradient(16, 16), large = gradient(48, 48), huge = gradient(300, 150);
    write_bytes(root / "share/icons/hicolor/16x16/apps/org.viewer.png", *encode_png_rgba(small));
    write_bytes(root / "share/icons/hicolor/48x48/apps/org.viewer.png", *encode_png_rgba(large));
    write_text(root / "share/applications/org.viewer.desktop",
               "[Desktop Entry]\nType=Application\nExec=" + exe.string() + " %U\nIcon=org.viewer\n");
    write_bytes(root / "big.png", *encode_png_rgba(huge));
    write_text(root / "home/applications/sub/huge.desktop",
               "[Desktop Entry]\nType=Application\nTryExec=hugeapp\nExec=hugeapp\nIcon=" + (root / "big.png").string() +
                   "\n");
    write_bytes(root / "share/pixmaps/plain.png", *encode_png_rgba(small));
    write_text(root / "share/applications/plain.desktop", "[Desktop Entry]\nExec=plain\nIcon=plain\n");
    write_text(root / "share/applications/broken.desktop", "[Desktop Entry]\nExec=brokenapp\nIcon=nothing-here\n");

    const auto candidates =
        platform::linux::icon_file_candidates("org.viewer", platform::linux::IconSearchPaths::from_environment());
    EXPECT_EQ(candidates, (std::vector<fs::path>{root / "share/icons/hicolor/48x48/apps/org.viewer.png",
                                                 root / "share/icons/hicolor/16x16/apps/org.viewer.png"}));
    platform::linux::XdgAppIcons icons(std::make_shared<platform::linux::X11Connection>());
    const auto by_path = icons.executable_icon(exe);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(*by_path, large) << "the largest hicolor size";

    const auto scaled = icons.executable_icon("/somewhere/else/hugeapp");
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 256u);
    EXPECT_EQ(scaled->height, 128u);

    const auto pixmap = icons.executable_icon("/usr/local/bin/plain");
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(*pixmap, small);

    EXPECT_FALSE(icons.executable_icon("/usr/bin/brokenapp"));
    EXPECT_FALSE(icons.executable_icon("/usr/bin/unknown-program"));
}

}  // namespace
}  // namespace brimvale::testing
