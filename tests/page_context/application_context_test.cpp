/*
 * Checks the application context built from the embedded assets: its identity and window settings,
 * the package details, the decoded window icon, and the state the simulated shell reports for the
 * declared window. Each test builds its own context, so none depends on another. Names, sizes and
 * versions are spelled out as literals, so an intended change to one of them has to be made here
 * too. The icon is instead compared with a second decoding of the favicon from the same bundle.
 */
#include "page_context/application_context.hpp"
#include "page_context/content_security_policy.hpp"
#include "shell/sim_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

namespace brimvale::page_context {
namespace {

TEST(ApplicationContext, IdentityOneHiddenMainWindowAndOnePluginObject) {
    const auto context = build_application_context(AssetBundle::embedded());
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Brimvale");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "com.brimvale.app");
    EXPECT_EQ(config.security.content_security_policy, content_security_policy());
    ASSERT_TRUE(config.plugins.is_object());
    ASSERT_EQ(config.plugins.size(), 1u);
    EXPECT_TRUE(config.plugins.contains("updater"));

    // ASSERT rather than EXPECT, so the test ends here instead of indexing an empty list on the
    // next line.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    // The window manager and its task lists name the bar, the splash and the wizard.
    EXPECT_EQ(main.title, "Brimvale");
    EXPECT_EQ(main.width, 420);
    EXPECT_EQ(main.height, 280);
    EXPECT_EQ(main.min_width, 120);
    EXPECT_EQ(main.min_height, 46);
    EXPECT_TRUE(main.center);
    // No fixed position is declared next to center; the last test shows the coordinates that the
    // simulated shell works out from this.
    EXPECT_FALSE(main.x.has_value());
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.decorations);
    EXPECT_TRUE(main.transparent);
    EXPECT_FALSE(main.shadow);
    EXPECT_FALSE(main.resizable);
    EXPECT_FALSE(main.always_on_top);
    EXPECT_TRUE(main.drag_drop);
}

TEST(ApplicationContext, PackageVersionIsTheRunningVersion) {
    // The member is copied out of a temporary context that is gone after this line.
    const auto package = build_application_context(AssetBundle::embedded()).package;
    EXPECT_EQ(package.name, "Brimvale");
    EXPECT_EQ(package.package_name, "brimvale");
    EXPECT_EQ(package.description, "Brimvale - Voice Recognition App");
    EXPECT_EQ(package.version, *SemanticVersion::parse("0.1.0"));
    // These two need a real ordering, not just equality: a patch step and a minor step both rank
    // above 0.1.0.
    EXPECT_LT(package.version, *SemanticVersion::parse("0.1.1"));
    EXPECT_LT(package.version, *SemanticVersion::parse("0.2.0"));
}

// The default window icon is the favicon's picture: its one image, a PNG,
// decoded by an independent reader (gdk-pixbuf).
TEST(ApplicationContext, DefaultWindowIconIsTheFaviconPicture) {
    const auto context = build_application_context(AssetBundle::embedded());
    const auto& icon = context.default_window_icon;
    ASSERT_EQ(icon.width, 256);
    ASSERT_EQ(icon.height, 256);
    // 256 x 256 pixels at 4 bytes each, with no padding between rows.
    ASSERT_EQ(icon.rgba.size(), 262144u);

    const auto favicon = context.assets.get("/favicon.ico");
    ASSERT_TRUE(favicon);
    // The icon directory's one entry: size at byte 14, offset at byte 18.
    ASSERT_GE(favicon->size(), 22u);
    // Reads a little-endian number from its highest byte down: the bytes 00 01 00 00 give 256. The
    // cast to unsigned char keeps bytes from 0x80 up from being sign-extended. The last read ends
    // at byte 21, within the 22 bytes checked above.
    const auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*favicon)[at + static_cast<std::size_t>(i)]);
        return v;
    };
    // substr wants the offset first and the length second, the reverse of their order in the
    // directory entry.
    const std::string png = favicon->substr(le32(18), le32(14));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_NE(loader, nullptr);
    // Closing tells the loader that no more data follows, so the picture counts as complete only
    // when both calls succeed.
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                                 nullptr) &&
                         gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    ASSERT_NE(pixbuf, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
    // The row comparison below takes four bytes per pixel, which holds only for a picture with an
    // alpha channel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // gdk-pixbuf may pad its rows, so the step between them is asked for rather than assumed to be
    // 1024 bytes.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    int differing_rows = 0;
    for (int y = 0; y < 256; ++y) {
        // Row 3, for example, starts at 3 * stride in one buffer and at byte 3072 in the other.
        // Counting the rows yields one failure with a number instead of up to 256 failures.
        if (std::memcmp(pixels + y * stride, icon.rgba.data() + y * 256 * 4, 256 * 4) != 0) ++differing_rows;
    }
    EXPECT_EQ(differing_rows, 0);
    // The loader owns the pixbuf, so it is released only after the last read of the pixels.
    g_object_unref(loader);
}

// The simulated shell reports the main window as the context declares it,
// centred on its one 1920 x 1080 monitor.
TEST(ApplicationContext, SimulatedShellCentresTheHiddenMainWindow) {
    const auto context = build_application_context(AssetBundle::embedded());
    auto shell = shell::create_sim_shell();
    ASSERT_TRUE(shell->create_window(context.config.windows[0]));
    const auto windows = shell::shell_windows_state(*shell);
    ASSERT_EQ(windows.size(), 1u);
    // x is (1920 - 420) / 2 = 750 and y is (1080 - 280) / 2 = 400.
    const nlohmann::json expected{{"label", "main"},
                                          {"url", "index.html"},
                                          {"title", "Brimvale"},
                                          {"visible", false},
                                          {"x", 750},
                                          {"y", 400},
                                          {"width", 420},
                                          {"height", 280},
                                          {"min_width", 120},
                                          {"min_height", 46},
                                          {"resizable", false},
                                          {"decorations", false},
                                          {"transparent", true},
                                          {"shadow", false},
                                          {"focused", false},
                                          {"always_on_top", false},
                                          {"skip_taskbar", false}};
    // Only the keys listed above are compared, so further keys in the reported state do not fail
    // the test.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(windows[0][key], value) << key;
    const auto monitors = shell->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_TRUE(monitors[0].primary);
    // The work area ends 40 pixels above the bottom of the monitor, yet the y of 400 above comes
    // from the full height of 1080.
    EXPECT_EQ(monitors[0].work_area.bottom, 1040);
}

}  // namespace
}  // namespace brimvale::page_context
