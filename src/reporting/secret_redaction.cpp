/*
 * Removes secrets from a text in two stages: first exact matches of known values, then the
 * credentials inside anything shaped like a URL. The known values come from the caller or, through
 * `stored_secrets`, from the credential store, which is read again on each call, so a changed key
 * counts at once.
 */
#include "reporting/secret_redaction.hpp"

#include "credentials/credential_store.hpp"
#include "settings/url_credentials.hpp"

#include <algorithm>
#include <cctype>

namespace brimvale::reporting {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr char kSchemeMark = ':';

// A URL in free text ends at white space, a quotation mark or an angle bracket.
bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The needle must not be empty, or the search would match forever; the caller passes only values
// of kMinSecretLength or more. Searching resumes after the placeholder, so inserted text is not
// matched again for the same needle.
std::string replace_all(std::string text, std::string_view needle) {
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), kRedacted);
        at += kRedacted.size();
    }
    return text;
}

// Every "scheme://…" URL of the text (also "scheme:/…" and "scheme:\…")
// masked as URL settings are: its user information, its query and fragment
// values and its path-borne secrets become "[redacted]".
std::string redact_url_credentials(std::string text) {
    std::size_t from = 0;
    while ((from = text.find(kSchemeMark, from)) != std::string::npos) {
        // A drive path such as "C:\dir" passes this test as well and is masked as a URL with the
        // scheme "C".
        if (from + 1 >= text.size() || (text[from + 1] != '/' && text[from + 1] != '\\')) {
            ++from;
            continue;
        }
        std::size_t start = from;
        while (start > 0 && is_scheme_char(text[start - 1])) --start;
        // No scheme character stands before the colon, so this is not a URL.
        if (start == from) {
            ++from;
            continue;
        }
        std::size_t end = from + 1;
        while (end < text.size() && !ends_url(text[end])) ++end;
        const std::string masked = url_credentials::mask_url_credentials(
            std::string_view(text).substr(start, end - start), kRedacted);
        text.replace(start, end - start, masked);
        // The masked text may differ in length, so the position is computed from it; colons inside
        // it are not examined again.
        from = start + masked.size();
    }
    return text;
}

}  // namespace

std::string redact_secret_values(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> ordered;
    for (const auto& secret : secrets) {
        if (secret.size() >= kMinSecretLength) ordered.emplace_back(secret);
    }
    // With "abcdefgh" and "abcdefghij", the shorter one first would leave "[redacted]ij" behind.
    std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto secret : ordered) out = replace_all(std::move(out), secret);
    return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    // Known values go first, while the text is unchanged: masking could rewrite part of a value
    // that itself contains a URL, and the exact search would then miss it.
    return redact_url_credentials(redact_secret_values(text, secrets));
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

}  // namespace brimvale::reporting
