#pragma once
// Pen strokes, rectangles, ellipses and arrows.
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editor/ShapeAnnotation.h"

#include <map>
#include <optional>

namespace quillora::editor {

// A freehand stroke. Its points are shared copy-on-write, so copying a long stroke (undo
// snapshots) costs nothing per point until one of the copies changes its points.
class PenAnnotation final : public ShapeAnnotation {
public:
    PenAnnotation(std::vector<Point> points, Color color, double strokeWidth);
    // Copies share the points and start with empty caches; the extent is part of the points, not
    // a cache, and goes with them (a copy without it would be drawn and hit nowhere).
    PenAnnotation(const PenAnnotation& other)
        : ShapeAnnotation(other), usesLegacyCurve(other.usesLegacyCurve), points_(other.points_), extent_(other.extent_) {}
    PenAnnotation& operator=(const PenAnnotation&) = delete;

    const std::vector<Point>& points() const { return *points_; }
    void setPoints(std::vector<Point> points);
    void appendPoint(Point point);
    bool sharesPointsWith(const PenAnnotation& other) const { return points_ == other.points_; }
    bool usesLegacyCurve = false;

    // Caches, rebuilt lazily and never copied.
    const std::optional<std::vector<Point>>& cachedSamples() const { return cachedSamples_; }
    const std::optional<Path>& cachedPath() const { return cachedPath_; }
    size_t cachedHitOutlineCount() const { return cachedHitOutlines_.size(); }
    void dropCaches() const;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;

    const std::vector<Point>& resampledPoints() const;
    const Path& smoothedPath() const;
    Rect recentSegmentBounds(double margin) const;
    bool isStraightSegment() const;
    bool canResize(const Rect& target) const;

private:
    void measureExtent();

    std::shared_ptr<std::vector<Point>> points_;
    // The points' bounding box, kept up to date with every change of the points: bounds are asked
    // for on every pointer move, and are read by painting threads, so they are never computed lazily.
    Rect extent_;
    mutable std::optional<std::vector<Point>> cachedSamples_;
    mutable std::optional<Path> cachedPath_;
    // Stroked hit outlines keyed by hit radius; at most four.
    mutable std::map<double, std::shared_ptr<const std::vector<std::vector<Point>>>> cachedHitOutlines_;
};

class RectAnnotation final : public ShapeAnnotation {
public:
    RectAnnotation(Point origin, Size size, Color color, double strokeWidth, double cornerRadius,
                   std::optional<Color> fillColor);
    Point origin;
    Size size;
    double cornerRadius = 0;
    std::optional<Color> fillColor;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
};

class EllipseAnnotation final : public ShapeAnnotation {
public:
    EllipseAnnotation(Point origin, Size size, Color color, double strokeWidth);
    Point origin;
    Size size;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
};

// An arrow, straight or curved, that may start from a note. Changing its geometry or its note
// link through the setters forgets the remembered label frame; moving shifts it.
class ArrowAnnotation final : public ShapeAnnotation {
public:
    ArrowAnnotation(Point startPoint, Point endPoint, std::optional<Point> controlPoint,
                    std::optional<Point> controlPoint2, Color color, double strokeWidth);

    Point startPoint() const { return startPoint_; }
    Point endPoint() const { return endPoint_; }
    std::optional<Point> controlPoint() const { return controlPoint_; }
    std::optional<Point> controlPoint2() const { return controlPoint2_; }
    const std::optional<Uuid>& sourceNoteID() const { return sourceNoteID_; }
    const std::optional<Rect>& sourceLabelFrame() const { return sourceLabelFrame_; }
    void setStartPoint(Point p);
    void setEndPoint(Point p);
    void setControlPoint(std::optional<Point> p);
    void setControlPoint2(std::optional<Point> p);
    void setSourceNoteID(std::optional<Uuid> id);
    void setSourceLabelFrame(std::optional<Rect> frame) { sourceLabelFrame_ = frame; }

    ArrowCurve curve() const;
    void setCurveGeometry(const ArrowCurve& curve);

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;

private:
    Point startPoint_, endPoint_;
    std::optional<Point> controlPoint_, controlPoint2_;
    std::optional<Uuid> sourceNoteID_;
    std::optional<Rect> sourceLabelFrame_;
};

bool shapeOutlineHitTest(const ShapeAnnotation& annotation, Point point, double tolerance);
Path roundedPolygonPath(const std::vector<Point>& points, double radius);

} // namespace quillora::editor
