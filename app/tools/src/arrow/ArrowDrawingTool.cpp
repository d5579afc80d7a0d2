// Straight arrows, free or drawn out of a note. The arrow lives as the canvas's connection
// preview until release; only an arrow of at least 5 screen points that does not end inside its
// own note is added.
#include "quillora/editor/CalloutAnnotation.h"
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

using editor::ArrowAnnotation;
using editor::CalloutAnnotation;

// The note whose bubble lies under the point, unless something else is hit on top of it.
std::shared_ptr<CalloutAnnotation> noteUnderPoint(const AnnotationCanvasProtocol& canvas, Point point) {
    auto hittable = canvas.hittableAnnotations(point);
    for (auto it = hittable.rbegin(); it != hittable.rend(); ++it) {
        if (auto note = editor::as<CalloutAnnotation>(*it); note && note->bubbleRect().standardized().contains(point))
            return note;
        if ((*it)->hitTest(point, 0)) return nullptr;
    }
    return nullptr;
}

class ArrowDrawingTool final : public DrawingTool {
public:
    explicit ArrowDrawingTool(Color color) : color_(color) {}

    ToolCursor cursor() const override { return makePreciseShapeCursor(color_); }

    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        cancel(canvas);
        origin_ = point;
        sourceNote_ = noteUnderPoint(canvas, point);
        const bool detached = hasOption(flags);
        current_ = std::make_shared<ArrowAnnotation>(point, point, std::nullopt, std::nullopt, color_,
                                                     widthFor(canvas, detached));
        if (!detached && sourceNote_) current_->setSourceNoteID(sourceNote_->id());
        current_->setColor(colorFor());
        canvas.connectionPreview() = current_;
        canvas.connectionTargetID() = current_->sourceNoteID();
        canvas.refreshAfterToolEdit();
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        if (!current_) return;
        if (hasShift(flags)) point = editor::snapToFortyFiveDegrees(origin_, point);
        if (current_->endPoint() != point) {
            current_->setEndPoint(point);
            current_->setSourceLabelFrame(std::nullopt);
        }
        const bool detached = hasOption(flags);
        std::optional<editor::Uuid> source;
        if (!detached && sourceNote_) source = sourceNote_->id();
        current_->setSourceNoteID(source);
        current_->setColor(colorFor());
        current_->setStrokeWidth(widthFor(canvas, detached));
        Point start = current_->sourceNoteID() && sourceNote_ ? sourceNote_->edgeAttachPoint(current_->endPoint()) : origin_;
        if (current_->startPoint() != start) {
            current_->setStartPoint(start);
            current_->setSourceLabelFrame(std::nullopt);
        }
        canvas.connectionTargetID() = current_->sourceNoteID();
        canvas.refreshAfterToolEdit();
    }

    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (!current_) return;
        // Measured from the press, not from the attached start on the note's edge.
        const double length = editor::distance(origin_, current_->endPoint());
        const bool insideOwnNote = current_->sourceNoteID() && sourceNote_ &&
                                   sourceNote_->bubbleRect().standardized().contains(current_->endPoint());
        if (length >= screen(canvas, 5) && !insideOwnNote) {
            auto arrow = current_;
            canvas.pushUndoSnapshot();
            canvas.appendAnnotation(arrow);
            canvas.setSelectedAnnotation(arrow);
            if (arrow->sourceNoteID()) canvas.flashConnectionConfirmation(*arrow->sourceNoteID());
        }
        cancel(canvas);
    }

    void pointerMoved(Point point, AnnotationCanvasProtocol& canvas) override {
        if (current_) return;
        auto note = noteUnderPoint(canvas, point);
        canvas.connectionTargetID() = note ? std::optional<editor::Uuid>(note->id()) : std::nullopt;
        canvas.refreshAfterToolEdit();
    }

    void pointerExited(AnnotationCanvasProtocol& canvas) override {
        if (current_) return;
        canvas.connectionTargetID().reset();
        canvas.refreshAfterToolEdit();
    }

    void cancel(AnnotationCanvasProtocol& canvas) override {
        current_.reset();
        sourceNote_.reset();
        canvas.connectionPreview().reset();
        canvas.connectionTargetID().reset();
        canvas.refreshAfterToolEdit();
    }

private:
    Color colorFor() const {
        if (current_->sourceNoteID() && sourceNote_)
            return sourceNote_->shape == editor::CalloutShape::plainLabel ? sourceNote_->effectiveTextColor()
                                                                          : sourceNote_->color();
        return color_;
    }
    double widthFor(AnnotationCanvasProtocol& canvas, bool detached) const {
        return editor::arrowStrokeWidthForNote(detached ? nullptr : sourceNote_.get(), canvas.annotations(),
                                               canvas.state().scaledStrokeWidth());
    }

    Color color_;
    Point origin_{};
    std::shared_ptr<CalloutAnnotation> sourceNote_;
    std::shared_ptr<ArrowAnnotation> current_;
};

} // namespace

std::unique_ptr<DrawingTool> makeArrowTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<ArrowDrawingTool>(canvas.state().currentColor());
}

} // namespace quillora::tools
