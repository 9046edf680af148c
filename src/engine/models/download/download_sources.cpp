/*
 * Turns a hub address into an ordered list of addresses to try, and walks such a list until an
 * attempt succeeds. download_candidates gets the mirror address from mirror_url_for;
 * try_sources_in_order knows the sources just by index, so the caller's callbacks map an index
 * back to an address.
 */
#include "engine/models/download/download_sources.hpp"

#include "engine/models/download/endpoints.hpp"
#include "settings/settings_cache.hpp"

namespace brimvale::engine::models::download {
namespace {

constexpr std::string_view kResolveSegment = "resolve/";

}  // namespace

std::optional<std::string> mirror_url_for(std::string_view url) {
    const auto& endpoints = download_endpoints();
    const std::string origin = endpoints.hub_base + "/";
    if (!url.starts_with(origin)) return std::nullopt;
    // For "<hub base>/o/n/resolve/main/f.bin" rest is "o/n/resolve/main/f.bin", first is 1 and
    // second is 3, so the remainder starts with "resolve/". An empty owner or name is turned down.
    const std::string_view rest = url.substr(origin.size());
    const auto first = rest.find('/');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    const auto second = rest.find('/', first + 1);
    if (second == std::string_view::npos || second == first + 1) return std::nullopt;
    const std::string_view remainder = rest.substr(second + 1);
    if (!remainder.starts_with(kResolveSegment)) return std::nullopt;
    return endpoints.mirror_base + "/" + std::string(rest);
}

std::vector<std::string> download_candidates(const std::string& url, std::string_view source) {
    auto mirror = mirror_url_for(url);
    // With equal hub and mirror bases both addresses match, and the same one would be tried twice.
    if (mirror && *mirror == url) mirror.reset();
    // Without a mirror address this falls through, and the result is the given address alone.
    if (source == "mirror" && mirror) return {*mirror, url};
    if (source == "huggingface") return {url};
    if (mirror) return {url, *mirror};
    return {url};
}

std::vector<std::string> download_candidates(const std::string& url) {
    return download_candidates(url, settings_cache::get_str("model_download_source", "auto"));
}

bool should_try_next_source(const AppError& error) {
    return error.code() != ErrorCode::Cancelled && error.kind() != AppErrorKind::InsufficientDiskSpace;
}

AppResult<void> try_sources_in_order(std::size_t count, const std::function<AttemptResult(std::size_t)>& attempt,
                                     const std::function<void(std::size_t)>& before_fallback) {
    for (std::size_t n = 0; n < count; ++n) {
        if (n > 0) before_fallback(n);
        auto result = attempt(n);
        if (result) return {};
        // Tested before the fall-back rule, because the slot would be just as taken for the next
        // source.
        if (result.error().slot_refused) return tl::unexpected(std::move(result.error().error));
        if (n + 1 < count && should_try_next_source(result.error().error)) continue;
        return tl::unexpected(std::move(result.error().error));
    }
    // Reached only when count is 0, since every pass through the loop body either continues to a
    // further source or returns.
    return tl::unexpected(AppError::engine("Download request failed: no source").with_code(ErrorCode::Network));
}

}  // namespace brimvale::engine::models::download
