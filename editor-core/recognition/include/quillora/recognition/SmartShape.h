#pragma once
// Recognition of finished freehand strokes as clean shapes: lines, axis-aligned rectangles,
// ellipses and circles, and straight, curved and free-form arrows. Pure geometry: a stroke in,
// at most one shape out. Every length threshold is in screen points, so the stroke is divided by
// its scale (canvas points per screen point) before it is measured.
#include "quillora/editor/Geometry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::recognition {

using editor::Point;
using editor::Rect;
using Points = std::vector<Point>;

enum class SmartShapeKind : std::uint8_t {
    line = 0,
    rectangle = 1,
    ellipse = 2,
    arrow = 3,
    curvedArrow = 4,
    bezierArrow = 5,
};
// The code that marks "no shape" where a flat record is used.
inline constexpr std::uint8_t noSmartShapeCode = 255;

std::string_view toString(SmartShapeKind kind);
std::optional<SmartShapeKind> smartShapeKindFromString(std::string_view text);

// points: line/arrow (start, end); rectangle/ellipse (origin, size as a point);
// curvedArrow (start, end, control); bezierArrow (start, end, control 1, control 2).
struct SmartShape {
    SmartShapeKind kind = SmartShapeKind::line;
    std::array<Point, 4> points{};
    bool operator==(const SmartShape&) const = default;
};

std::optional<SmartShape> recognizeSmartShape(const Points& points, double scale);

// Shared measures.
double strokePathLength(const Points& points);
Points resampleStroke(const Points& points, int count);
Rect pointsBoundingBox(const Points& points);
struct Turning {
    double net = 0;
    double backtrack = 0;
};
Turning angularTurning(const Points& points, const Rect& rect);
// Distance from p to the segment a-b (the projection clamped to it; a zero segment measures to a).
using editor::distanceToSegment;

// Rectangle candidate (box units are hundredths of the stroke's width and height).
std::optional<Rect> rectangleCandidate(const Points& points);
std::optional<Points> extractClosedLoop(const Points& samples, const Rect& rect);
std::optional<Rect> fitRectangleSides(const Points& loop, const Rect& loopBounds, double strokeWidth, double strokeHeight);
std::optional<Rect> matchRectangleCorners(const Points& samples);
struct LineFit {
    double slope = 0;
    double intercept = 0;
};
std::optional<LineFit> fitLine(const Points& points);

// Ellipse candidate.
std::optional<Points> ellipseCandidate(const Points& points);
bool isSpiral(const Points& points, const Rect& rect);
struct PolarFit {
    std::vector<double> coefficients;
    double rms = 0;
};
std::optional<PolarFit> fitPolarRadius(const std::vector<double>& angles, const std::vector<double>& windings,
                                       const std::vector<double>& radii, bool withWinding);
bool isNearlyClosed(const Points& loop, const Rect& rect);
bool fitsBoundingEllipse(const Points& points);
bool fitConicEllipse(const Points& points, int dropCount, const Rect& rect);
Points convexHull(const Points& points);
bool tailsAreAcceptable(const Points& stroke, int loopStart, int loopEnd, double size);

// Straight and curved arrows.
struct ArrowFit {
    Point start;
    Point tip;
};
struct CurvedArrowFit {
    Point start;
    Point tip;
    Point control;
};
std::optional<ArrowFit> straightArrowCandidate(const Points& points, bool reversed);
std::optional<CurvedArrowFit> curvedArrowCandidate(const Points& points, bool reversed);
bool hasSharpCorner(const Points& points, int step);
std::optional<Point> fitQuadraticControl(const Points& points);

// Free-form arrow.
struct FreeformArrowFit {
    Point start;
    Point tip;
    Point control1;
    std::optional<Point> control2;
};
std::optional<FreeformArrowFit> freeformArrowCandidate(const Points& points);
struct SignedTurning {
    double sum = 0;
    double absoluteSum = 0;
};
SignedTurning signedTurning(const Points& points);
struct SampleDistance {
    double rms = 0;
    double max = 0;
};
SampleDistance distanceToSamples(const Points& points, const Points& samples, double length);
std::optional<std::pair<Point, Point>> fitCubicRefined(const Points& points, Point end);
std::optional<std::pair<Point, Point>> fitCubicBezier(const std::vector<double>& parameters, const Points& points,
                                                      Point start, Point end);

} // namespace quillora::recognition
