// Scripted gestures through the canvas controller with the full tools: what each gesture leaves
// in the annotation list, the undo stack and the selection.
#include "ToolFixture.h"

#include "quillora/editor/CalloutAnnotation.h"

namespace quillora::tools::testing {
namespace {

struct GestureCase {
    const char* name;
    ToolType tool;
    Point from, to;
    ModifierFlags modifiers;
    size_t annotations;
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const GestureCase& c, std::ostream* os) { *os << c.name; }

class GestureTable : public ToolFixture, public ::testing::WithParamInterface<GestureCase> {};

// Gestures that end without a change keep no undo step: the canvas drops the step of an
// unchanged gesture when it closes the gesture's transaction. Blur, spotlight and highlighter
// presses are the exception: their press records a step that stays.
TEST_P(GestureTable, GestureLeavesRecordsAndUndoSteps) {
    const auto& c = GetParam();
    state->selectTool(c.tool);
    drag(c.from, c.to, c.modifiers);
    EXPECT_EQ(canvas->annotations().size(), c.annotations) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, GestureTable,
    ::testing::Values(
        GestureCase{"pen stroke", ToolType::pen, {100, 100}, {200, 160}, none, 1, 1},
        GestureCase{"rectangle", ToolType::rect, {100, 100}, {300, 200}, none, 1, 1},
        GestureCase{"rectangle click removed again", ToolType::rect, {100, 100}, {100, 100}, none, 0, 0},
        GestureCase{"thin rectangle kept", ToolType::rect, {100, 100}, {200, 103}, none, 1, 1},
        GestureCase{"ellipse", ToolType::ellipse, {100, 100}, {300, 200}, none, 1, 1},
        GestureCase{"arrow", ToolType::arrow, {100, 100}, {300, 200}, none, 1, 1},
        GestureCase{"arrow of 4 points discarded", ToolType::arrow, {100, 100}, {104, 100}, none, 0, 0},
        GestureCase{"arrow of 5 points added", ToolType::arrow, {100, 100}, {105, 100}, none, 1, 1},
        GestureCase{"counter press adds", ToolType::counter, {100, 100}, {100, 100}, none, 1, 1},
        GestureCase{"spotlight", ToolType::spotlight, {100, 100}, {300, 200}, none, 1, 1},
        GestureCase{"spotlight 6x4 makes nothing", ToolType::spotlight, {100, 100}, {106, 104}, none, 0, 1},
        GestureCase{"spotlight 6x6", ToolType::spotlight, {100, 100}, {106, 106}, none, 1, 1},
        GestureCase{"blur", ToolType::blur, {100, 100}, {300, 200}, none, 1, 1},
        GestureCase{"blur 6x4 makes nothing", ToolType::blur, {100, 100}, {106, 104}, none, 0, 1},
        GestureCase{"blur click makes nothing", ToolType::blur, {100, 100}, {100, 100}, none, 0, 1},
        GestureCase{"highlighter freehand off text", ToolType::highlight, {100, 100}, {300, 110}, none, 1, 1},
        GestureCase{"crop records no undo", ToolType::crop, {100, 100}, {300, 200}, none, 0, 0}));

TEST_F(ToolFixture, HighlighterClickRemovesItsStrokeAndKeepsThePressStep) {
    state->selectTool(ToolType::highlight);
    click({100, 100});
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_EQ(undoDepth(), 1u);
}

// With something selected the click is held as pending and never reaches the tool: no stroke, no
// step; a drag past the threshold replays the press and reaches the tool's release.
TEST_F(ToolFixture, HighlighterPendingClickAndReplayedDrag) {
    auto rect = std::make_shared<RectAnnotation>(Point{500, 500}, Size{50, 50}, Color::black(), 4, 0, std::nullopt);
    canvas->appendAnnotation(rect);
    state->selectTool(ToolType::highlight);
    canvas->selectAnnotation(rect);
    click({100, 100});
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_FALSE(canvas->selectedAnnotation());
    canvas->selectAnnotation(rect);
    drag({100, 100}, {300, 110});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    auto stroke = last<HighlightStrokeAnnotation>();
    ASSERT_TRUE(stroke);
    EXPECT_EQ(stroke->points.front(), Point(100, 100)) << "the stroke starts at the press";
}

TEST_F(ToolFixture, RectangleWithShiftIsASquareReachingUpFromTheAnchor) {
    state->selectTool(ToolType::rect);
    drag({100, 100}, {130, 90}, shift);
    auto rect = last<RectAnnotation>();
    ASSERT_TRUE(rect);
    EXPECT_EQ(Rect(rect->origin, rect->size).standardized(), Rect(100, 70, 30, 30));
    EXPECT_EQ(rect->cornerRadius, 4);
}

TEST_F(ToolFixture, ShapeRemovalThresholdFollowsMagnification) {
    state->selectTool(ToolType::ellipse);
    canvas->setViewport(0.5, Rect(0, 0, 2000, 1600));
    drag({100, 100}, {108, 108});
    EXPECT_TRUE(canvas->annotations().empty()) << "8 canvas points are 4 screen points at 0.5";
    drag({100, 100}, {111, 111});
    EXPECT_EQ(canvas->annotations().size(), 1u);
}

TEST_F(ToolFixture, PenShiftLocksTheAxisAtTheLastPointAndReleasingShiftFreezes) {
    state->selectTool(ToolType::pen);
    canvas->mouseDown({100, 100}, none, 1);
    canvas->mouseDragged({120, 110}, none);
    canvas->mouseDragged({123, 113}, shift); // a tie locks horizontally
    canvas->mouseDragged({160, 140}, shift);
    canvas->mouseDragged({170, 190}, none); // Shift released: frozen
    canvas->mouseUp({200, 200});
    auto pen = last<PenAnnotation>();
    ASSERT_TRUE(pen);
    std::vector<Point> expected{{100, 100}, {120, 110}, {123, 110}, {160, 110}};
    EXPECT_EQ(pen->points(), expected);
}

TEST_F(ToolFixture, PenClickGivesTwoEqualPoints) {
    state->selectTool(ToolType::pen);
    click({50, 60});
    auto pen = last<PenAnnotation>();
    ASSERT_TRUE(pen);
    EXPECT_EQ(pen->points(), (std::vector<Point>{{50, 60}, {50, 60}}));
}

TEST_F(ToolFixture, ArrowWithShiftSnapsToFortyFiveDegrees) {
    state->selectTool(ToolType::arrow);
    drag({100, 100}, {200, 140}, shift);
    auto arrow = last<ArrowAnnotation>();
    ASSERT_TRUE(arrow);
    EXPECT_NEAR(arrow->endPoint().y, 100, 1e-9);
    EXPECT_NEAR(arrow->endPoint().x, 100 + std::hypot(100, 40), 1e-9);
    EXPECT_FALSE(canvas->connectionPreview());
}

// Option over a note with the arrow tool detaches the arrow; it does not move the note.
TEST_F(ToolFixture, ArrowFromANoteAttachesAndDetachesWithOption) {
    auto note = std::make_shared<CalloutAnnotation>(Point{100, 100}, Size{120, 60}, "Hi", 16, Color::srgb(0.2, 0.4, 0.9),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    state->selectTool(ToolType::arrow);
    drag({150, 130}, {400, 130});
    auto arrow = last<ArrowAnnotation>();
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->sourceNoteID(), note->id());
    EXPECT_EQ(arrow->color(), note->color());
    EXPECT_NEAR(arrow->startPoint().x, 220, 1e-4) << "the start leaves the bubble's edge";

    drag({150, 130}, {400, 300}, option);
    auto free = last<ArrowAnnotation>();
    ASSERT_TRUE(free);
    EXPECT_FALSE(free->sourceNoteID());
    EXPECT_EQ(free->startPoint(), Point(150, 130));
}

TEST_F(ToolFixture, ArrowEndingInsideItsOwnNoteIsDiscarded) {
    auto note = std::make_shared<CalloutAnnotation>(Point{100, 100}, Size{300, 60}, "Hi", 16, Color::black(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    state->selectTool(ToolType::arrow);
    drag({110, 110}, {380, 150});
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(ToolFixture, CountersNumberOnAndGrabWithinReach) {
    state->selectTool(ToolType::counter);
    click({100, 100});
    click({300, 100});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(last<CounterAnnotation>()->number, 2);
    // 14 screen points outside the edge of radius 14 grabs it; the press adds nothing.
    drag({300 + 28, 100}, {300 + 28, 150});
    EXPECT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(last<CounterAnnotation>()->center, Point(300, 150));
    // 16 points outside adds a third.
    click({100 + 30, 300});
    click({100, 300 + 30});
    EXPECT_EQ(canvas->annotations().size(), 4u);
}

TEST_F(ToolFixture, CounterGrabWithoutMovementRecordsNoUndo) {
    state->selectTool(ToolType::counter);
    click({100, 100});
    const size_t before = undoDepth();
    click({102, 100});
    EXPECT_EQ(undoDepth(), before);
}

TEST_F(ToolFixture, ResizedCounterRadiusBecomesTheNextCounters) {
    state->selectTool(ToolType::counter);
    click({200, 200});
    auto first = last<CounterAnnotation>();
    ASSERT_TRUE(first);
    canvas->selectAnnotation(first);
    // Bottom-right corner of the square (186...214) dragged out to a 60 x 60 square.
    drag({214, 214}, {246, 246});
    EXPECT_NEAR(first->radius, 30, 1e-9);
    click({600, 600});
    EXPECT_NEAR(last<CounterAnnotation>()->radius, 30, 1e-9);
}

TEST_F(ToolFixture, SecondSpotlightReplacesTheFirstAndIsSelected) {
    state->selectTool(ToolType::spotlight);
    drag({100, 100}, {200, 200});
    drag({300, 300}, {400, 400});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto spot = last<SpotlightAnnotation>();
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->highlightRect, Rect(300, 300, 100, 100));
    EXPECT_EQ(spot->color(), Color::srgb(0, 0, 0, 0.6));
}

struct CropCase {
    const char* name;
    CropAspect aspect;
    Point to;
    std::optional<Rect> pending;
};

// A failing row names itself in the log.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropTable : public ToolFixture, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CropTable, NewCropFollowsAspectAndMinimum) {
    const auto& c = GetParam();
    canvas->setCropAspect(c.aspect);
    state->selectTool(ToolType::crop);
    drag({100, 100}, c.to);
    EXPECT_EQ(canvas->pendingCropRect(), c.pending) << c.name;
    EXPECT_FALSE(canvas->dragPreviewRect()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Crop, CropTable,
    ::testing::Values(CropCase{"free", CropAspect::free, {300, 200}, Rect(100, 100, 200, 100)},
                      CropCase{"square, wide drag", CropAspect::square, {180, 120}, Rect(100, 100, 80, 80)},
                      CropCase{"square, tall drag", CropAspect::square, {120, 180}, Rect(100, 100, 80, 80)},
                      CropCase{"9 x 50 dropped", CropAspect::free, {109, 150}, std::nullopt}));

TEST_F(ToolFixture, CropMovesAndResizesThePendingCropAndIgnoresPressesBesideIt) {
    state->selectTool(ToolType::crop);
    drag({100, 100}, {300, 300});
    drag({200, 200}, {250, 220}); // inside: move
    EXPECT_EQ(canvas->pendingCropRect(), Rect(150, 120, 200, 200));
    drag({350, 320}, {400, 400}); // bottom-right corner: resize
    EXPECT_EQ(canvas->pendingCropRect(), Rect(150, 120, 250, 280));
    drag({700, 700}, {800, 800}); // beside it: nothing
    EXPECT_EQ(canvas->pendingCropRect(), Rect(150, 120, 250, 280));
}

TEST_F(ToolFixture, TextClickOpensTheEditorAtThePressPoint) {
    state->selectTool(ToolType::text);
    drag({200, 200}, {203, 200});
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->origin, Point(200, 200));
    EXPECT_FALSE(canvas->dragPreviewRect());
}

TEST_F(ToolFixture, TextWidthDragToTheLeftOpensTheBubbleLeftOfThePress) {
    state->selectTool(ToolType::text);
    canvas->mouseDown({200, 200}, none, 1);
    canvas->mouseDragged({180, 200}, none);
    ASSERT_TRUE(canvas->dragPreviewRect());
    EXPECT_EQ(*canvas->dragPreviewRect(), Rect(140, 200, 60, 24));
    canvas->mouseUp({180, 200});
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->origin, Point(140, 200));
}

TEST_F(ToolFixture, EveryToolTypeHasOneRegisteredTool) {
    const auto& table = toolRegistrations();
    ASSERT_EQ(table.size(), 11u);
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(static_cast<size_t>(table[i].type), i) << table[i].name;
}

TEST_F(ToolFixture, ToolSwitchMidStrokeLeavesThePartialStroke) {
    state->selectTool(ToolType::pen);
    canvas->mouseDown({10, 10}, none, 1);
    canvas->mouseDragged({40, 40}, none);
    state->selectTool(ToolType::rect);
    canvas->mouseUp({50, 50});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_TRUE(last<PenAnnotation>());
}

} // namespace
} // namespace quillora::tools::testing
