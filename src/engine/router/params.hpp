#pragma once
// Reading engine-command parameters. Every parameter is looked up by key in
// the parameter object; when the value is not an object every key counts as
// absent, and a key whose JSON type is not the one asked for counts as absent
// too. The readers look at the value in place and never copy the object.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::router {

using Json = nlohmann::json;

// The member `key`, or nullptr when `params` is not an object or lacks it.
const Json* param(const Json& params, std::string_view key);

std::optional<std::string> param_str(const Json& params, std::string_view key);
std::optional<bool> param_bool(const Json& params, std::string_view key);
// Counts, limits and durations: only a non-negative JSON integer is taken;
// negative numbers, fractions and numbers written as strings are absent.
std::optional<std::uint64_t> param_count(const Json& params, std::string_view key);
// History ids: a JSON integer in the signed 64-bit range.
std::optional<std::int64_t> param_id(const Json& params, std::string_view key);

}  // namespace brimvale::engine::router
