/*
 * Produces strokes as plain point lists for feeding a shape recogniser. Straight-sided shapes are
 * reduced to a few corners, which polyline samples evenly, while curves are sampled by angle or
 * curve parameter and borrow polyline for their arrow heads. Results depend on the arguments
 * alone, the seeded wobble included, so a failing case can be repeated; only the fixture loader
 * reads from disk.
 */
#include "StrokeCorpus.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace quillora::recognition::corpus {

namespace {
constexpr double pi = std::numbers::pi;

// Unit vector; tail and tip must differ, since their distance is the divisor.
Point headDirection(Point tail, Point tip) {
    Point d = tip - tail;
    return d / d.length();
}

Point rotate(Point v, double angle) {
    return {v.x * std::cos(angle) - v.y * std::sin(angle), v.x * std::sin(angle) + v.y * std::cos(angle)};
}
} // namespace

Points polyline(const Points& corners, double step) {
    Points out;
    for (size_t i = 1; i < corners.size(); ++i) {
        Point a = corners[i - 1], b = corners[i];
        double len = editor::distance(a, b);
        int steps = std::max(1, static_cast<int>(std::ceil(len / step)));
        // Leaves out the side's end corner, which the next side or the closing push_back adds, so
        // a shared corner is not added twice. A side of 10 with step 3 gets ceil(3.33) = 4 parts
        // of 2.5.
        for (int k = 0; k < steps; ++k) out.push_back(a + (b - a) * (static_cast<double>(k) / steps));
    }
    if (!corners.empty()) out.push_back(corners.back());
    return out;
}

Points wobble(const Points& stroke, double amplitude, unsigned seed) {
    // Three slow sines per axis with phases from a small linear congruential generator.
    unsigned state = seed * 2654435761u + 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits over 2^24 give a value from 0 up to, but not including, 1.
        return (state >> 8) / static_cast<double>(1u << 24);
    };
    double phase[6], freq[6];
    for (int i = 0; i < 6; ++i) {
        phase[i] = next() * 2 * pi;
        freq[i] = 0.01 + next() * 0.03;
    }
    Points out;
    double s = 0;
    for (size_t i = 0; i < stroke.size(); ++i) {
        // The sines run on distance travelled, not on point index, so sampling density does not
        // change the wobble's wavelength.
        if (i > 0) s += editor::distance(stroke[i - 1], stroke[i]);
        double dx = 0, dy = 0;
        for (int k = 0; k < 3; ++k) {
            dx += std::sin(s * freq[k] + phase[k]) / 3;
            dy += std::sin(s * freq[k + 3] + phase[k + 3]) / 3;
        }
        out.push_back(stroke[i] + Point{dx, dy} * amplitude);
    }
    return out;
}

Points line(Point a, Point b, double step) { return polyline({a, b}, step); }

Points rectangle(double x, double y, double w, double h, bool clockwise, double overshoot) {
    Points corners = clockwise ? Points{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}
                               : Points{{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}, {x, y}};
    // On a clockwise rectangle 100 wide, 0.1 runs 10 past the start along the top; anticlockwise,
    // the first side is the left one.
    if (overshoot > 0) corners.push_back(corners[0] + (corners[1] - corners[0]) * overshoot);
    return polyline(corners);
}

Points ellipse(double cx, double cy, double rx, double ry, double turns, double start, int count) {
    Points out;
    // 1.5 turns at a count of 120 make 180 steps and 181 points. The product must reach 1, as
    // total is a divisor.
    int total = static_cast<int>(count * turns);
    for (int i = 0; i <= total; ++i) {
        double a = start + 2 * pi * turns * i / total;
        out.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return out;
}

Points arrow(Point tail, Point tip, double barbLength, bool twoBarbs) {
    // Points from the tip back towards the tail; turned 0.5 radians (about 29 degrees) either way
    // it gives the barbs.
    Point back = -headDirection(tail, tip) * barbLength;
    Points corners = {tail, tip, tip + rotate(back, 0.5)};
    if (twoBarbs) {
        corners.push_back(tip);
        corners.push_back(tip + rotate(back, -0.5));
    }
    return polyline(corners);
}

Points arrowHeadFirst(Point tail, Point tip, double barbLength) {
    Point back = -headDirection(tail, tip) * barbLength;
    return polyline({tip + rotate(back, 0.5), tip, tip + rotate(back, -0.5), tip, tail});
}

Points curvedArrow(Point tail, Point control, Point tip, double barbLength) {
    Points out;
    for (int i = 0; i <= 80; ++i) {
        double t = i / 80.0;
        out.push_back(tail * ((1 - t) * (1 - t)) + control * (2 * t * (1 - t)) + tip * (t * t));
    }
    // The curve's tangent at t = 1 lies along tip - control, so the control must not coincide with
    // the tip.
    Point dir = (tip - control) / (tip - control).length();
    Points head = polyline({tip, tip + rotate(-dir * barbLength, 0.5), tip, tip + rotate(-dir * barbLength, -0.5)});
    // Skips the head's first point, the tip, because the shaft already ends there.
    out.insert(out.end(), head.begin() + 1, head.end());
    return out;
}

Points bezierArrow(Point tail, Point c1, Point c2, Point tip, double barbLength) {
    Points out;
    for (int i = 0; i <= 120; ++i) {
        double t = i / 120.0, m = 1 - t;
        out.push_back(tail * (m * m * m) + c1 * (3 * t * m * m) + c2 * (3 * t * t * m) + tip * (t * t * t));
    }
    Point dir = (tip - c2) / (tip - c2).length();
    Points head = polyline({tip, tip + rotate(-dir * barbLength, 0.5), tip, tip + rotate(-dir * barbLength, -0.5)});
    out.insert(out.end(), head.begin() + 1, head.end());
    return out;
}

Points spiral(double cx, double cy, double r0, double r1, double turns) {
    Points out;
    int total = static_cast<int>(120 * turns);
    for (int i = 0; i <= total; ++i) {
        double t = static_cast<double>(i) / total;
        double r = r0 + (r1 - r0) * t, a = 2 * pi * turns * t;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return out;
}

Points zigzag(Point start, double width, double height, int teeth) {
    Points corners = {start};
    // Here teeth counts slanted sides, not peaks: 4 gives the heights 0, h, 0, h, 0.
    for (int i = 1; i <= teeth; ++i)
        corners.push_back(start + Point{width * i / teeth, (i % 2) ? height : 0});
    return polyline(corners);
}

Points loadFixture(const std::string& path) {
    std::ifstream in(path);
    Points out;
    std::string text;
    // A file that can't be opened gives an empty stroke, and a row that doesn't start with two
    // numbers is skipped.
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream row(text);
        Point p;
        if (row >> p.x >> p.y) out.push_back(p);
    }
    return out;
}

} // namespace quillora::recognition::corpus
