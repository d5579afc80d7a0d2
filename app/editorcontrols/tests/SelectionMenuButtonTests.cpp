#include "ToolbarTestSupport.h"
#include "quillora/editorcontrols/SelectionMenuButton.h"

#include <QMenu>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::ToolType;

namespace {

// One line per menu row: "-" for a separator, else the title with [x] when checked and (off) when disabled.
QStringList rowsOf(SelectionMenuButton& button) {
    std::unique_ptr<QMenu> menu(button.makeActionsMenu());
    QStringList rows;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            rows << "-";
            continue;
        }
        rows << a->text() + (a->isChecked() ? " [x]" : "") + (a->isEnabled() ? "" : " (off)");
    }
    return rows;
}

QAction* actionNamed(QMenu& menu, const QString& title) {
    for (QAction* a : menu.actions())
        if (a->text() == title) return a;
    return nullptr;
}

TEST(SelectionMenuButton, menuRowsFollowToolAndSelection) {
    struct Row {
        ToolType tool;
        bool constrain, editText, keepAsDrawing, actionTarget;
        QStringList rows;
    };
    const Row rows[] = {
        {ToolType::select, false, false, false, false,
         {"Snap to Objects [x]", "-", "Select multiple", "Select all", "-", "Duplicate (off)", "-", "Delete (off)"}},
        {ToolType::rect, true, false, false, false,
         {"Snap to Objects [x]", "-", "Square [x]", "-", "Duplicate (off)", "-", "Delete (off)"}},
        {ToolType::ellipse, false, false, false, false,
         {"Snap to Objects [x]", "-", "Circle", "-", "Duplicate (off)", "-", "Delete (off)"}},
        {ToolType::arrow, false, false, false, true,
         {"Snap to Objects [x]", "-", QString::fromUtf8("Snap to 45\u00B0"), "-", "Duplicate", "-", "Delete"}},
        {ToolType::pen, false, false, false, false, {"Snap to Objects [x]", "-", "Duplicate (off)", "-", "Delete (off)"}},
        {ToolType::pen, false, true, true, false,
         {"Snap to Objects [x]", "-", "Keep as Drawing", "-", "Edit text", "-", "Duplicate (off)", "-",
          "Delete (off)"}},
    };
    for (const auto& r : rows) {
        qttest::StateFixture f;
        auto state = f.make();
        state->selectTool(r.tool);
        state->set(state->constrainShape, r.constrain);
        state->set(state->canEditSelectedText, r.editText);
        state->set(state->canKeepAsDrawing, r.keepAsDrawing);
        state->set(state->hasActionTarget, r.actionTarget);
        state->set(state->hasSelectableAnnotations, true);
        SelectionMenuButton button;
        EXPECT_FALSE(button.isEnabled()); // until the first update
        button.update(state);
        EXPECT_TRUE(button.isEnabled());
        EXPECT_EQ(rowsOf(button), r.rows) << rowsOf(button).join("|").toStdString();
    }
}

TEST(SelectionMenuButton, activeLookAndMultipleSelection) {
    qttest::StateFixture f;
    auto state = f.make();
    SelectionMenuButton button;
    button.update(state);
    EXPECT_EQ(button.symbolName(), QStringLiteral("ellipsis.circle"));
    EXPECT_EQ(button.toolTip(), QStringLiteral("Tool actions"));
    EXPECT_EQ(button.accessibilityValue(), QStringLiteral("Off"));
    EXPECT_EQ(button.objectName(), QStringLiteral("toolbar.selectionActions"));

    state->selectTool(ToolType::rect);
    state->set(state->constrainShape, true);
    button.update(state);
    EXPECT_TRUE(button.isActive());
    EXPECT_EQ(button.accessibilityValue(), QStringLiteral("On"));
    button.resize(48, 48);
    const QImage tinted = qttest::render(button);
    EXPECT_GT(qttest::countNear(tinted, tinted.rect(), accentColor(), 20), 20);

    state->selectTool(ToolType::select);
    std::unique_ptr<QMenu> menu(button.makeActionsMenu());
    actionNamed(*menu, "Select multiple")->trigger();
    EXPECT_TRUE(state->isSelectingMultiple());
    EXPECT_EQ(button.symbolName(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(button.toolTip(), QStringLiteral("Done selecting"));
    button.click(); // a plain click ends multiple selection, no menu
    EXPECT_FALSE(state->isSelectingMultiple());
    EXPECT_EQ(button.symbolName(), QStringLiteral("ellipsis.circle"));
}

TEST(SelectionMenuButton, actionsReachTheStateAndItsClosures) {
    qttest::StateFixture f;
    auto state = f.make();
    state->selectTool(ToolType::select);
    state->set(state->hasSelectableAnnotations, true);
    state->set(state->hasSelection, true);
    state->set(state->canEditSelectedText, true);
    state->set(state->canKeepAsDrawing, true);
    QStringList calls;
    bool multipleWhenSelectingAll = true;
    state->onSelectAll = [&] {
        multipleWhenSelectingAll = state->isSelectingMultiple();
        calls << "selectAll";
    };
    state->onDuplicateSelection = [&] { calls << "duplicate"; };
    state->onDeleteSelection = [&] { calls << "delete"; };
    state->onEditSelectedText = [&] { calls << "edit"; };
    state->onKeepAsDrawing = [&] { calls << "keep"; };
    state->set(state->isSelectingMultiple, true);
    SelectionMenuButton button;
    button.update(state);
    std::unique_ptr<QMenu> menu(button.makeActionsMenu());
    for (const char* title : {"Select all", "Duplicate", "Delete", "Edit text", "Keep as Drawing"})
        actionNamed(*menu, title)->trigger();
    EXPECT_EQ(calls, QStringList({"selectAll", "duplicate", "delete", "edit", "keep"}));
    EXPECT_FALSE(multipleWhenSelectingAll); // ended before selecting everything

    actionNamed(*menu, "Snap to Objects")->trigger();
    EXPECT_FALSE(f.snapping->isEnabled());
    std::unique_ptr<QMenu> again(button.makeActionsMenu());
    EXPECT_FALSE(actionNamed(*again, "Snap to Objects")->isChecked());
    EXPECT_EQ(actionNamed(*again, "Snap to Objects")->toolTip(), QStringLiteral("Hold Ctrl while dragging to place freely."));
}

TEST(SelectionMenuButton, afterTheStateIsGoneOnlyTheEditRowsRemainAndDoNothingElse) {
    qttest::StateFixture f;
    auto state = f.make();
    state->set(state->hasSelection, true);
    int deletes = 0;
    state->onDeleteSelection = [&] { ++deletes; };
    SelectionMenuButton button;
    button.update(state);
    state.reset();
    EXPECT_EQ(rowsOf(button), QStringList({"Duplicate", "-", "Delete"}));
    button.toggleMultiple();
    button.toggleSnapping();
    button.deleteSelection(); // the copied closure still runs
    EXPECT_EQ(deletes, 1);
}

} // namespace
