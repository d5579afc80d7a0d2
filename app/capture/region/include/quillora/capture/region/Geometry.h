#pragma once
// Points and rectangles in the global display space (origin top-left, y downwards), with the
// rules the pickers rely on: a point on the right or bottom edge lies outside, and two rectangles
// that do not overlap intersect in the null rectangle.
#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::capture::region {

struct GPoint {
    double x = 0, y = 0;
    bool operator==(const GPoint&) const = default;
};

struct GRect {
    double x = 0, y = 0, width = 0, height = 0;

    static GRect null() {
        const double inf = std::numeric_limits<double>::infinity();
        return {inf, inf, 0, 0};
    }
    bool isNull() const { return std::isinf(x) || std::isinf(y); }
    bool isEmpty() const { return isNull() || width <= 0 || height <= 0; }
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    double area() const { return isNull() ? 0 : width * height; }

    bool contains(GPoint p) const { return !isNull() && p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    bool contains(const GRect& r) const {
        return !isNull() && !r.isNull() && r.x >= x && r.y >= y && r.maxX() <= maxX() && r.maxY() <= maxY();
    }
    GRect intersected(const GRect& r) const {
        if (isNull() || r.isNull()) return null();
        const double l = std::max(x, r.x), t = std::max(y, r.y);
        const double rr = std::min(maxX(), r.maxX()), b = std::min(maxY(), r.maxY());
        if (rr < l || b < t) return null();
        return {l, t, rr - l, b - t};
    }
    GRect united(const GRect& r) const {
        if (isNull()) return r;
        if (r.isNull()) return *this;
        const double l = std::min(x, r.x), t = std::min(y, r.y);
        return {l, t, std::max(maxX(), r.maxX()) - l, std::max(maxY(), r.maxY()) - t};
    }
    // Edges rounded outward to whole numbers.
    GRect integral() const {
        if (isNull()) return *this;
        const double l = std::floor(x), t = std::floor(y);
        return {l, t, std::ceil(maxX()) - l, std::ceil(maxY()) - t};
    }
    GRect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    GRect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
    bool operator==(const GRect& o) const {
        if (isNull() || o.isNull()) return isNull() == o.isNull();
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// Rounds halves away from zero (as the pickers' pixel arithmetic expects).
inline double roundHalfAway(double v) { return std::round(v); }

} // namespace quillora::capture::region
