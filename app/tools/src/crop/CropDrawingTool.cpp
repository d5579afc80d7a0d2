// Edits the canvas's pending crop: drags a new one, moves or resizes the pending (or applied)
// crop by its eight handles, keeping the crop aspect. Applying and discarding are the canvas's.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

using editor::ResizeHandle;

class CropDrawingTool final : public DrawingTool {
public:
    ToolCursor cursor() const override { return makePreciseRegionCursor(); }

    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        editingPending_ = false;
        touchGrabOffset_ = {0, 0};
        resizeResolver_.reset();
        isMoving_ = false;
        std::optional<Rect> crop = canvas.pendingCropRect() ? canvas.pendingCropRect() : canvas.cropRect();
        if (crop) {
            const Rect r = crop->standardized();
            if (auto h = handleAt(canvas, r, point)) {
                canvas.setPendingCropRect(r);
                editingPending_ = true;
                resizeHandle_ = h;
                if (canvas.isTouchInput()) touchGrabOffset_ = (r.center() * 2 - editor::anchorPoint(*h, r)) - point;
                resizeOriginal_ = r;
                resizeResolver_ = editor::ResizeResolver{};
                resizeResolver_->begin(*h, hasOption(flags), r);
                canvas.refreshAfterToolEdit();
                return;
            }
            if (r.contains(point)) {
                canvas.setPendingCropRect(r);
                editingPending_ = true;
                isMoving_ = true;
                moveOriginalRect_ = r;
                moveStart_ = point;
                canvas.refreshAfterToolEdit();
                return;
            }
            // Beside a pending crop the press does nothing; beside an applied one it starts anew.
            if (canvas.pendingCropRect()) {
                editingPending_ = true;
                return;
            }
        }
        resolver_ = editor::RectResolver{};
        resolver_.begin(hasOption(flags), point);
        dragAnchor_ = point;
        lastPreviewRect_ = Rect{};
        canvas.dragPreviewRect() = Rect(point, Size{0, 0});
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        point = point + touchGrabOffset_;
        const auto ratio = editor::ratio(canvas.cropAspect(), canvas.imageRect().size);
        if (editingPending_) {
            if (resizeResolver_) {
                Rect r = resizeResolver_->rect(hasOption(flags), false, point);
                if (ratio && resizeHandle_) r = editor::resizedRect(*resizeHandle_, r, resizeOriginal_, *ratio);
                const double min = screen(canvas, 5);
                if (std::abs(r.width()) > min && std::abs(r.height()) > min) {
                    canvas.setPendingCropRect(r);
                    canvas.refreshAfterToolEdit();
                }
            } else if (isMoving_) {
                canvas.setPendingCropRect(moveOriginalRect_.offsetBy(point.x - moveStart_.x, point.y - moveStart_.y));
                canvas.refreshAfterToolEdit();
            }
            return;
        }
        Rect r = ratio ? editor::aspectRectFromAnchor(dragAnchor_, point, *ratio)
                       : resolver_.rect(hasShift(flags), hasOption(flags), point);
        lastPreviewRect_ = r;
        canvas.dragPreviewRect() = r;
        canvas.refreshAfterToolEdit();
    }

    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (editingPending_) {
            editingPending_ = false;
            resizeResolver_.reset();
            isMoving_ = false;
        } else {
            canvas.dragPreviewRect().reset();
            const double min = screen(canvas, 10);
            Rect r = lastPreviewRect_.standardized();
            if (r.width() > min && r.height() > min) canvas.setPendingCropRect(lastPreviewRect_);
            else if (canvas.cropRect()) canvas.setPendingCropRect(canvas.cropRect());
        }
        canvas.refreshAfterToolEdit();
    }

private:
    std::optional<ResizeHandle> handleAt(const AnnotationCanvasProtocol& canvas, const Rect& r, Point p) const {
        const double t = touchOr(canvas, 12, 22), e = touchOr(canvas, 6, 11);
        const bool small = r.width() < 2 * t || r.height() < 2 * t;
        if (small && r.insetBy(r.width() / 4, r.height() / 4).contains(p)) return std::nullopt;
        return editor::resizeHandleAt(canvas.isTouchInput() || small, p, r, t, e);
    }

    editor::RectResolver resolver_;
    Rect lastPreviewRect_{};
    bool editingPending_ = false;
    std::optional<editor::ResizeResolver> resizeResolver_;
    Rect moveOriginalRect_{};
    Point moveStart_{};
    bool isMoving_ = false;
    Point dragAnchor_{};
    std::optional<ResizeHandle> resizeHandle_;
    Rect resizeOriginal_{};
    Point touchGrabOffset_{};
};

} // namespace

std::unique_ptr<DrawingTool> makeCropTool(AnnotationCanvasProtocol&, const ToolEnvironment&) {
    return std::make_unique<CropDrawingTool>();
}

} // namespace quillora::tools
