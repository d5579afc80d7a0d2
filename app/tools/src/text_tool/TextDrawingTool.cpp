// A click opens the in-place editor at the press point; a horizontal drag first sets the
// bubble's width, previewed as a rect.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

class TextDrawingTool final : public DrawingTool {
public:
    static constexpr double minBubbleWidth = 60;

    ToolCursor cursor() const override { return ToolCursor::of(ToolCursor::Kind::iBeam); }

    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol&) override {
        startPoint_ = latestPoint_ = point;
        isDraggingWidth_ = false;
    }

    void mouseDragged(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        if (!startPoint_) return;
        latestPoint_ = point;
        if (editor::distance(*startPoint_, point) >= touchOr(canvas, 4, 8)) {
            isDraggingWidth_ = true;
            canvas.dragPreviewRect() = bubbleRect(*startPoint_, point);
            canvas.refreshAfterToolEdit();
        }
    }

    void mouseUp(Point point, AnnotationCanvasProtocol& canvas) override {
        if (!startPoint_) return;
        Point origin = *startPoint_;
        std::optional<double> width;
        if (isDraggingWidth_) {
            Rect r = bubbleRect(*startPoint_, latestPoint_.value_or(point));
            origin = r.origin;
            width = r.width();
        }
        startPoint_.reset();
        latestPoint_.reset();
        isDraggingWidth_ = false;
        canvas.dragPreviewRect().reset();
        canvas.beginTextEditing(nullptr, std::nullopt, origin, width);
        canvas.refreshAfterToolEdit();
    }

    void cancel(AnnotationCanvasProtocol& canvas) override {
        if (startPoint_) canvas.dragPreviewRect().reset();
        startPoint_.reset();
        latestPoint_.reset();
        isDraggingWidth_ = false;
    }

    // The bubble grows to the left when the drag goes left.
    static Rect bubbleRect(Point s, Point e) {
        double w = std::max(std::abs(e.x - s.x), minBubbleWidth);
        double left = e.x < s.x ? s.x - w : s.x;
        return Rect(left, std::min(e.y, s.y), w, std::max(std::abs(e.y - s.y), 24.0));
    }

private:
    std::optional<Point> startPoint_, latestPoint_;
    bool isDraggingWidth_ = false;
};

} // namespace

Rect textBubbleRect(Point start, Point end) { return TextDrawingTool::bubbleRect(start, end); }

std::unique_ptr<DrawingTool> makeTextTool(AnnotationCanvasProtocol&, const ToolEnvironment&) {
    return std::make_unique<TextDrawingTool>();
}

} // namespace quillora::tools
