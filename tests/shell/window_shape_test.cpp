// The boxes a transparent window's page reports and the pixel rows the
// window is cut to on a desktop that shows no transparency.

#include "shell/window_shape.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brimvale::shell {
namespace {

// The pixel mask of the rectangles, '#' inside, '.' outside.
std::vector<std::string> mask(const std::vector<PixelRect>& rects, int width, int height) {
    std::vector<std::string> rows(static_cast<std::size_t>(height), std::string(static_cast<std::size_t>(width), '.'));
    for (const auto& r : rects) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                auto& pixel = rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
                EXPECT_EQ(pixel, '.') << "pixel " << x << ", " << y << " covered twice";
                pixel = '#';
            }
        }
    }
    return rows;
}

TEST(WindowShape, RoundedBoxesCoverTheirInsideAndNotTheirCorners) {
    // A 12 x 6 pill (radius 3) at 2, 1 and a square box at 15, 0 in a 20 x 8 window.
    const std::vector<PaintedBox> boxes{{2, 1, 12, 6, 3}, {15, 0, 4, 3, 0}};
    EXPECT_EQ(mask(shape_rectangles(boxes, 20, 8), 20, 8), (std::vector<std::string>{
                                                                "...............####.",
                                                                "...##########..####.",
                                                                "..############.####.",
                                                                "..############......",
                                                                "..############......",
                                                                "..############......",
                                                                "...##########.......",
                                                                "....................",
                                                            }));
}

TEST(WindowShape, EdgeCasesTable) {
    const struct {
        const char* what;
        std::vector<PaintedBox> boxes;
        int width, height;
        std::vector<std::string> covered;
    } cases[] = {
        {"a radius above half the height makes round ends", {{0, 0, 8, 4, 9999}}, 8, 4,
         {".######.", "########", "########", ".######."}},
        {"a box past the window's edges is clipped", {{-2, -1, 6, 3, 0}}, 5, 3, {"####.", "####.", "....."}},
        {"a turned square covers its diamond", {{0, 0, 5, 5, 0, true}}, 5, 5,
         {"..#..", ".###.", "#####", ".###.", "..#.."}},
        {"fractional edges cover the pixels whose centres are inside", {{0.6, 0.4, 2.0, 1.0, 0}}, 4, 3,
         {".##.", "....", "...."}},
        {"no boxes: nothing painted", {}, 3, 2, {"...", "..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mask(shape_rectangles(c.boxes, c.width, c.height), c.width, c.height), c.covered);
    }
}

TEST(WindowShape, ReportsAreReadScaledToTheWindowAndRefusedWhenMalformed) {
    // A page zoomed to 75 %: its 200 CSS pixels fill the 150 px window.
    const auto zoomed = painted_boxes(
        nlohmann::json::parse(R"({"boxes": [{"x": 20, "y": 40, "width": 100, "height": 40, "radius": 20},
                                            {"x": 0, "y": 0, "width": 0, "height": 5},
                                            {"x": 4, "y": 8, "width": 8, "height": 8, "diamond": true},
                                            {"x": 0, "y": 0, "width": 8, "height": 4, "fill": [8, 12, 255]}],
                                  "viewportWidth": 200})"),
        150);
    ASSERT_TRUE(zoomed);
    ASSERT_TRUE(zoomed->has_value());
    EXPECT_EQ(**zoomed, (std::vector<PaintedBox>{{15, 30, 75, 30, 15},
                                                 {3, 6, 6, 6, 0, true},
                                                 {0, 0, 6, 3, 0, false, std::array<std::uint8_t, 3>{8, 12, 255}}}));

    // Measured at the 200 px viewport before the window grew to 600 px: the
    // zoom the shell set scales it, not the new width over the old viewport.
    const auto grown = painted_boxes(
        nlohmann::json::parse(R"({"boxes": [{"x": 20, "y": 40, "width": 100, "height": 40}], "viewportWidth": 200})"),
        600, 0.75);
    ASSERT_TRUE(grown && grown->has_value());
    EXPECT_EQ(**grown, (std::vector<PaintedBox>{{15, 30, 75, 30, 0}}));

    const auto whole = painted_boxes(nlohmann::json::parse(R"({"boxes": null})"), 150);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->has_value());

    const struct {
        const char* value;
        const char* key;
    } refused[] = {
        {R"({})", "boxes"},
        {R"({"boxes": {}})", "boxes"},
        {R"({"boxes": [1]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3}]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": "4"}]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": 4, "radius": "2"}]})", "boxes"},
        {R"({"boxes": [], "viewportWidth": 0})", "viewportWidth"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": 4, "fill": "#fff"}]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": 4, "fill": [1, 2]}]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": 4, "fill": [1, 2, 256]}]})", "boxes"},
        {R"({"boxes": [{"x": 1, "y": 2, "width": 3, "height": 4, "fill": [1, 2.5, 3]}]})", "boxes"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.value);
        const auto read = painted_boxes(nlohmann::json::parse(r.value), 150);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().key, r.key);
    }
}

// The width a report was measured at in its shown window, which lifts the
// window's veil only when it is the window's own width.
TEST(WindowShape, AShownReportGivesTheWindowWidthItWasMeasuredAt) {
    const struct {
        const char* value;
        double zoom;
        std::optional<double> width;
    } cases[] = {
        // The 800 CSS pixels of a page zoomed to 75 % fill a 600 px window.
        {R"({"boxes": [], "viewportWidth": 800, "shown": true})", 0.75, 600},
        {R"({"boxes": [], "viewportWidth": 176, "shown": true})", 0, 176},
        // Measured in a hidden window, or not saying: no frame of it was seen.
        {R"({"boxes": [], "viewportWidth": 800, "shown": false})", 1, std::nullopt},
        {R"({"boxes": [], "viewportWidth": 800})", 1, std::nullopt},
        {R"({"boxes": [], "shown": true})", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto read = shown_width(nlohmann::json::parse(c.value), c.zoom);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, c.width);
    }
    const auto refused = shown_width(nlohmann::json::parse(R"({"boxes": [], "viewportWidth": 8, "shown": "yes"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key, "shown");
}

}  // namespace
}  // namespace brimvale::shell
