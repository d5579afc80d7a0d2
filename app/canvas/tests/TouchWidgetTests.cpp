// Fingers on the real canvas widget: Qt touch events from a touch-screen device through the
// widget's translation into the canvas's recognisers. XTEST cannot synthesise touches on Xvfb, so
// these run on Qt's offscreen platform through Qt's own touch delivery; the mouse paths stay
// covered under Xvfb by the X11 tests.
#include "quillora/canvas/AnnotationCanvasWidget.h"

#include <QApplication>
#include <QMouseEvent>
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

} // namespace
