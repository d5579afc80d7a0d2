// Scripted input against the canvas controller: press, drag, release and keys, checked against the
// resulting annotation list, undo depth and selection.
#include "quillora/canvas/CanvasController.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr ModifierFlags none{};
constexpr ModifierFlags shift{ModifierFlags::shift};
constexpr ModifierFlags command{ModifierFlags::command};

struct Fixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<SmartShapePreferences> smart = std::make_shared<SmartShapePreferences>(false);
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, smart, std::make_shared<ObjectSnapPreferences>(false),
                              std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
    }
    void drag(Point a, Point b, ModifierFlags m = none, int steps = 4) {
        canvas->mouseDown(a, m, 1);
        for (int i = 1; i <= steps; ++i) canvas->mouseDragged(a + (b - a) * (double(i) / steps), m);
        canvas->mouseUp(b);
    }
    void click(Point p, ModifierFlags m = none, int count = 1) {
        canvas->mouseDown(p, m, count);
        canvas->mouseUp(p);
    }
    std::shared_ptr<RectAnnotation> addRect(Rect r) {
        auto a = std::make_shared<RectAnnotation>(r.origin, r.size, Color::black(), 4, 0, Color::white());
        canvas->appendAnnotation(a);
        return a;
    }
    KeyEvent key(int code, ModifierFlags m = none, std::string chars = {}) {
        KeyEvent e;
        e.keyCode = code;
        e.modifiers = m;
        e.characters = chars;
        e.charactersIgnoringModifiers = chars;
        return e;
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
};

// --- gestures and undo ----------------------------------------------------------------------------

struct GestureCase {
    const char* name;
    ToolType tool;
    Point from, to;
    size_t annotations;
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const GestureCase& c, std::ostream* os) { *os << c.name; }

class GestureTable : public Fixture, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(GestureTable, GestureLeavesRecordsAndUndoSteps) {
    const auto& c = GetParam();
    state->selectTool(c.tool);
    drag(c.from, c.to);
    EXPECT_EQ(canvas->annotations().size(), c.annotations) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
    EXPECT_EQ(canvas->cropUndo().size(), undoDepth());
}

INSTANTIATE_TEST_SUITE_P(
    Tools, GestureTable,
    ::testing::Values(GestureCase{"pen stroke", ToolType::pen, {100, 100}, {200, 160}, 1, 1},
                      GestureCase{"rectangle", ToolType::rect, {100, 100}, {300, 200}, 1, 1},
                      GestureCase{"ellipse", ToolType::ellipse, {100, 100}, {300, 200}, 1, 1},
                      GestureCase{"arrow", ToolType::arrow, {100, 100}, {300, 200}, 1, 1},
                      GestureCase{"rectangle click draws nothing", ToolType::rect, {100, 100}, {100, 100}, 0, 0},
                      GestureCase{"arrow flick draws nothing", ToolType::arrow, {100, 100}, {101, 101}, 0, 0},
                      GestureCase{"selection on empty canvas", ToolType::select, {10, 10}, {300, 300}, 0, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Fixture, ClickOnAnnotationAndDragBackLeaveNoUndoStep) {
    auto r = addRect(Rect(100, 100, 200, 100));
    click({150, 150});
    EXPECT_EQ(canvas->selectedAnnotation(), r);
    EXPECT_EQ(undoDepth(), 0u);
    // Away and back in one gesture: no step.
    canvas->mouseDown({150, 150}, none, 1);
    canvas->mouseDragged({200, 180}, none);
    canvas->mouseDragged({150, 150}, none);
    canvas->mouseUp({150, 150});
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_EQ(r->origin, (Point{100, 100}));
    // One point away keeps the step.
    drag({150, 150}, {151, 150});
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_EQ(r->origin, (Point{101, 100}));
}

TEST_F(Fixture, MoveAndResizeSelectionThenUndoRestores) {
    auto r = addRect(Rect(100, 100, 200, 100));
    click({150, 150});
    drag({150, 150}, {200, 200});
    EXPECT_EQ(r->origin, (Point{150, 150}));
    // The bottom-right handle of the moved rectangle.
    Rect before = r->frame();
    drag({before.maxX(), before.maxY()}, {before.maxX() + 50, before.maxY() + 50});
    auto live = as<RectAnnotation>(canvas->annotations().front());
    EXPECT_NEAR(live->frame().width(), before.width() + 50, 0.5);
    EXPECT_NEAR(live->frame().minX(), before.minX(), 0.5) << "the opposite corner stays";
    EXPECT_EQ(undoDepth(), 2u);
    canvas->undo();
    auto back = as<RectAnnotation>(canvas->annotations().front());
    EXPECT_EQ(Rect(back->origin, back->size), Rect(150, 150, 200, 100));
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr) << "undo empties the selection";
    canvas->undo();
    back = as<RectAnnotation>(canvas->annotations().front());
    EXPECT_EQ(back->origin, (Point{100, 100}));
    EXPECT_FALSE(state->canUndo());
    EXPECT_TRUE(state->canRedo());
    canvas->redo();
    EXPECT_EQ(as<RectAnnotation>(canvas->annotations().front())->origin, (Point{150, 150}));
}

TEST_F(Fixture, UndoDepthIsLimitedToFiftyAndANewStepDropsRedo) {
    state->selectTool(ToolType::rect);
    for (int i = 0; i < 51; ++i) drag({10.0 + i, 10}, {60.0 + i, 60});
    EXPECT_EQ(undoDepth(), 50u);
    int undos = 0;
    while (state->canUndo()) {
        canvas->undo();
        ++undos;
    }
    EXPECT_EQ(undos, 50);
    EXPECT_EQ(canvas->annotations().size(), 1u) << "the oldest step was dropped";
    canvas->redo();
    EXPECT_TRUE(state->canRedo());
    drag({500, 500}, {600, 600});
    EXPECT_FALSE(state->canRedo());
}

TEST_F(Fixture, UndoOfDeletedCounterRenumbers) {
    for (int i = 0; i < 3; ++i)
        canvas->appendAnnotation(std::make_shared<CounterAnnotation>(Point{100.0 + 100 * i, 100}, 0, Color::black(), 2, 14));
    ASSERT_EQ(as<CounterAnnotation>(canvas->annotations()[2])->number, 3);
    click({200, 100});
    canvas->keyDown(key(KeyCode::deleteKey));
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(as<CounterAnnotation>(canvas->annotations()[1])->number, 2);
    canvas->undo();
    ASSERT_EQ(canvas->annotations().size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(as<CounterAnnotation>(canvas->annotations()[i])->number, i + 1);
}

// --- pointer routing --------------------------------------------------------------------------------

TEST_F(Fixture, RectangleToolClickSelectsAndDragPastThresholdDrawsFromPress) {
    auto r = addRect(Rect(100, 100, 200, 100));
    state->selectTool(ToolType::rect);
    canvas->mouseDown({150, 150}, none, 1);
    canvas->mouseDragged({152, 151}, none); // below the 4 pt threshold: held back
    EXPECT_EQ(canvas->annotations().size(), 1u);
    canvas->mouseDragged({210, 200}, none);
    canvas->mouseUp({210, 200});
    ASSERT_EQ(canvas->annotations().size(), 2u);
    auto drawn = as<RectAnnotation>(canvas->annotations().back());
    EXPECT_EQ(Rect(drawn->origin, drawn->size).standardized(), Rect(150, 150, 60, 50)) << "starts at the press";
    EXPECT_EQ(canvas->justDrawnID(), drawn->id());
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr);
    EXPECT_TRUE(state->hasActionTarget());
    EXPECT_EQ(undoDepth(), 1u);

    click({150, 120});
    EXPECT_EQ(canvas->selectedAnnotation(), r) << "a click resolves the pending click as a selection";
    EXPECT_EQ(undoDepth(), 1u);
    drag({150, 120}, {160, 120});
    EXPECT_EQ(r->origin, (Point{110, 100})) << "pressing the selected annotation moves it";
}

TEST_F(Fixture, ShiftAndCommandClicksToggleSelection) {
    auto a = addRect(Rect(100, 100, 100, 100));
    auto b = addRect(Rect(400, 100, 100, 100));
    click({100, 150});
    click({400, 150}, shift);
    EXPECT_EQ(canvas->selectedAnnotations().size(), 2u);
    EXPECT_EQ(canvas->selectedAnnotation(), b);
    click({400, 150}, command);
    ASSERT_EQ(canvas->selectedAnnotations().size(), 1u);
    EXPECT_EQ(canvas->selectedAnnotations().front(), a);
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(Fixture, ConstrainShapeAddsShiftForRectangles) {
    state->selectTool(ToolType::rect);
    state->set(state->constrainShape, true); // choosing a tool turns the switch off, so after it
    drag({100, 100}, {300, 180});
    auto r = as<RectAnnotation>(canvas->annotations().back());
    EXPECT_DOUBLE_EQ(std::abs(r->size.width), std::abs(r->size.height));
}

TEST_F(Fixture, ExactOutlineHitBeatsNoteAbove) {
    auto r = addRect(Rect(100, 100, 200, 200));
    auto note = std::make_shared<CalloutAnnotation>(Point{50, 50}, Size{400, 400}, "big", 18, Color::white(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    EXPECT_EQ(canvas->hitTestAnnotation({100, 200}, 15), r);
    EXPECT_EQ(canvas->hitTestAnnotation({60, 60}, 15), note);
}

// --- keys ---------------------------------------------------------------------------------------------

TEST_F(Fixture, NudgeBurstIsOneUndoStepAndAPauseStartsAnother) {
    auto r = addRect(Rect(100, 100, 100, 100));
    click({100, 150});
    for (int i = 0; i < 10; ++i) {
        canvas->keyDown(key(KeyCode::rightArrow));
        clock->advance(0.1);
    }
    EXPECT_EQ(r->origin, (Point{110, 100}));
    EXPECT_EQ(undoDepth(), 1u);
    clock->advance(0.6);
    canvas->keyDown(key(KeyCode::downArrow, shift));
    EXPECT_EQ(r->origin, (Point{110, 110}));
    EXPECT_EQ(undoDepth(), 2u);
    EXPECT_FALSE(canvas->keyDown(key(KeyCode::leftArrow, ModifierFlags(ModifierFlags::option))));
    EXPECT_EQ(r->origin, (Point{110, 110}));
}

TEST_F(Fixture, EscapeLayersSelectionThenToolThenNothing) {
    addRect(Rect(100, 100, 100, 100));
    state->selectTool(ToolType::rect);
    click({100, 150});
    ASSERT_NE(canvas->selectedAnnotation(), nullptr);
    // With a drawing tool the first Escape drops the selection and returns to the selection tool.
    EXPECT_TRUE(canvas->keyDown(key(KeyCode::escape)));
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr);
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    EXPECT_FALSE(canvas->keyDown(key(KeyCode::escape))) << "nothing left to cancel: the key goes on";
    state->selectTool(ToolType::pen);
    EXPECT_TRUE(canvas->keyDown(key(KeyCode::escape)));
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    click({150, 150});
    EXPECT_TRUE(canvas->keyDown(key(KeyCode::escape)));
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr);
}

TEST_F(Fixture, PinnedColourDigitsAndTypedText) {
    EXPECT_TRUE(canvas->keyDown(key(-1, none, "3")));
    EXPECT_EQ(state->currentColor(), state->pinnedSlots()[2]);
    EXPECT_FALSE(canvas->keyDown(key(-1, none, "7")));
    EXPECT_TRUE(CanvasController::isTypedText("a"));
    EXPECT_FALSE(CanvasController::isTypedText("\xEF\x9C\x83")); // U+F703, an arrow key's character
    EXPECT_FALSE(CanvasController::isTypedText("\t"));
}

// --- crop ---------------------------------------------------------------------------------------------

TEST_F(Fixture, CropApplyStandardisesAndClipsOnlyEarlierAnnotations) {
    auto outside = addRect(Rect(700, 600, 50, 50));
    state->selectTool(ToolType::crop);
    drag({500, 400}, {100, 100});
    ASSERT_TRUE(canvas->pendingCropRect());
    EXPECT_FALSE(state->canRemoveCrop());
    EXPECT_TRUE(canvas->keyDown(key(KeyCode::returnKey)));
    ASSERT_TRUE(canvas->cropRect());
    EXPECT_EQ(*canvas->cropRect(), Rect(100, 100, 400, 300));
    EXPECT_GT(canvas->cropRect()->width(), 0);
    EXPECT_TRUE(state->canRemoveCrop());
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_TRUE(canvas->visibleAnnotations().empty()) << "an earlier annotation outside the crop is hidden";
    auto later = addRect(Rect(700, 600, 50, 50));
    EXPECT_EQ(canvas->visibleAnnotations().size(), 1u);
    EXPECT_EQ(canvas->hitTestAnnotation({700, 620}, 5), later);
    (void)outside;
    canvas->undo();
    EXPECT_FALSE(canvas->cropRect());
}

TEST_F(Fixture, ReapplyingTheSameCropRecordsNoStepAndEscapeDiscardsAPendingCrop) {
    int applied = 0;
    struct Host : CanvasHost {
        int* n;
        void cropApplied() override { ++*n; }
    } host;
    host.n = &applied;
    canvas->setHost(&host);
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    drag({100, 100}, {500, 400});
    canvas->applyPendingCrop();
    EXPECT_EQ(undoDepth(), 1u);
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_TRUE(canvas->pendingCropRect()) << "the crop tool edits the applied crop as a pending one";
    EXPECT_TRUE(canvas->applyPendingCrop());
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_EQ(applied, 2);
    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    drag({150, 150}, {300, 300});
    // Escape leaves the pending crop to the window's handling; any other key drops it.
    EXPECT_TRUE(canvas->keyDown(key(KeyCode::escape)));
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_EQ(*canvas->cropRect(), Rect(100, 100, 400, 300));
    canvas->setHost(nullptr);
}

// The toolbar and the selection menu reach the canvas only through the actions it puts on the
// shared state.
TEST_F(Fixture, StateActionsReachTheCanvas) {
    // Remove Crop without a crop does nothing, not even an undo step.
    ASSERT_TRUE(state->onRemoveCrop);
    state->onRemoveCrop();
    EXPECT_EQ(undoDepth(), 0u);

    state->selectTool(ToolType::crop);
    clock->advance(0); // the tool reaches the canvas on the next turn
    drag({100, 100}, {500, 400});
    ASSERT_TRUE(canvas->applyPendingCrop());
    EXPECT_TRUE(state->canRemoveCrop());
    state->selectTool(ToolType::crop); // the applied crop is edited as a pending one
    clock->advance(0); // the tool reaches the canvas on the next turn
    ASSERT_TRUE(canvas->pendingCropRect());
    const size_t before = undoDepth();
    state->onRemoveCrop();
    EXPECT_FALSE(canvas->cropRect());
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_FALSE(state->canRemoveCrop());
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    canvas->undo();
    EXPECT_EQ(*canvas->cropRect(), Rect(100, 100, 400, 300)) << "one undo step brings the crop back";

    auto a = addRect(Rect(10, 10, 50, 50));
    auto b = addRect(Rect(600, 500, 50, 50));
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    state->onSelectAll();
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    EXPECT_EQ(canvas->selectedAnnotations().size(), 2u);
    EXPECT_EQ(canvas->selectedAnnotation(), b);

    state->onDuplicateSelection();
    ASSERT_EQ(canvas->annotations().size(), 4u);
    EXPECT_EQ(canvas->annotations()[2]->bounds(), a->bounds().offsetBy(20, 20)) << "copies lie 20 points lower right";
    EXPECT_EQ(canvas->selectedAnnotations().size(), 2u) << "the copies are the selection";

    state->onDeleteSelection();
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_EQ(canvas->annotations()[0], a);
    EXPECT_FALSE(canvas->selectedAnnotation());

    auto note = std::make_shared<CalloutAnnotation>(Point{200, 200}, Size{120, 40}, "Hi", 18, Color::white(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::note);
    canvas->appendAnnotation(note);
    canvas->selectAnnotations({a, note});
    state->onEditSelectedText();
    EXPECT_FALSE(canvas->textEditor()) << "the text is edited only for a single selected note";
    canvas->selectAnnotations({note});
    state->onEditSelectedText();
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->editingAnnotation(), note);
    EXPECT_EQ(canvas->textEditor()->text, "Hi");
    state->onEditSelectedText(); // already editing: nothing changes
    EXPECT_EQ(canvas->editingAnnotation(), note);
}

TEST_F(Fixture, StateActionsDoNothingOnceTheCanvasIsGone) {
    addRect(Rect(10, 10, 50, 50));
    canvas.reset();
    for (auto* action : {&state->onRemoveCrop, &state->onEditSelectedText, &state->onDuplicateSelection,
                         &state->onDeleteSelection, &state->onSelectAll, &state->onKeepAsDrawing}) {
        ASSERT_TRUE(*action);
        (*action)();
    }
    // A canvas made later for the same state takes the actions over.
    canvas = std::make_unique<CanvasController>(state, clock);
    canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
    addRect(Rect(10, 10, 50, 50));
    state->onSelectAll();
    EXPECT_EQ(canvas->selectedAnnotations().size(), 1u);
}

// A view going away sets no host: whatever the canvas tells afterwards (selection and layout
// notices, redraws, cursors, focus) goes to a host that ignores it.
TEST_F(Fixture, NoticesAfterTheHostWasClearedGoNowhere) {
    struct Host : CanvasHost {
        int notices = 0;
        void needsDisplay() override { ++notices; }
        void accessibilityNotice(Notice) override { ++notices; }
    } host;
    canvas->setHost(&host);
    auto rect = addRect(Rect(100, 100, 50, 50));
    EXPECT_GT(host.notices, 0);
    canvas->setHost(nullptr);
    const int before = host.notices;
    canvas->selectAnnotation(rect);
    canvas->clearSelection();
    addRect(Rect(300, 300, 40, 40));
    state->selectTool(ToolType::rect);
    drag({400, 400}, {480, 460});
    canvas->undo();
    state->selectTool(ToolType::crop);
    drag({10, 10}, {600, 500});
    canvas->applyPendingCrop();
    canvas->flashConnectionConfirmation(rect->id());
    clock->advance(1);
    EXPECT_EQ(host.notices, before);
}

TEST_F(Fixture, UndoWhileDrawingACropDropsOnlyThePendingCrop) {
    addRect(Rect(10, 10, 20, 20));
    state->selectTool(ToolType::rect);
    drag({300, 300}, {400, 400});
    state->selectTool(ToolType::crop);
    drag({100, 100}, {500, 400});
    canvas->undo();
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_EQ(canvas->annotations().size(), 2u);
    state->selectTool(ToolType::crop);
    drag({100, 100}, {500, 400});
    canvas->undo(); // pending crop
    canvas->undo(); // the rectangle
    canvas->undo(); // nothing left here but the first
    state->selectTool(ToolType::crop);
    drag({100, 100}, {500, 400});
    canvas->redo();
    EXPECT_TRUE(canvas->pendingCropRect()) << "redo keeps the pending crop";
}

// --- text -----------------------------------------------------------------------------------------------

TEST_F(Fixture, TextCommitReasons) {
    state->selectTool(ToolType::text);
    click({200, 200});
    ASSERT_TRUE(canvas->textEditor());
    canvas->typeIntoEditor("Hello");
    canvas->commitTextEditing(2);
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto note = as<CalloutAnnotation>(canvas->annotations().front());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "Hello");
    EXPECT_EQ(canvas->selectedAnnotation(), note);
    EXPECT_EQ(state->currentToolType(), ToolType::select) << "a new note switches to the selection tool";
    EXPECT_EQ(undoDepth(), 1u);

    // Unchanged text: back in place, no step, selected with reason 2.
    click({210, 210}, none, 2);
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_TRUE(canvas->annotations().empty()) << "the edited note leaves the list while editing";
    canvas->commitTextEditing(2);
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(undoDepth(), 1u);

    // Whitespace only: the old note comes back unchanged.
    click({210, 210}, none, 2);
    canvas->setEditorText("  \n ");
    canvas->commitTextEditing(0);
    EXPECT_EQ(as<CalloutAnnotation>(canvas->annotations().front())->text, "Hello");
    EXPECT_EQ(undoDepth(), 1u);

    // A real edit is one step; undo shows the old text.
    click({210, 210}, none, 2);
    canvas->setEditorText("Hello world");
    canvas->commitTextEditing(0);
    EXPECT_EQ(as<CalloutAnnotation>(canvas->annotations().front())->text, "Hello world");
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr);
    EXPECT_EQ(undoDepth(), 2u);
    canvas->undo();
    EXPECT_EQ(as<CalloutAnnotation>(canvas->annotations().front())->text, "Hello");
}

TEST_F(Fixture, WhitespaceIntoANewNoteCreatesNothingAndUndoWhileTypingUndoesTyping) {
    state->selectTool(ToolType::text);
    click({200, 200});
    canvas->typeIntoEditor("a");
    canvas->typeIntoEditor("b");
    canvas->undo();
    EXPECT_EQ(canvas->textEditor()->text, "a") << "undo acts on the editor's typing";
    canvas->setEditorText("   ");
    canvas->commitTextEditing(2);
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(Fixture, TypingOntoALooseArrowMakesAConnectedNote) {
    state->selectTool(ToolType::arrow);
    drag({100, 100}, {300, 200});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto arrow = as<ArrowAnnotation>(canvas->annotations().front());
    ASSERT_TRUE(canvas->completedArrowLabelID());
    EXPECT_TRUE(canvas->keyDown(key(-1, none, "H")));
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->text, "H");
    canvas->typeIntoEditor("i");
    canvas->commitTextEditing(2);
    ASSERT_EQ(canvas->annotations().size(), 2u);
    auto note = as<CalloutAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "Hi");
    EXPECT_EQ(arrow->sourceNoteID(), note->id());
    EXPECT_LT(distance(arrow->startPoint(), note->edgeAttachPoint(arrow->startPoint())), 0.01)
        << "the arrow now leaves from the note's edge";
    EXPECT_EQ(canvas->selectedAnnotation(), nullptr) << "an arrow label typed with the arrow tool is not selected";
    EXPECT_EQ(state->currentToolType(), ToolType::arrow);
}

// --- smart shapes -----------------------------------------------------------------------------------------

struct SmartFixture : Fixture {
    int recognised = 0;
    void SetUp() override {
        Fixture::SetUp();
        smart->setEnabled(true);
        state->selectTool(ToolType::pen);
        canvas->setSmartShapeRecognizer([this](const PenAnnotation& pen, double) -> AnnotationPtr {
            ++recognised;
            Rect b = pen.bounds();
            auto r = std::make_shared<RectAnnotation>(b.origin, b.size, pen.color(), pen.strokeWidth(), 0, std::nullopt);
            r->setId(pen.id());
            return r;
        });
    }
    void stroke(Point a, Point b) {
        canvas->mouseDown(a, none, 1);
        for (int i = 1; i <= 8; ++i) canvas->mouseDragged(a + (b - a) * (i / 8.0) + Point{0, (i % 2) * 10.0}, none);
        canvas->mouseUp(b);
    }
};

TEST_F(SmartFixture, ShapeSettlesAfterTheBeatAndUndoNeverBringsTheRawStroke) {
    stroke({100, 100}, {400, 300}); // larger than 120 on screen: 0.4 s
    ASSERT_TRUE(canvas->pendingShape());
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations().front()));
    clock->advance(0.39);
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations().front()));
    clock->advance(0.02);
    EXPECT_TRUE(as<RectAnnotation>(canvas->annotations().front()));
    EXPECT_EQ(undoDepth(), 1u);
    canvas->undo();
    EXPECT_TRUE(canvas->annotations().empty());
    canvas->redo();
    EXPECT_TRUE(as<RectAnnotation>(canvas->annotations().front())) << "history holds the shape, not the stroke";
}

TEST_F(SmartFixture, SmallStrokesWaitLongerAndUndoDropsTheWait) {
    stroke({100, 100}, {150, 140}); // small: 0.6 s
    clock->advance(0.5);
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations().front()));
    clock->advance(0.11);
    EXPECT_TRUE(as<RectAnnotation>(canvas->annotations().front()));

    stroke({500, 500}, {800, 700});
    canvas->undo();
    clock->advance(1);
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_FALSE(canvas->pendingShape());
}

TEST_F(SmartFixture, HandwritingNearbyStaysInk) {
    stroke({100, 100}, {130, 130});
    clock->advance(0.2);
    stroke({140, 100}, {170, 130}); // follows closely, similar size: writing
    clock->advance(2);
    ASSERT_EQ(canvas->annotations().size(), 2u);
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations()[0]));
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations()[1]));
}

TEST_F(SmartFixture, SelectionMenuKeepAsDrawingRevertsTheShapeJustMade) {
    stroke({100, 100}, {400, 300});
    clock->advance(0.5);
    ASSERT_TRUE(as<RectAnnotation>(canvas->annotations().front()));
    const size_t before = undoDepth();
    state->onKeepAsDrawing();
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations().front()));
    EXPECT_EQ(undoDepth(), before + 1);
}

TEST_F(SmartFixture, KeepAsDrawingRevertsUntilTheShapeMoves) {
    stroke({100, 100}, {400, 300});
    clock->advance(0.5);
    ASSERT_TRUE(canvas->convertedShapeTarget());
    EXPECT_EQ(canvas->contextMenuItems({100, 150}), std::vector<std::string>{"Keep as Drawing"});
    EXPECT_TRUE(canvas->keepAsDrawing());
    EXPECT_TRUE(as<PenAnnotation>(canvas->annotations().front()));

    stroke({500, 100}, {800, 300});
    clock->advance(0.5);
    canvas->nudgeSelection(1, 0);
    EXPECT_FALSE(canvas->convertedShapeTarget()) << "a moved shape is no longer revertible";
}

// --- touch --------------------------------------------------------------------------------------------------

TEST_F(Fixture, TouchStrokeTurningIntoNavigationRollsEverythingBack) {
    auto r = addRect(Rect(100, 100, 100, 100));
    click({100, 150});
    state->selectTool(ToolType::pen);
    auto before = canvas->annotations().size();
    canvas->touchBegan({400, 400}, none);
    canvas->touchMoved({450, 450}, none);
    canvas->touchMoved({500, 420}, none);
    EXPECT_EQ(canvas->annotations().size(), before + 1);
    canvas->beginTouchNavigation();
    EXPECT_EQ(canvas->annotations().size(), before);
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_FALSE(canvas->hasTouchTransaction());
    canvas->touchMoved({600, 600}, none);
    EXPECT_EQ(canvas->annotations().size(), before) << "moves after the rollback are ignored";
    canvas->endTouchNavigation();
    ASSERT_TRUE(canvas->selectedAnnotation());
    EXPECT_EQ(canvas->selectedAnnotation()->id(), r->id()) << "the selection before the stroke is back";
}

TEST_F(Fixture, TouchMoveWaitsForEightPointsOfTravel) {
    auto r = addRect(Rect(100, 100, 100, 100));
    click({150, 150});
    canvas->touchBegan({150, 150}, none);
    canvas->touchMoved({155, 150}, none);
    canvas->touchEnded({155, 150});
    EXPECT_EQ(r->origin, (Point{100, 100}));
    EXPECT_EQ(undoDepth(), 0u);
    canvas->touchBegan({150, 150}, none);
    canvas->touchMoved({180, 150}, none);
    canvas->touchEnded({180, 150});
    EXPECT_EQ(r->origin, (Point{130, 100}));
    EXPECT_EQ(undoDepth(), 1u);
}

TEST_F(Fixture, MouseIsIgnoredDuringTouch) {
    state->selectTool(ToolType::rect);
    canvas->touchBegan({100, 100}, none);
    drag({300, 300}, {400, 400});
    canvas->touchCancelled();
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_EQ(undoDepth(), 0u);
}

// --- documents and accessibility -----------------------------------------------------------------------------

TEST_F(Fixture, DocumentRoundTripKeepsAnnotationsAndCrop) {
    addRect(Rect(100, 100, 200, 100));
    state->selectTool(ToolType::crop);
    drag({50, 50}, {600, 500});
    canvas->applyPendingCrop();
    auto doc = canvas->makeEditableDocument(2, std::nullopt);
    EXPECT_NO_THROW(doc.validate());
    auto other = std::make_unique<CanvasController>(state, clock);
    other->restore(decodeDocument(encodeDocument(doc)));
    ASSERT_EQ(other->annotations().size(), 1u);
    EXPECT_EQ(other->annotations().front()->id(), canvas->annotations().front()->id());
    EXPECT_EQ(*other->cropRect(), Rect(50, 50, 550, 450));
    EXPECT_FALSE(other->hasUnsavedChanges());
    EXPECT_FALSE(state->canUndo());
}

TEST_F(Fixture, DeletingAnAnnotationThatTheCropClipsKeepsTheDocumentValid) {
    auto kept = addRect(Rect(100, 100, 200, 100));
    auto gone = addRect(Rect(400, 400, 100, 100));
    canvas->setPendingCropRect(Rect(50, 50, 600, 500));
    ASSERT_TRUE(canvas->applyPendingCrop());
    canvas->selectAnnotation(gone);
    canvas->deleteActionTargets();
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto doc = canvas->makeEditableDocument(2, std::nullopt);
    EXPECT_NO_THROW(doc.validate());
    ASSERT_TRUE(doc.croppedAnnotationIDs.has_value());
    EXPECT_EQ(*doc.croppedAnnotationIDs, (UuidSet{kept->id()}));
}

// Whether the canvas holds a change since its last save or load, one rule a row.
struct UnsavedCase {
    const char* name;
    std::function<void(Fixture&)> act;
    bool expected;
};

void PrintTo(const UnsavedCase& c, std::ostream* os) { *os << c.name; }

class UnsavedChanges : public Fixture, public ::testing::WithParamInterface<UnsavedCase> {};

TEST_P(UnsavedChanges, FollowTheRules) {
    GetParam().act(*this);
    EXPECT_EQ(canvas->hasUnsavedChanges(), GetParam().expected);
}

void saveWithTwoRectsAndACrop(Fixture& f) {
    f.addRect(Rect(100, 100, 200, 100));
    f.addRect(Rect(400, 400, 100, 100));
    f.canvas->setPendingCropRect(Rect(50, 50, 600, 500));
    ASSERT_TRUE(f.canvas->applyPendingCrop());
    f.canvas->markSaved();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UnsavedChanges,
    ::testing::Values(
        UnsavedCase{"freshImageIsNoChange", [](Fixture&) {}, false},
        UnsavedCase{"textEditorWithOnlySpacesIsNoChange",
                    [](Fixture& f) {
                        f.state->selectTool(ToolType::text);
                        f.click({200, 200});
                        ASSERT_TRUE(f.canvas->textEditor());
                        f.canvas->typeIntoEditor("  \n ");
                    },
                    false},
        UnsavedCase{"textEditorWithOnlyWideSpacesIsNoChange",
                    [](Fixture& f) {
                        f.state->selectTool(ToolType::text);
                        f.click({200, 200});
                        ASSERT_TRUE(f.canvas->textEditor());
                        // no-break space, ideographic space, em space, narrow no-break space
                        f.canvas->typeIntoEditor("\u00A0\u3000\u2003\u202F");
                    },
                    false},
        UnsavedCase{"textEditorWithTextBetweenWideSpacesIsAChange",
                    [](Fixture& f) {
                        f.state->selectTool(ToolType::text);
                        f.click({200, 200});
                        f.canvas->typeIntoEditor("\u3000\u00E9\u3000");
                    },
                    true},
        UnsavedCase{"textEditorWithTextIsAChange",
                    [](Fixture& f) {
                        f.state->selectTool(ToolType::text);
                        f.click({200, 200});
                        f.canvas->typeIntoEditor(" Hi ");
                    },
                    true},
        UnsavedCase{"pendingCropWithoutAnAppliedOneIsAChange",
                    [](Fixture& f) { f.canvas->setPendingCropRect(Rect(10, 10, 300, 200)); }, true},
        UnsavedCase{"pendingCropEqualToTheAppliedOneIsNoChange",
                    [](Fixture& f) {
                        saveWithTwoRectsAndACrop(f);
                        f.canvas->setPendingCropRect(Rect(650, 550, -600, -500));
                    },
                    false},
        UnsavedCase{"pendingCropOfAnotherSizeIsAChange",
                    [](Fixture& f) {
                        saveWithTwoRectsAndACrop(f);
                        f.canvas->setPendingCropRect(Rect(60, 50, 590, 500));
                    },
                    true},
        UnsavedCase{"savedStateIsNoChange", [](Fixture& f) { saveWithTwoRectsAndACrop(f); }, false},
        UnsavedCase{"canvasColourIsAChange",
                    [](Fixture& f) {
                        saveWithTwoRectsAndACrop(f);
                        f.canvas->canvasColor = Color::srgb(0.2, 0.3, 0.4, 1);
                    },
                    true},
        UnsavedCase{"annotationDrawnAfterSavingIsAChange",
                    [](Fixture& f) {
                        saveWithTwoRectsAndACrop(f);
                        f.addRect(Rect(10, 10, 20, 20));
                    },
                    true},
        UnsavedCase{"droppedCropIsAChange",
                    [](Fixture& f) {
                        saveWithTwoRectsAndACrop(f);
                        f.canvas->setCropRect(std::nullopt);
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, AccessibilityChildrenFollowTheList) {
    EXPECT_EQ(canvas->accessibilityLabel(), "Annotation canvas");
    auto r = addRect(Rect(100, 100, 100, 100));
    auto note = std::make_shared<CalloutAnnotation>(Point{400, 100}, Size{120, 40}, "Look", 18, Color::white(),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    canvas->appendAnnotation(note);
    auto children = canvas->accessibilityChildren();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].label, "Rectangle");
    EXPECT_EQ(children[1].label, "Note: Look");
    EXPECT_TRUE(canvas->accessibilityPress(note->id()));
    EXPECT_EQ(canvas->selectedAnnotation(), note);
    EXPECT_TRUE(canvas->accessibilityChildren()[1].selected);
    (void)r;
}

} // namespace

namespace {

// --- canvas members the tools use -------------------------------------------------------------------

struct EdgeCase {
    const char* name;
    bool touch;
    Rect bubble;
    Point point;
    std::optional<TextHandleEdge> edge;
};

// A failing row names itself in the log.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class TextEdgeTable : public Fixture, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(TextEdgeTable, WidthHandleUnderThePoint) {
    const auto& c = GetParam();
    if (c.touch) canvas->touchBegan({999, 799}, none); // a touch gesture makes the tests touch tests
    EXPECT_EQ(canvas->textEdgeHandleAtPoint(c.point, c.bubble), c.edge) << c.name;
    if (c.touch) canvas->touchCancelled();
}

INSTANTIATE_TEST_SUITE_P(
    Canvas, TextEdgeTable,
    ::testing::Values(EdgeCase{"pointer on the left centre", false, Rect(100, 100, 200, 40), {98, 120}, TextHandleEdge::left},
                      EdgeCase{"pointer 12 beyond the right centre", false, Rect(100, 100, 200, 40), {314, 120}, TextHandleEdge::right},
                      EdgeCase{"pointer 13 beyond", false, Rect(100, 100, 200, 40), {315, 120}, std::nullopt},
                      EdgeCase{"pointer tie goes left", false, Rect(100, 100, 20, 40), {110, 120}, TextHandleEdge::left},
                      EdgeCase{"pointer by the right of a narrow bubble", false, Rect(100, 100, 20, 40), {121, 120}, TextHandleEdge::right},
                      EdgeCase{"finger nearer right", true, Rect(100, 100, 60, 60), {150, 130}, TextHandleEdge::right},
                      EdgeCase{"finger in a small bubble's middle", true, Rect(100, 100, 30, 30), {115, 115}, std::nullopt}));

struct NoteArrowFixture : Fixture {
    std::shared_ptr<CalloutAnnotation> note;
    SelectionToolAccess* tool = nullptr;
    void SetUp() override {
        Fixture::SetUp();
        note = std::make_shared<CalloutAnnotation>(Point{100, 100}, Size{120, 60}, "Hi", 16, Color::srgb(0.2, 0.4, 0.9),
                                                   std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                   CalloutShape::rounded);
        canvas->appendAnnotation(note);
        tool = canvas->currentTool()->selectionAccess();
        ASSERT_TRUE(tool);
    }
    void startTo(Point end) {
        canvas->beginArrowFromNote(note, *tool, {230, 130});
        canvas->connectionPreview()->setEndPoint(end);
    }
};

TEST_F(NoteArrowFixture, ArrowOfEightPointsOrEndingOnItsOwnBubbleIsDropped) {
    const size_t before = canvas->annotations().size();
    startTo({160, 130}); // inside its own bubble, however long
    canvas->finishArrowFromNote(*tool);
    EXPECT_EQ(canvas->annotations().size(), before);
    EXPECT_FALSE(canvas->connectionPreview());
    EXPECT_FALSE(tool->hasArrowGesture());

    startTo({227.5, 130}); // the start sits on the right edge (220, 130): under 8 points
    canvas->finishArrowFromNote(*tool);
    EXPECT_EQ(canvas->annotations().size(), before);
    EXPECT_EQ(undoDepth(), 0u);

    startTo({300, 130});
    canvas->finishArrowFromNote(*tool);
    ASSERT_EQ(canvas->annotations().size(), before + 1);
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_EQ(canvas->confirmedConnectionID(), note->id());
}

TEST_F(NoteArrowFixture, ClickWithoutDragWaitsForThePlacingClick) {
    canvas->beginArrowFromNote(note, *tool, {230, 130});
    canvas->handleArrowPlacementClick(*tool, {230, 130});
    EXPECT_TRUE(tool->awaitingArrowDestination());
    EXPECT_EQ(canvas->connectionHint(), std::optional<std::string>("Click to place \u00B7 Esc to cancel"));
    canvas->handleArrowPlacementClick(*tool, {400, 300});
    auto arrow = as<ArrowAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->endPoint(), Point(400, 300));
    EXPECT_EQ(arrow->sourceNoteID(), note->id());
}

TEST_F(Fixture, PixelationMakesABlurFromTheCanvasColourOnAWhiteboard) {
    canvas->canvasColor = Color::srgb(0, 0, 1);
    canvas->backingScale = 1;
    canvas->renderPixelation(Rect(60, 40, -40, -20)); // standardised to (20, 20, 40, 20)
    ASSERT_EQ(canvas->annotations().size(), 1u);
    auto blur = as<BlurAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(blur && blur->pixelatedImage);
    EXPECT_EQ(blur->rect, Rect(20, 20, 40, 20));
    EXPECT_EQ(blur->pixelatedImage->width, 40);
    EXPECT_EQ(blur->pixelatedImage->row(5)[2], 255);
    canvas->renderPixelation(Rect(0, 0, 0.4, 100)); // below one device pixel: nothing
    canvas->renderPixelation(Rect(0, 0, 1e7, 1e7));  // beyond what may be allocated: nothing
    EXPECT_EQ(canvas->annotations().size(), 1u);
}

// --- opening the text editor ---------------------------------------------------------------------------

struct ZoomRecordingHost : CanvasHost {
    std::vector<std::pair<Point, double>> zooms;
    void animateZoom(Point p, double m) override { zooms.emplace_back(p, m); }
};

struct TypingZoomCase {
    const char* name;
    bool whiteboard;
    double magnification;
    bool existingNote;
    bool arrowLabel;
    bool zooms;
};

// A failing row names itself in the log.
void PrintTo(const TypingZoomCase& c, std::ostream* os) { *os << c.name; }

class TypingZoomTable : public ::testing::TestWithParam<TypingZoomCase> {};

TEST_P(TypingZoomTable, NewTextOnAZoomedOutCaptureIsTypedAt100Percent) {
    const auto& c = GetParam();
    auto state = AnnotationState::make(c.whiteboard, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false),
                                       std::make_shared<MemoryDefaultsStore>());
    state->selectTool(ToolType::text);
    CanvasController canvas(state, std::make_shared<ManualScheduler>());
    canvas.setImage(nullptr, Size{2000, 1500}, c.whiteboard ? Rect() : Rect(0, 0, 2000, 1500));
    canvas.setViewport(c.magnification, Rect(0, 0, 800 / c.magnification, 600 / c.magnification));
    ZoomRecordingHost host;
    canvas.setHost(&host);
    if (c.arrowLabel) {
        auto arrow = std::make_shared<ArrowAnnotation>(Point{300, 300}, Point{500, 400}, std::nullopt, std::nullopt, Color::black(), 4);
        canvas.appendAnnotation(arrow);
        canvas.beginArrowLabelTyping(arrow);
    } else if (c.existingNote) {
        auto note = std::make_shared<CalloutAnnotation>(Point{200, 200}, Size{120, 40}, "Hi", 18, Color::white(),
                                                        std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                        CalloutShape::note);
        canvas.appendAnnotation(note);
        canvas.beginTextEditing(note, Point{210, 210}, note->bubbleOrigin);
    } else {
        canvas.beginTextEditing(nullptr, Point{640, 480}, {640, 480});
    }
    ASSERT_TRUE(canvas.textEditor()) << c.name;
    if (c.zooms) {
        ASSERT_EQ(host.zooms.size(), 1u) << c.name;
        EXPECT_EQ(host.zooms[0].first, Point(640, 480)) << "around the click";
        EXPECT_EQ(host.zooms[0].second, 1.0);
    } else {
        EXPECT_TRUE(host.zooms.empty()) << c.name;
    }
    canvas.setHost(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypingZoomTable,
    ::testing::Values(TypingZoomCase{"capture at 50 %", false, 0.5, false, false, true},
                      TypingZoomCase{"capture at 100 %", false, 1.0, false, false, false},
                      TypingZoomCase{"capture at 200 %", false, 2.0, false, false, false},
                      TypingZoomCase{"whiteboard at 50 %", true, 0.5, false, false, false},
                      TypingZoomCase{"existing note at 50 %", false, 0.5, true, false, false},
                      TypingZoomCase{"arrow label at 50 %", false, 0.5, false, true, false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

struct OpeningToolCase {
    const char* name;
    ToolType tool;
    bool arrowLabel;
    ToolType after;
};

// A failing row names itself in the log.
void PrintTo(const OpeningToolCase& c, std::ostream* os) { *os << c.name; }

class OpeningToolTable : public Fixture, public ::testing::WithParamInterface<OpeningToolCase> {};

TEST_P(OpeningToolTable, NewTextSwitchesToTheSelectionToolWhenTheEditorOpens) {
    const auto& c = GetParam();
    auto arrow = std::make_shared<ArrowAnnotation>(Point{300, 300}, Point{500, 400}, std::nullopt, std::nullopt, Color::black(), 4);
    canvas->appendAnnotation(arrow);
    state->selectTool(c.tool);
    clock->advance(0); // the tool reaches the canvas on the next turn
    if (c.arrowLabel) canvas->beginArrowLabelTyping(arrow);
    else canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100});
    ASSERT_TRUE(canvas->textEditor()) << c.name;
    EXPECT_EQ(state->currentToolType(), c.after) << c.name;
    clock->advance(0); // the switch reaches the canvas on the next turn, with the editor still open
    ASSERT_TRUE(canvas->textEditor()) << c.name;
    EXPECT_EQ(canvas->currentTool()->selectionAccess() != nullptr, c.after == ToolType::select) << c.name;
    canvas->typeIntoEditor("Label");
    canvas->commitTextEditing(2);
    EXPECT_EQ(canvas->annotations().size(), 2u) << c.name;
    EXPECT_EQ(state->currentToolType(), c.after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningToolTable,
    ::testing::Values(OpeningToolCase{"rectangle, new text", ToolType::rect, false, ToolType::select},
                      OpeningToolCase{"text tool, new text", ToolType::text, false, ToolType::select},
                      OpeningToolCase{"arrow tool, arrow label", ToolType::arrow, true, ToolType::arrow},
                      OpeningToolCase{"pen, arrow label", ToolType::pen, true, ToolType::pen},
                      OpeningToolCase{"blur, arrow label", ToolType::blur, true, ToolType::select}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(Fixture, NewNoteOpensWithADraggedWidth) {
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100}, 240.0);
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->size.width, 240);
    canvas->discardTextEditor();
    canvas->beginTextEditing(nullptr, Point{100, 100}, {100, 100}, std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_GT(canvas->textEditor()->size.width, 0);
}

} // namespace
