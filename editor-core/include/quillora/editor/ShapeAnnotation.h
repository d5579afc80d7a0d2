#pragma once
// The one interface behind every annotation. Annotations are shared, reference-counted objects:
// the list, the selection and the tools hold the same object; `copy` makes an independent one
// with the same identity (duplication assigns fresh identities afterwards).
#include "quillora/editor/Color.h"
#include "quillora/editor/Geometry.h"
#include "quillora/editor/Painter.h"
#include "quillora/editor/Uuid.h"

#include <memory>
#include <vector>

namespace quillora::editor {

class ShapeAnnotation {
public:
    virtual ~ShapeAnnotation() = default;

    const Uuid& id() const { return id_; }
    void setId(const Uuid& id) { id_ = id; }
    const Color& color() const { return color_; }
    virtual void setColor(const Color& color) { color_ = color; }
    double strokeWidth() const { return strokeWidth_; }
    virtual void setStrokeWidth(double width) { strokeWidth_ = width; }

    // Everything the annotation paints (a note's shadow excluded).
    virtual Rect bounds() const = 0;
    // `scale` multiplies widths and sizes only, never positions.
    virtual void draw(Painter& painter, double scale) const = 0;
    virtual bool hitTest(Point point, double tolerance) const = 0;
    virtual void move(double dx, double dy) = 0;
    virtual void resize(const Rect& target) = 0;
    virtual std::shared_ptr<ShapeAnnotation> copy() const = 0;
    virtual bool isSelectable() const { return true; }
    // The rectangle that stands for the annotation as an object.
    virtual Rect frame() const { return bounds(); }

protected:
    ShapeAnnotation(Color color, double strokeWidth) : id_(Uuid::random()), color_(color), strokeWidth_(strokeWidth) {}
    ShapeAnnotation(const ShapeAnnotation&) = default;
    ShapeAnnotation& operator=(const ShapeAnnotation&) = default;

private:
    Uuid id_;
    Color color_;
    double strokeWidth_ = 0;
};

using AnnotationPtr = std::shared_ptr<ShapeAnnotation>;
using AnnotationList = std::vector<AnnotationPtr>;

template <class T>
std::shared_ptr<T> as(const AnnotationPtr& annotation) {
    return std::dynamic_pointer_cast<T>(annotation);
}

} // namespace quillora::editor
