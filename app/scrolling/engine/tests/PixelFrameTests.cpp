// Pixel frames.
#include "quillora/scrolling/PixelFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace quillora::scrolling;

namespace {
std::vector<std::uint8_t> bytes(std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}
FrameError errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const FrameException& e) {
        return e.error();
    }
    ADD_FAILURE() << "no FrameException";
    return FrameError::empty;
}
} // namespace

struct SizeCase {
    std::int64_t width, height, byteDelta;
    std::optional<FrameError> error;
};

// A failing row names itself in the log.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height << " with " << c.byteDelta << " bytes off"; }

class PixelFrameInit : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PixelFrameInit, ValidatesSizeBeforeBytes) {
    const SizeCase c = GetParam();
    const std::int64_t count = std::max<std::int64_t>(0, c.width) * std::max<std::int64_t>(0, c.height) * 4 + c.byteDelta;
    SharedBytes b(std::vector<std::uint8_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, count))));
    if (c.error) EXPECT_EQ(errorOf([&] { PixelFrame(c.width, c.height, b); }), *c.error);
    else EXPECT_NO_THROW(PixelFrame(c.width, c.height, b));
}

// The largest frame (16,384 × 100,000) would take 6.5 GB, more than a machine that runs other work
// beside the tests can be asked for: each bound is met with its pixels on its own, and both at once
// pass the size check (the pixels are refused, not the size).
constexpr std::int64_t kLargestFrameBytes = 16384LL * 100000 * 4;
INSTANTIATE_TEST_SUITE_P(Sizes, PixelFrameInit,
                         ::testing::Values(SizeCase{16384, 1, 0, std::nullopt}, SizeCase{1, 100000, 0, std::nullopt},
                                           SizeCase{16384, 100000, -kLargestFrameBytes, FrameError::invalidPixels},
                                           SizeCase{16384, 100000, 4 - kLargestFrameBytes, FrameError::invalidPixels},
                                           SizeCase{16385, 1, 0, FrameError::invalidDimensions},
                                           SizeCase{1, 100001, 0, FrameError::invalidDimensions}, SizeCase{0, 5, 0, FrameError::invalidDimensions},
                                           SizeCase{5, -1, 0, FrameError::invalidDimensions}, SizeCase{10, 10, -1, FrameError::invalidPixels},
                                           SizeCase{16385, 10, -1, FrameError::invalidDimensions}, SizeCase{1, 1, 0, std::nullopt}));

TEST(PixelFrame, RowsAndColumnsRanges) {
    PixelFrame f(10, 6, bytes(10, 6));
    EXPECT_EQ(f.rows(0, 6), f);
    EXPECT_TRUE(f.rows(0, 6).rgba().sharesStorageWith(f.rgba()));
    EXPECT_EQ(errorOf([&] { f.rows(3, 3); }), FrameError::invalidRange);
    EXPECT_EQ(errorOf([&] { f.rows(-1, 2); }), FrameError::invalidRange);
    EXPECT_EQ(errorOf([&] { f.rows(0, 7); }), FrameError::invalidRange);
    EXPECT_EQ(errorOf([&] { f.rows(4, 2); }), FrameError::invalidRange); // reversed: refused (guard)
    EXPECT_EQ(f.columns(0, 10), f);
    EXPECT_EQ(errorOf([&] { f.columns(3, 3); }), FrameError::invalidRange);
    EXPECT_EQ(errorOf([&] { f.columns(-1, 2); }), FrameError::invalidRange);
    EXPECT_EQ(errorOf([&] { f.columns(0, 11); }), FrameError::invalidRange);
    const PixelFrame r = f.rows(2, 5);
    EXPECT_EQ(r.height(), 3);
    EXPECT_EQ(0, std::memcmp(r.row(0), f.row(2), 40));
    const PixelFrame c = f.columns(2, 5);
    EXPECT_EQ(c.width(), 3);
    for (std::int64_t y = 0; y < 6; ++y) EXPECT_EQ(0, std::memcmp(c.row(y), f.row(y) + 8, 12));
}

TEST(PixelFrame, FlipTwiceIsIdentity) {
    PixelFrame f(7, 5, bytes(7, 5));
    EXPECT_EQ(f.flippedVertically().flippedVertically(), f);
    EXPECT_NE(f.flippedVertically(), f);
    EXPECT_EQ(0, std::memcmp(f.flippedVertically().row(0), f.row(4), 28));
    PixelFrame one(7, 1, bytes(7, 1));
    EXPECT_EQ(one.flippedVertically(), one);
}

TEST(PixelFrame, OpaqueRowRangeFillsTransparentEnds) {
    std::vector<std::uint8_t> b(5 * 2 * 4, 0);
    const std::uint8_t alphas[5] = {0, 255, 200, 255, 0};
    for (int x = 0; x < 5; ++x) {
        b[x * 4] = static_cast<std::uint8_t>(10 * (x + 1));
        b[x * 4 + 3] = alphas[x];
        b[20 + x * 4] = 9;
        b[20 + x * 4 + 3] = 100; // second row: no opaque pixel
    }
    PixelFrame f(5, 2, b);
    PixelFrame o = f.opaqueRowRange();
    EXPECT_EQ(0, std::memcmp(o.row(0), f.row(0) + 4, 4));
    EXPECT_EQ(0, std::memcmp(o.row(0) + 16, f.row(0) + 12, 4));
    EXPECT_EQ(0, std::memcmp(o.row(0) + 8, f.row(0) + 8, 4));
    EXPECT_EQ(0, std::memcmp(o.row(1), f.row(1), 20));
    std::vector<std::uint8_t> opaque(5 * 2 * 4, 255);
    PixelFrame g(5, 2, opaque);
    EXPECT_TRUE(g.opaqueRowRange().rgba().sharesStorageWith(g.rgba()));
}

TEST(PixelFrame, ImageConversionLimits) {
    quillora::platform::RgbaImage big(6000, 4000);
    for (std::size_t i = 3; i < big.pixels.size(); i += 4) big.pixels[i] = 255;
    EXPECT_NO_THROW(PixelFrame::fromCGImage(big));
    quillora::platform::RgbaImage tooBig(6000, 4001);
    EXPECT_EQ(errorOf([&] { PixelFrame::fromCGImage(tooBig); }), FrameError::invalidDimensions);
    std::vector<std::uint8_t> b = bytes(9, 4);
    for (std::size_t i = 3; i < b.size(); i += 4) b[i] = 255;
    PixelFrame f(9, 4, b);
    EXPECT_EQ(PixelFrame::fromCGImage(f.makeCGImage()), f);
    auto png = f.pngData();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
}
