// Icons of capturable targets: PNG encoding checked by an independent
// decoder (gdk-pixbuf), base64, _NET_WM_ICON selection, and the desktop-entry
// lookup of an executable's icon in throwaway XDG data folders.
#include "engine/profiles/png_encoder.hpp"
#include "platform/linux/xdg_app_icons.hpp"
#include "support/test_data_root.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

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

TEST(DesktopEntry, ExecProgramTable) {
    using platform::linux::exec_program;
    const std::vector<std::pair<std::string, std::string>> execs = {
        {"gimp-2.10 %U", "gimp-2.10"},
        {"\"/opt/My App/run\" --x", "/opt/My App/run"},
        {"env GDK_BACKEND=x11 LANG=C /usr/bin/tool %f", "/usr/bin/tool"},
        {"/usr/bin/env A=1 ./relative/tool", "./relative/tool"},
        {"  ", ""},
        {"\"unterminated", ""},
    };
    for (const auto& [exec, want] : execs) {
        SCOPED_TRACE(exec);
        EXPECT_EQ(exec_program(exec), want);
    }
}

// A private set of XDG data folders (a data home and one system folder)
// handed to the icon service, with the hicolor theme's index in the system
// folder as on a real desktop.
class ExecutableIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("xdg-icons");
        paths.data_dirs = {root / "home", root / "share"};
        paths.home_icons = root / "dot-icons";
        write_text(root / "share/icons/hicolor/index.theme",
                   "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps,48x48/apps\n"
                   "[16x16/apps]\nSize=16\nType=Threshold\n[48x48/apps]\nSize=48\nType=Threshold\n");
    }
    // An executable of its own, so desktop entries can name it and GIO finds it installed.
    fs::path program(const std::string& name) {
        const fs::path exe = root / "bin" / name;
        write_text(exe, "#!/bin/sh\n");
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }
    void entry(const std::string& where, const std::string& body) {
        write_text(root / where, "[Desktop Entry]\nType=Application\nName=App\n" + body);
    }
    fs::path root;
    platform::linux::IconSearchPaths paths;
};

TEST_F(ExecutableIconTest, DesktopEntryIconIsFoundInTheThemeOrByPath) {
    const auto small = gradient(16, 16), large = gradient(48, 48), huge = gradient(300, 150);
    write_bytes(root / "share/icons/hicolor/16x16/apps/org.viewer.png", *encode_png_rgba(small));
    write_bytes(root / "share/icons/hicolor/48x48/apps/org.viewer.png", *encode_png_rgba(large));
    write_bytes(root / "home/icons/hicolor/16x16/apps/org.local.png", *encode_png_rgba(small));
    write_bytes(root / "share/pixmaps/plain.png", *encode_png_rgba(small));
    write_bytes(root / "big.png", *encode_png_rgba(huge));

    entry("share/applications/org.viewer.desktop", "Exec=" + program("viewer").string() + " %U\nIcon=org.viewer\n");
    // In a subfolder of the data home, the icon given by path.
    entry("home/applications/sub/huge.desktop", "TryExec=" + program("hugeapp").string() + "\nExec=" +
                                                    program("hugeapp").string() + " --new\nIcon=" +
                                                    (root / "big.png").string() + "\n");
    // Behind `env`, the icon named with an extension.
    entry("share/applications/plain.desktop",
          "Exec=env LANG=C " + program("plain").string() + " %f\nIcon=plain.png\n");
    // A user's icon in the data home, whose theme index lives in the system folder.
    entry("home/applications/org.local.desktop", "Exec=" + program("local").string() + "\nIcon=org.local\n");
    entry("share/applications/broken.desktop", "Exec=" + program("brokenapp").string() + "\nIcon=nothing-here\n");
    // The user's copy of an entry replaces the system's; a hidden copy removes it.
    entry("share/applications/over.desktop", "Exec=" + program("over").string() + "\nIcon=org.viewer\n");
    entry("home/applications/over.desktop", "Exec=" + program("over").string() + "\nIcon=plain\n");
    entry("share/applications/masked.desktop", "Exec=" + program("masked").string() + "\nIcon=org.viewer\n");
    entry("home/applications/masked.desktop", "Exec=" + program("masked").string() + "\nHidden=true\n");
    // The desktop does not show an entry whose TryExec is not installed.
    entry("share/applications/gone.desktop", "TryExec=" + (root / "bin/not-installed").string() + "\nExec=" +
                                                 program("gone").string() + "\nIcon=org.viewer\n");

    struct Case {
        std::string what;
        fs::path exe;
        std::optional<RgbaImage> want;
    };
    const std::vector<Case> cases = {
        {"the largest hicolor size", root / "bin/viewer", large},
        {"the user's icon", root / "bin/local", small},
        {"a pixmap, through env", "/usr/local/bin/plain", small},
        {"the user's copy wins", root / "bin/over", small},
        {"a hidden user's copy removes the entry", root / "bin/masked", std::nullopt},
        {"TryExec not installed", root / "bin/gone", std::nullopt},
        {"an icon that exists nowhere", "/usr/bin/brokenapp", std::nullopt},
        {"no entry", "/usr/bin/unknown-program", std::nullopt},
    };
    platform::linux::XdgAppIcons icons(std::make_shared<platform::linux::X11Connection>(), paths);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(icons.executable_icon(c.exe), c.want);
    }
    // Matched by name from elsewhere; scaled down to fit, aspect kept.
    const auto scaled = icons.executable_icon("/somewhere/else/hugeapp");
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 256u);
    EXPECT_EQ(scaled->height, 128u);
}

}  // namespace
}  // namespace brimvale::testing
