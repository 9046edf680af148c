// Copying to the real X11 clipboard, read back by another program (xclip),
// as a user's paste would. Skips without DISPLAY.

#include "engine/clipboard_copy.hpp"
#include "platform/captured_run.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brimvale::engine {
namespace {

// Runs xclip as a separate process. If that fails, the returned text names the error and matches
// no expected text, so the comparison shows it.
std::string xclip_output() {
    platform::CapturedRunLimits limits;
    limits.capture_stdout = true;
    limits.keep_stdout_bytes = 1 << 16;
    limits.keep_stderr_bytes = 1 << 12;
    // Keeps a paste that gets no reply from hanging the test.
    limits.time_limit = std::chrono::seconds(10);
    auto run = platform::run_captured("xclip", {"-o", "-selection", "clipboard"}, limits);
    if (!run) return "<xclip did not run: " + run.error().system_error + ">";
    return run->stdout_bytes;
}

TEST(ClipboardCopyX11, AnotherProgramPastesWhatWasCopied) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X11 display";
    // On X11 the owner of the selection hands out its data on request, so this object must live
    // until xclip has read it.
    platform::linux::X11Clipboard clipboard;
    testing::LogCapture logs;
    const std::string text = "Improved text — улучшенный текст.";
    copy_to_clipboard(clipboard, text);
    EXPECT_EQ(xclip_output(), text);
    // Counts characters, not bytes: the text takes 50 bytes in UTF-8.
    EXPECT_EQ(logs.count(log::Level::Info, "Copied text to clipboard (33 chars)"), 1u);
    // The copied text itself must not reach the log.
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("улучшенный"), std::string::npos) << r.message;

    copy_to_clipboard(clipboard, "");
    EXPECT_EQ(xclip_output(), "");
}

}  // namespace
}  // namespace brimvale::engine
