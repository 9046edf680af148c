/*
 * Builds the fixed content security policy and adapts it to each page served.
 * serve_page_under_policy splits the policy text into directives, adds the script hashes and, if
 * the page has nonce placeholders, one nonce, then joins the directives into text again. The nonce
 * in the returned HTML and the one in the returned policy belong together, so the two must be sent
 * as a pair.
 */
#include "page_context/content_security_policy.hpp"

#include "reporting/panic_hook.hpp"

#include <openssl/rand.h>

#include <array>
#include <utility>
#include <vector>

namespace brimvale::page_context {
namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::string_view kScriptSrc = "script-src";

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    // When no ';' is left, end becomes policy.size() and start moves one past it, which ends the
    // loop. Empty parts, as after a trailing ';', yield no name and are dropped.
    while (start <= policy.size()) {
        const auto end = std::min(policy.find(';', start), policy.size());
        std::string_view part = policy.substr(start, end - start);
        Directive directive;
        std::size_t pos = 0;
        while (pos < part.size()) {
            const auto word_start = part.find_first_not_of(" \t", pos);
            if (word_start == std::string_view::npos) break;
            const auto word_end = std::min(part.find_first_of(" \t", word_start), part.size());
            const std::string word(part.substr(word_start, word_end - word_start));
            if (directive.name.empty()) {
                directive.name = word;
            } else {
                directive.sources.push_back(word);
            }
            pos = word_end;
        }
        if (!directive.name.empty()) directives.push_back(std::move(directive));
        start = end + 1;
    }
    return directives;
}

std::string join_policy(const std::vector<Directive>& directives) {
    std::string text;
    for (const auto& directive : directives) {
        if (!text.empty()) text += "; ";
        text += directive.name;
        for (const auto& source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

// Appends the directive when the policy lacks it. The reference is good only until the vector
// grows again, so callers use it at once.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
    for (auto& directive : directives) {
        if (directive.name == name) return directive;
    }
    directives.push_back(Directive{std::string(name), {}});
    return directives.back();
}

}  // namespace

std::string content_security_policy() {
    const std::vector<Directive> directives{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'", "data:"}},
        // Recordings play from blob: addresses in the history page.
        {"media-src", {"'self'", "blob:"}},
        {"connect-src",
         {"'self'", "ipc:", std::string(kShellSchemeSource), std::string(kOpenAiApiOrigin),
          std::string(kYandexSpeechApiOrigin)}},
        {"frame-src", {"'none'"}},
        {"object-src", {"'none'"}},
    };
    return join_policy(directives);
}

ServedPage serve_page_under_policy(std::string_view policy, std::span<const CspHash> hashes, std::string html,
                                   const std::function<std::string()>& make_nonce) {
    auto directives = parse_policy(policy);
    for (const auto& hash : hashes) {
        // Style hashes are skipped. Under the CSP standard, a hash in style-src makes browsers
        // ignore the 'unsafe-inline' that the policy grants there.
        if (hash.kind == CspHashKind::Script) directive_named(directives, kScriptSrc).sources.push_back(hash.expression);
    }
    if (html.find(kScriptNoncePlaceholder) != std::string::npos) {
        // Called once per page, so all placeholders share the value that goes into script-src. A
        // page without placeholders gets no nonce in its policy.
        const std::string nonce = make_nonce();
        // The search resumes after the inserted nonce, so replaced text is not scanned again.
        for (auto pos = html.find(kScriptNoncePlaceholder); pos != std::string::npos;
             pos = html.find(kScriptNoncePlaceholder, pos + nonce.size())) {
            html.replace(pos, kScriptNoncePlaceholder.size(), nonce);
        }
        directive_named(directives, kScriptSrc).sources.push_back("'nonce-" + nonce + "'");
    }
    return ServedPage{join_policy(directives), std::move(html)};
}

std::string random_nonce() {
    std::array<unsigned char, kNonceBytes> bytes{};
    // Without random bytes a nonce would be guessable; nothing sane is left.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        reporting::panic("no random bytes for a page nonce");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string nonce;
    nonce.reserve(bytes.size() * 2);
    // Each byte gives two digits, high half first: 0x3f becomes "3f", and 16 bytes make 32
    // characters. Hex digits need no escaping in an HTML attribute or in the policy.
    for (const auto byte : bytes) {
        nonce += kHex[byte >> 4];
        nonce += kHex[byte & 0x0f];
    }
    return nonce;
}

}  // namespace brimvale::page_context
