#pragma once
// The idle mic's glow as the shell draws it over the bar's page: the page
// reports once where the mic's round face sits, the two glows its theme
// gives (a resting one and a full one, each a colour and a blur) and
// whether the breathe runs; the shell steps the cross-fade between them
// and paints it, so the page's process stays idle between steps.
//
// The breathe swells the glow from the resting one to the full one and back
// over BREATHE_MS on an ease-in-out curve: the resting glow's opacity falls
// from one to nothing over the first half and rises back, the full glow's is
// its complement.
// The opacity is shown in steps of 1/levels; a step lands where the curve
// crosses half a step, so nothing is drawn between two steps.
//
// Pure logic and cairo only (no GTK): the GTK shell owns the timer and the
// window.

#include "shell/window_shape.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <optional>
#include <vector>

// cairo's own declaration: the header stays free of cairo.h for the shell's
// interface, which includes it.
typedef struct _cairo cairo_t;

namespace brimvale::shell {

// One breathe, ms.
inline constexpr double kBreatheMs = 5000.0;

// One glow around the face: a CSS outer box-shadow of the round face with
// no offset or spread, `blur` its blur radius (window logical pixels),
// `rgba` red, green, blue (0..255) and alpha (0..1).
struct GlowRing {
    double blur = 0;
    std::array<double, 4> rgba{};

    bool operator==(const GlowRing&) const = default;
};

// What the page reports while the face shows: its box (window logical
// pixels; the face is the circle inscribed in it), the resting and the full
// glow, and whether the breathe runs now (idle, motion allowed, the bar
// seen). While it does not run, the glow holds the step it stood at.
struct BarGlow {
    PaintedBox face;
    GlowRing resting;
    GlowRing full;
    bool running = false;

    bool operator==(const BarGlow&) const = default;
};

// The page's report {face: {x, y, width, height} | null, rings: [resting,
// full] each {blur, color: [r, g, b, a]}, running, viewportWidth?}, its CSS
// pixels scaled to the window's logical pixels as painted_boxes scales them.
// `face: null`: the shell draws no glow (no face, or the page draws its
// own).
tl::expected<std::optional<BarGlow>, ShapeArgError> bar_glow_report(const nlohmann::json& value, int window_width,
                                                                    double zoom = 0);

// CSS ease-in-out (cubic-bezier(0.42, 0, 0.58, 1)): the progress at time share x (0..1).
double ease_in_out(double x);

// The resting glow's true opacity at time share `share` of a cycle (any
// real number; whole cycles repeat).
double breathe_opacity(double share);

// Where the shown opacity changes over one cycle in steps of 1/levels: each
// entry's `at` (time share, 0 <= at < 1) is where the shown opacity becomes
// `opacity`, until the next entry. The first is at 0 with opacity 1.
struct BreatheChange {
    double at = 0;
    double opacity = 1;
};
std::vector<BreatheChange> breathe_changes(int levels);

// The glow at `elapsed_ms` into the breathe (elapsed_ms >= 0): the resting
// glow's shown opacity and how long until it next changes (ms, > 0).
struct BreatheStep {
    double opacity = 1;
    double next_in_ms = 0;
};
BreatheStep breathe_step(const std::vector<BreatheChange>& changes, double elapsed_ms);

// The alpha share (0..1) of a round face's box-shadow at `distance` pixels
// outside the face's edge: the disc of `radius` blurred by a Gaussian of
// standard deviation blur / 2, as CSS gives a shadow's blur radius.
double ring_share(double radius, double blur, double distance);

// How far beyond the face's edge a glow of `blur` is drawn: past it the
// shadow is under a level of 255.
double ring_reach(double blur);

// The pixels the glow covers (the face's box grown by the wider ring's
// reach, whole pixels), clipped to the window.
PixelRect glow_box(const BarGlow& glow, int window_width, int window_height);

// Paints both glows around the face, the resting one at `opacity` and the
// full one at 1 - opacity, over what `cr` holds. `cr` in window logical pixels.
void paint_bar_glow(cairo_t* cr, const BarGlow& glow, double opacity);

}  // namespace brimvale::shell
