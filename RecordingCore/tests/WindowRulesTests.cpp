#include "quillora/recordingcore/WindowRules.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::recordingcore;

namespace {
WindowDescriptor window(std::uint32_t id, DisplayRect frame, std::optional<std::string> bundle = "com.example.app",
                        int layer = 0, bool onScreen = true) {
    WindowDescriptor w;
    w.id = id;
    w.ownerBundleID = std::move(bundle);
    w.ownerName = "Example";
    w.title = "Title";
    w.frame = frame;
    w.layer = layer;
    w.isOnScreen = onScreen;
    return w;
}
std::vector<std::uint32_t> ids(const std::vector<WindowDescriptor>& windows) {
    std::vector<std::uint32_t> out;
    for (const auto& w : windows)
        out.push_back(w.id);
    return out;
}
} // namespace

struct FilterCase {
    const char* name;
    WindowDescriptor window;
    std::optional<std::string> excluded;
    bool kept;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class WindowListFilterTable : public ::testing::TestWithParam<FilterCase> {};
TEST_P(WindowListFilterTable, KeepsOnlyPickableWindows) {
    const auto result = WindowListFilter::filter({GetParam().window}, GetParam().excluded);
    EXPECT_EQ(result.size(), GetParam().kept ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowListFilterTable,
    ::testing::Values(FilterCase{"narrow49x200", window(1, {0, 0, 49, 200}), std::nullopt, false},
                      FilterCase{"exactly50x50", window(2, {0, 0, 50, 50}), std::nullopt, true},
                      FilterCase{"short200x49", window(3, {0, 0, 200, 49}), std::nullopt, false},
                      FilterCase{"nanWidth", window(4, {0, 0, std::nan(""), 100}), std::nullopt, false},
                      FilterCase{"layer25", window(5, {0, 0, 100, 100}, "a", 25), std::nullopt, false},
                      FilterCase{"offScreen", window(6, {0, 0, 100, 100}, "a", 0, false), std::nullopt, false},
                      FilterCase{"excludedOwner", window(7, {0, 0, 100, 100}, "com.quillora"), "com.quillora", false},
                      FilterCase{"otherOwner", window(8, {0, 0, 100, 100}, "com.other"), "com.quillora", true},
                      FilterCase{"noOwnerId", window(9, {0, 0, 100, 100}, std::nullopt), "com.quillora", true},
                      FilterCase{"nothingExcluded", window(10, {0, 0, 100, 100}, "com.quillora"), std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowListFilter, KeepsInputOrder) {
    const auto result = WindowListFilter::filter(
        {window(3, {0, 0, 60, 60}), window(1, {0, 0, 10, 10}), window(2, {0, 0, 60, 60})}, std::nullopt);
    EXPECT_EQ(ids(result), (std::vector<std::uint32_t>{3, 2}));
}

struct HitCase {
    const char* name;
    DisplayPoint point;
    std::optional<std::uint32_t> expected;
};
void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class WindowHitTable : public ::testing::TestWithParam<HitCase> {};
TEST_P(WindowHitTable, FindsTheTopmostWindowUnderThePoint) {
    // Front to back: window 1 overlaps window 2; window 3 has no width.
    const std::vector<WindowDescriptor> windows{window(1, {100, 100, 200, 100}), window(2, {150, 50, 300, 300}),
                                                window(3, {0, 0, 0, 500})};
    const auto hit = WindowHitTester::topmostWindow(windows, GetParam().point);
    ASSERT_EQ(hit.has_value(), GetParam().expected.has_value());
    if (hit) {
        EXPECT_EQ(hit->id, *GetParam().expected);
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, WindowHitTable,
                         ::testing::Values(HitCase{"minimumEdgeIn", {100, 100}, 1},
                                           HitCase{"maximumEdgeOut", {300, 150}, 2},
                                           HitCase{"maximumEdgeOutOfBoth", {450, 350}, std::nullopt},
                                           HitCase{"overlapEarlierWins", {200, 150}, 1},
                                           HitCase{"onlyTheBackOne", {400, 300}, 2},
                                           HitCase{"zeroWidthNeverHit", {0, 10}, std::nullopt},
                                           HitCase{"outside", {1000, 1000}, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowHitTester, EmptyListHitsNothing) { EXPECT_FALSE(WindowHitTester::topmostWindow({}, {1, 1})); }

struct ChipTextCase {
    const char* name;
    std::optional<std::string> title;
    std::string expected;
};
void PrintTo(const ChipTextCase& c, std::ostream* os) { *os << c.name; }

class WindowChipTextTable : public ::testing::TestWithParam<ChipTextCase> {};
TEST_P(WindowChipTextTable, UsesTheTrimmedTitleOrTheOwnerName) {
    WindowDescriptor w = window(1, {0, 0, 100, 100});
    w.ownerName = "Owner";
    w.title = GetParam().title;
    EXPECT_EQ(WindowChipText::text(w), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, WindowChipTextTable,
                         ::testing::Values(ChipTextCase{"trimmed", "   word\n", "word"},
                                           ChipTextCase{"whitespaceOnly", " \t\n ", "Owner"},
                                           ChipTextCase{"none", std::nullopt, "Owner"},
                                           ChipTextCase{"empty", "", "Owner"},
                                           ChipTextCase{"innerSpacesKept", " a  b ", "a  b"},
                                           ChipTextCase{"nonBreakingSpace", "\xC2\xA0" "Doc\xC2\xA0", "Doc"},
                                           ChipTextCase{"neverShortened", std::string(300, 'x'), std::string(300, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChipCase {
    const char* name;
    DisplayPoint pointer;
    DisplaySize chip;
    DisplayPoint expected;
};
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

class ChipPositionerTable : public ::testing::TestWithParam<ChipCase> {};
TEST_P(ChipPositionerTable, PlacesTheChipBesideThePointer) {
    const DisplayRect bounds{0, 0, 1000, 800};
    EXPECT_EQ(ChipPositioner::origin(GetParam().pointer, GetParam().chip, bounds), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ChipPositionerTable,
    ::testing::Values(ChipCase{"belowRight", {100, 100}, {120, 24}, {114, 114}},
                      ChipCase{"nearRightFlipsLeft", {900, 100}, {120, 24}, {766, 114}},
                      ChipCase{"touchingRightDoesNotFlip", {866, 100}, {120, 24}, {880, 114}},
                      ChipCase{"nearBottomFlipsAbove", {100, 790}, {120, 24}, {114, 752}},
                      ChipCase{"largerThanBoundsAtMinimum", {500, 400}, {1200, 900}, {0, 0}},
                      ChipCase{"flipPastLeftClampedToMinimum", {50, 100}, {990, 24}, {0, 114}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
struct Pixels {
    std::vector<std::uint8_t> bytes;
    WindowImage image;
};
// A width×height image of 4-byte pixels whose top row alphas are given; the rest opaque.
Pixels topRow(int width, int height, std::vector<std::uint8_t> alphas, WindowImage::AlphaLayout layout,
              int bitsPerPixel = 32) {
    Pixels p;
    const int bpp = bitsPerPixel / 8;
    p.bytes.assign(std::size_t(width * height * bpp), 255);
    const int alphaOffset = (layout == WindowImage::AlphaLayout::first ||
                             layout == WindowImage::AlphaLayout::premultipliedFirst)
                                ? 0
                                : bpp - 1;
    for (std::size_t i = 0; i < alphas.size(); ++i)
        p.bytes[i * std::size_t(bpp) + std::size_t(alphaOffset)] = alphas[i];
    p.image = WindowImage{p.bytes, width, height, width * bpp, bitsPerPixel, layout};
    return p;
}
} // namespace

TEST(WindowCornerRadiusDetector, FindsTheTransparentRunOfTheTopRow) {
    using L = WindowImage::AlphaLayout;
    std::vector<std::uint8_t> alphas{0, 10, 50, 100, 150, 200, 239, 240};
    EXPECT_EQ(WindowCornerRadiusDetector::detect(topRow(16, 16, alphas, L::premultipliedLast).image, 60, 240, 20), 7);
    EXPECT_EQ(WindowCornerRadiusDetector::detect(topRow(16, 16, alphas, L::premultipliedFirst).image, 60, 240, 20), 7);
    EXPECT_EQ(WindowCornerRadiusDetector::detect(topRow(16, 16, alphas, L::last).image, 60, 240, 20), 7);
    EXPECT_EQ(WindowCornerRadiusDetector::detect(topRow(16, 16, {255}, L::premultipliedLast).image, 60, 240, 20), 0);
}

struct CornerFallbackCase {
    const char* name;
    int width, height, bitsPerPixel;
    WindowImage::AlphaLayout layout;
    int scanLimit;
};
void PrintTo(const CornerFallbackCase& c, std::ostream* os) { *os << c.name; }

class CornerFallback : public ::testing::TestWithParam<CornerFallbackCase> {};
TEST_P(CornerFallback, ReturnsTheFallback) {
    const auto& c = GetParam();
    auto p = topRow(c.width, c.height, std::vector<std::uint8_t>(std::size_t(c.width / 2), 0), c.layout, c.bitsPerPixel);
    if (c.bitsPerPixel == 24) // a 24-bit image has no alpha byte to find
        p.image.bitsPerPixel = 24;
    EXPECT_EQ(WindowCornerRadiusDetector::detect(p.image, c.scanLimit, 240, 20), 20);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, CornerFallback,
    ::testing::Values(CornerFallbackCase{"bits24", 16, 16, 24, WindowImage::AlphaLayout::last, 60},
                      CornerFallbackCase{"noAlpha", 16, 16, 32, WindowImage::AlphaLayout::none, 60},
                      CornerFallbackCase{"skippedAlpha", 16, 16, 32, WindowImage::AlphaLayout::noneSkipLast, 60},
                      CornerFallbackCase{"skippedAlphaFirst", 16, 16, 32, WindowImage::AlphaLayout::noneSkipFirst, 60},
                      CornerFallbackCase{"onePixelWide", 1, 16, 32, WindowImage::AlphaLayout::premultipliedLast, 60},
                      CornerFallbackCase{"noneReachesThreshold", 16, 16, 32, WindowImage::AlphaLayout::last, 60},
                      CornerFallbackCase{"scanLimitZero", 16, 16, 32, WindowImage::AlphaLayout::last, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowCornerRadiusDetector, StopsAtTheRowEndAndWithoutData) {
    auto p = topRow(16, 16, std::vector<std::uint8_t>(8, 0), WindowImage::AlphaLayout::last);
    p.image.bytesPerRow = 8; // only two pixels of the row are really there
    EXPECT_EQ(WindowCornerRadiusDetector::detect(p.image, 60, 240, 20), 20);
    WindowImage empty;
    empty.width = empty.height = 16;
    EXPECT_EQ(WindowCornerRadiusDetector::detect(empty, 60, 240, 20), 20);
}

TEST(WaveformPeakDownsampler, CutsBucketsWithTheRemainderLast) {
    std::vector<float> ten{0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, 0.8f, -0.9f, 1.0f};
    EXPECT_EQ(WaveformPeakDownsampler::downsample(ten, 3), (std::vector<float>{0.3f, 0.6f, 1.0f}));
    std::vector<float> two{0.5f, -0.25f};
    EXPECT_EQ(WaveformPeakDownsampler::downsample(two, 5), (std::vector<float>{0.5f, 0.25f}));
    std::vector<float> pair{-0.5f, 0.25f};
    EXPECT_EQ(WaveformPeakDownsampler::downsample(pair, 1), (std::vector<float>{0.5f}));
    std::vector<float> withNan{std::nanf(""), -0.1f, std::nanf("")};
    EXPECT_EQ(WaveformPeakDownsampler::downsample(withNan, 1), (std::vector<float>{0.1f}));
    std::vector<float> allNan{std::nanf("")};
    EXPECT_EQ(WaveformPeakDownsampler::downsample(allNan, 1), (std::vector<float>{0.0f}));
    EXPECT_TRUE(WaveformPeakDownsampler::downsample({}, 3).empty());
    EXPECT_TRUE(WaveformPeakDownsampler::downsample(ten, 0).empty());
    EXPECT_TRUE(WaveformPeakDownsampler::downsample(ten, -2).empty());
}

struct CapCase {
    int shortEdge;
    double cap;
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << "short edge " << c.shortEdge << " caps at " << c.cap; }

class ZoomCapTable : public ::testing::TestWithParam<CapCase> {};
TEST_P(ZoomCapTable, BoundsTheZoomByTheShortEdge) {
    EXPECT_DOUBLE_EQ(ZoomCapResolver::cap(GetParam().shortEdge), GetParam().cap);
}
INSTANTIATE_TEST_SUITE_P(Cases, ZoomCapTable,
                         ::testing::Values(CapCase{0, 1}, CapCase{-5, 1}, CapCase{360, 1}, CapCase{720, 1},
                                           CapCase{1080, 1.5}, CapCase{1440, 2}, CapCase{2160, 3}, CapCase{5760, 8},
                                           CapCase{10000, 8}),
                         [](const auto& info) { return "edge" + std::to_string(info.index); });

TEST(Coordinates, FlipBetweenScreenAndDisplaySpaces) {
    const ScreenRect panel{100, 700, 200, 50};
    const DisplayRect onDisplay = toDisplay(panel, 1080);
    EXPECT_EQ(onDisplay, (DisplayRect{100, 330, 200, 50}));
    EXPECT_EQ(toScreen(onDisplay, 1080), panel);
    EXPECT_EQ(toDisplay(ScreenPoint{5, 0}, 1080), (DisplayPoint{5, 1080}));
}
