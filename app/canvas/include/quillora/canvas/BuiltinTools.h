#pragma once
// Minimal tools the canvas uses for a tool type while no full drawing tool is installed for it:
// selection (select, toggle, move, resize by handles, drag arrow ends), pen, rectangle, ellipse,
// arrow, text and crop. They follow the drawing-tool protocol exactly as the full tools do.
#include "quillora/canvas/DrawingTool.h"

#include <memory>

namespace quillora::canvas {

std::unique_ptr<DrawingTool> makeBuiltinTool(editor::ToolType type, AnnotationCanvasProtocol& canvas);

class BuiltinSelectTool final : public DrawingTool, public SelectionToolAccess {
public:
    ToolCursor cursor() const override { return ToolCursor::of(ToolCursor::Kind::select); }
    void mouseDown(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) override;
    void mouseDragged(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) override;
    void mouseUp(Point point, AnnotationCanvasProtocol& canvas) override;
    void cancel(AnnotationCanvasProtocol& canvas) override;
    SelectionToolAccess* selectionAccess() override { return this; }

    AnnotationList& selectedAnnotations() override { return selection_; }
    std::optional<size_t>& selectedPointerIndex() override { return selectedPointerIndex_; }
    bool hasArrowGesture() const override { return arrowSource_.has_value() || arrowEnd_.has_value(); }
    void resetArrowGesture() override;
    std::optional<Uuid> arrowSourceID() const override { return arrowSource_; }
    void setArrowSource(std::optional<Uuid> noteID, bool awaitingDestination) override;
    bool awaitingArrowDestination() const override { return awaitingDestination_; }
    void setSelection(const AnnotationList& selection) override { selection_ = selection; }
    void selectAtPoint(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) override;
    void dragSelection(Point point, AnnotationCanvasProtocol& canvas) override;
    bool isDragging() const override { return mode_ != Mode::idle; }
    void updateArrowPlacement(Point point, AnnotationCanvasProtocol& canvas) override;

private:
    enum class Mode { idle, moving, resizing, arrowEnd };
    void recordOnce(AnnotationCanvasProtocol& canvas);
    AnnotationList selection_;
    std::optional<size_t> selectedPointerIndex_;
    std::optional<Uuid> arrowSource_;
    bool awaitingDestination_ = false;
    Mode mode_ = Mode::idle;
    Point last_{};
    bool recorded_ = false;
    editor::ResizeResolver resizer_;
    AnnotationPtr resizing_;
    std::optional<ArrowEnd> arrowEnd_;
    std::shared_ptr<editor::ArrowAnnotation> arrow_;
};

} // namespace quillora::canvas
