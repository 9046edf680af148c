/*
 * Turns the page's JSON report into a checked glow, computes when its opacity steps fall, and
 * draws it with cairo. A report goes through bar_glow_report once. The table from breathe_changes
 * is then passed to breathe_step with the elapsed time, and the opacity that comes back goes to
 * paint_bar_glow. glow_box and the painting share ring_reach, so the pixel box and the drawn
 * gradient agree on where the glow ends. No state is kept between calls: the caller holds the
 * glow, the table and the clock.
 */
#include "shell/bar_glow.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brimvale::shell {
namespace {

// NaN must be refused here: it compares false with everything, so it would pass the range checks
// in ring.
std::optional<double> finite_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return finite_number(*it);
}

// {blur, color: [r, g, b, a]}: blur >= 0, channels 0..255, alpha 0..1.
std::optional<GlowRing> ring(const nlohmann::json& value, double factor) {
    if (!value.is_object()) return std::nullopt;
    const auto blur = member(value, "blur");
    const auto colour = value.find("color");
    if (!blur || *blur < 0 || colour == value.end() || !colour->is_array() || colour->size() != 4) return std::nullopt;
    // Only the blur is a length, so only it is scaled; the colour channels stay as reported.
    GlowRing out{*blur * factor, {}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = finite_number((*colour)[i]);
        if (!v || *v < 0 || *v > (i < 3 ? 255.0 : 1.0)) return std::nullopt;
        out.rgba[i] = *v;
    }
    return out;
}

// The standard normal distribution's cumulative share below z.
double normal_below(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// Intervals between gradient stops, so each ring gets 17 stops; cairo interpolates linearly
// between them.
constexpr int kRingStops = 16;

}  // namespace

// The face is settled before the rings and running are looked at, so a null face, or one that
// yields no box, returns nothing even when the other keys are missing or malformed.
tl::expected<std::optional<BarGlow>, ShapeArgError> bar_glow_report(const nlohmann::json& value, int window_width,
                                                                    double zoom) {
    if (!value.is_object()) return tl::unexpected(ShapeArgError{"face", "missing required key"});
    const auto face = value.find("face");
    if (face == value.end()) return tl::unexpected(ShapeArgError{"face", "missing required key"});
    if (face->is_null()) return std::nullopt;
    // The face's box through the painted boxes' own reading and scaling.
    const nlohmann::json as_boxes{{"boxes", nlohmann::json::array({*face})},
                                  {"viewportWidth", value.value("viewportWidth", nlohmann::json())}};
    const auto boxes = painted_boxes(as_boxes, window_width, zoom);
    if (!boxes) {
        // A viewportWidth error passes through unchanged; others are renamed to "face", since the
        // page never sent the "boxes" key built here.
        if (boxes.error().key == "viewportWidth") return tl::unexpected(boxes.error());
        return tl::unexpected(ShapeArgError{"face", "expected {x, y, width, height} numbers or null"});
    }
    if (!*boxes || (*boxes)->empty()) return std::nullopt;
    PaintedBox box = (**boxes)[0];
    // Recovers the scale from the box itself, so blurs grow with the face: a face reported 100
    // wide that comes back 125 wide gives 1.25, and a blur of 20 becomes 25. A zero width would
    // divide by zero, hence the fallback.
    const double factor = (*face)["width"].get<double>() > 0 ? box.width / (*face)["width"].get<double>() : 1.0;
    box.radius = std::min(box.width, box.height) / 2;
    box.fill.reset();
    const auto rings = value.find("rings");
    if (rings == value.end() || !rings->is_array() || rings->size() != 2) {
        return tl::unexpected(ShapeArgError{"rings", "expected [resting, full], each {blur, color: [r, g, b, a]}"});
    }
    const auto resting = ring((*rings)[0], factor);
    const auto full = ring((*rings)[1], factor);
    if (!resting || !full) {
        return tl::unexpected(ShapeArgError{"rings", "expected [resting, full], each {blur, color: [r, g, b, a]}"});
    }
    const auto running = value.find("running");
    if (running == value.end() || !running->is_boolean()) {
        return tl::unexpected(ShapeArgError{"running", "expected true or false"});
    }
    return BarGlow{box, *resting, *full, running->get<bool>()};
}

double ease_in_out(double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // One coordinate of a cubic Bézier running from 0 to 1; the start point's term is zero and
    // left out. The x control values 0.42 and 0.58 find s, then the y values 0 and 1 give the
    // progress.
    const auto bezier = [](double s, double p1, double p2) {
        return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
    };
    // x(s) rises monotonically: bisect for the curve parameter.
    double lo = 0;
    double hi = 1;
    for (int i = 0; i < 48; ++i) {
        const double mid = (lo + hi) / 2;
        if (bezier(mid, 0.42, 0.58) < x) lo = mid;
        else hi = mid;
    }
    return bezier((lo + hi) / 2, 0, 1);
}

double breathe_opacity(double share) {
    // Subtracting the floor also wraps negative shares: -0.25 becomes 0.75, halfway up the rising
    // half, which gives 0.5.
    const double s = share - std::floor(share);
    return s < 0.5 ? 1 - ease_in_out(s * 2) : ease_in_out(s * 2 - 1);
}

// Yields 1 + 2 * levels entries in time order, which the forward scan in breathe_step relies on.
// With levels = 1 they are opacity 1 at 0, 0 at 0.25 and 1 at 0.75.
std::vector<BreatheChange> breathe_changes(int levels) {
    levels = std::max(levels, 1);
    std::vector<BreatheChange> changes{{0.0, 1.0}};
    // Each half-step boundary is crossed once going down and once coming up;
    // the crossing time comes from bisecting the curve.
    const auto crossing = [](double level, bool falling) {
        double lo = falling ? 0.0 : 0.5;
        double hi = falling ? 0.5 : 1.0;
        for (int i = 0; i < 48; ++i) {
            const double mid = (lo + hi) / 2;
            // While falling, an opacity still above the level means the crossing lies later; while
            // rising, it lies earlier. Comparing with `falling` covers both directions.
            if ((breathe_opacity(mid) > level) == falling) lo = mid;
            else hi = mid;
        }
        return (lo + hi) / 2;
    };
    for (int j = levels - 1; j >= 0; --j) {
        changes.push_back({crossing((j + 0.5) / levels, true), static_cast<double>(j) / levels});
    }
    for (int j = 1; j <= levels; ++j) {
        changes.push_back({crossing((j - 0.5) / levels, false), static_cast<double>(j) / levels});
    }
    return changes;
}

// With the levels = 1 table, 4000 ms is share 0.8: opacity 1 holds until 1.25 cycles, so the next
// change is 2250 ms away.
BreatheStep breathe_step(const std::vector<BreatheChange>& changes, double elapsed_ms) {
    if (changes.empty()) return {1.0, kBreatheMs};
    elapsed_ms = std::max(elapsed_ms, 0.0);
    const double cycles = elapsed_ms / kBreatheMs;
    const double cycle = std::floor(cycles);
    const double share = cycles - cycle;
    std::size_t index = 0;
    while (index + 1 < changes.size() && changes[index + 1].at <= share) ++index;
    // The last step (the full resting glow) runs on into the next cycle's
    // first: its next change is the one after that.
    const double next_at = index + 1 < changes.size() ? changes[index + 1].at
                           : changes.size() > 1      ? 1.0 + changes[1].at
                                                     : 1.0;
    // At least a millisecond on: a change time computed back from a
    // fractional clock can fall a hair after the reading that just missed it.
    return {changes[index].opacity, std::max(1.0, (cycle + next_at) * kBreatheMs - elapsed_ms)};
}

double ring_share(double radius, double blur, double distance) {
    const double sigma = blur / 2;
    // Without blur the shadow is a hard-edged disc; returning here also avoids dividing by a zero
    // sigma.
    if (sigma <= 0 || radius <= 0) return distance < 0 ? 1.0 : 0.0;
    const double r = radius + distance;
    // The disc convolved with the Gaussian, at (r, 0): over each row y of the
    // disc, the row's Gaussian weight times the share of its span
    // [-w, w] the Gaussian around r covers. Simpson's rule over the rows the
    // Gaussian reaches.
    const double reach = std::min(radius, 5 * sigma);
    // Simpson's rule needs an even number of intervals; its weights run 1, 4, 2, ..., 4, 1.
    constexpr int kRows = 64;
    const double h = 2 * reach / kRows;
    double sum = 0;
    for (int i = 0; i <= kRows; ++i) {
        const double y = -reach + i * h;
        // Rounding at the outermost rows can push the difference just below zero, and the root
        // would then be NaN.
        const double w = std::sqrt(std::max(0.0, radius * radius - y * y));
        const double span = normal_below((w - r) / sigma) - normal_below((-w - r) / sigma);
        const double weight = std::exp(-y * y / (2 * sigma * sigma)) / (sigma * std::sqrt(2 * std::numbers::pi));
        sum += (i == 0 || i == kRows ? 1 : (i % 2 == 1 ? 4 : 2)) * weight * span;
    }
    return std::clamp(sum * h / 3, 0.0, 1.0);
}

// 1.5 blurs are three standard deviations, as sigma is half the blur.
double ring_reach(double blur) { return 1.5 * std::max(blur, 0.0); }

PixelRect glow_box(const BarGlow& glow, int window_width, int window_height) {
    // Uses the wider ring whatever the opacity, so the box stays the same through the whole
    // breathe. A wider blur of 20 grows the face by 31 pixels on each side.
    const double grow = std::ceil(ring_reach(std::max(glow.resting.blur, glow.full.blur))) + 1;
    const int x0 = std::max(0, static_cast<int>(std::floor(glow.face.x - grow)));
    const int y0 = std::max(0, static_cast<int>(std::floor(glow.face.y - grow)));
    const int x1 = std::min(window_width, static_cast<int>(std::ceil(glow.face.x + glow.face.width + grow)));
    const int y1 = std::min(window_height, static_cast<int>(std::ceil(glow.face.y + glow.face.height + grow)));
    // A glow wholly outside the window gives an empty rectangle, not a negative size.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

void paint_bar_glow(cairo_t* cr, const BarGlow& glow, double opacity) {
    const double cx = glow.face.x + glow.face.width / 2;
    const double cy = glow.face.y + glow.face.height / 2;
    const double radius = std::min(glow.face.width, glow.face.height) / 2;
    const auto paint = [&](const GlowRing& ring, double alpha) {
        const double reach = ring_reach(ring.blur);
        if (alpha <= 0 || ring.rgba[3] <= 0 || reach <= 0) return;
        // Outside the face only, as an outer shadow: the gradient starts at
        // the face's edge and holds nothing inside it.
        cairo_pattern_t* pattern = cairo_pattern_create_radial(cx, cy, radius, cx, cy, radius + reach);
        for (int k = 0; k <= kRingStops; ++k) {
            const double at = static_cast<double>(k) / kRingStops;
            // The last stop is forced to zero so the glow ends without a visible edge where the
            // gradient stops.
            cairo_pattern_add_color_stop_rgba(pattern, at, ring.rgba[0] / 255.0, ring.rgba[1] / 255.0,
                                              ring.rgba[2] / 255.0,
                                              k == kRingStops ? 0.0 : ring.rgba[3] * ring_share(radius, ring.blur, at * reach));
        }
        // Cairo pads gradients by default, which would flood the face with the first stop's
        // colour.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, alpha);
        // The context holds its own reference to the source, so this drops only ours.
        cairo_pattern_destroy(pattern);
    };
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    paint(glow.resting, std::clamp(opacity, 0.0, 1.0));
    paint(glow.full, std::clamp(1 - opacity, 0.0, 1.0));
    cairo_restore(cr);
}

}  // namespace brimvale::shell
