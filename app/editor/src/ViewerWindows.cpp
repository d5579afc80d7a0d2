#include "quillora/editor/ViewerWindows.h"

#include "quillora/editorcontrols/ControlStyles.h"

#include <QCloseEvent>
#include <QWindowStateChangeEvent>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quillora::editor {

ViewerWindow::ViewerWindow() {
    setObjectName("viewerWindow");
    setMinimumSize(720, 420);
}

void ViewerWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    const bool was = change->oldState() & Qt::WindowFullScreen, is = windowState() & Qt::WindowFullScreen;
    if (was != is && onFullScreenChanged) onFullScreenChanged();
}

void ViewerWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (onMove) onMove();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    // Closing runs the save flow, which closes the window when everything was written.
    event->ignore();
    if (onCloseRequest) onCloseRequest();
}

void ViewerWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (onResize) onResize();
}

NavigationArrowView::NavigationArrowView(Direction direction, std::function<void()> action, QWidget* parent)
    : QWidget(parent), direction_(direction), action_(std::move(action)) {
    setObjectName(direction == Direction::left ? "navigatePrevious" : "navigateNext");
    setAccessibleName(direction == Direction::left ? QStringLiteral("Previous") : QStringLiteral("Next"));
    setFixedSize(32, 32);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(150);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        alpha_ = value.toDouble();
        update();
    });
}

bool NavigationArrowView::isFading() const { return fade_->state() == QAbstractAnimation::Running; }

void NavigationArrowView::fadeTo(double target) {
    fade_->stop();
    fade_->setStartValue(alpha_);
    fade_->setEndValue(target);
    fade_->start();
}

// The plates answer the pointer only in the active window, as the rest of the window's hover does:
// a viewer behind another window shows none, and loses a plate it showed when it stops being active.
void NavigationArrowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isActiveWindow()) return;
    hovered_ = true;
    fadeTo(1);
}

bool NavigationArrowView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The window's activation reaches its children as these two events.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        const bool hover = event->type() == QEvent::WindowActivate && underMouse();
        if (hover != hovered_) {
            hovered_ = hover;
            fadeTo(hover ? 1 : 0);
        }
    }
    return handled;
}

void NavigationArrowView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    fadeTo(0);
}

void NavigationArrowView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Paging replaces the content this plate sits on: the action runs once this press is over.
    if (action_) QMetaObject::invokeMethod(this, [action = action_] { action(); }, Qt::QueuedConnection);
}

void NavigationArrowView::paintEvent(QPaintEvent*) {
    // The plate fades out with the pointer gone, so it is drawn while any of it still shows.
    if (alpha_ <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(alpha_);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 102));
    p.drawRoundedRect(QRectF(rect()), 16, 16);
    p.setFont(editorcontrols::controlFont(16, QFont::Medium));
    p.setPen(QColor(255, 255, 255, 230));
    p.drawText(rect(), Qt::AlignCenter, direction_ == Direction::left ? QStringLiteral("\u2039") : QStringLiteral("\u203A"));
}

ViewerContainerView::ViewerContainerView(QWidget* content, QWidget* toolRow, QWidget* parent)
    : QWidget(parent), content_(content) {
    setObjectName("viewerContainer");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content, 1);
    layout->addWidget(toolRow, 0);
}

void ViewerContainerView::addNavigationArrows(std::function<void()> previous, std::function<void()> next) {
    left_ = new NavigationArrowView(NavigationArrowView::Direction::left, std::move(previous), this);
    right_ = new NavigationArrowView(NavigationArrowView::Direction::right, std::move(next), this);
    placeArrows();
}

void ViewerContainerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeArrows();
}

void ViewerContainerView::placeArrows() {
    if (!left_ || !right_) return;
    const QRect c = content_->geometry();
    left_->move(c.left() + 8, c.center().y() - left_->height() / 2);
    right_->move(c.right() - 8 - right_->width(), c.center().y() - right_->height() / 2);
    left_->raise();
    right_->raise();
}

} // namespace quillora::editor
