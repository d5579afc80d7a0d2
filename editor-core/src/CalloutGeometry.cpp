/*
 * Computes the shapes around a callout: the nub and leader that reach for a target, the point
 * where a tail meets the bubble, the tail's segments and its arrowhead. The functions hold no
 * state and work from the rectangles and points passed in, standardizing rectangles first.
 * Directions are divided by guarded lengths, so coinciding points give a zero vector or no result
 * instead of NaN. Small helpers for font tiers and for black or white contrast complete the set.
 */
#include "quillora/editor/CalloutGeometry.h"

#include <cmath>

namespace quillora::editor {

double pointSize(CalloutFontTier tier) {
    switch (tier) {
    case CalloutFontTier::small: return 14;
    case CalloutFontTier::medium: return 18;
    case CalloutFontTier::large: return 24;
    }
    return 18;
}

std::string_view shortLabel(CalloutFontTier tier) {
    switch (tier) {
    case CalloutFontTier::small: return "S";
    case CalloutFontTier::medium: return "M";
    case CalloutFontTier::large: return "L";
    }
    return "M";
}

// Sizes 14, 18 and 24 give 7, 9 and 12, and anything below 8 gives 4. CalloutAnnotation writes out
// the same formula itself, so a change here does not reach it.
double calloutCornerRadiusLimit(double fontSize) { return std::max(fontSize * 0.5, 4.0); }

std::optional<CalloutNubGeometry> CalloutNubGeometry::forTarget(const Rect& rect0, double cornerRadius, Point target,
                                                                double nubSize) {
    Rect rect = rect0.standardized();
    Rect grown = rect.insetBy(-1, -1);
    if (grown.contains(target)) return std::nullopt;
    double r = std::max(std::min(std::min(rect.width(), rect.height()) / 2, cornerRadius), 0.0);
    // F is first the nearest point of the rectangle inset by r, then moves r towards the target
    // onto the rounded outline. For a 100 by 40 bubble at the origin, r 10, target (50,100) and
    // nubSize 10, F goes from (50,30) to (50,40), the apex is (50,50) and the leader runs on to
    // (50,100).
    Point F{std::clamp(target.x, rect.minX() + r, std::max(rect.minX() + r, rect.maxX() - r)),
            std::clamp(target.y, rect.minY() + r, std::max(rect.minY() + r, rect.maxY() - r))};
    double H = distance(target, F);
    if (H <= 0.001) return std::nullopt;
    Point u = (target - F) / H;
    F = F + u * r;
    CalloutNubGeometry g;
    g.apex = F + u * nubSize;
    double k = nubSize * CalloutNubConstants::baseWidthRatio * 0.5;
    Point p = Point{-u.y, u.x} * k;
    // The base sits k inside the outline, so the bubble fill overlaps it and no gap shows along a
    // curved corner.
    g.baseLeft = F - u * k + p;
    g.baseRight = F - u * k - p;
    if (distance(F, target) > nubSize)
        g.leader = Leader{g.apex, target, nubSize * CalloutNubConstants::leaderThicknessRatio};
    return g;
}

Point tailAnchor(const Rect& rect0, double cornerRadius, Point target) {
    Rect rect = rect0.standardized();
    Point c = rect.center();
    Point d = target - c;
    if (d.x == 0 && d.y == 0) return {rect.midX(), rect.minY()};
    if (rect.contains(target)) {
        double dl = target.x - rect.minX(), dr = rect.maxX() - target.x;
        double dt = target.y - rect.minY(), db = rect.maxY() - target.y;
        // An inside target picks the midpoint of the nearest side; ties go to left, right, top,
        // then bottom.
        double m = std::min({dl, dr, dt, db});
        if (m == dl) return {rect.minX(), rect.midY()};
        if (m == dr) return {rect.maxX(), rect.midY()};
        if (m == dt) return {rect.midX(), rect.minY()};
        return {rect.midX(), rect.maxY()};
    }
    double r = std::max(std::min(std::min(rect.width(), rect.height()) / 2, cornerRadius), 0.0);
    // Casts a ray from the centre and keeps the smallest positive t among the straight edge spans
    // and the corner arcs. The spans leave out r at both ends, where the arcs take over.
    std::optional<double> bestT;
    Point best{};
    auto consider = [&](double t, Point p) {
        if (t > 0 && (!bestT || t < *bestT)) {
            bestT = t;
            best = p;
        }
    };
    if (d.y != 0) {
        double y = d.y < 0 ? rect.minY() : rect.maxY();
        double t = (y - c.y) / d.y;
        double x = c.x + t * d.x;
        if (x >= rect.minX() + r && x <= rect.maxX() - r) consider(t, {x, y});
    }
    if (d.x != 0) {
        double x = d.x < 0 ? rect.minX() : rect.maxX();
        double t = (x - c.x) / d.x;
        double y = c.y + t * d.y;
        if (y >= rect.minY() + r && y <= rect.maxY() - r) consider(t, {x, y});
    }
    if (r > 0) {
        struct Corner {
            Point centre;
            double sx, sy; // the corner's outward quadrant
        };
        const Corner corners[] = {{{rect.minX() + r, rect.minY() + r}, -1, -1},
                                  {{rect.maxX() - r, rect.minY() + r}, 1, -1},
                                  {{rect.minX() + r, rect.maxY() - r}, -1, 1},
                                  {{rect.maxX() - r, rect.maxY() - r}, 1, 1}};
        for (const auto& corner : corners) {
            Point oc = c - corner.centre;
            double a = dot(d, d), b = 2 * dot(oc, d), cc = dot(oc, oc) - r * r;
            double disc = b * b - 4 * a * cc;
            if (disc < 0) continue;
            double sq = std::sqrt(disc);
            for (double t : {(-b - sq) / (2 * a), (-b + sq) / (2 * a)}) {
                if (t <= 0) continue;
                Point p = c + d * t;
                // Accepts a circle hit just in the corner's outward quadrant; the small tolerance
                // keeps hits at the seam between arc and edge from being lost to rounding.
                if ((p.x - corner.centre.x) * corner.sx >= -1e-9 && (p.y - corner.centre.y) * corner.sy >= -1e-9)
                    consider(t, p);
            }
        }
    }
    if (!bestT) return {rect.midX(), rect.minY()};
    return best;
}

TailGeometry TailGeometry::build(TailStyle style, Point start, Point end) {
    Point d = end - start;
    auto unit = [](Point v) { return v / std::max(v.length(), 1e-12); };
    TailGeometry g;
    g.style = style;
    switch (style) {
    case TailStyle::straight:
        g.segments.push_back(Line{start, end});
        g.endTangent = unit(d);
        break;
    // Both controls shift to the same side by a third of the length. From (0,0) to (90,0) they are
    // (30,30) and (60,30), and the end tangent runs along (1,-1).
    case TailStyle::curved: {
        Point n = Point{-d.y, d.x} / 3;
        Point c1 = start + d / 3 + n, c2 = end - d / 3 + n;
        g.segments.push_back(Bezier{start, c1, c2, end});
        g.endTangent = unit(end - c2);
        break;
    }
    // The longer axis is travelled first, so the last segment and its tangent follow the shorter
    // one: (0,0) to (90,30) turns at (90,0) and ends with tangent (0,1).
    case TailStyle::elbow:
        if (std::abs(d.x) >= std::abs(d.y)) {
            Point corner{end.x, start.y};
            g.segments = {Line{start, corner}, Line{corner, end}};
            g.endTangent = Point{0, d.y} / std::max(std::abs(d.y), 1e-12);
        } else {
            Point corner{start.x, end.y};
            g.segments = {Line{start, corner}, Line{corner, end}};
            g.endTangent = Point{d.x, 0} / std::max(std::abs(d.x), 1e-12);
        }
        break;
    }
    return g;
}

// The head is 4w long and 3w wide. Tip (100,0), direction (1,0) and w 2 put the base corners at
// (92,3) and (92,-3).
ArrowheadGeometry::ArrowheadGeometry(Point tip, Point direction, double w) : tip(tip) {
    Point u = direction / std::max(direction.length(), 1e-12);
    Point base = tip - u * (4 * w);
    double h = 1.5 * w;
    baseLeft = base + Point{-u.y, u.x} * h;
    baseRight = base - Point{-u.y, u.x} * h;
    axis = u;
}

namespace AutoContrast {
double luminance(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }
bool isLight(double r, double g, double b) { return luminance(r, g, b) > 0.5; }
AutoContrastChoice choice(double r, double g, double b) {
    return isLight(r, g, b) ? AutoContrastChoice::black : AutoContrastChoice::white;
}
std::optional<AutoContrastChoice> fromString(std::string_view t) {
    if (t == "white") return AutoContrastChoice::white;
    if (t == "black") return AutoContrastChoice::black;
    return std::nullopt;
}
std::string_view toString(AutoContrastChoice c) { return c == AutoContrastChoice::white ? "white" : "black"; }
} // namespace AutoContrast

} // namespace quillora::editor
