// The idle mic glow the shell steps and paints: the breathe's steps over
// time, the ring's fall-off, the box it covers and the page's report.

#include "shell/bar_glow.hpp"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <string>

namespace brimvale::shell {
namespace {

TEST(BarGlow, TheBreatheShowsTheCurveInStepsAndNamesTheNextChange) {
    const auto changes = breathe_changes(8);
    // Down from one to nothing and back over a cycle in eighths: one entry for each level on the
    // way down and on the way up, each one step from the one before.
    ASSERT_EQ(changes.size(), 17u);
    for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_NEAR(std::abs(changes[i].opacity - changes[i - 1].opacity), 1.0 / 8, 1e-12) << i;
        EXPECT_GT(changes[i].at, changes[i - 1].at) << i;
    }
    struct Case {
        double ms;
        double opacity;
    };
    // The curve's fixed points: the full resting glow at each cycle's start,
    // none at its middle, half of it at the quarters (ease-in-out's middle),
    // whole cycles later the same.
    for (const Case c : {Case{0, 1}, Case{2500, 0}, Case{1250, 0.5}, Case{3750, 0.5}, Case{4999, 1}, Case{5000, 1},
                         Case{7500, 0}, Case{50000 + 1250, 0.5}}) {
        EXPECT_DOUBLE_EQ(breathe_step(changes, c.ms).opacity, c.opacity) << c.ms;
    }
    // Everywhere the shown step is within half a step of the true curve, and
    // the step changes exactly when it says it will: not a millisecond before.
    for (double ms = 0; ms < 2 * kBreatheMs; ms += 37) {
        const BreatheStep step = breathe_step(changes, ms);
        EXPECT_LE(std::abs(step.opacity - breathe_opacity(ms / kBreatheMs)), 0.5 / 8 + 1e-9) << ms;
        ASSERT_GE(step.next_in_ms, 1.0) << ms;
        if (step.next_in_ms > 1.5) {
            EXPECT_EQ(breathe_step(changes, ms + step.next_in_ms - 1).opacity, step.opacity) << ms;
        }
        EXPECT_NE(breathe_step(changes, ms + step.next_in_ms + 0.01).opacity, step.opacity) << ms;
    }
}

TEST(BarGlow, TheCurveIsCssEaseInOutAndTheBreatheMirrorsItself) {
    // cubic-bezier(0.42, 0, 0.58, 1) at a few time shares (values of the
    // curve computed independently).
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {0.25, 0.129}, {0.75, 0.871}, {1.0, 1.0}}) {
        EXPECT_NEAR(ease_in_out(x), y, 1e-3) << x;
    }
    for (double s = 0; s <= 0.5; s += 0.03125) EXPECT_NEAR(breathe_opacity(s), breathe_opacity(1 - s), 1e-9) << s;
    EXPECT_NEAR(breathe_opacity(-0.25), breathe_opacity(0.75), 1e-12);
}

TEST(BarGlow, TheRingFallsOffAsABlurredDisc) {
    // A wide disc's edge is the one-dimensional blur's: half at the edge, the
    // normal tail outside (sigma = blur / 2).
    for (const double d : {0.0, 2.0, 4.0, 8.0}) {
        EXPECT_NEAR(ring_share(1e4, 8, d), 0.5 * std::erfc(d / (4 * std::sqrt(2.0))), 1e-4) << d;
    }
    // A small face's edge gets less (the disc curves away), falling steadily,
    // and nothing worth a level is left at the reach.
    double before = 1;
    for (double d = 0; d <= ring_reach(13); d += 0.5) {
        const double share = ring_share(15, 13, d);
        EXPECT_LT(share, before) << d;
        before = share;
    }
    EXPECT_LT(ring_share(15, 13, 0), 0.5);
    EXPECT_LT(ring_share(15, 13, ring_reach(13)) * 255, 1.0);
    // No blur: a hard edge.
    EXPECT_EQ(ring_share(15, 0, 0.5), 0.0);
    EXPECT_EQ(ring_share(15, 0, -0.5), 1.0);
}

BarGlow glow_at(double x, double y, double size) {
    return {PaintedBox{x, y, size, size, size / 2}, GlowRing{8, {59, 130, 246, 0.2}}, GlowRing{13, {59, 130, 246, 0.5}},
            true};
}

TEST(BarGlow, TheGlowsBoxIsTheFaceGrownByTheWiderRingsReachWithinTheWindow) {
    // 13 px blur reaches 19.5 px: 21 whole pixels around the face.
    EXPECT_EQ(glow_box(glow_at(50, 40, 30), 176, 106), (PixelRect{29, 19, 72, 72}));
    EXPECT_EQ(glow_box(glow_at(5, 5, 30), 176, 60), (PixelRect{0, 0, 56, 56}));
    EXPECT_EQ(glow_box(glow_at(300, 5, 30), 176, 60), (PixelRect{}));
}

TEST(BarGlow, ThePaintedGlowCrossFadesOutsideTheFaceOnly) {
    // Painted over clear pixels: nothing inside the face, the resting
    // glow's colour at its edge when the resting glow shows, a wider and
    // stronger one when the full glow does.
    const BarGlow glow = glow_at(20, 20, 30);
    const auto alpha_at = [&](double opacity, int x, int y) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 70, 70);
        cairo_t* cr = cairo_create(surface);
        paint_bar_glow(cr, glow, opacity);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        cairo_surface_destroy(surface);
        return static_cast<int>(pixel >> 24);
    };
    // The face's centre is 35, 35, its edge 15 px out (the pixel at 51 is 1.5 px out at its centre).
    EXPECT_EQ(alpha_at(1, 35, 35), 0);
    EXPECT_EQ(alpha_at(0, 40, 35), 0);
    const int resting_edge = alpha_at(1, 35 + 16, 35);
    const int full_edge = alpha_at(0, 35 + 16, 35);
    EXPECT_NEAR(resting_edge, 0.2 * 255 * ring_share(15, 8, 1.5), 3);
    EXPECT_NEAR(full_edge, 0.5 * 255 * ring_share(15, 13, 1.5), 3);
    EXPECT_EQ(alpha_at(1, 35 + 15 + 13, 35), 0);
    EXPECT_GT(alpha_at(0, 35 + 15 + 13, 35), 0);
    const int halfway = alpha_at(0.5, 35 + 16, 35);
    EXPECT_GT(halfway, resting_edge);
    EXPECT_LT(halfway, full_edge);
}

TEST(BarGlow, ThePagesReportIsReadAndScaledOrRefused) {
    const nlohmann::json rings = nlohmann::json::array(
        {{{"blur", 8}, {"color", {59, 130, 246, 0.2}}}, {{"blur", 13}, {"color", {59, 130, 246, 0.5}}}});
    const nlohmann::json face = {{"x", 10}, {"y", 5}, {"width", 30}, {"height", 30}};
    // Zoomed twice: the face and the blurs double.
    auto read = bar_glow_report({{"face", face}, {"rings", rings}, {"running", false}, {"viewportWidth", 88}}, 176);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->face, (PaintedBox{20, 10, 60, 60, 30}));
    EXPECT_EQ((*read)->resting, (GlowRing{16, {59, 130, 246, 0.2}}));
    EXPECT_EQ((*read)->full, (GlowRing{26, {59, 130, 246, 0.5}}));
    EXPECT_FALSE((*read)->running);
    const auto none = bar_glow_report({{"face", nullptr}, {"viewportWidth", 176}}, 176);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    struct Refused {
        nlohmann::json report;
        std::string key;
    };
    const auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json report = {{"face", face}, {"rings", rings}, {"running", true}, {"viewportWidth", 176}};
        report[key] = std::move(value);
        return report;
    };
    auto bad_alpha = rings;
    bad_alpha[1]["color"][3] = 1.5;
    auto bad_blur = rings;
    bad_blur[0]["blur"] = -1;
    for (const auto& c : {Refused{nlohmann::json::object(), "face"}, Refused{with("face", "x"), "face"},
                          Refused{with("face", {{"x", 1}}), "face"},
                          Refused{with("rings", nlohmann::json::array({rings[0]})), "rings"},
                          Refused{with("rings", bad_alpha), "rings"}, Refused{with("rings", bad_blur), "rings"},
                          Refused{with("running", "yes"), "running"}, Refused{with("viewportWidth", 0), "viewportWidth"}}) {
        const auto refused = bar_glow_report(c.report, 176);
        ASSERT_FALSE(refused.has_value()) << c.report.dump();
        EXPECT_EQ(refused.error().key, c.key) << c.report.dump();
    }
}

}  // namespace
}  // namespace brimvale::shell
