// The selection tool's label magnets, text bubble width handles and copy renumbering, as scripted
// press/drag tables against the canvas: each row is a drag and the geometry it leaves.
#include "ToolFixture.h"

#include "quillora/editor/CalloutAnnotation.h"

namespace quillora::tools::testing {
namespace {

struct EditFixture : ToolFixture {
    std::shared_ptr<CalloutAnnotation> addNote(Rect r, const std::string& text = "Hi") {
        auto note = std::make_shared<CalloutAnnotation>(r.origin, r.size, text, 16, Color::srgb(0.9, 0.1, 0.1),
                                                        std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                        CalloutShape::rounded);
        canvas->appendAnnotation(note);
        return note;
    }
    // A straight arrow drawn out of the note to `end`, its start on the note's edge.
    std::shared_ptr<ArrowAnnotation> addLabelArrow(const std::shared_ptr<CalloutAnnotation>& note, Point end) {
        auto arrow = std::make_shared<ArrowAnnotation>(note->edgeAttachPoint(end), end, std::nullopt, std::nullopt,
                                                       note->color(), 4);
        arrow->setSourceNoteID(note->id());
        canvas->appendAnnotation(arrow);
        return arrow;
    }
    // Presses at `from`, drags through every point of `path` and releases at the last one.
    void dragThrough(Point from, const std::vector<Point>& path, ModifierFlags m = none) {
        canvas->mouseDown(from, m, 1);
        for (Point p : path) canvas->mouseDragged(p, m);
        canvas->mouseUp(path.back());
    }
    bool hasAngularGuideAtX(double x) const {
        for (const auto& g : lastGuides)
            if (g.isAngular && std::abs(g.start.x - x) < 1e-6 && std::abs(g.end.x - x) < 1e-6) return true;
        return false;
    }
    std::vector<AlignmentGuide> lastGuides;
};

// --- label magnets ---------------------------------------------------------------------------------

// The note's centre starts at (160, 130); its arrow ends at (250, 260), 130 points below the
// centre, so the arrow's end x is a target for the note's centre x (tolerance 6, kept up to 10.2).
struct LabelMagnetRow {
    const char* name;
    std::vector<double> dxs; // the drag path, as x offsets from the press
    ModifierFlags modifiers;
    double noteX;            // the bubble's x at the end of the path
    bool vertical;           // the arrow ends up vertical
};

// A failing row names itself in the log.
void PrintTo(const LabelMagnetRow& c, std::ostream* os) { *os << c.name; }

class LabelMagnetTable : public EditFixture, public ::testing::WithParamInterface<LabelMagnetRow> {};

TEST_P(LabelMagnetTable, NoteCentreLinesUpWithItsArrowEnd) {
    const auto& row = GetParam();
    snapping->setEnabled(true);
    auto note = addNote({100, 100, 120, 60});
    auto arrow = addLabelArrow(note, {250, 260});
    click({160, 130});
    ASSERT_EQ(canvas->selectedAnnotation(), note);
    const size_t before = undoDepth();
    canvas->mouseDown({160, 130}, none, 1); // Command at a press would toggle the selection instead
    for (double dx : row.dxs) canvas->mouseDragged({160 + dx, 130}, row.modifiers);
    lastGuides = canvas->alignmentGuides();
    canvas->mouseUp({160 + row.dxs.back(), 130});
    EXPECT_NEAR(note->bubbleOrigin.x, row.noteX, 1e-9);
    EXPECT_NEAR(note->bubbleOrigin.y, 100, 1e-9);
    EXPECT_EQ(std::abs(arrow->startPoint().x - arrow->endPoint().x) < 1e-6, row.vertical)
        << "start " << arrow->startPoint().x << " end " << arrow->endPoint().x;
    EXPECT_EQ(hasAngularGuideAtX(250), row.vertical) << "an angular guide runs along an aligned arrow";
    EXPECT_EQ(arrow->endPoint(), Point(250, 260)) << "the arrow's end stays";
    EXPECT_NEAR(arrow->startPoint().y, note->bubbleRect().maxY(), 1e-4) << "the start stays on the bubble's edge";
    EXPECT_EQ(undoDepth(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LabelMagnetTable,
    ::testing::Values(LabelMagnetRow{"WithinToleranceSnaps", {40, 86}, none, 190, true},
                      LabelMagnetRow{"ExactlyAtToleranceSnaps", {40, 84}, none, 190, true},
                      LabelMagnetRow{"BeyondToleranceStaysFree", {40, 83}, none, 183, false},
                      LabelMagnetRow{"LockHoldsWithinLeaveDistance", {86, 81}, none, 190, true},
                      LabelMagnetRow{"LockLetsGoBeyondLeaveDistance", {86, 78}, none, 178, false},
                      LabelMagnetRow{"CommandSuspendsSnapping", {40, 86}, command, 186, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditFixture, ArrowEndBesideTheNoteServesTheVerticalMagnet) {
    snapping->setEnabled(true);
    auto note = addNote({100, 100, 120, 60}); // centre (160, 130)
    auto arrow = addLabelArrow(note, {400, 140}); // 240 to the right: a target for the centre y
    click({160, 130});
    drag({160, 130}, {160, 126}, none, 1); // centre y 126: 14 from the end's y, too far
    EXPECT_NEAR(note->bubbleOrigin.y, 96, 1e-9);
    drag({160, 126}, {160, 131}, none, 1); // centre y 131, 9 from 140: still too far
    drag({160, 131}, {160, 135}, none, 1); // centre y 135: 5 from 140, snaps
    EXPECT_NEAR(note->bubbleRect().midY(), 140, 1e-9);
    EXPECT_NEAR(arrow->startPoint().y, 140, 1e-6) << "the arrow is horizontal";
}

TEST_F(EditFixture, LabelMagnetsIgnoreCurvedArrowsAndGroupMoves) {
    snapping->setEnabled(true);
    auto note = addNote({100, 100, 120, 60});
    auto curved = std::make_shared<ArrowAnnotation>(note->edgeAttachPoint({250, 260}), Point{250, 260},
                                                    Point{300, 200}, std::nullopt, note->color(), 4);
    curved->setSourceNoteID(note->id());
    canvas->appendAnnotation(curved);
    click({160, 130});
    drag({160, 130}, {246, 130});
    EXPECT_NEAR(note->bubbleOrigin.x, 186, 1e-9) << "a curved arrow is no magnet";
}

TEST_F(EditFixture, AReleaseWithoutMovementOnALabelNoteRecordsNothing) {
    snapping->setEnabled(true);
    auto note = addNote({100, 100, 120, 60});
    addLabelArrow(note, {160, 260}); // already aligned: the centre x equals the end's x
    click({160, 130});
    const size_t before = undoDepth();
    click({160, 130});
    EXPECT_EQ(undoDepth(), before);
}

// --- text bubble width handles -------------------------------------------------------------------

// The note spans x 100...220; its width handles sit 2 points outside the edges at mid height, x 98
// and 222 (a pointer press takes the edge to the pointer: a press on the edge itself moves nothing). Rows give y as the offset from the bubble's mid height (its text sets the height). The
// connect button sits 16 points right of the bubble, 14 from the right handle: out of reach.
struct TextEdgeRow {
    const char* name;
    Point press;
    std::vector<Point> path;
    ModifierFlags modifiers;
    double minX, width;
    size_t undoSteps;
};

// A failing row names itself in the log.
void PrintTo(const TextEdgeRow& c, std::ostream* os) { *os << c.name; }

class TextEdgeTable : public EditFixture, public ::testing::WithParamInterface<TextEdgeRow> {};

TEST_P(TextEdgeTable, WidthFollowsTheDraggedEdge) {
    const auto& row = GetParam();
    auto note = addNote({100, 100, 120, 60}, "A note whose text wraps over several lines when narrow");
    click({160, 130});
    ASSERT_EQ(canvas->selectedAnnotation(), note);
    note->fitHeightToText();
    const double mid = note->bubbleRect().midY();
    std::vector<Point> path;
    for (Point p : row.path) path.push_back({p.x, p.y + mid});
    const size_t before = undoDepth();
    dragThrough({row.press.x, row.press.y + mid}, path, row.modifiers);
    EXPECT_NEAR(note->bubbleOrigin.x, row.minX, 1e-9);
    EXPECT_NEAR(note->bubbleSize.width, row.width, 1e-9);
    EXPECT_EQ(undoDepth(), before + row.undoSteps);
    auto fitted = std::static_pointer_cast<CalloutAnnotation>(note->copy());
    fitted->fitHeightToText();
    EXPECT_EQ(note->bubbleSize.height, fitted->bubbleSize.height) << "the height follows the text";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TextEdgeTable,
    ::testing::Values(TextEdgeRow{"RightEdgeWidens", {220, 0}, {{240, 0}, {260, 5}}, none, 100, 160, 1},
                      TextEdgeRow{"LeftEdgeWidensLeftwards", {100, 0}, {{90, 0}, {80, 10}}, none, 80, 140, 1},
                      TextEdgeRow{"OptionWidensBothSides", {220, 0}, {{240, 0}}, option, 80, 160, 1},
                      TextEdgeRow{"NeverBelowSixtyPoints", {220, 0}, {{170, 0}, {150, 0}}, none, 100, 70, 1},
                      TextEdgeRow{"TooNarrowAtOnceChangesNothing", {220, 0}, {{140, 0}}, none, 100, 120, 0},
                      TextEdgeRow{"PressOnTheHandleCentreMovesTheEdgeThere", {222, 0}, {{222, 20}}, none, 100, 122, 1},
                      TextEdgeRow{"DraggedOutAndBackLeavesNoStep", {220, 0}, {{250, 0}, {220, 20}}, none, 100, 120, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditFixture, WidthHandleSnapsToANeighbourEdge) {
    snapping->setEnabled(true);
    auto other = std::make_shared<RectAnnotation>(Point{300, 300}, Size{100, 100}, Color::black(), 0, 0, std::nullopt);
    canvas->appendAnnotation(other);
    auto note = addNote({100, 100, 120, 60});
    click({160, 130});
    canvas->mouseDown({222, 130}, none, 1);
    canvas->mouseDragged({297, 130}, none); // 3 points short of the rectangle's left edge at x 300
    EXPECT_NEAR(note->bubbleRect().maxX(), 300, 1e-9);
    ASSERT_FALSE(canvas->alignmentGuides().empty());
    EXPECT_EQ(canvas->alignmentGuides().front().start.x, 300);
    canvas->mouseUp({297, 130});
    EXPECT_TRUE(canvas->alignmentGuides().empty());
}

TEST_F(EditFixture, TouchPressBesideTheEdgeDragsWithoutAJump) {
    auto note = addNote({100, 100, 120, 60});
    click({160, 130});
    canvas->touchBegan({90, 130}, none); // 8 points beside the left handle at (98, 130)
    canvas->touchMoved({70, 130}, none);
    canvas->touchMoved({50, 130}, none);
    canvas->touchEnded({50, 130});
    EXPECT_NEAR(note->bubbleOrigin.x, 60, 1e-9) << "the edge moved by the finger's 40 points, not to the finger";
    EXPECT_NEAR(note->bubbleSize.width, 160, 1e-9);
}

// --- copies are numbered -------------------------------------------------------------------------

TEST_F(EditFixture, OptionCopiesOfCountersAreRenumberedInListOrder) {
    auto first = std::make_shared<CounterAnnotation>(Point{100, 100}, 1, Color::black(), 0, 14);
    auto second = std::make_shared<CounterAnnotation>(Point{300, 100}, 2, Color::black(), 0, 14);
    canvas->appendAnnotation(first);
    canvas->appendAnnotation(second);
    click({100, 100});
    const size_t before = undoDepth();
    canvas->mouseDown({100, 100}, option, 1);
    canvas->mouseDragged({100, 200}, option);
    canvas->mouseUp({100, 200});
    ASSERT_EQ(canvas->annotations().size(), 3u);
    auto copy = last<CounterAnnotation>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(first->number, 1);
    EXPECT_EQ(second->number, 2);
    EXPECT_EQ(copy->number, 3);
    EXPECT_EQ(copy->center, Point(100, 200));
    EXPECT_EQ(undoDepth(), before + 1);
    canvas->undo();
    EXPECT_EQ(canvas->annotations().size(), 2u) << "one undo step removes the copy";
}

TEST_F(EditFixture, OptionShiftCopyMovesAlongOneAxisWithAStraightGuide) {
    snapping->setEnabled(true);
    auto a = std::make_shared<RectAnnotation>(Point{100, 100}, Size{100, 100}, Color::black(), 4, 0, Color::white());
    canvas->appendAnnotation(a);
    click({150, 150});
    const ModifierFlags both = option.with(ModifierFlags::shift);
    canvas->mouseDown({150, 150}, both, 1);
    canvas->mouseDragged({190, 160}, both);
    canvas->mouseDragged({230, 190}, both);
    ASSERT_EQ(canvas->alignmentGuides().size(), 1u);
    EXPECT_FALSE(canvas->alignmentGuides().front().isAngular);
    canvas->mouseUp({230, 190});
    auto copy = last<RectAnnotation>();
    EXPECT_EQ(copy->origin, Point(180, 100)) << "the copy moves along x only";
    EXPECT_EQ(a->origin, Point(100, 100));
}

// --- what a release finishes --------------------------------------------------------------------------

TEST_F(EditFixture, ATailDroppedBackIntoItsBubbleIsRemoved) {
    auto note = addNote({100, 100, 120, 60});
    note->tailTargets = {Point{400, 300}, Point{60, 300}};
    click({160, 130});
    ASSERT_EQ(canvas->selectedAnnotation(), note);
    const size_t before = undoDepth();
    dragThrough({400, 300}, {{350, 250}, {200, 160}, {170, 140}});
    ASSERT_EQ(note->tailTargets.size(), 1u) << "the tail dropped into the bubble is gone";
    EXPECT_EQ(note->tailTargets.front(), Point(60, 300));
    EXPECT_EQ(note->shape, CalloutShape::rounded);
    EXPECT_EQ(undoDepth(), before + 1);
    // The last tail dropped back leaves a plain note.
    dragThrough({60, 300}, {{100, 200}, {150, 130}});
    EXPECT_TRUE(note->tailTargets.empty());
    EXPECT_EQ(note->shape, CalloutShape::note);
    canvas->undo();
    auto restored = as<CalloutAnnotation>(canvas->annotations().front());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->tailTargets.size(), 1u) << "undo brings the tail back";
    EXPECT_EQ(restored->shape, CalloutShape::rounded);
}

TEST_F(EditFixture, ACounterResizedWithTheSelectionToolSetsTheNextCountersSize) {
    auto counter = std::make_shared<CounterAnnotation>(Point{300, 300}, 1, Color::black(), 0, 14);
    canvas->appendAnnotation(counter);
    click({300, 300});
    ASSERT_EQ(canvas->selectedAnnotation(), counter);
    drag({314, 314}, {340, 340});
    ASSERT_GT(counter->radius, 20) << "the corner handle made the counter larger";
    EXPECT_DOUBLE_EQ(canvas->nextCounterRadius(), counter->radius);
    state->selectTool(ToolType::counter);
    click({600, 500});
    auto next = last<CounterAnnotation>();
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->radius, counter->radius);
}

TEST_F(EditFixture, AnArrowStartDroppedOnANoteShowsTheNewConnection) {
    auto note = addNote({100, 100, 120, 60});
    auto arrow = std::make_shared<ArrowAnnotation>(Point{400, 400}, Point{600, 400}, std::nullopt, std::nullopt,
                                                   Color::black(), 4);
    canvas->appendAnnotation(arrow);
    click({500, 400});
    ASSERT_EQ(canvas->selectedAnnotation(), arrow);
    const size_t before = undoDepth();
    dragThrough({400, 400}, {{300, 300}, {200, 180}, {160, 140}});
    EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id()));
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_EQ(canvas->confirmedConnectionID(), std::optional<Uuid>(note->id())) << "the note flashes";
    clock->advance(0.25);
    EXPECT_FALSE(canvas->confirmedConnectionID());
}

} // namespace
} // namespace quillora::tools::testing
