// Window titles as the program reads them: cut to the other desktop's limit
// of 511 UTF-16 units, never a broken character.

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "text_insertion/window_helpers.hpp"

#include <gtest/gtest.h>

namespace brimvale::text_insertion {
namespace {

// Each row gives a UTF-8 text and a limit counted in UTF-16 units, so byte length plays no part:
// the Cyrillic word is 12 bytes but 6 units, and a limit of 3 keeps its first three letters (6
// bytes).
TEST(WindowTitles, CutToUtf16UnitsKeepsWholeCharacters) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    // U+FFFD in UTF-8, which stands in for a character that cannot be kept whole. With a limit of
    // 4, "abc" takes three units and leaves one for the emoji's two, so the result ends in U+FFFD;
    // after "abcd" no unit is left and nothing is added.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string name;
        std::string text;
        std::size_t units;
        std::string expected;
    } cases[] = {
        {"short", "Editor", 511, "Editor"},
        {"exactly the limit", std::string(511, 'a'), 511, std::string(511, 'a')},
        {"one unit too many", std::string(512, 'a'), 511, std::string(511, 'a')},
        {"Cyrillic counts one unit each", "Привет", 3, "При"},
        {"a pair that fits", "ab" + emoji, 4, "ab" + emoji},
        {"a pair cut in half", "abc" + emoji, 4, "abc" + fffd},
        {"a pair after the limit", "abcd" + emoji, 4, "abcd"},
        {"stray bytes", "a\xFF" "b", 511, "a" + fffd + "b"},
        {"empty", "", 511, ""},
    };
    // The row's name goes into the message because a failed EXPECT lets the loop run on.
    for (const auto& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.name;
}

TEST(WindowTitles, ReadWindowTitleOfMissingAndLongWindows) {
    std::shared_ptr<platform::sim::SimPlatform> sim;
    platform::sim::SimOptions options;
    options.realtime_audio = false;
    options.watch_real_files = false;
    const auto platform = platform::sim::make_sim_platform(&sim, options);
    auto& windows = *platform->windows;
    // 600 units is over the limit, so the read below has to cut the title.
    const auto window = sim->windows->add_window(std::string(600, 'x'), "Editor");
    EXPECT_EQ(read_window_title(windows, window), std::string(kMaxWindowTitleUnits, 'x'));
    EXPECT_EQ(read_window_title(windows, 0), "");
    // From here the id is one that was valid a moment ago, a different case from id 0 above; both
    // read as an empty title without an error.
    ASSERT_TRUE(sim->windows->remove_window(window));
    EXPECT_EQ(read_window_title(windows, window), "");
}

// Terminals are known by their WM_CLASS class or instance name in any case;
// the kind decides the paste key.
TEST(TerminalKinds, ClassOrInstanceNameInAnyCaseGivesThePasteKind) {
    struct Case {
        const char* cls;
        const char* instance;
        TerminalPaste kind;
    };
    // Either name alone is enough, as the rows with one empty string show. The whole name has to
    // match: "XTermish" begins like a known terminal and still gives None.
    const Case cases[] = {
        {"XTerm", "xterm", TerminalPaste::PrimaryShiftInsert},
        {"UXTerm", "uxterm", TerminalPaste::PrimaryShiftInsert},
        {"URxvt", "urxvt", TerminalPaste::PrimaryShiftInsert},
        {"Eterm", "Eterm", TerminalPaste::PrimaryShiftInsert},
        {"", "xterm", TerminalPaste::PrimaryShiftInsert},
        {"xfce4-terminal", "", TerminalPaste::CtrlShiftV},
        {"Lxterminal", "lxterminal", TerminalPaste::CtrlShiftV},
        {"Mate-terminal", "mate-terminal", TerminalPaste::CtrlShiftV},
        {"Terminator", "terminator", TerminalPaste::CtrlShiftV},
        {"Guake", "guake", TerminalPaste::CtrlShiftV},
        {"cool-retro-term", "cool-retro-term", TerminalPaste::CtrlShiftV},
        {"ConsoleWindowClass", "", TerminalPaste::CtrlShiftV},
        {"Mousepad", "mousepad", TerminalPaste::None},
        {"XTermish", "", TerminalPaste::None},
        {"", "", TerminalPaste::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + "/" + c.instance);
        EXPECT_EQ(terminal_paste_of(c.cls, c.instance), c.kind);
    }
}

}  // namespace
}  // namespace brimvale::text_insertion
