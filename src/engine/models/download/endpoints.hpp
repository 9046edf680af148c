#pragma once
// Where model files come from: the model hub (its base, host and short
// domain), the maker's mirror, the cloud metadata host names the redirect
// policy refuses, and, for automated runs only, the resolve list and the
// trusted CA file. Every model, search and LLM download reads them here.
// Built once from the built-in values and the automated-run test knobs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/http_common.hpp"

namespace brimvale::engine::models::download {

inline constexpr std::string_view kDefaultHubBase = "https://huggingface.co";
inline constexpr std::string_view kDefaultHubShortDomain = "hf.co";
inline constexpr std::string_view kDefaultMirrorBase = "https://mirror.brimvale.app/models";

struct DownloadEndpoints {
    std::string hub_base;          // https origin, no trailing "/"
    std::string hub_host;
    std::string hub_short_domain;  // files are served from its subdomains
    std::string mirror_base;       // https URL ending in "/models"
    std::string mirror_host;
    std::vector<std::string> metadata_hosts;  // single-label and fully qualified
    // Automated runs only: curl resolve entries ("host:port:address") and a
    // PEM file trusted in place of the system store.
    std::vector<std::string> resolve;
    std::optional<std::filesystem::path> ca_file;
};

// Builds the endpoints from the given values (hosts derived from the bases).
DownloadEndpoints make_download_endpoints(std::string hub_base, std::string hub_short_domain,
                                          std::string mirror_base);

const DownloadEndpoints& download_endpoints();
// Tests: replaces the endpoints (nothing: back to the built-in values and knobs).
void set_download_endpoints_for_testing(std::optional<DownloadEndpoints> endpoints);

// Each path segment percent-encoded: every byte but the unreserved
// characters of RFC 3986 becomes %XX; "/" separates segments and stays.
std::string encode_url_path(std::string_view path);

// "<hub base>/<repo>/resolve/main/<file>", repo and file through
// encode_url_path (a "#", "?", "%" or space in a file name stays in the path).
std::string hub_file_url(std::string_view repo, std::string_view file);
// A file address on the built-in hub re-pointed at the configured hub base;
// any other address unchanged.
std::string rebase_hub_url(std::string_view url);

// The scheme and host of an absolute URL (host without brackets or port).
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> url_parts(const std::string& url);
// Log lines name a download's address by the HTTP layer's reduced origin.
using http::url_origin_for_log;

}  // namespace brimvale::engine::models::download
