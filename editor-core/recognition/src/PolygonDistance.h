#pragma once
// Distances from a point to a polyline, shared by the rectangle and ellipse candidates.
#include "quillora/recognition/SmartShape.h"

namespace quillora::recognition::detail {

// Squared distance from p to the segment a-b (projection clamped to the segment).
inline double squaredDistanceToSegment(Point p, Point a, Point b) {
    double d = distanceToSegment(p, a, b);
    return d * d;
}

// Smallest squared distance from p to the polyline points[first..last]; `closed` adds the segment
// from the last point back to the first.
inline double squaredDistanceToPolyline(Point p, const Points& points, size_t first, size_t last, bool closed) {
    double best = std::numeric_limits<double>::infinity();
    if (first == last) return editor::dot(p - points[first], p - points[first]);
    for (size_t i = first; i < last; ++i) best = std::min(best, squaredDistanceToSegment(p, points[i], points[i + 1]));
    if (closed) best = std::min(best, squaredDistanceToSegment(p, points[last], points[first]));
    return best;
}

// Gauss-Jordan elimination with partial pivoting on a k x (k + 1) augmented matrix; the
// solution, or none when a pivot is not above 1e-8.
std::optional<std::vector<double>> solveAugmented(std::vector<std::vector<double>> m);

// angularTurning over points[0..count), or none as soon as the backtrack is certain to exceed
// backtrackLimit (callers that reject such a backtrack skip the rest of the angles).
std::optional<Turning> angularTurningBelow(const Point* points, size_t count, const Rect& rect,
                                           double backtrackLimit);

// The turn between two vectors in radians (0 to pi); none when either is zero.
std::optional<double> turnAngle(Point a, Point c);

} // namespace quillora::recognition::detail
