/*
 * Five concrete annotations plug into the ShapeAnnotation interface, so lists, selection and tools
 * can handle them through AnnotationPtr alone. Their geometry sits in public fields, while
 * identity, colour and stroke width stay in the base behind accessors. Moving or resizing edits
 * the object in place, so whoever holds the same pointer sees the change. Code that needs an
 * independent object calls copy, which keeps the identity until setId assigns another.
 */
#pragma once
// Counters, blur regions, spotlights, text highlights and highlighter strokes.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/ShapeAnnotation.h"

#include <cstdint>
#include <memory>

namespace quillora::platform {
// A declaration is enough because this header only holds the image through a shared_ptr; code that
// reads the pixels needs the full type.
struct RgbaImage;
}

namespace quillora::editor {

using SharedImage = std::shared_ptr<const platform::RgbaImage>;

class CounterAnnotation final : public ShapeAnnotation {
public:
    CounterAnnotation(Point center, std::int64_t number, Color color, double strokeWidth, double radius);
    Point center;
    std::int64_t number = 1;
    double radius = 14;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
};

class BlurAnnotation final : public ShapeAnnotation {
public:
    // The base constructor demands a colour and a stroke width, so this one has to supply both
    // itself.
    explicit BlurAnnotation(Rect rect);
    Rect rect;
    // Can be null, since the constructor receives no image. To change the picture, assign a new
    // pointer; copies keep the old one.
    SharedImage pixelatedImage; // immutable, shared by copies

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
    // The base answers true. hitTest exists regardless, so a hit alone does not mean the
    // annotation may be selected.
    bool isSelectable() const override { return false; }
};

class SpotlightAnnotation final : public ShapeAnnotation {
public:
    SpotlightAnnotation(Rect highlightRect, Size canvasSize, Color color);
    Rect highlightRect;
    // Stored by value with no link to the canvas, so a later canvas resize is not seen until this
    // field is assigned.
    Size canvasSize;

    Rect bounds() const override;
    // Without this override the base would return bounds(). The stored rectangle is left as it
    // was.
    Rect frame() const override { return highlightRect.standardized(); }
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
};

class HighlightAnnotation final : public ShapeAnnotation {
public:
    HighlightAnnotation(std::vector<Rect> bands, Color color, HighlightBlendMode blendMode);
    std::vector<Rect> bands;
    HighlightBlendMode blendMode = HighlightBlendMode::lightBg;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
    bool isSelectable() const override { return false; }
};

class HighlightStrokeAnnotation final : public ShapeAnnotation {
public:
    HighlightStrokeAnnotation(std::vector<Point> points, Color color, double strokeWidth, HighlightBlendMode blendMode);
    std::vector<Point> points;
    HighlightBlendMode blendMode = HighlightBlendMode::lightBg;

    Rect bounds() const override;
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;
    bool isSelectable() const override { return false; }
    // Const, so asking about newPoint does not add it to points.
    Rect segmentBounds(Point newPoint, double margin) const;
};

} // namespace quillora::editor
