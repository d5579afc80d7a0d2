// Scripted direct touch without widgets: touch sequences through the recognisers (which finger
// draws, when a stroke turns into navigation, which touches a pair may use), and through the
// canvas, checked against the resulting annotations, undo depth, scroll offsets and magnification.
#include "quillora/canvas/CanvasController.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

using Kind = TouchStrokeRecognizer::Sample::Kind;
using VKind = TouchViewportRecognizer::Sample::Kind;

// One finger's part of an event.
TouchPoint down(std::int64_t id, Point p) { return TouchPoint{id, TouchPhase::began, p}; }
TouchPoint move(std::int64_t id, Point p) { return TouchPoint{id, TouchPhase::moved, p}; }
TouchPoint still(std::int64_t id, Point p) { return TouchPoint{id, TouchPhase::stationary, p}; }
TouchPoint up(std::int64_t id, Point p) { return TouchPoint{id, TouchPhase::ended, p}; }
TouchPoint offView(TouchPoint t) {
    t.landsOnView = false;
    return t;
}
TouchEvent at(double time, std::vector<TouchPoint> touches) { return TouchEvent{time, std::move(touches)}; }

// The rectangle a box tool drew, without the stroke around it.
Rect drawnRect(const AnnotationPtr& a) {
    const double half = a->strokeWidth() / 2;
    return a->bounds().standardized().insetBy(half, half);
}

TouchStrokeRecognizer::Sample sample(Kind kind, Point p = {}) { return {kind, p}; }
TouchViewportRecognizer::Sample frame(VKind kind, Point centre = {}, double span = 0) {
    return {kind, TouchViewportRecognizer::Frame{centre, span}};
}

// --- one-finger arbitration ---------------------------------------------------------------------------

struct StrokeCase {
    const char* name;
    std::vector<TouchEvent> events;
    std::vector<TouchStrokeRecognizer::Sample> queue; // what the canvas would find, in order
    std::vector<GestureState> actions;                // the states the action was sent in
    GestureState finalState;
    TouchStrokeRecognizer::Phase phase;
};

// A failing row names itself in the log.
void PrintTo(const StrokeCase& c, std::ostream* os) { *os << c.name; }

class StrokeArbitration : public ::testing::TestWithParam<StrokeCase> {};

TEST_P(StrokeArbitration, SamplesStatesAndPhase) {
    const auto& c = GetParam();
    TouchStrokeRecognizer r;
    std::vector<GestureState> actions;
    r.action = [&] { actions.push_back(r.state()); };
    for (const auto& e : c.events) r.handleTouchEvent(e);
    EXPECT_EQ(r.samples, c.queue) << c.name;
    EXPECT_EQ(actions, c.actions) << c.name;
    EXPECT_EQ(r.state(), c.finalState) << c.name;
    EXPECT_EQ(r.phase(), c.phase) << c.name;
}

const Point a{100, 100}, b{300, 300};

INSTANTIATE_TEST_SUITE_P(
    Sequences, StrokeArbitration,
    ::testing::Values(
        StrokeCase{"a tap begins, then moves and ends at the same point",
                   {at(0, {down(1, a)}), at(0.05, {up(1, a)})},
                   {sample(Kind::begin, a), sample(Kind::move, a), sample(Kind::end, a)},
                   {GestureState::began, GestureState::ended}, GestureState::ended,
                   TouchStrokeRecognizer::Phase::idle},
        StrokeCase{"a stroke moves with the finger",
                   {at(0, {down(1, a)}), at(0.02, {move(1, {110, 100})}), at(0.04, {move(1, {120, 100})}),
                    at(0.06, {up(1, {125, 100})})},
                   {sample(Kind::begin, a), sample(Kind::move, {110, 100}), sample(Kind::move, {120, 100}),
                    sample(Kind::move, {125, 100}), sample(Kind::end, {125, 100})},
                   {GestureState::began, GestureState::changed, GestureState::changed, GestureState::ended},
                   GestureState::ended, TouchStrokeRecognizer::Phase::idle},
        StrokeCase{"two fingers landing together never draw",
                   {at(0, {down(1, a), down(2, b)}), at(0.1, {move(1, {90, 100}), move(2, b)})},
                   {}, {}, GestureState::failed, TouchStrokeRecognizer::Phase::navigation},
        StrokeCase{"a second finger soon after the first takes the stroke back",
                   {at(0, {down(1, a)}), at(0.05, {move(1, {110, 100})}), at(0.1, {still(1, {110, 100}), down(2, b)})},
                   {sample(Kind::cancel)},
                   {GestureState::began, GestureState::changed, GestureState::cancelled}, GestureState::cancelled,
                   TouchStrokeRecognizer::Phase::navigation},
        StrokeCase{"a second finger after a quarter second ends the stroke where it is",
                   {at(0, {down(1, a)}), at(0.3, {still(1, a), down(2, b)})},
                   {sample(Kind::begin, a), sample(Kind::move, a), sample(Kind::end, a)},
                   {GestureState::began, GestureState::ended}, GestureState::ended,
                   TouchStrokeRecognizer::Phase::navigation},
        StrokeCase{"a second finger after thirty points of travel keeps the stroke",
                   {at(0, {down(1, a)}), at(0.05, {move(1, {130, 100})}), at(0.1, {still(1, {130, 100}), down(2, b)})},
                   {sample(Kind::begin, a), sample(Kind::move, {130, 100}), sample(Kind::move, {130, 100}),
                    sample(Kind::end, {130, 100})},
                   {GestureState::began, GestureState::changed, GestureState::ended}, GestureState::ended,
                   TouchStrokeRecognizer::Phase::navigation},
        StrokeCase{"the drawing finger lifting while another lands ends the stroke",
                   {at(0, {down(1, a)}), at(0.05, {move(1, {105, 100})}), at(0.1, {up(1, {106, 100}), down(2, b)})},
                   {sample(Kind::begin, a), sample(Kind::move, {105, 100}), sample(Kind::move, {106, 100}),
                    sample(Kind::end, {106, 100})},
                   {GestureState::began, GestureState::changed, GestureState::ended}, GestureState::ended,
                   TouchStrokeRecognizer::Phase::navigation},
        StrokeCase{"a finger that lands on a control over the canvas is not the canvas's",
                   {at(0, {offView(down(1, a))}), at(0.1, {move(1, {200, 100})}), at(0.2, {up(1, {200, 100})})},
                   {}, {}, GestureState::possible, TouchStrokeRecognizer::Phase::idle}));

TEST(StrokeRecognizer, IndirectTouchesAreNeverUsed) {
    TouchStrokeRecognizer r;
    TouchPoint pad = down(1, a);
    pad.direct = false;
    r.handleTouchEvent(at(0, {pad}));
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(r.state(), GestureState::possible);
}

TEST(StrokeRecognizer, CancellationBeforeAndAfterADrawingFinger) {
    TouchStrokeRecognizer before;
    before.handleTouchEvent(at(0, {down(1, a), down(2, b)}));
    before.handleTouchCancel();
    EXPECT_TRUE(before.samples.empty());
    EXPECT_EQ(before.state(), GestureState::failed);

    TouchStrokeRecognizer during;
    during.handleTouchEvent(at(0, {down(1, a)}));
    during.handleTouchCancel();
    EXPECT_EQ(during.samples, std::vector{sample(Kind::cancel)});
    EXPECT_EQ(during.state(), GestureState::cancelled);
}

TEST(StrokeRecognizer, AFinishedSequenceIsResetForTheNextOne) {
    TouchStrokeRecognizer r;
    r.handleTouchEvent(at(0, {down(1, a)}));
    r.handleTouchEvent(at(0.1, {up(1, a)}));
    EXPECT_EQ(r.locationInWindow(), a);
    r.handleTouchEvent(at(1, {down(7, b)}));
    EXPECT_EQ(r.samples.front(), sample(Kind::begin, b)) << "the old queue is gone";
    EXPECT_EQ(r.primary(), 7);
    r.dropTouches(); // how the canvas cancels a stroke: disable and enable again
    EXPECT_EQ(r.locationInWindow(), (Point{0, 0}));
    r.handleTouchEvent(at(1.1, {move(7, {310, 300})}));
    EXPECT_TRUE(r.samples.empty()) << "the dropped finger no longer draws";
    r.handleTouchEvent(at(1.2, {up(7, {310, 300})}));
    r.handleTouchEvent(at(2, {down(8, a)}));
    EXPECT_EQ(r.samples, std::vector{sample(Kind::begin, a)});
}

// --- two-finger pairs ---------------------------------------------------------------------------------

struct ViewportCase {
    const char* name;
    bool hasScrollView;
    std::vector<TouchEvent> events;
    bool cancelAtEnd;
    std::vector<TouchViewportRecognizer::Sample> queue;
    GestureState finalState;
};

// A failing row names itself in the log.
void PrintTo(const ViewportCase& c, std::ostream* os) { *os << c.name; }

class ViewportPairs : public ::testing::TestWithParam<ViewportCase> {};

TEST_P(ViewportPairs, FramesAndState) {
    const auto& c = GetParam();
    TouchViewportRecognizer r;
    r.hasScrollView = c.hasScrollView;
    for (const auto& e : c.events) r.handleTouchEvent(e);
    if (c.cancelAtEnd) r.handleTouchCancel();
    EXPECT_EQ(r.samples, c.queue) << c.name;
    EXPECT_EQ(r.state(), c.finalState) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ViewportPairs,
    ::testing::Values(
        ViewportCase{"two fingers landing together begin with their midpoint and distance", true,
                     {at(0, {down(1, {100, 100}), down(2, {200, 100})})}, false,
                     {frame(VKind::begin, {150, 100}, 100)}, GestureState::began},
        ViewportCase{"spreading from 100 to 200 points reports both spans", true,
                     {at(0, {down(1, {100, 100}), down(2, {200, 100})}),
                      at(0.1, {move(1, {50, 100}), move(2, {250, 100})})},
                     false, {frame(VKind::begin, {150, 100}, 100), frame(VKind::move, {150, 100}, 200)},
                     GestureState::changed},
        ViewportCase{"a third finger pauses; when it lifts the remaining pair begins again", true,
                     {at(0, {down(1, {100, 100}), down(2, {200, 100})}),
                      at(0.1, {still(1, {100, 100}), still(2, {200, 100}), down(3, {300, 300})}),
                      at(0.2, {still(1, {100, 100}), still(2, {200, 100}), up(3, {300, 300})})},
                     false,
                     {frame(VKind::begin, {150, 100}, 100), frame(VKind::pause),
                      frame(VKind::begin, {150, 100}, 100)},
                     GestureState::changed},
        ViewportCase{"both fingers lifting in one event move to their last positions, then end", true,
                     {at(0, {down(1, {100, 100}), down(2, {200, 100})}),
                      at(0.1, {up(1, {90, 100}), up(2, {210, 100})})},
                     false,
                     {frame(VKind::begin, {150, 100}, 100), frame(VKind::move, {150, 100}, 120), frame(VKind::end)},
                     GestureState::ended},
        ViewportCase{"one finger drawing and lifting fails with a lone end", true,
                     {at(0, {down(1, a)}), at(0.1, {move(1, b)}), at(0.2, {up(1, b)})}, false,
                     {frame(VKind::end)}, GestureState::failed},
        ViewportCase{"a finger from a control slides onto the canvas: its partner starts nothing", true,
                     {at(0, {offView(down(1, a))}), at(0.1, {move(1, {120, 100}), down(2, b)}),
                      at(0.2, {move(1, {130, 100}), move(2, {310, 300})})},
                     false, {}, GestureState::possible},
        ViewportCase{"cancellation before any pair fails", true, {at(0, {down(1, a)})}, true, {frame(VKind::end)},
                     GestureState::failed},
        ViewportCase{"cancellation after a pair cancels", true, {at(0, {down(1, a), down(2, {400, 500})})}, true,
                     {frame(VKind::begin, {250, 300}, 500), frame(VKind::end)},
                     GestureState::cancelled},
        ViewportCase{"without a scroll view nothing is attempted", false, {at(0, {down(1, a), down(2, b)})}, false,
                     {}, GestureState::possible}));

// --- the canvas -----------------------------------------------------------------------------------------

// The scroll view around the canvas: the window shows the viewport at (0, 0), so a window point is
// the clip origin plus the point divided by the magnification.
struct FakeScrollView final : TouchInputHost, CanvasScrollView {
    Size document{1000, 800};
    Size viewport{800, 600};
    Point origin{0, 0};
    double m = 1, low = 0.25, high = 5;
    ModifierFlags modifiers;
    int magnificationChanges = 0, momentumDiscards = 0;

    Point canvasPointFromWindow(Point w) const override { return {origin.x + w.x / m, origin.y + w.y / m}; }
    ModifierFlags currentModifierFlags() const override { return modifiers; }
    CanvasScrollView* scrollView() override { return this; }
    void magnificationDidChange() override { ++magnificationChanges; }
    double magnification() const override { return m; }
    double minimumMagnification() const override { return low; }
    double maximumMagnification() const override { return high; }
    void setMagnification(double value) override { m = value; } // keeps the bounds origin
    Point clipPointFromWindow(Point w) const override { return canvasPointFromWindow(w); }
    Point clipBoundsOrigin() const override { return origin; }
    void scrollClipTo(Point o) override {
        origin.x = std::clamp(o.x, 0.0, std::max(0.0, document.width - viewport.width / m));
        origin.y = std::clamp(o.y, 0.0, std::max(0.0, document.height - viewport.height / m));
    }
    void discardPreviousMomentum() override { ++momentumDiscards; }
};

struct TouchCanvas : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    FakeScrollView scroll;
    double time = 0;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        canvas->setTouchHost(&scroll);
    }
    void TearDown() override { canvas->setTouchHost(nullptr); }
    void send(std::vector<TouchPoint> touches) {
        time += 0.05;
        canvas->handleTouchEvent(at(time, std::move(touches)));
    }
    // One finger from a to b in a few steps, lifted at b unless `lift` is false.
    void stroke(Point from, Point to, bool lift = true, int steps = 4) {
        send({down(1, from)});
        for (int i = 1; i <= steps; ++i) send({move(1, from + (to - from) * (double(i) / steps))});
        if (lift) send({up(1, to)});
    }
    void tap(Point p) {
        send({down(9, p)});
        send({up(9, p)});
    }
    std::shared_ptr<CalloutAnnotation> addNote(Rect r) {
        auto note = std::make_shared<CalloutAnnotation>(r.origin, r.size, "Note", 18, Color::white(), std::nullopt,
                                                        std::vector<Point>{}, TailStyle::straight, CalloutShape::rounded);
        canvas->appendAnnotation(note);
        return note;
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
};

struct DrawCase {
    const char* name;
    ToolType tool;
    size_t annotations;
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class TouchDrawing : public TouchCanvas, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(TouchDrawing, OneFingerDrawsLikeThePointer) {
    const auto& c = GetParam();
    state->selectTool(c.tool);
    stroke({100, 100}, {300, 220});
    EXPECT_EQ(canvas->annotations().size(), c.annotations) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
    EXPECT_FALSE(canvas->hasTouchTransaction());
}

INSTANTIATE_TEST_SUITE_P(Tools, TouchDrawing,
                         ::testing::Values(DrawCase{"pen", ToolType::pen, 1, 1}, DrawCase{"rectangle", ToolType::rect, 1, 1},
                                           DrawCase{"ellipse", ToolType::ellipse, 1, 1},
                                           DrawCase{"arrow", ToolType::arrow, 1, 1},
                                           DrawCase{"selection on empty canvas", ToolType::select, 0, 0}));

TEST_F(TouchCanvas, WindowPointsAreConvertedThroughTheScrollView) {
    state->selectTool(ToolType::rect);
    scroll.origin = {200, 100};
    scroll.m = 2;
    stroke({0, 0}, {200, 100});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(drawnRect(canvas->annotations().front()), Rect(200, 100, 100, 50));
}

TEST_F(TouchCanvas, CancelMidStrokeLeavesNothing) {
    auto r = std::make_shared<RectAnnotation>(Point{500, 500}, Size{100, 100}, Color::black(), 4, 0, Color::white());
    canvas->appendAnnotation(r);
    canvas->selectAnnotation(r);
    state->selectTool(ToolType::pen);
    stroke({100, 100}, {200, 200}, false);
    EXPECT_EQ(canvas->annotations().size(), 2u);
    canvas->handleTouchCancel();
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_FALSE(canvas->hasTouchTransaction());
    ASSERT_TRUE(canvas->selectedAnnotation());
    EXPECT_EQ(canvas->selectedAnnotation()->id(), r->id()) << "the selection before the stroke is back";
    send({up(1, {200, 200})});
    EXPECT_EQ(canvas->annotations().size(), 1u) << "the lift of a cancelled finger draws nothing";
}

TEST_F(TouchCanvas, WindowLosingFocusTakesTheStrokeBack) {
    state->selectTool(ToolType::pen);
    stroke({100, 100}, {200, 200}, false);
    canvas->cancelTouchInput();
    EXPECT_TRUE(canvas->annotations().empty());
    send({move(1, {250, 250})});
    send({up(1, {250, 250})});
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_EQ(undoDepth(), 0u);
    stroke({100, 100}, {200, 200});
    EXPECT_EQ(canvas->annotations().size(), 1u) << "the next stroke draws again";
}

TEST_F(TouchCanvas, SecondFingerEarlyUndoesTheStrokeAndNavigates) {
    state->selectTool(ToolType::pen);
    send({down(1, {100, 100})});
    send({move(1, {110, 100})});
    EXPECT_EQ(canvas->annotations().size(), 1u);
    send({still(1, {110, 100}), down(2, {300, 100})});
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_TRUE(canvas->isTouchNavigating());
    send({move(1, {100, 100}), move(2, {290, 100})});
    send({up(1, {100, 100}), up(2, {290, 100})});
    EXPECT_FALSE(canvas->isTouchNavigating());
    EXPECT_TRUE(canvas->annotations().empty()) << "the stroke stays undone";
    EXPECT_EQ(undoDepth(), 0u);
    EXPECT_EQ(scroll.magnificationChanges, 1);
    EXPECT_GE(scroll.momentumDiscards, 1);
}

TEST_F(TouchCanvas, SecondFingerLateKeepsTheStroke) {
    state->selectTool(ToolType::pen);
    send({down(1, {100, 100})});
    time += 0.3;
    send({move(1, {140, 100})});
    send({still(1, {140, 100}), down(2, {400, 100})});
    EXPECT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_TRUE(canvas->isTouchNavigating());
    send({up(1, {140, 100}), up(2, {400, 100})});
    EXPECT_EQ(canvas->annotations().size(), 1u);
}

struct PanCase {
    const char* name;
    Point from0, from1, to0, to1;
    double magnification;
    Point origin;
};

// A failing row names itself in the log.
void PrintTo(const PanCase& c, std::ostream* os) { *os << c.name; }

class TwoFingerNavigation : public TouchCanvas, public ::testing::WithParamInterface<PanCase> {};

TEST_P(TwoFingerNavigation, ContentUnderTheCentreFollowsTheFingers) {
    const auto& c = GetParam();
    scroll.origin = {100, 100};
    send({down(1, c.from0), down(2, c.from1)});
    EXPECT_TRUE(canvas->isTouchNavigating());
    send({move(1, c.to0), move(2, c.to1)});
    EXPECT_NEAR(scroll.m, c.magnification, 1e-9) << c.name;
    EXPECT_NEAR(scroll.origin.x, c.origin.x, 1e-9) << c.name;
    EXPECT_NEAR(scroll.origin.y, c.origin.y, 1e-9) << c.name;
    send({up(1, c.to0), up(2, c.to1)});
    EXPECT_FALSE(canvas->isTouchNavigating());
    EXPECT_TRUE(canvas->annotations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TwoFingerNavigation,
    ::testing::Values(
        // Moving both fingers 50 left and 20 up scrolls the content along: the origin grows by that.
        PanCase{"pan", {300, 300}, {400, 300}, {250, 280}, {350, 280}, 1, {150, 120}},
        // Spreading 100 -> 200 about (350, 300) doubles the magnification; canvas (450, 400) stays there.
        PanCase{"pinch open", {300, 300}, {400, 300}, {250, 300}, {450, 300}, 2, {275, 250}},
        PanCase{"pinch and pan", {300, 300}, {400, 300}, {200, 280}, {400, 280}, 2, {300, 260}},
        // Closing 100 -> 50 halves to 0.5; the origin is then held inside the canvas.
        PanCase{"pinch closed", {300, 300}, {400, 300}, {325, 300}, {375, 300}, 0.5, {0, 0}},
        PanCase{"far beyond the maximum", {395, 300}, {405, 300}, {100, 300}, {700, 300}, 5, {420, 340}},
        PanCase{"far below the minimum", {100, 300}, {700, 300}, {399, 300}, {401, 300}, 0.25, {0, 0}},
        // Fingers a point apart or less cannot give a ratio: the pair only pans.
        PanCase{"touching fingers pan without zooming", {300, 300}, {300.5, 300}, {280, 290}, {280.5, 290}, 1, {120, 110}}));

TEST_F(TouchCanvas, PauseDropsTheReferenceUntilTheNextBegin) {
    send({down(1, {300, 300}), down(2, {400, 300})});
    send({still(1, {300, 300}), still(2, {400, 300}), down(3, {600, 500})});
    EXPECT_FALSE(canvas->previousViewportTouch());
    send({move(1, {200, 300}), move(2, {300, 300}), still(3, {600, 500})});
    EXPECT_EQ(scroll.origin, (Point{0, 0})) << "moves during the pause do nothing";
    EXPECT_TRUE(canvas->isTouchNavigating());
    send({still(1, {200, 300}), still(2, {300, 300}), up(3, {600, 500})});
    ASSERT_TRUE(canvas->previousViewportTouch());
    EXPECT_EQ(canvas->previousViewportTouch()->center, (Point{250, 300}));
    send({move(1, {150, 300}), move(2, {250, 300})});
    EXPECT_EQ(scroll.origin, (Point{50, 0}));
}

TEST_F(TouchCanvas, StrokesThatBeginWhileNavigatingNeverDraw) {
    state->selectTool(ToolType::pen);
    canvas->beginTouchNavigation();
    stroke({100, 100}, {200, 200});
    EXPECT_TRUE(canvas->annotations().empty());
    canvas->endTouchNavigation();
    stroke({100, 100}, {200, 200});
    EXPECT_EQ(canvas->annotations().size(), 1u);
}

TEST_F(TouchCanvas, MouseIsIgnoredWhileAFingerDraws) {
    state->selectTool(ToolType::rect);
    stroke({100, 100}, {200, 200}, false);
    canvas->mouseDown({500, 500}, ModifierFlags{}, 1);
    canvas->mouseDragged({600, 600}, ModifierFlags{});
    canvas->mouseUp({600, 600});
    send({up(1, {200, 200})});
    ASSERT_EQ(canvas->annotations().size(), 1u);
    EXPECT_EQ(drawnRect(canvas->annotations().front()), Rect(100, 100, 100, 100));
}

// --- taps on notes ---------------------------------------------------------------------------------

struct TapCase {
    const char* name;
    ToolType tool;
    bool selectFirst;
    ModifierFlags modifiers;
    Point release;
    bool multiple;
    bool opensEditor;
    size_t undo = 0; // a finger that moves the note records its move
};

// A failing row names itself in the log.
void PrintTo(const TapCase& c, std::ostream* os) { *os << c.name; }

class NoteTaps : public TouchCanvas, public ::testing::WithParamInterface<TapCase> {};

TEST_P(NoteTaps, TapOpensTheEditorOnlyOnANoteAlreadySelected) {
    const auto& c = GetParam();
    auto note = addNote(Rect(100, 100, 200, 80));
    state->selectTool(c.tool);
    if (c.selectFirst) canvas->selectAnnotations({note});
    state->set(state->isSelectingMultiple, c.multiple);
    scroll.modifiers = c.modifiers;
    send({down(9, {150, 140})});
    if (c.release != Point{150, 140}) send({move(9, c.release)});
    send({up(9, c.release)});
    EXPECT_EQ(canvas->textEditor().has_value(), c.opensEditor) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoteTaps,
    ::testing::Values(TapCase{"selected note", ToolType::select, true, {}, {150, 140}, false, true},
                      TapCase{"note the tap selects", ToolType::select, false, {}, {150, 140}, false, false},
                      TapCase{"text tool on an unselected note", ToolType::text, false, {}, {150, 140}, false, true},
                      TapCase{"finger moved past 8 points", ToolType::select, true, {}, {160, 140}, false, false, 1},
                      TapCase{"finger moved 5 points", ToolType::select, true, {}, {155, 140}, false, true},
                      TapCase{"shift held", ToolType::select, true, ModifierFlags(ModifierFlags::shift), {150, 140},
                              false, false},
                      TapCase{"multiple selection mode", ToolType::select, true, {}, {150, 140}, true, false}));

TEST_F(TouchCanvas, PenTapThatClosesANoteLeavesNoDot) {
    auto note = addNote(Rect(100, 100, 200, 80));
    canvas->selectAnnotations({note});
    canvas->editSelectedText();
    ASSERT_TRUE(canvas->textEditor());
    state->selectTool(ToolType::pen);
    tap({600, 600});
    EXPECT_FALSE(canvas->textEditor());
    EXPECT_EQ(canvas->annotations().size(), 1u) << "the note is back and no dot was drawn";
}

} // namespace
