#pragma once
// The answer type of every platform call: a value or an error text. No
// exception leaves the platform layer.

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace brimvale::platform {

template <typename T>
using Result = tl::expected<T, std::string>;

// The error text of an operation that has no counterpart on this system
// (elevation, scheduled tasks, ...). Callers test for it with is_unsupported().
inline constexpr std::string_view kUnsupported = "unsupported";

inline tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}

inline tl::unexpected<std::string> unsupported() { return fail(std::string(kUnsupported)); }

inline bool is_unsupported(std::string_view error) { return error == kUnsupported; }

// The error text of an operation the user called off at a system prompt (the
// elevation prompt). Callers test for it with is_cancelled().
inline constexpr std::string_view kCancelled = "cancelled by the user";

inline tl::unexpected<std::string> cancelled() { return fail(std::string(kCancelled)); }

inline bool is_cancelled(std::string_view error) { return error == kCancelled; }

}  // namespace brimvale::platform
