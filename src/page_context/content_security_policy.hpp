#pragma once
// The content security policy of the interface's pages, and the form it takes
// on one served page: the script hashes appended to `script-src` and a fresh
// nonce for each nonce-marked inline script.

#include "page_context/asset_bundle.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::page_context {

// Origins of the two recognition services the pages may connect to: scheme
// and host of each API, no path.
inline constexpr std::string_view kOpenAiApiOrigin = "https://api.openai.com";
inline constexpr std::string_view kYandexSpeechApiOrigin = "https://stt.api.cloud.yandex.net";
// The shell's own scheme, as a `connect-src` source.
inline constexpr std::string_view kShellSchemeSource = "brimvale:";

// Marks an inline script element's nonce in a page: `nonce="<placeholder>"`.
// Each served copy of the page gets a fresh nonce in its place.
inline constexpr std::string_view kScriptNoncePlaceholder = "__BRIMVALE_SCRIPT_NONCE__";

// The stored policy: default-src, script-src, style-src, img-src, font-src,
// media-src, connect-src, frame-src, object-src, joined by "; ", one blank
// between a directive's name and each source, no trailing semicolon.
std::string content_security_policy();

struct ServedPage {
    std::string policy;  // the Content-Security-Policy header value
    std::string html;    // the page with its nonce placeholders filled
};

// Builds the policy of one served page from `policy`: every script hash is
// added to `script-src` and every script-nonce placeholder in `html` is
// replaced by one nonce from `make_nonce`, which is then added to
// `script-src` as 'nonce-<nonce>'. Style hashes and nonces are never added:
// any of them would make browsers ignore `style-src`'s 'unsafe-inline' and
// refuse every style attribute the pages set.
ServedPage serve_page_under_policy(std::string_view policy, std::span<const CspHash> hashes, std::string html,
                                   const std::function<std::string()>& make_nonce);

// A fresh nonce for the page policy: 128 random bits, written as 32
// lower-case hexadecimal digits.
std::string random_nonce();

}  // namespace brimvale::page_context
