// The pointer over the canvas without a button: positions to cursors and hover outlines, the arrow
// and arrow end tracked for the connection chrome, and the clean-up when the pointer leaves.
#include "quillora/canvas/CanvasController.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

using Kind = ToolCursor::Kind;

struct HoverCanvas : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    std::shared_ptr<RectAnnotation> rect;
    std::shared_ptr<ArrowAnnotation> arrow;
    std::shared_ptr<CalloutAnnotation> note;
    std::shared_ptr<CounterAnnotation> counter;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        rect = std::make_shared<RectAnnotation>(Point{100, 100}, Size{200, 100}, Color::black(), 4, 0, Color::white());
        arrow = std::make_shared<ArrowAnnotation>(Point{400, 400}, Point{600, 400}, std::nullopt, std::nullopt,
                                                  Color::black(), 4);
        note = std::make_shared<CalloutAnnotation>(Point{100, 300}, Size{200, 80}, "Note", 18, Color::white(),
                                                   std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                   CalloutShape::rounded);
        counter = std::make_shared<CounterAnnotation>(Point{800, 700}, 1, Color::black(), 2, 14);
        for (AnnotationPtr a : {AnnotationPtr(rect), AnnotationPtr(arrow), AnnotationPtr(note), AnnotationPtr(counter)})
            canvas->appendAnnotation(a);
    }
    void select(const AnnotationPtr& a) { canvas->selectAnnotations({a}); }
};

struct CursorCase {
    const char* name;
    std::function<void(HoverCanvas&)> setUp;
    Point point;
    Kind kind;
    std::optional<ResizeHandle> handle = std::nullopt;
    bool outline = false;
};

// A failing row names itself in the log.
void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }

class CursorRules : public HoverCanvas, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorRules, PositionGivesCursorAndOutline) {
    const auto& c = GetParam();
    if (c.setUp) c.setUp(*this);
    canvas->mouseMoved(c.point);
    EXPECT_EQ(canvas->currentCursor().kind, c.kind) << c.name;
    if (c.handle) {
        EXPECT_EQ(canvas->currentCursor().handle, c.handle) << c.name;
    }
    EXPECT_EQ(canvas->hoveredOutlineID().has_value(), c.outline) << c.name;
}

auto tool(ToolType type) {
    // The tool reaches the canvas on the next turn.
    return [type](HoverCanvas& h) {
        h.state->selectTool(type);
        h.clock->advance(0);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Table, CursorRules,
    ::testing::Values(
        CursorCase{"unselected rectangle: open hand and outline", nullptr, {200, 150}, Kind::openHand, {}, true},
        CursorCase{"selected rectangle: open hand, no outline", [](HoverCanvas& h) { h.select(h.rect); }, {200, 150},
                   Kind::openHand},
        CursorCase{"selected rectangle's corner resizes", [](HoverCanvas& h) { h.select(h.rect); }, {301, 201},
                   Kind::resize, ResizeHandle::bottomRight},
        CursorCase{"unselected arrow: open hand, no outline", nullptr, {500, 402}, Kind::openHand},
        CursorCase{"selected note's tail handle", [](HoverCanvas& h) { h.select(h.note); }, {200, 400},
                   Kind::pointingHand},
        CursorCase{"selected note's text edge", [](HoverCanvas& h) { h.select(h.note); }, {98, 340}, Kind::resize,
                   ResizeHandle::right},
        CursorCase{"selection tool over an arrow's end", nullptr, {600, 401}, Kind::pointingHand},
        CursorCase{"pen tool over its selected arrow's end",
                   [](HoverCanvas& h) {
                       h.select(h.arrow);
                       h.state->selectTool(ToolType::pen);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                   },
                   {600, 401}, Kind::crosshair},
        CursorCase{"pen tool over its selected rectangle's body",
                   [](HoverCanvas& h) {
                       h.select(h.rect);
                       h.state->selectTool(ToolType::pen);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                   },
                   {200, 150}, Kind::openHand},
        CursorCase{"pen tool over empty canvas keeps the pen dot", tool(ToolType::pen), {700, 100}, Kind::pen},
        CursorCase{"rectangle tool over empty canvas", tool(ToolType::rect), {700, 100}, Kind::preciseShape},
        CursorCase{"rectangle tool over an unselected rectangle keeps its cursor", tool(ToolType::rect), {200, 150},
                   Kind::preciseShape},
        CursorCase{"text tool over a note", tool(ToolType::text), {200, 340}, Kind::iBeam},
        CursorCase{"counter tool over a counter", tool(ToolType::counter), {800, 700}, Kind::openHand},
        CursorCase{"counter tool over its selected counter's corner",
                   [](HoverCanvas& h) {
                       h.state->selectTool(ToolType::counter);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                       h.canvas->selectAnnotation(h.counter);
                   },
                   {814, 714}, Kind::resize, ResizeHandle::bottomRight},
        CursorCase{"small pending crop: its inner half moves it",
                   [](HoverCanvas& h) { h.canvas->setPendingCropRect(Rect(700, 100, 20, 100)); }, {710, 150},
                   Kind::openHand},
        CursorCase{"small pending crop: no edge handle",
                   [](HoverCanvas& h) { h.canvas->setPendingCropRect(Rect(700, 100, 20, 100)); }, {701, 160},
                   Kind::openHand},
        CursorCase{"crop tool: corner of the pending crop",
                   [](HoverCanvas& h) {
                       h.state->selectTool(ToolType::crop);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                       h.canvas->setPendingCropRect(Rect(100, 100, 400, 300));
                   },
                   {102, 101}, Kind::resize, ResizeHandle::topLeft},
        CursorCase{"crop tool: edge of the pending crop",
                   [](HoverCanvas& h) {
                       h.state->selectTool(ToolType::crop);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                       h.canvas->setPendingCropRect(Rect(100, 100, 400, 300));
                   },
                   {300, 103}, Kind::resize, ResizeHandle::top},
        CursorCase{"crop tool: inside the pending crop",
                   [](HoverCanvas& h) {
                       h.state->selectTool(ToolType::crop);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                       h.canvas->setPendingCropRect(Rect(100, 100, 400, 300));
                   },
                   {300, 250}, Kind::openHand},
        CursorCase{"crop tool: outside the pending crop",
                   [](HoverCanvas& h) {
                       h.state->selectTool(ToolType::crop);
                       h.clock->advance(0); // the tool reaches the canvas on the next turn
                       h.canvas->setPendingCropRect(Rect(100, 100, 400, 300));
                   },
                   {700, 600}, Kind::arrow},
        CursorCase{"a control of the floating chrome",
                   [](HoverCanvas& h) {
                       h.canvas->setChromeControlHitTest([](Point p) { return Rect(180, 130, 40, 40).contains(p); });
                   },
                   {200, 150}, Kind::arrow}));

TEST_F(HoverCanvas, PenCursorFollowsTheStrokeOnScreen) {
    state->selectTool(ToolType::pen);
    const double width = canvas->toolCursor().width;
    canvas->setViewport(2, Rect(0, 0, 500, 400));
    EXPECT_DOUBLE_EQ(canvas->toolCursor().width, 2 * width);
    canvas->mouseMoved({700, 100});
    EXPECT_EQ(canvas->currentCursor(), canvas->toolCursor());
}

TEST_F(HoverCanvas, OutlineFollowsThePointerAndLeavesWithIt) {
    canvas->mouseMoved({200, 150});
    EXPECT_EQ(canvas->hoveredOutlineID(), rect->id());
    canvas->mouseMoved({900, 100});
    EXPECT_FALSE(canvas->hoveredOutlineID());
    canvas->mouseMoved({200, 150});
    canvas->mouseExited(Point{990, 10});
    EXPECT_FALSE(canvas->hoveredOutlineID());
}

// --- the hovered arrow ---------------------------------------------------------------------------------

struct ArrowHoverCase {
    const char* name;
    ToolType tool;
    Point point;
    bool hovered;
    std::optional<Point> end;
};

// A failing row names itself in the log.
void PrintTo(const ArrowHoverCase& c, std::ostream* os) { *os << c.name; }

class ArrowHover : public HoverCanvas, public ::testing::WithParamInterface<ArrowHoverCase> {};

TEST_P(ArrowHover, ArrowAndEndUnderThePointer) {
    const auto& c = GetParam();
    state->selectTool(c.tool);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->mouseMoved(c.point);
    EXPECT_EQ(canvas->hoveredArrow() == arrow, c.hovered) << c.name;
    EXPECT_EQ(canvas->hoveredArrowEnd(), c.end) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArrowHover,
    ::testing::Values(ArrowHoverCase{"its end", ToolType::select, {603, 401}, true, Point{600, 400}},
                      ArrowHoverCase{"its start", ToolType::select, {398, 399}, true, Point{400, 400}},
                      ArrowHoverCase{"its line", ToolType::select, {500, 404}, true, std::nullopt},
                      ArrowHoverCase{"near a loose arrow's start", ToolType::select, {370, 420}, true, std::nullopt},
                      ArrowHoverCase{"far away", ToolType::select, {800, 100}, false, std::nullopt},
                      ArrowHoverCase{"with the arrow tool", ToolType::arrow, {603, 401}, true, Point{600, 400}},
                      ArrowHoverCase{"the pen tool tracks no arrow", ToolType::pen, {603, 401}, false, std::nullopt}));

TEST_F(HoverCanvas, TheWayToTheConnectButtonKeepsTheArrowHovered) {
    canvas->setConnectionButtonFrame(Rect(300, 390, 24, 24));
    canvas->mouseMoved({400, 400});
    ASSERT_EQ(canvas->hoveredArrow(), arrow);
    // Between the start and the button, and beyond the start's 48-point reach.
    canvas->mouseMoved({330, 395});
    EXPECT_EQ(canvas->hoveredArrow(), arrow);
    canvas->mouseMoved({300, 360});
    EXPECT_FALSE(canvas->hoveredArrow()) << "outside the padded corridor";
}

TEST_F(HoverCanvas, LeavingOntoTheConnectButtonKeepsTheArrow) {
    canvas->setConnectionButtonFrame(Rect(300, 390, 24, 24));
    canvas->mouseMoved({603, 401});
    canvas->mouseExited(Point{296, 400});
    EXPECT_EQ(canvas->hoveredArrow(), arrow);
    canvas->mouseExited(Point{900, 100});
    EXPECT_FALSE(canvas->hoveredArrow());
    EXPECT_FALSE(canvas->hoveredArrowEnd());
}

TEST_F(HoverCanvas, AMultipleSelectionOffersNoArrowEnd) {
    canvas->selectAnnotations({rect, note});
    canvas->mouseMoved({603, 401});
    EXPECT_EQ(canvas->hoveredArrow(), arrow) << "the line is still near";
    EXPECT_FALSE(canvas->hoveredArrowEnd());
}

} // namespace
