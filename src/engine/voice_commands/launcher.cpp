#include "engine/voice_commands/launcher.hpp"

#include "engine/unicode_text.hpp"
#include "log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <array>

namespace brimvale::engine::voice_commands {
namespace {

constexpr auto kLauncherTarget = "brimvale_lib::engine::voice_commands::launcher";

// Links with these prefixes are opened as they are, without "https://".
constexpr std::array<std::string_view, 5> kDirectLinkPrefixes = {"mailto:", "tel:", "sms:", "callto:", "skype:"};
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

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && unicode_text::equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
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
    if (!before_slash.empty()) {
        bool digits = true;
        for (char c : before_slash) digits = digits && is_ascii_digit(c);
        if (digits) return std::nullopt;
    }
    if (rest.starts_with("//")) return std::nullopt;  // an application protocol
    return refusal(scheme);
}

}  // namespace

tl::expected<void, std::string> check_target_control_chars(std::string_view target) {
    for (const auto& ch : unicode_text::decode(target)) {
        const char32_t cp = ch.value;
        const bool control = (cp < 0x20 && cp != 0x09) || (cp >= 0x7F && cp <= 0x9F);
        if (ch.valid && control) {
            return tl::unexpected(fmt::format("voice_commands: target contains control character U+{:04X} at byte {} — refused",
                                              static_cast<std::uint32_t>(cp), ch.offset));
        }
    }
    return {};
}

ShellOpenResult shell_execute_open(const std::string& target) {
    const int code = platform::current_platform().opener->open(target);
    return ShellOpenResult{code <= 32, code};
}

tl::expected<void, std::string> open_path(const std::string& target) {
    const auto result = shell_execute_open(target);
    if (result.failed) return tl::unexpected(fmt::format("ShellExecuteW failed (code {}) for path: {}", result.code, target));
    return {};
}

tl::expected<void, std::string> launch_url(std::string_view target) {
    if (auto checked = check_target_control_chars(target); !checked) return checked;
    const std::string trimmed(unicode_text::trim(target));
    if (auto refused = scheme_refusal(ascii_lower(trimmed))) return tl::unexpected(std::move(*refused));

    std::string link;
    bool direct = trimmed.find("://") != std::string::npos;
    for (std::string_view prefix : kDirectLinkPrefixes) direct = direct || starts_with_ignore_case(trimmed, prefix);
    link = direct ? trimmed : "https://" + trimmed;

    if (auto opened = open_path(link); !opened) return opened;
    log::info(kLauncherTarget, "voice_commands: opened URL \"{}\"", link);
    return {};
}

}  // namespace brimvale::engine::voice_commands
