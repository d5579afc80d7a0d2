// The recogniser's gates and the boundary cases of each candidate.
#include "StrokeCorpus.h"
#include "quillora/recognition/SmartShapeAnnotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quillora::recognition;
using namespace quillora::recognition::corpus;

namespace {
// Reduces a result to its kind, with no value when the stroke is refused. A check that the kind is
// not some value therefore also passes when nothing was recognised.
std::optional<SmartShapeKind> kindOf(const Points& stroke, double scale = 1) {
    auto shape = recognizeSmartShape(stroke, scale);
    if (!shape) return std::nullopt;
    return shape->kind;
}

// A straight 100-point line along x with one sideways bump of `height` at its middle.
Points lineWithBump(double height) {
    Points out;
    for (int i = 0; i <= 100; ++i) {
        double x = i;
        // A triangle that rises from x 45 to its peak at 50 and falls back to 0 at 55; the maximum
        // with 0 keeps the rest of the line flat. With height 5, the point at x 48 lies at (1 -
        // 0.4) x 5 = 3.
        double y = std::max(0.0, 1 - std::abs(x - 50) / 5) * height;
        out.push_back({x, y});
    }
    return out;
}
} // namespace

TEST(Recognizer, GateRefusesTooFewPointsNonFiniteInputAndBadScales) {
    Points good = line({0, 0}, {200, 0});
    // The unchanged stroke has to pass first, otherwise the refusals below could have some other
    // cause than the one being tried.
    EXPECT_EQ(kindOf(good), SmartShapeKind::line);
    EXPECT_FALSE(recognizeSmartShape({{0, 0}, {200, 0}}, 1));
    Points withNaN = good;
    // One undefined coordinate in the middle is enough to refuse the whole stroke; the point isn't
    // skipped.
    withNaN[5].y = NAN;
    EXPECT_FALSE(recognizeSmartShape(withNaN, 1));
    EXPECT_FALSE(recognizeSmartShape(good, 0));
    EXPECT_FALSE(recognizeSmartShape(good, -1));
    EXPECT_FALSE(recognizeSmartShape(good, INFINITY));
    // NaN compares false with everything, so a plain test for a scale of zero or less would let it
    // through. The gate has to ask for a finite number as well.
    EXPECT_FALSE(recognizeSmartShape(good, NAN));
}

TEST(Recognizer, ShortPathsAndSmallScribblesStayInk) {
    EXPECT_FALSE(recognizeSmartShape(line({0, 0}, {20, 0}), 1));  // path under 24
    // A long path folded into a box under 32 on its longer side.
    EXPECT_FALSE(recognizeSmartShape(zigzag({0, 0}, 30, 30, 12), 1));
}

TEST(Recognizer, MagnificationScalesTheStrokeIntoScreenPoints) {
    Points small = line({0, 0}, {20, 0});
    EXPECT_FALSE(recognizeSmartShape(small, 1));
    // At scale 0.5 the 20 canvas points become 40 screen points, which clears both the minimum
    // path of 24 and the minimum box side of 32.
    auto zoomed = recognizeSmartShape(small, 0.5);  // magnification 2
    ASSERT_TRUE(zoomed);
    EXPECT_EQ(zoomed->kind, SmartShapeKind::line);
    EXPECT_EQ(zoomed->points[0], (Point{0, 0}));
    // The end comes back as 20 and not 40: the gates measure in screen points, but the result is
    // in canvas points.
    EXPECT_EQ(zoomed->points[1], (Point{20, 0}));
}

TEST(Recognizer, ResultsMapBackToCanvasPoints) {
    auto shape = recognizeSmartShape(rectangle(100, 50, 80, 60), 0.5);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->kind, SmartShapeKind::rectangle);
    EXPECT_NEAR(shape->points[0].x, 100, 1e-6);
    EXPECT_NEAR(shape->points[0].y, 50, 1e-6);
    // For a rectangle the second point holds width and height, not the opposite corner. For a line
    // it is the end point.
    EXPECT_NEAR(shape->points[1].x, 80, 1e-6);
    EXPECT_NEAR(shape->points[1].y, 60, 1e-6);
}

TEST(Recognizer, LineToleratesAWobbleOfFiveButNotSeven) {
    EXPECT_EQ(kindOf(lineWithBump(5)), SmartShapeKind::line);
    // This only says that the stroke is no longer a line; either another kind or a refusal
    // satisfies it.
    EXPECT_NE(kindOf(lineWithBump(7)), SmartShapeKind::line);
}

TEST(Recognizer, NearlySquareLoopBecomesACircleCentredOnItsBox) {
    // The box is 100 by 125, a ratio of 0.8, and counts as nearly square. The circle's diameter is
    // the mean of the two sides, 112.5.
    auto circle = recognizeSmartShape(ellipse(100, 100, 50, 62.5, 1.0, -std::numbers::pi / 2), 1);
    ASSERT_TRUE(circle);
    EXPECT_EQ(circle->kind, SmartShapeKind::ellipse);
    EXPECT_NEAR(circle->points[1].x, 112.5, 0.5);
    EXPECT_NEAR(circle->points[1].y, circle->points[1].x, 1e-9);
    // The first point is the corner of the box, so half the size is added to reach the centre. It
    // must stay at 100, 100 although the size has changed.
    EXPECT_NEAR(circle->points[0].x + circle->points[1].x / 2, 100, 0.5);
    EXPECT_NEAR(circle->points[0].y + circle->points[1].y / 2, 100, 0.5);

    // At 100 by 140 the ratio is about 0.71, too far from square, and the oval keeps both of its
    // own sides.
    auto oval = recognizeSmartShape(ellipse(100, 100, 50, 70, 1.0, -std::numbers::pi / 2), 1);
    ASSERT_TRUE(oval);
    EXPECT_EQ(oval->kind, SmartShapeKind::ellipse);
    EXPECT_NEAR(oval->points[1].x, 100, 0.5);
    EXPECT_NEAR(oval->points[1].y, 140, 0.5);
}

TEST(Recognizer, ArrowDrawnHeadFirstStartsAtTheStrokesEnd) {
    Points stroke = arrowHeadFirst({0, 0}, {200, 50}, 30);
    auto shape = recognizeSmartShape(stroke, 1);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->kind, SmartShapeKind::arrow);
    // The arrow runs against the drawing direction: its tail is the stroke's last point, and its
    // tip is where drawing began. The tail has to match exactly, the tip only to within 2.
    EXPECT_NEAR(shape->points[0].x, stroke.back().x, 1e-6);
    EXPECT_NEAR(shape->points[0].y, stroke.back().y, 1e-6);
    EXPECT_NEAR(shape->points[1].x, 200, 2);
    EXPECT_NEAR(shape->points[1].y, 50, 2);
}

TEST(Recognizer, RoundedSquareIsARectangleNotACircle) {
    Points fixture = loadFixture("tests/fixtures/hand-rectangle.txt");
    // Stops here if the fixture yields no points, so that a missing file is not mistaken for a
    // wrong classification.
    ASSERT_FALSE(fixture.empty());
    EXPECT_EQ(kindOf(fixture), SmartShapeKind::rectangle);
}

TEST(RectangleCandidate, ShortSideBelowEighteenIsNeverARectangle) {
    // Only the short side changes between the two calls, 17 against 18, so the long side of 200
    // cannot make up for it.
    EXPECT_FALSE(rectangleCandidate(rectangle(0, 0, 200, 17)));
    EXPECT_TRUE(rectangleCandidate(rectangle(0, 0, 200, 18)));
}

TEST(RectangleCandidate, DirectionOfDrawingDoesNotMatter) {
    // Both strokes outline the same box, one in each direction, so the candidate must not rely on
    // the order in which the corners come.
    auto cw = rectangleCandidate(rectangle(10, 10, 150, 90, true));
    auto ccw = rectangleCandidate(rectangle(10, 10, 150, 90, false));
    ASSERT_TRUE(cw);
    ASSERT_TRUE(ccw);
    EXPECT_NEAR(cw->x(), ccw->x(), 1e-6);
    EXPECT_NEAR(cw->width(), ccw->width(), 1e-6);
    EXPECT_NEAR(cw->height(), ccw->height(), 1e-6);
}

TEST(RectangleCandidate, OvershootAndSecondLapAreTrimmed) {
    EXPECT_TRUE(rectangleCandidate(rectangle(0, 0, 200, 120, true, 0.4)));
    // About one and a quarter laps: the second phase cuts one clean loop out.
    Points lap = rectangle(0, 0, 200, 120);
    Points more = corpus::polyline({{0, 0}, {200, 0}, {200, 70}});
    // The extra run starts at the corner 0, 0, and its first point is dropped so that the join
    // doesn't repeat that corner. The run then retraces the top edge and part of the right one.
    lap.insert(lap.end(), more.begin() + 1, more.end());
    auto r = rectangleCandidate(lap);
    ASSERT_TRUE(r);
    // The extra points lie on edges already drawn, so the loop that is cut out must keep the size
    // of a single lap.
    EXPECT_NEAR(r->width(), 200, 2);
    EXPECT_NEAR(r->height(), 120, 2);
}

TEST(RectangleCandidate, TallThinRectangleWithASlantedSideIsUpright) {
    // 20 x 200 with its right side leaning by 1 in 40.
    Points stroke = corpus::polyline({{0, 0}, {20, 0}, {25, 200}, {0, 200}, {0, 0}}, 2);
    auto r = rectangleCandidate(stroke);
    ASSERT_TRUE(r);
    // The rectangle is 20 wide at the top and 25 at the bottom, so no single width is right. The
    // check asks only for a positive one and pins down the height instead.
    EXPECT_GT(r->width(), 0);
    EXPECT_NEAR(r->height(), 200, 3);
}

TEST(RectangleCandidate, TriangleAndOpenUAreNotRectangles) {
    EXPECT_FALSE(rectangleCandidate(corpus::polyline({{0, 100}, {100, 0}, {200, 100}, {0, 100}})));
    // Three sides are present, but the ends stay 200 apart across the open top. The triangle
    // before it is closed and has one corner too few.
    EXPECT_FALSE(rectangleCandidate(corpus::polyline({{0, 0}, {0, 120}, {200, 120}, {200, 0}})));
}

TEST(EllipseCandidate, OneAndAHalfTurnsGiveTheSingleTurnLoop) {
    auto loop = ellipseCandidate(ellipse(0, 0, 80, 50, 1.5));
    ASSERT_TRUE(loop);
    // The candidate returns the loop as points, so its size is read from the bounding box: twice
    // the radii of 80 and 50.
    Rect box = pointsBoundingBox(*loop);
    EXPECT_NEAR(box.width(), 160, 1);
    EXPECT_NEAR(box.height(), 100, 1);
}

TEST(EllipseCandidate, SpiralsAndFourTurnScribblesAreRefused) {
    Points growing = spiral(0, 0, 30, 90, 2);
    // isSpiral expects an evenly resampled stroke together with the box of those same points,
    // whereas ellipseCandidate is given the raw stroke.
    EXPECT_TRUE(isSpiral(resampleStroke(growing, 192), pointsBoundingBox(resampleStroke(growing, 192))));
    EXPECT_FALSE(ellipseCandidate(growing));
    // The radii are constant here, so it is the number of turns that causes the refusal and not
    // growth as in the spiral.
    EXPECT_FALSE(ellipseCandidate(ellipse(0, 0, 80, 60, 4.2)));
}

TEST(EllipseCandidate, GapAtTheEndsIsClosedWhenBothEndsPointIntoIt) {
    // 0.85 of a turn: the ends miss each other clearly but head along the gap.
    Points arc = ellipse(0, 0, 70, 70, 0.85);
    Points r = resampleStroke(arc, 192);
    // The missing 0.15 of a turn is 54 degrees, which at radius 70 leaves the ends about 64 apart.
    // Distance alone would call this open, so the direction of the ends has to count.
    EXPECT_TRUE(isNearlyClosed(r, pointsBoundingBox(r)));
    EXPECT_TRUE(ellipseCandidate(arc));
}

TEST(EllipseCandidate, LineThroughTheMiddleIsRefused) {
    // A wide ellipse, then straight back across its long axis to the far side.
    Points stroke = ellipse(100, 100, 100, 50, 1.0);
    Points across = corpus::polyline({stroke.back(), {0, 100}}, 3);
    stroke.insert(stroke.end(), across.begin() + 1, across.end());
    EXPECT_FALSE(ellipseCandidate(stroke));
    // The full recogniser must refuse it as well: once the ellipse is ruled out, no other kind may
    // claim the stroke and it stays ink.
    EXPECT_FALSE(recognizeSmartShape(stroke, 1));
}

TEST(EllipseCandidate, TiltedFlatEllipseFailsTheConicTestUprightOnePasses) {
    // Builds an ellipse with radii 90 and 30, turned by tilt. Since i / 96 never reaches 1, the
    // first point is not repeated at the end.
    auto make = [](double tilt) {
        Points out;
        for (int i = 0; i < 96; ++i) {
            double a = 2 * std::numbers::pi * i / 96;
            double x = 90 * std::cos(a), y = 30 * std::sin(a);
            out.push_back({x * std::cos(tilt) - y * std::sin(tilt), x * std::sin(tilt) + y * std::cos(tilt)});
        }
        return out;
    };
    // Turned by 45 degrees, the ellipse fills a square box of about 134 a side, whose upright
    // ellipse would be a circle far from the points. Upright, the box is 180 by 60 and matches the
    // curve.
    Points tilted = make(std::numbers::pi / 4), upright = make(0);
    EXPECT_FALSE(fitConicEllipse(tilted, 0, pointsBoundingBox(tilted)));
    EXPECT_TRUE(fitConicEllipse(upright, 0, pointsBoundingBox(upright)));
}

TEST(EllipseCandidate, SmallLoopUnderEighteenIsNotAnEllipse) {
    // The height is 2 x 8.5 = 17, just under the limit, while the width of 80 is ample.
    EXPECT_FALSE(ellipseCandidate(ellipse(0, 0, 40, 8.5, 1.0)));
}

TEST(ArrowCandidates, StraightStrokeWithoutAHeadIsNoArrow) {
    // The arrow candidates work on strokes already resampled to 96 points, so each caller has to
    // do that first.
    Points r = resampleStroke(line({0, 0}, {200, 0}), 96);
    EXPECT_FALSE(straightArrowCandidate(r, false));
    EXPECT_FALSE(curvedArrowCandidate(r, false));
}

TEST(ArrowCandidates, ReachUnderThirtyIsNeverAnArrow) {
    // The head is complete and the shaft is 29 long, so the refusal comes from the reach alone.
    Points small = resampleStroke(arrow({0, 0}, {29, 0}, 10, true), 96);
    EXPECT_FALSE(straightArrowCandidate(small, false));
}

TEST(ArrowCandidates, OneBarbPassesForwardButNotReversed) {
    Points r = resampleStroke(arrow({0, 0}, {200, 0}, 30, false), 96);
    auto found = straightArrowCandidate(r, false);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->tip.x, 200, 3);
    // The same stroke, read backwards, has its one-sided head at the start: never accepted.
    Points headFirst = resampleStroke(corpus::polyline({{200 - 26, 15}, {200, 0}, {0, 0}}), 96);
    // Once reversed, the points run along the shaft to 200, 0 and then out along one barb, the
    // same form that was accepted above. Only the flag saying that the stroke was read backwards
    // makes the difference, so it has to be passed correctly.
    Points reversed(headFirst.rbegin(), headFirst.rend());
    EXPECT_FALSE(straightArrowCandidate(reversed, true));
}

TEST(ArrowCandidates, BarbRunningBackAlongMostOfTheShaftIsRefused) {
    // The barb goes back 150 of the shaft's 200 points, which makes it a retraced line and not a
    // head.
    Points r = resampleStroke(corpus::polyline({{0, 0}, {200, 0}, {50, 12}}), 96);
    EXPECT_FALSE(straightArrowCandidate(r, false));
}

TEST(ArrowCandidates, CurvedShaftNeedsAClearBendAndNoKink) {
    auto curved = curvedArrowCandidate(resampleStroke(curvedArrow({0, 0}, {100, -80}, {200, 0}, 25), 96), false);
    ASSERT_TRUE(curved);
    // The curve itself only reaches y -40, half the depth of its control at -80. A value below -50
    // therefore shows that the control point is returned and not the middle of the curve.
    EXPECT_LT(curved->control.y, -50);
    // Bend of about 2 % of the chord: the straight test's, not the curved one's.
    EXPECT_FALSE(curvedArrowCandidate(resampleStroke(curvedArrow({0, 0}, {100, -8}, {200, 0}, 25), 96), false));
    // A kinked shaft.
    Points stroke = arrow({100, -100}, {200, 0}, 25, true);
    Points first = corpus::polyline({{0, 0}, {100, -100}});
    // Puts a straight run before the arrow, so the shaft turns by 90 degrees at 100, -100. The
    // last point of the run is left out because the arrow already starts there.
    stroke.insert(stroke.begin(), first.begin(), first.end() - 1);
    EXPECT_FALSE(curvedArrowCandidate(resampleStroke(stroke, 96), false));
}

TEST(FreeformArrow, ShortStrokesAreNeverFreeformArrows) {
    EXPECT_FALSE(freeformArrowCandidate(resampleStroke(bezierArrow({0, 0}, {10, -20}, {30, -20}, {40, 0}, 8), 96)));
    // Twenty equal points have no length and no direction, and must be refused without dividing by
    // either.
    EXPECT_FALSE(freeformArrowCandidate(Points(20, Point{0, 0})));
}

TEST(FreeformArrow, SShapedShaftIsRefused) {
    // The two controls lie on opposite sides of the chord, so the shaft bends first one way and
    // then the other.
    Points s = bezierArrow({0, 0}, {150, -200}, {150, 200}, {300, 0}, 30);
    EXPECT_FALSE(freeformArrowCandidate(resampleStroke(s, 96)));
}

TEST(FreeformArrow, LongArcGivesACubicArrow) {
    auto found = freeformArrowCandidate(resampleStroke(bezierArrow({0, 0}, {0, -200}, {300, -250}, {320, -40}, 30), 96));
    ASSERT_TRUE(found);
    // The second control is what makes the shaft cubic; a curve with one control would leave it
    // empty.
    EXPECT_TRUE(found->control2);
    EXPECT_NEAR(found->tip.x, 320, 4);
    EXPECT_NEAR(found->tip.y, -40, 4);
}

TEST(FreeformArrow, CurlOverThreeHundredDegreesIsRefused) {
    // 0.97 of a turn is about 349 degrees, well past the limit of 300.
    Points curl = ellipse(0, 0, 100, 100, 0.97, 0, 200);
    Point tip = curl.back();
    // The last two points give the heading at the tip. Scaled to length 1 and turned by a right
    // angle, it lets the head be laid out in plain distances.
    Point dir = curl.back() - curl[curl.size() - 2];
    dir = dir / dir.length();
    Point side{-dir.y, dir.x};
    // Each barb goes 25 back and 12 to one side, about 26 degrees off the shaft. The pen returns
    // to the tip between them, so the head is one unbroken stroke.
    Points head = corpus::polyline({tip, tip - dir * 25 + side * 12, tip, tip - dir * 25 - side * 12});
    curl.insert(curl.end(), head.begin() + 1, head.end());
    EXPECT_FALSE(freeformArrowCandidate(resampleStroke(curl, 96)));
}

TEST(SmartShapeAnnotation, EveryKindTakesTheStrokesIdentityColourAndWidth) {
    using namespace quillora::editor;
    // The pen's own points differ from those in the rows, so any geometry found below must come
    // from the shape, while id, colour and width must come from the pen.
    PenAnnotation pen({{0, 0}, {10, 10}, {20, 0}}, Color::srgb(0.1, 0.2, 0.3), 7);
    struct Row {
        SmartShapeKind kind;
        // Kinds that need fewer than four points leave the remaining ones at their default.
        std::array<Point, 4> points;
    };
    const Row rows[] = {
        {SmartShapeKind::line, {Point{1, 2}, Point{30, 40}}},
        {SmartShapeKind::rectangle, {Point{5, 6}, Point{70, 80}}},
        {SmartShapeKind::ellipse, {Point{5, 6}, Point{70, 80}}},
        {SmartShapeKind::arrow, {Point{1, 2}, Point{30, 40}}},
        {SmartShapeKind::curvedArrow, {Point{1, 2}, Point{30, 40}, Point{9, 9}}},
        {SmartShapeKind::bezierArrow, {Point{1, 2}, Point{30, 40}, Point{9, 9}, Point{20, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(toString(row.kind)));
        AnnotationPtr made = makeSmartShapeAnnotation({row.kind, row.points}, pen);
        EXPECT_EQ(made->id(), pen.id());
        EXPECT_EQ(made->color(), pen.color());
        EXPECT_EQ(made->strokeWidth(), 7);
        switch (row.kind) {
        case SmartShapeKind::line: {
            auto line = as<PenAnnotation>(made);
            ASSERT_TRUE(line);
            // A recognised line stays a pen stroke but is cut down to its two ends, with the
            // legacy curve and the cached path both unset.
            EXPECT_EQ(line->points(), (std::vector<Point>{{1, 2}, {30, 40}}));
            EXPECT_FALSE(line->usesLegacyCurve);
            EXPECT_FALSE(line->cachedPath());
            break;
        }
        case SmartShapeKind::rectangle: {
            auto rect = as<RectAnnotation>(made);
            ASSERT_TRUE(rect);
            EXPECT_EQ(rect->origin, (Point{5, 6}));
            // The second point is taken as a size: 70 by 80 from the origin 5, 6, not a corner at
            // 70, 80.
            EXPECT_EQ(rect->size, (Size{70, 80}));
            EXPECT_EQ(rect->cornerRadius, 0);
            EXPECT_FALSE(rect->fillColor);
            break;
        }
        case SmartShapeKind::ellipse: {
            auto ellipse = as<EllipseAnnotation>(made);
            ASSERT_TRUE(ellipse);
            EXPECT_EQ(ellipse->size, (Size{70, 80}));
            break;
        }
        // Takes in the three arrow kinds, which share one annotation type and differ only in how
        // many control points are set.
        default: {
            auto arrow = as<ArrowAnnotation>(made);
            ASSERT_TRUE(arrow);
            EXPECT_EQ(arrow->startPoint(), (Point{1, 2}));
            EXPECT_EQ(arrow->endPoint(), (Point{30, 40}));
            // A straight arrow has no control point, a curved one has the first, and only the
            // cubic one has both. Filling an unused control from the default points would bend a
            // straight arrow.
            EXPECT_EQ(arrow->controlPoint().has_value(), row.kind != SmartShapeKind::arrow);
            EXPECT_EQ(arrow->controlPoint2().has_value(), row.kind == SmartShapeKind::bezierArrow);
            EXPECT_FALSE(arrow->sourceNoteID());
            EXPECT_FALSE(arrow->sourceLabelFrame());
        }
        }
    }
}

TEST(SmartShapePreferences, EveryCallerSharesOneSwitchThatStartsOn) {
    auto a = sharedSmartShapePreferences(), b = sharedSmartShapePreferences();
    EXPECT_EQ(a, b);
    // The switch is shared by the whole process, so this holds only as long as no test run earlier
    // has turned it off.
    EXPECT_TRUE(a->isEnabled());
}
