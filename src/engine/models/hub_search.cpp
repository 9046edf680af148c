/*
 * Turns a validated set of search parameters into one HTTP request to the model hub and reshapes
 * the JSON array that comes back into result objects. Parameters are read first, then the URL is
 * built, the request is sent, and the status, the body and the parsed JSON are checked in that
 * order, each stage returning early on failure. The helpers in the unnamed namespace read single
 * members tolerantly, so an odd hit gives defaults instead of failing the whole search. No state
 * is kept between calls.
 */
#include "engine/models/hub_search.hpp"

#include "engine/models/download/download_client.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/hub_client.hpp"
#include "engine/router/params.hpp"
#include "json_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brimvale::engine::models {
namespace {

// A string member of a hub answer, else `fallback`.
std::string text_or(const Json& object, const char* key, std::string fallback = {}) {
    // nlohmann's `find` gives `end()` on a value that is not an object, but the early return also
    // covers hits that are plain strings or numbers without any lookup. A member of the wrong type
    // counts as absent.
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Floating-point, textual and negative counts all become 0, so the result is always an unsigned
// integer.
std::uint64_t count_or_zero(const Json& hit, const char* key) {
    if (!hit.is_object()) return 0;
    const auto it = hit.find(key);
    if (it == hit.end() || !it->is_number_integer()) return 0;
    // `is_number_integer` is true for signed and unsigned values alike. The unsigned branch comes
    // first because a count above the `int64_t` maximum would not survive the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "id" is looked up only when "modelId" is missing altogether. A "modelId" that is present but not
// a string gives an empty id and does not fall back.
std::string hit_model_id(const Json& hit) {
    if (!hit.is_object()) return {};
    auto it = hit.find("modelId");
    if (it == hit.end()) it = hit.find("id");
    return it != hit.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The filter decides before the id does: filter "GGML" labels each hit GGML, whatever its name.
// Otherwise "owner/faster-whisper-small" gives "CT2" and "owner/whisper-small" gives "Unknown".
// The returned views point at string literals, so they stay valid after the call.
std::string_view format_of(const std::string& model_id, const std::string& filter) {
    if (lower_ascii(filter) == "ggml") return "GGML";
    const std::string id = lower_ascii(model_id);
    if (id.find("ct2") != std::string::npos || id.find("faster") != std::string::npos) return "CT2";
    return "Unknown";
}

}  // namespace

// For "owner/tiny" the name is "tiny" and the fallback author is "owner". An id without a slash
// serves as both, since `substr(0, npos)` keeps the whole text.
Json hub_model_to_json(const Json& hit, std::string_view license_name, std::string_view format_type,
                       std::string_view language, std::string_view size_str) {
    const std::string model_id = hit_model_id(hit);
    const auto last_slash = model_id.rfind('/');
    const std::string name = last_slash == std::string::npos ? model_id : model_id.substr(last_slash + 1);
    std::string author = text_or(hit, "author", model_id.substr(0, model_id.find('/')));
    Json tags = Json::array();
    if (hit.is_object()) {
        if (const auto it = hit.find("tags"); it != hit.end() && it->is_array()) {
            // Entries that are not strings are dropped, so the "tags" array holds strings only.
            for (const auto& tag : *it)
                if (tag.is_string()) tags.push_back(tag);
        }
    }
    return Json{{"model_id", model_id},
                {"name", name},
                {"author", std::move(author)},
                {"downloads", count_or_zero(hit, "downloads")},
                {"likes", count_or_zero(hit, "likes")},
                {"tags", std::move(tags)},
                {"size_str", size_str},
                {"size_bytes", 0},
                {"language", language},
                {"format_type", format_type},
                {"description", ""},
                {"license_name", license_name},
                {"last_modified", text_or(hit, "lastModified")}};
}

// All four parameters are read before anything else, so a malformed one is an error even when the
// query is too short to search.
AppResult<Json> search_models(const Json& params) {
    const auto query_param = router::optional_str(params, "query");
    if (!query_param) return tl::unexpected(query_param.error());
    const auto type_param = router::optional_str(params, "filter_type");
    if (!type_param) return tl::unexpected(type_param.error());
    const auto filter_param = router::optional_str(params, "filter");
    if (!filter_param) return tl::unexpected(filter_param.error());
    const auto limit_param = router::optional_count(params, "limit");
    if (!limit_param) return tl::unexpected(limit_param.error());
    const std::string query = query_param->value_or("");
    const std::string filter_type = type_param->value_or("");
    std::string filter = filter_param->value_or("");
    // Only letters and digits stay in the filter, which is why it can be appended to the URL below
    // without encoding. The format guess uses this reduced text too.
    std::erase_if(filter, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    const std::uint64_t limit = limit_param->value_or(kDefaultHubSearchLimit);
    // The length is counted in bytes, not characters: one Cyrillic letter in UTF-8 is two bytes
    // and passes, one Latin letter does not. A short query gives an empty list and sends no
    // request.
    if (query.size() < kMinHubQueryBytes) return Json{{"models", Json::array()}};

    std::string url = fmt::format("{}/api/models?search={}&sort=downloads&direction=-1&limit={}&full=true",
                                  download::download_endpoints().hub_base, url_encode_query(query + " " + filter_type),
                                  limit);
    if (!filter.empty()) url += "&filter=" + filter;

    auto client = build_hub_http_client();
    if (!client) return tl::unexpected(client.error());
    http::HttpRequest request;
    request.url = url;
    request.timeout = kHubRequestTimeout;
    const auto sent = client->send(request, kHubSearchBodyCap);
    if (!sent.response)
        return tl::unexpected(
            AppError::engine("HuggingFace API request failed: " + sent.error->message).with_code(ErrorCode::Network));
    const auto& response = *sent.response;
    // An HTTP error status is a successful result with an empty list and an "error" text, unlike a
    // failed connection. It is tested before the body, so the status is reported even if the body
    // could not be read.
    if (response.status < 200 || response.status > 299)
        return Json{{"models", Json::array()}, {"error", "API returned " + download::http_status_text(response.status)}};

    // The body may be incomplete here, so it must not reach the parser. The cap of 32 << 20
    // appears in the message as 33554432 bytes.
    if (response.body_error) {
        const std::string why = std::holds_alternative<http::BodyTooLarge>(*response.body_error)
                                    ? fmt::format("body larger than {} bytes", kHubSearchBodyCap)
                                    : std::get<http::BodyReadFailed>(*response.body_error).message;
        return tl::unexpected(
            AppError::engine("Failed to parse HuggingFace response: " + why).with_code(ErrorCode::Service));
    }
    auto parsed = parse_json_text(response.body, "brimvale_lib::engine::models::hub_search");
    if (!parsed) {
        return tl::unexpected(
            AppError::engine("Failed to parse HuggingFace response: " + parsed.error()).with_code(ErrorCode::Service));
    }
    Json hits = std::move(*parsed);
    // Valid JSON of another shape, such as an object, is a service error and not an empty result.
    if (!hits.is_array())
        return tl::unexpected(AppError::engine("Failed to parse HuggingFace response: expected a JSON array")
                                  .with_code(ErrorCode::Service));

    Json models = Json::array();
    for (const auto& hit : hits)
        models.push_back(hub_model_to_json(hit, "Unknown", format_of(hit_model_id(hit), filter), "Multi", "Unknown"));
    return Json{{"models", std::move(models)}};
}

}  // namespace brimvale::engine::models
