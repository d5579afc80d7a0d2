/*
 * Checks the callout inspector in three layers: the plain state, the widgets built from it, and
 * the pixels they paint. A callout enters through syncFromCallout, which sets tier, mode,
 * alignment and the extra callout button; sizes and views follow from that state, so the sync
 * comes before measuring or building a view. Presses go the other way, out through three
 * callbacks, and a button's look changes only once the state has been synced again.
 */
#include "QtTestSupport.h"
#include "quillora/editorcontrols/CalloutInspector.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::CalloutAnnotation;
using quillora::editor::CalloutFontTier;
using quillora::editor::CalloutShape;
using quillora::editor::NoteAlignment;

namespace {

// Tail i points at (10 × i, 200), so tails = 2 gives (0, 200) and (10, 200), and 0 gives an empty
// list. The cases vary the number of tails, not their positions.
CalloutAnnotation note(double fontSize, CalloutShape shape, int tails,
                       NoteAlignment alignment = NoteAlignment::left) {
    std::vector<quillora::editor::Point> targets;
    for (int i = 0; i < tails; ++i) targets.push_back({double(10 * i), 200});
    CalloutAnnotation n({10, 10}, {120, 40}, "Note", fontSize, quillora::editor::Color::srgb(1, 0.8, 0), std::nullopt,
                        targets, quillora::editor::TailStyle::straight, shape);
    n.textAlignment = alignment;
    return n;
}

// The rows fit tiers at 14, 18 and 24, whose midpoints are 16 and 21. At 16 both neighbours are 2
// away and small wins; at 21 medium wins over large; 21.01 is already nearer to 24. Sizes beyond
// the range, 10 and 30, go to the end tiers.
TEST(CalloutInspectorState, syncPicksTheNearestTierTiesGoingSmaller) {
    const std::pair<double, CalloutFontTier> rows[] = {{16, CalloutFontTier::small},  {21, CalloutFontTier::medium},
                                                       {10, CalloutFontTier::small},  {30, CalloutFontTier::large},
                                                       {18, CalloutFontTier::medium}, {21.01, CalloutFontTier::large}};
    for (const auto& [size, tier] : rows) {
        CalloutInspectorState state;
        state.syncFromCallout(note(size, CalloutShape::note, 0));
        EXPECT_EQ(state.fontTier(), tier) << size;
    }
}

TEST(CalloutInspectorState, modeLegacyButtonAndSize) {
    struct Row {
        CalloutShape shape;
        int tails;
        CalloutMode mode;
        bool legacy;
        QSizeF oneRow;
    };
    // A rounded shape counts as a bubble only with tails; without any it reports note mode. The
    // extra button appears in the rows that have a tail, whatever the shape, and widens the bar by
    // 58, from 354 to 412.
    const Row rows[] = {{CalloutShape::note, 1, CalloutMode::note, true, {412, 44}},
                        {CalloutShape::rounded, 0, CalloutMode::note, false, {354, 44}},
                        {CalloutShape::rounded, 2, CalloutMode::bubble, true, {412, 44}},
                        {CalloutShape::plainLabel, 1, CalloutMode::text, true, {412, 44}}};
    for (const auto& r : rows) {
        CalloutInspectorState state;
        state.syncFromCallout(note(18, r.shape, r.tails, NoteAlignment::center));
        EXPECT_EQ(state.mode(), r.mode);
        EXPECT_EQ(state.showsLegacyCallout(), r.legacy);
        EXPECT_EQ(state.alignment(), NoteAlignment::center);
        EXPECT_EQ(state.preferredSize(), r.oneRow);
    }
}

TEST(CalloutInspectorState, rowThresholdsAndQuietRepeats) {
    struct Row {
        bool legacy;
        double width;
        bool twoRows;
        QSizeF size;
    };
    // One row holds the sizes, a 1 pt separator, the modes, another separator and the alignments:
    // 132 + 1 + 146 + 1 + 132 = 412, or 354 when the modes take 88. Exactly that width still fits;
    // 0.1 less wraps. Wrapped, the bar is as wide as its first row, 132 + 1 + 146 = 279 or 221,
    // and 44 + 1 + 44 = 89 high.
    const Row rows[] = {{true, 412, false, {412, 44}},
                        {true, 411.9, true, {279, 89}},
                        {false, 354, false, {354, 44}},
                        {false, 353.9, true, {221, 89}},
                        {false, 0, true, {221, 89}}};
    for (const auto& r : rows) {
        CalloutInspectorState state;
        // The flag is set first because it decides which width, 412 or 354, updateRows compares
        // with.
        state.setShowsLegacyCallout(r.legacy);
        state.updateRows(r.width);
        EXPECT_EQ(state.usesTwoRows(), r.twoRows) << r.width;
        EXPECT_EQ(state.preferredSize(), r.size) << r.width;
    }
    CalloutInspectorState state;
    QSignalSpy spy(&state, &CalloutInspectorState::changed);
    // The signal must follow a flip between one and two rows, not a new width. A fresh state has
    // no extra button, so 500 and 400 both clear 354 and stay silent; 300 flips to two rows and
    // 200 leaves it there, which makes one signal.
    state.updateRows(500);
    state.updateRows(400);
    EXPECT_EQ(spy.count(), 0);
    state.updateRows(300);
    state.updateRows(200);
    EXPECT_EQ(spy.count(), 1);
}

struct Calls {
    std::vector<CalloutFontTier> tiers;
    std::vector<CalloutMode> modes;
    std::vector<NoteAlignment> alignments;
};

// The callbacks hold calls by reference, so it has to outlive the container. The caller declares
// calls before the parent widget, which is then destroyed first and takes the container with it.
CalloutInspectorContainer* makeContainer(CalloutInspectorState& state, Calls& calls, QWidget* parent) {
    return new CalloutInspectorContainer(
        &state, [&calls](CalloutFontTier t) { calls.tiers.push_back(t); },
        [&calls](CalloutMode m) { calls.modes.push_back(m); },
        [&calls](NoteAlignment a) { calls.alignments.push_back(a); }, parent);
}

TEST(CalloutInspectorView, buttonsPressesAndAccessibility) {
    qttest::ensureApp();
    CalloutInspectorState state;
    state.syncFromCallout(note(14, CalloutShape::note, 1, NoteAlignment::right));
    Calls calls;
    QWidget overlay;
    auto* container = makeContainer(state, calls, &overlay);
    EXPECT_TRUE(container->isHidden());
    container->setGeometry(QRect(QPoint(5, 5), state.preferredSize().toSize()));
    container->show();
    overlay.show();
    CalloutInspectorView* view = container->hostingView();
    EXPECT_EQ(view->geometry(), container->rect());

    struct Row {
        const char* id;
        const char* help;
        int width;
        bool selected;
        HorizontalEdges edges;
    };
    // Edges mark the two ends of the bar: the first size button is leading, the last alignment
    // button trailing, and those between have 0. The selected column follows from the synced note:
    // size 14 is small, and a note shape stays in note mode even with a tail.
    const Row rows[] = {{"inspector.size.small", "Text size: small", 44, true, int(HorizontalEdge::leading)},
                        {"inspector.size.medium", "Text size: medium", 44, false, 0},
                        {"inspector.size.large", "Text size: large", 44, false, 0},
                        {"inspector.mode.bubble", "Callout", 58, false, 0},
                        {"inspector.mode.note", "Note", 44, true, 0},
                        {"inspector.mode.text", "Text", 44, false, 0},
                        {"inspector.align.left", "Align left", 44, false, 0},
                        {"inspector.align.center", "Align centre", 44, false, 0},
                        {"inspector.align.right", "Align right", 44, true, int(HorizontalEdge::trailing)}};
    ASSERT_EQ(view->buttons().size(), 9);
    for (const auto& r : rows) {
        StyledButton* b = view->button(QString::fromUtf8(r.id));
        ASSERT_NE(b, nullptr) << r.id;
        EXPECT_EQ(b->toolTip(), QString::fromUtf8(r.help)) << r.id;
        EXPECT_EQ(b->accessibleName(), QString::fromUtf8(r.help)) << r.id;
        EXPECT_EQ(b->size(), QSize(r.width, 44)) << r.id;
        EXPECT_EQ(b->selectedLook(), r.selected) << r.id;
        EXPECT_EQ(b->isChecked(), r.selected) << r.id;
        EXPECT_EQ(b->edges(), r.edges) << r.id;
    }
    // Already selected size or mode: no callback. Alignment always reports.
    QTest::mouseClick(view->button("inspector.size.small"), Qt::LeftButton);
    QTest::mouseClick(view->button("inspector.mode.note"), Qt::LeftButton);
    QTest::mouseClick(view->button("inspector.align.right"), Qt::LeftButton);
    EXPECT_TRUE(calls.tiers.empty());
    EXPECT_TRUE(calls.modes.empty());
    EXPECT_EQ(calls.alignments, std::vector<NoteAlignment>{NoteAlignment::right});
    EXPECT_TRUE(view->button("inspector.size.small")->isChecked()); // the look follows the state
    // The callbacks here record the press without syncing the state, so fontTier stays small and
    // the large button may not keep the check that a click gives a checkable button.
    QTest::mouseClick(view->button("inspector.size.large"), Qt::LeftButton);
    QTest::mouseClick(view->button("inspector.mode.bubble"), Qt::LeftButton);
    EXPECT_EQ(calls.tiers, std::vector<CalloutFontTier>{CalloutFontTier::large});
    EXPECT_EQ(calls.modes, std::vector<CalloutMode>{CalloutMode::bubble});
    EXPECT_FALSE(view->button("inspector.size.large")->isChecked()); // until the canvas syncs
}

TEST(CalloutInspectorView, aPressThatResyncsTheStateRebuildsSafely) {
    qttest::ensureApp();
    CalloutInspectorState state;
    state.syncFromCallout(note(18, CalloutShape::note, 1));
    // The size callback syncs the state while the click is still being handled, so the view
    // rebuilds from inside its own button's press, and the pressed button must survive until that
    // handler returns. The other two callbacks are empty, which the container has to accept.
    CalloutInspectorContainer container(
        &state, [&state](CalloutFontTier) { state.syncFromCallout(note(24, CalloutShape::note, 1)); }, {}, {});
    container.setGeometry(QRect(QPoint(), state.preferredSize().toSize()));
    container.show();
    QTest::mouseClick(container.hostingView()->button("inspector.size.large"), Qt::LeftButton);
    EXPECT_EQ(state.fontTier(), CalloutFontTier::large);
    // The button is looked up again instead of kept from before the click, as the rebuild may have
    // replaced it.
    EXPECT_TRUE(container.hostingView()->button("inspector.size.large")->selectedLook());
}

TEST(CalloutInspectorView, twoRowLayoutPlacesAlignmentBelow) {
    qttest::ensureApp();
    CalloutInspectorState state;
    state.syncFromCallout(note(18, CalloutShape::rounded, 0));
    state.updateRows(300);
    CalloutInspectorView view(&state, {}, {}, {});
    EXPECT_EQ(view.size(), QSize(221, 89));
    EXPECT_EQ(view.button("inspector.mode.bubble"), nullptr);
    EXPECT_EQ(view.button("inspector.size.small")->y(), 0);
    EXPECT_EQ(view.button("inspector.align.left")->y(), 45);
    // The first row (3 × 44 + 1 + 2 × 44 = 221) fills the bar; the alignment row is centred.
    EXPECT_EQ(view.button("inspector.size.small")->x(), 0);
    // (221 − 132) / 2 is 44.5, which qRound takes to 45.
    EXPECT_EQ(view.button("inspector.align.left")->x(), qRound((221 - 132) / 2.0));
}

TEST(CalloutInspectorPicture, accentOnSelectedButtonsAndSeparators) {
    qttest::ensureApp();
    CalloutInspectorState state;
    state.syncFromCallout(note(14, CalloutShape::note, 1));
    CalloutInspectorView view(&state, {}, {}, {});
    ASSERT_EQ(view.size(), QSize(412, 44));
    const QImage image = qttest::render(view);
    const QColor accent = accentColor();
    auto region = [&](const char* id) { return view.button(id)->geometry(); };
    // The selected "S" and "Note" carry the accent fill, inset 3 pt (leading edge) and 2 pt.
    EXPECT_GT(qttest::countNear(image, region("inspector.size.small"), accent, 8), 800);
    EXPECT_NE(image.pixelColor(2, 22), accent);
    EXPECT_EQ(image.pixelColor(4, 22), accent);
    EXPECT_GT(qttest::countNear(image, region("inspector.mode.note"), accent, 8), 800);
    EXPECT_EQ(qttest::countNear(image, region("inspector.size.medium"), accent, 8), 0);
    EXPECT_EQ(qttest::countNear(image, region("inspector.mode.bubble"), accent, 8), 0);
    // The "S" label is white on the accent.
    EXPECT_GT(qttest::countNear(image, region("inspector.size.small"), QColor(255, 255, 255), 40), 5);
    // Separators: a 1 pt column 18 pt high after the size group, none at the bar's top and bottom.
    const int sepX = 3 * 44;
    // An 18 pt line centred in 44 runs from y 13 to 31. In the same column y 4 therefore shows
    // bare ground and y 22 the line, and the difference between them proves the separator.
    const QColor ground = image.pixelColor(sepX, 4);
    const QColor line = image.pixelColor(sepX, 22);
    EXPECT_GT(line.red(), ground.red());
    // The chrome fills the bar with the dark material.
    EXPECT_GT(image.pixelColor(200, 22).alpha(), 230);
}

} // namespace
