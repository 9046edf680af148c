#include "engine/error_reporting/secret_redaction.hpp"

#include "credential_store.hpp"

#include <algorithm>

namespace brimvale::engine::error_reporting {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kSchemeMark = "://";

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == '`';
}

std::string replace_all(std::string text, std::string_view needle) {
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), kRedacted);
        at += kRedacted.size();
    }
    return text;
}

// "scheme://user:password@host" → "scheme://[redacted]@host", for every URL.
std::string redact_url_credentials(std::string text) {
    std::size_t from = 0;
    while ((from = text.find(kSchemeMark, from)) != std::string::npos) {
        const std::size_t start = from + kSchemeMark.size();
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            text.replace(start, at - start, kRedacted);
            end = start + kRedacted.size() + (end - at);
        }
        from = end;
    }
    return text;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> ordered;
    for (const auto& secret : secrets) {
        if (secret.size() >= kMinSecretLength) ordered.emplace_back(secret);
    }
    std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto secret : ordered) out = replace_all(std::move(out), secret);
    return redact_url_credentials(std::move(out));
}

std::vector<std::string> stored_secrets() {
    std::vector<std::string> out;
    for (const auto key : keyring::kSecretSettingKeys) {
        auto value = keyring::get_secret_setting(key);
        if (value.size() >= kMinSecretLength) out.push_back(std::move(value));
    }
    return out;
}

std::string redact_stored_secrets(std::string_view text) { return redact_secrets(text, stored_secrets()); }

}  // namespace brimvale::engine::error_reporting
