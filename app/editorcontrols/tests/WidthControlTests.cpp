#include "ToolbarTestSupport.h"
#include "quillora/editorcontrols/WidthControl.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::CalloutFontTier;
using quillora::editor::ToolType;

namespace {

int checkedIndex(const QList<StyledButton*>& buttons) {
    int found = -1;
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i]->isChecked()) {
            EXPECT_EQ(found, -1) << "two selected";
            found = i;
        }
    return found;
}

TEST(WidthControl, presetNamesAndDotDiameters) {
    struct Row {
        double width;
        const char* name;
        double atQuarter, atTwoAndAHalf;
    };
    const Row rows[] = {{3, "Thin", 3, 6.3246}, {6, "Medium", 3.5, 11.068}, {12, "Thick", 5.5, 17.393},
                        {20, "Extra Thick", 8, 20}, {5, "Width", 3, 7.906}, {40, "Width", 8, 20}};
    for (const auto& r : rows) {
        EXPECT_EQ(widthPresetName(r.width), QString::fromUtf8(r.name));
        EXPECT_NEAR(widthDotDiameter(r.width, 0.25), r.atQuarter, 1e-3) << r.width;
        EXPECT_NEAR(widthDotDiameter(r.width, 2.5), r.atTwoAndAHalf, 1e-3) << r.width;
    }
    EXPECT_NEAR(widthDotDiameter(20, 0), 3, 1e-9); // scale floor 0.01, then the 3 pt floor
}

TEST(WidthControl, selectedDotFollowsTheUniformWidth) {
    qttest::StateFixture f;
    auto state = f.make();
    WidthCell cell(state);
    EXPECT_EQ(checkedIndex(cell.widthButtons()), 1); // pen at 6: "Medium"
    state->setCurrentWidth(5);
    EXPECT_EQ(checkedIndex(cell.widthButtons()), -1);
    cell.widthButtons()[3]->click();
    EXPECT_EQ(state->currentWidth(), 20);
    EXPECT_EQ(checkedIndex(cell.widthButtons()), 3);
    EXPECT_EQ(cell.widthButtons()[3]->accessibleName(), QStringLiteral("Stroke width: Extra Thick"));
    EXPECT_EQ(cell.widthButtons()[3]->toolTip(), QStringLiteral("Extra Thick"));
    // Clicking the selected dot again writes and saves again.
    cell.widthButtons()[3]->click();
    EXPECT_EQ(state->currentWidth(), 20);
    EXPECT_EQ(checkedIndex(cell.widthButtons()), 3);
}

TEST(WidthControl, titleForArrowsAndMixedSelections) {
    qttest::StateFixture f;
    auto state = f.make();
    QWidget host;
    host.resize(400, 100);
    auto* cell = new WidthCell(state, &host);
    cell->move(100, 50);
    host.show();
    state->selectTool(ToolType::select);
    state->set(state->hasSelection, true);
    state->set(state->selectionSupportsWidth, true);
    struct Row {
        bool arrows;
        std::vector<double> widths;
        QString title;
        int selected;
    };
    const Row rows[] = {{false, {6, 12}, QString::fromUtf8("Thickness \u00B7 Mixed"), -1},
                        {true, {12}, QStringLiteral("Arrow thickness"), 2},
                        {false, {6}, QString(), 1}};
    for (const auto& r : rows) {
        state->set(state->selectionWidthIsForArrows, r.arrows);
        state->set(state->selectedStrokeWidths, r.widths);
        EXPECT_EQ(cell->shownTitle(), r.title);
        EXPECT_EQ(cell->titleLabel()->isVisible(), !r.title.isEmpty());
        EXPECT_EQ(checkedIndex(cell->widthButtons()), r.selected);
        if (!r.title.isEmpty()) {
            EXPECT_EQ(cell->titleLabel()->parentWidget(), &host);
            EXPECT_EQ(cell->titleLabel()->y(), 50 - 11);
            EXPECT_NEAR(cell->titleLabel()->geometry().center().x(), 100 + 4 * 36 / 2, 1); // centred over the dots
        }
    }
    delete cell;
    EXPECT_EQ(host.findChildren<QLabel*>().size(), 0); // the title goes with its cell
}

TEST(WidthControl, dimmedWhereWidthDoesNotApplyAndTextSizesForTheTextTool) {
    qttest::StateFixture f;
    auto state = f.make();
    WidthCell cell(state);
    state->selectTool(ToolType::counter);
    EXPECT_FALSE(cell.widthApplies());
    EXPECT_TRUE(cell.widthRow()->testAttribute(Qt::WA_TransparentForMouseEvents));
    auto* dim = qobject_cast<QGraphicsOpacityEffect*>(cell.widthRow()->graphicsEffect());
    ASSERT_NE(dim, nullptr);
    EXPECT_DOUBLE_EQ(dim->opacity(), 0.3);
    EXPECT_TRUE(cell.shownTitle().isEmpty());

    state->selectTool(ToolType::text);
    EXPECT_TRUE(cell.showsTextSizes());
    EXPECT_FALSE(cell.widthRow()->isVisibleTo(&cell));
    EXPECT_EQ(cell.size(), QSize(144, 36));
    EXPECT_EQ(checkedIndex(cell.textSizeButtons()), 1);
    EXPECT_EQ(cell.textSizeButtons()[2]->accessibleName(), QStringLiteral("Text size: large"));
    cell.textSizeButtons()[2]->click();
    EXPECT_EQ(state->calloutFontTier(), CalloutFontTier::large);
    EXPECT_EQ(checkedIndex(cell.textSizeButtons()), 2);

    // A selected note brings the dots back.
    state->set(state->hasSelection, true);
    EXPECT_FALSE(cell.showsTextSizes());
    EXPECT_TRUE(cell.widthRow()->isVisibleTo(&cell));

    cell.setTouchSized(true);
    EXPECT_EQ(cell.size(), QSize(176, 44));
    EXPECT_EQ(cell.widthButtons()[0]->size(), QSize(44, 44));
}

} // namespace
