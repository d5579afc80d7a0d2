/*
 * Checks the editor's geometry against numbers worked by hand: arrow curves, dragged and resized
 * rectangles, crop ratios, note tails, zoom and scroll arithmetic, and path building. Plain points
 * and sizes go straight into the functions, and the tests share only the two comparison helpers.
 * The resolver objects need a begin call first and then carry state from one rect call to the
 * next, so the order of those lines matters.
 */
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editor/Path.h"
#include "quillora/editor/ZoomRules.h"

#include <gtest/gtest.h>

using namespace quillora::editor;

namespace {
void expectPoint(Point actual, Point expected, double eps = 1e-6) {
    EXPECT_NEAR(actual.x, expected.x, eps);
    EXPECT_NEAR(actual.y, expected.y, eps);
}
void expectRect(const Rect& actual, const Rect& expected, double eps = 1e-6) {
    EXPECT_NEAR(actual.x(), expected.x(), eps);
    EXPECT_NEAR(actual.y(), expected.y(), eps);
    EXPECT_NEAR(actual.width(), expected.width(), eps);
    EXPECT_NEAR(actual.height(), expected.height(), eps);
}
} // namespace

// The arrow's middle is (50, 0): a drag 5 away still counts as straight, 6 away bends. A
// quadratic's middle is (start + 2 * control + end) / 4, so the control is 2 * (50, 6) - (50, 0) =
// (50, 12).
TEST(DrawingConstraints, BendHandleOfStraightArrowHasADeadZone) {
    ArrowCurve straight({0, 0}, std::nullopt, std::nullopt, {100, 0});
    EXPECT_TRUE(straight.bendThrough({50, 5}).isStraight());
    auto bent = straight.bendThrough({50, 6});
    ASSERT_TRUE(bent.control);
    expectPoint(*bent.control, {50, 12});
}

TEST(DrawingConstraints, CubicBendPassesThroughDraggedPoint) {
    ArrowCurve cubic({0, 0}, Point{20, 30}, Point{70, -10}, {100, 0});
    expectPoint(cubic.bendThrough({40, 40}).pointAt(0.5), {40, 40});
}

TEST(DrawingConstraints, MovingEndCarriesControlsAndStraightensOnStart) {
    ArrowCurve c({0, 0}, Point{10, 10}, std::nullopt, {20, 0});
    auto doubled = c.movingEnd({40, 0});
    expectPoint(*doubled.control, {20, 20});
    EXPECT_TRUE(c.movingEnd({0, 0}).isStraight());
    ArrowCurve withStale({0, 0}, std::nullopt, Point{5, 5}, {1, 1});
    EXPECT_FALSE(withStale.control2); // a second control only counts with the first
}

TEST(DrawingConstraints, TrimmingAndBounds) {
    ArrowCurve s({0, 0}, std::nullopt, std::nullopt, {30, 0});
    expectPoint(s.trimmingEnd(10).end, {20, 0});
    expectPoint(s.trimmingEnd(40).end, {0, 0});
    ArrowCurve back({10, 20}, std::nullopt, std::nullopt, {0, 0});
    expectRect(back.bounds(), Rect(0, 0, 10, 20));
    ArrowCurve q({0, 0}, Point{50, 50}, std::nullopt, {100, 0});
    // On a curve the trim is the straight distance from the old end, not the length along the
    // curve.
    EXPECT_NEAR(distance(q.trimmingEnd(10).end, q.end), 10, 1e-6);
}

TEST(DrawingConstraints, RectResolverShiftAndOptionSwitches) {
    RectResolver r;
    r.begin(false, {0, 0});
    expectRect(r.rect(true, false, {30, -10}), Rect(0, -30, 30, 30));
    // Turning Option on leaves the rectangle as it was and stores its middle, (15, -5), as the
    // centre.
    expectRect(r.rect(false, true, {30, -10}), Rect(0, -10, 30, 10));
    expectPoint(*r.centerAnchor, {15, -5});
    // Turning Option off still sizes this move about the stored centre. The corner opposite the
    // pointer is 2 * (15, -5) - (40, 0) = (-10, -10), and it becomes the new anchor.
    r.rect(false, false, {40, 0});
    expectPoint(r.anchor, {-10, -10});
}

TEST(DrawingConstraints, SnapToFortyFiveDegrees) {
    // (10, 4) lies just under 22 degrees, so it snaps to 0. The length is kept, which moves x out
    // to about 10.77.
    auto p = snapToFortyFiveDegrees({0, 0}, {10, 4});
    EXPECT_NEAR(p.x, std::sqrt(116.0), 1e-9);
    EXPECT_NEAR(p.y, 0, 1e-9);
    expectPoint(snapToFortyFiveDegrees({0, 0}, {10, -10}), {10, -10});
    expectPoint(snapToFortyFiveDegrees({3, 3}, {3, 3}), {3, 3});
}

TEST(DrawingConstraints, ResizeHandleHitTable) {
    struct Case {
        bool nearest;
        Rect rect;
        Point point;
        double ct;
        std::optional<ResizeHandle> expected;
    } cases[] = {
        {false, Rect(0, 0, 100, 100), {3, 3}, 8, ResizeHandle::topLeft},
        {false, Rect(0, 0, 100, 100), {50, 4}, 8, ResizeHandle::top},
        {false, Rect(0, 0, 100, 100), {4, 50}, 8, ResizeHandle::left},
        {false, Rect(0, 0, 100, 100), {50, 50}, 8, std::nullopt},
        {false, Rect(0, 0, 10, 10), {6, 4}, 8, ResizeHandle::topLeft},
        {true, Rect(0, 0, 10, 10), {6, 4}, 8, ResizeHandle::topRight},
    };
    // In the last two rows (6, 4) is within 8 of several corners. Without nearest the answer is
    // top left, 7.2 away; with it, top right wins at 5.7.
    for (const auto& c : cases) EXPECT_EQ(resizeHandleAt(c.nearest, c.point, c.rect, c.ct, 8), c.expected);
}

TEST(DrawingConstraints, ResizeResolverKeepsAspectWithShift) {
    ResizeResolver r;
    r.begin(ResizeHandle::bottomRight, false, Rect(0, 0, 100, 50));
    // The aspect flag comes second here, while RectResolver takes its square flag first. The drag
    // asks for 2 times the width and 1.2 times the height; the larger factor sets both.
    expectRect(r.rect(false, true, {200, 60}), Rect(0, 0, 200, 100));
    expectRect(r.rect(false, false, {30, 20}), Rect(0, 0, 30, 20));
}

TEST(DrawingConstraints, CropRules) {
    // Width 320 at 16:9 needs a height of 180, spread evenly about the old middle at y = 45, hence
    // y = -45.
    expectRect(resizedRect(ResizeHandle::right, Rect(0, 0, 320, 90), Rect(0, 0, 160, 90), 16.0 / 9),
               Rect(0, -45, 320, 180));
    expectRect(fittedRect(Rect(0, 0, 100, 100), 2, Rect(0, 0, 1000, 1000)), Rect(0, 25, 100, 50));
    // The limit cuts the width to 80 and so the height to 40. The middle stays at y = 50, but x
    // must be 0 to stay inside.
    expectRect(fittedRect(Rect(0, 0, 100, 100), 2, Rect(0, 0, 80, 1000)), Rect(0, 30, 80, 40));
    EXPECT_EQ(ratio(CropAspect::original, {300, 0}), std::nullopt);
    EXPECT_EQ(ratio(CropAspect::nineSixteen, {1, 1}), 0.5625);
    EXPECT_EQ(title(CropAspect::original), "Same as Image");
    EXPECT_EQ(cropAspectFromString("sixteenNine"), CropAspect::sixteenNine);
}

TEST(CalloutGeometry, NubTable) {
    Rect bubble(0, 0, 100, 40);
    auto nub = CalloutNubGeometry::forTarget(bubble, 9, {50, 100}, 13);
    ASSERT_TRUE(nub);
    expectPoint(nub->apex, {50, 53});
    // The base is 13 * 1.15 = 14.95 wide. Its ends lie half of that, 7.475, to each side of x = 50
    // and equally far inside the bottom edge.
    expectPoint(nub->baseLeft, {42.525, 32.525});
    expectPoint(nub->baseRight, {57.475, 32.525});
    ASSERT_TRUE(nub->leader);
    expectPoint(nub->leader->start, {50, 53});
    expectPoint(nub->leader->end, {50, 100});
    EXPECT_NEAR(nub->leader->thickness, 3.64, 1e-9);
    EXPECT_FALSE(CalloutNubGeometry::forTarget(bubble, 9, {50, 50}, 13)->leader);
    EXPECT_FALSE(CalloutNubGeometry::forTarget(bubble, 9, {50, 40.5}, 13));
    auto corner = CalloutNubGeometry::forTarget(bubble, 9, {150, 90}, 13);
    ASSERT_TRUE(corner);
    Point base = (corner->baseLeft + corner->baseRight) / 2;
    // The base lies 7.475 inside the outline and the apex 13 outside, so the axis crosses the
    // outline at 7.475 / 20.475 of its length. That point must be on the corner circle around (91,
    // 31).
    Point F = base + (corner->apex - base) * (13 * 1.15 * 0.5 / (13 * 1.15 * 0.5 + 13));
    EXPECT_NEAR(distance(F, {91, 31}), 9, 1e-6);
}

TEST(CalloutGeometry, TailAnchorTable) {
    Rect bubble(0, 0, 100, 40);
    struct Case {
        Point target, expected;
    } cases[] = {{{50, 200}, {50, 40}}, {{300, 20}, {100, 20}}, {{20, 10}, {50, 0}}, {{50, 20}, {50, 0}}};
    // A target outside gets the middle of the side facing it; the two targets inside the bubble
    // get the top.
    for (const auto& c : cases) expectPoint(tailAnchor(bubble, 9, c.target), c.expected);
}

TEST(CalloutGeometry, TailsArrowheadAndContrast) {
    auto elbow = TailGeometry::build(TailStyle::elbow, {0, 0}, {30, 30});
    ASSERT_EQ(elbow.segments.size(), 2u);
    expectPoint(std::get<TailGeometry::Line>(elbow.segments[0]).to, {30, 0});
    expectPoint(elbow.endTangent, {0, 1});
    auto curved = TailGeometry::build(TailStyle::curved, {0, 0}, {30, 0});
    auto bez = std::get<TailGeometry::Bezier>(curved.segments[0]);
    expectPoint(bez.control1, {10, 10});
    expectPoint(bez.control2, {20, 10});
    ArrowheadGeometry head({100, 0}, {1, 0}, 2);
    expectPoint(head.baseLeft, {92, 3});
    expectPoint(head.baseRight, {92, -3});
    EXPECT_EQ(AutoContrast::choice(0.6, 0.6, 0.6), AutoContrastChoice::black);
    EXPECT_EQ(AutoContrast::choice(0.4, 0.4, 0.4), AutoContrastChoice::white);
    EXPECT_EQ(pointSize(CalloutFontTier::large), 24);
    EXPECT_EQ(calloutCornerRadiusLimit(6), 4);
}

TEST(ZoomRules, SteppingAndParsing) {
    struct Step {
        ZoomDirection direction;
        double current, expected;
    } steps[] = {{ZoomDirection::zoomIn, 1.0, 1.25}, {ZoomDirection::zoomOut, 1.0, 0.75},
                 {ZoomDirection::zoomIn, 1.1, 1.25}, {ZoomDirection::zoomOut, 1.1, 1.0},
                 {ZoomDirection::zoomIn, 5, 5}};
    for (const auto& s : steps) EXPECT_DOUBLE_EQ(steppedMagnification(s.direction, s.current, 0.25, 5), s.expected);
    struct Parse {
        const char* text;
        double minimum, maximum;
        std::optional<double> expected;
    } parses[] = {{"  80%  ", 0.1, 5, 0.8}, {"%80", 0.1, 5, std::nullopt}, {"abc", 0.1, 5, std::nullopt},
                  {"600", 0.1, 5, std::nullopt}, {"25", 0.25, 5, 0.25}, {"150 %", 0.1, 5, 1.5},
                  {"", 0.1, 5, std::nullopt}, {"1,5", 0.001, 5, std::nullopt}};
    // Values out of range are refused, not clamped: 600 means 6.0, above 5. The row with 1,5 has a
    // tiny minimum so that the comma, not the range, makes it fail.
    for (const auto& p : parses) EXPECT_EQ(ZoomAction::parse(p.text, p.minimum, p.maximum), p.expected) << p.text;
}

TEST(ZoomRules, FitSizesAndScrollOrigins) {
    Size none = editorContentSize({0, 0}, 40, 24, 24, {640, 400}, {2000, 1000});
    EXPECT_EQ(none, (Size{1280, 720}));
    // The initial fit of this tall image goes by width, 800 / 1000; the ordinary fit below takes
    // the tighter side, 600 / 8000.
    EXPECT_DOUBLE_EQ(initialFitMagnification(false, true, {1000, 8000}, {800, 600}), 0.8);
    EXPECT_DOUBLE_EQ(fitMagnification(false, {1000, 8000}, {800, 600}), 0.075);
    EXPECT_DOUBLE_EQ(fitMagnification(false, {400, 300}, {800, 600}), 1);
    EXPECT_DOUBLE_EQ(fitMagnification(true, {400, 300}, {800, 600}), 2);
    EXPECT_EQ(integralFitScale({100, 100}, {350, 500}), 3);
    Point o = zoomScrollOriginForRect(Rect(0, 100, 200, 900), {800, 600}, 1, {3000, 3000}, 36);
    // A height of 900 cannot fit in 600, so the top is shown with the margin above it: 100 - 36.
    EXPECT_DOUBLE_EQ(o.y, 64);
    expectPoint(scrollOriginCentering({100, 100}, {800, 600}, 1, {3000, 3000}), {0, 0});
    // 100 view units are 50 content units at scale 2, so the origin is 500 - 50.
    expectPoint(scrollOriginKeepingPoint({500, 500}, {100, 100}, {800, 600}, 2, {3000, 3000}), {450, 450});
}

TEST(Path, TangentArcRoundsACornerAndContainmentRules) {
    Path p;
    p.moveTo({0, 0});
    p.arcToTangent({10, 0}, {10, 10}, 4);
    ASSERT_TRUE(p.currentPoint());
    expectPoint(*p.currentPoint(), {10, 4}); // the arc ends where it meets the second line
    // The arc begins at (6, 0), after the straight line from (0, 0). An index just past the middle
    // picks a point on the arc rather than on that line.
    Point mid = p.flattened(0.01).front()[p.flattened(0.01).front().size() / 2 + 1];
    EXPECT_NEAR(distance(mid, {6, 4}), 4, 0.05); // on the circle of radius 4 around (6, 4)

    Path ring;
    ring.addRect(Rect(0, 0, 100, 100));
    ring.addRect(Rect(25, 25, 50, 50));
    // Both rectangles wind the same way, so the centre has winding number 2: inside for nonZero,
    // outside for evenOdd.
    EXPECT_TRUE(ring.contains({50, 50}, FillRule::nonZero));
    EXPECT_FALSE(ring.contains({50, 50}, FillRule::evenOdd));
    EXPECT_TRUE(ring.contains({10, 10}, FillRule::evenOdd));
}
