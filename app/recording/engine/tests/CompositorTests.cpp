#include "quillora/recording/WindowAnnotationCompositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace quillora::recording;

namespace {

struct MappingCase {
    const char* name;
    int width, height;
    double scale, offsetX, offsetY;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class StrokeMappingTable : public ::testing::TestWithParam<MappingCase> {};

} // namespace

// A window of 1000 × 500 points at (300, 200) on a main screen 1200 points high.
TEST_P(StrokeMappingTable, PlacesTheWindowAsTheFrameDoes) {
    const auto& c = GetParam();
    const QRectF window(300, 200, 1000, 500);
    const double hs = 1200;
    auto m = StrokeMapping::make(c.width, c.height, window, hs);
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->scale, c.scale);
    EXPECT_DOUBLE_EQ(m->offsetX, c.offsetX);
    EXPECT_DOUBLE_EQ(m->offsetY, c.offsetY);
    EXPECT_DOUBLE_EQ(m->windowBottom, hs - 700);
    // The window's top-left corner in overlay coordinates is (F.minX, Hs − F.minY).
    const QPointF topLeft = m->toOutput({300, hs - 200});
    EXPECT_DOUBLE_EQ(topLeft.x(), c.offsetX);
    EXPECT_DOUBLE_EQ(topLeft.y(), c.height);
    EXPECT_DOUBLE_EQ(m->toImage({300, hs - 200}).y(), 0.0);
    // The bottom-right corner.
    const QPointF bottomRight = m->toOutput({1300, hs - 700});
    EXPECT_DOUBLE_EQ(bottomRight.x(), c.offsetX + 1000 * c.scale);
    EXPECT_DOUBLE_EQ(bottomRight.y(), c.offsetY);
}

INSTANTIATE_TEST_SUITE_P(Frames, StrokeMappingTable,
                         ::testing::Values(MappingCase{"SameAspect", 2000, 1000, 2, 0, 0},
                                           MappingCase{"TallerFrame", 2000, 1200, 2, 0, 200},
                                           MappingCase{"WiderFrame", 2400, 1000, 2, 200, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The overlay covers one screen, and its points are measured from that screen's bottom-left: a
// screen that does not start at the desktop's origin (a primary screen right of another monitor,
// or below one) moves the strokes with it. A point at the window's top-left corner, as the overlay
// holds it, lands at the frame's top-left however the screens stand.
struct OverlayCase {
    const char* name;
    QPointF overlayOrigin;
    double overlayHeight, pointScale;
};
void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }
class OverlayPlacements : public ::testing::TestWithParam<OverlayCase> {};
TEST_P(OverlayPlacements, AStrokeAtTheWindowsCornerLandsAtTheFramesCorner) {
    const auto& c = GetParam();
    const QRectF window(c.overlayOrigin.x() + 300, c.overlayOrigin.y() + 200, 1000, 500); // on the overlay's screen
    const OverlayPlacement overlay{c.overlayOrigin, c.overlayHeight, c.pointScale};
    auto m = StrokeMapping::make(2000, 1000, window, overlay);
    ASSERT_TRUE(m);
    // The window's corners in overlay points: from the screen's bottom-left, y up.
    const QPointF topLeft(300 / c.pointScale, (c.overlayHeight - 200) / c.pointScale);
    const QPointF bottomRight(1300 / c.pointScale, (c.overlayHeight - 700) / c.pointScale);
    EXPECT_NEAR(m->toImage(topLeft).x(), 0, 1e-9);
    EXPECT_NEAR(m->toImage(topLeft).y(), 0, 1e-9);
    EXPECT_NEAR(m->toImage(bottomRight).x(), 2000, 1e-9);
    EXPECT_NEAR(m->toImage(bottomRight).y(), 1000, 1e-9);
    EXPECT_NEAR(m->toDisplay(topLeft).x(), window.x(), 1e-9);
    EXPECT_NEAR(m->toDisplay(topLeft).y(), window.y(), 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Screens, OverlayPlacements,
                         ::testing::Values(OverlayCase{"AtTheOrigin", {0, 0}, 1200, 1},
                                           OverlayCase{"RightOfAnotherMonitor", {1920, 0}, 1080, 1},
                                           OverlayCase{"BelowAnotherMonitor", {0, 1440}, 1080, 1},
                                           OverlayCase{"LeftAndAboveTheOrigin", {-1280, -300}, 1024, 1},
                                           OverlayCase{"DoubleDensity", {2560, 0}, 1600, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrokeMapping, AnEmptyWindowHasNoMapping) {
    EXPECT_FALSE(StrokeMapping::make(100, 100, QRectF(0, 0, 0, 10), 800));
    EXPECT_FALSE(StrokeMapping::make(100, 100, QRectF(0, 0, 10, -1), 800));
}

namespace {

std::vector<std::uint8_t> greyFrame(int w, int h) { return std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4, 0x40); }

// Paints a 10 × 10 white square centred on the window's top-left corner.
StrokePainter squareAtWindowCorner(double hs, int* calls) {
    return [hs, calls](QPainter& p, const StrokeMapping& m, double now) {
        ++*calls;
        EXPECT_GT(now, 7e8); // seconds since 2001, well after 2023
        const QPointF at = m.toImage({m.windowFrame.x(), hs - m.windowFrame.y()});
        p.fillRect(QRectF(at.x() - 5 * m.scale, at.y() - 5 * m.scale, 10 * m.scale, 10 * m.scale), Qt::white);
        return true;
    };
}

} // namespace

TEST(WindowAnnotationCompositor, PaintsStrokesOnACopyAtTheMappedPlace) {
    WindowAnnotationCompositor compositor;
    auto pixels = greyFrame(240, 120);
    FrameBuffer frame{nullptr, pixels.data(), 240, 120, 240 * 4};
    int calls = 0;
    // The frame is twice the window's size; the window is centred with 20 pixels either side.
    const FrameBuffer out = compositor.composite(frame, true, squareAtWindowCorner(800, &calls), QRectF(50, 60, 100, 60), OverlayPlacement{{0, 0}, 800});
    EXPECT_EQ(calls, 1);
    ASSERT_NE(out.data, frame.data);
    EXPECT_EQ(pixels[0], 0x40) << "the input is never modified";
    const QImage image(out.data, out.width, out.height, static_cast<qsizetype>(out.stride), QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(24, 4), qRgb(255, 255, 255));   // inside the square around (20, 0) after scale 2
    EXPECT_EQ(image.pixel(60, 60), qRgb(0x40, 0x40, 0x40)); // elsewhere the frame
}

TEST(WindowAnnotationCompositor, WithoutStrokesOrWindowTheFramePassesUntouched) {
    WindowAnnotationCompositor compositor;
    auto pixels = greyFrame(64, 32);
    FrameBuffer frame{nullptr, pixels.data(), 64, 32, 64 * 4};
    int calls = 0;
    EXPECT_EQ(compositor.composite(frame, false, squareAtWindowCorner(800, &calls), QRectF(0, 0, 64, 32), OverlayPlacement{{0, 0}, 800}).data, frame.data);
    EXPECT_EQ(compositor.composite(frame, true, squareAtWindowCorner(800, &calls), QRectF(0, 0, 0, 32), OverlayPlacement{{0, 0}, 800}).data, frame.data);
    EXPECT_EQ(calls, 0);
}

TEST(WindowAnnotationCompositor, AllStrokesFadedStillGiveANewBufferWithTheSamePicture) {
    WindowAnnotationCompositor compositor;
    auto pixels = greyFrame(64, 32);
    FrameBuffer frame{nullptr, pixels.data(), 64, 32, 64 * 4};
    const StrokePainter faded = [](QPainter&, const StrokeMapping&, double) { return true; };
    const FrameBuffer out = compositor.composite(frame, true, faded, QRectF(0, 0, 64, 32), OverlayPlacement{{0, 0}, 800});
    ASSERT_NE(out.data, frame.data);
    EXPECT_EQ(std::memcmp(out.data, pixels.data(), pixels.size()), 0);
}

TEST(WindowAnnotationCompositor, ThePoolFollowsTheFrameSize) {
    WindowAnnotationCompositor compositor;
    const StrokePainter nothing = [](QPainter&, const StrokeMapping&, double) { return true; };
    auto a = greyFrame(64, 32), b = greyFrame(32, 64);
    for (int i = 0; i < 4; ++i) {
        const bool first = i % 2 == 0;
        FrameBuffer frame{nullptr, (first ? a : b).data(), first ? 64 : 32, first ? 32 : 64, static_cast<size_t>(first ? 64 : 32) * 4};
        compositor.composite(frame, true, nothing, QRectF(0, 0, 10, 10), OverlayPlacement{{0, 0}, 800});
        EXPECT_EQ(compositor.poolWidth(), frame.width);
        EXPECT_EQ(compositor.poolGeneration(), i + 1);
    }
    FrameBuffer same{nullptr, b.data(), 32, 64, 32 * 4};
    compositor.composite(same, true, nothing, QRectF(0, 0, 10, 10), OverlayPlacement{{0, 0}, 800});
    EXPECT_EQ(compositor.poolGeneration(), 4);
}

TEST(WindowAnnotationCompositor, SecureFieldsAreBlackedOutWhereTheWindowShowsThem) {
    WindowAnnotationCompositor compositor;
    auto pixels = greyFrame(240, 120);
    FrameBuffer frame{nullptr, pixels.data(), 240, 120, 240 * 4};
    // Window 100 × 60 at (50, 60) in a 240 × 120 frame: scale 2, 20 pixels either side.
    const FrameBuffer out = compositor.composite(frame, false, {}, QRectF(50, 60, 100, 60), OverlayPlacement{{0, 0}, 800}, {QRectF(60, 70, 10, 5)});
    ASSERT_NE(out.data, frame.data);
    const QImage image(out.data, out.width, out.height, static_cast<qsizetype>(out.stride), QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(45, 25), qRgb(0, 0, 0));          // (20 + 2 × 10 .. +20, 2 × 10 .. +10)
    EXPECT_EQ(image.pixel(39, 25), qRgb(0x40, 0x40, 0x40)); // just left of it
    EXPECT_EQ(image.pixel(45, 31), qRgb(0x40, 0x40, 0x40)); // just below it
    EXPECT_EQ(pixels[0], 0x40);
}
