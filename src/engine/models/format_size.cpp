/*
 * Turns a byte count into short text by dividing by 1000 until a fitting unit is found, then
 * rounding to one decimal.
 */
#include "engine/models/format_size.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace brimvale::engine::models {

namespace {
constexpr std::array<std::string_view, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
constexpr double kUnitStep = 1000.0;
}  // namespace

std::string format_size(std::uint64_t bytes) {
    if (bytes == 0) return "0 B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= kUnitStep && unit + 1 < kUnits.size()) {
        value /= kUnitStep;
        ++unit;
    }
    std::string number = fmt::format("{:.1f}", value);
    // 1,500 bytes give "1.5 KB"; 75,000,000 give "75.0", which loses its last two characters.
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    return fmt::format("{} {}", number, kUnits[unit]);
}

}  // namespace brimvale::engine::models
