#include "quillora/editorcontrols/ChromeOverlay.h"

#include <QApplication>

#include "quillora/editorcontrols/ControlStyles.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QTouchEvent>

#include <algorithm>
#include <cmath>

namespace quillora::editorcontrols {

namespace {

constexpr double minimumHitSide = 44;
constexpr double excludedRadius = 10;
constexpr double excludedHoleDiameter = 11;

// The handle's grown hit rectangle in its own coordinates.
QRectF grownBounds(const QRectF& bounds) {
    QRectF r = bounds;
    if (r.width() < minimumHitSide) r.adjust(-(minimumHitSide - r.width()) / 2, 0, (minimumHitSide - r.width()) / 2, 0);
    if (r.height() < minimumHitSide)
        r.adjust(0, -(minimumHitSide - r.height()) / 2, 0, (minimumHitSide - r.height()) / 2);
    return r;
}

// Alpha 0 (an opacity effect at 0) hides a widget from clicks as well as from sight.
bool fullyTransparent(const QWidget* w) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect && effect->isEnabled() && effect->opacity() <= 0;
}

bool takesClicks(const QWidget* child) {
    return !child->isHidden() && !fullyTransparent(child) && !child->testAttribute(Qt::WA_TransparentForMouseEvents) &&
           !qobject_cast<const ConnectionHintLabel*>(child);
}

} // namespace

// --- AnnotationChromeView ----------------------------------------------------------------------

AnnotationChromeView::AnnotationChromeView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    updateMask();
}

bool AnnotationChromeView::takesPoint(const QPoint& point) const {
    const auto children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        const QWidget* child = *it;
        if (!takesClicks(child)) continue;
        if (auto* handle = qobject_cast<const ConnectionHandleButton*>(child)) {
            if (handle->acceptsPoint(QPointF(handle->mapFromParent(point)))) return true;
            continue;
        }
        if (child->geometry().contains(point)) return true;
    }
    return false;
}

void AnnotationChromeView::updateMask() {
    QRegion region;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!takesClicks(child)) continue;
        if (auto* handle = qobject_cast<ConnectionHandleButton*>(child)) {
            QRegion grown(grownBounds(QRectF(handle->geometry())).toAlignedRect());
            // The selection handle under the excluded point stays clickable on the canvas.
            if (handle->excludedHandle) {
                const QPointF c = QPointF(handle->mapToParent(QPoint(0, 0))) + *handle->excludedHandle;
                const QRectF hole(c - QPointF(excludedRadius, excludedRadius), QSizeF(2, 2) * excludedRadius);
                grown -= QRegion(hole.toAlignedRect(), QRegion::Ellipse);
            }
            region += grown;
        } else {
            region += child->geometry();
        }
    }
    // An empty mask would mean no mask at all: with nothing to click the overlay takes no events.
    setAttribute(Qt::WA_TransparentForMouseEvents, region.isEmpty());
    if (region.isEmpty()) clearMask();
    else setMask(region);
}

bool AnnotationChromeView::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::ChildAdded:
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) {
            w->installEventFilter(this);
            if (auto* label = qobject_cast<ConnectionHintLabel*>(w)) label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        QTimer::singleShot(0, this, &AnnotationChromeView::updateMask);
        break;
    case QEvent::ChildRemoved: QTimer::singleShot(0, this, &AnnotationChromeView::updateMask); break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        // The overlay itself only gets a press inside a handle's grown margin; pass it to the handle.
        auto* me = static_cast<QMouseEvent*>(e);
        const QPoint p = me->position().toPoint();
        if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick) {
            forwardTarget_ = nullptr;
            const auto children = findChildren<ConnectionHandleButton*>(Qt::FindDirectChildrenOnly);
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                if (takesClicks(*it) && (*it)->acceptsPoint(QPointF((*it)->mapFromParent(p)))) {
                    forwardTarget_ = *it;
                    break;
                }
        }
        if (QWidget* target = forwardTarget_) {
            const QPointF local = QPointF(target->mapFromParent(p));
            QMouseEvent copy(me->type(), local, me->scenePosition(), me->globalPosition(), me->button(), me->buttons(),
                             me->modifiers(), me->pointingDevice());
            QCoreApplication::sendEvent(target, &copy);
            if (e->type() == QEvent::MouseButtonRelease) forwardTarget_ = nullptr;
            e->accept();
            return true;
        }
        e->ignore();
        return false;
    }
    default: break;
    }
    return QWidget::event(e);
}

bool AnnotationChromeView::eventFilter(QObject* watched, QEvent* e) {
    if (watched->parent() == this) {
        switch (e->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ShowToParent:
        case QEvent::HideToParent: updateMask(); break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// --- ConnectionHintLabel -----------------------------------------------------------------------

ConnectionHintLabel::ConnectionHintLabel(QWidget* parent) : QLabel(parent) {
    // Clicks on the label reach the canvas.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// --- ConnectionHandleButton --------------------------------------------------------------------

namespace {
bool reduceMotionSetting = false;
}

void ConnectionHandleButton::setReduceMotion(bool on) {
    if (reduceMotionSetting == on) return;
    reduceMotionSetting = on;
    // Handles on screen follow at once: a blinking caret turns steady, or starts blinking again.
    if (!qApp) return;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* handle = qobject_cast<ConnectionHandleButton*>(widget)) handle->updateCaretTimer();
}
bool ConnectionHandleButton::reduceMotion() { return reduceMotionSetting; }

ConnectionHandleButton::ConnectionHandleButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // A finger on a touch screen reaches onTouch* while they are set; otherwise it comes as a click.
    setAttribute(Qt::WA_AcceptTouchEvents);
    // The accessibility press (and a programmatic click) is a press without dragging.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onPress) onPress();
    });
}

ConnectionHandleButton::~ConnectionHandleButton() {
    if (caretTimer_) caretTimer_->stop();
}

void ConnectionHandleButton::setTint(std::optional<QColor> tint) {
    if (tint_ == tint) return;
    tint_ = std::move(tint);
    update();
}

bool ConnectionHandleButton::caretTimerRunning() const { return caretTimer_ && caretTimer_->isActive(); }

void ConnectionHandleButton::updateCaretTimer() {
    const bool blink = labelPreview && showsCaret && !isHidden() && (parentWidget() || isWindow()) && !reduceMotion();
    if (blink && caretTimerRunning()) return;
    if (caretTimer_) {
        caretTimer_->stop();
        caretTimer_->deleteLater();
        caretTimer_ = nullptr;
    }
    // A caret that does not blink shows steadily.
    if (!caretVisible_) {
        caretVisible_ = true;
        update();
    }
    if (blink) {
        caretTimer_ = new QTimer(this);
        caretTimer_->setInterval(caretBlinkMilliseconds);
        connect(caretTimer_, &QTimer::timeout, this, &ConnectionHandleButton::blinkTick);
        caretTimer_->start();
    }
}

void ConnectionHandleButton::blinkTick() {
    caretVisible_ = !caretVisible_;
    update();
}

bool ConnectionHandleButton::acceptsPoint(const QPointF& point) const {
    if (excludedHandle && std::hypot(point.x() - excludedHandle->x(), point.y() - excludedHandle->y()) < excludedRadius)
        return false;
    return grownBounds(QRectF(rect())).contains(point);
}

bool ConnectionHandleButton::hitButton(const QPoint& pos) const {
    if (isHidden() || fullyTransparent(this)) return false;
    return acceptsPoint(QPointF(pos));
}

bool ConnectionHandleButton::handleTouch(QEvent* e) {
    if (e->type() == QEvent::TouchCancel) {
        if (touchActive_) {
            touchActive_ = false;
            if (onTouchCancel) onTouchCancel();
        }
        e->accept();
        return true;
    }
    auto* touch = static_cast<QTouchEvent*>(e);
    const QEventPoint* finger = nullptr;
    for (const QEventPoint& p : touch->points())
        if (!touchActive_ || p.id() == touchID_) {
            finger = &p;
            break;
        }
    if (e->type() == QEvent::TouchBegin) {
        const bool onScreen = touch->device() && touch->device()->type() == QInputDevice::DeviceType::TouchScreen;
        // Without a touch callback the finger is left to become a click.
        if (!onTouchBegin || !onScreen || !finger || !hitButton(finger->position().toPoint())) {
            e->ignore();
            return true;
        }
        touchActive_ = true;
        touchID_ = finger->id();
        onTouchBegin(finger->position());
        e->accept();
        return true;
    }
    if (!touchActive_ || !finger) {
        e->ignore();
        return true;
    }
    if (finger->state() == QEventPoint::State::Released || e->type() == QEvent::TouchEnd) {
        touchActive_ = false;
        if (onTouchEnd) onTouchEnd(finger->position());
    } else if (onTouchMove) {
        onTouchMove(finger->position());
    }
    e->accept();
    return true;
}

bool ConnectionHandleButton::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: return handleTouch(e);
    default: break;
    }
    const bool handled = QAbstractButton::event(e);
    switch (e->type()) {
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::ParentChange: updateCaretTimer(); break;
    default: break;
    }
    return handled;
}

void ConnectionHandleButton::mousePressEvent(QMouseEvent* e) {
    if (!onDown || !hitButton(e->position().toPoint())) return e->ignore();
    onDown(e);
    e->accept();
}

void ConnectionHandleButton::mouseMoveEvent(QMouseEvent* e) {
    if (!onDrag) return e->ignore();
    onDrag(e);
    e->accept();
}

void ConnectionHandleButton::mouseReleaseEvent(QMouseEvent* e) {
    if (!onUp) return e->ignore();
    onUp(e);
    e->accept();
}

void ConnectionHandleButton::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Consumed even without a callback, so the key never reaches the canvas as a tool key.
        if (onPress) onPress();
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void ConnectionHandleButton::enterEvent(QEnterEvent* e) {
    setHovering(true);
    QAbstractButton::enterEvent(e);
}

void ConnectionHandleButton::leaveEvent(QEvent* e) {
    setHovering(false);
    QAbstractButton::leaveEvent(e);
}

void ConnectionHandleButton::setHovering(bool hovering) {
    hovering_ = hovering;
    update();
    if (onHover) onHover(hovering);
}

void ConnectionHandleButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (layerBackground.isValid() || (layerBorderColor.isValid() && layerBorderWidth > 0)) {
        // The layer: fill, then the border inside the bounds.
        const double inset = layerBorderWidth / 2;
        const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
        const double radius = std::max(0.0, layerCornerRadius - inset);
        p.setBrush(layerBackground.isValid() ? QBrush(layerBackground) : QBrush(Qt::NoBrush));
        p.setPen(layerBorderColor.isValid() && layerBorderWidth > 0 ? QPen(layerBorderColor, layerBorderWidth)
                                                                     : QPen(Qt::NoPen));
        p.drawRoundedRect(r, radius, radius);
    }
    if (!labelPreview) {
        // The ordinary look: the icon, else the title, centred.
        if (!icon().isNull()) {
            const QSize s = iconSize().boundedTo(size());
            icon().paint(&p, QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
        } else if (!text().isEmpty()) {
            p.setFont(titleFont.value_or(controlFont(11, QFont::Medium)));
            p.setPen(titleColor.value_or(palette().color(QPalette::ButtonText)));
            p.drawText(rect(), Qt::AlignCenter, text());
        }
        return;
    }
    p.save();
    if (excludedHandle) {
        QPainterPath clip;
        clip.setFillRule(Qt::OddEvenFill);
        clip.addRect(QRectF(rect()));
        clip.addEllipse(*excludedHandle, excludedHoleDiameter / 2, excludedHoleDiameter / 2);
        p.setClipPath(clip);
    }
    // A zero or broken scale would divide by zero below; such a preview draws nothing.
    const double s = previewScale;
    if (!(s > 0) || !std::isfinite(s)) {
        p.restore();
        return;
    }
    p.scale(s, s);
    const auto& note = *labelPreview;
    QRectF bubble(note.bubbleOrigin.x, note.bubbleOrigin.y, note.bubbleSize.width, note.bubbleSize.height);
    bubble.adjust(0.5 / s, 0.5 / s, -0.5 / s, -0.5 / s);
    double radius = 0;
    if (note.shape == editor::CalloutShape::rounded || note.shape == editor::CalloutShape::note)
        radius = std::min(std::min(bubble.width(), bubble.height()) / 2, std::max(note.fontSize / 2, 4.0));
    QColor base = tint_ && tint_->isValid() ? tint_->toRgb() : accentColor();
    base.setAlphaF(1);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(base, hovering_ ? 0.22 : 0.15));
    p.drawRoundedRect(bubble, radius, radius);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(base, hovering_ ? 0.85 : 0.65), 1.5 / s));
    p.drawRoundedRect(bubble, radius, radius);
    if (showsCaret && caretVisible_) {
        const QFontMetricsF metrics(controlFont(note.fontSize, QFont::Medium));
        const double h = metrics.ascent() + metrics.descent();
        const QPointF c = bubble.center();
        p.setPen(Qt::NoPen);
        p.setBrush(base);
        p.drawRoundedRect(QRectF(c.x() - 0.75 / s, c.y() - h / 2, 1.5 / s, h), 0.75 / s, 0.75 / s);
    }
    p.restore();
}

} // namespace quillora::editorcontrols
