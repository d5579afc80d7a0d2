#include "quillora/editorcontrols/SelectionMenuButton.h"

#include <QMenu>
#include <QPainter>

namespace quillora::editorcontrols {

using editor::ToolType;

SelectionMenuButton::SelectionMenuButton(QWidget* parent) : QAbstractButton(parent) {
    setEnabled(false);
    setFixedSize(48, 48);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(QStringLiteral("Selection actions"));
    setAccessibleName(QStringLiteral("Selection actions"));
    setObjectName(QStringLiteral("toolbar.selectionActions"));
    connect(this, &QAbstractButton::clicked, this, &SelectionMenuButton::showActions);
}

void SelectionMenuButton::update(const std::shared_ptr<editor::AnnotationState>& state) {
    annotationState_ = state;
    if (!state) return;
    hasSelection_ = state->hasSelection() || state->hasActionTarget();
    setEnabled(true);
    canKeepAsDrawing_ = state->canKeepAsDrawing();
    onKeepAsDrawing_ = state->onKeepAsDrawing;
    canEditText_ = state->canEditSelectedText();
    onEditText_ = state->onEditSelectedText;
    onDuplicate_ = state->onDuplicateSelection;
    onDelete_ = state->onDeleteSelection;
    multiple_ = state->isSelectingMultiple();
    active_ = multiple_ || state->constrainShape();
    const QString text = multiple_ ? QStringLiteral("Done selecting") : QStringLiteral("Tool actions");
    setToolTip(text);
    setAccessibleName(text);
    setAccessibleDescription(accessibilityValue());
    QWidget::update();
}

QString SelectionMenuButton::symbolName() const {
    return multiple_ ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("ellipsis.circle");
}

void SelectionMenuButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor tint = active_ ? accentColor() : withAlpha(Qt::white, 0.7);
    paintSymbol(p, symbolName(), rect(), 21, tint);
}

void SelectionMenuButton::showActions() {
    auto state = annotationState_.lock();
    if (state && state->isSelectingMultiple()) {
        state->set(state->isSelectingMultiple, false);
        update(state);
        return;
    }
    if (!isEnabled()) return;
    QMenu* menu = makeActionsMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(mapToGlobal(QPoint(0, height() + 4)));
}

QMenu* SelectionMenuButton::makeActionsMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setToolTipsVisible(true);
    auto add = [&](const QString& title, void (SelectionMenuButton::*action)(), std::optional<bool> checked,
                   bool enabled) {
        QAction* a = menu->addAction(title);
        a->setShortcut({});
        if (checked) {
            a->setCheckable(true);
            a->setChecked(*checked);
        }
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, action);
        return a;
    };
    if (auto state = annotationState_.lock()) {
        const bool snapping = state->objectSnapping() && state->objectSnapping()->isEnabled();
        QAction* snap = add(QStringLiteral("Snap to Objects"), &SelectionMenuButton::toggleSnapping, snapping, true);
        snap->setToolTip(QStringLiteral("Hold Ctrl while dragging to place freely."));
        menu->addSeparator();
        const ToolType tool = state->currentToolType();
        if (tool == ToolType::select) {
            const bool multiple = state->isSelectingMultiple();
            add(multiple ? QStringLiteral("Done selecting") : QStringLiteral("Select multiple"),
                &SelectionMenuButton::toggleMultiple, multiple, true);
            add(QStringLiteral("Select all"), &SelectionMenuButton::selectAllAnnotations, std::nullopt,
                state->hasSelectableAnnotations());
            menu->addSeparator();
        }
        if (tool == ToolType::rect || tool == ToolType::ellipse || tool == ToolType::arrow) {
            const QString title = tool == ToolType::rect      ? QStringLiteral("Square")
                                  : tool == ToolType::ellipse ? QStringLiteral("Circle")
                                                              : QStringLiteral("Snap to 45\u00B0");
            add(title, &SelectionMenuButton::toggleConstraint, state->constrainShape(), true);
            menu->addSeparator();
        }
    }
    if (canKeepAsDrawing_) {
        add(QStringLiteral("Keep as Drawing"), &SelectionMenuButton::keepAsDrawing, std::nullopt, true);
        menu->addSeparator();
    }
    if (canEditText_) {
        add(QStringLiteral("Edit text"), &SelectionMenuButton::editText, std::nullopt, true);
        menu->addSeparator();
    }
    add(QStringLiteral("Duplicate"), &SelectionMenuButton::duplicateSelection, std::nullopt, hasSelection_);
    menu->addSeparator();
    add(QStringLiteral("Delete"), &SelectionMenuButton::deleteSelection, std::nullopt, hasSelection_);
    return menu;
}

void SelectionMenuButton::toggleMultiple() {
    auto state = annotationState_.lock();
    if (!state) return;
    state->set(state->isSelectingMultiple, !state->isSelectingMultiple());
    update(state);
}

void SelectionMenuButton::selectAllAnnotations() {
    auto state = annotationState_.lock();
    if (!state) return;
    state->set(state->isSelectingMultiple, false);
    if (state->onSelectAll) state->onSelectAll();
    update(state);
}

void SelectionMenuButton::toggleSnapping() {
    auto state = annotationState_.lock();
    if (!state || !state->objectSnapping()) return;
    // The preference stores itself under "annotation.snapToObjects" when it changes.
    state->objectSnapping()->setEnabled(!state->objectSnapping()->isEnabled());
    update(state);
}

void SelectionMenuButton::toggleConstraint() {
    auto state = annotationState_.lock();
    if (!state) return;
    state->set(state->constrainShape, !state->constrainShape());
    update(state);
}

// Copies of the closures: one may replace the state's closures while it runs.
void SelectionMenuButton::editText() {
    if (auto run = onEditText_) run();
}
void SelectionMenuButton::keepAsDrawing() {
    if (auto run = onKeepAsDrawing_) run();
}
void SelectionMenuButton::duplicateSelection() {
    if (auto run = onDuplicate_) run();
}
void SelectionMenuButton::deleteSelection() {
    if (auto run = onDelete_) run();
}

} // namespace quillora::editorcontrols
