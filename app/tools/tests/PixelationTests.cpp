// Blur pixels: cell size, the canvas colour outside the capture and the size guard.
#include "region/Pixelation.h"

#include <gtest/gtest.h>

namespace quillora::tools {
namespace {

platform::RgbaImage stripes(int w, int h) {
    platform::RgbaImage image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t v = (x % 2) ? 255 : 0;
            std::uint8_t* p = image.row(y) + x * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return image;
}

// A 2x capture (two pixels per point) under a 2x bitmap: one capture column per bitmap column, so
// a 10-pixel cell covers five black and five white columns. (A 1x capture would put five capture
// columns, an odd count, into every cell, and no cell could average to mid grey.)
TEST(Pixelation, FineDetailBecomesUniformCellsOfAtLeastTenPixels) {
    auto image = stripes(400, 200);
    auto out = pixelate(&image, editor::Rect(0, 0, 200, 100), editor::Rect(0, 0, 100, 50), 2, editor::Color::white());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 200);
    EXPECT_EQ(out->height, 100);
    // Alternating black and white columns average to mid grey inside every full cell.
    for (int x : {5, 50, 95, 150})
        EXPECT_NEAR(out->row(50)[x * 4], 128, 2) << x;
    // Every cell is one colour: the first cell's 10 x 10 pixels all equal its corner.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(out->row(y)[x * 4], out->row(0)[0]) << x << "," << y;
}

TEST(Pixelation, OutsideTheCaptureShowsTheCanvasColour) {
    auto image = stripes(100, 100);
    auto out = pixelate(&image, editor::Rect(0, 0, 100, 100), editor::Rect(200, 200, 40, 40), 1,
                        editor::Color::srgb(1, 0, 0));
    ASSERT_TRUE(out);
    const std::uint8_t* p = out->row(20) + 20 * 4;
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
}

TEST(Pixelation, SubPixelAndHugeRegionsMakeNothing) {
    EXPECT_FALSE(pixelate(nullptr, {}, editor::Rect(0, 0, 0.3, 10), 2, editor::Color::white()));
    EXPECT_FALSE(pixelate(nullptr, {}, editor::Rect(0, 0, 1e6, 1e6), 2, editor::Color::white()));
}

} // namespace
} // namespace quillora::tools
