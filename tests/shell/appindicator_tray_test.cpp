// The AppIndicator tray host on a real X display and session bus (run under
// xvfb-run with a D-Bus session). No StatusNotifier host runs there: the
// icon is still created, its pictures written and its content replaceable.

#include "shell/shell.hpp"
#include "shell/tray_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brimvale::shell {
namespace {

namespace fs = std::filesystem;

// Builds an opaque 16 x 16 picture of one colour, four bytes a pixel, 1024 in all. The bytes start
// at zero, so just red and alpha need setting. The name matters too: it becomes part of the file
// name the test looks for.
TrayPicture picture(std::string name, std::uint8_t red) {
    TrayPicture p{std::move(name), 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = red;
        p.rgba[i + 3] = 255;
    }
    return p;
}

// A missing or short file leaves NULs at the end of the result, so the comparison fails without a
// separate open check.
std::string head_of(const fs::path& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    return head;
}

TEST(AppIndicatorTray, CreatesTheIconWithoutAHostAndReplacesItsContent) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";
    auto shell = make_gtk_shell();
    ASSERT_TRUE(shell) << shell.error();
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/brimvale-tray-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Not created here: the picture found in it later shows that the code under test made the
    // folder.
    const fs::path dir = fs::path(pattern) / "icons";
    auto host = make_appindicator_tray_host(**shell, dir.string());

    const Menu menu = {MenuEntry::item("warn", "Warning", false), MenuEntry::separator(),
                       MenuEntry::submenu("Pick", {MenuEntry::item("pick:a", "● A"), MenuEntry::item("pick:b", "B")}),
                       MenuEntry::item("quit", "Exit")};
    TrayOptions options{"bv_test", picture("awake", 200), "Brimvale", menu, false, {}, {}};
    ASSERT_TRUE(host->create(options));
    EXPECT_TRUE(host->exists("bv_test"));
    // A taken id is refused, and the first icon stays usable: the calls below still work on it.
    EXPECT_EQ(host->create(options).error(), "tray 'bv_test' already exists");
    EXPECT_EQ(head_of(dir / "bv_test-awake.png", 8), std::string("\x89PNG\r\n\x1a\n", 8));

    ASSERT_TRUE(host->set_icon("bv_test", picture("recording", 10)));
    EXPECT_TRUE(fs::exists(dir / "bv_test-recording.png"));
    EXPECT_FALSE(fs::exists(dir / "bv_test-recording.png.tmp"));
    EXPECT_TRUE(host->set_tooltip("bv_test", "Brimvale [paused]"));
    EXPECT_TRUE(host->set_menu("bv_test", {MenuEntry::item("quit", "Exit")}));

    EXPECT_EQ(host->set_tooltip("other", "x").error(), "tray 'other' not found");
    EXPECT_EQ(host->set_icon("bv_test", TrayPicture{"empty", 4, 4, {}}).error(), "tray picture has no pixels");
    // The host goes before its picture folder is deleted; shell, declared earlier, outlives it.
    host.reset();
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace brimvale::shell
