#pragma once
// Stroke makers for the recogniser's tests and benchmark: clean synthetic shapes, the same with
// smooth hand-like wobble, and small fixture files of recorded-looking strokes.
#include "quillora/recognition/SmartShape.h"

#include <string>

namespace quillora::recognition::corpus {

// Points every `step` along the polyline through `corners` (the last point included).
Points polyline(const Points& corners, double step = 3);
// Adds a smooth sideways wobble (sum of sines, fixed by `seed`) of about `amplitude` points.
Points wobble(const Points& stroke, double amplitude, unsigned seed);

Points line(Point a, Point b, double step = 3);
// Starts at the top-left corner; `overshoot` is the share of the first side drawn again.
Points rectangle(double x, double y, double w, double h, bool clockwise = true, double overshoot = 0);
// `turns` of an ellipse centred at (cx, cy) starting at angle `start` (radians).
Points ellipse(double cx, double cy, double rx, double ry, double turns = 1.0, double start = 0, int count = 120);
// Shaft from tail to tip then one barb back (and, when twoBarbs, the tip again and a second barb).
Points arrow(Point tail, Point tip, double barbLength, bool twoBarbs);
// The arrow drawn head first: the barbs, then the shaft away from them.
Points arrowHeadFirst(Point tail, Point tip, double barbLength);
// A quadratic shaft from tail through control to tip, then two barbs.
Points curvedArrow(Point tail, Point control, Point tip, double barbLength);
// A cubic (S-free, one-way) shaft, then two barbs.
Points bezierArrow(Point tail, Point c1, Point c2, Point tip, double barbLength);
Points spiral(double cx, double cy, double r0, double r1, double turns);
Points zigzag(Point start, double width, double height, int teeth);

// Reads "x y" lines (blank lines and lines starting with '#' ignored).
Points loadFixture(const std::string& path);

} // namespace quillora::recognition::corpus
