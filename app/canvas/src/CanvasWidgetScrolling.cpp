// The widget as the canvas's scroll view: free panning half a viewport beyond the canvas, the
// short classic limits after a notched wheel, wheel and pinch held back while touch owns the view,
// and the centre kept when the viewport is resized.
#include "quillora/canvas/AnnotationCanvasWidget.h"

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

double mediaTime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isTouchpad(const QInputDevice* device) {
    return device && device->type() == QInputDevice::DeviceType::TouchPad;
}

// A notch of a mouse wheel carries angle steps only; touchpads and smooth wheels carry pixels.
bool hasPreciseDeltas(const QWheelEvent* event) {
    return !event->pixelDelta().isNull() || isTouchpad(event->device());
}

} // namespace

bool AnnotationCanvasWidget::wheelLimitInForce() const { return scrollState_.wheelLimitInForce(mediaTime()); }

bool AnnotationCanvasWidget::touchOwnsView() const {
    return controller_->hasTouchTransaction() || controller_->isTouchNavigating();
}

QPoint AnnotationCanvasWidget::canvasOrigin() const {
    return {horizontalScrollBar()->value(), verticalScrollBar()->value()};
}

void AnnotationCanvasWidget::updateScrollBars() {
    const Size s = controller_->canvasSize();
    const QSize v = viewport()->size();
    const bool limited = wheelLimitInForce();
    const ScrollRange h = canvasScrollRange(s.width * magnification_, v.width(), limited);
    const ScrollRange w = canvasScrollRange(s.height * magnification_, v.height(), limited);
    horizontalScrollBar()->setRange(h.minimum, h.maximum);
    verticalScrollBar()->setRange(w.minimum, w.maximum);
    horizontalScrollBar()->setPageStep(std::max(1, v.width()));
    verticalScrollBar()->setPageStep(std::max(1, v.height()));
    // A wheel line: the three lines of a notch move the view by about a sixth of a typical window.
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
    reportViewport();
    viewport()->update();
}

void AnnotationCanvasWidget::centreOn(Point p) {
    const QSize v = viewport()->size();
    horizontalScrollBar()->setValue(int(std::lround(p.x * magnification_ - v.width() / 2.0)));
    verticalScrollBar()->setValue(int(std::lround(p.y * magnification_ - v.height() / 2.0)));
    reportViewport();
    viewport()->update();
}

// Scrolls by the least amount that brings the rect into the viewport (its top left first when it
// does not fit).
void AnnotationCanvasWidget::scrollRectToVisible(const editor::Rect& rect) {
    const QRectF r(toViewport(Point{rect.minX(), rect.minY()}), toViewport(Point{rect.maxX(), rect.maxY()}));
    const QSize v = viewport()->size();
    auto shift = [](double low, double high, int extent) {
        if (low < 0) return low;
        if (high > extent) return std::min(high - extent, low);
        return 0.0;
    };
    const int dx = int(std::floor(shift(r.left(), r.right(), v.width())));
    const int dy = int(std::floor(shift(r.top(), r.bottom(), v.height())));
    if (dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + dx);
    if (dy) verticalScrollBar()->setValue(verticalScrollBar()->value() + dy);
}

void AnnotationCanvasWidget::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const QSize before = laidOutViewport_;
    const QSize now = viewport()->size();
    laidOutViewport_ = now;
    const Size canvas = controller_->canvasSize();
    // The first layout and a resize to the same size only lay out; a real change keeps the canvas
    // point in the middle of the viewport there and tells the owner.
    const bool real = event->size() != event->oldSize() && before.width() > 0 && before.height() > 0 &&
                      before != now && canvas.width > 0 && canvas.height > 0;
    const Point centre = real ? Point{(horizontalScrollBar()->value() + before.width() / 2.0) / magnification_,
                                      (verticalScrollBar()->value() + before.height() / 2.0) / magnification_}
                              : Point{};
    updateScrollBars();
    updateMagnificationLimits();
    if (!real) return;
    centreOn(centre);
    if (onViewportResize) onViewportResize();
}

void AnnotationCanvasWidget::wheelEvent(QWheelEvent* event) {
    ScrollEventFacts facts;
    facts.touchActive = touchOwnsView();
    facts.finalPhase = event->phase() == Qt::ScrollEnd;
    facts.momentum = event->phase() == Qt::ScrollMomentum;
    facts.precise = hasPreciseDeltas(event);
    const bool wasLimited = wheelLimitInForce();
    const double now = mediaTime();
    if (!scrollState_.acceptWheel(facts, now)) {
        event->accept();
        return;
    }
    const bool limited = scrollState_.wheelLimitInForce(now);
    if (limited) {
        if (!wheelLimitTimer_) {
            wheelLimitTimer_ = new QTimer(this);
            wheelLimitTimer_->setSingleShot(true);
            connect(wheelLimitTimer_, &QTimer::timeout, this, [this] {
                // Checked again: a later notch may have moved the end.
                const double left = scrollState_.wheelLimitUntil() - mediaTime();
                if (left > 0) wheelLimitTimer_->start(int(std::ceil(left * 1000)));
                else updateScrollBars();
            });
        }
        wheelLimitTimer_->start(int(std::ceil(kWheelLimitSeconds * 1000)));
    }
    if (limited != wasLimited) updateScrollBars();
    QAbstractScrollArea::wheelEvent(event);
}

bool AnnotationCanvasWidget::handleNativeGesture(QEvent* event) {
    if (event->type() != QEvent::NativeGesture) return false;
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    const Qt::NativeGestureType type = gesture->gestureType();
    if (type != Qt::ZoomNativeGesture && type != Qt::BeginNativeGesture && type != Qt::EndNativeGesture)
        return false;
    ScrollEventFacts facts;
    facts.touchActive = touchOwnsView();
    facts.finalPhase = type == Qt::EndNativeGesture;
    const bool wasLimited = wheelLimitInForce();
    const bool accepted = scrollState_.acceptMagnify(facts);
    if (wasLimited) updateScrollBars();
    event->accept();
    if (!accepted) return true;
    if (type == Qt::EndNativeGesture) {
        magnificationDidChange();
        return true;
    }
    if (type != Qt::ZoomNativeGesture || !std::isfinite(gesture->value())) return true;
    // The canvas point under the pointer stays under it.
    const QPointF at = gesture->position();
    const Point anchor = toCanvas(at);
    const double target = std::clamp(magnification_ * (1 + gesture->value()), minimumMagnification_,
                                     maximumMagnification_);
    if (target == magnification_) return true;
    setMagnification(target);
    const QPointF drift = toViewport(anchor) - at;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(std::lround(drift.x())));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::lround(drift.y())));
    if (onTouchMagnificationChanged) onTouchMagnificationChanged(magnification_);
    return true;
}

void AnnotationCanvasWidget::scrollClipTo(Point origin) {
    // The scroll ranges keep the viewport's centre on the canvas.
    horizontalScrollBar()->setValue(int(std::lround(origin.x * magnification_)));
    verticalScrollBar()->setValue(int(std::lround(origin.y * magnification_)));
    reportViewport();
    viewport()->update();
}

void AnnotationCanvasWidget::discardPreviousMomentum() {
    const bool wasLimited = wheelLimitInForce();
    scrollState_.touchNavigationBegan();
    if (wasLimited) updateScrollBars();
}

void AnnotationCanvasWidget::clearWheelLimit() {
    const bool wasLimited = wheelLimitInForce();
    scrollState_.clearWheelLimit();
    if (wasLimited) updateScrollBars();
}

} // namespace quillora::canvas
