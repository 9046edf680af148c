#pragma once
// The parts of a window its page paints, as the page reports them, and the
// pixel rows that cover them. Without a compositing manager a transparent
// window's clear pixels show black, so the shell cuts the window to these
// parts (bounding and input shape).

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::shell {

// One painted box in window (logical) pixels, its corners rounded by `radius`.
struct PaintedBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;
    // A square turned by 45 degrees (a tooltip's arrow): the diamond inside the box.
    bool diamond = false;
    // The box's own opaque background colour (red, green, blue), when it has
    // one: where the window is cut to its boxes the shell paints the box in it
    // until the page's first frame arrives, which would otherwise show black.
    std::optional<std::array<std::uint8_t, 3>> fill;

    bool operator==(const PaintedBox&) const = default;
};

// A whole-pixel rectangle of the window.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PixelRect&) const = default;
};

// The argument of a malformed report and why it was refused.
struct ShapeArgError {
    std::string key;
    std::string reason;
};

// The boxes a page reports, {boxes: [{x, y, width, height, radius?, diamond?, fill?}],
// viewportWidth?}: the page's CSS pixels, scaled to the window's logical
// pixels by window_width / viewportWidth when the page is zoomed. A box
// with no area is left out. `fill` is [red, green, blue], each a whole
// number from 0 to 255. `boxes: null` (nothing): the page paints
// anywhere in its window again.
//
// `zoom` (the page zoom the shell set, 0 when unknown) gives the scale
// directly: a report measured before a resize (the main window growing from
// the bar into the wizard) would otherwise be scaled by the new window
// width over the old viewport's, far too large.
tl::expected<std::optional<std::vector<PaintedBox>>, ShapeArgError> painted_boxes(const nlohmann::json& value,
                                                                                  int window_width, double zoom = 0);

// The window width (logical pixels) a report's boxes were measured at, when
// the report says they were measured and painted while the window was shown
// ({shown: true, viewportWidth}): the viewport's CSS width times `zoom` (the
// page zoom the shell set, 0 when unknown: 1). Nothing when the report does
// not say so; an error when `shown` is not true or false.
tl::expected<std::optional<double>, ShapeArgError> shown_width(const nlohmann::json& value, double zoom = 0);

// Rectangles whose union covers every pixel whose centre lies inside one of
// the rounded boxes: the straight middle of each box and, for each pixel row
// of its rounded ends, that row's span between the corner arcs (for a
// diamond, each row's span between its slanted edges). Boxes are
// clipped to the window of `window_width` x `window_height`.
std::vector<PixelRect> shape_rectangles(const std::vector<PaintedBox>& boxes, int window_width, int window_height);

}  // namespace brimvale::shell
