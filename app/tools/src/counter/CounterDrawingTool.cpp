// Numbered circles: a press on a counter moves it, on a corner of the selected counter resizes
// it, elsewhere adds the next number. The last resized radius becomes the next counter's.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

using editor::CounterAnnotation;
using editor::ResizeHandle;

Rect squareOf(const CounterAnnotation& c) {
    return Rect(c.center.x - c.radius, c.center.y - c.radius, 2 * c.radius, 2 * c.radius);
}

class CounterDrawingTool final : public DrawingTool {
public:
    explicit CounterDrawingTool(Color color) : color_(color) {}

    ToolCursor cursor() const override { return makePreciseShapeCursor(color_); }

    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        touchGrabOffset_ = {0, 0};
        pendingGeometryHistory_ = false;
        if (auto selected = editor::as<CounterAnnotation>(canvas.selectedAnnotation())) {
            if (auto h = handleAt(canvas, squareOf(*selected), point)) {
                pendingGeometryHistory_ = true;
                resizingCounter_ = selected;
                Rect square = squareOf(*selected);
                if (canvas.isTouchInput())
                    touchGrabOffset_ = (square.center() * 2 - editor::anchorPoint(*h, square)) - point;
                resizeResolver_ = editor::ResizeResolver{};
                resizeResolver_->begin(*h, hasOption(flags), square);
                return;
            }
        }
        // Counters lying under other annotations are still grabbed: only counters count here.
        const double reach = touchOr(canvas, 15, 22);
        auto hittable = canvas.hittableAnnotations(point);
        for (auto it = hittable.rbegin(); it != hittable.rend(); ++it) {
            auto counter = editor::as<CounterAnnotation>(*it);
            if (!counter || editor::distance(counter->center, point) > counter->radius + reach) continue;
            pendingGeometryHistory_ = true;
            draggingCounter_ = counter;
            dragStart_ = point;
            canvas.setSelectedAnnotation(counter);
            return;
        }
        canvas.pushUndoSnapshot();
        long count = static_cast<long>(std::count_if(canvas.annotations().begin(), canvas.annotations().end(),
                                                     [](const AnnotationPtr& a) { return editor::as<CounterAnnotation>(a) != nullptr; }));
        auto counter = std::make_shared<CounterAnnotation>(point, count + 1, color_, 0, canvas.nextCounterRadius());
        canvas.appendAnnotation(counter);
        canvas.setSelectedAnnotation(counter);
        canvas.refreshAfterToolEdit();
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        point = point + touchGrabOffset_;
        if (resizingCounter_ && resizeResolver_) {
            Rect r = resizeResolver_->rect(hasOption(flags), hasShift(flags), point).standardized();
            const double min = screen(canvas, 5);
            if (r.width() <= min || r.height() <= min) return;
            if (pendingGeometryHistory_ && r != squareOf(*resizingCounter_)) {
                canvas.pushUndoSnapshot();
                pendingGeometryHistory_ = false;
            }
            resizingCounter_->center = r.center();
            resizingCounter_->radius = std::min(r.width(), r.height()) / 2;
            canvas.annotationsChangedInPlace();
            canvas.refreshAfterToolEdit();
        } else if (draggingCounter_) {
            Point delta = point - dragStart_;
            dragStart_ = point;
            if (pendingGeometryHistory_ && (delta.x != 0 || delta.y != 0)) {
                canvas.pushUndoSnapshot();
                pendingGeometryHistory_ = false;
            }
            draggingCounter_->center = draggingCounter_->center + delta;
            canvas.annotationsChangedInPlace();
            canvas.refreshAfterToolEdit();
        }
    }

    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        if (resizingCounter_) canvas.nextCounterRadius() = resizingCounter_->radius;
        resizingCounter_.reset();
        resizeResolver_.reset();
        draggingCounter_.reset();
        pendingGeometryHistory_ = false;
    }

private:
    // The centre half of a small counter moves it; otherwise only its four corners resize.
    std::optional<ResizeHandle> handleAt(const AnnotationCanvasProtocol& canvas, const Rect& r, Point p) const {
        const double t = touchOr(canvas, 12, 22);
        const bool small = r.width() < 2 * t || r.height() < 2 * t;
        if (small && r.insetBy(r.width() / 4, r.height() / 4).contains(p)) return std::nullopt;
        auto h = editor::resizeHandleAt(canvas.isTouchInput() || small, p, r, t, 0);
        if (!h || !editor::isCorner(*h)) return std::nullopt;
        return h;
    }

    Color color_;
    std::shared_ptr<CounterAnnotation> draggingCounter_;
    Point dragStart_{};
    std::shared_ptr<CounterAnnotation> resizingCounter_;
    std::optional<editor::ResizeResolver> resizeResolver_;
    Point touchGrabOffset_{};
    bool pendingGeometryHistory_ = false;
};

} // namespace

std::unique_ptr<DrawingTool> makeCounterTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<CounterDrawingTool>(canvas.state().currentColor());
}

} // namespace quillora::tools
