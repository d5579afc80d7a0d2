/*
 * Drives the annotation toolbar with a state object from the test fixture and checks what follows:
 * which tools it lists, how it folds into one to four rows, when cells dim or buttons appear, and
 * how control size follows touch screens. State and bar work in both directions: flags set on the
 * state change a live bar, and clicks on the bar write back to the state. The picture tests render
 * the bar to an image and count pixels near colours worked out from opacity. The last group covers
 * the copy confirmation, with the delayed restore captured so that each test decides when it runs.
 */
#include "ToolbarTestSupport.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/editorcontrols/ColorWell.h"
#include "quillora/editorcontrols/DisplayTouchReader.h"
#include "quillora/editorcontrols/SelectionMenuButton.h"
#include "quillora/editorcontrols/WidthControl.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolBar>
#include <QWindow>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::ToolType;
using Layout = AnnotationToolbar::Layout;

namespace {

// A widget without a graphics effect, or with one of another kind, counts as fully opaque, because
// qobject_cast yields null for both. Callers therefore can't tell "no effect" from an opacity
// effect set to 1.0.
double opacityOf(QWidget* w) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

// The same toolbar class serves both modes. The order matters as well as the set: position i in
// toolButtons() must be the very button that toolButton() returns for the i-th expected type, so
// the lookup by type and the visual order can't drift apart.
TEST(AnnotationToolbar, toolListsForWhiteboardAndCapture) {
    struct Row {
        bool whiteboard;
        std::vector<ToolType> tools;
    };
    const Row rows[] = {
        {true,
         {ToolType::select, ToolType::pen, ToolType::highlight, ToolType::rect, ToolType::ellipse, ToolType::arrow,
          ToolType::text, ToolType::counter}},
        {false,
         {ToolType::select, ToolType::pen, ToolType::highlight, ToolType::rect, ToolType::ellipse, ToolType::arrow,
          ToolType::text, ToolType::counter, ToolType::blur, ToolType::spotlight, ToolType::crop}},
    };
    for (const auto& row : rows) {
        // A new fixture and state for each row keep the modes apart. The bar is declared after the
        // fixture, so it is destroyed first.
        qttest::StateFixture f;
        AnnotationToolbar bar(f.make(row.whiteboard), false);
        bar.resize(1400, 80);
        bar.show();
        const auto buttons = bar.toolButtons();
        // A fatal check, because the loop below indexes buttons by the expected count and would
        // run past the end of a shorter list.
        ASSERT_EQ(size_t(buttons.size()), row.tools.size()) << row.whiteboard;
        for (size_t i = 0; i < row.tools.size(); ++i) EXPECT_EQ(buttons[int(i)], bar.toolButton(row.tools[i])) << i;
    }
    const std::pair<ToolType, const char*> labels[] = {
        {ToolType::select, "Select (V)"},    {ToolType::highlight, "Highlight (H)"}, {ToolType::counter, "Counter (N)"},
        {ToolType::crop, "Crop (X)"},        {ToolType::blur, "Blur (B)"},           {ToolType::spotlight, "Spotlight (S)"}};
    // Capture mode is used here because crop, blur and spotlight have no button in the whiteboard
    // list.
    qttest::StateFixture f;
    AnnotationToolbar bar(f.make(false), false);
    for (const auto& [tool, label] : labels) {
        EXPECT_EQ(bar.toolButton(tool)->toolTip(), QString::fromUtf8(label));
        EXPECT_EQ(bar.toolButton(tool)->accessibleName(), QString::fromUtf8(label));
    }
    for (const auto& e : bar.tools()) EXPECT_TRUE(hasSymbol(e.icon)) << e.icon.toStdString();
}

// Tests each threshold from both sides. A layout holds down to the exact width it needs, and one
// pixel less moves to the next: 1101 is one row and 1100 two, 600 two and 599 three, 508 three and
// 507 four. Four rows is the floor, so even a width of 10 gets it.
TEST(AnnotationToolbar, layoutsFollowTheOfferedWidthAndFallBackToFourRows) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar bar(state, false);
    bar.show();
    // 11 tools + actions = 576; colour cell 8*36+35 = 323; dividers 17 each; width cell 144; padding 24.
    const int oneRow = 576 + 17 + 323 + 17 + 144 + 24;
    EXPECT_EQ(bar.sizeHint().width(), oneRow);
    struct Row {
        int width;
        Layout layout;
        int height;
    };
    // Heights add up as rows plus 4 for each gap plus 16 of padding. Two rows: 48 + 4 + 36 + 16 =
    // 104. Three: 96 + 8 + 36 + 16 = 156. Four: 96 + 12 + 72 + 16 = 196.
    const Row rows[] = {{oneRow, Layout::oneRowEnd, 64},
                        {oneRow - 1, Layout::twoRowsEnd, 48 + 4 + 36 + 16},
                        {576 + 24, Layout::twoRowsEnd, 104},
                        {576 + 23, Layout::threeRows, 48 * 2 + 8 + 36 + 16},
                        {323 + 17 + 144 + 24, Layout::threeRows, 156},
                        {323 + 17 + 144 + 23, Layout::fourRows, 48 * 2 + 12 + 72 + 16},
                        {10, Layout::fourRows, 196}};
    for (const auto& r : rows) {
        // These three calls only ask about a width; the bar itself isn't resized. The answers must
        // agree with one another, since a host may use the height to reserve space before the
        // layout is applied.
        EXPECT_EQ(bar.layoutForWidth(r.width), r.layout) << r.width;
        EXPECT_EQ(bar.fittingHeight(r.width), r.height) << r.width;
        EXPECT_EQ(bar.heightForWidth(r.width), r.height) << r.width;
    }
    // From here the layout is really applied, so currentLayout() reports the outcome of a resize
    // and not a prediction.
    bar.resize(10, 196);
    EXPECT_EQ(bar.currentLayout(), Layout::fourRows);
    // Four rows: the slots and the custom buttons sit in two different colour cells.
    auto wells = bar.findChildren<ColorWellView*>();
    int slotsParts = 0, customParts = 0;
    // Wells outside the current layout may still exist as children, so only those visible relative
    // to the bar count. Each comparison adds 0 or 1 to its sum.
    for (auto* w : wells)
        if (w->isVisibleTo(&bar)) {
            slotsParts += w->part() == ColorWellView::Part::pinnedSlots;
            customParts += w->part() == ColorWellView::Part::custom;
        }
    EXPECT_EQ(slotsParts, 1);
    EXPECT_EQ(customParts, 1);
    // Widening again must bring back the single well that holds slots and custom buttons together.
    bar.resize(oneRow, 64);
    EXPECT_EQ(bar.currentLayout(), Layout::oneRowEnd);
    EXPECT_EQ(bar.colorWell()->part(), ColorWellView::Part::all);
}

// In four rows the eight whiteboard tools break after the fourth, and the selection actions share
// the second tool row.
TEST(AnnotationToolbar, whiteboardSplitsItsToolsFourAndFour) {
    qttest::StateFixture f;
    AnnotationToolbar bar(f.make(true), false);
    bar.show();
    // A width of 20 is far below what three rows need, which forces the split.
    bar.resize(20, 200);
    ASSERT_EQ(bar.currentLayout(), Layout::fourRows);
    const auto buttons = bar.toolButtons();
    ASSERT_EQ(buttons.size(), 8);
    const int firstRowY = buttons[0]->mapTo(&bar, QPoint()).y();
    // Compares two truth values: buttons 0 to 3 must have the first button's y, and buttons 4 to 7
    // must not. Positions are mapped to the bar because the buttons may sit in nested cells.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buttons[i]->mapTo(&bar, QPoint()).y() == firstRowY, i < 4) << i;
    EXPECT_EQ(bar.selectionActions()->mapTo(&bar, QPoint()).y(), buttons[4]->mapTo(&bar, QPoint()).y());
}

// The crop button exists only while canRemoveCrop is set. In the balanced layout an equally wide,
// empty placeholder at the front offsets it, so the tools stay in the middle.
TEST(AnnotationToolbar, removeCropOnlyWhileACropIsAppliedWithTheBalancedPlaceholderFirst) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar bar(state, false);
    bar.show();
    // Without a crop neither widget may exist at any width, so the widths run from ample to
    // narrow.
    for (int width : {2000, 1100, 700, 300}) {
        bar.resize(width, 200);
        EXPECT_EQ(bar.removeCropButton(), nullptr) << width;
        EXPECT_EQ(bar.removeCropPlaceholder(), nullptr) << width;
    }
    // Changed after the bar was built and shown: the bar has to react to the state without being
    // rebuilt by its host.
    state->set(state->canRemoveCrop, true);
    const int button = bar.sizeHint().width(); // the balanced one-row width
    bar.resize(button, 80);
    ASSERT_EQ(bar.currentLayout(), Layout::oneRowBalanced);
    ASSERT_NE(bar.removeCropButton(), nullptr);
    ASSERT_NE(bar.removeCropPlaceholder(), nullptr);
    EXPECT_EQ(bar.removeCropPlaceholder()->size(), bar.removeCropButton()->size());
    EXPECT_EQ(bar.removeCropButton()->height(), 48);
    EXPECT_LT(bar.removeCropPlaceholder()->x(), bar.toolButtons().front()->x());
    // The placeholder takes up space only; mouse events have to pass through it.
    EXPECT_TRUE(bar.removeCropPlaceholder()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(bar.removeCropButton()->objectName(), QStringLiteral("toolbar.removeCrop"));
    EXPECT_EQ(bar.removeCropButton()->toolTip(), QStringLiteral("Back to the whole image"));

    // One pixel short: the row without the placeholder comes before two rows.
    const int rc = bar.removeCropButton()->width();
    // Dropping the placeholder frees rc pixels, so the unbalanced single row fits down to button -
    // rc. The resize below goes one pixel under that and reaches two rows, where the button
    // shrinks from 48 to 36.
    bar.resize(button - 1, 80);
    EXPECT_EQ(bar.currentLayout(), Layout::oneRowEnd);
    EXPECT_EQ(bar.removeCropPlaceholder(), nullptr);
    EXPECT_EQ(bar.removeCropButton()->height(), 48);
    bar.resize(button - rc - 1, 120);
    EXPECT_EQ(bar.currentLayout(), Layout::twoRowsBalanced);
    EXPECT_EQ(bar.removeCropButton()->height(), 36);

    // A second bar on the same state, forced to touch size: with four rows the crop button is 44
    // high, not 36.
    AnnotationToolbar touch(state, true);
    touch.show();
    touch.resize(300, 200);
    EXPECT_EQ(touch.currentLayout(), Layout::fourRows);
    EXPECT_EQ(touch.removeCropButton()->height(), 44);
}

// The callback clears canRemoveCrop while the click is still being delivered, so the button has to
// survive its own signal although the toolbar has already let go of it.
TEST(AnnotationToolbar, removeCropCallsTheStateEvenWhenThatRemovesTheButton) {
    qttest::StateFixture f;
    auto state = f.make(false);
    state->set(state->canRemoveCrop, true);
    int calls = 0;
    // The state stores the callback, so capturing a shared pointer would make the state own itself
    // and never be freed. A weak pointer breaks that cycle.
    std::weak_ptr<quillora::editor::AnnotationState> weak = state;
    state->onRemoveCrop = [&calls, weak] {
        ++calls;
        if (auto s = weak.lock()) s->set(s->canRemoveCrop, false); // the canvas clears the crop at once
    };
    AnnotationToolbar bar(state, false);
    bar.resize(1400, 80);
    bar.show();
    QTest::mouseClick(bar.removeCropButton(), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bar.removeCropButton(), nullptr);
    // Runs any pending deleteLater() now, so the second half starts with the first button gone.
    // Without an event loop running, those deletions would otherwise stay queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state->onRemoveCrop = nullptr;
    state->set(state->canRemoveCrop, true);
    bar.removeCropButton()->click(); // no callback: nothing happens
    EXPECT_EQ(calls, 1);
}

TEST(AnnotationToolbar, choosingAToolWritesOnlyTheTool) {
    qttest::StateFixture f;
    auto state = f.make(false);
    // Width, font tier and colour are fixed or noted before the bar exists, so a write by its
    // construction or by the click would show in the checks below.
    state->setCurrentWidth(12);
    state->setCalloutFontTier(quillora::editor::CalloutFontTier::large);
    const auto colour = state->currentColor();
    AnnotationToolbar bar(state, false);
    bar.resize(1400, 80);
    bar.show();
    QTest::mouseClick(bar.toolButton(ToolType::arrow), Qt::LeftButton);
    EXPECT_EQ(state->currentToolType(), ToolType::arrow);
    EXPECT_EQ(state->currentWidth(), 12);
    EXPECT_EQ(state->currentColor(), colour);
    EXPECT_EQ(state->calloutFontTier(), quillora::editor::CalloutFontTier::large);
    EXPECT_TRUE(bar.toolButton(ToolType::arrow)->isChecked());
    EXPECT_FALSE(bar.toolButton(ToolType::pen)->isChecked());
    // Clicking the current tool again keeps it selected and keeps the constraint.
    state->set(state->constrainShape, true);
    // A plain checkable button would switch off on a second click; the current tool must stay
    // checked, and the shape constraint must not be reset.
    QTest::mouseClick(bar.toolButton(ToolType::arrow), Qt::LeftButton);
    EXPECT_TRUE(bar.toolButton(ToolType::arrow)->isChecked());
    EXPECT_TRUE(state->constrainShape());
}

// With a selection, selectionSupportsColor decides; without one, the tool does. So the pen with a
// colourless selection is dimmed, while crop without a selection stays dimmed even though the
// selection flag is true.
TEST(AnnotationToolbar, colourCellDimsWhenNothingTakesColour) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar bar(state, false);
    bar.resize(1400, 80);
    bar.show();
    struct Row {
        ToolType tool;
        bool selection, selectionSupportsColor, applies;
    };
    const Row rows[] = {{ToolType::select, false, false, false}, {ToolType::select, true, true, true},
                        {ToolType::blur, false, false, false},   {ToolType::counter, false, false, true},
                        {ToolType::pen, true, false, false},     {ToolType::crop, false, true, false}};
    for (const auto& r : rows) {
        // All rows share one state, so each sets all three inputs. The tool goes first, so the
        // selection flags hold the row's values whatever choosing a tool does to them.
        state->selectTool(r.tool);
        state->set(state->selectionSupportsColor, r.selectionSupportsColor);
        state->set(state->hasSelection, r.selection);
        EXPECT_EQ(bar.colorApplies(), r.applies);
        QWidget* cell = bar.colorWell()->parentWidget();
        EXPECT_EQ(cell->isEnabled(), r.applies);
        // Dimming has three parts that must change together: disabled, transparent to the mouse,
        // and drawn at 0.3 opacity.
        EXPECT_EQ(cell->testAttribute(Qt::WA_TransparentForMouseEvents), !r.applies);
        EXPECT_DOUBLE_EQ(opacityOf(cell), r.applies ? 1.0 : 0.3);
    }
}

TEST(AnnotationToolbar, imageDetailBadgeWidensThePaddingAndTogglesItsPopover) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar bar(state, false);
    bar.resize(1400, 80);
    const int plain = bar.sizeHint().width();
    EXPECT_EQ(bar.imageDetailBadge(), nullptr);
    state->set(state->previewDetailLimited, true);
    ASSERT_NE(bar.imageDetailBadge(), nullptr);
    // The padding grows from 12 to 56 on both sides, although the badge sits only on the right.
    // The hint therefore rises by 2 * 44 = 88.
    EXPECT_EQ(bar.sizeHint().width(), plain + 2 * (56 - 12));
    EXPECT_EQ(bar.imageDetailBadge()->toolTip(),
              QStringLiteral("Preview detail is limited for this large image. Exports use the original pixels."));
    EXPECT_EQ(bar.imageDetailBadge()->accessibleName(), QStringLiteral("Image detail"));
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1: 1387 leaves 12
    // pixels free in a bar 1400 wide.
    EXPECT_EQ(bar.imageDetailBadge()->geometry().right(), 1400 - 12 - 1);
    // An error text takes precedence over the general notice about limited detail, even though
    // previewDetailLimited is still set.
    state->set(state->imageDetailError, std::optional<std::string>("Could not read every tile"));
    EXPECT_EQ(bar.imageDetailMessage(), QStringLiteral("Could not read every tile"));
    EXPECT_EQ(bar.imageDetailBadge()->accessibleDescription(), QStringLiteral("Could not read every tile"));

    bar.show();
    bar.imageDetailBadge()->click();
    EXPECT_TRUE(bar.showsDetailStatus());
    ASSERT_NE(bar.detailPopover(), nullptr);
    EXPECT_EQ(bar.detailPopover()->findChild<QLabel*>()->text(), QStringLiteral("Could not read every tile"));
    // Closing the popover directly, without the badge, must also reset the toolbar's flag and
    // pointer; otherwise it would go on reporting an open popover.
    bar.detailPopover()->close(); // dismissed from outside
    EXPECT_FALSE(bar.showsDetailStatus());
    EXPECT_EQ(bar.detailPopover(), nullptr);
}

// Without a size from the host the bar follows the display; with one it ignores the display. The
// width cell scales with the control side: 4 * 36 = 144 and 4 * 44 = 176.
TEST(AnnotationToolbar, touchSizeFromTheHostOrTheDisplay) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar follows(state);
    follows.resize(1600, 90);
    follows.show();
    EXPECT_EQ(follows.controlSide(), 36);
    EXPECT_EQ(follows.widthCell()->width(), 144);
    follows.setDisplayTakesTouch(true);
    EXPECT_EQ(follows.controlSide(), 44);
    EXPECT_EQ(follows.widthCell()->width(), 176);
    EXPECT_EQ(follows.colorWell()->slotButtons().front()->size(), QSize(44, 44));
    AnnotationToolbar fixed(state, false);
    fixed.setDisplayTakesTouch(true);
    EXPECT_EQ(fixed.controlSide(), 36);
}

// The toolbar sizes its controls for the screen its window is on: read when it gets a window and
// each time that window changes screens, applied a turn later; a reading that changes nothing
// rebuilds nothing; moved to another window it follows that window only.
TEST(AnnotationToolbar, touchSizeFollowsTheScreenOfItsWindow) {
    qttest::StateFixture f;
    auto state = f.make(false);
    bool screenTakesTouch = true;
    int reads = 0;
    QWidget first;
    first.resize(1600, 140);
    // Owned by its parent widget, first by one window and later by the other. Both windows are
    // declared after the variables the probe captures by reference, so the bar is gone before
    // those are.
    auto* bar = new AnnotationToolbar(state, std::nullopt, &first);
    bar->resize(1600, 140);
    ASSERT_NE(bar->displayTouchReader(), nullptr);
    // Replaces the real screen query with a counter and a switch, so the test runs without touch
    // hardware. It has to be installed before the window is shown, because showing triggers the
    // first reading.
    bar->displayTouchReader()->setProbe([&](const QScreen* screen) {
        ++reads;
        return screen && screenTakesTouch;
    });
    first.show();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(bar->controlSide(), 36) << "written during the show";
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->controlSide() == 44; }, 2000));
    EXPECT_EQ(bar->widthCell()->width(), 176);

    // windowHandle() is null until the native window exists, so it can only be fetched after
    // show().
    QWindow* firstWindow = first.windowHandle();
    ASSERT_NE(firstWindow, nullptr);
    // To a screen without touch, then between two screens without touch.
    screenTakesTouch = false;
    // Emitted by hand with the same screen, as one display is enough for the test; the changed
    // probe answer stands for the new screen.
    Q_EMIT firstWindow->screenChanged(firstWindow->screen());
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->controlSide() == 36; }, 2000));
    // Kept to compare identity: had the row been rebuilt, toolButton() would return a different
    // object.
    QAbstractButton* pen = bar->toolButton(ToolType::pen);
    Q_EMIT firstWindow->screenChanged(firstWindow->screen());
    EXPECT_EQ(reads, 3);
    // Gives a postponed update the chance to run. Without this the pointer check would pass simply
    // because nothing had been applied yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->toolButton(ToolType::pen), pen) << "an unchanged reading rebuilt the row";

    // Into another window: that one's screen changes are followed, the first's no longer.
    QWidget second;
    second.resize(1600, 140);
    bar->setParent(&second);
    second.show();
    // setParent() hides a widget, so it needs its own show() even though the new window is already
    // visible.
    bar->show();
    EXPECT_EQ(bar->displayTouchReader()->observedWindow(), second.windowHandle());
    // A snapshot rather than a fixed number, because moving the bar may itself cause readings.
    // After it, a signal from the old window must add 0 and one from the new window exactly 1.
    const int readsInSecond = reads;
    screenTakesTouch = true;
    Q_EMIT firstWindow->screenChanged(firstWindow->screen());
    EXPECT_EQ(reads, readsInSecond);
    Q_EMIT second.windowHandle()->screenChanged(second.windowHandle()->screen());
    EXPECT_EQ(reads, readsInSecond + 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->controlSide() == 44; }, 2000));

    // A size the host forces has no reader.
    AnnotationToolbar fixed(state, false);
    EXPECT_EQ(fixed.displayTouchReader(), nullptr);
}

// The selection actions button is as large as a tool and follows the last one without a gap, 48
// pixels further on. It stays enabled here with nothing selected by the test.
TEST(AnnotationToolbar, selectionActionsSitAtTheEndOfTheToolStrip) {
    qttest::StateFixture f;
    AnnotationToolbar bar(f.make(false), false);
    bar.resize(1400, 80);
    bar.show();
    auto* actions = bar.selectionActions();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->size(), QSize(48, 48));
    EXPECT_TRUE(actions->isEnabled());
    EXPECT_EQ(actions->x(), bar.toolButtons().back()->x() + 48);
}

// --- pictures ----------------------------------------------------------------------------------

TEST(AnnotationToolbarPicture, backgroundSelectedToolSlotsAndDimmedIcons) {
    qttest::StateFixture f;
    auto state = f.make(false);
    AnnotationToolbar bar(state, false);
    // 1200 is above the 1101 that a single row needs, and 64 is that row's height.
    bar.resize(1200, 64);
    bar.show();
    const QImage image = qttest::render(bar);
    // Opaque dark fill, with the hairline only on the top row.
    EXPECT_EQ(image.pixelColor(3, 40), QColor(30, 30, 32));
    EXPECT_GT(image.pixelColor(3, 0).red(), 30);

    // Converts a widget's area to toolbar coordinates, which are also the coordinates of the
    // rendered image.
    auto regionOf = [&](QWidget* w) { return QRect(w->mapTo(&bar, QPoint()), w->size()); };
    // The selected pen has its 15 % white background; the select tool next to it has none.
    const QRect pen = regionOf(bar.toolButton(ToolType::pen));
    const QRect select = regionOf(bar.toolButton(ToolType::select));
    // 15 % white over the dark fill: 30 + 0.15 * 225 is about 64, and 32 + 0.15 * 223 is about 65.
    // The tolerance of 6 absorbs the rounding.
    const QColor selectedGround(64, 64, 66);
    // The adjustment leaves a 6 by 6 patch near the top left corner of the 48 pixel button, which
    // samples the background rather than the icon.
    EXPECT_GT(qttest::countNear(image, pen.adjusted(2, 2, -40, -40), selectedGround, 6), 10);
    EXPECT_EQ(qttest::countNear(image, select.adjusted(2, 2, -40, -40), selectedGround, 6), 0);
    // The pen's icon is plain white; unselected icons are 60 % white.
    EXPECT_GT(qttest::countNear(image, pen, QColor(255, 255, 255), 10), 10);
    const QRect rect = regionOf(bar.toolButton(ToolType::rect));
    EXPECT_EQ(qttest::countNear(image, rect, QColor(255, 255, 255), 10), 0);
    // 60 % white over the fill: 30 + 0.6 * 225 = 165, and 32 + 0.6 * 223 is about 166.
    EXPECT_GT(qttest::countNear(image, rect, QColor(165, 165, 166), 12), 10);
    // Slot 1 shows the red disc with its white ring (the current colour); slot 2 the blue disc only.
    const auto slotButtons = bar.colorWell()->slotButtons();
    const QRect slot1 = regionOf(slotButtons[0]);
    const QRect slot2 = regionOf(slotButtons[1]);
    EXPECT_GT(qttest::countNear(image, slot1, QColor(255, 59, 48), 10), 200);
    EXPECT_GT(qttest::countNear(image, slot1, QColor(255, 255, 255), 30), 30);
    EXPECT_GT(qttest::countNear(image, slot2, QColor(0, 122, 255), 10), 200);
    EXPECT_EQ(qttest::countNear(image, slot2, QColor(255, 255, 255), 30), 0);

    // Increased contrast makes unselected icons plain white.
    bar.setIncreasedContrast(true);
    const QImage contrast = qttest::render(bar);
    EXPECT_GT(qttest::countNear(contrast, rect, QColor(255, 255, 255), 10), 10);
    // and gives the selected tool a 2 pt white border.
    EXPECT_GT(qttest::countNear(contrast, QRect(pen.left() + 12, pen.top() + 1, 24, 2), QColor(255, 255, 255), 20), 20);
}

TEST(AnnotationToolbarPicture, dimmedColourCellAndFloatingWidthTitle) {
    qttest::StateFixture f;
    auto state = f.make(false);
    // The arrow tool is current, but the selection decides: it supports a width and no colour, so
    // the colour cell dims while the width cell stays in use and gets its arrow title.
    state->selectTool(ToolType::arrow);
    state->set(state->hasSelection, true);
    state->set(state->selectionSupportsWidth, true);
    state->set(state->selectionWidthIsForArrows, true);
    state->set(state->selectedStrokeWidths, std::vector<double>{6});
    AnnotationToolbar bar(state, false);
    bar.resize(1200, 64);
    bar.show();
    const QImage image = qttest::render(bar);
    auto* well = bar.colorWell();
    const QRect slot1(well->slotButtons()[0]->mapTo(&bar, QPoint()), well->slotButtons()[0]->size());
    // The selection takes no colour: the red disc is drawn at 30 % over the dark ground.
    EXPECT_EQ(qttest::countNear(image, slot1, QColor(255, 59, 48), 10), 0);
    // The red disc at 30 % over the fill, by channel: 30 + 0.3 * 225 is about 98, 30 + 0.3 * 29
    // about 39, and 32 + 0.3 * 16 about 37.
    EXPECT_GT(qttest::countNear(image, slot1, QColor(98, 39, 37), 12), 100);
    // "Arrow thickness" floats above the dots, inside the toolbar's own padding.
    QLabel* title = bar.widthCell()->titleLabel();
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isVisibleTo(&bar));
    EXPECT_EQ(title->text(), QStringLiteral("Arrow thickness"));
    // The title is a child of the bar and not of the width cell, so it can be drawn 11 pixels
    // above the cell without being clipped.
    EXPECT_EQ(title->parentWidget(), &bar);
    EXPECT_EQ(title->y(), bar.widthCell()->mapTo(&bar, QPoint()).y() - 11);
    const QRect titleRect = title->geometry();
    EXPECT_GT(qttest::countNear(image, titleRect, QColor(175, 175, 176), 40), 5);
}

// --- copy confirmation -------------------------------------------------------------------------

struct Scheduled {
    // Restore actions in the order they were scheduled. Nothing runs by itself: a test calls an
    // entry to let that delay end.
    std::vector<std::function<void()>> actions;
    // The returned function holds a pointer to this object, so the object must outlive every
    // show() call that uses it. It also checks that each delay is 1.5 seconds.
    ToolbarCopyConfirmation::Scheduler scheduler() {
        return [this](double seconds, std::function<void()> action) {
            EXPECT_DOUBLE_EQ(seconds, 1.5);
            actions.push_back(std::move(action));
        };
    }
};

// Each call builds a new pixmap, so each icon has its own cacheKey(), while copies of one icon
// share it. The tests below rely on that to tell pictures apart.
QIcon plainIcon(QColor color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// While a tick is showing, a second copy must not record that tick as the original, or the last
// restore would leave it there for good. Both restores stay scheduled, but the first finds a later
// record and does nothing.
TEST(ToolbarCopyConfirmation, aSecondCopyKeepsTheFirstOriginalAndOnlyTheLastRestoreActs) {
    qttest::ensureApp();
    QToolBar toolbar;
    QAction* copy = toolbar.addAction(plainIcon(Qt::blue), "Copy");
    copy->setObjectName("copy");
    const qint64 own = copy->icon().cacheKey();
    Scheduled s;
    ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
    const qint64 firstTick = copy->icon().cacheKey();
    EXPECT_NE(firstTick, own);
    ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
    ASSERT_EQ(s.actions.size(), 2u);
    ASSERT_NE(ToolbarCopyConfirmation::attached(copy), nullptr);
    EXPECT_EQ(ToolbarCopyConfirmation::attached(copy)->original.cacheKey(), own);
    s.actions[0](); // the first period ends: the later copy's record is attached, nothing happens
    EXPECT_NE(copy->icon().cacheKey(), own);
    s.actions[1]();
    EXPECT_EQ(copy->icon().cacheKey(), own);
    EXPECT_EQ(ToolbarCopyConfirmation::attached(copy), nullptr);
}

// Four separate cases, each in its own scope with its own toolbar and scheduler, so no record or
// pending action carries over.
TEST(ToolbarCopyConfirmation, hostPictureMissingItemAndGroupedItem) {
    qttest::ensureApp();
    {
        // The host changes the picture meanwhile: the restore keeps it and only detaches.
        QToolBar toolbar;
        QAction* copy = toolbar.addAction(plainIcon(Qt::blue), "Copy");
        copy->setObjectName("copy");
        Scheduled s;
        ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
        // Kept in a variable because its key is compared later. The restore may put the old icon
        // back only if the tick is still showing.
        const QIcon host = plainIcon(Qt::yellow);
        copy->setIcon(host);
        s.actions[0]();
        EXPECT_EQ(copy->icon().cacheKey(), host.cacheKey());
        EXPECT_EQ(ToolbarCopyConfirmation::attached(copy), nullptr);
    }
    {
        // No "copy" item: nothing changes and nothing is announced.
        QToolBar toolbar;
        toolbar.addAction("Download")->setObjectName("download");
        Scheduled s;
        ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
        // An empty list shows that show() returned without even scheduling a restore.
        EXPECT_TRUE(s.actions.empty());
    }
    {
        // Copy kept inside a group (an action with a menu) is found there.
        QToolBar toolbar;
        QAction* group = toolbar.addAction("Share");
        auto* menu = new QMenu(&toolbar);
        group->setMenu(menu);
        QAction* copy = menu->addAction(plainIcon(Qt::blue), "Copy");
        copy->setObjectName("copy");
        const qint64 own = copy->icon().cacheKey();
        Scheduled s;
        ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
        EXPECT_NE(copy->icon().cacheKey(), own);
        s.actions[0]();
        EXPECT_EQ(copy->icon().cacheKey(), own);
    }
    {
        // The item goes away before the delay ends: the pending restore does nothing.
        Scheduled s;
        {
            QToolBar toolbar;
            toolbar.addAction(plainIcon(Qt::blue), "Copy")->setObjectName("copy");
            ToolbarCopyConfirmation::show("copy", &toolbar, s.scheduler());
        }
        // The toolbar and its action are destroyed by now, but the scheduled restore is still
        // held. Running it must notice that the action is gone and not touch it.
        ASSERT_EQ(s.actions.size(), 1u);
        s.actions[0]();
    }
}

} // namespace
