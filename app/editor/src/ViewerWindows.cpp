#include "quillora/editor/ViewerWindows.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace quillora::editor {

ViewerWindow::ViewerWindow() {
    setObjectName("viewerWindow");
    setMinimumSize(720, 420);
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
    : QToolButton(parent), direction_(direction) {
    setObjectName(direction == Direction::left ? "navigatePrevious" : "navigateNext");
    setArrowType(direction == Direction::left ? Qt::LeftArrow : Qt::RightArrow);
    setAutoRaise(true);
    setFixedSize(36, 56);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(direction == Direction::left ? "Previous (←)" : "Next (→)");
    QObject::connect(this, &QToolButton::clicked, this, [action] { action(); });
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
