// The widget's side of direct touch: Qt touch events of the viewport become the recognisers'
// touch events, and the widget acts as the scroll view that two fingers pan and zoom.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/platform/desktop/DesktopPreferences.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTouchEvent>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

TouchPhase phaseOf(QEventPoint::State state) {
    switch (state) {
    case QEventPoint::State::Pressed: return TouchPhase::began;
    case QEventPoint::State::Updated: return TouchPhase::moved;
    case QEventPoint::State::Released: return TouchPhase::ended;
    default: return TouchPhase::stationary;
    }
}

bool isTouchScreen(const QInputDevice* device) {
    return device && device->type() == QInputDevice::DeviceType::TouchScreen;
}

} // namespace

bool AnnotationCanvasWidget::isTouchMouseEvent(const QMouseEvent* event) const {
    // Mouse events that Qt or the platform made from a finger: the finger already drew through the
    // touch path, so the copy must not draw a second time.
    return isTouchScreen(event->device());
}

bool AnnotationCanvasWidget::viewportEvent(QEvent* event) {
    if (handleTouch(event) || handleNativeGesture(event)) return true;
    return QAbstractScrollArea::viewportEvent(event);
}

bool AnnotationCanvasWidget::handleTouch(QEvent* event) {
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto* touch = static_cast<QTouchEvent*>(event);
        // A finger that lands on a control over the canvas (the floating chrome, the text editor)
        // is the control's: the canvas leaves the touch alone, and the control gets it as a click.
        if (event->type() == QEvent::TouchBegin && !touch->points().isEmpty() &&
            std::all_of(touch->points().begin(), touch->points().end(), [this](const QEventPoint& p) {
                const QPoint local = p.position().toPoint();
                return viewport()->rect().contains(local) && viewport()->childAt(local);
            })) {
            event->ignore();
            return true;
        }
        TouchEvent translated;
        translated.timestamp = double(touch->timestamp()) / 1000.0;
        // Touchpad fingers are not on the glass: only a touch screen draws or navigates.
        const bool direct = isTouchScreen(touch->device());
        for (const QEventPoint& point : touch->points()) {
            TouchPoint t;
            t.id = point.id();
            t.phase = phaseOf(point.state());
            // Window points from the viewport position: the scene position of a touch point is not
            // reliably relative to the top-level widget on every platform.
            const QPointF window = viewport()->mapTo(this->window(), point.position());
            t.windowPoint = Point{window.x(), window.y()};
            t.direct = direct;
            // A finger on a control over the canvas (the text editor, the floating chrome) is the
            // control's, not the canvas's.
            const QPoint local = point.position().toPoint();
            t.landsOnView = viewport()->rect().contains(local) && !viewport()->childAt(local);
            translated.touches.push_back(t);
        }
        controller_->handleTouchEvent(translated);
        viewport()->update();
        event->accept();
        return true;
    }
    case QEvent::TouchCancel:
        controller_->handleTouchCancel();
        viewport()->update();
        event->accept();
        return true;
    default: return false;
    }
}

void AnnotationCanvasWidget::changeEvent(QEvent* event) {
    // A window that stops being active takes back a stroke in progress and ends navigation.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) cancelInteraction();
    // A press that follows the activation with nothing in between is the click that activated it.
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) activatedForPress_.start();
        else activatedForPress_.invalidate();
    }
    QAbstractScrollArea::changeEvent(event);
}

Point AnnotationCanvasWidget::canvasPointFromWindow(Point windowPoint) const {
    const QWidget* top = window();
    const QPointF local = viewport()->mapFrom(top, QPointF(windowPoint.x, windowPoint.y));
    return toCanvas(local);
}

ModifierFlags AnnotationCanvasWidget::currentModifierFlags() const {
    return translateModifiers(QGuiApplication::queryKeyboardModifiers());
}

void AnnotationCanvasWidget::magnificationDidChange() {
    viewport()->update();
    if (onTouchMagnificationChanged) onTouchMagnificationChanged(magnification_);
}

bool AnnotationCanvasWidget::reducesMotion() const { return platform::desktop::MotionPreference::shared().reducesMotion(); }

bool AnnotationCanvasWidget::isOnScreen() const { return isVisible(); }

QEasingCurve AnnotationCanvasWidget::zoomEasingCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

void AnnotationCanvasWidget::animateZoom(Point centre, double target) {
    // Nothing to zoom into without a viewport to show it in.
    if (!std::isfinite(target) || target <= 0 || viewport()->width() <= 0 || viewport()->height() <= 0) return;
    clearWheelLimit();
    target = std::clamp(target, minimumMagnification_, maximumMagnification_);
    const QPointF anchor = toViewport(centre);
    auto apply = [this, centre, anchor](double m) {
        setMagnification(m);
        // The canvas point stays where it was on screen (as far as the scroll range allows).
        const QPointF now = toViewport(centre);
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(std::lround(now.x() - anchor.x())));
        verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::lround(now.y() - anchor.y())));
        reportViewport();
    };
    if (zoomAnimation_) zoomAnimation_->stop();
    if (reducesMotion() || target == magnification_) {
        apply(target);
        magnificationDidChange();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(120);
    animation->setEasingCurve(zoomEasingCurve());
    animation->setStartValue(magnification_);
    animation->setEndValue(target);
    connect(animation, &QVariantAnimation::valueChanged, this, [apply](const QVariant& v) { apply(v.toDouble()); });
    connect(animation, &QVariantAnimation::finished, this, [this, apply, target] {
        apply(target);
        magnificationDidChange();
    });
    zoomAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

Point AnnotationCanvasWidget::clipBoundsOrigin() const { return toCanvas(QPointF(0, 0)); }

void AnnotationCanvasWidget::updateMagnificationLimits() {
    const Size canvas = controller_->canvasSize();
    const QSize clip = viewport()->size();
    if (canvas.width <= 0 || canvas.height <= 0 || clip.isEmpty()) return;
    const double fit = std::min(clip.height() / canvas.height, clip.width() / canvas.width);
    minimumMagnification_ = fit < 0.25 ? std::min(magnification_, fit) : std::min(magnification_, 0.25);
    maximumMagnification_ = 5;
}

} // namespace quillora::canvas
