// Window capture geometry as table tests: its worked numeric examples, the crop of a whole-window picture,
// WindowOutline.apply (rounded corners painted, border cut) and AreaRemainder.append.
#include "quillora/capture/region/WindowGeometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using namespace quillora::capture::region;
using quillora::platform::RgbaImage;
using quillora::scrolling::FrameError;
using quillora::scrolling::FrameException;
using quillora::scrolling::PixelFrame;

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// An opaque picture whose every pixel has its own colour, so a moved colour can be told apart.
RgbaImage distinct(int w, int h) {
    RgbaImage image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            p[0] = std::uint8_t(x * 7 + 1);
            p[1] = std::uint8_t(y * 5 + 2);
            p[2] = std::uint8_t((x * 3 + y * 11) & 0xff);
            p[3] = 255;
        }
    return image;
}

void clear(RgbaImage& image, int row, int from, int count) {
    for (int x = from; x < from + count; ++x) std::memset(image.row(row) + x * 4, 0, 4);
}

Pixel at(const RgbaImage& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

Pixel at(const PixelFrame& frame, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = frame.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

PixelFrame frameOf(const RgbaImage& image) { return PixelFrame(image.width, image.height, image.pixels); }

} // namespace

// Every worked numeric example of the geometry, one row each.
TEST(WindowCaptureGeometryPart, NumericExamples) {
    struct Row {
        std::string what;
        GRect window, area;
        double scale;
        std::optional<WindowOutline> outline; // none: the geometry throws
        std::optional<GRect> crop = std::nullopt;
        int width = -1;
    };
    const GRect win{100, 50, 800, 600};
    const Row rows[] = {
        {"whole window at scale 2", win, win, 2, WindowOutline{2, 2, 2, 2}},
        {"0.4 inside the left edge touches", win, {100.4, 60, 100, 100}, 2, WindowOutline{2, 0, 0, 0}},
        {"0.5 inside the left edge does not", win, {100.5, 60, 100, 100}, 2, WindowOutline::zero()},
        {"scale 1.4 gives 1", win, win, 1.4, WindowOutline{1, 1, 1, 1}},
        {"scale 2.5 gives 3", win, win, 2.5, WindowOutline{3, 3, 3, 3}},
        {"8192.5 points at scale 2", {0, 0, 8192.5, 100}, {0, 0, 10, 10}, 2, std::nullopt},
        {"8192 points at scale 2", {0, 0, 8192, 100}, {0, 0, 10, 10}, 2, WindowOutline{2, 0, 2, 0}, std::nullopt, 16384},
        {"6000 x 4000 at scale 1", {0, 0, 6000, 4000}, {0, 0, 6000, 4000}, 1, WindowOutline{1, 1, 1, 1}},
        {"6001 x 4000 at scale 1", {0, 0, 6001, 4000}, {0, 0, 6001, 4000}, 1, std::nullopt},
        {"crop rounded outward", {100, 50, 400, 300}, {100.3, 50.6, 200.2, 100.1}, 2, WindowOutline{2, 0, 0, 0},
         GRect{0, 1, 401, 201}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.outline) {
            EXPECT_THROW(WindowCaptureGeometry::make(r.window, r.area, r.scale), InvalidDimensions);
            continue;
        }
        const auto g = WindowCaptureGeometry::make(r.window, r.area, r.scale);
        EXPECT_EQ(g.outline, *r.outline);
        if (r.crop) {
            EXPECT_EQ(g.pixelCrop, *r.crop);
        }
        if (r.width >= 0) {
            EXPECT_EQ(g.width, r.width);
        }
    }
}

TEST(AreaRemainderPart, NumericExamples) {
    const GRect content{0, 0, 800, 1000};
    struct Row {
        std::string what;
        double bottom;
        std::optional<GRect> strip;
    } rows[] = {
        {"3 pixels below at scale 2", 1003, std::nullopt},
        {"4 pixels below at scale 2", 1004, GRect{0, 1000, 800, 4}},
    };
    for (const auto& r : rows) EXPECT_EQ(AreaRemainder::rect(r.bottom, 2000, content, 2), r.strip) << r.what;

    const RgbaImage stitched = distinct(800, 10), remainder = distinct(800, 4), wider = distinct(801, 4);
    EXPECT_FALSE(AreaRemainder::append(wider, stitched)) << "800 and 801 pixels wide";
    EXPECT_FALSE(AreaRemainder::append(RgbaImage(800, 0), stitched)) << "an empty remainder";
    const auto joined = AreaRemainder::append(remainder, stitched);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->width, 800);
    EXPECT_EQ(joined->height, 14);
    for (int y = 0; y < 14; ++y)
        for (int x : {0, 399, 799})
            ASSERT_EQ(at(*joined, x, y), y < 10 ? at(stitched, x, y) : at(remainder, x, y - 10)) << x << "," << y;
}

// "At outline 2 (reach 3), a top-band row r whose source row r - 3 starts with 6 transparent pixels
// has its first 9 pixels painted with the colour of the pixel at column 9 of row max(r, 3);
// afterwards 2 pixels are cut from each touching side."
TEST(WindowOutlineApply, PaintsRoundedCornersThenCutsTheBorder) {
    const int w = 30, h = 40;
    RgbaImage picture = distinct(w, h);
    // A rounded top-left corner: transparent runs of 10, 8 and 6 pixels in rows 0, 1 and 2.
    clear(picture, 0, 0, 10);
    clear(picture, 1, 0, 8);
    clear(picture, 2, 0, 6);
    // And a rounded bottom-right corner: runs of 7 and 4 pixels in the last two rows.
    clear(picture, h - 1, w - 7, 7);
    clear(picture, h - 2, w - 4, 4);
    const WindowOutline outline{2, 2, 2, 2};
    const PixelFrame out = outline.apply(frameOf(picture));
    ASSERT_EQ(out.width(), w - 4);
    ASSERT_EQ(out.height(), h - 4);

    struct Row {
        int row;           // input row r
        int gap;           // gap of row r - 3 (or of row 0 for r < 3)
        int colourRow;     // max(r, 3)
    } rows[] = {{2, 10, 3}, {3, 10, 3}, {4, 8, 4}, {5, 6, 5}, {6, 0, 6}};
    for (const Row& r : rows) {
        SCOPED_TRACE("input row " + std::to_string(r.row));
        const int painted = r.gap ? r.gap + 3 : 0;
        for (int x = 2; x < w - 2; ++x) {
            const Pixel want = x < painted ? at(picture, painted, r.colourRow) : at(picture, x, r.row);
            ASSERT_EQ(at(out, x - 2, r.row - 2), want) << "column " << x;
        }
    }
    // Bottom band: row r takes the gap of row r + 3 (clamped to the last row) in the colour of row
    // min(r, h - 1 - 3), c = w - 1 - gap - 3 being the colour's column.
    struct Bottom {
        int row, gap;
    } bottoms[] = {{h - 3, 7}, {h - 4, 7}, {h - 5, 4}, {h - 6, 0}};
    for (const Bottom& b : bottoms) {
        SCOPED_TRACE("input row " + std::to_string(b.row));
        const int c = w - 1 - b.gap - 3;
        const int colourRow = std::min(b.row, h - 1 - 3);
        for (int x = 2; x < w - 2; ++x) {
            const Pixel want = b.gap && x > c ? at(picture, c, colourRow) : at(picture, x, b.row);
            ASSERT_EQ(at(out, x - 2, b.row - 2), want) << "column " << x;
        }
    }
    // Every pixel that is left is opaque.
    for (std::int64_t y = 0; y < out.height(); ++y)
        for (std::int64_t x = 0; x < out.width(); ++x) ASSERT_EQ(out.row(y)[x * 4 + 3], 255) << x << "," << y;
}

TEST(WindowOutlineApply, OnlyTheTouchingSidesAreCut) {
    const RgbaImage picture = distinct(20, 12);
    struct Row {
        WindowOutline outline;
        int width, height, firstX, firstY;
    } rows[] = {
        {{2, 0, 0, 0}, 18, 12, 2, 0},
        {{0, 3, 0, 0}, 17, 12, 0, 0},
        {{0, 0, 1, 2}, 20, 9, 0, 1},
        {{1, 1, 1, 1}, 18, 10, 1, 1},
    };
    for (const Row& r : rows) {
        const PixelFrame out = r.outline.apply(frameOf(picture));
        ASSERT_EQ(out.width(), r.width);
        ASSERT_EQ(out.height(), r.height);
        EXPECT_EQ(at(out, 0, 0), at(picture, r.firstX, r.firstY));
        EXPECT_EQ(at(out, out.width() - 1, out.height() - 1), at(picture, r.firstX + r.width - 1, r.firstY + r.height - 1));
    }
}

TEST(WindowOutlineApply, ZeroOutlineOnlyFillsTransparentRowEnds) {
    RgbaImage picture = distinct(12, 8);
    clear(picture, 0, 0, 3);
    clear(picture, 7, 10, 2);
    const PixelFrame in = frameOf(picture);
    const PixelFrame out = WindowOutline::zero().apply(in);
    EXPECT_EQ(out, in.opaqueRowRange());
    EXPECT_EQ(out.width(), 12);
    EXPECT_EQ(out.height(), 8);
    EXPECT_EQ(at(out, 0, 0), at(picture, 3, 0));
    EXPECT_EQ(at(out, 11, 7), at(picture, 9, 7));
}

TEST(WindowOutlineApply, OutlineWiderThanThePictureKeepsItWhole) {
    const RgbaImage picture = distinct(4, 4);
    const PixelFrame in = frameOf(picture);
    EXPECT_EQ(WindowOutline({2, 2, 0, 0}).apply(in), in.opaqueRowRange());
    EXPECT_EQ(WindowOutline({0, 0, 3, 1}).apply(in), in.opaqueRowRange());
}

TEST(WindowOutlineApply, RunsPastTheRowEndStayInTheRow) {
    // A band row whose only opaque pixel is the last one: gap + reach passes the row's end.
    RgbaImage picture = distinct(8, 20);
    clear(picture, 0, 0, 7);
    const PixelFrame out = WindowOutline{1, 0, 1, 0}.apply(frameOf(picture));
    ASSERT_EQ(out.width(), 7);
    ASSERT_EQ(out.height(), 19);
    // Row 1 (source row 0, gap 7, reach 2): the whole row takes the last column's colour of row 2.
    for (int x = 0; x < 7; ++x) EXPECT_EQ(at(out, x, 0), at(picture, 7, 2)) << x;
}

TEST(WindowCaptureGeometryCrop, CutsTheAreaAndItsBorder) {
    struct Row {
        std::string what;
        GRect window, area;
        double scale;
        int width, height; // of the result
        int firstX, firstY; // input pixel that lands at (0, 0)
    } rows[] = {
        {"whole window at scale 1", {0, 0, 30, 40}, {0, 0, 30, 40}, 1, 28, 38, 1, 1},
        {"whole window at scale 2", {10, 20, 15, 20}, {10, 20, 15, 20}, 2, 26, 36, 2, 2},
        {"inner area at scale 2", {10, 20, 15, 20}, {12, 22, 5, 5}, 2, 10, 10, 4, 4},
        {"area touching the top at scale 1", {0, 0, 30, 40}, {5, 0, 10, 10}, 1, 10, 9, 5, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto g = WindowCaptureGeometry::make(r.window, r.area, r.scale);
        const RgbaImage picture = distinct(g.width, g.height);
        const PixelFrame out = g.crop(picture);
        ASSERT_EQ(out.width(), r.width);
        ASSERT_EQ(out.height(), r.height);
        EXPECT_EQ(at(out, 0, 0), at(picture, r.firstX, r.firstY));
        EXPECT_EQ(at(out, r.width - 1, r.height - 1), at(picture, r.firstX + r.width - 1, r.firstY + r.height - 1));
    }
}

TEST(WindowCaptureGeometryCrop, PicturesOfAnotherSizeAreRefused) {
    const auto g = WindowCaptureGeometry::make({0, 0, 30, 40}, {0, 0, 30, 40}, 1);
    for (auto [w, h] : {std::pair{29, 40}, std::pair{30, 41}, std::pair{60, 80}}) {
        try {
            (void)g.crop(distinct(w, h));
            ADD_FAILURE() << w << "x" << h << " was accepted";
        } catch (const FrameException& e) {
            EXPECT_EQ(e.error(), FrameError::invalidDimensions);
        }
    }
    const auto area = WindowCaptureGeometry::forArea({3, 4, 10, 5}, 2);
    const PixelFrame out = area.crop(distinct(20, 10));
    EXPECT_EQ(out.width(), 20);
    EXPECT_EQ(out.height(), 10);
}
