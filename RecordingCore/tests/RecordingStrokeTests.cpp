#include "quillora/recordingcore/RecordingStroke.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

using namespace quillora::recordingcore;
using namespace quillora::recordingcore::RecordingAnnotationOverlay;

namespace {

Stroke makeStroke(Tool tool, std::vector<ScreenPoint> points, std::optional<double> release = std::nullopt) {
    Stroke s;
    s.id = QUuid::createUuid();
    s.tool = tool;
    s.points = std::move(points);
    s.pointTimes.assign(s.points.size(), 100);
    s.createdAt = 100;
    s.releaseTime = release;
    return s;
}

std::vector<QPointF> elementPoints(const QPainterPath& path) {
    std::vector<QPointF> out;
    for (int i = 0; i < path.elementCount(); ++i)
        out.emplace_back(path.elementAt(i).x, path.elementAt(i).y);
    return out;
}

QImage darkFrame(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(32, 32, 32));
    return image;
}

// The strokes of the reference pictures, in view points of a 200 × 120 surface (bottom-left origin).
std::vector<Stroke> referenceStrokes() {
    return {makeStroke(Tool::pen, {{20, 30}, {50, 90}, {90, 60}, {110, 100}}),
            makeStroke(Tool::arrow, {{120, 20}, {180, 80}}),
            makeStroke(Tool::rectangle, {{150, 110}, {140, 70}, {100, 95}})};
}

struct Difference {
    double mean = 0;
    int maximum = 0;
};
Difference compare(const QImage& a, const QImage& b) {
    Difference d;
    long long total = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* ra = a.constScanLine(y);
        const uchar* rb = b.constScanLine(y);
        for (int x = 0; x < a.width() * 4; ++x) {
            const int diff = std::abs(int(ra[x]) - int(rb[x]));
            total += diff;
            d.maximum = std::max(d.maximum, diff);
        }
    }
    d.mean = double(total) / (double(a.width()) * a.height() * 4);
    return d;
}

} // namespace

TEST(StrokeTool, AcceptsExactlyTheThreeRawValues) {
    EXPECT_EQ(toolFromString("rectangle"), Tool::rectangle);
    EXPECT_EQ(toolFromString("pen"), Tool::pen);
    EXPECT_EQ(toolFromString("arrow"), Tool::arrow);
    EXPECT_FALSE(toolFromString("Pen"));
    EXPECT_FALSE(toolFromString(""));
    EXPECT_EQ(toString(Tool::arrow), "arrow");
}

TEST(StrokeGeometry, BoundingBoxOfRawPoints) {
    EXPECT_EQ(boundingBox(makeStroke(Tool::pen, {{10, 20}, {30, 5}, {15, 40}})), (ScreenRect{10, 5, 20, 35}));
    EXPECT_EQ(boundingBox(makeStroke(Tool::pen, {})), (ScreenRect{0, 0, 0, 0}));
    EXPECT_EQ(boundingBox(makeStroke(Tool::pen, {{7, 8}})), (ScreenRect{7, 8, 0, 0}));
}

TEST(StrokeGeometry, FreehandCurvePassesThroughEveryPoint) {
    EXPECT_FALSE(strokePath({}));
    EXPECT_FALSE(strokePath({{1, 1}}));
    const auto line = strokePath({{0, 0}, {10, 0}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->elementCount(), 2); // a straight segment
    const auto curve = strokePath({{0, 0}, {10, 10}, {20, 0}});
    ASSERT_TRUE(curve);
    const auto pts = elementPoints(*curve);
    ASSERT_EQ(pts.size(), 7u); // move + two cubics of three points each
    EXPECT_EQ(pts[3], QPointF(10, 10)); // the first cubic ends on the middle point
    EXPECT_EQ(pts[6], QPointF(20, 0));
    // Control points of the first segment: p0 + (p1 − p0)/6 and p1 − (p2 − p0)/6.
    EXPECT_EQ(pts[1], QPointF(10.0 / 6, 10.0 / 6));
    EXPECT_EQ(pts[2], QPointF(10 - 20.0 / 6, 10));
}

TEST(StrokeGeometry, ArrowHeadLinesAt25DegreesFromTheReversedShaft) {
    const auto pts = elementPoints(arrowPath({0, 0}, {100, 0}, 4));
    ASSERT_EQ(pts.size(), 6u);
    EXPECT_EQ(pts[2], QPointF(100, 0));
    EXPECT_NEAR(pts[3].x(), 85.6, 0.05);
    EXPECT_NEAR(std::abs(pts[3].y()), 6.9, 0.05);
    EXPECT_NEAR(pts[5].x(), 85.6, 0.05);
    EXPECT_NEAR(pts[3].y(), -pts[5].y(), 1e-9);
    // Line width 2 gives the minimum head of 12, not 8.
    const auto small = elementPoints(arrowPath({0, 0}, {100, 0}, 2));
    EXPECT_NEAR(std::hypot(small[3].x() - 100, small[3].y()), 12, 1e-9);
    // Short arrows are the shaft alone.
    EXPECT_EQ(arrowPath({0, 0}, {0.5, 0.5}, 4).elementCount(), 2);
}

TEST(StrokeGeometry, RectangleFromFirstAndLastPoint) {
    EXPECT_EQ(rectangleOf({{50, 40}, {10, 10}}), rectangleOf({{10, 10}, {50, 40}}));
    EXPECT_EQ(rectangleOf({{50, 40}, {10, 10}}), QRectF(10, 10, 40, 30));
    EXPECT_TRUE(rectangleOf({{5, 5}, {90, 90}, {5, 5}}).isEmpty());
    EXPECT_EQ(rectangleOf({}), QRectF(0, 0, 0, 0));
}

TEST(StrokeGeometry, LayersAndArrowHeadGrowWithScale) {
    const auto at2 = strokeLayers(2);
    EXPECT_DOUBLE_EQ(at2.outerWidth, 11);
    EXPECT_DOUBLE_EQ(at2.glowWidth, 6);
    EXPECT_DOUBLE_EQ(at2.coreWidth, 2.8);
    EXPECT_DOUBLE_EQ(at2.outerBlur, 32);
    EXPECT_DOUBLE_EQ(at2.glowBlur, 8);
    const auto path = pathForStroke(makeStroke(Tool::arrow, {{0, 0}, {100, 0}}), StrokeMapping::flipped(100, 2));
    ASSERT_TRUE(path);
    const auto pts = elementPoints(*path);
    EXPECT_NEAR(std::hypot(pts[3].x() - pts[2].x(), pts[3].y() - pts[2].y()), 32, 1e-9);
}

TEST(StrokeMapping, FlipsViewPointsOntoImagePixels) {
    const auto mapping = StrokeMapping::flipped(120, 2, {10, 5});
    EXPECT_EQ(mapping.viewToImage.map(QPointF(10, 5)), QPointF(0, 240)); // bottom-left corner
    EXPECT_EQ(mapping.viewToImage.map(QPointF(20, 125)), QPointF(20, 0));
}

struct FadeCase {
    double sinceRelease;
    double factor;
};
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.sinceRelease << " s after release fades to " << c.factor; }

class StrokeFade : public ::testing::TestWithParam<FadeCase> {};
TEST_P(StrokeFade, SmoothstepOverTheFadeDuration) {
    const Stroke s = makeStroke(Tool::pen, {{0, 0}, {1, 1}}, 100.0);
    EXPECT_NEAR(fadeFactor(s, 100 + GetParam().sinceRelease, 2.5), GetParam().factor, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Cases, StrokeFade,
                         ::testing::Values(FadeCase{0, 1}, FadeCase{0.625, 0.84375}, FadeCase{1.25, 0.5},
                                           FadeCase{2.5, 0}, FadeCase{3, 0}, FadeCase{-1, 1}));

TEST(StrokeFade, StrokesBeingDrawnDoNotFadeAndPruningKeepsTheBoundary) {
    EXPECT_EQ(fadeFactor(makeStroke(Tool::pen, {{0, 0}, {1, 1}}), 1e9, 2.5), 1);
    std::vector<Stroke> strokes{makeStroke(Tool::pen, {{0, 0}, {1, 1}}, 100.0),   // 2.5 s ago: stays
                                makeStroke(Tool::pen, {{0, 0}, {1, 1}}, 99.9),    // 2.6 s ago: removed
                                makeStroke(Tool::pen, {{0, 0}, {1, 1}}, std::nullopt)};
    EXPECT_EQ(pruneStrokes(strokes, 102.5, 2.5), 1u);
    ASSERT_EQ(strokes.size(), 2u);
    EXPECT_EQ(strokes[0].releaseTime, 100.0);
}

TEST(StrokePainting, AlphaZeroOrNoPathPaintsNothing) {
    const QImage before = darkFrame(120, 80);
    for (double alpha : {0.0, -0.5, std::nan("")}) {
        QImage image = before;
        drawStroke(makeStroke(Tool::pen, {{10, 10}, {100, 70}}), image, alpha, StrokeMapping::flipped(80, 1));
        EXPECT_EQ(image, before) << alpha;
    }
    QImage image = before;
    drawStroke(makeStroke(Tool::pen, {{10, 10}}), image, 1, StrokeMapping::flipped(80, 1));
    EXPECT_EQ(image, before);
    // A fully faded stroke is skipped by the list painter.
    drawStrokes({makeStroke(Tool::pen, {{10, 10}, {100, 70}}, 0.0)}, image, 10, 2.5, StrokeMapping::flipped(80, 1));
    EXPECT_EQ(image, before);
}

TEST(StrokePainting, LightCoreOverARedGlowThatStaysNearTheStroke) {
    QImage image = darkFrame(200, 120);
    // A horizontal line at view y 60 lands on image row 60.
    drawStroke(makeStroke(Tool::pen, {{40, 60}, {160, 60}}), image, 1, StrokeMapping::flipped(120, 1));
    const QColor core = image.pixelColor(100, 60);
    EXPECT_GT(core.red(), 230);
    EXPECT_GT(core.green(), 170); // light, not red, at the core
    const QColor glow = image.pixelColor(100, 66);
    EXPECT_GT(glow.red(), 40);
    EXPECT_LT(glow.green() + 10, glow.red()); // red glow beside the core
    EXPECT_LT(glow.red(), core.red());
    EXPECT_EQ(image.pixelColor(100, 5), QColor(32, 32, 32)); // far above: untouched
    EXPECT_EQ(image.pixelColor(5, 110), QColor(32, 32, 32));
    // Memory order of premultiplied ARGB32 is B, G, R, A on this machine, as video frames are.
    const uchar* px = image.constScanLine(66) + 100 * 4;
    EXPECT_EQ(px[2], glow.red());
    EXPECT_EQ(px[3], 255);
}

TEST(StrokePainting, HalfAlphaPaintsFainter) {
    QImage full = darkFrame(200, 120), half = darkFrame(200, 120);
    const Stroke s = makeStroke(Tool::arrow, {{30, 30}, {170, 90}});
    drawStroke(s, full, 1, StrokeMapping::flipped(120, 1));
    drawStroke(s, half, 0.5, StrokeMapping::flipped(120, 1));
    EXPECT_GT(compare(full, darkFrame(200, 120)).mean, compare(half, darkFrame(200, 120)).mean);
}

class StrokeReference : public ::testing::TestWithParam<int> {};
TEST_P(StrokeReference, MatchesTheCommittedPicture) {
    const int scale = GetParam();
    QImage image = darkFrame(200 * scale, 120 * scale);
    drawStrokes(referenceStrokes(), image, 0, 2.5, StrokeMapping::flipped(120, scale));
    const std::filesystem::path reference = "tests/data/strokes_scale" + std::to_string(scale) + ".png";
    if (std::getenv("QUILLORA_UPDATE_REFERENCES")) {
        ASSERT_TRUE(image.save(QString::fromStdString(reference.string())));
        GTEST_SKIP() << "reference written";
    }
    QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << reference;
    expected = expected.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(expected.size(), image.size());
    const Difference d = compare(image, expected);
    EXPECT_LT(d.mean, 0.5);
    EXPECT_LE(d.maximum, 24);
}
INSTANTIATE_TEST_SUITE_P(Scales, StrokeReference, ::testing::Values(1, 2),
                         [](const auto& info) { return "scale" + std::to_string(info.param); });
