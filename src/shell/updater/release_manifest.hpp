#pragma once
// The update manifest the updater fetches: the offered version, its notes and
// publication date, and the package address and signature of this platform.
// Package addresses are taken only from a manifest whose version is a
// semantic version and only when they use https.

#include "page_context/semantic_version.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brimvale::shell::updater {

// The key of this build's entry in the manifest's "platforms" object.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

inline constexpr std::string_view kInvalidReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kInvalidPubDatePrefix = "invalid value for `pub_date`: ";

struct ReleaseManifest {
    page_context::SemanticVersion version;
    std::string version_text;  // as the manifest wrote it, a leading "v" removed
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // https only
    std::string signature;  // base64 of a minisign signature file
};

// Nothing when `text` is an RFC 3339 date-time; else why not.
std::optional<std::string> date_time_problem(std::string_view text);

// Reads the manifest `body` and picks the entry for `target`.
tl::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body,
                                                                  std::string_view target = kUpdaterTarget);

}  // namespace brimvale::shell::updater
