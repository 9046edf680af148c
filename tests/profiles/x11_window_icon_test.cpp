// A window's own icon read from the X server: a real window carrying a
// _NET_WM_ICON property, read back through the platform's icon service.
// Skips without DISPLAY (run it under scripts/with-desktop).
#include "platform/linux/xdg_app_icons.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macros that clash with names inside GoogleTest's macros.
#undef None
#undef Bool

#include <cstdlib>
#include <vector>

namespace brimvale::testing {
namespace {

TEST(X11WindowIcon, NetWmIconIsReadBackAsRgba) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "no X11 display";
    Display* d = XOpenDisplay(nullptr);
    if (!d) GTEST_SKIP() << "the X server refused the connection";
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
    // Two icons: 1x1 and 2x2. Format-32 property data is handed to Xlib as longs.
    const std::vector<long> value = {1,           1,           0xFF0000FFl, 2, 2,
                                     0xFF112233l, 0x80445566l, 0x00778899l, 0xFFAABBCCl};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    XSync(d, False);

    platform::linux::XdgAppIcons icons(std::make_shared<platform::linux::X11Connection>());
    const auto icon = icons.window_icon(w);
    const Window bare = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
    XSync(d, False);
    const auto none = icons.window_icon(bare);
    XDestroyWindow(d, w);
    XDestroyWindow(d, bare);
    XSync(d, False);
    const auto gone = icons.window_icon(w);
    XCloseDisplay(d);

    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, (platform::RgbaImage{2, 2,
                                          {0x11, 0x22, 0x33, 0xFF, 0x44, 0x55, 0x66, 0x80, 0x77, 0x88, 0x99, 0x00,
                                           0xAA, 0xBB, 0xCC, 0xFF}}));
    EXPECT_FALSE(none);
    EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace brimvale::testing
