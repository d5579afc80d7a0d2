// The page selector view driven through its entry points: tables of scripted mouse,
// key and Space input with the result each reports, in the scrolling capture's configuration and
// in the area picker's hold to pick; the background look-ups, the highlight animation and the
// dimming; and the scrolling selection handing its choice, in global points, to the receiver.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/PageSelectorView.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QBackingStore>
#include <QPaintEvent>
#include <QCursor>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillora::shell::region;
using namespace std::chrono_literals;
namespace cr = quillora::capture::region;

namespace {

using Kind = cr::ScrollTargetChoice::Kind;

// Two windows: the left one holds a scrolling pane, the right one none.
const std::vector<cr::TargetWindow> windows{{1, 11, {100, 100, 400, 300}}, {2, 12, {600, 100, 300, 300}}};
const cr::GRect leftPane{110, 150, 200, 200};

cr::CaptureTarget paneOf(const cr::TargetWindow& w, cr::GRect rect) {
    cr::CaptureTarget t;
    t.choice = {Kind::pane, rect, 0, {}};
    t.scrollArea = rect;
    t.windowID = w.id;
    return t;
}

// What the accessibility look-up would answer: the pane of the left window, else the whole window.
cr::CaptureTarget fakeResolve(const cr::TargetWindow& w, bool wholeWindow, cr::GPoint g) {
    if (!wholeWindow && w.id == 1 && leftPane.contains(g)) return paneOf(w, leftPane);
    return cr::CaptureTarget::ofWindow(w);
}

bool spin(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 5s) {
    return quillora::testing::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
    }, deadline, 1ms);
}

struct Step {
    enum Kind { move, down, drag, up, space, spaceUp, key, flags, exited, expectBacks } kind;
    QPointF p{};
    std::uint64_t modifiers = 0;
    int keyCode = 0;
    std::uint32_t tag = 0;
};
Step move(double x, double y) { return {Step::move, {x, y}}; }
Step down(double x, double y, std::uint64_t m = 0) { return {Step::down, {x, y}, m}; }
Step drag(double x, double y) { return {Step::drag, {x, y}}; }
Step up(double x, double y) { return {Step::up, {x, y}}; }
Step spaceDown() { return {Step::space}; }
Step spaceUp() { return {Step::spaceUp}; }
Step key(int code, std::uint32_t tag = 0) { return {Step::key, {}, 0, code, tag}; }
Step modifiers(std::uint64_t m) { return {Step::flags, {}, m}; }
Step backsSoFar(int n) { return {Step::expectBacks, {}, 0, n}; }

struct Outcome {
    int selections = 0, cancels = 0, backs = 0;
    std::optional<cr::GRect> rect;
    std::optional<cr::CaptureTarget> target;
    std::vector<bool> wholeWindowAsked;
};

enum class Config { scrolling, scrollingWithWholeWindowOwner, scrollingWithBack, holdToPick };

struct Row {
    const char* name;
    Config config;
    std::vector<Step> steps;
    int selections;
    std::optional<cr::GRect> rect;            // the reported rect (view coordinates)
    std::optional<std::optional<Kind>> kind;  // the reported target's kind, none for an area
    int cancels = 0, backs = 0;
    bool wholeWindow = false;
};

void configure(PageSelectorView& view, Config config, Outcome& out) {
    view.reduceMotion = [] { return true; };
    view.resolve = fakeResolve;
    view.onSelected = [&out](cr::GRect r, std::optional<cr::CaptureTarget> t) {
        ++out.selections;
        out.rect = r;
        out.target = t;
    };
    view.onCancel = [&out] { ++out.cancels; };
    switch (config) {
    case Config::scrolling: break;
    case Config::scrollingWithWholeWindowOwner:
        view.onWholeWindowChange = [&out](bool on) { out.wholeWindowAsked.push_back(on); };
        break;
    case Config::scrollingWithBack: view.onBack = [&out] { ++out.backs; }; break;
    case Config::holdToPick:
        view.holdToPick = true;
        view.tinted = true;
        view.onBack = [&out] { ++out.backs; };
        view.known = [](cr::GPoint g, const cr::TargetWindow& w) -> std::optional<cr::CaptureTarget> {
            if (w.id == 1 && leftPane.contains(g)) return paneOf(w, leftPane);
            return std::nullopt;
        };
        view.ask = [](cr::GPoint g, const cr::TargetWindow& w) { return fakeResolve(w, false, g); };
        break;
    }
}

void run(PageSelectorView& view, const Step& s, const Outcome& out) {
    switch (s.kind) {
    case Step::move: view.mouseMoved(s.p); break;
    case Step::down: view.mouseDown(s.p, s.modifiers); break;
    case Step::drag: view.mouseDragged(s.p); break;
    case Step::up: view.mouseUp(s.p); break;
    case Step::space: view.keyDown({cr::TapEvent::Type::keyDown, 49}); break;
    case Step::spaceUp: view.keyUp({cr::TapEvent::Type::keyUp, 49}); break;
    case Step::key: {
        cr::TapEvent e{cr::TapEvent::Type::keyDown, s.keyCode};
        e.userData = s.tag;
        view.keyDown(e);
        break;
    }
    case Step::flags: view.flagsChanged(s.modifiers); break;
    case Step::exited: view.mouseExited(); break;
    case Step::expectBacks: EXPECT_EQ(out.backs, s.keyCode); break;
    }
    // Each step's look-up has answered before the next one.
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight(); }));
}

const cr::GRect leftWindow{100, 100, 400, 300};

} // namespace

TEST(PageSelectorView, ScriptedInputAndItsResult) {
    constexpr auto shift = PageSelectorView::shiftFlag, option = PageSelectorView::optionFlag;
    const std::vector<Row> rows{
        {"a click on a window picks what the look-up finds there", Config::scrolling,
         {move(200, 200), down(200, 200), up(200, 200)}, 1, leftPane, Kind::pane},
        {"a click outside every window does nothing", Config::scrolling, {move(50, 50), down(50, 50), up(50, 50)}, 0, {}, {}},
        {"a dragged area", Config::scrolling, {down(20, 20), drag(120, 70), drag(220, 120), up(220, 120)}, 1,
         cr::GRect{20, 20, 200, 100}, std::optional<Kind>()},
        {"a drag under 4 points is a click where the mouse comes up", Config::scrolling,
         {down(200, 200), drag(202, 202), up(202, 202)}, 1, leftPane, Kind::pane},
        {"an area 1 point high is dropped", Config::scrolling, {down(20, 20), drag(300, 21), up(300, 21)}, 0, {}, {}},
        {"Option draws the area from its centre", Config::scrolling, {down(300, 300, option), drag(350, 320), up(350, 320)}, 1,
         cr::GRect{250, 280, 100, 40}, std::optional<Kind>()},
        {"Shift holds the side the pointer leaves least", Config::scrolling,
         {down(20, 20), drag(120, 70), modifiers(shift), drag(220, 72), up(220, 72)}, 1, cr::GRect{20, 20, 200, 50},
         std::optional<Kind>()},
        {"Space while dragging moves the area, its release resizes again", Config::scrolling,
         {down(20, 20), drag(120, 120), spaceDown(), drag(140, 140), spaceUp(), drag(150, 150), up(150, 150)}, 1,
         cr::GRect{40, 40, 110, 110}, std::optional<Kind>()},
        {"Escape cancels", Config::scrolling, {key(53)}, 0, {}, {}, 1},
        {"the app's own Escape does not cancel", Config::scrolling, {key(53, PageSelectorView::postedEscapeTag)}, 0, {}, {}, 0},
        {"Space switches to whole windows; a click then takes the window", Config::scrolling,
         {move(200, 200), spaceDown(), spaceUp(), down(200, 200), up(200, 200)}, 1, leftWindow, Kind::window, 0, 0, true},
        {"Return clicks where the pointer is", Config::scrolling, {move(200, 200), key(36)}, 1, leftPane, Kind::pane},
        {"after a choice the mouse is ignored", Config::scrolling,
         {down(200, 200), up(200, 200), down(20, 20), drag(220, 120), up(220, 120), key(36)}, 1, leftPane, Kind::pane},
        {"Space asks the owner to switch whole-window mode", Config::scrollingWithWholeWindowOwner,
         {move(200, 200), spaceDown(), down(200, 200), up(200, 200)}, 1, leftPane, Kind::pane},
        {"Space in whole-window mode goes back when the owner can", Config::scrollingWithBack,
         {move(200, 200), spaceDown(), spaceUp(), spaceDown()}, 0, {}, {}, 0, 1, true},
        {"hold to pick: releasing Space with no click goes back at once", Config::holdToPick, {move(200, 200), spaceUp()}, 0, {}, {},
         0, 1},
        {"hold to pick: Space released during a click on nothing goes back at the mouse-up", Config::holdToPick,
         {down(50, 50), spaceUp(), backsSoFar(0), up(50, 50)}, 0, {}, {}, 0, 1},
        {"hold to pick: Space released during a click on a window picks, no going back", Config::holdToPick,
         {move(200, 200), down(200, 200), spaceUp(), up(200, 200), spaceUp()}, 1, leftPane, Kind::pane, 0, 0},
        {"hold to pick: the known answer is taken, a window without one is whole", Config::holdToPick,
         {move(700, 200), down(700, 200), up(700, 200)}, 1, cr::GRect{600, 100, 300, 300}, Kind::window},
        {"hold to pick: a drag draws nothing and picks where the mouse comes up", Config::holdToPick,
         {down(20, 20), drag(220, 120), up(220, 120)}, 1, leftWindow, Kind::window},
        {"hold to pick: Space does not switch whole-window mode", Config::holdToPick,
         {move(200, 200), spaceDown(), down(200, 200), up(200, 200)}, 1, leftPane, Kind::pane},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome out;
        PageSelectorView view(QRect(0, 0, 1000, 700), windows);
        configure(view, row.config, out);
        for (const auto& step : row.steps) run(view, step, out);
        EXPECT_EQ(out.selections, row.selections);
        EXPECT_EQ(view.chosen(), row.selections > 0);
        if (row.rect) {
            EXPECT_EQ(out.rect, row.rect);
        }
        if (row.kind) {
            ASSERT_EQ(out.target.has_value(), row.kind->has_value());
            if (*row.kind) {
                EXPECT_EQ(out.target->choice.kind, **row.kind);
            }
        }
        EXPECT_EQ(out.cancels, row.cancels);
        EXPECT_EQ(out.backs, row.backs);
        EXPECT_EQ(view.wholeWindow(), row.wholeWindow);
        if (row.config == Config::scrollingWithWholeWindowOwner) {
            EXPECT_EQ(out.wholeWindowAsked, std::vector<bool>{true});
        }
        if (row.config == Config::holdToPick) {
            EXPECT_FALSE(view.dragRect());
        }
    }
}

TEST(PageSelectorView, ViewOnASecondScreenSpeaksInItsOwnCoordinates) {
    const std::vector<cr::TargetWindow> right{{5, 1, {1100, 100, 400, 300}}};
    PageSelectorView view(QRect(1000, 0, 1000, 700), right);
    view.resolve = fakeResolve;
    std::optional<cr::GRect> rect;
    view.onSelected = [&](cr::GRect r, std::optional<cr::CaptureTarget>) { rect = r; };
    view.mouseMoved({200, 200});
    ASSERT_TRUE(spin([&] { return view.target().has_value(); }));
    EXPECT_EQ(view.target()->windowID, 5u);
    EXPECT_EQ(view.shown(), QRectF(100, 100, 400, 300));
    view.mouseDown({200, 200}, 0);
    view.mouseUp({200, 200});
    // The click may have come before the look-up's answer, and then ends when it answers.
    ASSERT_TRUE(spin([&] { return rect.has_value(); }));
    EXPECT_EQ(rect, (cr::GRect{100, 100, 400, 300}));
}

TEST(PageSelectorView, MovesDuringALookUpStartExactlyOneMoreForTheLatestPoint) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<cr::GPoint> asked;
    PageSelectorView view(QRect(0, 0, 1000, 700), windows);
    view.reduceMotion = [] { return true; };
    view.ask = [&](cr::GPoint g, const cr::TargetWindow& w) {
        std::unique_lock guard(m);
        asked.push_back(g);
        cv.wait(guard, [&] { return open; });
        return fakeResolve(w, false, g);
    };
    view.mouseMoved({200, 200});
    view.mouseMoved({210, 200});
    view.mouseMoved({220, 210});
    view.mouseMoved({450, 380});
    EXPECT_TRUE(view.lookUpInFlight());
    {
        std::lock_guard guard(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spin([&] {
        std::lock_guard guard(m);
        return asked.size() == 2 && !view.lookUpInFlight();
    }));
    spin([] { return false; }, 50ms);
    std::lock_guard guard(m);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], (cr::GPoint{450, 380}));
    // The follow-up answered for the latest point: outside the pane, the whole window.
    ASSERT_TRUE(view.target());
    EXPECT_EQ(view.target()->choice.kind, Kind::window);
}

TEST(PageSelectorView, AnAnswerAfterThePointerLeftIsDropped) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    PageSelectorView view(QRect(0, 0, 1000, 700), windows);
    view.reduceMotion = [] { return true; };
    view.ask = [&](cr::GPoint g, const cr::TargetWindow& w) {
        std::unique_lock guard(m);
        cv.wait(guard, [&] { return open; });
        return fakeResolve(w, false, g);
    };
    view.mouseMoved({200, 200});
    view.mouseExited();
    {
        std::lock_guard guard(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight(); }));
    EXPECT_FALSE(view.target());
    EXPECT_FALSE(view.shown());
}

// A view that goes during a look-up does not wait for it: the look-up's thread belongs to the
// owner the view was given, which joins it once it ends.
TEST(PageSelectorView, AViewThatGoesLeavesItsLookUpToItsOwner) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, asked = false, answered = false;
    auto owner = std::make_shared<quillora::platform::OwnedThreads>();
    auto* view = new PageSelectorView(QRect(0, 0, 1000, 700), windows, {}, nullptr, owner);
    view->reduceMotion = [] { return true; };
    view->ask = [&](cr::GPoint g, const cr::TargetWindow& w) {
        std::unique_lock guard(m);
        asked = true;
        cv.notify_all();
        cv.wait_for(guard, 20s, [&] { return open; });
        answered = true;
        return fakeResolve(w, false, g);
    };
    view->mouseMoved({200, 200});
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(cv.wait_for(guard, 10s, [&] { return asked; }));
    }
    delete view;
    // Asked while the look-up is held: once let go, its thread may end before any later check.
    EXPECT_GE(owner->running(), 1u) << "the look-up's thread is its owner's";
    {
        std::lock_guard guard(m);
        EXPECT_FALSE(answered) << "the view waited for its look-up";
        open = true;
    }
    cv.notify_all();
    owner->stopAndJoin();
    EXPECT_EQ(owner->running(), 0u);
    std::lock_guard guard(m);
    EXPECT_TRUE(answered);
    // The late answer finds no view.
    spin([] { return false; }, 50ms);
}

// A slow look-up that the test lets answer; it gives up on its own after 20 s.
struct HeldLookUp {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int asked = 0;
    bool answered = false;

    std::function<cr::CaptureTarget(const cr::TargetWindow&, bool, cr::GPoint)> resolve() {
        return [this](const cr::TargetWindow& w, bool whole, cr::GPoint g) {
            std::unique_lock guard(m);
            ++asked;
            cv.notify_all();
            cv.wait_for(guard, 20s, [&] { return open; });
            answered = true;
            return fakeResolve(w, whole, g);
        };
    }
    void release() {
        {
            std::lock_guard guard(m);
            open = true;
        }
        cv.notify_all();
    }
    bool hasAnswered() {
        std::lock_guard guard(m);
        return answered;
    }
    ~HeldLookUp() { release(); }
};

// A click on a window before the look-up under the pointer has answered does not wait for it on
// the GUI thread (it goes over the accessibility bus, seconds on a busy page): the window shows as
// chosen at once, the GUI thread goes on answering, and the pick is reported when the look-up
// answers, with what it found there.
TEST(PageSelectorView, AClickBeforeTheLookUpAnswersEndsWhenItAnswers) {
    HeldLookUp held;
    auto owner = std::make_shared<quillora::platform::OwnedThreads>();
    Outcome out;
    {
        PageSelectorView view(QRect(0, 0, 1000, 700), windows, {}, nullptr, owner);
        configure(view, Config::scrolling, out);
        view.resolve = held.resolve();
        view.mouseDown({200, 200}, 0);
        view.mouseUp({200, 200});
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        ASSERT_TRUE(spin([&] { return ticked; })) << "the GUI thread waited for the look-up";
        EXPECT_FALSE(held.hasAnswered());
        EXPECT_EQ(out.selections, 0);
        EXPECT_TRUE(view.chosen());
        EXPECT_EQ(view.shown(), QRectF(100, 100, 400, 300)) << "the window shows as chosen meanwhile";
        // Further input is not a second pick.
        view.mouseDown({700, 200}, 0);
        view.mouseUp({700, 200});
        view.keyDown({cr::TapEvent::Type::keyDown, 36});
        held.release();
        ASSERT_TRUE(spin([&] { return out.selections > 0; }));
        spin([] { return false; }, 50ms);
        EXPECT_EQ(out.selections, 1);
        EXPECT_EQ(out.rect, leftPane);
        ASSERT_TRUE(out.target);
        EXPECT_EQ(out.target->choice.kind, Kind::pane);
        EXPECT_EQ(view.shown(), QRectF(110, 150, 200, 200));
        std::lock_guard guard(held.m);
        EXPECT_EQ(held.asked, 1);
    }
    owner->stopAndJoin();
}

// A click once the look-up under the pointer has answered takes that answer without asking again.
TEST(PageSelectorView, AClickOnAnAnsweredPointIsPickedAtOnce) {
    std::atomic<int> asked{0};
    Outcome out;
    PageSelectorView view(QRect(0, 0, 1000, 700), windows);
    configure(view, Config::scrolling, out);
    view.resolve = [&](const cr::TargetWindow& w, bool whole, cr::GPoint g) {
        ++asked;
        return fakeResolve(w, whole, g);
    };
    view.mouseMoved({200, 200});
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight(); }));
    view.mouseDown({200, 200}, 0);
    view.mouseUp({200, 200});
    EXPECT_EQ(out.selections, 1);
    EXPECT_EQ(out.rect, leftPane);
    EXPECT_EQ(asked, 1);
}

TEST(PageSelectorView, TheHighlightGlidesToItsPlace) {
    PageSelectorView view(QRect(0, 0, 1000, 700), windows);
    view.resolve = fakeResolve;
    view.mouseMoved({200, 200});
    // Before the look-up answers, the window under the pointer, in place; the answer refines it.
    EXPECT_EQ(view.shown(), QRectF(100, 100, 400, 300)) << "the window shows at once";
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight() && !view.isAnimating(); }));
    EXPECT_EQ(view.shown(), QRectF(110, 150, 200, 200)) << "the pane the look-up found";
    view.mouseMoved({700, 200});
    ASSERT_TRUE(spin([&] { return view.isAnimating(); }));
    ASSERT_TRUE(spin([&] { return view.shown() != QRectF(110, 150, 200, 200); }));
    EXPECT_NE(view.shown(), QRectF(600, 100, 300, 300)) << "on its way";
    ASSERT_TRUE(spin([&] { return !view.isAnimating(); }));
    EXPECT_EQ(view.shown(), QRectF(600, 100, 300, 300));
    // Over no window the highlight goes at once.
    view.mouseMoved({50, 50});
    EXPECT_FALSE(view.shown());
    EXPECT_FALSE(view.target());
}

// Qt reports no move to the point where it last saw the pointer: the view reads the pointer
// itself, so what lies under a pointer resting on the screen when the view comes up is looked up,
// and so is a move Qt keeps to itself, until Qt's first move arrives.
TEST(PageSelectorView, APointerQtReportsNoMoveForIsLookedUp) {
    QCursor::setPos(200, 200);
    PageSelectorView view(QRect(0, 0, 1000, 700), windows);
    view.reduceMotion = [] { return true; };
    view.resolve = fakeResolve;
    view.show();
    ASSERT_TRUE(spin([&] { return view.target() && !view.lookUpInFlight(); }));
    EXPECT_EQ(view.shown(), QRectF(110, 150, 200, 200));
    QCursor::setPos(700, 200);
    ASSERT_TRUE(spin([&] { return view.target() && view.target()->windowID == 2u; }));
    EXPECT_EQ(view.shown(), QRectF(600, 100, 300, 300));
}

// Once the dim has settled over the frozen screen, a move of the highlight repaints the old and
// the new highlight only (a full repaint of a 4K screen costs tens of milliseconds), and what is
// then on screen is what a repaint of the whole view gives.
TEST(PageSelectorView, AMovedHighlightRepaintsOnlyWhereItWasAndIs) {
    QImage frozen(1000, 700, QImage::Format_RGB32);
    for (int y = 0; y < frozen.height(); ++y)
        for (int x = 0; x < frozen.width(); ++x) frozen.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    PageSelectorView view(QRect(0, 0, 1000, 700), windows, frozen);
    view.reduceMotion = [] { return true; };
    view.resolve = fakeResolve;
    struct Regions : QObject {
        std::vector<QRegion> painted;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) painted.push_back(static_cast<QPaintEvent*>(e)->region());
            return false;
        }
    } regions;
    view.installEventFilter(&regions);
    QCursor::setPos(50, 650); // over no window
    view.show();
    ASSERT_TRUE(spin([&] { return !view.isFading() && !regions.painted.empty(); }));
    auto* store = dynamic_cast<QImage*>(view.backingStore()->paintDevice());
    ASSERT_TRUE(store) << "the platform's store is no picture";

    // The view reads the pointer itself until Qt reports a move: it is put where the moves go.
    QCursor::setPos(200, 200);
    view.mouseMoved({200, 200});
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight() && view.shown() == QRectF(110, 150, 200, 200); }));
    const QRegion onTheLeft = view.highlightRegion();
    ASSERT_TRUE(spin([&] {
        return !regions.painted.empty() && regions.painted.back().contains(onTheLeft.boundingRect());
    }));
    regions.painted.clear();
    QCursor::setPos(700, 200);
    view.mouseMoved({700, 200});
    ASSERT_TRUE(spin([&] { return !view.lookUpInFlight() && view.shown() == QRectF(600, 100, 300, 300); }));
    const QRegion onTheRight = view.highlightRegion();
    ASSERT_TRUE(spin([&] {
        QRegion all;
        for (const QRegion& r : regions.painted) all += r;
        return all.contains(onTheLeft.boundingRect()) && all.contains(onTheRight.boundingRect());
    })) << "the old and the new highlight are repainted";
    QRegion all;
    for (const QRegion& r : regions.painted) all += r;
    EXPECT_FALSE(all.contains(QPoint(50, 650))) << "the screen's far corner is left as it was";
    EXPECT_FALSE(all.contains(QPoint(950, 50)));

    const QImage afterMoves = store->copy();
    regions.painted.clear();
    view.update();
    ASSERT_TRUE(spin([&] { return !regions.painted.empty(); }));
    const QImage whole = store->copy();
    ASSERT_EQ(afterMoves.size(), whole.size());
    int differ = 0;
    for (int y = 0; y < whole.height(); ++y)
        for (int x = 0; x < whole.width(); ++x) differ += afterMoves.pixel(x, y) != whole.pixel(x, y);
    EXPECT_EQ(differ, 0) << "pixels that a repaint of the whole view draws otherwise";
}

TEST(PageSelectorView, TheScreenDimsToTheStageCoverTintedViewsDoNot) {
    PageSelectorView dimmed(QRect(0, 0, 400, 300), windows);
    dimmed.show();
    EXPECT_TRUE(dimmed.isFading());
    EXPECT_GT(dimmed.dim(), 0) << "the first frame is already dimmed";
    ASSERT_TRUE(spin([&] { return !dimmed.isFading(); }));
    EXPECT_NEAR(dimmed.dim(), 0.28, 1e-4);
    EXPECT_NEAR(dimmed.drawState().dim, 0.28, 1e-4);

    PageSelectorView still(QRect(0, 0, 400, 300), windows);
    still.reduceMotion = [] { return true; };
    still.show();
    EXPECT_NEAR(still.dim(), 0.28, 1e-4) << "with reduced motion at full strength at once";

    PageSelectorView tinted(QRect(0, 0, 400, 300), windows);
    tinted.tinted = true;
    tinted.show();
    ASSERT_TRUE(spin([&] { return !tinted.isFading(); }));
    EXPECT_EQ(tinted.dim(), 0);
}

// The fade follows the clock, not the count of ticks: on time it makes the seven steps of a
// seventh each, one a tick (1/60 s); a tick that comes late shows the dim the time calls for, and
// one after the fade's length shows the goal at once.
TEST(PageSelectorView, TheFadeFollowsTheClock) {
    const double goal = 0.28, step = goal / 7;
    struct Case {
        double from, elapsedMs, dim;
    } cases[] = {
        {0, 0, step},          // the first frame, at once
        {0, 16, 2 * step},     // each tick on time: one step
        {0, 33, 3 * step},
        {0, 80, 6 * step},
        {0, 96, goal},         // the seventh step ends the fade
        {0, 70, 5 * step},     // late ticks: where the clock says, not one step on
        {0, 150, goal},        // a tick after the fade's length: the goal at once
        {0, 5000, goal},
        {goal, 0, goal},       // already dimmed: nothing to fade
        {goal / 2, 0, goal / 2 + step},
        {goal / 2, 48, goal},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(PageSelectorView::fadeDim(c.from, goal, c.elapsedMs), c.dim, 1e-9) << "from " << c.from << " after " << c.elapsedMs << " ms";
    EXPECT_EQ(PageSelectorView::fadeDim(0, 0, 40), 0) << "a tinted view's fade to nothing";
}

// A machine too busy to run the fade's ticks on time: the first tick it manages after the fade's
// length shows the end dim, instead of the second of seven steps, each a full-screen repaint.
TEST(PageSelectorView, ALateFadeShowsTheEndDimAtItsNextTick) {
    PageSelectorView view(QRect(0, 0, 400, 300), windows);
    EXPECT_NEAR(view.firstFrameDim(), 0.28 / 7, 1e-4) << "what the first frame will show";
    view.show();
    EXPECT_NEAR(view.dim(), 0.28 / 7, 1e-4);
    ASSERT_TRUE(view.isFading());
    // The GUI thread held up for longer than the whole fade (as a busy machine would).
    std::this_thread::sleep_for(150ms);
    const double first = view.dim();
    ASSERT_TRUE(spin([&] { return view.dim() != first; }));
    EXPECT_NEAR(view.dim(), 0.28, 1e-4) << "the first late tick ends the fade";
    EXPECT_FALSE(view.isFading());
}

namespace {
struct NoSource : cr::KeyTapSource {
    bool install(std::intptr_t) override { return false; }
    void remove(std::intptr_t) override {}
    void reenable(std::intptr_t) override {}
    bool isSpaceDown() override { return false; }
};
} // namespace

TEST(ScrollingSelection, HandsTheChoiceToTheControllerInGlobalPoints) {
    auto receiver = std::make_shared<quillora::scrolling::RecordingScrollTargetReceiver>();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const std::vector<cr::TargetWindow> list{{9, 1, {double(screen.x() + 50), double(screen.y() + 40), 300, 200}}};
    ScrollingSelection selection(receiver, list);
    selection.spaceSource = std::make_shared<NoSource>();
    ASSERT_FALSE(selection.panels().empty());
    PageSelectorView* view = selection.panels().front();
    view->resolve = fakeResolve;
    selection.show();
    EXPECT_TRUE(selection.isShowing());
    EXPECT_EQ(selection.activeSelectorView(), view);
    EXPECT_FALSE(view->holdToPick);
    EXPECT_FALSE(view->tinted);
    view->mouseDown({10, 10}, 0);
    view->mouseDragged({110, 60});
    view->mouseUp({110, 60});
    EXPECT_EQ(receiver->log.calls(), std::vector<std::string>{"targetChosen(false)"});
    EXPECT_EQ(receiver->rect, (cr::GRect{double(screen.x() + 10), double(screen.y() + 10), 100, 50}));
    ASSERT_TRUE(spin([&] { return !selection.isShowing(); })) << "the panels fade out";

    auto second = std::make_shared<quillora::scrolling::RecordingScrollTargetReceiver>();
    ScrollingSelection again(second, list);
    again.spaceSource = std::make_shared<NoSource>();
    again.panels().front()->resolve = fakeResolve;
    again.show();
    again.panels().front()->mouseMoved({100, 100});
    again.panels().front()->keyDown({cr::TapEvent::Type::keyDown, 36});
    ASSERT_TRUE(spin([&] { return !second->log.calls().empty(); })) << "the look-up under the pointer answers";
    ASSERT_EQ(second->log.calls(), std::vector<std::string>{"targetChosen(true)"});
    EXPECT_EQ(second->rect, (cr::GRect{double(screen.x() + 50), double(screen.y() + 40), 300, 200}));
    EXPECT_EQ(second->target->windowID, 9u);

    // Escape while a click waits for its look-up: the late answer picks nothing.
    auto fourth = std::make_shared<quillora::scrolling::RecordingScrollTargetReceiver>();
    {
        HeldLookUp held;
        ScrollingSelection slow(fourth, list);
        slow.spaceSource = std::make_shared<NoSource>();
        PageSelectorView* panel = slow.panels().front();
        panel->resolve = held.resolve();
        slow.show();
        panel->mouseDown({100, 100}, 0);
        panel->mouseUp({100, 100});
        EXPECT_TRUE(panel->chosen());
        panel->keyDown({cr::TapEvent::Type::keyDown, 53});
        held.release();
        ASSERT_TRUE(spin([&] { return held.hasAnswered() && !panel->lookUpInFlight(); }));
        spin([] { return false; }, 50ms);
        EXPECT_EQ(fourth->log.calls(), std::vector<std::string>{"selectionCancelled()"});
    }

    auto third = std::make_shared<quillora::scrolling::RecordingScrollTargetReceiver>();
    ScrollingSelection cancelled(third, list);
    cancelled.spaceSource = std::make_shared<NoSource>();
    cancelled.show();
    cancelled.panels().front()->keyDown({cr::TapEvent::Type::keyDown, 53});
    EXPECT_EQ(third->log.calls(), std::vector<std::string>{"selectionCancelled()"});
}

// Which windows a picker offers, by kind, owner, size and cover: one display of 1280x720.
TEST(PickableWindows, OrdinaryWindowsOnlyOursOnTheNormalLayerAndNoOverlays) {
    namespace x11 = quillora::platform::x11;
    using T = x11::WindowType;
    const std::vector<x11::Rect> displays{{0, 0, 1280, 720}};
    const int own = 100, other = 200;
    struct Case {
        const char* what;
        T type;
        int pid;
        x11::Rect frame;
        bool includeOwn;
        bool offered;
    };
    const Case cases[] = {
        {"an ordinary window", T::normal, other, {10, 10, 400, 300}, false, true},
        {"a dialog", T::dialog, other, {10, 10, 400, 300}, false, true},
        {"a tool palette", T::utility, other, {10, 10, 400, 300}, false, true},
        {"the desktop window", T::desktop, other, {0, 0, 1280, 720}, false, false},
        {"a panel", T::dock, other, {0, 680, 1280, 140}, false, false},
        {"a notification", T::notification, other, {900, 10, 360, 120}, false, false},
        {"a pop-up menu", T::popupMenu, other, {10, 10, 200, 300}, false, false},
        {"a window under 100 points high", T::normal, other, {10, 10, 400, 99}, false, false},
        {"a floating window over most of the display", T::utility, other, {0, 0, 1280, 700}, false, false},
        {"an ordinary window over the whole display", T::normal, other, {0, 0, 1280, 720}, false, true},
        {"our window, not asked for", T::normal, own, {10, 10, 400, 300}, false, false},
        {"our window, asked for", T::normal, own, {10, 10, 400, 300}, true, true},
        {"our floating toast, asked for", T::utility, own, {10, 10, 400, 300}, true, false},
    };
    for (const Case& c : cases) {
        x11::WindowInfo w;
        w.id = 1;
        w.pid = c.pid;
        w.mapped = true;
        w.type = c.type;
        w.frame = c.frame;
        EXPECT_EQ(pickableWindow(w, own, c.includeOwn, displays), c.offered) << c.what;
    }
}
