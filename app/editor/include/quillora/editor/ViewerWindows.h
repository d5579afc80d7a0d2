#pragma once
// The unified viewer's widgets: its window, which hands closing to the viewer's save flow, and the
// container that lays the canvas above the tool row with the previous/next plates over it.
#include "quillora/editor/EditorWindowController.h"

#include <QMainWindow>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace quillora::editor {

class ViewerWindow final : public QMainWindow, public EditorWindow {
public:
    ViewerWindow();
    std::function<void()> onCloseRequest;
    std::function<void()> onResize;
    std::function<void()> onMove;
    // The window entered or left full screen.
    std::function<void()> onFullScreenChanged;

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

// The previous/next plate at the edge of the content: nothing shows until the pointer is over
// it; then a dark round plate with a chevron fades in (and out again when the pointer leaves).
// A press runs its action.
class NavigationArrowView final : public QWidget {
public:
    enum class Direction { left, right };
    NavigationArrowView(Direction direction, std::function<void()> action, QWidget* parent);
    Direction direction() const { return direction_; }
    bool isHovered() const { return hovered_; }
    // 0 hidden, 1 fully shown; between the two while fading.
    double alpha() const { return alpha_; }
    bool isFading() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void fadeTo(double target);
    Direction direction_;
    std::function<void()> action_;
    bool hovered_ = false;
    double alpha_ = 0;
    QVariantAnimation* fade_ = nullptr;
};

// The canvas above the tool row, with the navigation arrows over the canvas's edges.
class ViewerContainerView final : public QWidget {
public:
    ViewerContainerView(QWidget* content, QWidget* toolRow, QWidget* parent = nullptr);
    void addNavigationArrows(std::function<void()> previous, std::function<void()> next);
    QWidget* content() const { return content_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeArrows();
    QWidget* content_;
    NavigationArrowView* left_ = nullptr;
    NavigationArrowView* right_ = nullptr;
};

} // namespace quillora::editor
