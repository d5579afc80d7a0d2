#pragma once
// The colour section of the tool row: six pinned colour slots, a divider, the custom colour button
// (opens the shared colour dialog) and the eyedropper. It changes only the editor state; the canvas
// applies a new current colour to the selection.
#include "quillora/editor/AnnotationState.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class QColorDialog;
class QMenu;

namespace quillora::editorcontrols {

// Same colour for slots: sRGB red, green and blue each differ by less than 0.01; alpha ignored.
bool colorsMatchForSlot(const editor::Color& a, const editor::Color& b);

class SlotButton final : public StyledButton {
    Q_OBJECT
public:
    SlotButton(std::shared_ptr<editor::AnnotationState> state, int index, QWidget* parent = nullptr);
    int index() const { return index_; }
    bool isSlotSelected() const;
    void setMetrics(FooterMetrics metrics);
    // The context menu: "Replace with Current Color", "Reset to Default".
    QMenu* makeContextMenu(QWidget* parent);
    void selectSlotColor();
    void replaceWithCurrentColor();
    void resetToDefault();

protected:
    void contextMenuEvent(QContextMenuEvent*) override;

private:
    std::weak_ptr<editor::AnnotationState> state_;
    int index_;
};

class ColorWellView final : public QWidget {
    Q_OBJECT
public:
    // `pinnedSlots` is the slots-only part (the word "slots" is a Qt macro).
    enum class Part { all, pinnedSlots, custom };
    ColorWellView(std::shared_ptr<editor::AnnotationState> state, Part part, QWidget* parent = nullptr);
    Part part() const { return part_; }
    void setMetrics(FooterMetrics metrics);
    FooterMetrics metrics() const { return metrics_; }
    // Rebuilds the slots from the state and refreshes selection marks.
    void refresh();
    QList<SlotButton*> slotButtons() const { return slots_; }
    StyledButton* customColorButton() const { return custom_; }
    StyledButton* eyedropperButton() const { return eyedropper_; }
    bool hasDivider() const { return divider_ != nullptr; }

    void openCustomColorPanel();
    void sampleScreenColor();

private:
    std::shared_ptr<editor::AnnotationState> state_;
    Part part_;
    FooterMetrics metrics_;
    QList<SlotButton*> slots_;
    QWidget* divider_ = nullptr;
    StyledButton* custom_ = nullptr;
    StyledButton* eyedropper_ = nullptr;
    editor::Signal<>::Subscription subscription_;
};

// The one colour dialog of the process; it feeds the editor state whose custom button was used last.
class AnnotationColorPanel final : public QObject {
    Q_OBJECT
public:
    static AnnotationColorPanel& shared();
    static bool exists();
    void setState(std::weak_ptr<editor::AnnotationState> state) { state_ = std::move(state); }
    std::shared_ptr<editor::AnnotationState> state() const { return state_.lock(); }
    QColorDialog* dialog();
    // The dialog's colour changed (also called by tests with a colour).
    void colorChanged(const QColor& color);

private:
    AnnotationColorPanel() = default;
    std::weak_ptr<editor::AnnotationState> state_;
    QPointer<QColorDialog> dialog_;
};

editor::Color toEditorColor(const QColor& color);
QColor toQColor(const editor::Color& color);

} // namespace quillora::editorcontrols
