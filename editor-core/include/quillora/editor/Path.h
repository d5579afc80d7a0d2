#pragma once
// A 2D path of lines and cubic curves. Arcs, ellipses and rounded rectangles are built as
// cubic curves here, so hit tests and every painter backend see the same geometry.
#include "quillora/editor/Geometry.h"

#include <vector>

namespace quillora::editor {

enum class FillRule { nonZero, evenOdd };

class Path {
public:
    enum class Op { move, line, cubic, close };
    struct Element {
        Op op;
        Point p[3]; // line/move: p[0]; cubic: control1, control2, end
    };

    void moveTo(Point p);
    void lineTo(Point p);
    void cubicTo(Point c1, Point c2, Point end);
    void quadTo(Point control, Point end); // as the equal cubic
    void close();
    // An arc of `radius` tangent to the lines current→t1 and t1→t2 (the classic "arc to" with
    // tangent end points); falls back to a line to t1 when the lines are collinear or radius is 0.
    void arcToTangent(Point t1, Point t2, double radius);
    void addRect(const Rect& r);
    void addRoundedRect(const Rect& r, double radius);
    void addEllipse(const Rect& r);
    void addPath(const Path& other);

    bool isEmpty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }
    std::optional<Point> currentPoint() const;

    // Polylines approximating the path; closed subpaths repeat their first point at the end.
    std::vector<std::vector<Point>> flattened(double tolerance = 0.1) const;
    Rect boundingBox() const;
    bool contains(Point p, FillRule rule) const;
    // Whether p lies in the outline of this path stroked at `width` with round caps and joins.
    bool strokeContains(Point p, double width) const;
    double distanceTo(Point p) const;

private:
    std::vector<Element> elements_;
    Point start_{};
    bool open_ = false;
};

} // namespace quillora::editor
