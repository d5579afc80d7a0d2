/*
 * Builds vector outlines as a list of move, line, cubic and close elements and answers geometric
 * questions about them. Drawing calls append to elements_, while start_ and open_ remember where
 * the current subpath began and whether it still accepts segments; rectangles, ellipses, arcs and
 * quadratics are reduced to those same elements. Queries turn the list into polylines through
 * flattened() and then work on straight segments. That conversion relies on a move coming before a
 * subpath's segments, which lineTo and cubicTo ensure by inserting one when no subpath is open.
 */
#include "quillora/editor/Path.h"

#include <cmath>

namespace quillora::editor {

namespace {
// Control-point distance for a quarter circle drawn as one cubic.
constexpr double kappa = 0.5522847498307936;

void flattenCubic(Point p0, Point c1, Point c2, Point p3, double tolerance, std::vector<Point>& out) {
    // Subdivide uniformly by an estimate of the curve's flatness.
    double dd = std::max(((c1 - p0) - (c2 - c1)).length(), ((c2 - c1) - (p3 - c2)).length());
    // dd is the larger second difference of the control points; n equal steps leave a chord error
    // of at most 6 * dd / (8 * n * n), within the tolerance until the cap of 512 cuts in. With dd
    // = 3 and tolerance 0.05, sqrt(360) rounds up to 19 segments. The 1e-3 floor avoids dividing
    // by zero.
    int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(dd * 6.0 / std::max(tolerance, 1e-3)))), 1, 512);
    // Starts at 1 because p0 is already the last point in out, put there by the previous element.
    for (int i = 1; i <= n; ++i) {
        double t = double(i) / n, u = 1 - t;
        out.push_back(p0 * (u * u * u) + c1 * (3 * t * u * u) + c2 * (3 * t * t * u) + p3 * (t * t * t));
    }
}
} // namespace

void Path::moveTo(Point p) {
    elements_.push_back({Op::move, {p, {}, {}}});
    start_ = p;
    open_ = true;
}

void Path::lineTo(Point p) {
    // After close() the new subpath begins at the closed one's start point. On an empty path p
    // doubles as the start, which gives a zero-length line.
    if (!open_) moveTo(currentPoint().value_or(p));
    elements_.push_back({Op::line, {p, {}, {}}});
}

void Path::cubicTo(Point c1, Point c2, Point end) {
    if (!open_) moveTo(currentPoint().value_or(c1));
    elements_.push_back({Op::cubic, {c1, c2, end}});
}

// Raises the quadratic to an identical cubic: both control points sit two thirds of the way
// towards the quadratic's control. From (0,0) with control (3,3) and end (6,0) they become (2,2)
// and (4,2).
void Path::quadTo(Point control, Point end) {
    Point p0 = currentPoint().value_or(control);
    cubicTo(p0 + (control - p0) * (2.0 / 3.0), end + (control - end) * (2.0 / 3.0), end);
}

void Path::close() {
    if (!open_) return;
    elements_.push_back({Op::close, {start_, {}, {}}});
    open_ = false;
}

std::optional<Point> Path::currentPoint() const {
    if (elements_.empty()) return std::nullopt;
    const Element& e = elements_.back();
    switch (e.op) {
    case Op::move:
    case Op::line:
        return e.p[0];
    case Op::cubic:
        return e.p[2];
    case Op::close:
        return start_;
    }
    return std::nullopt;
}

void Path::arcToTangent(Point t1, Point t2, double radius) {
    Point p0 = currentPoint().value_or(t1);
    Point a = p0 - t1, b = t2 - t1;
    double la = a.length(), lb = b.length();
    // There is no corner to round here. An empty path also ends up in this branch, since p0 falls
    // back to t1 and la is 0.
    if (radius <= 0 || la < 1e-12 || lb < 1e-12) {
        lineTo(t1);
        return;
    }
    Point ua = a / la, ub = b / lb;
    double cosTheta = std::clamp(dot(ua, ub), -1.0, 1.0);
    double theta = std::acos(cosTheta); // angle at t1 between the two lines
    // Near 0 the path doubles back and tan(theta / 2) vanishes; near pi it runs straight on and ua
    // + ub has no length to normalise.
    if (theta < 1e-9 || std::abs(theta - M_PI) < 1e-9) {
        lineTo(t1);
        return;
    }
    double tangentDistance = radius / std::tan(theta / 2);
    Point s = t1 + ua * tangentDistance; // where the arc starts
    Point e = t1 + ub * tangentDistance; // where it ends
    Point bis = (ua + ub);
    bis = bis / bis.length();
    Point centre = t1 + bis * (radius / std::sin(theta / 2));
    lineTo(s);
    // Sweep from s to e around the centre, in pieces of at most 90 degrees.
    double a0 = std::atan2(s.y - centre.y, s.x - centre.x);
    double a1 = std::atan2(e.y - centre.y, e.x - centre.x);
    // atan2 jumps at 180 degrees, so the raw difference may go the long way round: from 170 to
    // -170 degrees it is -340, which the loops turn into +20.
    double sweep = a1 - a0;
    while (sweep > M_PI) sweep -= 2 * M_PI;
    while (sweep < -M_PI) sweep += 2 * M_PI;
    // The small subtraction keeps a sweep of 90 degrees plus rounding noise in one piece instead
    // of two.
    int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (M_PI / 2) - 1e-9)));
    double step = sweep / pieces;
    // The sign of step carries into k, so the control points follow the direction of the sweep. At
    // 90 degrees k equals kappa.
    double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < pieces; ++i) {
        double b0 = a0 + step * i, b1 = b0 + step;
        Point q0 = centre + Point{std::cos(b0), std::sin(b0)} * radius;
        Point q3 = centre + Point{std::cos(b1), std::sin(b1)} * radius;
        Point c1 = q0 + Point{-std::sin(b0), std::cos(b0)} * (radius * k);
        Point c2 = q3 - Point{-std::sin(b1), std::cos(b1)} * (radius * k);
        cubicTo(c1, c2, q3);
    }
}

void Path::addRect(const Rect& r0) {
    Rect r = r0.standardized();
    // Travels the same way round as addRoundedRect and addEllipse, so nested shapes add up under
    // the non-zero rule; cutting a hole with them takes the even-odd rule.
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    close();
}

void Path::addRoundedRect(const Rect& r0, double radius) {
    Rect r = r0.standardized();
    // Limits the radius to half the shorter side so that corners cannot overlap: a 100 by 20
    // rectangle with radius 30 gets 10.
    double rad = std::max(0.0, std::min({radius, r.width() / 2, r.height() / 2}));
    if (rad <= 0) {
        addRect(r);
        return;
    }
    double k = rad * kappa;
    double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
    moveTo({x0 + rad, y0});
    lineTo({x1 - rad, y0});
    cubicTo({x1 - rad + k, y0}, {x1, y0 + rad - k}, {x1, y0 + rad});
    lineTo({x1, y1 - rad});
    cubicTo({x1, y1 - rad + k}, {x1 - rad + k, y1}, {x1 - rad, y1});
    lineTo({x0 + rad, y1});
    cubicTo({x0 + rad - k, y1}, {x0, y1 - rad + k}, {x0, y1 - rad});
    lineTo({x0, y0 + rad});
    cubicTo({x0, y0 + rad - k}, {x0 + rad - k, y0}, {x0 + rad, y0});
    close();
}

void Path::addEllipse(const Rect& r0) {
    Rect r = r0.standardized();
    double rx = r.width() / 2, ry = r.height() / 2, cx = r.midX(), cy = r.midY();
    double kx = rx * kappa, ky = ry * kappa;
    moveTo({cx + rx, cy});
    cubicTo({cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry});
    cubicTo({cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy});
    cubicTo({cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry});
    cubicTo({cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy});
    close();
}

void Path::addPath(const Path& other) {
    for (const auto& e : other.elements_) {
        switch (e.op) {
        case Op::move: moveTo(e.p[0]); break;
        case Op::line: lineTo(e.p[0]); break;
        case Op::cubic: cubicTo(e.p[0], e.p[1], e.p[2]); break;
        case Op::close: close(); break;
        }
    }
}

std::vector<std::vector<Point>> Path::flattened(double tolerance) const {
    std::vector<std::vector<Point>> out;
    Point current{};
    for (const auto& e : elements_) {
        switch (e.op) {
        case Op::move:
            out.push_back({e.p[0]});
            current = e.p[0];
            break;
        case Op::line:
            out.back().push_back(e.p[0]);
            current = e.p[0];
            break;
        case Op::cubic:
            flattenCubic(current, e.p[0], e.p[1], e.p[2], tolerance, out.back());
            current = e.p[2];
            break;
        case Op::close:
            // Repeating the first point makes the closing edge an ordinary segment for the
            // distance and stroke tests.
            out.back().push_back(out.back().front());
            current = out.back().front();
            break;
        }
    }
    return out;
}

Rect Path::boundingBox() const {
    Rect box = Rect::null();
    for (const auto& poly : flattened(0.05))
        for (Point p : poly) box = box.united(Rect(p.x, p.y, 0, 0));
    return box;
}

// Casts a ray from p towards larger x and counts the edges it meets, signed for non-zero and
// unsigned for even-odd.
bool Path::contains(Point p, FillRule rule) const {
    int winding = 0, crossings = 0;
    for (const auto& poly : flattened(0.05)) {
        if (poly.size() < 2) continue;
        // Filling closes every subpath implicitly.
        auto edge = [&](Point a, Point b) {
            // The test takes in one end of the edge's y range and leaves out the other, so a
            // vertex level with p is not counted twice and horizontal edges drop out. For p =
            // (5,5) in a square from (0,0) to (10,10), the right edge gives 50 > 0 and counts,
            // while the left edge fails its sign test.
            if (a.y <= p.y) {
                if (b.y > p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) > 0) ++winding, ++crossings;
            } else if (b.y <= p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) < 0) {
                --winding, ++crossings;
            }
        };
        for (size_t i = 1; i < poly.size(); ++i) edge(poly[i - 1], poly[i]);
        if (!(poly.back() == poly.front())) edge(poly.back(), poly.front());
    }
    return rule == FillRule::nonZero ? winding != 0 : (crossings % 2) == 1;
}

double Path::distanceTo(Point p) const {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& poly : flattened(0.05)) {
        // A lone move has no segment but still counts as a point here, unlike in strokeContains.
        // An empty path yields infinity.
        if (poly.size() == 1) best = std::min(best, distance(p, poly[0]));
        for (size_t i = 1; i < poly.size(); ++i) best = std::min(best, distanceToSegment(p, poly[i - 1], poly[i]));
    }
    return best;
}

bool Path::strokeContains(Point p, double width) const {
    // With round caps and joins the stroked outline is exactly the set of points within half the
    // width of the path; a lone point (a move with no segment) strokes to nothing.
    double half = width / 2;
    for (const auto& poly : flattened(0.05))
        for (size_t i = 1; i < poly.size(); ++i)
            if (distanceToSegment(p, poly[i - 1], poly[i]) <= half) return true;
    return false;
}

} // namespace quillora::editor
