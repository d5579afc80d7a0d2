#include "quillora/canvas/BuiltinTools.h"

#include "quillora/editor/AnnotationListOperations.h"

#include <algorithm>

namespace quillora::canvas {

using namespace editor;

namespace {

bool containsID(const AnnotationList& list, const Uuid& id) {
    return std::any_of(list.begin(), list.end(), [&](const AnnotationPtr& a) { return a->id() == id; });
}

double pressSlop(AnnotationCanvasProtocol& canvas) {
    return (canvas.isTouchInput() ? 22.0 : 15.0) / canvas.effectiveMagnification();
}

class PenTool final : public DrawingTool {
public:
    PenTool(Color color, double width) : color_(color), width_(width) {}
    ToolCursor cursor() const override {
        ToolCursor c = ToolCursor::of(ToolCursor::Kind::pen);
        c.color = color_;
        c.width = width_;
        return c;
    }
    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        recognizes_ = canvas.smartShapesEnabled();
        if (recognizes_) canvas.notePenStrokeStart(point);
        canvas.pushUndoSnapshot();
        stroke_ = std::make_shared<PenAnnotation>(std::vector<Point>{point}, color_, width_);
        canvas.appendAnnotation(stroke_);
        if (recognizes_) canvas.beginDividerSnapping(stroke_);
        canvas.setNeedsDisplay();
    }
    void mouseDragged(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        if (!stroke_) return;
        if (stroke_->points().empty() || stroke_->points().back() != point) stroke_->appendPoint(point);
        if (recognizes_) canvas.updateDividerSnapping(stroke_);
        canvas.annotationsChangedInPlace();
    }
    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (!stroke_) return;
        auto stroke = std::move(stroke_);
        stroke_.reset();
        if (recognizes_) {
            canvas.penStrokeEnded(stroke, false);
            canvas.endDividerSnapping();
        }
        canvas.refreshAfterToolEdit();
    }
    void cancel(AnnotationCanvasProtocol& canvas) override {
        if (stroke_) canvas.endDividerSnapping();
        stroke_.reset();
    }

private:
    Color color_;
    double width_;
    bool recognizes_ = false;
    std::shared_ptr<PenAnnotation> stroke_;
};

// Rectangle and ellipse: the shape appears with the first movement.
class BoxTool final : public DrawingTool {
public:
    BoxTool(bool ellipse, Color color, double width) : ellipse_(ellipse), color_(color), width_(width) {}
    ToolCursor cursor() const override {
        ToolCursor c = ToolCursor::of(ToolCursor::Kind::preciseShape);
        c.color = color_;
        return c;
    }
    void mouseDown(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol&) override {
        resolver_ = RectResolver{};
        resolver_.begin(modifiers.has(ModifierFlags::option), point);
        start_ = point;
        shape_.reset();
    }
    void mouseDragged(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) override {
        Rect r = resolver_.rect(modifiers.has(ModifierFlags::shift), modifiers.has(ModifierFlags::option), point);
        if (!shape_) {
            if (point == start_) return;
            canvas.pushUndoSnapshot();
            if (ellipse_)
                shape_ = std::make_shared<EllipseAnnotation>(r.origin, r.size, color_, width_);
            else
                shape_ = std::make_shared<RectAnnotation>(r.origin, r.size, color_, width_, 0, std::nullopt);
            canvas.appendAnnotation(shape_);
        } else if (auto rect = as<RectAnnotation>(shape_)) {
            rect->origin = r.origin;
            rect->size = r.size;
        } else if (auto ellipse = as<EllipseAnnotation>(shape_)) {
            ellipse->origin = r.origin;
            ellipse->size = r.size;
        }
        canvas.annotationsChangedInPlace();
    }
    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (shape_) canvas.refreshAfterToolEdit();
        shape_.reset();
    }
    void cancel(AnnotationCanvasProtocol&) override { shape_.reset(); }

private:
    bool ellipse_;
    Color color_;
    double width_;
    RectResolver resolver_;
    Point start_{};
    AnnotationPtr shape_;
};

class ArrowTool final : public DrawingTool {
public:
    explicit ArrowTool(Color color) : color_(color) {}
    ToolCursor cursor() const override {
        ToolCursor c = ToolCursor::of(ToolCursor::Kind::preciseShape);
        c.color = color_;
        return c;
    }
    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        origin_ = point;
        canvas.connectionPreview().reset();
    }
    void mouseDragged(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) override {
        if (!origin_) return;
        Point end = modifiers.has(ModifierFlags::shift) ? snapToFortyFiveDegrees(*origin_, point) : point;
        auto& preview = canvas.connectionPreview();
        if (!preview)
            preview = std::make_shared<ArrowAnnotation>(*origin_, end, std::nullopt, std::nullopt, color_,
                                                        canvas.state().scaledStrokeWidth());
        else
            preview->setEndPoint(end);
        canvas.setNeedsDisplay();
    }
    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        auto preview = std::move(canvas.connectionPreview());
        canvas.connectionPreview().reset();
        origin_.reset();
        if (!preview) return;
        // A tiny flick is not an arrow.
        if (distance(preview->startPoint(), preview->endPoint()) < 4 / canvas.effectiveMagnification()) {
            canvas.setNeedsDisplay();
            return;
        }
        canvas.pushUndoSnapshot();
        canvas.appendAnnotation(preview);
        canvas.refreshAfterToolEdit();
    }
    void cancel(AnnotationCanvasProtocol& canvas) override {
        if (origin_) canvas.connectionPreview().reset();
        origin_.reset();
    }

private:
    Color color_;
    std::optional<Point> origin_;
};

class TextTool final : public DrawingTool {
public:
    ToolCursor cursor() const override { return ToolCursor::of(ToolCursor::Kind::iBeam); }
    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol&) override { start_ = point; }
    void mouseDragged(Point, ModifierFlags, AnnotationCanvasProtocol&) override {}
    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (!start_) return;
        Point p = *start_;
        start_.reset();
        canvas.beginTextEditing(nullptr, std::nullopt, p);
    }
    void cancel(AnnotationCanvasProtocol&) override { start_.reset(); }

private:
    std::optional<Point> start_;
};

class CropTool final : public DrawingTool {
public:
    ToolCursor cursor() const override { return ToolCursor::of(ToolCursor::Kind::preciseRegion); }
    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol&) override { start_ = point; }
    void mouseDragged(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        if (!start_ || point == *start_) return;
        Rect r = rectSpanning(*start_, point);
        Rect bounds = canvas.imageRect().isEmpty() ? Rect(Point{}, canvas.canvasSize()) : canvas.imageRect();
        Rect clipped = r.intersection(bounds);
        if (!clipped.isNull() && !clipped.isEmpty()) canvas.setPendingCropRect(clipped);
    }
    void mouseUp(Point, AnnotationCanvasProtocol&) override { start_.reset(); }
    void cancel(AnnotationCanvasProtocol&) override { start_.reset(); }

private:
    std::optional<Point> start_;
};

// Tool types without a minimal behaviour yet take presses and do nothing.
class IdleTool final : public DrawingTool {
public:
    ToolCursor cursor() const override { return ToolCursor::of(ToolCursor::Kind::preciseRegion); }
    void mouseDown(Point, ModifierFlags, AnnotationCanvasProtocol&) override {}
    void mouseDragged(Point, ModifierFlags, AnnotationCanvasProtocol&) override {}
    void mouseUp(Point, AnnotationCanvasProtocol&) override {}
};

} // namespace

std::unique_ptr<DrawingTool> makeBuiltinTool(ToolType type, AnnotationCanvasProtocol& canvas) {
    Color color = canvas.state().currentColor();
    double width = canvas.state().scaledStrokeWidth();
    switch (type) {
    case ToolType::select: return std::make_unique<BuiltinSelectTool>();
    case ToolType::pen: return std::make_unique<PenTool>(color, width);
    case ToolType::rect: return std::make_unique<BoxTool>(false, color, width);
    case ToolType::ellipse: return std::make_unique<BoxTool>(true, color, width);
    case ToolType::arrow: return std::make_unique<ArrowTool>(color);
    case ToolType::text: return std::make_unique<TextTool>();
    case ToolType::crop: return std::make_unique<CropTool>();
    default: return std::make_unique<IdleTool>();
    }
}

// --- selection tool -------------------------------------------------------------------------------

void BuiltinSelectTool::recordOnce(AnnotationCanvasProtocol& canvas) {
    if (recorded_) return;
    recorded_ = true;
    canvas.pushUndoSnapshot();
}

void BuiltinSelectTool::mouseDown(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) {
    mode_ = Mode::idle;
    recorded_ = false;
    last_ = point;
    // Handles of the primary selection come first.
    if (auto selected = canvas.selectedAnnotation()) {
        if (auto arrow = as<ArrowAnnotation>(selected)) {
            double r = (canvas.isTouchInput() ? 22.0 : 12.0) / canvas.effectiveMagnification();
            std::optional<ArrowEnd> end;
            if (distance(point, arrow->endPoint()) <= r) end = ArrowEnd::end;
            else if (distance(point, arrow->startPoint()) <= r) end = ArrowEnd::start;
            if (end) {
                mode_ = Mode::arrowEnd;
                arrowEnd_ = end;
                arrow_ = arrow;
                return;
            }
        } else if (auto handle = canvas.resizeHandleAtPoint(*selected, point)) {
            mode_ = Mode::resizing;
            resizing_ = selected;
            resizer_ = ResizeResolver{};
            resizer_.begin(*handle, modifiers.has(ModifierFlags::option), selected->frame());
            return;
        }
    }
    auto hit = canvas.hitTestAnnotation(point, pressSlop(canvas));
    if (hit && !hit->isSelectable()) hit.reset();
    if (!hit) {
        selection_.clear();
        canvas.setSelectedAnnotation(nullptr);
        return;
    }
    if (!containsID(selection_, hit->id())) selection_ = {hit};
    canvas.setSelectedAnnotation(selection_.back());
    dragSelection(point, canvas);
}

void BuiltinSelectTool::dragSelection(Point point, AnnotationCanvasProtocol&) {
    mode_ = Mode::moving;
    recorded_ = false;
    last_ = point;
}

void BuiltinSelectTool::mouseDragged(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) {
    switch (mode_) {
    case Mode::idle: return;
    case Mode::moving: {
        Point d = point - last_;
        if (d.x == 0 && d.y == 0) return;
        recordOnce(canvas);
        // Arrows attached to a moving note follow the note through reattachNoteArrows.
        for (auto& a : selection_) a->move(d.x, d.y);
        last_ = point;
        break;
    }
    case Mode::resizing: {
        Rect target = resizer_.rect(modifiers.has(ModifierFlags::option), modifiers.has(ModifierFlags::shift), point);
        if (target == resizing_->frame()) return;
        recordOnce(canvas);
        resizing_->resize(target);
        break;
    }
    case Mode::arrowEnd: {
        Point current = *arrowEnd_ == ArrowEnd::end ? arrow_->endPoint() : arrow_->startPoint();
        if (current == point) return;
        recordOnce(canvas);
        if (*arrowEnd_ == ArrowEnd::end) arrow_->setEndPoint(point);
        else arrow_->setStartPoint(point);
        break;
    }
    }
    canvas.annotationsChangedInPlace();
    canvas.refreshAfterToolEdit();
}

void BuiltinSelectTool::mouseUp(Point, AnnotationCanvasProtocol& canvas) {
    bool changed = mode_ != Mode::idle && recorded_;
    mode_ = Mode::idle;
    resizing_.reset();
    arrow_.reset();
    arrowEnd_.reset();
    if (changed) canvas.refreshAfterToolEdit();
}

void BuiltinSelectTool::cancel(AnnotationCanvasProtocol&) {
    mode_ = Mode::idle;
    resizing_.reset();
    arrow_.reset();
    arrowEnd_.reset();
}

void BuiltinSelectTool::selectAtPoint(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) {
    auto hit = canvas.hitTestAnnotation(point, pressSlop(canvas));
    if (!hit || !hit->isSelectable()) return;
    auto it = std::find_if(selection_.begin(), selection_.end(),
                           [&](const AnnotationPtr& a) { return a->id() == hit->id(); });
    if (it != selection_.end()) selection_.erase(it);
    else selection_.push_back(hit);
}

void BuiltinSelectTool::resetArrowGesture() {
    arrowSource_.reset();
    awaitingDestination_ = false;
}

void BuiltinSelectTool::setArrowSource(std::optional<Uuid> noteID, bool awaitingDestination) {
    arrowSource_ = noteID;
    awaitingDestination_ = noteID && awaitingDestination;
}

void BuiltinSelectTool::updateArrowPlacement(Point point, AnnotationCanvasProtocol& canvas) {
    if (auto& preview = canvas.connectionPreview()) {
        preview->setEndPoint(point);
        canvas.setNeedsDisplay();
    }
}

} // namespace quillora::canvas
