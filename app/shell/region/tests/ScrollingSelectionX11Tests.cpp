// The scrolling capture's page selector on a private display: Ctrl+Space reaches the active view
// through the Space tap and switches whole-window mode; an area dragged with the mouse goes to
// the controller's receiver in global points.
#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "X11TestInput.h"
#include "quillora/platform/OwnedThreads.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace quillora;
using namespace std::chrono_literals;
namespace cr = capture::region;
using shell::region::testing::XTest;

namespace {

// The selector offers each window as a whole window: these tests are about what the screen
// shows, not about finding a page inside a window.
void pickWindowsWhole(shell::region::ScrollingSelection& selection) {
    ASSERT_FALSE(selection.panels().empty());
    for (auto& panel : selection.panels())
        panel->resolve = [](const cr::TargetWindow& w, bool, cr::GPoint) { return cr::CaptureTarget::ofWindow(w); };
}

} // namespace

TEST(ScrollingSelectionX11, CtrlSpaceThroughTheTapAndADraggedArea) {
    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    shell::region::ScrollingSelection selection(receiver, shell::region::listOnScreenWindows(false));
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(selection));
    auto* view = selection.panels().front().data();
    selection.show();
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }, 15s));
    EXPECT_EQ(selection.activeSelectorView(), view);
    // The Space key's thread connects on its own as the selector shows.
    ASSERT_TRUE(shell::region::testing::spin([] { return cr::X11KeyTapSource::ready(); }, 15s));

    XTest x;
    x.move(300, 300);
    const uint8_t ctrl = x.keycode(0xffe3), space = x.keycode(0x20);
    x.send(XCB_KEY_PRESS, ctrl);
    x.send(XCB_KEY_PRESS, space);
    x.send(XCB_KEY_RELEASE, space);
    x.send(XCB_KEY_RELEASE, ctrl);
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->wholeWindow(); }, 15s));

    const QPoint origin = view->displayOrigin();
    x.move(origin.x() + 200, origin.y() + 150);
    x.send(XCB_BUTTON_PRESS, 1);
    x.move(origin.x() + 260, origin.y() + 190);
    x.move(origin.x() + 320, origin.y() + 230);
    x.send(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(shell::region::testing::spin([&] { return receiver->rect.has_value(); }, 15s));
    EXPECT_EQ(*receiver->rect, (cr::GRect{double(origin.x() + 200), double(origin.y() + 150), 120, 80}));
    EXPECT_FALSE(receiver->target);
}

// With the pointer resting on the screen as the selector comes up (no move into a panel), the
// panel under it has the keyboard: Escape cancels the pick at once.
TEST(ScrollingSelectionX11, EscapeCancelsWithThePointerResting) {
    XTest x;
    x.move(640, 400);
    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    shell::region::ScrollingSelection selection(receiver, shell::region::listOnScreenWindows(false));
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(selection));
    auto* view = selection.panels().front().data();
    selection.show();
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }, 15s));
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->isActiveWindow(); }, 15s)) << "no panel took the keyboard";
    const uint8_t escape = x.keycode(0xff1b);
    x.send(XCB_KEY_PRESS, escape);
    x.send(XCB_KEY_RELEASE, escape);
    EXPECT_TRUE(shell::region::testing::spin([&] { 
        const auto& calls = receiver->log.calls();
        return std::count(calls.begin(), calls.end(), std::string("selectionCancelled()")) == 1;
    }, 15s));
}

namespace {

QRgb screenPixel(XTest& x, int px, int py) {
    auto* image = xcb_get_image_reply(x.c, xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, int16_t(px), int16_t(py), 1, 1, ~0u), nullptr);
    std::uint32_t v = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&v, xcb_get_image_data(image), 4);
    std::free(image);
    return v & 0xffffffu;
}

bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3 && std::abs(qBlue(a) - qBlue(b)) <= 3;
}

// A window of one colour at (100, 100, 300, 200), shown on the screen as another program's would
// be, with the pointer away from it.
void showOneColourWindow(QWidget& painted, XTest& x, QColor colour) {
    painted.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    painted.setAutoFillBackground(true);
    QPalette palette = painted.palette();
    palette.setColor(QPalette::Window, colour);
    painted.setPalette(palette);
    painted.setGeometry(100, 100, 300, 200);
    painted.show();
    x.move(1000, 700);
    ASSERT_TRUE(shell::region::testing::spin([&] { return screenPixel(x, 250, 200) == (colour.rgb() & 0xffffffu); }, 15s));
}

} // namespace

// The selector shows the screen as it was, dimmed: a window of one colour under it reads as that
// colour darkened by the dim (its red, green and blue in their places), and undimmed once the
// pointer highlights it.
TEST(ScrollingSelectionX11, TheFrozenScreenIsTheScreenDimmed) {
    QWidget painted;
    XTest x;
    ASSERT_NO_FATAL_FAILURE(showOneColourWindow(painted, x, QColor(200, 40, 90)));

    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    shell::region::ScrollingSelection selection(receiver, shell::region::listOnScreenWindows(false));
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(selection));
    // The window goes away: only the frozen picture can show it now.
    painted.hide();
    auto* view = selection.panels().front().data();
    selection.show();
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed() && !view->isFading(); }, 15s));
    const double keep = 1 - view->dim();
    const QRgb dimmed = qRgb(int(200 * keep + 0.5), int(40 * keep + 0.5), int(90 * keep + 0.5));
    EXPECT_TRUE(shell::region::testing::spin([&] { return near(screenPixel(x, 250, 200), dimmed); }, 15s))
        << std::hex << screenPixel(x, 250, 200) << " for " << dimmed;
}

namespace {
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};
} // namespace

// The dim is on screen as soon as the selector's window maps, before the view has painted
// anything: the X server shows its own darkened copy of the screen as the window's background,
// at the first step of the fade, so neither a first pick (a fresh screen-sized picture) nor a busy
// machine keeps the screen undimmed until the view's first paint. The view's frames follow it.
TEST(ScrollingSelectionX11, TheDimIsOnScreenBeforeTheViewFirstPaints) {
    QWidget painted;
    XTest x;
    const QColor colour(200, 40, 90);
    ASSERT_NO_FATAL_FAILURE(showOneColourWindow(painted, x, colour));

    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    shell::region::ScrollingSelection selection(receiver, shell::region::listOnScreenWindows(false));
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(selection));
    auto* view = selection.panels().front().data();
    PaintCounter counter;
    view->installEventFilter(&counter);
    selection.show();
    // From here on no event of Qt's is handled, so the view cannot paint; what Qt has queued for
    // the server (the map) is sent.
    xcb_flush(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
    const int alpha = QColor::fromRgbF(0, 0, 0, float(view->dim())).alpha();
    ASSERT_GT(alpha, 0);
    const auto dark = [&](int channel) { return (channel * (255 - alpha) + 127) / 255; };
    const QRgb firstStep = qRgb(dark(colour.red()), dark(colour.green()), dark(colour.blue()));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!near(screenPixel(x, 250, 200), firstStep) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(near(screenPixel(x, 250, 200), firstStep)) << std::hex << screenPixel(x, 250, 200) << " for " << firstStep;
    EXPECT_EQ(counter.paints, 0);

    // The view then takes over and fades on to the full dim.
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle()->isExposed() && !view->isFading() && counter.paints > 0; }, 15s));
    const double keep = 1 - view->dim();
    const QRgb dimmed = qRgb(int(colour.red() * keep + 0.5), int(colour.green() * keep + 0.5), int(colour.blue() * keep + 0.5));
    EXPECT_TRUE(shell::region::testing::spin([&] { return near(screenPixel(x, 250, 200), dimmed); }, 15s))
        << std::hex << screenPixel(x, 250, 200) << " for " << dimmed;
}

// A second pick on the same screen takes the first pick's view again (its window and the picture Qt
// paints it through are kept) and shows the screen as it is at the second pick, dimmed from the
// start of a new fade, with nothing of the first pick left: no highlight, not chosen, not in
// whole-window mode.
TEST(ScrollingSelectionX11, ASecondPickShowsTheNewScreenThroughTheKeptView) {
    QWidget painted;
    painted.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    painted.setAutoFillBackground(true);
    painted.setGeometry(100, 100, 300, 200);
    XTest x;
    x.move(1000, 700);
    const auto pickOver = [&](QColor colour, auto&& during) {
        QPalette palette = painted.palette();
        palette.setColor(QPalette::Window, colour);
        painted.setPalette(palette);
        painted.show();
        painted.update();
        ASSERT_TRUE(shell::region::testing::spin([&] { return screenPixel(x, 250, 200) == (colour.rgb() & 0xffffffu); }, 15s));
        auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
        auto selection = std::make_unique<shell::region::ScrollingSelection>(receiver, shell::region::listOnScreenWindows(false));
        ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(*selection));
        painted.hide(); // only the frozen picture can show it now
        auto* view = selection->panels().front().data();
        selection->show();
        ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed() && !view->isFading(); }, 15s));
        const double keep = 1 - view->dim();
        const QRgb dimmed = qRgb(int(colour.red() * keep + 0.5), int(colour.green() * keep + 0.5), int(colour.blue() * keep + 0.5));
        EXPECT_TRUE(shell::region::testing::spin([&] { return near(screenPixel(x, 250, 200), dimmed); }, 15s))
            << std::hex << screenPixel(x, 250, 200) << " for " << dimmed;
        during(*selection, view);
        selection->close();
        selection.reset();
    };

    QPointer<shell::region::PageSelectorView> first;
    pickOver(QColor(200, 40, 90), [&](shell::region::ScrollingSelection&, shell::region::PageSelectorView* view) {
        first = view;
        view->spacePressed(); // whole-window mode and a highlight, to be forgotten by the next pick
        view->mouseMoved({250, 200});
        EXPECT_TRUE(view->wholeWindow());
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(shell::region::testing::spin([&] { return !first->isVisible() && first->backdrop().isNull(); }, 15s))
        << "the kept view is hidden and lets the frozen screen go";

    pickOver(QColor(30, 160, 220), [&](shell::region::ScrollingSelection& selection, shell::region::PageSelectorView* view) {
        EXPECT_EQ(view, first.data()) << "the view of the first pick is taken again";
        EXPECT_EQ(selection.activeSelectorView(), view);
        EXPECT_FALSE(view->wholeWindow());
        EXPECT_FALSE(view->chosen());
        EXPECT_FALSE(view->shown());
        EXPECT_FALSE(view->backdrop().isNull());
    });
}

// Over the darkened frozen screen, the highlighted window shows its pixels exactly as they were,
// while the screen right beside it stays dimmed by the same amount as everywhere else.
TEST(ScrollingSelectionX11, TheHighlightShowsTheFrozenScreenUndimmed) {
    QWidget painted;
    XTest x;
    ASSERT_NO_FATAL_FAILURE(showOneColourWindow(painted, x, QColor(60, 180, 120)));
    const QRgb beside = screenPixel(x, 95, 200);

    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    // Our own windows are never offered: the painted one is handed in as another program's would be.
    shell::region::ScrollingSelection selection(receiver, {cr::TargetWindow{9, 1, {100, 100, 300, 200}}});
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(selection));
    painted.hide();
    auto* view = selection.panels().front().data();
    selection.show();
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->windowHandle() && view->windowHandle()->isExposed() && !view->isFading(); }, 15s));
    x.move(view->displayOrigin().x() + 330, view->displayOrigin().y() + 260); // the cursor away from the pixels read
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->shown() && !view->isAnimating(); }, 15s));
    EXPECT_TRUE(shell::region::testing::spin([&] { return screenPixel(x, 250, 200) == (qRgb(60, 180, 120) & 0xffffffu); }, 15s))
        << std::hex << screenPixel(x, 250, 200);
    EXPECT_EQ(screenPixel(x, 120, 280), qRgb(60, 180, 120) & 0xffffffu) << "near the hole's corner";
    const double keep = 1 - view->dim();
    const QRgb dimmedBeside = qRgb(int(qRed(beside) * keep + 0.5), int(qGreen(beside) * keep + 0.5), int(qBlue(beside) * keep + 0.5));
    EXPECT_TRUE(near(screenPixel(x, 95, 200), dimmedBeside)) << std::hex << screenPixel(x, 95, 200) << " for " << dimmedBeside;
}

namespace {

// A window-list read held by the test, as a walk of the window tree is on a starved display; it
// gives up on its own after 20 s.
struct HeldWindowRead {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, started = false, returned = false;
    std::vector<cr::TargetWindow> answer;

    shell::region::ScrollingSelection::WindowReader reader() {
        return [this] {
            std::unique_lock guard(m);
            started = true;
            cv.wait_for(guard, 20s, [&] { return open; });
            returned = true;
            return answer;
        };
    }
    void release() {
        {
            std::lock_guard guard(m);
            open = true;
        }
        cv.notify_all();
    }
    bool hasReturned() {
        std::lock_guard guard(m);
        return returned;
    }
    ~HeldWindowRead() { release(); }
};

} // namespace

// The selector reads the window list and its frozen screen on threads of its owner's: while the
// window list does not come, the dim is on screen, the frozen screen is painted and the GUI
// thread goes on answering. When the list comes, the window under the pointer highlights. A next
// pick offers the windows that read found at once, so its highlight needs no read of its own; and
// a selector that goes while its read is held leaves the read to the owner, which joins it once
// it ends.
TEST(ScrollingSelectionX11, TheWindowListIsReadOffTheGuiThread) {
    QWidget painted;
    XTest x;
    const QColor colour(200, 40, 90);
    ASSERT_NO_FATAL_FAILURE(showOneColourWindow(painted, x, colour));
    auto reaper = std::make_shared<platform::OwnedThreads>();

    auto held = std::make_unique<HeldWindowRead>();
    held->answer = {cr::TargetWindow{9, 1, {100, 100, 300, 200}}};
    auto receiver = std::make_shared<scrolling::RecordingScrollTargetReceiver>();
    auto selection = std::make_unique<shell::region::ScrollingSelection>(receiver, held->reader(), reaper);
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(*selection));
    painted.hide();
    auto* view = selection->panels().front().data();
    selection->show();
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(shell::region::testing::spin([&] { return ticked; }, 15s)) << "the GUI thread waited";
    ASSERT_TRUE(shell::region::testing::spin(
        [&] { return view->windowHandle() && view->windowHandle()->isExposed() && !view->backdrop().isNull() && !view->isFading(); }, 15s));
    EXPECT_FALSE(held->hasReturned());
    const double keep = 1 - view->dim();
    const QRgb dimmed = qRgb(int(colour.red() * keep + 0.5), int(colour.green() * keep + 0.5), int(colour.blue() * keep + 0.5));
    EXPECT_TRUE(shell::region::testing::spin([&] { return near(screenPixel(x, 250, 200), dimmed); }, 15s))
        << std::hex << screenPixel(x, 250, 200) << " for " << dimmed;
    x.move(view->displayOrigin().x() + 330, view->displayOrigin().y() + 260);
    shell::region::testing::spin([] { return false; }, 100ms);
    EXPECT_FALSE(view->shown()) << "no window is known before the first read";

    held->release();
    ASSERT_TRUE(shell::region::testing::spin([&] { return !view->windows().empty(); }, 15s));
    EXPECT_EQ(view->windows(), held->answer);
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->shown().has_value(); }, 15s)) << "the window under the pointer";
    EXPECT_TRUE(shell::region::testing::spin([&] { return screenPixel(x, 250, 200) == (colour.rgb() & 0xffffffu); }, 15s))
        << std::hex << screenPixel(x, 250, 200);
    selection->close();
    selection.reset();

    // The next pick: the windows of the last read at once, while its own read is held.
    auto next = std::make_unique<HeldWindowRead>();
    next->answer = {cr::TargetWindow{9, 1, {100, 100, 300, 200}}};
    auto again = std::make_unique<shell::region::ScrollingSelection>(receiver, next->reader(), reaper);
    ASSERT_NO_FATAL_FAILURE(pickWindowsWhole(*again));
    view = again->panels().front().data();
    EXPECT_EQ(view->windows(), held->answer);
    again->show();
    x.move(view->displayOrigin().x() + 320, view->displayOrigin().y() + 250);
    ASSERT_TRUE(shell::region::testing::spin([&] { return view->shown().has_value(); }, 15s)) << "highlighted from the last read";
    EXPECT_EQ(*view->shown(), QRectF(QPointF(100, 100) - view->displayOrigin(), QSizeF(300, 200)));
    EXPECT_FALSE(next->hasReturned());

    // The selector goes while its read is held: no wait here; the owner joins the read later.
    again->close();
    again.reset();
    EXPECT_FALSE(next->hasReturned()) << "the selector waited for its read";
    EXPECT_GE(reaper->running(), 1u);
    next->release();
    reaper->stopAndJoin();
    EXPECT_EQ(reaper->running(), 0u);
    EXPECT_TRUE(next->hasReturned());
}
