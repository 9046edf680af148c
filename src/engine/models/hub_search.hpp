#pragma once
// The model hub search: one listing request per call, each hit turned into a
// result object with its format guessed from the repository id. Nothing is
// stored.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::engine::models {

using Json = nlohmann::json;

inline constexpr std::uint64_t kDefaultHubSearchLimit = 15;
inline constexpr std::size_t kMinHubQueryBytes = 2;
// The listing's body is read up to this size; a larger answer is an error.
inline constexpr std::uint64_t kHubSearchBodyCap = 32ull << 20;

// One hit as the interface shows it, with the given fixed values.
Json hub_model_to_json(const Json& hit, std::string_view license_name, std::string_view format_type,
                       std::string_view language, std::string_view size_str);

// {"query", "filter_type", "filter", "limit"} → {"models": [...]} or
// {"models": [], "error": "API returned <code> <reason>"}. Blocking.
AppResult<Json> search_models(const Json& params);

}  // namespace brimvale::engine::models
