/*
 * Turns error codes into wire names and back through one table whose positions are the
 * enumeration's values, so the two must keep the same order.
 */
#include "errors/error_code.hpp"

#include <array>

namespace brimvale {
namespace {

// Indexed by ErrorCode; the order of the enumeration.
constexpr std::array<std::string_view, 10> kCodeNames = {
    "refused_path", "busy",    "not_found", "invalid_argument", "unsupported",
    "network",      "service", "storage",   "cancelled",        "internal",
};

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
    // The position is the code: "not_found" matches at index 2 and becomes ErrorCode::NotFound.
    for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
        if (kCodeNames[i] == name) return static_cast<ErrorCode>(i);
    }
    return std::nullopt;
}

}  // namespace brimvale
