/*
 * Searches the model hub for GGUF models, lists the model files of one repository and starts the
 * download of a chosen file. Search and listing both go through fetch_listing, which separates
 * three outcomes: a parsed array, a refusal by the hub that is passed to the caller as an ordinary
 * answer with an empty list, and an error. The array is then reduced to rows, with the labels
 * derived from file names alone. The download takes the repository and file name as parameters,
 * checks them afresh and relies on no earlier listing.
 */
#include "engine/api_engines/llm/hub_gguf.hpp"

#include "engine/http/http_common.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "engine/api_engines/llm/local_llm_commands.hpp"
#include "engine/models/download/download_client.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/format_size.hpp"
#include "engine/models/hub_client.hpp"
#include "engine/models/hub_names.hpp"
#include "engine/models/hub_search.hpp"
#include "engine/router/blocking_handler.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"
#include "json_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <variant>
#include <vector>

namespace brimvale::engine::api_engines::llm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace ut = text;

constexpr std::string_view kLicenseTagPrefix = "license:";
constexpr std::string_view kSplitMarker = "-of-";
constexpr std::string_view kBinExtension = ".bin";
constexpr std::string_view kGgmlFilePrefix = "ggml-";
constexpr std::array<std::string_view, 3> kFloatQuants = {"F16", "F32", "BF16"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string to_upper_ascii(std::string_view text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which bytes outside ASCII can be where char is signed.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string trimmed_param(const Json& params, std::string_view key) {
    // A missing parameter becomes an empty string, so the caller's name check has to turn it down.
    return std::string(ut::trim(router::param_str(params, key).value_or("")));
}

// `path` without a final `extension` written all in lower or all in upper case.
std::string_view stem_without(std::string_view path, std::string_view extension) {
    // "a.bin" and "a.BIN" both give "a", while the mixed "a.Bin" comes back whole. The result is a
    // view into `path` and must not outlive it.
    const std::string upper = to_upper_ascii(extension);
    if (path.ends_with(extension) || path.ends_with(upper)) return path.substr(0, path.size() - extension.size());
    return path;
}

// The texts one listing maps its failures to.
struct ListingTexts {
    // Both failure texts need one placeholder for the reason. They are formatted at run time, so
    // the compiler does not check this.
    std::string_view send_failed;
    std::string_view parse_failed;
    const char* list_key;
};

// The JSON array a listing answered, or the answer for a failing hub.
using Listing = std::variant<Json, Json>;

// GET `url` with the hub client: the parsed array (index 0), or the
// {"<list>": [], "error": "API returned <status>"} answer (index 1).
AppResult<Listing> fetch_listing(const std::string& url, const ListingTexts& texts) {
    auto client = models::build_hub_http_client();
    if (!client) return tl::unexpected(client.error());
    http::HttpRequest request;
    request.url = url;
    request.timeout = models::kHubRequestTimeout;
    const http::HttpSendResult sent = client->send(request, http::kMaxResponseBytes);
    // Without a response the send itself failed, and `error` is read on that assumption. This case
    // is coded Network, unlike an answer that arrived but cannot be used.
    if (!sent.response)
        return tl::unexpected(AppError::engine(fmt::format(fmt::runtime(texts.send_failed), sent.error->message))
                                  .with_code(ErrorCode::Network));
    const http::HttpResponse& response = *sent.response;
    if (response.status < 200 || response.status > 299) {
        // A refusal counts as success at this level: the caller returns this object as it stands,
        // under the list name its own readers expect. Both alternatives have the type Json, so
        // they can be told apart by index only and std::get by type would not compile.
        return Listing(std::in_place_index<1>, Json{{texts.list_key, Json::array()},
                                                    {"error", "API returned " + models::download::http_status_text(
                                                                                    response.status)}});
    }
    auto body = http::read_body_capped(response, request);
    if (!body) return tl::unexpected(body.error());
    std::string why;
    Json parsed;
    if (auto read = parse_json_text(*body, "brimvale_lib::engine::api_engines::llm::hub_gguf"); !read) {
        why = read.error();
    } else {
        parsed = std::move(*read);
        // Valid JSON of another kind, such as an object, is treated like unreadable text, so the
        // callers can loop over the result without checking it.
        if (!parsed.is_array()) why = "expected a JSON array";
    }
    if (!why.empty()) return tl::unexpected(AppError::engine(fmt::format(fmt::runtime(texts.parse_failed), why)));
    return Listing(std::in_place_index<0>, std::move(parsed));
}

std::string license_of(const Json& element) {
    if (!element.is_object()) return std::string(kNoLicense);
    const auto tags = element.find("tags");
    if (tags == element.end() || !tags->is_array()) return std::string(kNoLicense);
    for (const auto& tag : *tags) {
        if (!tag.is_string()) continue;
        const auto& text = tag.get_ref<const std::string&>();
        // The first matching tag wins: "license:mit" gives "mit". Tags that are not strings are
        // skipped and do not end the search.
        if (text.starts_with(kLicenseTagPrefix)) return text.substr(kLicenseTagPrefix.size());
    }
    return std::string(kNoLicense);
}

std::uint64_t size_of(const Json& element) {
    const auto it = element.find("size");
    // A missing, fractional or negative size becomes 0, meaning unknown. The library calls both
    // signed and unsigned values integers, so the unsigned case is read separately to keep large
    // values intact.
    if (it == element.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

bool is_split_model_part(std::string_view path) {
    // A marker that fails the test does not end the search, since a name may contain an earlier
    // "-of-" that belongs to its title.
    for (auto at = path.find(kSplitMarker); at != std::string_view::npos; at = path.find(kSplitMarker, at + 1)) {
        const std::size_t after = at + kSplitMarker.size();
        if (after >= path.size() || !is_digit(path[after])) continue;
        std::size_t digits_start = at;
        while (digits_start > 0 && is_digit(path[digits_start - 1])) --digits_start;
        // Digits are needed on both sides, with a dash before the first group.
        // "m-00001-of-00003.gguf" passes: the walk back from the marker covers 00001 and stops at
        // the dash. "best-of-3.gguf" has no digits before the marker and is kept as a normal file.
        if (digits_start < at && digits_start > 0 && path[digits_start - 1] == '-') return true;
    }
    return false;
}

std::string gguf_quant_label(std::string_view path) {
    const std::string_view stem = stem_without(path, models::kGgufExtension);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last piece is closed too. An underscore does
    // not separate, which keeps a label such as Q4_K_M in one piece.
    for (std::size_t i = 0; i <= stem.size(); ++i) {
        if (i == stem.size() || stem[i] == '-' || stem[i] == '.') {
            pieces.push_back(stem.substr(start, i - start));
            start = i + 1;
        }
    }
    // Searched from the end, where the label usually stands: "Qwen2-7B-q8_0.gguf" gives "Q8_0",
    // while a search from the front would stop at "QWEN2".
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        const std::string upper = to_upper_ascii(*it);
        const bool quant_like = upper.starts_with("Q") || upper.starts_with("IQ") ||
                                std::find(kFloatQuants.begin(), kFloatQuants.end(), upper) != kFloatQuants.end();
        // The digit requirement keeps plain words out. In "Qwen-7B.gguf" neither "7B" nor "QWEN"
        // qualifies, so the whole stem "Qwen-7B" is returned in its own case.
        if (quant_like && std::any_of(upper.begin(), upper.end(), is_digit)) return upper;
    }
    return std::string(stem);
}

std::string bin_model_label(std::string_view path) {
    std::string_view stem = stem_without(path, kBinExtension);
    // "ggml-base.en.bin" becomes "base.en"; a name without the prefix loses just its extension.
    if (stem.size() >= kGgmlFilePrefix.size() && stem.starts_with(kGgmlFilePrefix))
        stem.remove_prefix(kGgmlFilePrefix.size());
    return std::string(stem);
}

AppResult<Json> search_hf_gguf(const Json& params) {
    const auto query_param = router::optional_str(params, "query");
    if (!query_param) return tl::unexpected(query_param.error());
    const std::string query(ut::trim(query_param->value_or("")));
    const auto limit_param = router::optional_count(params, "limit");
    if (!limit_param) return tl::unexpected(limit_param.error());
    // A larger limit is reduced to the maximum without an error.
    const std::uint64_t limit = std::min(limit_param->value_or(kDefaultGgufSearchLimit), kMaxGgufSearchLimit);
    const auto sort_given = router::optional_str(params, "sort");
    if (!sort_given) return tl::unexpected(sort_given.error());
    const std::string sort_param = sort_given->value_or("");
    // Only known sort names get into the URL, where the value is inserted without encoding.
    // Anything else sorts by downloads.
    const std::string sort = sort_param == "likes" || sort_param == "lastModified" ? sort_param : "downloads";
    // Too short a query gives an empty list without asking the hub. The length is in bytes, so a
    // Cyrillic letter counts as two. The parameters are checked first, so a mistyped limit is an
    // error even here.
    if (query.size() < kMinGgufQueryBytes) return Json{{"models", Json::array()}};

    const std::string url =
        fmt::format("{}/api/models?search={}&filter=gguf&sort={}&direction=-1&limit={}",
                    models::download::download_endpoints().hub_base, models::url_encode_query(query), sort, limit);
    auto listing = fetch_listing(url, {"HuggingFace search failed: {}", "Failed to parse HF response: {}", "models"});
    if (!listing) return tl::unexpected(listing.error());
    if (listing->index() == 1) return std::get<1>(std::move(*listing));

    Json models = Json::array();
    for (const auto& element : std::get<0>(*listing)) {
        Json row = models::hub_model_to_json(element, license_of(element), "GGUF", "", "");
        // These results name the languages key in the plural.
        row.erase("language");
        row["languages"] = "";
        models.push_back(std::move(row));
    }
    return Json{{"models", std::move(models)}};
}

AppResult<Json> list_hf_files(const Json& params) {
    const std::string repo = trimmed_param(params, "repo");
    // Must come before the URL is built, as the id is inserted there without encoding.
    if (!models::is_valid_repo_id(repo)) return tl::unexpected(AppError::command("Invalid repo id"));
    const auto ext_given = router::optional_str(params, "ext");
    if (!ext_given) return tl::unexpected(ext_given.error());
    const std::string ext_param = ext_given->value_or("");
    // Only the exact forms "bin" and ".bin" choose that kind. A missing or unknown value lists
    // GGUF files.
    const bool bin = ext_param == "bin" || ext_param == kBinExtension;
    const std::string_view ext = bin ? kBinExtension : models::kGgufExtension;

    const std::string url = fmt::format("{}/api/models/{}/tree/main?recursive=true",
                                        models::download::download_endpoints().hub_base, repo);
    auto listing = fetch_listing(url, {"HuggingFace file list failed: {}", "Failed to parse HF tree: {}", "files"});
    if (!listing) return tl::unexpected(listing.error());
    if (listing->index() == 1) return std::get<1>(std::move(*listing));

    std::vector<Json> files;
    for (const auto& element : std::get<0>(*listing)) {
        if (!element.is_object()) continue;
        const auto path_it = element.find("path");
        if (path_it == element.end() || !path_it->is_string()) continue;
        const auto& path = path_it->get_ref<const std::string&>();
        // The extension is compared in lower case, so "A.GGUF" is listed too. Files in subfolders
        // are left out, and so are parts of a split model, because one part alone is not a usable
        // model.
        if (!ut::to_lower_ascii(path).ends_with(ext) || path.find('/') != std::string::npos ||
            is_split_model_part(path))
            continue;
        const std::uint64_t size = size_of(element);
        files.push_back(Json{{"file", path},
                             {"quant", bin ? bin_model_label(path) : gguf_quant_label(path)},
                             {"size_bytes", size},
                             {"size_str", models::format_size(size)}});
    }
    // Smallest first, which puts files of unknown size, counted as 0, at the top. The stable sort
    // leaves files of equal size in the hub's order.
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
        return a["size_bytes"].get<std::uint64_t>() < b["size_bytes"].get<std::uint64_t>();
    });
    return Json{{"files", Json(std::move(files))}};
}

AppResult<Json> download_hf_gguf(const Json& params) {
    const std::string repo = trimmed_param(params, "repo");
    const std::string file = trimmed_param(params, "file");
    if (!models::is_valid_repo_id(repo)) return tl::unexpected(AppError::command("Invalid repo id"));
    // Both names are checked before either is used for the local path or the download address.
    if (!models::is_safe_model_file_name(file, models::kGgufExtension))
        return tl::unexpected(AppError::command("Invalid GGUF filename"));
    const auto path = models::local_llm_file_path(file);
    if (!path) return tl::unexpected(AppError::engine(path.error()));
    std::error_code ec;
    // With the error_code overload a failing lookup does not throw; it counts as "not there" and
    // the download goes ahead. A file that exists is accepted by its name alone, without comparing
    // size or content.
    if (fs::is_regular_file(*path, ec))
        return Json{{"status", "already_downloaded"}, {"model_id", file}, {"path", path->string()}};
    spawn_local_llm_download(file, models::download::hub_file_url(repo, file), *path);
    // Built without looking at any outcome of the download, so "downloading" says that it was
    // requested and not that it succeeded.
    return Json{{"status", "downloading"}, {"model_id", file}, {"path", path->string()}};
}

void register_hub_gguf_commands(router::EngineHandlers& handlers) {
    using router::EngineCommand;
    // The search and the file list wait for the hub's answer inside the call, which is why these
    // handlers belong on the blocking pool.
    handlers.add(EngineCommand::SearchHfGguf, router::on_blocking_pool(search_hf_gguf));
    handlers.add(EngineCommand::ListHfFiles, router::on_blocking_pool(list_hf_files));
    handlers.add(EngineCommand::DownloadHfGguf, router::on_blocking_pool(download_hf_gguf));
}

}  // namespace brimvale::engine::api_engines::llm
