// The shared measures and fits that every shape candidate builds on.
#include "StrokeCorpus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quillora::recognition;
namespace editor = quillora::editor;

TEST(StrokeMeasures, PathLengthIsZeroBelowTwoPoints) {
    EXPECT_EQ(strokePathLength({}), 0);
    EXPECT_EQ(strokePathLength({{5, 5}}), 0);
    // The legs are 5 (a 3-4-5 triangle) and 6, which add up to 11.
    EXPECT_DOUBLE_EQ(strokePathLength({{0, 0}, {3, 4}, {3, 10}}), 11);
}

TEST(StrokeMeasures, ResampleKeepsBothEndsAndEvenSpacing) {
    Points stroke = {{0, 0}, {0, 0}, {60, 0}, {60, 30}};  // a repeated point is skipped
    // The path is 60 + 30 = 90 long, and 10 points leave 9 gaps of 10. The corner falls exactly on
    // the seventh point, so straight distances between neighbours equal the path spacing; a corner
    // between two samples would shorten one of them.
    Points r = resampleStroke(stroke, 10);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r.front(), (Point{0, 0}));
    EXPECT_EQ(r.back(), (Point{60, 30}));
    for (size_t i = 1; i < r.size(); ++i) EXPECT_NEAR(editor::distance(r[i - 1], r[i]), 10, 1e-9) << i;
}

TEST(StrokeMeasures, ResampleOfAShortOrUndefinedPathIsEmpty) {
    // Paths shorter than 24 give an empty result, not fewer points, so callers have to handle an
    // empty list.
    EXPECT_TRUE(resampleStroke({{0, 0}, {23.9, 0}}, 96).empty());
    EXPECT_EQ(resampleStroke({{0, 0}, {24, 0}}, 96).size(), 96u);
    EXPECT_TRUE(resampleStroke({{0, 0}, {INFINITY, 0}}, 96).empty());
}

TEST(StrokeMeasures, BoundingBoxIsTheUnionOfThePoints) {
    // Rect takes x, y, width and height: x runs from -2 to 7 and y from 4 to 9, hence 9 by 5.
    EXPECT_EQ(pointsBoundingBox({{3, 9}, {-2, 4}, {7, 5}}), Rect(-2, 4, 9, 5));
    EXPECT_EQ(pointsBoundingBox({{3, 9}}), Rect(3, 9, 0, 0));
}

TEST(StrokeMeasures, AngularTurningOfOneTurnAndOfAnOutAndBack) {
    Points circle = corpus::ellipse(0, 0, 50, 30, 1.0);
    Turning turn = angularTurning(circle, Rect(-50, -30, 100, 60));
    EXPECT_NEAR(turn.net, 2 * std::numbers::pi, 1e-6);
    EXPECT_NEAR(turn.backtrack, 0, 1e-9);
    // A quarter turn forward and back again: net 0, backtrack twice the quarter.
    Points there = corpus::ellipse(0, 0, 50, 50, 0.25), back(there.rbegin(), there.rend());
    // The first point of the way back is left out because it repeats the turning point already at
    // the end of the way there.
    there.insert(there.end(), back.begin() + 1, back.end());
    Turning outAndBack = angularTurning(there, Rect(-50, -50, 100, 100));
    EXPECT_NEAR(outAndBack.net, 0, 1e-9);
    EXPECT_NEAR(outAndBack.backtrack, std::numbers::pi, 1e-6);
    // One point makes no step, so there is nothing to turn through. It also sits on the centre of
    // the box, where an angle would be undefined.
    EXPECT_EQ(angularTurning({{1, 1}}, Rect(0, 0, 2, 2)).net, 0);
}

TEST(StrokeMeasures, DistanceToSegmentClampsToTheEnds) {
    EXPECT_DOUBLE_EQ(distanceToSegment({5, 3}, {0, 0}, {10, 0}), 3);
    // The nearest place is the end at the origin, so the distance is that of a 3-4-5 triangle.
    // Measured to the endless line it would be 4.
    EXPECT_DOUBLE_EQ(distanceToSegment({-3, 4}, {0, 0}, {10, 0}), 5);
    EXPECT_DOUBLE_EQ(distanceToSegment({13, 4}, {0, 0}, {10, 0}), 5);
    // A segment of zero length is treated as a point, which avoids dividing by its length.
    EXPECT_DOUBLE_EQ(distanceToSegment({3, 4}, {0, 0}, {0, 0}), 5);
}

TEST(StrokeMeasures, FitLineIsLeastSquaresAndRefusesAVerticalSpread) {
    auto fit = fitLine({{0, 1}, {1, 3}, {2, 5}, {3, 7}});
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->slope, 2, 1e-12);
    EXPECT_NEAR(fit->intercept, 1, 1e-12);
    EXPECT_FALSE(fitLine({}));
    // With every x equal there is no spread to divide by, so no slope exists and the fit is
    // refused.
    EXPECT_FALSE(fitLine({{4, 0}, {4, 9}}));
}

TEST(StrokeMeasures, SharpCornerNeedsMoreThanSixtyDegrees) {
    Points right = corpus::polyline({{0, 0}, {30, 0}, {30, 30}}, 3);
    EXPECT_TRUE(hasSharpCorner(right, 3));
    Points gentle = corpus::polyline({{0, 0}, {30, 0}, {60, 15}}, 3);  // about 27 degrees
    EXPECT_FALSE(hasSharpCorner(gentle, 3));
    // The path has right-angled corners, but with a step of 3 it would need more than six points
    // to be judged, so the answer is no.
    EXPECT_FALSE(hasSharpCorner({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}}, 3));  // 2 x step >= count
}

TEST(StrokeMeasures, QuadraticControlIsRecoveredFromAnEvenlyWalkedCurve) {
    Point a{0, 0}, c{50, -80}, z{100, 0};
    Points curve;
    for (int i = 0; i <= 400; ++i) {
        double t = i / 400.0;
        // The weights put the top of the curve at y -40, half the control's -80. An error in the
        // middle of the curve is therefore doubled in the recovered control point.
        curve.push_back(a * ((1 - t) * (1 - t)) + c * (2 * t * (1 - t)) + z * (t * t));
    }
    auto control = fitQuadraticControl(curve);
    ASSERT_TRUE(control);
    // Arc-length parameters differ from the curve's own near the apex, so the fit is close, not exact.
    EXPECT_NEAR(control->x, 50, 2);
    EXPECT_NEAR(control->y, -80, 6);
    EXPECT_FALSE(fitQuadraticControl({{0, 0}, {1, 1}}));
    // Coincident points give a path without length, along which no parameters can be spread.
    EXPECT_FALSE(fitQuadraticControl({{2, 2}, {2, 2}, {2, 2}}));
}

TEST(StrokeMeasures, CubicFitWithTrueParametersIsExact) {
    Point p0{0, 0}, p1{30, -90}, p2{160, -60}, p3{200, 0};
    std::vector<double> ts;
    Points pts;
    for (int i = 0; i <= 20; ++i) {
        double t = i / 20.0, m = 1 - t;
        ts.push_back(t);
        pts.push_back(p0 * (m * m * m) + p1 * (3 * t * m * m) + p2 * (3 * t * t * m) + p3 * (t * t * t));
    }
    // Both ends are passed in as fixed, so only the two inner controls are solved for. The true
    // parameters go in as well, which is why the result can be held to 1e-6.
    auto fit = fitCubicBezier(ts, pts, p0, p3);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->first.x, 30, 1e-6);
    EXPECT_NEAR(fit->first.y, -90, 1e-6);
    EXPECT_NEAR(fit->second.x, 160, 1e-6);
    EXPECT_NEAR(fit->second.y, -60, 1e-6);
    // Both samples share the parameter 0.5 and so repeat one equation, which cannot determine two
    // controls.
    EXPECT_FALSE(fitCubicBezier({0.5, 0.5}, {{1, 1}, {1, 1}}, p0, p3));  // singular
    EXPECT_FALSE(fitCubicRefined({{0, 0}, {1, 1}, {2, 2}}, {3, 3}));     // fewer than four points
}

TEST(StrokeMeasures, ConvexHullIsClosedAndDropsInnerPoints) {
    Points hull = convexHull({{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 1}});
    // Four corners plus the repeated first point make five, so this count also rules out the inner
    // point at 5, 1 that the loop below doesn't look for.
    ASSERT_EQ(hull.size(), 5u);
    EXPECT_EQ(hull.front(), hull.back());
    for (const Point& p : hull) EXPECT_NE(p, (Point{5, 5}));
}

TEST(StrokeMeasures, SignedTurningOfAnArcAndOfAnS) {
    Points arc = corpus::ellipse(0, 0, 50, 50, 0.25, 0, 40);
    SignedTurning one = signedTurning(arc);
    EXPECT_NEAR(one.sum, 9 * std::numbers::pi / 20, 1e-9);  // ten segments, nine turns of 9 degrees
    EXPECT_NEAR(one.absoluteSum, one.sum, 1e-9);
    // The turns are +45, -45, -45 and +45 degrees. They cancel in the plain sum and add up to 180
    // degrees in the absolute one, which is how an S is told from an arc.
    Points s = {{0, 0}, {10, 0}, {20, 10}, {30, 10}, {40, 0}, {50, 0}};
    SignedTurning two = signedTurning(s);
    EXPECT_NEAR(two.sum, 0, 1e-9);
    EXPECT_NEAR(two.absoluteSum, std::numbers::pi, 1e-9);
    EXPECT_EQ(signedTurning({{0, 0}, {1, 1}}).absoluteSum, 0);
}

TEST(StrokeMeasures, PolarRadiusFitFindsASteadyGrowth) {
    std::vector<double> angles, phis, radii;
    for (int i = 0; i < 200; ++i) {
        double phi = i * 0.06;
        // The wrapped angle repeats after each turn while phi keeps growing to 11.94, nearly two
        // turns. Only phi can tell two samples in the same direction apart.
        angles.push_back(std::remainder(phi, 2 * std::numbers::pi));
        phis.push_back(phi);
        radii.push_back(0.5 + 0.05 * phi);
    }
    auto with = fitPolarRadius(angles, phis, radii, true);
    ASSERT_TRUE(with);
    // With the growth term switched on, the fourth coefficient is the gain in radius per radian.
    EXPECT_NEAR(with->coefficients[3], 0.05, 1e-9);
    EXPECT_NEAR(with->rms, 0, 1e-9);
    auto without = fitPolarRadius(angles, phis, radii, false);
    ASSERT_TRUE(without);
    // Samples one turn apart differ in radius by 0.05 x 2 pi, about 0.31, and a fit on direction
    // alone has to settle between them.
    EXPECT_GT(without->rms, 0.05);
    EXPECT_FALSE(fitPolarRadius({}, {}, {}, false));  // singular normal equations
}
