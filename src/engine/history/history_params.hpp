#pragma once
// The parameter readers of the history commands: the engine command readers,
// plus the page size, which is kept as an unsigned 32-bit count.

#include "errors/app_error.hpp"
#include "engine/router/params.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace brimvale::engine::history {

using router::optional_bool;
using router::optional_int;
using router::optional_str;
using router::param_id;
using router::param_str;

// An optional count kept as an unsigned 32-bit number: nothing when absent;
// the invalid-argument error when not a number or a number that is negative,
// fractional or beyond 32 bits.
inline AppResult<std::optional<std::uint32_t>> optional_limit(const router::Json& params, std::string_view key) {
    const auto count = router::optional_count(params, key);
    if (!count) return tl::unexpected(count.error());
    if (!*count) return std::nullopt;
    if (**count > std::numeric_limits<std::uint32_t>::max()) {
        return tl::unexpected(router::invalid_param(key, "a non-negative integer of at most 4294967295"));
    }
    return static_cast<std::uint32_t>(**count);
}

// The entry id every single-entry command requires: Command error "Missing
// 'id' parameter" unless it is a JSON integer in the signed 64-bit range.
inline AppResult<std::int64_t> required_id(const router::Json& params) {
    if (auto id = param_id(params, "id")) return *id;
    return tl::unexpected(AppError::command("Missing 'id' parameter"));
}

}  // namespace brimvale::engine::history
