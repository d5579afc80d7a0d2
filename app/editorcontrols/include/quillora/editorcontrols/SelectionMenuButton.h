#pragma once
// The small round button at the end of the tool row: a menu of snapping, multiple selection,
// select all, the tool's shape constraint, keep as drawing, edit text, duplicate and delete; while
// multiple selection is on it is a check mark that ends it.
#include "quillora/editor/AnnotationState.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QAbstractButton>

#include <functional>
#include <memory>

class QMenu;

namespace quillora::editorcontrols {

class SelectionMenuButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SelectionMenuButton(QWidget* parent = nullptr);
    void update(const std::shared_ptr<editor::AnnotationState>& state);
    // A new menu each time (the caller owns it).
    QMenu* makeActionsMenu(QWidget* parent = nullptr);
    void showActions();
    // The current symbol ("ellipsis.circle" or "checkmark.circle.fill") and whether it is tinted.
    QString symbolName() const;
    bool isActive() const { return active_; }
    QString accessibilityValue() const { return active_ ? QStringLiteral("On") : QStringLiteral("Off"); }
    QSize sizeHint() const override { return {48, 48}; }

    void toggleMultiple();
    void selectAllAnnotations();
    void toggleSnapping();
    void toggleConstraint();
    void editText();
    void keepAsDrawing();
    void duplicateSelection();
    void deleteSelection();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::weak_ptr<editor::AnnotationState> annotationState_;
    bool hasSelection_ = false;
    bool canEditText_ = false;
    std::function<void()> onEditText_, onDuplicate_, onDelete_;
    bool canKeepAsDrawing_ = false;
    std::function<void()> onKeepAsDrawing_;
    bool active_ = false;
    bool multiple_ = false;
};

} // namespace quillora::editorcontrols
