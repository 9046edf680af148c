/*
 * Reads typed values out of a command's JSON parameters and builds the error for a mistyped one.
 * The readers find their member through param; the optional ones go through given first, which
 * makes null count as absent. The error text takes the command name from a thread-local variable
 * that CommandScope sets and restores, so reading on a thread without a scope leaves that name
 * empty.
 */
#include "engine/router/params.hpp"

#include <fmt/format.h>

#include <cmath>

namespace brimvale::engine::router {
namespace {

// The command whose handler this thread runs; empty outside one.
thread_local std::string_view t_command;

// The member `key` when given: nothing when absent or null.
const Json* given(const Json& params, std::string_view key) {
    const Json* value = param(params, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

// The earlier name is saved before it is replaced, so scopes can nest, as they do when
// route_engine_command calls route_handler_command. Only the view is kept: the text behind it must
// outlive the scope.
CommandScope::CommandScope(std::string_view command) : previous_(t_command) { t_command = command; }

// Restores this thread's earlier name, so a scope must end on the thread that opened it, and inner
// scopes before outer ones.
CommandScope::~CommandScope() { t_command = previous_; }

std::string_view current_command() { return t_command; }

AppError invalid_param(std::string_view key, std::string_view expected) {
    return AppError::command(fmt::format("invalid argument '{}' of command '{}': expected {}", key, t_command, expected));
}

// The pointer leads into params itself and is good only while that object lives and is not
// changed.
const Json* param(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> param_str(const Json& params, std::string_view key) {
    const Json* value = param(params, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> param_id(const Json& params, std::string_view key) {
    const Json* value = param(params, key);
    if (value == nullptr) return std::nullopt;
    // The unsigned case comes first because is_number_integer is true for it as well. Without the
    // range check, 9223372036854775808 would turn into a negative id.
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

AppResult<std::optional<std::string>> optional_str(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) return tl::unexpected(invalid_param(key, "a string"));
    return value->get<std::string>();
}

AppResult<std::optional<bool>> optional_bool(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) return tl::unexpected(invalid_param(key, "a boolean"));
    return value->get<bool>();
}

namespace {

// The largest integer a double holds exactly: a whole float above it is no
// count anyone typed.
constexpr double kMaxExactDouble = 9007199254740992.0;  // 2^53

// A float that holds a whole number ("2.0"), or nothing.
std::optional<std::int64_t> whole_float(const Json& value) {
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    // The size limit also keeps the cast below within range. 2.0 gives 2; 2.5 is refused as
    // fractional, and 1e300 as too large although it is whole.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > kMaxExactDouble) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

AppResult<std::optional<std::uint64_t>> optional_count(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) return tl::unexpected(invalid_param(key, "a number"));
    // Taken before the signed path so that counts above the signed 64-bit maximum still pass.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    std::optional<std::int64_t> whole;
    if (value->is_number_integer()) whole = value->get<std::int64_t>();
    else whole = whole_float(*value);
    // Both failures end here: -3 is whole but negative, while 2.5 leaves whole empty.
    if (!whole || *whole < 0) return tl::unexpected(invalid_param(key, "a non-negative integer"));
    return static_cast<std::uint64_t>(*whole);
}

AppResult<std::optional<std::int64_t>> optional_int(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) return tl::unexpected(invalid_param(key, "a number"));
    // This gives nothing for a float or for an unsigned value that is too large. The next line
    // accepts whole floats only, so the too large integer ends in the error.
    if (auto id = param_id(params, key)) return *id;
    if (auto whole = whole_float(*value)) return *whole;
    return tl::unexpected(invalid_param(key, "an integer"));
}

AppResult<std::optional<double>> optional_number(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_number()) return tl::unexpected(invalid_param(key, "a number"));
    return value->get<double>();
}

AppResult<const Json*> optional_array(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    // Absent is a success that holds a null pointer, so a caller checks for the error first and
    // then the pointer.
    if (value == nullptr) return nullptr;
    if (!value->is_array()) return tl::unexpected(invalid_param(key, "an array"));
    return value;
}

AppResult<const Json*> optional_object(const Json& params, std::string_view key) {
    const Json* value = given(params, key);
    if (value == nullptr) return nullptr;
    if (!value->is_object()) return tl::unexpected(invalid_param(key, "an object"));
    return value;
}

}  // namespace brimvale::engine::router
