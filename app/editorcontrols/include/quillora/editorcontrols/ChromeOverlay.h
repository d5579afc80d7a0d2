#pragma once
// The canvas's floating chrome: a transparent overlay that lets clicks through except on its
// children, the connection handle (pointer, hover, keys and an optional preview of the label
// about to be made, with a blinking caret) and the hint label that never takes clicks.
#include "quillora/editor/CalloutAnnotation.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace quillora::editorcontrols {

// Clicks on its empty parts reach the widgets below; its mask follows its visible children.
class AnnotationChromeView final : public QWidget {
    Q_OBJECT
public:
    explicit AnnotationChromeView(QWidget* parent = nullptr);
    // Whether a point in the overlay's coordinates would be taken by one of its children.
    bool takesPoint(const QPoint& point) const;
    void updateMask();

protected:
    bool event(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The handle that took a press in its grown margin (outside its own frame): it also gets the
    // drag and the release that follow.
    QPointer<QWidget> forwardTarget_;
};

class ConnectionHintLabel final : public QLabel {
    Q_OBJECT
public:
    explicit ConnectionHintLabel(QWidget* parent = nullptr);
};

class ConnectionHandleButton final : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int caretBlinkMilliseconds = 550;
    explicit ConnectionHandleButton(QWidget* parent = nullptr);
    ~ConnectionHandleButton() override;

    std::function<void(QMouseEvent*)> onDown, onDrag, onUp;
    std::function<void(bool)> onHover;
    std::function<void()> onPress;
    std::function<void(QPointF)> onTouchBegin, onTouchMove, onTouchEnd;
    std::function<void()> onTouchCancel;

    std::shared_ptr<editor::CalloutAnnotation> labelPreview;
    double previewScale = 1;
    std::optional<QPointF> excludedHandle;
    bool showsCaret = false;

    // The handle's layer look, set by its owner: a filled rounded square with a border (a note's
    // "+" handle) or nothing behind a label preview. Invalid colours draw nothing.
    QColor layerBackground;
    QColor layerBorderColor;
    double layerCornerRadius = 0;
    double layerBorderWidth = 0;
    // The title's font and colour; unset, the control font at 11 pt in the button-text colour.
    std::optional<QFont> titleFont;
    std::optional<QColor> titleColor;

    std::optional<QColor> tint() const { return tint_; }
    void setTint(std::optional<QColor> tint);
    bool hovering() const { return hovering_; }
    bool caretVisible() const { return caretVisible_; }
    bool caretTimerRunning() const;
    // Starts or stops the caret blink to match the fields; run after changing the preview.
    void updateCaretTimer();
    // Advances the blink by one tick (what the timer does).
    void blinkTick();
    // Excluded point (10 pt round it) refused; otherwise the bounds grown to at least 44 × 44.
    bool acceptsPoint(const QPointF& point) const;
    // Reduce Motion: a steady caret and no timer.
    static void setReduceMotion(bool on);
    static bool reduceMotion();

protected:
    bool event(QEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void setHovering(bool hovering);
    // A finger on the handle: onTouchBegin, onTouchMove, onTouchEnd, onTouchCancel for the first
    // finger, while onTouchBegin is set; the event is left alone otherwise.
    bool handleTouch(QEvent* e);
    bool touchActive_ = false;
    int touchID_ = -1;
    std::optional<QColor> tint_;
    bool hovering_ = false;
    bool caretVisible_ = true;
    QTimer* caretTimer_ = nullptr;
};

} // namespace quillora::editorcontrols
