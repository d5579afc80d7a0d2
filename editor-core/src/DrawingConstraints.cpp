/*
 * Turns raw pointer positions into constrained geometry: bent arrows, squares, snapped lines,
 * resized rectangles and crops with a fixed aspect. ArrowCurve is a line, quadratic or cubic
 * depending on which controls are set, and its editing methods return new curves. RectResolver and
 * ResizeResolver do keep state: begin starts a drag, then rect is called for successive pointer
 * positions and compares the option key with the previous call to switch between corner and centre
 * anchoring without a jump. The crop helpers take a ratio of width to height, and zero or less
 * means unconstrained.
 */
#include "quillora/editor/DrawingConstraints.h"

#include <cmath>
#include <complex>

namespace quillora::editor {

Point ArrowCurve::pointAt(double t) const {
    double u = 1 - t;
    // Without control the curve is a line, even if control2 is set.
    if (!control) return start + (end - start) * t;
    if (!control2) return start * (u * u) + *control * (2 * t * u) + end * (t * t);
    return start * (u * u * u) + *control * (3 * t * u * u) + *control2 * (3 * t * t * u) + end * (t * t * t);
}

std::optional<Point> ArrowCurve::quadraticControl() const {
    if (!control) return std::nullopt;
    if (!control2) return control;
    // Reduces a cubic to the quadratic with the same ends and midpoint. A quadratic passes through
    // (start + 2 * control + end) / 4 at t = 0.5, and this solves that for the control.
    return midpoint() * 2 - (start + end) / 2;
}

// Gives the control that makes the curve pass through point at t = 0.5, or none close to the
// chord's middle so the arrow snaps straight. For (0,0) to (100,0) and point (50,30), outside that
// zone, the control is (50,60).
std::optional<Point> ArrowCurve::straightBendControl(Point start, Point end, Point point) {
    Point m = (start + end) / 2;
    if (quillora::editor::distance(point, m) < straightZoneRadius) return std::nullopt;
    return point * 2 - m;
}

ArrowCurve ArrowCurve::bendThrough(Point point) const {
    if (!isCubic()) return ArrowCurve(start, straightBendControl(start, end, point), std::nullopt, end);
    // At t = 0.5 the two controls together weigh 3/4, so moving both by 4/3 of the gap closes it:
    // a gap of 30 needs a shift of 40.
    Point d = (point - pointAt(0.5)) * (4.0 / 3.0);
    return ArrowCurve(start, *control + d, *control2 + d, end);
}

namespace {
using Complex = std::complex<double>;
Complex toComplex(Point p) { return {p.x, p.y}; }
Point toPoint(Complex c) { return {c.real(), c.imag()}; }

// Carries the controls along by rotating and scaling them about the fixed end; dividing complex
// numbers yields both at once. With fixed (0,0) and the moving end going from (100,0) to (0,200),
// b / a is 2i, so a control at (50,20) lands on (-40,100). If either span is almost zero there is
// no usable ratio and the result is straight.
ArrowCurve movingOneEnd(const ArrowCurve& c, Point fixed, Point oldMoving, Point newMoving, bool movingIsEnd) {
    Complex a = toComplex(oldMoving - fixed), b = toComplex(newMoving - fixed);
    std::optional<Point> c1, c2;
    if (std::norm(b) > 1e-9 && std::norm(a) > 1e-9) {
        auto carry = [&](std::optional<Point> p) -> std::optional<Point> {
            if (!p) return std::nullopt;
            return fixed + toPoint(toComplex(*p - fixed) * b / a);
        };
        c1 = carry(c.control);
        c2 = carry(c.control2);
    }
    if (!c1) c2.reset();
    return movingIsEnd ? ArrowCurve(c.start, c1, c2, newMoving) : ArrowCurve(newMoving, c1, c2, c.end);
}
} // namespace

ArrowCurve ArrowCurve::movingEnd(Point newEnd) const { return movingOneEnd(*this, start, end, newEnd, true); }
ArrowCurve ArrowCurve::movingStart(Point newStart) const { return movingOneEnd(*this, end, start, newStart, false); }

// A control lying on the end point gives no direction, so the search falls back from control2 to
// control to the chord. Coinciding start and end give a zero vector.
Point ArrowCurve::endTangent() const {
    for (const auto& c : {control2, control}) {
        if (c && quillora::editor::distance(*c, end) > 1e-6) return (end - *c) / quillora::editor::distance(end, *c);
    }
    double l = quillora::editor::distance(end, start);
    if (l == 0) return {0, 0};
    return (end - start) / l;
}

// Cuts the curve where its straight-line distance from the end, not its arc length, equals length.
// A curve or line that doesn't reach that far collapses to its start point.
ArrowCurve ArrowCurve::trimmingEnd(double length) const {
    if (!control) {
        double L = quillora::editor::distance(end, start);
        if (length < L) return ArrowCurve(start, std::nullopt, std::nullopt, start + (end - start) * ((L - length) / L));
        return ArrowCurve(start, std::nullopt, std::nullopt, start);
    }
    std::optional<double> found;
    // Scanning back from the end finds the crossing nearest to it, which matters when a curve
    // passes close to its end more than once. The bisection then refines that 1/256 step, with lo
    // staying at least length away.
    for (int k = 255; k >= 0; --k) {
        double t = k / 256.0;
        if (quillora::editor::distance(pointAt(t), end) >= length) {
            found = t;
            break;
        }
    }
    if (!found) return ArrowCurve(start, std::nullopt, std::nullopt, start);
    double lo = *found, hi = *found + 1.0 / 256;
    for (int i = 0; i < 30; ++i) {
        double mid = (lo + hi) / 2;
        if (quillora::editor::distance(pointAt(mid), end) >= length) lo = mid;
        else hi = mid;
    }
    double t = lo;
    // De Casteljau's split at t: these controls reproduce the original curve from 0 to t exactly,
    // so trimming doesn't alter its shape.
    Point newControl = start + (*control - start) * t;
    std::optional<Point> newControl2;
    if (control2) {
        Point A = start + (*control - start) * t;
        Point B = *control + (*control2 - *control) * t;
        newControl2 = A + (B - A) * t;
    }
    return ArrowCurve(start, newControl, newControl2, pointAt(t));
}

std::vector<Point> ArrowCurve::flattened(int n) const {
    if (!control) return {start, end};
    n = std::max(n, 1);
    std::vector<Point> out;
    out.reserve(n + 1);
    for (int i = 0; i <= n; ++i) out.push_back(pointAt(double(i) / n));
    return out;
}

// Measured from 64 sampled chords, the same ones distance uses, and without stroke width.
Rect ArrowCurve::bounds() const {
    auto pts = flattened(64);
    double x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
    for (Point p : pts) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

double ArrowCurve::distance(Point point) const {
    auto pts = flattened(64);
    double best = std::numeric_limits<double>::infinity();
    for (size_t i = 1; i < pts.size(); ++i) best = std::min(best, distanceToSegment(point, pts[i - 1], pts[i]));
    return best;
}

Point squaredDelta(double dx, double dy) {
    double m = std::max(std::abs(dx), std::abs(dy));
    // Keeps the direction of both axes, with zero counted as positive: (-30, 10) becomes (-30,
    // 30).
    return {dx < 0 ? -m : m, dy < 0 ? -m : m};
}

Point axisLockedPoint(Point start, Point end) {
    if (std::abs(end.y - start.y) <= std::abs(end.x - start.x)) return {end.x, start.y};
    return {start.x, end.y};
}

Rect rectFromCenter(Point c, Point p) {
    double hx = std::abs(p.x - c.x), hy = std::abs(p.y - c.y);
    return Rect(c.x - hx, c.y - hy, 2 * hx, 2 * hy);
}

Rect squareFromCenter(Point c, Point p) {
    double h = std::max(std::abs(p.x - c.x), std::abs(p.y - c.y));
    return Rect(c.x - h, c.y - h, 2 * h, 2 * h);
}

// Rotates to the nearest multiple of 45 degrees and keeps the length. A delta of (100,40) lies at
// about 21.8 degrees, so it snaps to (107.7, 0).
Point snapToFortyFiveDegrees(Point start, Point end) {
    double L = quillora::editor::distance(end, start);
    if (L == 0) return start;
    double steps = std::nearbyint(std::atan2(end.y - start.y, end.x - start.x) / (M_PI / 4)); // ties to even
    double angle = steps * (M_PI / 4);
    return start + Point{std::cos(angle), std::sin(angle)} * L;
}

void RectResolver::begin(bool fromCenter, Point point) {
    anchor = point;
    centerAnchor = fromCenter ? std::optional<Point>(point) : std::nullopt;
    lastOptionState = fromCenter;
}

// Pressing option fixes the centre of the rectangle shown at that moment. Anchor (0,0) and point
// (100,60) give centre (50,30) and so the same rectangle; moving to (120,70) grows it to (-20,-10)
// with size 140 by 80.
Rect RectResolver::rect(bool shift, bool option, Point point) {
    auto cornerRect = [&](Point a) {
        Point d = point - a;
        if (shift) d = squaredDelta(d.x, d.y);
        return Rect(a, Size{d.x, d.y}).standardized();
    };
    if (option && !lastOptionState) centerAnchor = cornerRect(anchor).center();
    if (!option && lastOptionState && centerAnchor) {
        // On release the corner mirrored through the centre becomes the anchor: above, (100,60) -
        // (120,70) = (-20,-10), so without shift the rectangle stays as it was.
        anchor = *centerAnchor * 2 - point;
        centerAnchor.reset();
    }
    lastOptionState = option;
    if (!centerAnchor) return cornerRect(anchor);
    return shift ? squareFromCenter(*centerAnchor, point) : rectFromCenter(*centerAnchor, point);
}

Point anchorPoint(ResizeHandle h, const Rect& r) {
    switch (h) {
    case ResizeHandle::topLeft: return {r.maxX(), r.maxY()};
    case ResizeHandle::topRight: return {r.minX(), r.maxY()};
    case ResizeHandle::bottomLeft: return {r.maxX(), r.minY()};
    case ResizeHandle::bottomRight: return {r.minX(), r.minY()};
    case ResizeHandle::top: return {r.midX(), r.maxY()};
    case ResizeHandle::bottom: return {r.midX(), r.minY()};
    case ResizeHandle::left: return {r.maxX(), r.midY()};
    case ResizeHandle::right: return {r.minX(), r.midY()};
    }
    return {};
}

ResizeAxisOrientation axisOrientation(ResizeHandle h) {
    switch (h) {
    case ResizeHandle::topLeft:
    case ResizeHandle::bottomRight: return ResizeAxisOrientation::nwSeDoubleArrow;
    case ResizeHandle::topRight:
    case ResizeHandle::bottomLeft: return ResizeAxisOrientation::neSwDoubleArrow;
    case ResizeHandle::top:
    case ResizeHandle::bottom: return ResizeAxisOrientation::verticalDoubleArrow;
    default: return ResizeAxisOrientation::horizontalDoubleArrow;
    }
}

bool isCorner(ResizeHandle h) {
    return h == ResizeHandle::topLeft || h == ResizeHandle::topRight || h == ResizeHandle::bottomLeft ||
           h == ResizeHandle::bottomRight;
}

// Corners are tested before edges. On small rectangles the corner zones overlap; preferNearest
// then picks the closest corner, otherwise the first match in array order wins.
std::optional<ResizeHandle> resizeHandleAt(bool preferNearest, Point p, const Rect& r, double ct, double et) {
    const std::pair<ResizeHandle, Point> corners[] = {{ResizeHandle::topLeft, {r.minX(), r.minY()}},
                                                      {ResizeHandle::topRight, {r.maxX(), r.minY()}},
                                                      {ResizeHandle::bottomLeft, {r.minX(), r.maxY()}},
                                                      {ResizeHandle::bottomRight, {r.maxX(), r.maxY()}}};
    if (preferNearest) {
        size_t best = 0;
        for (size_t i = 1; i < 4; ++i)
            if (quillora::editor::distance(p, corners[i].second) < quillora::editor::distance(p, corners[best].second)) best = i;
        if (quillora::editor::distance(p, corners[best].second) <= ct) return corners[best].first;
    } else {
        for (const auto& [h, c] : corners)
            if (quillora::editor::distance(p, c) <= ct) return h;
    }
    // Edge grips leave out ct at both ends: with width 100 and ct 8 the top grip covers x from 8
    // to 92. A rectangle narrower than 2 * ct has no top or bottom grip.
    if (r.minX() + ct <= p.x && p.x <= r.maxX() - ct) {
        if (std::abs(p.y - r.minY()) <= et) return ResizeHandle::top;
        if (std::abs(p.y - r.maxY()) <= et) return ResizeHandle::bottom;
    }
    if (r.minY() + ct <= p.y && p.y <= r.maxY() - ct) {
        if (std::abs(p.x - r.minX()) <= et) return ResizeHandle::left;
        if (std::abs(p.x - r.maxX()) <= et) return ResizeHandle::right;
    }
    return std::nullopt;
}

// Edge handles change their own axis alone. Dragging past the anchor flips the rectangle instead
// of giving a negative size.
Rect freeResizedRect(ResizeHandle h, const Rect& r, Point p) {
    Point a = anchorPoint(h, r);
    switch (h) {
    case ResizeHandle::top:
    case ResizeHandle::bottom: return Rect(r.minX(), std::min(a.y, p.y), std::abs(r.width()), std::abs(p.y - a.y));
    case ResizeHandle::left:
    case ResizeHandle::right: return Rect(std::min(a.x, p.x), r.minY(), std::abs(p.x - a.x), std::abs(r.height()));
    default: return rectSpanning(a, p);
    }
}

void ResizeResolver::begin(ResizeHandle h, bool fromCenter, const Rect& r) {
    handle = h;
    originalBounds = r;
    cornerAnchor = anchorPoint(h, r);
    centerAnchor = fromCenter ? std::optional<Point>(r.center()) : std::nullopt;
    lastOptionState = fromCenter;
}

// Scales the original size by the pointer's distance from ref; factor is 2 for a centre, where
// that distance is half the extent. Corners follow the larger scale: 100 by 50 with offsets 150
// and 60 gives max(1.5, 1.2), so 150 by 75. It divides by the original size, so callers first
// check that both sides are positive.
Size ResizeResolver::aspectSize(Point p, Point ref, double factor) const {
    double sx = std::abs(p.x - ref.x) * factor / originalBounds.width();
    double sy = std::abs(p.y - ref.y) * factor / originalBounds.height();
    double s = (handle == ResizeHandle::left || handle == ResizeHandle::right)   ? sx
               : (handle == ResizeHandle::top || handle == ResizeHandle::bottom) ? sy
                                                                                 : std::max(sx, sy);
    return {s * originalBounds.width(), s * originalBounds.height()};
}

Rect ResizeResolver::cornerAnchored(bool shift, Point p) const {
    const Rect& o = originalBounds;
    bool vertical = handle == ResizeHandle::top || handle == ResizeHandle::bottom;
    bool horizontal = handle == ResizeHandle::left || handle == ResizeHandle::right;
    if (shift && o.width() > 0 && o.height() > 0) {
        Size s = aspectSize(p, cornerAnchor, 1);
        // An edge handle has no anchor across its axis, so the scaled side stays centred on the
        // original.
        double x = vertical ? o.midX() - s.width / 2 : cornerAnchor.x - (p.x < cornerAnchor.x ? s.width : 0);
        double y = horizontal ? o.midY() - s.height / 2 : cornerAnchor.y - (p.y < cornerAnchor.y ? s.height : 0);
        return Rect(x, y, s.width, s.height);
    }
    if (vertical) return Rect(o.minX(), std::min(cornerAnchor.y, p.y), std::abs(o.width()), std::abs(p.y - cornerAnchor.y));
    if (horizontal)
        return Rect(std::min(cornerAnchor.x, p.x), o.minY(), std::abs(p.x - cornerAnchor.x), std::abs(o.height()));
    return rectSpanning(cornerAnchor, p);
}

// Requires centerAnchor to be set. Without shift, edge handles keep the original span on the other
// axis.
Rect ResizeResolver::centerAnchored(bool shift, Point p) const {
    const Rect& o = originalBounds;
    Point c = *centerAnchor;
    if (shift && o.width() > 0 && o.height() > 0) {
        Size s = aspectSize(p, c, 2);
        return Rect(c.x - s.width / 2, c.y - s.height / 2, s.width, s.height);
    }
    double hx = std::abs(p.x - c.x), hy = std::abs(p.y - c.y);
    if (handle == ResizeHandle::top || handle == ResizeHandle::bottom)
        return Rect(o.minX(), c.y - hy, std::abs(o.width()), 2 * hy);
    if (handle == ResizeHandle::left || handle == ResizeHandle::right)
        return Rect(c.x - hx, o.minY(), 2 * hx, std::abs(o.height()));
    return Rect(c.x - hx, c.y - hy, 2 * hx, 2 * hy);
}

// Takes option before shift, the reverse of RectResolver::rect, and swapped bools would compile
// silently. Both switches are resolved against the current pointer before lastOptionState is
// updated; the order matters, as that field is what reveals a key change.
Rect ResizeResolver::rect(bool option, bool shift, Point p) {
    if (option && !lastOptionState) centerAnchor = cornerAnchored(shift, p).center();
    if (!option && lastOptionState && centerAnchor) {
        Rect C = centerAnchored(shift, p);
        // Anchors the side across the centre from the pointer, so the dragged side stays under it.
        cornerAnchor = {p.x < centerAnchor->x ? C.maxX() : C.minX(), p.y < centerAnchor->y ? C.maxY() : C.minY()};
        centerAnchor.reset();
    }
    lastOptionState = option;
    return centerAnchor ? centerAnchored(shift, p) : cornerAnchored(shift, p);
}

std::string_view toString(CropAspect a) {
    // Indexed by enumerator value, so the order must match CropAspect, as in title below.
    // cropAspectFromString reads these names back by exact comparison.
    static const std::string_view names[] = {"free", "original", "square", "fourThree", "threeTwo", "sixteenNine",
                                             "nineSixteen"};
    return names[static_cast<int>(a)];
}

std::optional<CropAspect> cropAspectFromString(std::string_view text) {
    for (CropAspect a : allCropAspects)
        if (toString(a) == text) return a;
    return std::nullopt;
}

std::string_view title(CropAspect a) {
    static const std::string_view titles[] = {"Free", "Same as Image", "1:1", "4:3", "3:2", "16:9", "9:16"};
    return titles[static_cast<int>(a)];
}

std::optional<double> ratio(CropAspect a, Size image) {
    switch (a) {
    case CropAspect::free: return std::nullopt;
    case CropAspect::original:
        // The negated test also rejects a NaN height.
        if (!(image.height > 0)) return std::nullopt;
        return image.width / image.height;
    case CropAspect::square: return 1.0;
    case CropAspect::fourThree: return 4.0 / 3.0;
    case CropAspect::threeTwo: return 1.5;
    case CropAspect::sixteenNine: return 16.0 / 9.0;
    case CropAspect::nineSixteen: return 0.5625;
    }
    return std::nullopt;
}

Rect largestRectWithAspect(const Rect& rect, double ratio) {
    Rect r = rect.standardized();
    if (ratio <= 0 || r.isEmpty()) return r;
    // A 200 by 100 rectangle gives 100 by 100 for ratio 1 and 200 by 50 for ratio 4.
    Size s = ratio < r.width() / r.height() ? Size{ratio * r.height(), r.height()} : Size{r.width(), r.width() / ratio};
    return Rect(r.midX() - s.width / 2, r.midY() - s.height / 2, s.width, s.height);
}

Rect aspectRectFromAnchor(Point anchor, Point point, double ratio) {
    double w = std::abs(point.x - anchor.x), h = std::abs(point.y - anchor.y);
    if (ratio <= 0) return rectSpanning(anchor, point);
    // Extends the side that is too short, so the result still covers point: 100 by 20 at ratio 1
    // becomes 100 by 100. The floor on h avoids dividing by zero.
    if (ratio < w / std::max(h, 0.0001)) h = w / ratio;
    else w = ratio * h;
    return Rect(point.x < anchor.x ? anchor.x - w : anchor.x, point.y < anchor.y ? anchor.y - h : anchor.y, w, h);
}

// Keeps the longer side, derives the other, then shrinks and shifts the result into the bounds. A
// 200 by 100 rectangle at the origin with ratio 1 wants 200 by 200; bounds of 300 by 150 cut that
// to 150 by 150 at (25,-25), and the shift moves it to (25,0). Shrinking must come first, or the
// shift would have no valid range.
Rect fittedRect(const Rect& rect, double ratio, const Rect& bounds0) {
    Rect r = rect.standardized();
    if (ratio <= 0 || r.isEmpty()) return r;
    Size s = r.width() >= r.height() ? Size{r.width(), r.width() / ratio} : Size{ratio * r.height(), r.height()};
    Point c = r.center();
    Rect result(c.x - s.width / 2, c.y - s.height / 2, s.width, s.height);
    Rect bounds = bounds0.standardized();
    if (bounds.isEmpty()) return result;
    if (s.width > bounds.width() || s.height > bounds.height()) {
        Size l = largestRectWithAspect(bounds, ratio).size;
        result = Rect(c.x - l.width / 2, c.y - l.height / 2, l.width, l.height);
    }
    result.origin.x = std::min(std::max(result.origin.x, bounds.minX()), bounds.maxX() - result.width());
    result.origin.y = std::min(std::max(result.origin.y, bounds.minY()), bounds.maxY() - result.height());
    return result;
}

// Applies a ratio to an already resized proposal. Edge handles let the dragged dimension set the
// other, centred on the reference. For corners, the one that still coincides with a reference
// corner is taken as fixed: reference 100 by 100, proposal 150 by 120 and ratio 1 give 150 by 150
// from the shared corner.
Rect resizedRect(ResizeHandle h, const Rect& proposed0, const Rect& reference0, double ratio) {
    Rect p = proposed0.standardized(), ref = reference0.standardized();
    if (ratio <= 0) return p;
    if (h == ResizeHandle::top || h == ResizeHandle::bottom) {
        double height = p.height(), width = ratio * height;
        return Rect(ref.midX() - width / 2, p.minY(), width, height);
    }
    if (h == ResizeHandle::left || h == ResizeHandle::right) {
        double width = p.width(), height = width / ratio;
        return Rect(p.minX(), ref.midY() - height / 2, width, height);
    }
    // The order puts diagonal corners at i and 3 - i, which the call below relies on. Comparing
    // with all four reference corners also finds the anchor after a drag has flipped the
    // rectangle.
    const Point pc[] = {{p.minX(), p.minY()}, {p.maxX(), p.minY()}, {p.minX(), p.maxY()}, {p.maxX(), p.maxY()}};
    const Point rc[] = {{ref.minX(), ref.minY()}, {ref.maxX(), ref.minY()}, {ref.minX(), ref.maxY()}, {ref.maxX(), ref.maxY()}};
    for (int i = 0; i < 4; ++i) {
        for (Point c : rc) {
            if (std::abs(pc[i].x - c.x) <= 0.5 && std::abs(pc[i].y - c.y) <= 0.5)
                return aspectRectFromAnchor(pc[i], pc[3 - i], ratio);
        }
    }
    return largestRectWithAspect(p, ratio);
}

} // namespace quillora::editor
