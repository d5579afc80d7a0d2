// Canvas operations shared by the tools, as scripted tables: the handle and end hit tests,
// appending and removing with counter renumbering, the selection actions, the alignment targets
// and the annotation elements' actions and selected children.
#include "quillora/canvas/CanvasAccessibilityActions.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/HandleHitTests.h"

#include <gtest/gtest.h>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

struct Canvas : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
    }
    template <class T>
    std::shared_ptr<T> add(std::shared_ptr<T> a) {
        canvas->appendAnnotation(a);
        return a;
    }
    std::shared_ptr<RectAnnotation> rect(Rect r, double stroke = 0) {
        return add(std::make_shared<RectAnnotation>(r.origin, r.size, Color::black(), stroke, 0, std::nullopt));
    }
    std::shared_ptr<ArrowAnnotation> arrow(Point a, Point b) {
        return add(std::make_shared<ArrowAnnotation>(a, b, std::nullopt, std::nullopt, Color::black(), 4));
    }
    std::shared_ptr<CalloutAnnotation> note(Rect r, const std::string& text = "Buy milk") {
        return add(std::make_shared<CalloutAnnotation>(r.origin, r.size, text, 16, Color::srgb(0.9, 0.8, 0.1),
                                                       std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                       CalloutShape::rounded));
    }
    std::shared_ptr<CounterAnnotation> counter(Point c) {
        return add(std::make_shared<CounterAnnotation>(c, 0, Color::black(), 0, 14));
    }
    std::shared_ptr<PenAnnotation> pen(std::vector<Point> points) {
        return add(std::make_shared<PenAnnotation>(points, Color::black(), 4));
    }
    // Opens a touch gesture on empty canvas (the hit tests then use the finger's slop).
    void beginTouch() { canvas->touchBegan({990, 790}, ModifierFlags{}); }
    std::vector<std::int64_t> counterNumbers() const {
        std::vector<std::int64_t> out;
        for (const auto& a : canvas->annotations())
            if (auto c = as<CounterAnnotation>(a)) out.push_back(c->number);
        return out;
    }
};

// --- arrow ends ----------------------------------------------------------------------------------------

struct ArrowEndRow {
    const char* name;
    bool touch;
    double magnification;
    Point start, end, press;
    std::optional<ArrowEnd> expected;
};

// A failing row names itself in the log.
void PrintTo(const ArrowEndRow& c, std::ostream* os) { *os << c.name; }

class ArrowEndTable : public Canvas, public ::testing::WithParamInterface<ArrowEndRow> {};

TEST_P(ArrowEndTable, EndUnderThePoint) {
    const auto& row = GetParam();
    canvas->setViewport(row.magnification, Rect(0, 0, 1000, 800));
    auto a = arrow(row.start, row.end);
    if (row.touch) beginTouch();
    auto found = canvas->arrowEndAtPoint(row.press);
    ASSERT_EQ(found.has_value(), row.expected.has_value());
    if (found) {
        EXPECT_EQ(found->first, a);
        EXPECT_EQ(found->second, *row.expected);
    }
}

// A 15-point arrow from (100, 100) to (115, 100); (107.5, -9.68...) lies about 10 from both ends
// (x 107.5, y 100 - sqrt(100 - 56.25)).
const double tenFromBoth = 100 - std::sqrt(100 - 7.5 * 7.5);

INSTANTIATE_TEST_SUITE_P(
    Rows, ArrowEndTable,
    ::testing::Values(
        ArrowEndRow{"PointerTakesTheEndWhenBothAreInReach", false, 1, {100, 100}, {115, 100}, {107.5, tenFromBoth}, ArrowEnd::end},
        ArrowEndRow{"TouchTieTakesTheEnd", true, 1, {100, 100}, {115, 100}, {107.5, tenFromBoth}, ArrowEnd::end},
        ArrowEndRow{"TouchTakesTheStrictlyNearerStart", true, 1, {100, 100}, {115, 100}, {107, 100 - std::sqrt(81 - 49)}, ArrowEnd::start},
        ArrowEndRow{"PointerStartAlone", false, 1, {100, 100}, {300, 100}, {110, 100}, ArrowEnd::start},
        ArrowEndRow{"PointerBeyondTwelvePoints", false, 1, {100, 100}, {300, 100}, {87, 100}, std::nullopt},
        ArrowEndRow{"HalfZoomDoublesTheSlop", false, 0.5, {100, 100}, {300, 100}, {77, 100}, ArrowEnd::start},
        ArrowEndRow{"TinyZoomIsFlooredAtFivePercent", false, 0.01, {100, 100}, {600, 100}, {100, 335}, ArrowEnd::start},
        ArrowEndRow{"TouchSlopIsTwentyTwo", true, 1, {100, 100}, {300, 100}, {100, 121}, ArrowEnd::start}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Canvas, ANoteAboveAnArrowEndShieldsItExceptAlongItsRim) {
    arrow({100, 100}, {300, 100});
    note(Rect(290, 90, 100, 50));
    EXPECT_FALSE(canvas->arrowEndAtPoint({300, 100})) << "10 inside the note's edge";
    auto rim = canvas->arrowEndAtPoint({292, 100}); // 2 inside the note's left edge
    ASSERT_TRUE(rim);
    EXPECT_EQ(rim->second, ArrowEnd::end);
}

TEST_F(Canvas, ARectangleDrawnAtThePointShieldsTheArrowEnd) {
    arrow({100, 100}, {300, 100});
    rect(Rect(250, 50, 100, 100), 4);
    EXPECT_TRUE(canvas->arrowEndAtPoint({300, 95})) << "inside an unfilled rectangle, off its outline";
    EXPECT_FALSE(canvas->arrowEndAtPoint({300, 51})) << "on the rectangle's outline";
}

// --- line ends, text edges, resize handles -------------------------------------------------------------

struct LineEndRow {
    const char* name;
    std::vector<Point> points;
    Point press;
    std::optional<LineEnd> expected;
};

// A failing row names itself in the log.
void PrintTo(const LineEndRow& c, std::ostream* os) { *os << c.name; }

class LineEndTable : public Canvas, public ::testing::WithParamInterface<LineEndRow> {};

TEST_P(LineEndTable, EndOfATwoPointLine) {
    const auto& row = GetParam();
    auto p = pen(row.points);
    EXPECT_EQ(canvas->lineEndAtPoint(*p, row.press), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineEndTable,
    ::testing::Values(LineEndRow{"ShortLineShrinksItsEndZone", {{100, 100}, {120, 100}}, {107, 100}, LineEnd::start},
                      LineEndRow{"ShortLineMiddleIsForMoving", {{100, 100}, {120, 100}}, {92.5, 100}, std::nullopt},
                      LineEndRow{"NearerEndWins", {{100, 100}, {120, 100}}, {114, 100}, LineEnd::end},
                      LineEndRow{"TieGoesToTheFirstPoint", {{100, 100}, {200, 100}}, {150, 100}, std::nullopt},
                      LineEndRow{"LongLineUsesTheSlop", {{100, 100}, {200, 100}}, {188, 100}, LineEnd::end},
                      LineEndRow{"TwelvePointsExactlyReaches", {{100, 100}, {200, 100}}, {88, 100}, LineEnd::start},
                      LineEndRow{"IdenticalPointsAreNoLine", {{100, 100}, {100, 100}}, {100, 100}, std::nullopt},
                      LineEndRow{"ThreePointsAreNoLine", {{100, 100}, {150, 100}, {200, 100}}, {100, 100}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Canvas, TextEdgesLeaveTheMiddleOfASmallBubbleToAFinger) {
    const Rect bubble(100, 100, 30, 30);
    EXPECT_EQ(canvas->textEdgeHandleAtPoint({115, 115}, bubble), std::nullopt) << "pointer: 17 from both handles";
    EXPECT_EQ(canvas->textEdgeHandleAtPoint({104, 115}, bubble), TextHandleEdge::left);
    beginTouch();
    EXPECT_EQ(canvas->textEdgeHandleAtPoint({115, 115}, bubble), std::nullopt) << "a finger in the middle moves";
    EXPECT_EQ(canvas->textEdgeHandleAtPoint({126, 115}, bubble), TextHandleEdge::right) << "the strictly nearer edge";
}

TEST_F(Canvas, ResizeHandlesOfSmallAndLowFrames) {
    auto small = rect(Rect(100, 100, 10, 10));
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*small, {105, 105})) << "the middle of a small rectangle moves it";
    auto low = rect(Rect(0, 0, 100, 20));
    EXPECT_EQ(canvas->resizeHandleAtPoint(*low, {2, 11}), ResizeHandle::bottomLeft) << "the nearest corner of a low frame";
    auto big = rect(Rect(300, 300, 200, 200));
    EXPECT_EQ(canvas->resizeHandleAtPoint(*big, {400, 307}), ResizeHandle::top) << "the 8-point edge band";
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*big, {400, 310}));
    auto a = arrow({100, 500}, {300, 500});
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*a, {100, 500})) << "arrows have no resize handles";
    auto n = note(Rect(600, 100, 120, 60));
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*n, {600, 100})) << "notes have width handles instead";
    auto line = pen({{600, 600}, {700, 600}});
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*line, {600, 600})) << "a line has ends instead";
    auto dot = pen({{800, 700}, {800, 700}});
    EXPECT_FALSE(canvas->lineEndAtPoint(*dot, {800, 700}));
}

TEST_F(Canvas, CounterHandlesAreCornersOnly) {
    auto c = counter({500, 500}); // square 486...514: small against 2 x 12
    EXPECT_FALSE(canvas->resizeHandleAtPoint(*c, {500, 500})) << "the centre half moves the counter";
    EXPECT_EQ(canvas->resizeHandleAtPoint(*c, {487, 487}), ResizeHandle::topLeft);
    EXPECT_EQ(counterHandleAt(false, {500, 300}, Rect(400, 200, 200, 200), 12), std::nullopt) << "no edge handles";
    EXPECT_EQ(counterHandleAt(false, {595, 395}, Rect(400, 200, 200, 200), 12), ResizeHandle::bottomRight);
}

struct HandleLayoutRow {
    const char* name;
    std::vector<Point> penPoints; // empty: a rectangle of `frame`
    Rect frame;
    std::vector<ResizeHandle> handles;
};

// A failing row names itself in the log.
void PrintTo(const HandleLayoutRow& c, std::ostream* os) { *os << c.name; }

class HandleLayoutTable : public Canvas, public ::testing::WithParamInterface<HandleLayoutRow> {};

TEST_P(HandleLayoutTable, HandlesInOrder) {
    const auto& row = GetParam();
    AnnotationPtr a;
    if (row.penPoints.empty()) a = std::make_shared<RectAnnotation>(row.frame.origin, row.frame.size, Color::black(), 0, 0, std::nullopt);
    else a = std::make_shared<PenAnnotation>(row.penPoints, Color::black(), 0);
    std::vector<ResizeHandle> got;
    for (const auto& [h, p] : resizeHandleLocations(*a, 1)) got.push_back(h);
    EXPECT_EQ(got, row.handles);
}

using RH = ResizeHandle;
INSTANTIATE_TEST_SUITE_P(
    Rows, HandleLayoutTable,
    ::testing::Values(
        HandleLayoutRow{"LargeRectangleHasEight", {}, Rect(0, 0, 100, 100),
                        {RH::topLeft, RH::topRight, RH::bottomLeft, RH::bottomRight, RH::top, RH::bottom, RH::left, RH::right}},
        HandleLayoutRow{"NarrowRectangleKeepsSideHandles", {}, Rect(0, 0, 40, 100),
                        {RH::topLeft, RH::topRight, RH::bottomLeft, RH::bottomRight, RH::left, RH::right}},
        HandleLayoutRow{"SmallRectangleHasCorners", {}, Rect(0, 0, 40, 40),
                        {RH::topLeft, RH::topRight, RH::bottomLeft, RH::bottomRight}},
        HandleLayoutRow{"FlatStrokeHasLeftAndRight", {{0, 0}, {50, 5}, {100, 10}}, {}, {RH::left, RH::right}},
        HandleLayoutRow{"TallThinStrokeHasTopAndBottom", {{0, 0}, {5, 50}, {10, 100}}, {}, {RH::top, RH::bottom}},
        HandleLayoutRow{"MediumStrokeHasCorners", {{0, 0}, {25, 50}, {50, 40}}, {},
                        {RH::topLeft, RH::topRight, RH::bottomLeft, RH::bottomRight}},
        HandleLayoutRow{"LargeStrokeHasEight", {{0, 0}, {50, 100}, {100, 70}}, {},
                        {RH::topLeft, RH::topRight, RH::bottomLeft, RH::bottomRight, RH::top, RH::bottom, RH::left, RH::right}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- appending and removing ---------------------------------------------------------------------------

TEST_F(Canvas, CountersAreRenumberedOnEveryAppendAndRemoval) {
    auto a = counter({100, 100});
    auto b = counter({200, 100});
    auto c = counter({300, 100});
    EXPECT_EQ(counterNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
    canvas->removeAnnotation(a);
    EXPECT_EQ(counterNumbers(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(b->number, 1);
    canvas->appendAnnotationRenumbering(std::make_shared<CounterAnnotation>(Point{400, 100}, 99, Color::black(), 0, 14));
    EXPECT_EQ(counterNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
    rect(Rect(500, 500, 50, 50));
    canvas->removeAnnotation(c);
    EXPECT_EQ(counterNumbers(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Canvas, RemovingANoteLeavesItsArrowsWithoutASource) {
    auto n = note(Rect(100, 100, 120, 60));
    auto a = arrow({160, 160}, {160, 300});
    a->setSourceNoteID(n->id());
    canvas->removeAnnotation(n);
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_FALSE(a->sourceNoteID());
}

TEST_F(Canvas, AnAppendAfterACropFixesTheCutSetBeforeTheNewAnnotation) {
    auto outside = rect(Rect(700, 600, 50, 50));
    canvas->setCropRect(Rect(100, 100, 300, 300));
    EXPECT_FALSE(canvas->croppedAnnotationIDs());
    auto later = rect(Rect(800, 700, 50, 50));
    ASSERT_TRUE(canvas->croppedAnnotationIDs());
    EXPECT_TRUE(canvas->croppedAnnotationIDs()->count(outside->id()));
    EXPECT_FALSE(canvas->croppedAnnotationIDs()->count(later->id())) << "the new annotation is never cut";
}

TEST_F(Canvas, DuplicatingAfterACropKeepsTheCopiesVisible) {
    auto inside = rect(Rect(150, 150, 50, 50));
    rect(Rect(700, 600, 50, 50));
    canvas->setCropRect(Rect(100, 100, 300, 300));
    canvas->selectAnnotation(inside);
    canvas->duplicateActionTargets();
    auto copy = canvas->annotations().back();
    EXPECT_NE(copy->id(), inside->id());
    ASSERT_TRUE(canvas->croppedAnnotationIDs());
    EXPECT_FALSE(canvas->croppedAnnotationIDs()->count(copy->id()));
}

// --- selection actions ----------------------------------------------------------------------------------

TEST_F(Canvas, DuplicatingANoteWithItsArrowReattachesTheCopy) {
    auto n = note(Rect(100, 100, 120, 60));
    auto a = arrow(n->edgeAttachPoint({160, 300}), {160, 300});
    a->setSourceNoteID(n->id());
    canvas->selectAnnotations({n, a});
    const size_t before = canvas->undoStack().size();
    canvas->duplicateActionTargets();
    ASSERT_EQ(canvas->annotations().size(), 4u);
    auto noteCopy = as<CalloutAnnotation>(canvas->annotations()[2]);
    auto arrowCopy = as<ArrowAnnotation>(canvas->annotations()[3]);
    ASSERT_TRUE(noteCopy && arrowCopy);
    EXPECT_EQ(noteCopy->bubbleOrigin, Point(120, 120));
    EXPECT_EQ(arrowCopy->sourceNoteID(), noteCopy->id());
    EXPECT_EQ(arrowCopy->endPoint(), Point(180, 320));
    EXPECT_EQ(canvas->selectedAnnotations().size(), 2u);
    EXPECT_EQ(canvas->selectedAnnotation(), arrowCopy);
    EXPECT_EQ(canvas->undoStack().size(), before + 1);
}

TEST_F(Canvas, DeletingTheLastTailMakesThePlainNoteShape) {
    auto n = note(Rect(100, 100, 120, 60));
    n->tailTargets = {{50, 300}};
    canvas->selectAnnotations({n});
    auto* tool = canvas->currentTool()->selectionAccess();
    ASSERT_TRUE(tool);
    tool->selectedPointerIndex() = 0;
    canvas->deleteSelectedAnnotations(*tool);
    ASSERT_EQ(canvas->annotations().size(), 1u) << "the note stays";
    EXPECT_TRUE(n->tailTargets.empty());
    EXPECT_EQ(n->shape, CalloutShape::note);
    tool->selectedPointerIndex() = 3; // stale: the whole selection goes
    canvas->deleteSelectedAnnotations(*tool);
    EXPECT_TRUE(canvas->annotations().empty());
}

TEST_F(Canvas, ActionsOnAnEmptySelectionRecordNothing) {
    rect(Rect(100, 100, 50, 50));
    auto* tool = canvas->currentTool()->selectionAccess();
    ASSERT_TRUE(tool);
    canvas->duplicateSelectedAnnotations(*tool);
    canvas->deleteSelectedAnnotations(*tool);
    EXPECT_TRUE(canvas->undoStack().empty());
    EXPECT_EQ(canvas->annotations().size(), 1u);
}

// --- alignment targets ----------------------------------------------------------------------------------

TEST_F(Canvas, AlignmentTargetsLeaveOutWhatMovesAndWhatIsNotWhollyVisible) {
    auto r = rect(Rect(100, 100, 100, 100), 4);
    auto n = note(Rect(400, 100, 120, 60));
    auto a = arrow({460, 160}, {460, 300});
    a->setSourceNoteID(n->id());
    auto line = pen({{100, 400}, {300, 420}});
    add(std::make_shared<BlurAnnotation>(Rect(600, 600, 50, 50)));
    rect(Rect(950, 700, 100, 100)); // partly outside the canvas's visible rect
    canvas->setViewport(1, Rect(0, 0, 1000, 800));
    auto byGeometry = canvas->alignmentCandidatesByGeometry({n->id()});
    EXPECT_EQ(byGeometry, (std::vector<Rect>{Rect(98, 98, 104, 104), Rect(100, 400, 200, 20)}))
        << "the arrow of the moving note, the blur and the clipped rectangle are left out";
    auto byStroke = canvas->alignmentCandidatesByStrokeBounds({r->id()});
    ASSERT_EQ(byStroke.size(), 3u) << "the note, its arrow and the line";
    EXPECT_EQ(byStroke[0], Rect(400, 100, 120, 60));
    EXPECT_EQ(byStroke[1], a->frame()) << "an arrow by its frame";
    EXPECT_EQ(byStroke[2], line->frame().insetBy(2, 2)) << "a stroke by the centre line of its stroke";
    canvas->setViewport(1, Rect(0, 0, 0, 0));
    EXPECT_TRUE(canvas->alignmentCandidatesByGeometry({}).empty()) << "nothing visible, no targets";
}

// --- accessibility actions ---------------------------------------------------------------------------------

TEST_F(Canvas, ElementActionsByKind) {
    auto r = rect(Rect(100, 100, 100, 100));
    auto n = note(Rect(400, 100, 120, 60));
    auto blur = add(std::make_shared<BlurAnnotation>(Rect(600, 600, 50, 50)));
    using V = std::vector<std::string>;
    EXPECT_EQ(accessibilityActionNames(*canvas, r->id()), (V{"Select", "Duplicate", "Delete"}));
    EXPECT_EQ(accessibilityActionNames(*canvas, n->id()), (V{"Select", "Edit text", "Duplicate", "Delete"}));
    EXPECT_TRUE(accessibilityActionNames(*canvas, blur->id()).empty());
    EXPECT_FALSE(performAccessibilityAction(*canvas, blur->id(), "Select"));
    EXPECT_FALSE(performAccessibilityAction(*canvas, r->id(), "Edit text")) << "a rectangle has no text to edit";
    EXPECT_FALSE(canvas->accessibilityPress(blur->id()));
}

TEST_F(Canvas, MultipleSelectionTogglesAndExclusiveActionsEndIt) {
    auto a = rect(Rect(100, 100, 100, 100));
    auto b = rect(Rect(300, 100, 100, 100));
    auto c = rect(Rect(500, 100, 100, 100));
    state->set(state->isSelectingMultiple, true);
    EXPECT_EQ(accessibilityActionNames(*canvas, a->id()).front(), "Add to selection");
    EXPECT_TRUE(performAccessibilityAction(*canvas, a->id(), "Add to selection"));
    EXPECT_TRUE(performAccessibilityAction(*canvas, b->id(), "Add to selection"));
    EXPECT_TRUE(performAccessibilityAction(*canvas, c->id(), "Add to selection"));
    EXPECT_EQ(accessibilitySelectedChildren(*canvas), (std::vector<Uuid>{a->id(), b->id(), c->id()}));
    EXPECT_EQ(accessibilityActionNames(*canvas, b->id()).front(), "Remove from selection");
    EXPECT_TRUE(performAccessibilityAction(*canvas, b->id(), "Remove from selection"));
    EXPECT_EQ(accessibilitySelectedChildren(*canvas), (std::vector<Uuid>{a->id(), c->id()}));
    EXPECT_TRUE(performAccessibilityAction(*canvas, c->id(), "Delete"));
    EXPECT_FALSE(state->isSelectingMultiple()) << "Delete selects its annotation alone first";
    ASSERT_EQ(canvas->annotations().size(), 2u) << "only that annotation is deleted";
    EXPECT_EQ(canvas->annotations()[0], a);
    EXPECT_EQ(canvas->annotations()[1], b);
    EXPECT_TRUE(accessibilitySelectedChildren(*canvas).empty());
}

TEST_F(Canvas, EditTextOpensTheEditorOnTheNoteAndDuplicateSelectsTheCopy) {
    auto n = note(Rect(400, 100, 120, 60), "Look here");
    state->selectTool(ToolType::pen);
    EXPECT_TRUE(performAccessibilityAction(*canvas, n->id(), "Edit text"));
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->text, "Look here");
    canvas->commitTextEditing(0);
    EXPECT_TRUE(performAccessibilityAction(*canvas, n->id(), "Duplicate"));
    ASSERT_EQ(canvas->annotations().size(), 2u);
    auto copy = as<CalloutAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text, "Look here");
    EXPECT_EQ(accessibilitySelectedChildren(*canvas), (std::vector<Uuid>{copy->id()}));
}

TEST_F(Canvas, AnAccessibilitySelectionScrollsTheFrameWithAMarginIntoView) {
    struct Host : CanvasHost {
        std::vector<Rect> scrolled;
        void scrollRectToVisible(const Rect& r) override { scrolled.push_back(r); }
    } host;
    canvas->setHost(&host);
    auto r = rect(Rect(700, 600, 50, 40));
    canvas->setViewport(0.5, Rect(0, 0, 400, 300));
    EXPECT_TRUE(performAccessibilityAction(*canvas, r->id(), "Select"));
    ASSERT_EQ(host.scrolled.size(), 1u);
    EXPECT_EQ(host.scrolled[0], Rect(652, 552, 146, 136)) << "24 screen points are 48 canvas points at half size";
    canvas.reset(); // before the host goes
}

TEST_F(Canvas, AnAnnotationHiddenByTheCropHasNoActions) {
    auto hidden = rect(Rect(700, 600, 50, 50));
    canvas->setCropRect(Rect(100, 100, 300, 300));
    EXPECT_TRUE(accessibilityActionNames(*canvas, hidden->id()).empty());
    EXPECT_FALSE(performAccessibilityAction(*canvas, hidden->id(), "Select"));
}

} // namespace
