#pragma once
// The parameter readers of the history commands: the engine command readers,
// plus the page size, which is kept as an unsigned 32-bit count.

#include "app_error.hpp"
#include "engine/router/params.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace brimvale::engine::history {

using router::param_bool;
using router::param_count;
using router::param_id;
using router::param_str;

// A non-negative JSON integer that fits 32 bits; anything else is absent.
inline std::optional<std::uint32_t> param_limit(const router::Json& params, std::string_view key) {
    const auto count = param_count(params, key);
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*count);
}

// The entry id every single-entry command requires: Command error "Missing
// 'id' parameter" unless it is a JSON integer in the signed 64-bit range.
inline AppResult<std::int64_t> required_id(const router::Json& params) {
    if (auto id = param_id(params, "id")) return *id;
    return tl::unexpected(AppError::command("Missing 'id' parameter"));
}

}  // namespace brimvale::engine::history
