/*
 * Snaps dragged points and rectangles to fixed directions or to the edges and centres of other
 * rectangles. Both sessions remember what they caught and hold it with a limit 1.7 times wider
 * than the one for catching, so the result does not flicker at the boundary. One session object
 * therefore has to be kept through a whole drag. The remaining functions clip guides, choose and
 * measure the rectangles used for alignment, and store whether object snapping is on.
 */
#include "quillora/recognition/Snapping.h"

#include "quillora/editor/LineAnnotations.h"

#include <array>
#include <cmath>

namespace quillora::recognition {

namespace {
// Even indices are the axes and odd ones the diagonals; snap relies on this when it picks its
// limits. The diagonals are not unit vectors, so project and onRay divide by the length.
constexpr std::array<Point, 8> directions = {Point{1, 0},  Point{1, 1},   Point{0, 1},  Point{-1, 1},
                                             Point{-1, 0}, Point{-1, -1}, Point{0, -1}, Point{1, -1}};

struct Projection {
    double along;
    double perpendicular;
};

Projection project(Point d, Point v) {
    double len = v.length();
    return {editor::dot(d, v) / len, std::abs(d.x * v.y - d.y * v.x) / len};
}

// The foot of the perpendicular from d on the ray: d = (10, 8) along (1, 1) gives 18 / 2 = 9, so
// the anchor plus (9, 9).
Point onRay(Point anchor, Point d, Point v) { return anchor + v * (editor::dot(d, v) / editor::dot(v, v)); }
} // namespace

Point AngleSnapSession::snap(bool touch, Point point, Point anchor, double scale) {
    Point d = point - anchor;
    double length = d.length();
    // Close to the anchor the direction is mostly jitter, so the lock is dropped and the point
    // left free.
    if (!(length >= 12 * scale)) {
        lockedDirection.reset();
        return point;
    }
    // Touch gets wider windows than other input, and axes wider ones than diagonals. Multiplying
    // by scale later turns these into canvas units.
    auto window = [touch](int k) { return k % 2 == 0 ? (touch ? 10.0 : 6.0) : (touch ? 7.0 : 4.0); };
    if (lockedDirection) {
        int k = *lockedDirection;
        Point v = directions[k];
        Projection p = project(d, v);
        double angular = k % 2 == 0 ? 0.1478094111296106 : 0.0888942968664415;
        // Perpendicular over length is the sine of the angle off the ray, so both a distance and
        // an angle limit apply. Without touch at scale 1, a held axis at length 100 allows 10.2,
        // the smaller of 10.2 and about 14.8. A positive along rules out the opposite direction.
        if (p.along > 0 && p.perpendicular <= window(k) * scale * 1.7 && p.perpendicular <= length * angular)
            return onRay(anchor, d, v);
    }
    lockedDirection.reset();
    for (int k = 0; k < 8; ++k) {
        Point v = directions[k];
        Projection p = project(d, v);
        double angular = k % 2 == 0 ? 0.08715574274765817 : 0.05233595624294383;
        // The angle limits are far narrower than the spacing of the directions, so at most one can
        // match and the loop order does not matter. At length 50 the angle limit of about 4.4
        // decides on an axis without touch; at 100 the window of 6 does.
        if (p.along > 0 && p.perpendicular <= window(k) * scale && p.perpendicular <= length * angular) {
            lockedDirection = k;
            return onRay(anchor, d, v);
        }
    }
    return point;
}

namespace {
// Compares whole rectangles, so a target that has moved or gone loses its lock.
bool offered(const std::vector<Rect>& candidates, const Rect& target) {
    for (const Rect& c : candidates)
        if (c == target) return true;
    return false;
}

// Takes a feature when it is within the best distance so far (strictly nearer once one is found).
struct Acquire {
    double best;
    std::optional<AlignmentSession::Lock> lock;
    void offer(double feature, double moving, int source, const Rect& candidate) {
        double distance = std::abs(feature - moving);
        // The first feature may lie exactly at the tolerance. After that a tie keeps the earlier
        // offer, which makes the order of candidates and features count.
        if (distance <= best && (!lock || distance < best)) {
            best = distance;
            lock = AlignmentSession::Lock{source, feature, candidate};
        }
    }
};
} // namespace

// Each axis locks on its own. A point may catch either edge or the centre of a candidate, and
// always uses source 0, so a lock that snapRect made with another source is not kept here.
AlignmentSession::PointResult AlignmentSession::snapPoint(const std::vector<Rect>& candidates, bool snapX, bool snapY,
                                                          Point point, double tolerance) {
    auto axis = [&](bool enabled, std::optional<Lock>& lock, double coordinate, bool isX) {
        if (!enabled) {
            lock.reset();
            return;
        }
        // With tolerance 5 a feature is caught at up to 5 and held up to 8.5, even if another one
        // comes nearer meanwhile.
        if (lock && lock->source == 0 && offered(candidates, lock->target) &&
            std::abs(coordinate - lock->value) <= 1.7 * tolerance)
            return;
        Acquire acquire{tolerance, std::nullopt};
        for (const Rect& c : candidates) {
            if (isX) {
                acquire.offer(c.minX(), coordinate, 0, c);
                acquire.offer(c.midX(), coordinate, 0, c);
                acquire.offer(c.maxX(), coordinate, 0, c);
            } else {
                acquire.offer(c.minY(), coordinate, 0, c);
                acquire.offer(c.midY(), coordinate, 0, c);
                acquire.offer(c.maxY(), coordinate, 0, c);
            }
        }
        lock = acquire.lock;
    };
    axis(snapX, xLock, point.x, true);
    axis(snapY, yLock, point.y, false);
    Point result{xLock ? xLock->value : point.x, yLock ? yLock->value : point.y};
    // The guides read the locks, so they have to be made after both axes are settled.
    return {guides(Rect(result.x, result.y, 0, 0), tolerance), result};
}

AlignmentSession::RectResult AlignmentSession::snapRect(const std::vector<Rect>& candidates, bool snapX, bool snapY,
                                                        const Rect& moving, double tolerance) {
    const std::array<double, 3> X = {moving.minX(), moving.midX(), moving.maxX()};
    const std::array<double, 3> Y = {moving.minY(), moving.midY(), moving.maxY()};
    auto axis = [&](bool enabled, std::optional<Lock>& lock, const std::array<double, 3>& f, bool isX) {
        if (!enabled) {
            lock.reset();
            return;
        }
        // The range check protects the index into f, and the distance is measured from the same
        // edge or centre that made the lock.
        if (lock && offered(candidates, lock->target) && lock->source >= 0 && lock->source <= 2 &&
            std::abs(f[lock->source] - lock->value) <= 1.7 * tolerance)
            return;
        Acquire acquire{tolerance, std::nullopt};
        for (const Rect& c : candidates) {
            double lo = isX ? c.minX() : c.minY(), mid = isX ? c.midX() : c.midY(), hi = isX ? c.maxX() : c.maxY();
            // Edges align with either edge of a candidate, but a centre only with a centre.
            acquire.offer(lo, f[0], 0, c);
            acquire.offer(hi, f[0], 0, c);
            acquire.offer(mid, f[1], 1, c);
            acquire.offer(lo, f[2], 2, c);
            acquire.offer(hi, f[2], 2, c);
        }
        lock = acquire.lock;
    };
    axis(snapX, xLock, X, true);
    axis(snapY, yLock, Y, false);
    // The shift brings the locked feature exactly onto the target; an axis without a lock stays
    // put.
    double dx = xLock ? xLock->value - X[xLock->source] : 0;
    double dy = yLock ? yLock->value - Y[yLock->source] : 0;
    Rect result = moving.offsetBy(dx, dy);
    return {result, guides(result, tolerance)};
}

// Each guide spans both the moving rect and its target, and sticks out past them by the tolerance.
std::vector<AlignmentGuide> AlignmentSession::guides(const Rect& m, double tolerance) const {
    std::vector<AlignmentGuide> out;
    if (xLock) {
        double y0 = std::min(m.minY(), xLock->target.minY()) - tolerance;
        double y1 = std::max(m.maxY(), xLock->target.maxY()) + tolerance;
        out.push_back({{xLock->value, y0}, {xLock->value, y1}, false});
    }
    if (yLock) {
        double x0 = std::min(m.minX(), yLock->target.minX()) - tolerance;
        double x1 = std::max(m.maxX(), yLock->target.maxX()) + tolerance;
        out.push_back({{x0, yLock->value}, {x1, yLock->value}, false});
    }
    return out;
}

// Cuts the part within rect out of the guide. With x from 0 to 100 and a rect from 40 to 60, t0 is
// 0.4 and t1 0.6, leaving 0 to 40 and 60 to 100. A guide wholly inside leaves nothing.
std::vector<AlignmentGuide> AlignmentGuide::segmentsOutside(const Rect& rect) const {
    Point d = end - start;
    double t0 = 0, t1 = 1;
    auto clip = [&](double origin, double delta, double lo, double hi) {
        // A guide parallel to this pair of edges never crosses them, and dividing by its tiny
        // delta would be meaningless; it is either between them or not.
        if (std::abs(delta) < 1e-6) return origin >= lo && origin <= hi;
        double a = (lo - origin) / delta, b = (hi - origin) / delta;
        if (a > b) std::swap(a, b);
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
        return t0 <= t1;
    };
    bool meets = clip(start.x, d.x, rect.minX(), rect.maxX()) && clip(start.y, d.y, rect.minY(), rect.maxY());
    // A guide that misses the rect, or only touches it at one point, is kept whole.
    if (!meets || t0 >= t1) return {*this};
    std::vector<AlignmentGuide> out;
    if (t0 > 0) out.push_back({start, start + d * t0, isAngular});
    if (t1 < 1) out.push_back({start + d * t1, end, isAngular});
    return out;
}

std::vector<Rect> rectsNearPoint(const std::vector<Rect>& candidates, Point point, double slop) {
    std::vector<Rect> out;
    for (const Rect& c : candidates) {
        // A negative inset grows the rect on every side. The original, not the grown one, is
        // returned.
        Rect grown = c.insetBy(-slop, -slop);
        if (grown.contains(point)) out.push_back(c);
    }
    return out;
}

Rect strokeAdjustedBounds(const editor::ShapeAnnotation& annotation, std::optional<Rect> rect) {
    Rect r = rect ? *rect : annotation.frame();
    const bool stroked = dynamic_cast<const editor::RectAnnotation*>(&annotation) ||
                         dynamic_cast<const editor::EllipseAnnotation*>(&annotation) ||
                         dynamic_cast<const editor::PenAnnotation*>(&annotation);
    if (!stroked) return r;
    double half = annotation.strokeWidth() / 2;
    // A stroke of width 4 takes 2 off each side, so a rect 100 wide becomes 96.
    return r.insetBy(half, half);
}

Rect arrowOrPenGeometryBounds(const editor::ShapeAnnotation& annotation) {
    if (auto arrow = dynamic_cast<const editor::ArrowAnnotation*>(&annotation)) return arrow->curve().bounds();
    if (auto pen = dynamic_cast<const editor::PenAnnotation*>(&annotation)) {
        const auto& p = pen->points();
        // A pen with two distinct points is a straight line, such as makeSmartShapeAnnotation
        // builds, and is measured by its ends instead of its frame.
        if (p.size() == 2 && p[0] != p[1]) return editor::rectSpanning(p[0], p[1]);
    }
    return annotation.frame();
}

PersistedObjectSnapping::PersistedObjectSnapping(std::shared_ptr<editor::DefaultsStore> defaults)
    : defaults_(std::move(defaults)) {
    bool enabled = true;
    // A missing or non-boolean entry leaves snapping on.
    if (auto stored = defaults_->value(key); stored && stored->is_boolean()) enabled = stored->get<bool>();
    written_ = enabled;
    preferences_ = std::make_shared<editor::ObjectSnapPreferences>(enabled);
    // The callback captures this, so the object has to stay at the same address while the
    // subscription lives.
    subscription_ = preferences_->objectWillChange.subscribe([this] {
        bool now = preferences_->isEnabled();
        // Skips the write when the flag has not changed since it was last read or stored.
        if (now == written_) return;
        written_ = now;
        defaults_->setValue(key, now);
    });
}

} // namespace quillora::recognition
