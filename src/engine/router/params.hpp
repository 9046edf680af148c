#pragma once
// Reading engine-command parameters: the one place that decides what a
// parameter of the wrong type does. When `params` is not an object every key
// counts as absent. The readers look at the value in place and never copy
// the object.
//
// - A required parameter (param_str, param_id) that is absent or of another
//   JSON type counts as missing: the command answers its own "Missing …"
//   text.
// - An optional parameter (the optional_* readers) that is absent or null is
//   not given, and the command's default applies. Present with another JSON
//   type, it is refused with the invalid-argument error, "invalid argument
//   '<key>' of command '<command>': expected <type>" (a Command error), so a
//   mistyped value never silently becomes the default.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::router {

using Json = nlohmann::json;

// The member `key`, or nullptr when `params` is not an object or lacks it.
const Json* param(const Json& params, std::string_view key);

// Required parameters: nothing when absent or of another type.
std::optional<std::string> param_str(const Json& params, std::string_view key);
// History ids: a JSON integer in the signed 64-bit range.
std::optional<std::int64_t> param_id(const Json& params, std::string_view key);

// Optional parameters: nothing when absent or null, the invalid-argument
// error when of another JSON type.
AppResult<std::optional<std::string>> optional_str(const Json& params, std::string_view key);
AppResult<std::optional<bool>> optional_bool(const Json& params, std::string_view key);
// Counts, limits and durations: a non-negative integer (a float holding a
// whole number, "2.0", counts as one); a negative or fractional number is the
// invalid-argument error ("expected a non-negative integer"), never the
// default in disguise.
AppResult<std::optional<std::uint64_t>> optional_count(const Json& params, std::string_view key);
// An integer in the signed 64-bit range (a whole float counts); a fractional
// or out-of-range number is the invalid-argument error ("expected an integer").
AppResult<std::optional<std::int64_t>> optional_int(const Json& params, std::string_view key);
// Any JSON number.
AppResult<std::optional<double>> optional_number(const Json& params, std::string_view key);
// An array or an object member, looked at in place.
AppResult<const Json*> optional_array(const Json& params, std::string_view key);
AppResult<const Json*> optional_object(const Json& params, std::string_view key);

// The command named by the innermost CommandScope of this thread; empty
// outside one.
std::string_view current_command();

// The invalid-argument error for `key`, which should have been `expected`
// ("a string", "a boolean", …).
AppError invalid_param(std::string_view key, std::string_view expected);

// Names the engine command whose parameters this thread reads, for the
// invalid-argument error. The router holds one around every handler's call;
// a handler reads its parameters before it returns (or, on the blocking
// pool, inside the body the router runs there).
//
// A handler that reads its parameters on another thread takes the name with
// current_command() and holds a scope of its own there.
class CommandScope {
public:
    explicit CommandScope(std::string_view command);
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

private:
    std::string_view previous_;
};

}  // namespace brimvale::engine::router
