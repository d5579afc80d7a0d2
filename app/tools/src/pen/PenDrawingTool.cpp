// Freehand strokes; Shift straightens the rest of a stroke along one axis. The tool never
// recognises shapes itself: it hands finished strokes to the canvas's smart-shape timing.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

enum class LockedAxis { horizontal, vertical };
struct ShiftLock {
    Point origin;
    LockedAxis axis;
};

class PenDrawingTool final : public DrawingTool {
public:
    PenDrawingTool(Color color, double width) : color_(color), strokeWidth_(width) {}

    ToolCursor cursor() const override { return makePenCursor(color_, strokeWidth_); }

    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        recognizes_ = canvas.smartShapesEnabled();
        // Settling the previous stroke's shape is not part of this stroke's undo step.
        if (recognizes_) canvas.notePenStrokeStart(point);
        canvas.pushUndoSnapshot();
        current_ = std::make_shared<editor::PenAnnotation>(std::vector<Point>{point}, color_, strokeWidth_);
        shiftLock_.reset();
        frozen_ = false;
        canvas.appendAnnotation(current_);
        if (recognizes_) canvas.beginDividerSnapping(current_);
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        if (frozen_ || !current_) return;
        if (hasShift(flags)) {
            if (!shiftLock_) {
                Point origin = current_->points().empty() ? point : current_->points().back();
                bool vertical = std::abs(point.y - origin.y) > std::abs(point.x - origin.x);
                shiftLock_ = ShiftLock{origin, vertical ? LockedAxis::vertical : LockedAxis::horizontal};
            }
            current_->appendPoint(constrained(point));
        } else if (shiftLock_) {
            frozen_ = true;
            return;
        } else {
            current_->appendPoint(point);
        }
        current_->dropCaches();
        if (recognizes_) canvas.updateDividerSnapping(current_);
        canvas.annotationsChangedInPlace();
    }

    void mouseUp(Point point, AnnotationCanvasProtocol& canvas) override {
        if (current_ && !frozen_) {
            current_->appendPoint(shiftLock_ ? constrained(point) : point);
            current_->dropCaches();
        }
        if (current_) {
            canvas.setSelectedAnnotation(current_);
            if (recognizes_) canvas.penStrokeEnded(current_, shiftLock_.has_value() || frozen_);
        }
        current_.reset();
        shiftLock_.reset();
        frozen_ = false;
        canvas.endDividerSnapping();
        canvas.refreshAfterToolEdit();
    }

    // The part drawn so far stays on the canvas, unselected and not recognised.
    void cancel(AnnotationCanvasProtocol& canvas) override {
        current_.reset();
        shiftLock_.reset();
        frozen_ = false;
        canvas.endDividerSnapping();
    }

private:
    Point constrained(Point p) const {
        return shiftLock_->axis == LockedAxis::horizontal ? Point{p.x, shiftLock_->origin.y}
                                                          : Point{shiftLock_->origin.x, p.y};
    }

    Color color_;
    double strokeWidth_;
    std::shared_ptr<editor::PenAnnotation> current_;
    bool recognizes_ = false;
    std::optional<ShiftLock> shiftLock_;
    bool frozen_ = false;
};

} // namespace

std::unique_ptr<DrawingTool> makePenTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<PenDrawingTool>(canvas.state().currentColor(), canvas.state().scaledStrokeWidth());
}

} // namespace quillora::tools
