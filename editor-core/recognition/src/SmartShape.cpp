/*
 * Turns a pen stroke into a line, rectangle, ellipse or arrow, or into nothing when no matcher
 * accepts it. recognizeSmartShape moves the stroke to its first point and divides out the scale,
 * so the size limits hold at any magnification, then tries the matchers in a fixed order and maps
 * the first match back to the canvas. The path length, resampling, bounding box and turning
 * helpers are shared with the rectangle matcher.
 */
#include "quillora/recognition/SmartShape.h"

#include "PolygonDistance.h"

#include <cmath>
#include <numbers>

namespace quillora::recognition {

std::string_view toString(SmartShapeKind kind) {
    switch (kind) {
    case SmartShapeKind::line: return "line";
    case SmartShapeKind::rectangle: return "rectangle";
    case SmartShapeKind::ellipse: return "ellipse";
    case SmartShapeKind::arrow: return "arrow";
    case SmartShapeKind::curvedArrow: return "curvedArrow";
    case SmartShapeKind::bezierArrow: return "bezierArrow";
    }
    // Reached only by a value outside the enumerators.
    return "line";
}

// Inverts toString by comparing its results, so the spelling lives in one place. A new kind also
// has to join this list, or its name will not be read back.
std::optional<SmartShapeKind> smartShapeKindFromString(std::string_view text) {
    for (auto kind : {SmartShapeKind::line, SmartShapeKind::rectangle, SmartShapeKind::ellipse, SmartShapeKind::arrow,
                      SmartShapeKind::curvedArrow, SmartShapeKind::bezierArrow})
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

double strokePathLength(const Points& points) {
    double length = 0;
    for (size_t i = 1; i < points.size(); ++i) length += editor::distance(points[i - 1], points[i]);
    return length;
}

// Spaces count points evenly along the path, so slow, densely sampled stretches weigh no more than
// fast ones. Returns an empty list for a path shorter than 24, a length that is not finite or a
// count below 2; callers test the size.
Points resampleStroke(const Points& points, int count) {
    double total = strokePathLength(points);
    if (!std::isfinite(total) || total < 24 || count < 2) return {};
    // A path of length 190 with count 96 has 95 gaps of 2.
    double step = total / (count - 1);
    Points out;
    out.reserve(count);
    out.push_back(points.front());
    double target = step, walked = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        Point a = points[i - 1], b = points[i];
        double s = editor::distance(a, b);
        // Repeated points have no direction to interpolate along and would divide by zero.
        if (!(s > 0)) continue;
        while (target <= walked + s && static_cast<int>(out.size()) < count) {
            out.push_back(a + (b - a) * ((target - walked) / s));
            target += step;
        }
        walked += s;
    }
    // Rounding can leave the last target just beyond the path, one point short. Either branch
    // makes the result end exactly on the stroke's last point.
    if (static_cast<int>(out.size()) < count)
        out.push_back(points.back());
    else
        out.back() = points.back();
    return out;
}

Rect pointsBoundingBox(const Points& points) {
    if (points.empty()) return Rect();
    double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (const Point& p : points) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

namespace {

// The turning of points[0..count) about the rect's centre; with Limited, none as soon as the
// backtrack is certain to exceed backtrackLimit.
template <bool Limited>
std::optional<Turning> turningOf(const Point* points, size_t count, const Rect& rect, double backtrackLimit) {
    if (count < 2) return Turning{};
    double mx = rect.midX(), my = rect.midY(), w = rect.width(), h = rect.height();
    double sum = 0, absSum = 0;
    // Dividing by the rect's height and width measures the angle as if the rect were square, so a
    // long ellipse turns as evenly as a circle.
    double prev = std::atan2((points[0].y - my) / h, (points[0].x - mx) / w);
    for (size_t i = 1; i < count; ++i) {
        double theta = std::atan2((points[i].y - my) / h, (points[i].x - mx) / w);
        double d = theta - prev;
        // Takes the short way across the cut at pi: from 3.0 to -3.0 is a step of about 0.28, not
        // -6.
        if (d > std::numbers::pi) d -= 2 * std::numbers::pi;
        if (d < -std::numbers::pi) d += 2 * std::numbers::pi;
        sum += d;
        absSum += std::abs(d);
        prev = theta;
        // absSum - |sum| never falls as steps are added (each step adds |d| to absSum and at
        // most |d| to |sum|), so once a prefix is clearly past the limit the whole is too. The
        // margin is far above the rounding of a few hundred additions of angles.
        if constexpr (Limited)
            if (absSum - std::abs(sum) > backtrackLimit + 1e-9) return std::nullopt;
    }
    double net = std::abs(sum);
    // Backtrack counts reversed turning twice. Going 6.5 forward and 0.1 back gives net 6.4,
    // absolute sum 6.6 and backtrack 0.2.
    return Turning{net, absSum - net};
}

} // namespace

Turning angularTurning(const Points& points, const Rect& rect) {
    // Without Limited there is no path that returns none, and the limit of 0 is not read.
    return *turningOf<false>(points.data(), points.size(), rect, 0);
}

namespace detail {

// A returned Turning may still exceed the limit by up to 1e-9, because of the margin in turningOf.
std::optional<Turning> angularTurningBelow(const Point* points, size_t count, const Rect& rect,
                                           double backtrackLimit) {
    return turningOf<true>(points, count, rect, backtrackLimit);
}

} // namespace detail

namespace {

// Expects a non-empty resampled stroke with its path length. All limits scale with the chord: at
// 200 the root mean square offset must be under 8 and the farthest point under 13.
bool isStraightLine(const Points& r, double length) {
    Point a = r.front(), b = r.back();
    double chord = editor::distance(a, b);
    if (!(chord >= 24)) return false;
    if (!(length / chord < 1.1)) return false;
    double sumSq = 0, maxDist = 0;
    for (const Point& p : r) {
        double d = distanceToSegment(p, a, b);
        sumSq += d * d;
        maxDist = std::max(maxDist, d);
    }
    double rms = std::sqrt(sumSq / r.size());
    return rms / chord < 0.04 && maxDist / chord < 0.065;
}

} // namespace

// The meaning of the returned points depends on the kind: a corner and a size for rectangles and
// ellipses, start and tip and then any control points for arrows, and the two ends for a line.
std::optional<SmartShape> recognizeSmartShape(const Points& points, double scale) {
    if (!(scale > 0) || !std::isfinite(scale) || points.size() < 3) return std::nullopt;
    for (const Point& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;

    const Point origin = points.front();
    Points q;
    q.reserve(points.size());
    for (const Point& p : points) q.push_back((p - origin) / scale);
    auto toCanvas = [&](Point v) { return origin + v * scale; };
    // Sizes are only scaled; adding the origin, as toCanvas does, would be wrong for them.
    auto sizeToCanvas = [&](double w, double h) { return Point{w * scale, h * scale}; };

    Points r = resampleStroke(q, 96);
    // Also catches the empty list that resampleStroke returns for a very short stroke.
    if (r.size() < 8) return std::nullopt;
    Rect box = pointsBoundingBox(r);
    if (std::max(box.width(), box.height()) < 32) return std::nullopt;
    double length = strokePathLength(r);

    // Closed shapes go first and get q rather than r, since rectangleCandidate resamples after its
    // own stretch.
    if (auto rect = rectangleCandidate(q)) {
        Rect s = rect->standardized();
        return SmartShape{SmartShapeKind::rectangle, {toCanvas(s.origin), sizeToCanvas(s.width(), s.height())}};
    }
    if (auto loop = ellipseCandidate(q)) {
        Rect b = pointsBoundingBox(*loop);
        double w = b.width(), h = b.height();
        // Nearly round ellipses become circles about the same centre: 110 by 90 has ratio 1.22 and
        // gives a diameter of 100.
        if (std::max(w, h) / std::min(w, h) <= 1.3) {
            double c = (w + h) / 2;
            return SmartShape{SmartShapeKind::ellipse,
                              {toCanvas({b.midX() - c / 2, b.midY() - c / 2}), sizeToCanvas(c, c)}};
        }
        return SmartShape{SmartShapeKind::ellipse, {toCanvas(b.origin), sizeToCanvas(w, h)}};
    }
    if (isStraightLine(r, length))
        return SmartShape{SmartShapeKind::line, {toCanvas(r.front()), toCanvas(r.back())}};

    Points reversed(r.rbegin(), r.rend());
    // The drawn direction is tried before the reversed one, which serves arrows begun at the head.
    for (bool rev : {false, true}) {
        if (auto arrow = straightArrowCandidate(rev ? reversed : r, rev))
            return SmartShape{SmartShapeKind::arrow, {toCanvas(arrow->start), toCanvas(arrow->tip)}};
    }
    for (bool rev : {false, true}) {
        if (auto arrow = curvedArrowCandidate(rev ? reversed : r, rev))
            return SmartShape{SmartShapeKind::curvedArrow,
                              {toCanvas(arrow->start), toCanvas(arrow->tip), toCanvas(arrow->control)}};
    }
    // Last resort, tried in the drawn direction only. One control point makes a curvedArrow, two a
    // bezierArrow.
    if (auto arrow = freeformArrowCandidate(r)) {
        if (arrow->control2)
            return SmartShape{SmartShapeKind::bezierArrow, {toCanvas(arrow->start), toCanvas(arrow->tip),
                                                            toCanvas(arrow->control1), toCanvas(*arrow->control2)}};
        return SmartShape{SmartShapeKind::curvedArrow,
                          {toCanvas(arrow->start), toCanvas(arrow->tip), toCanvas(arrow->control1)}};
    }
    return std::nullopt;
}

} // namespace quillora::recognition
