/*
 * Turns the JSON report of what a page paints into whole-pixel rectangles of its window.
 * painted_boxes checks the report and scales its boxes, and its result goes to shape_rectangles,
 * which rasterises each box and clips it to the window. shown_width reads other fields of the same
 * report. Nothing is kept between calls, and one malformed field refuses the whole report, so a
 * caller never gets half a list.
 */
#include "shell/window_shape.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace brimvale::shell {
namespace {

// A missing key, a non-number and an infinite value all give nothing, so where absence is allowed
// but a bad value is not, the caller looks for the key first.
std::optional<double> number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// [red, green, blue], each a whole number from 0 to 255.
std::optional<std::array<std::uint8_t, 3>> colour(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) return std::nullopt;
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const auto& channel = value[i];
        if (!channel.is_number_integer()) return std::nullopt;
        // An unsigned value too large for int64 turns negative here and fails the range check
        // below. 1.0 never gets this far, as it is not stored as an integer.
        const auto v = channel.get<std::int64_t>();
        if (v < 0 || v > 255) return std::nullopt;
        rgb[i] = static_cast<std::uint8_t>(v);
    }
    return rgb;
}

}  // namespace

tl::expected<std::optional<std::vector<PaintedBox>>, ShapeArgError> painted_boxes(const nlohmann::json& value,
                                                                                  int window_width, double zoom) {
    if (!value.is_object()) return tl::unexpected(ShapeArgError{"boxes", "missing required key"});
    const auto list = value.find("boxes");
    if (list == value.end()) return tl::unexpected(ShapeArgError{"boxes", "missing required key"});
    // null and [] differ: null succeeds with no list at all, while [] succeeds with an empty list,
    // from which shape_rectangles makes no rectangles.
    if (list->is_null()) return std::nullopt;
    if (!list->is_array()) {
        return tl::unexpected(ShapeArgError{"boxes", "expected an array"});
    }
    double factor = 1.0;
    if (const auto viewport = value.find("viewportWidth"); viewport != value.end() && !viewport->is_null()) {
        const auto width = number(value, "viewportWidth");
        if (!width || *width <= 0) return tl::unexpected(ShapeArgError{"viewportWidth", "expected a positive number"});
        // A 1200 pixel window over an 800 pixel viewport gives 1.5. A window width of 0 or less
        // keeps the factor at 1.
        if (window_width > 0) factor = window_width / *width;
    }
    // A known zoom replaces the ratio but does not excuse a bad viewportWidth, which was refused
    // above. With zoom 1.5, a report measured at viewport 400 keeps 1.5 even if the window has
    // since grown to 1200, where the ratio would say 3.
    if (zoom > 0 && std::isfinite(zoom)) factor = zoom;
    std::vector<PaintedBox> boxes;
    for (const auto& item : *list) {
        if (!item.is_object()) return tl::unexpected(ShapeArgError{"boxes", "expected objects"});
        const auto x = number(item, "x");
        const auto y = number(item, "y");
        const auto width = number(item, "width");
        const auto height = number(item, "height");
        if (!x || !y || !width || !height) {
            return tl::unexpected(ShapeArgError{"boxes", "each box needs numbers x, y, width and height"});
        }
        double radius = 0;
        // A null radius is an error, whereas a null diamond or fill counts as absent. A negative
        // radius becomes 0, a square corner.
        if (item.contains("radius")) {
            const auto r = number(item, "radius");
            if (!r) return tl::unexpected(ShapeArgError{"boxes", "a box's radius must be a number"});
            radius = std::max(*r, 0.0);
        }
        bool diamond = false;
        if (const auto d = item.find("diamond"); d != item.end() && !d->is_null()) {
            if (!d->is_boolean()) return tl::unexpected(ShapeArgError{"boxes", "a box's diamond must be true or false"});
            diamond = d->get<bool>();
        }
        std::optional<std::array<std::uint8_t, 3>> fill;
        if (const auto f = item.find("fill"); f != item.end() && !f->is_null()) {
            fill = colour(*f);
            if (!fill) return tl::unexpected(ShapeArgError{"boxes", "a box's fill must be [red, green, blue] of 0 to 255"});
        }
        // Tested after every field has been checked, so a malformed box fails the report even when
        // it has no area.
        if (*width <= 0 || *height <= 0) continue;
        boxes.push_back({*x * factor, *y * factor, *width * factor, *height * factor, radius * factor, diamond, fill});
    }
    return boxes;
}

tl::expected<std::optional<double>, ShapeArgError> shown_width(const nlohmann::json& value, double zoom) {
    if (!value.is_object()) return std::nullopt;
    const auto shown = value.find("shown");
    if (shown == value.end() || shown->is_null()) return std::nullopt;
    if (!shown->is_boolean()) return tl::unexpected(ShapeArgError{"shown", "expected true or false"});
    const auto width = number(value, "viewportWidth");
    // An unusable viewportWidth gives nothing here rather than an error; painted_boxes is the one
    // that refuses it. For a shown page, 800 at zoom 1.25 gives 1000.
    if (!shown->get<bool>() || !width || *width <= 0) return std::nullopt;
    return *width * (zoom > 0 && std::isfinite(zoom) ? zoom : 1.0);
}

std::vector<PixelRect> shape_rectangles(const std::vector<PaintedBox>& boxes, int window_width, int window_height) {
    std::vector<PixelRect> out;
    // Clips to the window and drops what has no pixels left: in a window 100 wide, columns -5 to
    // 20 become 0 to 20, and 120 to 140 vanish.
    const auto add = [&](int x0, int y0, int x1, int y1) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, window_width);
        y1 = std::min(y1, window_height);
        if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
    };
    for (const auto& box : boxes) {
        const double left = box.x;
        const double right = box.x + box.width;
        const double top = box.y;
        const double bottom = box.y + box.height;
        // A radius over half the shorter side would make the two arcs overlap: a 100 x 20 box with
        // radius 50 is drawn with 10, giving half-circle ends.
        const double r = std::min({box.radius, box.width / 2, box.height / 2});
        // Pixel rows and columns whose centres lie inside the box.
        const int row_first = static_cast<int>(std::ceil(top - 0.5));
        // The end is exclusive. Top 10.3 and bottom 12.6 give rows 10 to 12, whose centres are
        // 10.5, 11.5 and 12.5. A centre exactly on an edge shared by two stacked boxes goes to the
        // lower one only.
        const int row_end = static_cast<int>(std::ceil(bottom - 0.5));
        const auto span = [](double from, double to) {
            return std::pair{static_cast<int>(std::ceil(from - 0.5)), static_cast<int>(std::ceil(to - 0.5))};
        };
        if (box.diamond) {
            const double middle = top + box.height / 2;
            for (int row = row_first; row < row_end; ++row) {
                // The inset grows evenly from the middle row to the tips. In a 10 x 10 diamond at
                // 0, row 0 is 4.5 from the middle, so its span is 4.5 to 5.5, the single pixel 4.
                const double inset = std::abs(row + 0.5 - middle) / (box.height / 2) * (box.width / 2);
                const auto [x0, x1] = span(left + inset, right - inset);
                add(x0, row, x1, row + 1);
            }
            continue;
        }
        if (r <= 0) {
            const auto [x0, x1] = span(left, right);
            add(x0, row_first, x1, row_end);
            continue;
        }
        // Starts as an empty range, so a box without straight rows fails the test after the loop
        // and adds nothing there.
        int straight_first = row_end;
        int straight_end = row_first;
        for (int row = row_first; row < row_end; ++row) {
            const double centre = row + 0.5;
            // Distance into the rounded end, from the arc's centre line.
            double dy = 0;
            if (centre < top + r) dy = top + r - centre;
            else if (centre > bottom - r) dy = centre - (bottom - r);
            if (dy <= 0) {
                straight_first = std::min(straight_first, row);
                straight_end = std::max(straight_end, row + 1);
                continue;
            }
            // Keeps the square root below from taking a negative number; such a row has no width
            // anyway.
            if (dy >= r) continue;
            // With r 10 and a row centre 0.5 below the top, dy is 9.5 and the inset 10 -
            // sqrt(9.75), about 6.88. A box from 0 to 100 then covers columns 7 to 92 in that row.
            const double inset = r - std::sqrt(r * r - dy * dy);
            const auto [x0, x1] = span(left + inset, right - inset);
            add(x0, row, x1, row + 1);
        }
        // The full-width rows go out as one rectangle, which keeps the list short: a 100 x 200 box
        // at 0 with radius 10 gives 10 + 10 + 1 = 21 rectangles rather than 200.
        if (straight_end > straight_first) {
            const auto [x0, x1] = span(left, right);
            add(x0, straight_first, x1, straight_end);
        }
    }
    return out;
}

}  // namespace brimvale::shell
