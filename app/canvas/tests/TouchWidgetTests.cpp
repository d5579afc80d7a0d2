// Fingers on the real canvas widget: Qt touch events from a touch-screen device through the
// widget's translation into the canvas's recognisers. XTEST cannot synthesise touches on Xvfb, so
// these run on Qt's offscreen platform through Qt's own touch delivery; the mouse paths stay
// covered under Xvfb by the X11 tests.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/platform/desktop/Workspace.h"

#include <QApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTest>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

void ensureApplication() {
    quillora::canvas::testing::ensureOffscreenApplication(true);
}

struct TouchWidget : ::testing::Test {
    std::shared_ptr<AnnotationState> state;
    std::unique_ptr<AnnotationCanvasWidget> widget;
    QPointingDevice* finger = nullptr;

    void SetUp() override {
        ensureApplication();
        state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                      std::make_shared<ObjectSnapPreferences>(false),
                                      std::make_shared<MemoryDefaultsStore>());
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        widget->resize(800, 600);
        widget->setImage(nullptr, Size{3000, 3000});
        widget->setMagnification(1);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        static QPointingDevice* device = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
        finger = device;
    }
    QWidget* view() { return widget->viewport(); }
};

TEST_F(TouchWidget, OneFingerDrawsAStrokeOnce) {
    state->selectTool(ToolType::pen);
    auto& canvas = widget->controller();
    const Point start = widget->toCanvas(QPointF(100, 100));
    QTest::touchEvent(view(), finger).press(0, QPoint(100, 100));
    for (int i = 1; i <= 5; ++i) QTest::touchEvent(view(), finger).move(0, QPoint(100 + 20 * i, 100 + 10 * i));
    QTest::touchEvent(view(), finger).release(0, QPoint(200, 150));

    ASSERT_EQ(canvas.annotations().size(), 1u);
    EXPECT_EQ(canvas.undoStack().size(), 1u);
    EXPECT_FALSE(canvas.hasTouchTransaction());
    auto pen = as<PenAnnotation>(canvas.annotations().front());
    ASSERT_TRUE(pen);
    EXPECT_NEAR(pen->points().front().x, start.x, 1e-6);
    EXPECT_NEAR(pen->points().front().y, start.y, 1e-6);
    const Point end = widget->toCanvas(QPointF(200, 150));
    EXPECT_NEAR(pen->points().back().x, end.x, 1e-6);
    EXPECT_NEAR(pen->points().back().y, end.y, 1e-6);

    // A mouse event made from the same finger must not draw a second stroke.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(300, 300), view()->mapToGlobal(QPointF(300, 300)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, finger);
    QApplication::sendEvent(view(), &press);
    QMouseEvent drag(QEvent::MouseMove, QPointF(400, 350), view()->mapToGlobal(QPointF(400, 350)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier, finger);
    QApplication::sendEvent(view(), &drag);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(400, 350), view()->mapToGlobal(QPointF(400, 350)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier, finger);
    QApplication::sendEvent(view(), &release);
    EXPECT_EQ(canvas.annotations().size(), 1u);
    EXPECT_EQ(canvas.undoStack().size(), 1u);
}

TEST_F(TouchWidget, CancelledTouchLeavesNoStroke) {
    state->selectTool(ToolType::pen);
    QTest::touchEvent(view(), finger).press(0, QPoint(100, 100));
    QTest::touchEvent(view(), finger).move(0, QPoint(160, 140));
    ASSERT_EQ(widget->controller().annotations().size(), 1u);
    QTouchEvent cancel(QEvent::TouchCancel, finger);
    QApplication::sendEvent(view(), &cancel);
    EXPECT_TRUE(widget->controller().annotations().empty());
    EXPECT_TRUE(widget->controller().undoStack().empty());
}

TEST_F(TouchWidget, SleepAndTheScreenLockTakeBackAStrokeInProgress) {
    state->selectTool(ToolType::pen);
    auto& notices = platform::desktop::WorkspaceNotices::shared();
    for (auto notice : {&platform::desktop::WorkspaceNotices::willSleep, &platform::desktop::WorkspaceNotices::screensDidSleep}) {
        QTest::touchEvent(view(), finger).press(0, QPoint(100, 100));
        QTest::touchEvent(view(), finger).move(0, QPoint(160, 140));
        ASSERT_EQ(widget->controller().annotations().size(), 1u);
        Q_EMIT(notices.*notice)();
        EXPECT_TRUE(widget->controller().annotations().empty());
        EXPECT_TRUE(widget->controller().undoStack().empty());
        EXPECT_FALSE(widget->controller().hasTouchTransaction());
        QTest::touchEvent(view(), finger).release(0, QPoint(160, 140));
        EXPECT_TRUE(widget->controller().annotations().empty()) << "the rest of the stroke draws nothing";
    }
}

TEST_F(TouchWidget, PinchZoomsAboutTheFingersAndPanFollows) {
    widget->horizontalScrollBar()->setValue(400);
    widget->verticalScrollBar()->setValue(300);
    double reported = 0;
    widget->onTouchMagnificationChanged = [&](double m) { reported = m; };
    const Point anchor = widget->toCanvas(QPointF(350, 300));

    QTest::touchEvent(view(), finger).press(0, QPoint(300, 300)).press(1, QPoint(400, 300));
    QTest::touchEvent(view(), finger).move(0, QPoint(250, 300)).move(1, QPoint(450, 300));
    EXPECT_TRUE(widget->controller().isTouchNavigating());
    EXPECT_DOUBLE_EQ(widget->magnification(), 2.0);
    Point under = widget->toCanvas(QPointF(350, 300));
    // The scroll position is whole pixels: half a canvas point at 2x.
    EXPECT_NEAR(under.x, anchor.x, 0.5);
    EXPECT_NEAR(under.y, anchor.y, 0.5);

    QTest::touchEvent(view(), finger).move(0, QPoint(200, 250)).move(1, QPoint(400, 250));
    under = widget->toCanvas(QPointF(300, 250));
    EXPECT_NEAR(under.x, anchor.x, 0.5) << "panning keeps the content under the fingers";
    EXPECT_NEAR(under.y, anchor.y, 0.5);

    QTest::touchEvent(view(), finger).release(0, QPoint(200, 250)).release(1, QPoint(400, 250));
    EXPECT_FALSE(widget->controller().isTouchNavigating());
    EXPECT_DOUBLE_EQ(reported, 2.0);
    EXPECT_TRUE(widget->controller().annotations().empty()) << "navigation draws nothing";
}

TEST_F(TouchWidget, PinchStopsAtTheMaximumMagnification) {
    QTest::touchEvent(view(), finger).press(0, QPoint(395, 300)).press(1, QPoint(405, 300));
    QTest::touchEvent(view(), finger).move(0, QPoint(100, 300)).move(1, QPoint(700, 300));
    EXPECT_DOUBLE_EQ(widget->magnification(), widget->maximumMagnification());
    QTest::touchEvent(view(), finger).release(0, QPoint(100, 300)).release(1, QPoint(700, 300));
}

// The widget as a scroll view: wheels, pinches and resizes as Qt delivers them.
struct ScrollView : ::testing::Test {
    std::shared_ptr<AnnotationState> state;
    std::unique_ptr<AnnotationCanvasWidget> widget;

    void open(Size canvas, QSize size = QSize(500, 400)) {
        ensureApplication();
        state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                      std::make_shared<ObjectSnapPreferences>(false),
                                      std::make_shared<MemoryDefaultsStore>());
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widget->setFrameStyle(0);
        widget->resize(size);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        widget->setImage(nullptr, canvas);
        widget->setMagnification(1);
    }
    QWidget* view() { return widget->viewport(); }
    QSize viewSize() { return view()->size(); }
    // The canvas point in the middle of the viewport.
    Point centre() { return widget->toCanvas(QPointF(viewSize().width() / 2.0, viewSize().height() / 2.0)); }
    void wheel(QPoint angle, QPoint pixels = {}, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
        const QPointF at(100, 100);
        QWheelEvent e(at, view()->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QApplication::sendEvent(view(), &e);
    }
};

TEST_F(ScrollView, TheViewportsCentreReachesEveryCornerOfTheCanvasAndNoFurther) {
    open(Size{1000, 800});
    auto* h = widget->horizontalScrollBar();
    auto* v = widget->verticalScrollBar();
    h->setValue(-100000);
    v->setValue(-100000);
    EXPECT_NEAR(centre().x, 0, 0.5);
    EXPECT_NEAR(centre().y, 0, 0.5);
    EXPECT_EQ(widget->toCanvas(QPointF(0, 0)).x, -viewSize().width() / 2);
    h->setValue(100000);
    v->setValue(100000);
    EXPECT_NEAR(centre().x, 1000, 0.5);
    EXPECT_NEAR(centre().y, 800, 0.5);
}

TEST_F(ScrollView, ANotchedWheelKeepsTheCanvasInsideForHalfASecond) {
    open(Size{200, 150});
    // Free panning first: the small canvas pushed to the viewport's corner.
    widget->horizontalScrollBar()->setValue(widget->horizontalScrollBar()->minimum());
    widget->verticalScrollBar()->setValue(widget->verticalScrollBar()->minimum());
    ASSERT_NEAR(centre().x, 0, 0.5) << "the canvas's left edge in the middle of the viewport";

    wheel(QPoint(0, -120));
    EXPECT_TRUE(widget->wheelLimitInForce());
    EXPECT_NEAR(centre().x, 100, 1) << "a canvas smaller than the viewport is centred";
    EXPECT_NEAR(centre().y, 75, 1);

    // Afterwards the view may move again until its centre reaches the canvas's edge.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->wheelLimitInForce(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->horizontalScrollBar()->minimum() == -viewSize().width() / 2; }, 5000)) << "widget->horizontalScrollBar()->minimum() is " << (widget->horizontalScrollBar()->minimum()) << ", not -viewSize().width() / 2";
    widget->horizontalScrollBar()->setValue(widget->horizontalScrollBar()->minimum());
    EXPECT_NEAR(centre().x, 0, 0.5);
}

TEST_F(ScrollView, ANotchOverALargeCanvasScrollsWithinItsEdges) {
    open(Size{1000, 800});
    widget->verticalScrollBar()->setValue(widget->verticalScrollBar()->maximum());
    wheel(QPoint(0, -120));
    EXPECT_TRUE(widget->wheelLimitInForce());
    EXPECT_EQ(widget->verticalScrollBar()->value(), 800 - viewSize().height()) << "the canvas's bottom on the viewport's";
    wheel(QPoint(0, 120));
    EXPECT_LT(widget->verticalScrollBar()->value(), 800 - viewSize().height());
}

TEST_F(ScrollView, ATouchpadScrollNeverAppliesTheLimit) {
    open(Size{200, 150});
    const int before = widget->verticalScrollBar()->value();
    wheel(QPoint(0, -120), QPoint(0, -40), Qt::ScrollUpdate);
    EXPECT_FALSE(widget->wheelLimitInForce());
    EXPECT_NE(widget->verticalScrollBar()->value(), before) << "free panning moves the small canvas";
}

TEST_F(ScrollView, WheelIsHeldBackWhileAFingerDrawsAndOldMomentumAfterTouchNavigation) {
    open(Size{3000, 3000}, QSize(800, 600));
    static QPointingDevice* finger = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    state->selectTool(ToolType::pen);
    QTest::touchEvent(view(), finger).press(0, QPoint(100, 100));
    QTest::touchEvent(view(), finger).move(0, QPoint(140, 120));
    ASSERT_TRUE(widget->controller().hasTouchTransaction());
    const int before = widget->verticalScrollBar()->value();
    wheel(QPoint(0, -120), QPoint(0, -60), Qt::ScrollUpdate);
    EXPECT_EQ(widget->verticalScrollBar()->value(), before);
    QTest::touchEvent(view(), finger).release(0, QPoint(140, 120));

    // Two fingers navigate: momentum of an earlier flick is dropped, a new gesture scrolls.
    QTest::touchEvent(view(), finger).press(0, QPoint(300, 300)).press(1, QPoint(400, 300));
    QTest::touchEvent(view(), finger).move(0, QPoint(310, 310)).move(1, QPoint(410, 310));
    QTest::touchEvent(view(), finger).release(0, QPoint(310, 310)).release(1, QPoint(410, 310));
    const int afterTouch = widget->verticalScrollBar()->value();
    wheel(QPoint(0, -120), QPoint(0, -60), Qt::ScrollMomentum);
    EXPECT_EQ(widget->verticalScrollBar()->value(), afterTouch) << "left-over momentum is dropped";
    wheel(QPoint(0, -120), QPoint(0, -60), Qt::ScrollBegin);
    wheel(QPoint(0, -120), QPoint(0, -60), Qt::ScrollUpdate);
    EXPECT_NE(widget->verticalScrollBar()->value(), afterTouch) << "a new scroll gesture is handled";
}

TEST_F(ScrollView, ResizingKeepsTheCentreAndTellsTheOwnerOnce) {
    open(Size{3000, 3000}, QSize(600, 400));
    widget->horizontalScrollBar()->setValue(900);
    widget->verticalScrollBar()->setValue(700);
    const Point before = centre();
    int calls = 0;
    widget->onViewportResize = [&] { ++calls; };
    widget->resize(900, 500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewSize() == QSize(900, 500); }, 5000)) << "the view is not QSize(900, 500)";
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(centre().x, before.x, 1);
    EXPECT_NEAR(centre().y, before.y, 1);
    widget->resize(900, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1) << "the same size again is no change";
}

TEST_F(ScrollView, ATouchpadPinchZoomsAboutThePointerAndLiftsTheWheelLimit) {
    open(Size{3000, 3000}, QSize(800, 600));
    widget->horizontalScrollBar()->setValue(1000);
    widget->verticalScrollBar()->setValue(1000);
    wheel(QPoint(0, -120));
    ASSERT_TRUE(widget->wheelLimitInForce());
    double reported = 0;
    widget->onTouchMagnificationChanged = [&](double m) { reported = m; };
    static QPointingDevice* pad = QTest::createTouchDevice(QInputDevice::DeviceType::TouchPad);
    const QPointF at(200, 150);
    const Point anchor = widget->toCanvas(at);
    for (auto [type, value] : {std::pair{Qt::BeginNativeGesture, 0.0}, std::pair{Qt::ZoomNativeGesture, 0.5},
                               std::pair{Qt::EndNativeGesture, 0.0}}) {
        QNativeGestureEvent e(type, pad, 2, at, at, view()->mapToGlobal(at), value, QPointF());
        QApplication::sendEvent(view(), &e);
    }
    EXPECT_FALSE(widget->wheelLimitInForce());
    EXPECT_DOUBLE_EQ(widget->magnification(), 1.5);
    EXPECT_DOUBLE_EQ(reported, 1.5);
    const Point under = widget->toCanvas(at);
    EXPECT_NEAR(under.x, anchor.x, 1);
    EXPECT_NEAR(under.y, anchor.y, 1);
}

} // namespace
