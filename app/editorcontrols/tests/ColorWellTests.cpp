/*
 * Checks the colour well, a row of pinned slots with a custom colour button and an eyedropper,
 * against a real annotation state. Slots, colour panel and eyedropper write the state's current
 * colour, and the buttons' checks come from comparing that colour with the pinned slots. The panel
 * and its dialog are shared by the whole process and feed the state they were last given, so a
 * case has to point the panel at its own state before relying on it.
 */
#include "ToolbarTestSupport.h"
#include "quillora/editorcontrols/ColorWell.h"

#include <QAccessible>
#include <QColorDialog>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::Color;

namespace {

// Matches none of the default slots, so choosing it checks the custom button.
const Color purple = Color::srgb(0.6, 0.2, 0.8);

// Returns one mark per slot in order, and also checks that the button's Qt check state agrees with
// the slot's own mark. The two could drift apart, since a click flips a checkable button by
// itself.
std::vector<bool> selectedSlots(ColorWellView& well) {
    std::vector<bool> marks;
    for (auto* s : well.slotButtons()) {
        EXPECT_EQ(s->isChecked(), s->isSlotSelected());
        marks.push_back(s->isSlotSelected());
    }
    return marks;
}

TEST(ColorWell, slotMatchIgnoresAlphaAndSmallDifferences) {
    struct Row {
        Color a, b;
        bool same;
    };
    // The bound on a channel's difference is 0.01, not included: 0.0099 in red still matches and
    // 0.01 does not. The first row differs by 0.004 in green and 0.002 in blue, the last by 0.02
    // in blue.
    const Row rows[] = {{Color::srgb(1, 0.231, 0.188), Color::srgb(1, 0.235, 0.19), true},
                        {Color::srgb(1, 0.231, 0.188), Color::srgb(1, 0.231, 0.188, 0.5), true},
                        {Color::srgb(0, 0, 0), Color::srgb(0.0099, 0, 0), true},
                        {Color::srgb(0, 0, 0), Color::srgb(0.01, 0, 0), false},
                        {Color::srgb(0, 0.478, 1), Color::srgb(0, 0.478, 0.98), false}};
    for (const auto& r : rows) EXPECT_EQ(colorsMatchForSlot(r.a, r.b), r.same) << r.b.red << " " << r.b.blue;
}

TEST(ColorWell, defaultSlotIsRingedAndNearColoursKeepIt) {
    qttest::StateFixture f;
    auto state = f.make();
    ColorWellView well(state, ColorWellView::Part::all);
    ASSERT_EQ(well.slotButtons().size(), 6);
    EXPECT_EQ(selectedSlots(well), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_FALSE(well.customColorButton()->isChecked());

    AnnotationColorPanel::shared().setState(state);
    // This colour is near enough to the first slot to keep the ring there, yet it is still
    // remembered as the last custom colour.
    AnnotationColorPanel::shared().colorChanged(QColor::fromRgbF(1, 0.235f, 0.19f));
    EXPECT_EQ(selectedSlots(well), (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_FALSE(well.customColorButton()->isChecked());
    ASSERT_TRUE(state->lastCustomColor().has_value());

    state->setCurrentColor(Color::srgb(0, 0.478, 1, 0.5)); // slot 2 at half alpha
    EXPECT_EQ(selectedSlots(well), (std::vector<bool>{false, true, false, false, false, false}));
    state->setCurrentColor(purple);
    EXPECT_TRUE(well.customColorButton()->isChecked());
}

TEST(ColorWell, slotClickAndContextMenu) {
    qttest::StateFixture f;
    auto state = f.make();
    ColorWellView well(state, ColorWellView::Part::all);
    well.show();
    QTest::mouseClick(well.slotButtons()[3], Qt::LeftButton);
    EXPECT_TRUE(colorsMatchForSlot(state->currentColor(), Color::srgb(1, 0.8, 0)));

    SlotButton* fifth = well.slotButtons()[4];
    // Made without a parent, the menu belongs to the case, which frees it through the unique_ptr.
    std::unique_ptr<QMenu> menu(fifth->makeContextMenu(nullptr));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Replace with Current Color"));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Reset to Default"));
    // The current colour changes after the menu was made, so the action has to read it when
    // triggered. Replacing stores the slot and leaves the current colour alone, which then matches
    // slot 5 and checks it; resetting turns the slot white again and takes the check away.
    state->setCurrentColor(purple);
    menu->actions()[0]->trigger();
    EXPECT_EQ(state->pinnedSlots()[4], purple);
    EXPECT_EQ(state->currentColor(), purple);
    EXPECT_TRUE(well.slotButtons()[4]->isChecked());
    EXPECT_TRUE(f.defaults->value(quillora::editor::AnnotationState::pinnedSlotsKey).has_value());
    menu->actions()[1]->trigger();
    EXPECT_EQ(state->pinnedSlots()[4], Color::white());
    EXPECT_FALSE(well.slotButtons()[4]->isChecked());
    EXPECT_EQ(state->currentColor(), purple);
    // This pointer was taken before both slot changes, so updating a slot must keep its button
    // object alive.
    EXPECT_EQ(fifth->toolTip(), QStringLiteral("Color slot 5"));
    EXPECT_EQ(fifth->accessibleName(), QStringLiteral("Color slot 5"));
}

TEST(ColorWell, customButtonReturnsToTheLastCustomColourAndFeedsTheLastWell) {
    qttest::StateFixture f1, f2;
    auto first = f1.make();
    auto second = f2.make();
    ColorWellView well1(first, ColorWellView::Part::all);
    ColorWellView well2(second, ColorWellView::Part::custom);

    const Color before = first->currentColor();
    well1.customColorButton()->click(); // nothing chosen yet: the colour stays, the dialog opens on it
    EXPECT_EQ(first->currentColor(), before);
    QColorDialog* dialog = AnnotationColorPanel::shared().dialog();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_TRUE(colorsMatchForSlot(toEditorColor(dialog->currentColor()), before));

    dialog->setCurrentColor(toQColor(purple)); // the user drags in the dialog
    // Compared with the slot tolerance, as the way through QColor and the dialog can round the
    // channels.
    EXPECT_TRUE(colorsMatchForSlot(first->currentColor(), purple));
    EXPECT_TRUE(first->lastCustomColor().has_value());
    well1.slotButtons()[1]->click();
    EXPECT_FALSE(colorsMatchForSlot(first->currentColor(), purple));
    // The slot click replaced purple as the current colour but not as the last custom colour, so
    // the button brings purple back.
    well1.customColorButton()->click();
    EXPECT_TRUE(colorsMatchForSlot(first->currentColor(), purple));

    // The second window's button was used last: further changes go there only.
    well2.customColorButton()->click();
    const Color teal = Color::srgb(0, 0.5, 0.5);
    dialog->setCurrentColor(toQColor(teal));
    EXPECT_TRUE(colorsMatchForSlot(second->currentColor(), teal));
    EXPECT_TRUE(colorsMatchForSlot(first->currentColor(), purple));
    dialog->hide();
}

// A screen reader's action on these checkable buttons is "toggle", which only flips them: the slot's
// colour is chosen and the custom colour panel opens as a click does, and each button keeps
// showing whether its colour is the current one.
TEST(ColorWell, assistiveToggleActsAsAClick) {
    qttest::StateFixture f;
    auto state = f.make();
    ColorWellView well(state, ColorWellView::Part::all);
    well.show();
    auto toggle = [](QAbstractButton* button) {
        QAccessibleInterface* ax = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(ax && ax->actionInterface());
        ASSERT_TRUE(ax->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        ax->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    toggle(well.slotButtons()[3]);
    EXPECT_TRUE(colorsMatchForSlot(state->currentColor(), Color::srgb(1, 0.8, 0)));
    EXPECT_EQ(selectedSlots(well), (std::vector<bool>{false, false, false, true, false, false}));
    toggle(well.slotButtons()[3]); // the chosen slot stays chosen
    EXPECT_EQ(selectedSlots(well), (std::vector<bool>{false, false, false, true, false, false}));

    QColorDialog* dialog = AnnotationColorPanel::shared().dialog();
    // Hidden first, so that being visible afterwards can come from the toggle alone.
    dialog->hide();
    toggle(well.customColorButton());
    EXPECT_TRUE(dialog->isVisible());
    // Toggling by itself would leave the button checked. Its check must say instead whether the
    // current colour is outside the pinned slots.
    EXPECT_EQ(well.customColorButton()->isChecked(), state->currentColorIsUnpinned());
    dialog->hide();
}

TEST(ColorWell, panelIgnoresChangesOnceItsStateIsGone) {
    qttest::StateFixture f;
    auto state = f.make();
    AnnotationColorPanel::shared().setState(state);
    // The weak pointer shows that the panel does not keep the state alive: it expires after the
    // reset, and the colour change that follows has to find no state and do nothing.
    std::weak_ptr<quillora::editor::AnnotationState> weak = state;
    state.reset();
    AnnotationColorPanel::shared().colorChanged(Qt::green);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(AnnotationColorPanel::shared().state(), nullptr);
}

TEST(ColorWell, eyedropperPickAndCancel) {
    qttest::StateFixture f;
    auto state = f.make();
    std::optional<Color> answer;
    int asked = 0;
    // The sampler answers at once and reads answer by reference, so setting answer changes the
    // next pick. An empty answer is a cancel and must leave both the current and the last custom
    // colour as they were.
    state->screenColorSampler = [&](std::function<void(std::optional<Color>)> done) {
        ++asked;
        done(answer);
    };
    ColorWellView well(state, ColorWellView::Part::all);
    EXPECT_EQ(well.eyedropperButton()->toolTip(), QStringLiteral("Eyedropper: sample any pixel on screen (I)"));
    EXPECT_EQ(well.eyedropperButton()->accessibleName(), QStringLiteral("Eyedropper"));
    const Color before = state->currentColor();
    well.eyedropperButton()->click(); // cancelled
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(state->currentColor(), before);
    EXPECT_FALSE(state->lastCustomColor().has_value());
    answer = purple;
    well.eyedropperButton()->click();
    EXPECT_EQ(state->currentColor(), purple);
    EXPECT_EQ(state->lastCustomColor(), purple);
}

TEST(ColorWell, partsAndTouchMetrics) {
    qttest::StateFixture f;
    auto state = f.make();
    struct Row {
        ColorWellView::Part part;
        int slotCount;
        bool divider, buttons;
    };
    // The divider separates slots from buttons, so it is there only when both are. The slots alone
    // leave both button getters null, and the custom part alone leaves slotButtons empty.
    const Row rows[] = {{ColorWellView::Part::all, 6, true, true},
                        {ColorWellView::Part::pinnedSlots, 6, false, false},
                        {ColorWellView::Part::custom, 0, false, true}};
    for (const auto& r : rows) {
        ColorWellView well(state, r.part);
        EXPECT_EQ(well.slotButtons().size(), r.slotCount);
        EXPECT_EQ(well.hasDivider(), r.divider);
        EXPECT_EQ(well.customColorButton() != nullptr, r.buttons);
        EXPECT_EQ(well.eyedropperButton() != nullptr, r.buttons);
    }
    ColorWellView well(state, ColorWellView::Part::all);
    well.setMetrics(FooterMetrics{44});
    for (auto* s : well.slotButtons()) EXPECT_EQ(s->size(), QSize(44, 44));
    EXPECT_EQ(well.customColorButton()->size(), QSize(44, 44));
    EXPECT_EQ(well.eyedropperButton()->size(), QSize(44, 44));
    // The disc stays 22 pt: the corner of a 44 pt slot is empty.
    well.resize(well.sizeHint());
    // In a 44 pt slot a 22 pt disc covers y 11 to 33, so (22, 22) hits its blue, whose green
    // channel is 0.478 × 255, about 122, and (22, 8) lies above it.
    const QImage image = qttest::render(*well.slotButtons()[1]);
    EXPECT_EQ(image.pixelColor(22, 22), QColor(0, 122, 255));
    EXPECT_EQ(image.pixelColor(22, 8).alpha(), 0);
    EXPECT_EQ(FooterMetrics{}.option, 36);
}

} // namespace
