#include "engine/voice_commands/launcher.hpp"

#include "text/unicode_text.hpp"
#include "engine/voice_commands/url_origin.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <span>

namespace brimvale::engine::voice_commands {
namespace {

constexpr auto kLauncherTarget = "brimvale_lib::engine::voice_commands::launcher";

// Links with these prefixes are opened as they are, without "https://".
constexpr std::array<std::string_view, 5> kDirectLinkPrefixes = {"mailto:", "tel:", "sms:", "callto:", "skype:"};
// Compared with the lower-cased scheme, without its colon. Every scheme in the direct prefixes
// above must also stand here, or its links would be refused before they are opened.
constexpr std::array<std::string_view, 7> kAllowedSchemes = {"https", "http", "mailto", "tel", "sms", "callto", "skype"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The size test comes first so that a text shorter than the prefix is simply no match.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string refusal(std::string_view scheme) {
    return fmt::format(
        "voice_commands: refusing URL with unsafe scheme \"{}:\" — only http(s), app protocols (scheme://…) and "
        "mail/phone links are allowed",
        scheme);
}

// The scheme test on the lower-cased link: nothing when the link may be
// opened, else the refusal.
std::optional<std::string> scheme_refusal(std::string_view lowered) {
    // Without a leading colon-terminated word there is no scheme to judge, and the text is left to
    // be treated as a host or path.
    const auto colon = lowered.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(lowered[0])) return std::nullopt;
    const std::string_view scheme = lowered.substr(0, colon);
    for (char c : scheme) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-') return std::nullopt;
    }
    const std::string_view rest = lowered.substr(colon + 1);
    if (scheme == "file") return refusal(scheme);
    for (std::string_view allowed : kAllowedSchemes) {
        if (scheme == allowed) return std::nullopt;
    }
    // host:8080/path — the colon was a port.
    const std::string_view before_slash = rest.substr(0, rest.find('/'));
    // In "localhost:8080/x" the part before the slash is "8080", all digits, so the colon is read
    // as a port. The empty case has to be excluded because the loop would leave digits true for
    // it, and "foo:" would pass as a port.
    if (!before_slash.empty()) {
        bool digits = true;
        for (char c : before_slash) digits = digits && is_ascii_digit(c);
        if (digits) return std::nullopt;
    }
    if (rest.starts_with("//")) return std::nullopt;  // an application protocol
    // What is left is a scheme followed by neither a port nor "//", such as "foo:bar".
    return refusal(scheme);
}

// The programs an alias starts, in order of trial, for the desktops of
// Linux: the usual editors of GNOME, Xfce and KDE, the Debian alternative for
// the terminal then xterm, the two usual calculators, and LibreOffice's
// writer and spreadsheet for the office aliases.
struct ProgramAlias {
    std::string_view alias;
    // A view of one of the constant arrays below, which last as long as the program, so the span
    // stays valid.
    std::span<const std::string_view> programs;
};
constexpr std::array<std::string_view, 1> kWordPrograms = {"lowriter"};
constexpr std::array<std::string_view, 1> kExcelPrograms = {"localc"};
constexpr std::array<std::string_view, 4> kNotepadPrograms = {"gnome-text-editor", "gedit", "mousepad", "kate"};
constexpr std::array<std::string_view, 2> kTerminalPrograms = {"x-terminal-emulator", "xterm"};
constexpr std::array<std::string_view, 2> kCalculatorPrograms = {"gnome-calculator", "kcalc"};
constexpr std::array<ProgramAlias, 5> kProgramAliases = {{
    {"word", kWordPrograms},
    {"excel", kExcelPrograms},
    {"notepad", kNotepadPrograms},
    {"terminal", kTerminalPrograms},
    {"calculator", kCalculatorPrograms},
}};
// Aliases opened through the desktop rather than started by name.
constexpr std::string_view kBrowserAlias = "browser";
constexpr std::string_view kFileManagerAlias = "file-manager";
// A scheme alone starts that scheme's handler without a page.
constexpr std::string_view kBrowserLink = "https:";

// The failure code a start reports, in the numbers the desktop opener uses.
int start_failure_code(int system_error) {
    // ENOTDIR means that a part of the path is not a folder, which for the user is also a program
    // that was not found. Errors outside these two groups fall back to the no-association code.
    if (system_error == ENOENT || system_error == ENOTDIR) return platform::kOpenFileNotFound;
    if (system_error == EACCES || system_error == EPERM) return platform::kOpenAccessDenied;
    return platform::kOpenNoAssociation;
}

// What the main log may show of an opened link: the origin of a
// scheme://... link, only the scheme of a mail or phone link.
std::string link_for_log(const std::string& link) {
    if (link.find("://") != std::string::npos) return url_origin_for_log(link);
    // A number after "tel:" stays out of the log, as only "tel:" is kept. The links launch_url
    // passes here without "://" begin with a direct prefix, so a colon is present.
    return link.substr(0, link.find(':') + 1);
}

tl::expected<void, std::string> open_alias_through_desktop(platform::DesktopOpener& opener, std::string_view alias,
                                                           const std::string& target) {
    if (auto opened = open_path(opener, target); !opened) return opened;
    log::info(kLauncherTarget, "voice_commands: launched alias \"{}\" via open_path", alias);
    return {};
}

// The first program that starts ends the search. If none does, the error names only the last one
// tried, so for "terminal" it reports xterm.
tl::expected<void, std::string> start_alias(platform::ProgramLauncher& programs, const ProgramAlias& alias) {
    std::string last_failure;
    for (const auto program : alias.programs) {
        const std::string name(program);
        auto started = programs.spawn(name, platform::ProgramLookup::SearchPath);
        if (started) {
            log::info(kLauncherTarget, "voice_commands: launched alias \"{}\" -> \"{}\"", alias.alias, name);
            return {};
        }
        last_failure = fmt::format("{}: could not be started (code {})", name, start_failure_code(started.error().system_error));
    }
    return tl::unexpected(
        fmt::format("voice_commands: all candidates for alias \"{}\" failed (last: {})", alias.alias, last_failure));
}

tl::expected<void, std::string> start_literal_path(platform::ProgramLauncher& programs, std::string_view target) {
    const std::string path(target);
    // Looking at the disk first gives a missing path its own message instead of a general spawn
    // error. A kind that cannot be read is reported as missing too.
    const auto kind = platform::file_system().kind(path);
    if (!kind || *kind == platform::FileKind::Missing) {
        return tl::unexpected(fmt::format("voice_commands: literal launch target \"{}\" does not exist on disk", path));
    }
    // LiteralPath asks for exactly this file, unlike the aliases, whose bare names are looked up
    // on the search path.
    auto started = programs.spawn(path, platform::ProgramLookup::LiteralPath);
    if (!started) {
        return tl::unexpected(fmt::format("voice_commands: spawn failed for \"{}\": {}", path, started.error().message));
    }
    log::info(kLauncherTarget, "voice_commands: launched literal path \"{}\"", path);
    return {};
}

}  // namespace

tl::expected<void, std::string> check_target_control_chars(std::string_view target) {
    for (const auto& ch : text::decode(target)) {
        const char32_t cp = ch.value;
        // Covers the C0 controls except tab, then DEL and the C1 range: a newline (U+000A) is
        // refused, a tab passes.
        const bool control = (cp < 0x20 && cp != 0x09) || (cp >= 0x7F && cp <= 0x9F);
        // Bytes that did not decode have no code point to judge and are passed over.
        if (ch.valid && control) {
            return tl::unexpected(fmt::format("voice_commands: target contains control character U+{:04X} at byte {} — refused",
                                              static_cast<std::uint32_t>(cp), ch.offset));
        }
    }
    return {};
}

// Codes up to 32 are failures, as with ShellExecute; 33 and above mean the target was opened.
ShellOpenResult shell_execute_open(platform::DesktopOpener& opener, const std::string& target) {
    const int code = opener.open(target);
    return ShellOpenResult{code <= 32, code};
}

std::string open_failure_text(int code, const std::string& target) {
    switch (code) {
        case platform::kOpenNoAssociation: return fmt::format("No program on this desktop opens {}", target);
        case platform::kOpenFileNotFound: return fmt::format("Not found: {}", target);
        case platform::kOpenAccessDenied: return fmt::format("Access denied: {}", target);
        default: return fmt::format("The desktop could not open {} (code {})", target, code);
    }
}

tl::expected<void, std::string> open_path(platform::DesktopOpener& opener, const std::string& target) {
    const auto result = shell_execute_open(opener, target);
    if (result.failed) return tl::unexpected(open_failure_text(result.code, target));
    return {};
}

tl::expected<void, std::string> launch_url(platform::DesktopOpener& opener, std::string_view target) {
    // The check sees the target before trimming, so a newline at the very end is refused rather
    // than cut off.
    if (auto checked = check_target_control_chars(target); !checked) return checked;
    const std::string trimmed(text::trim(target));
    // Only the copy for the test is lowered; the link that gets opened keeps its case, because
    // paths and queries can depend on it.
    if (auto refused = scheme_refusal(ascii_lower(trimmed))) return tl::unexpected(std::move(*refused));

    std::string link;
    bool direct = trimmed.find("://") != std::string::npos;
    for (std::string_view prefix : kDirectLinkPrefixes) direct = direct || starts_with_ignore_case(trimmed, prefix);
    link = direct ? trimmed : "https://" + trimmed;

    if (auto opened = open_path(opener, link); !opened) return opened;
    log::info(kLauncherTarget, "voice_commands: opened URL \"{}\"", link_for_log(link));
    return {};
}

// Aliases are compared exactly, without trimming or lowering, so "Word" is not the alias "word".
// They are tried before paths, so a bare alias name does not reach the disk check.
tl::expected<void, std::string> launch_app(platform::Platform& platform, std::string_view target) {
    if (auto checked = check_target_control_chars(target); !checked) return checked;
    if (target == kBrowserAlias) return open_alias_through_desktop(*platform.opener, target, std::string(kBrowserLink));
    if (target == kFileManagerAlias) {
        // The home folder in the file manager; without one the open fails as a missing path.
        const auto home = platform.known_folders->folders().home;
        return open_alias_through_desktop(*platform.opener, target, home ? home->string() : std::string());
    }
    for (const auto& alias : kProgramAliases) {
        if (alias.alias == target) return start_alias(*platform.programs, alias);
    }
    // Either kind of slash marks a path. A bare program name that is no alias is refused below
    // instead of being searched for.
    if (target.find_first_of("/\\") != std::string_view::npos) return start_literal_path(*platform.programs, target);
    return tl::unexpected(fmt::format(
        "voice_commands: unknown alias \"{}\" and target is not a path (no '/' or '\\\\')", target));
}

}  // namespace brimvale::engine::voice_commands
