// Rectangle and ellipse: identical but for the annotation they make, so they share one body.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

template <typename Shape>
class BoxDrawingTool final : public DrawingTool {
public:
    BoxDrawingTool(Color color, double width) : color_(color), strokeWidth_(width) {}

    ToolCursor cursor() const override { return makePreciseShapeCursor(color_); }

    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        canvas.setSelectedAnnotation(nullptr);
        canvas.pushUndoSnapshot();
        resolver_ = editor::RectResolver{};
        resolver_.begin(hasOption(flags), point);
        current_ = make(point);
        canvas.appendAnnotation(current_);
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        Rect r = resolver_.rect(hasShift(flags), hasOption(flags), point);
        if (current_) {
            current_->origin = r.origin;
            current_->size = r.size;
            canvas.annotationsChangedInPlace();
        }
        canvas.refreshAfterToolEdit();
    }

    // A click leaves no invisible shape: both sides below 5 screen points remove it again.
    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (!current_) return;
        Rect r = Rect(current_->origin, current_->size).standardized();
        const double min = screen(canvas, 5);
        if (r.width() < min && r.height() < min) canvas.removeAnnotation(current_);
        else canvas.setSelectedAnnotation(current_);
        current_.reset();
        canvas.refreshAfterToolEdit();
    }

private:
    std::shared_ptr<Shape> make(Point origin) const;

    Color color_;
    double strokeWidth_;
    editor::RectResolver resolver_;
    std::shared_ptr<Shape> current_;
};

template <>
std::shared_ptr<editor::RectAnnotation> BoxDrawingTool<editor::RectAnnotation>::make(Point origin) const {
    return std::make_shared<editor::RectAnnotation>(origin, Size{0, 0}, color_, strokeWidth_, 4, std::nullopt);
}
template <>
std::shared_ptr<editor::EllipseAnnotation> BoxDrawingTool<editor::EllipseAnnotation>::make(Point origin) const {
    return std::make_shared<editor::EllipseAnnotation>(origin, Size{0, 0}, color_, strokeWidth_);
}

} // namespace

std::unique_ptr<DrawingTool> makeRectTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<BoxDrawingTool<editor::RectAnnotation>>(canvas.state().currentColor(),
                                                                    canvas.state().scaledStrokeWidth());
}
std::unique_ptr<DrawingTool> makeEllipseTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<BoxDrawingTool<editor::EllipseAnnotation>>(canvas.state().currentColor(),
                                                                       canvas.state().scaledStrokeWidth());
}

} // namespace quillora::tools
