// The Linux dump writer and hardware-change watch against the real system:
// gdb dumps this very test process; the watch starts and stops cleanly.

#include "platform/linux/gdb_dump_writer.hpp"
#include "platform/linux/ewmh_windows.hpp"
#include "platform/linux/hardware_change_watch.hpp"
#include "platform/linux/x11_connection.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace brimvale::platform::linux {
namespace {

namespace fs = std::filesystem;

bool gdb_installed() { return ::access("/usr/bin/gdb", X_OK) == 0; }

// A fresh folder whose name holds a blank, removed by the caller.
fs::path make_dump_dir() {
    std::string pattern = (fs::temp_directory_path() / "bv hang dump XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

TEST(GdbDumpWriter, WritesACoreOfThisProcessAndReplacesAnOldFile) {
    if (!gdb_installed()) GTEST_SKIP() << "gdb is not installed";
    const fs::path dir = make_dump_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path file = dir / "hang-dump-20260105-093000.dmp";
    { std::ofstream(file) << "old"; }
    GdbDumpWriter writer;
    const auto written = writer.write_dump(file);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_GT(fs::file_size(file), 4096u);
    // An ELF core file.
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
    // This process goes on unharmed, and can be dumped again.
    fs::remove(file);
    EXPECT_TRUE(writer.write_dump(file));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(GdbDumpWriter, AFolderThatCannotTakeTheFileFailsAndLeavesNothing) {
    if (!gdb_installed()) GTEST_SKIP() << "gdb is not installed";
    const fs::path file = fs::path("/nonexistent-brimvale-folder") / "hang-dump.dmp";
    GdbDumpWriter writer;
    const auto written = writer.write_dump(file);
    ASSERT_FALSE(written);
    EXPECT_FALSE(fs::exists(file));
}

TEST(HardwareChangeWatch, StartsAndStopsWithoutSpuriousNotices) {
    HardwareChangeWatch watch;
    std::atomic<int> notices{0};
    const auto started = watch.start({[&] { ++notices; }, [&](bool) { ++notices; }});
    if (!started) GTEST_SKIP() << started.error();  // neither X nor udev here
    const auto before = std::chrono::steady_clock::now();
    watch.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    watch.stop();  // nothing left to stop
    EXPECT_EQ(notices.load(), 0);
    // A second watch after the first.
    ASSERT_TRUE(watch.start({}));
}

TEST(HardwareChangeWatch, AScreenResizeIsNoticed) {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X11 display";
    HardwareChangeWatch watch;
    std::atomic<int> displays{0};
    ASSERT_TRUE(watch.start({[&] { ++displays; }, nullptr}));
    // Another client sets the screen to its current size again, which the
    // server announces as a screen change.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    const int screen = DefaultScreen(other);
    XRRSetScreenSize(other, root, DisplayWidth(other, screen), DisplayHeight(other, screen),
                     DisplayWidthMM(other, screen), DisplayHeightMM(other, screen));
    XSync(other, False);
    XCloseDisplay(other);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (displays.load() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watch.stop();
    EXPECT_GE(displays.load(), 1);
}

// Polls `done` for up to 10 s.
bool within_seconds(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A real window under the test desktop's window manager: framed when mapped,
// frameless and covering the screen in full screen, not shown when iconified.
TEST(EwmhPlacement, FollowsTheWindowManagersFrameFullScreenAndIconicState) {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X11 display";
    Display* own = XOpenDisplay(nullptr);
    ASSERT_NE(own, nullptr);
    const Window root = DefaultRootWindow(own);
    if (XInternAtom(own, "_NET_SUPPORTING_WM_CHECK", True) == None) {
        XCloseDisplay(own);
        GTEST_SKIP() << "no window manager";
    }
    const Window w = XCreateSimpleWindow(own, root, 50, 60, 300, 200, 0, 0, 0);
    XMapWindow(own, w);
    XSync(own, False);
    EwmhWindowSystem windows(std::make_shared<X11Connection>());
    const int screen_w = DisplayWidth(own, DefaultScreen(own));
    const int screen_h = DisplayHeight(own, DefaultScreen(own));

    EXPECT_TRUE(within_seconds([&] {
        auto p = windows.window_placement(w);
        return p && p->shown && p->framed && !p->fullscreen;
    }));

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(own, "_NET_WM_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // add
    ev.xclient.data.l[1] = static_cast<long>(XInternAtom(own, "_NET_WM_STATE_FULLSCREEN", False));
    ev.xclient.data.l[3] = 1;
    XSendEvent(own, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(own, False);
    EXPECT_TRUE(within_seconds([&] {
        auto p = windows.window_placement(w);
        return p && p->shown && p->fullscreen && p->x <= 0 && p->y <= 0 && p->x + p->width >= screen_w &&
               p->y + p->height >= screen_h;
    }));

    XIconifyWindow(own, w, DefaultScreen(own));
    XSync(own, False);
    EXPECT_TRUE(within_seconds([&] {
        auto p = windows.window_placement(w);
        return p && !p->shown;
    }));

    XDestroyWindow(own, w);
    XSync(own, False);
    XCloseDisplay(own);
    EXPECT_TRUE(within_seconds([&] { return !windows.window_placement(w); }));
}

}  // namespace
}  // namespace brimvale::platform::linux
