#pragma once
// Opening paths and links through the desktop: the shell routines the engine
// commands that open folders, files and pages use, and the checked link
// opener shared with the voice commands' `url` action. Each works on the
// desktop opener (or platform) its caller hands in.

#include "platform/desktop_opener.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::engine::voice_commands {

// Refuses a target holding a control character (below U+0020 except the tab,
// or U+007F to U+009F) with
// "voice_commands: target contains control character U+000A at byte 3 — refused".
tl::expected<void, std::string> check_target_control_chars(std::string_view target);

// Asks the desktop to open `target`. Answers the failure code (32 or less)
// when it failed.
struct ShellOpenResult {
    bool failed = false;
    int code = 0;
};
ShellOpenResult shell_execute_open(platform::DesktopOpener& opener, const std::string& target);

// What a failed open says: "No program on this desktop opens <target>"
// (no handler), "Not found: <target>", "Access denied: <target>", else
// "The desktop could not open <target> (code <n>)".
std::string open_failure_text(int code, const std::string& target);

// `shell_execute_open`, with the failure worded by open_failure_text.
tl::expected<void, std::string> open_path(platform::DesktopOpener& opener, const std::string& target);

// Opens a link after checking it: http(s), mail and phone links and
// application protocols (scheme://...) pass; "file" and other schemes are
// refused; a text without a scheme is opened as "https://" + text.
tl::expected<void, std::string> launch_url(platform::DesktopOpener& opener, std::string_view target);

// Starts a program for a `launch` action: a known alias (the whole target,
// exactly: "word", "excel", "notepad", "terminal", "calculator",
// "file-manager", "browser"), tried through its candidate programs in order,
// or a literal path (a target holding "/" or "\\") started directly. Never
// through a command interpreter, never with arguments. Programs start through
// `platform`'s launcher; the browser and file-manager aliases open through its
// desktop opener, the latter at its home folder.
tl::expected<void, std::string> launch_app(platform::Platform& platform, std::string_view target);

}  // namespace brimvale::engine::voice_commands
