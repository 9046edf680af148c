/*
 * Pins down how a log entry becomes text. The target is turned into a short tag, level and tag are
 * fitted to fixed columns, and the message follows at offset 30, with or without colour codes.
 * Long messages are wrapped to the terminal width and continue under that same column. Escape
 * sequences do not count as width, and their removal has a test of its own. The time is passed in
 * as a string, so expected lines are exact.
 */
#include "text/strip_ansi.hpp"
#include "log/log_format.hpp"

#include <gtest/gtest.h>

namespace brimvale::logging {
namespace {

using log::Level;

TEST(LogTag, FromTheLastSegmentOfTheTarget) {
    // A known name maps to an upper-case tag; an unknown last segment is used as it stands. Case
    // matters: Tray stays Tray, while tray gives TRAY in the coloured test below.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"brimvale_lib::engine::gpu_devices", "gpu_devices"},
        {"brimvale_lib::data_paths", "data_paths"},
        {"brimvale_lib::engine", "ENGINE"},
        {"brimvale_lib::engine::router", "ENGINE"},
        {"brimvale_lib", "APP"},
        {"webview:floating-bar", "WEBVIEW"},
        {"brimvale_lib::settings_cache", "SETTINGS"},
        {"brimvale_lib::engine::audio::capture", "AUDIO"},
        {"brimvale_lib::Tray", "Tray"},  // case-sensitive
        {"", ""},
    };
    for (const auto& [target, tag] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(log_tag_for_target(target), tag);
    }
}

TEST(LogLine, PlainColumnsWithoutATerminal) {
    const LogColorConfig colors;
    const TerminalState plain{false, 120};
    // The level is padded to 5 characters and the tag to 8, with longer tags cut: gpu_devices
    // becomes gpu_devi. abcdefgé is 8 characters but 9 bytes, so a cut after 8 bytes would split
    // the two-byte é.
    const std::vector<std::tuple<Level, std::string, std::string, std::string>> cases = {
        {Level::Info, "brimvale_lib::settings_cache", "loaded", "[12:34:56] [INFO ] [SETTINGS] loaded"},
        {Level::Warn, "brimvale_lib::engine::gpu_devices", "x", "[12:34:56] [WARN ] [gpu_devi] x"},
        {Level::Error, "brimvale_lib", "boom", "[12:34:56] [ERROR] [APP     ] boom"},
        {Level::Trace, "brimvale_lib::engine::gpu_devices", "t", "[12:34:56] [TRACE] [gpu_devi] t"},
        // The ninth byte of the tag is inside a character: the tag stays whole.
        {Level::Debug, "brimvale_lib::abcdefgé", "d", "[12:34:56] [DEBUG] [abcdefgé] d"},
        {Level::Debug, "brimvale_lib::abcdefghé", "d", "[12:34:56] [DEBUG] [abcdefgh] d"},
        // Escapes inside the message are removed too.
        {Level::Info, "brimvale_lib", "\x1b[31mred\x1b[0m text", "[12:34:56] [INFO ] [APP     ] red text"},
    };
    for (const auto& [level, target, message, line] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(format_log_line(level, target, message, colors, plain, "12:34:56"), line);
    }
}

TEST(LogLine, MessageColumnStartsAfterThirtyCharacters) {
    const std::string line =
        format_log_line(Level::Info, "brimvale_lib::data_paths", "msg", {}, {false, 120}, "01:02:03");
    // The time in brackets with its space takes 11, the level 8 and the tag 11, which makes 30.
    // data_paths is cut to 8 characters to keep this sum.
    EXPECT_EQ(line.find("msg"), kMessageColumn);
}

TEST(LogLine, MultiLineMessagesIndentUnderTheMessageColumn) {
    const std::string indent(30, ' ');
    // Colour codes lengthen the line in bytes but not on screen, so the indent is 30 spaces in
    // both modes.
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        const std::string line =
            format_log_line(Level::Info, "brimvale_lib", "first\nsecond\nthird", {}, {colour, 80}, "00:00:00");
        EXPECT_NE(line.find("first\n" + indent + "second\n" + indent + "third"), std::string::npos);
    }
}

TEST(LogLine, ColouredLayout) {
    LogColorConfig colors;
    // Visible markers show where the configured codes land. A reset also ends the dim style, so
    // the dim code is sent again before the next bracket.
    colors.reset = "<R>";
    colors.level_colors["WARN"] = "<W>";
    const std::string line = format_log_line(Level::Warn, "brimvale_lib::tray", "hi", colors, {true, 200}, "09:08:07");
    // TRAY: bytes 84+82+65+89 = 320, 320 % 256 = 64, 64 % 8 = 0 -> the first tag colour.
    EXPECT_EQ(line, "\x1b[2m[<R>09:08:07\x1b[2m] [<R><W>WARN <R>\x1b[2m] [<R>\x1b[36mTRAY    <R>\x1b[2m]<R> hi");
    // A level without a configured colour keeps its built-in one.
    const std::string info = format_log_line(Level::Info, "brimvale_lib", "x", colors, {true, 200}, "09:08:07");
    EXPECT_NE(info.find("\x1b[1;32mINFO <R>"), std::string::npos);
}

TEST(LogWrap, FitsTheTerminalWithContinuationLinesIndented) {
    std::string message;
    while (message.size() < 200) message += "word" + std::to_string(message.size() % 97) + " ";
    message.resize(200);
    const std::string wrapped = wrap_log_message(message, 80);
    ASSERT_NE(wrapped, message);
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const auto nl = wrapped.find('\n', start);
        lines.push_back(wrapped.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    ASSERT_GE(lines.size(), 2u);
    // 80 columns minus the 30 of the prefix leave 50 for the first line. Continuation lines carry
    // the 30 spaces themselves and stay within the same 50, which leaves 20 for text.
    EXPECT_LE(lines[0].size(), 50u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(lines[i].starts_with(std::string(30, ' ')));
        EXPECT_LE(lines[i].size() - 30, 20u);
        EXPECT_NE(lines[i][30], ' ');
    }
    // Nothing is lost: the words come back in order.
    std::string rejoined;
    for (auto& l : lines) {
        const auto first = l.find_first_not_of(' ');
        // A break takes the place of one space, so joining with one space restores the text.
        // Spaces at the very end may be lost and are trimmed from the message before comparing.
        if (!rejoined.empty()) rejoined += ' ';
        rejoined += l.substr(first);
    }
    std::string squeezed = message;
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    EXPECT_EQ(rejoined, squeezed);
}

TEST(LogWrap, LeftAloneWhenItFitsOrTheTerminalIsNarrow) {
    const std::string long_message(200, 'x');
    EXPECT_EQ(wrap_log_message(long_message, 45), long_message);  // 15 columns left: too few
    // 10 - 30 is below zero, so the room left for text must not come out as a huge unsigned width.
    EXPECT_EQ(wrap_log_message(long_message, 10), long_message);
    EXPECT_EQ(wrap_log_message("short", 80), "short");
    // Escape sequences do not count toward the length.
    const std::string coloured = "\x1b[31m" + std::string(50, 'y') + "\x1b[0m";
    // Exactly 50 visible characters fit, though the string has 5 + 50 + 4 = 59 bytes.
    EXPECT_EQ(wrap_log_message(coloured, 80), coloured);
}

TEST(LogWrap, WordLongerThanALineIsSplit) {
    const std::string wrapped = wrap_log_message(std::string(120, 'z'), 80);
    for (std::size_t start = 0, n = 0;; ++n) {
        const auto nl = wrapped.find('\n', start);
        const std::string line = wrapped.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        EXPECT_LE(line.find_first_not_of(' ') == 0 ? line.size() : line.size() - 30, 50u);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::string letters;
    for (char c : wrapped) {
        if (c == 'z') letters += c;
    }
    EXPECT_EQ(letters.size(), 120u);
}

TEST(StripAnsi, RemovesControlSequencesAndLoneEscapes) {
    using text::strip_ansi;
    EXPECT_EQ(strip_ansi("\x1b[1;31mERROR\x1b[0m"), "ERROR");
    EXPECT_EQ(strip_ansi("a\x1b[2Kb"), "ab");
    // An ESC not followed by "[" goes alone; the next character stays.
    EXPECT_EQ(strip_ansi("keep \x1b] this"), "keep ] this");
    EXPECT_EQ(strip_ansi("\x1bMx"), "Mx");
    // The second ESC is examined again and opens a sequence of its own.
    EXPECT_EQ(strip_ansi("\x1b\x1b[0mA"), "A");
    EXPECT_EQ(strip_ansi("end\x1b"), "end");
    // A sequence cut off before its final letter is removed up to the end of the text, so no half
    // code is left behind.
    EXPECT_EQ(strip_ansi("cut \x1b[12;"), "cut ");
    EXPECT_EQ(strip_ansi("plain"), "plain");
}

}  // namespace
}  // namespace brimvale::logging
