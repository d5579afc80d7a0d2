/*
 * Checks the chrome laid over the canvas: where the connection handle accepts clicks, which points
 * the overlay leaves to the canvas beneath, and how the handle answers keys, blinks its caret and
 * paints its preview bubble. The overlay's mask covers the clickable areas, and a press in a
 * handle's margin lands on the overlay, which passes it to the handle along with the drag and
 * release. Caret phases are stepped by hand through blinkTick, so no case waits for a timer.
 */
#include "QtTestSupport.h"
#include "quillora/editorcontrols/ChromeOverlay.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;

namespace {

// Spans x 4 to 64 and y 4 to 32, which puts the centre, and so the caret, at (34, 18). The empty
// text leaves nothing else painted there.
std::shared_ptr<quillora::editor::CalloutAnnotation> preview() {
    return std::make_shared<quillora::editor::CalloutAnnotation>(
        quillora::editor::Point{4, 4}, quillora::editor::Size{60, 28}, "", 18,
        quillora::editor::Color::srgb(0, 0.478, 1), std::nullopt, std::vector<quillora::editor::Point>{},
        quillora::editor::TailStyle::straight, quillora::editor::CalloutShape::rounded);
}

TEST(ConnectionHandle, hitAreaGrowsTo44AndLeavesTheExcludedHandleFree) {
    qttest::ensureApp();
    struct Row {
        QSize size;
        std::optional<QPointF> excluded;
        QPointF point;
        bool accepted;
    };
    // A side shorter than 44 grows evenly at both ends: 20 gains 12, giving −12 to 32 with both
    // ends included, and 30 gains 7, giving −7 to 37. The 50 wide side stays as it is. Around the
    // excluded point a circle of radius 10 is cut out: 29.9 is 9.9 away and refused, 30 is exactly
    // 10 away and accepted.
    const Row rows[] = {
        {{20, 20}, std::nullopt, {-12, -12}, true},   {{20, 20}, std::nullopt, {32, 32}, true},
        {{20, 20}, std::nullopt, {-12.1, 10}, false}, {{20, 20}, std::nullopt, {10, 32.1}, false},
        {{50, 30}, std::nullopt, {0, -7}, true},      {{50, 30}, std::nullopt, {-0.1, 10}, false},
        {{50, 30}, std::nullopt, {50, 37}, true},     {{50, 30}, std::nullopt, {25, 37.1}, false},
        {{40, 40}, QPointF(20, 20), {29.9, 20}, false}, {{40, 40}, QPointF(20, 20), {30, 20}, true},
    };
    for (const auto& r : rows) {
        ConnectionHandleButton handle;
        handle.resize(r.size);
        handle.excludedHandle = r.excluded;
        EXPECT_EQ(handle.acceptsPoint(r.point), r.accepted) << r.point.x() << "," << r.point.y();
    }
}

TEST(ChromeOverlay, emptyPartsAndHintLabelsLetClicksThroughToTheCanvas) {
    qttest::ensureApp();
    QWidget window;
    window.resize(400, 300);
    auto* canvas = new QWidget(&window);
    canvas->setGeometry(window.rect());
    // The overlay is created after the canvas and so lies above it; childAt can return the canvas
    // only where the overlay's mask is open.
    auto* overlay = new AnnotationChromeView(&window);
    overlay->setGeometry(window.rect());
    auto* hint = new ConnectionHintLabel(overlay);
    hint->setText("Drag to connect");
    hint->setGeometry(200, 200, 120, 20);
    auto* handle = new ConnectionHandleButton(overlay);
    handle->setGeometry(100, 100, 20, 20);
    auto* bar = new QWidget(overlay);
    bar->setGeometry(10, 10, 80, 30);
    window.show();
    QCoreApplication::processEvents(); // the overlay recomputes its mask after children arrive

    struct Row {
        QPoint point;
        QWidget* expected;
    };
    // (92, 92) is outside the handle's own 100 to 120 but inside its grown area from 88 to 132, so
    // Qt finds the overlay there and not the handle.
    const Row rows[] = {{{300, 50}, canvas}, {{210, 205}, canvas}, {{110, 110}, handle},
                        {{20, 20}, bar},     {{92, 92}, overlay}, {{60, 150}, canvas}};
    for (const auto& r : rows) {
        EXPECT_EQ(window.childAt(r.point), r.expected) << r.point.x() << "," << r.point.y();
        EXPECT_EQ(overlay->takesPoint(r.point), r.expected != canvas) << r.point.x() << "," << r.point.y();
    }

    // A press in the handle's grown margin reaches the handle, and so do the drag and release.
    QStringList events;
    handle->onDown = [&](QMouseEvent* e) { events << QString("down %1").arg(e->position().x()); };
    handle->onDrag = [&](QMouseEvent*) { events << "drag"; };
    handle->onUp = [&](QMouseEvent*) { events << "up"; };
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(92, 92));
    QTest::mouseMove(overlay, QPoint(95, 95));
    // This move states the left button as held, so that it counts as a drag. QTest::mouseMove may
    // deliver one of its own, hence a lower bound on the number of events instead of an exact
    // list.
    QMouseEvent move(QEvent::MouseMove, QPointF(96, 96), overlay->mapToGlobal(QPointF(96, 96)), Qt::NoButton,
                     Qt::LeftButton, {});
    QCoreApplication::sendEvent(overlay, &move);
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(96, 96));
    ASSERT_GE(events.size(), 3);
    // The handle receives its own coordinates: 92 − 100 = −8.
    EXPECT_EQ(events.front(), QStringLiteral("down -8"));
    EXPECT_EQ(events.back(), QStringLiteral("up"));
    EXPECT_TRUE(events.contains("drag"));

    // Hidden, or at alpha 0, the handle is never hit.
    handle->hide();
    EXPECT_EQ(window.childAt(110, 110), canvas);
    handle->show();
    auto* clear = new QGraphicsOpacityEffect(handle);
    clear->setOpacity(0);
    handle->setGraphicsEffect(clear);
    overlay->updateMask();
    EXPECT_FALSE(overlay->takesPoint(QPoint(110, 110)));
    EXPECT_EQ(window.childAt(110, 110), canvas);

    // With nothing to click, the overlay takes nothing at all.
    delete bar;
    delete handle;
    // QWidget treats an empty mask region as no mask at all, so an overlay with nothing clickable
    // would catch every click unless this case is handled apart. The hint label is still there but
    // does not count.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.childAt(20, 20), canvas);
}

TEST(ConnectionHandle, keysPressAndAccessibility) {
    qttest::ensureApp();
    ConnectionHandleButton handle;
    EXPECT_EQ(handle.focusPolicy(), Qt::StrongFocus);
    // Space without a callback is consumed, not passed on.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(&handle, &space);
    EXPECT_TRUE(space.isAccepted());
    int presses = 0;
    handle.onPress = [&] { ++presses; };
    // Only key presses are sent, with no releases, so the action has to fire on the press itself.
    for (int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&handle, &e);
    }
    EXPECT_EQ(presses, 3);
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(&handle, &other);
    EXPECT_FALSE(other.isAccepted());
    EXPECT_EQ(presses, 3);
    handle.click(); // what the accessibility press does
    EXPECT_EQ(presses, 4);

    std::vector<bool> hovers;
    handle.onHover = [&](bool h) { hovers.push_back(h); };
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&handle, &enter);
    EXPECT_TRUE(handle.hovering());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&handle, &leave);
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(ConnectionHandle, caretBlinksOnlyWhenItShouldAndShowsSteadilyOtherwise) {
    qttest::ensureApp();
    QWidget overlay;
    // The overlay is not shown, so hide and show below change the handle's own hidden flag without
    // putting it on screen. The timer has to follow that flag.
    auto* handle = new ConnectionHandleButton(&overlay);
    handle->resize(80, 40);
    handle->updateCaretTimer();
    EXPECT_FALSE(handle->caretTimerRunning()); // no preview
    handle->labelPreview = preview();
    handle->showsCaret = true;
    handle->updateCaretTimer();
    EXPECT_TRUE(handle->caretTimerRunning());
    handle->blinkTick();
    EXPECT_FALSE(handle->caretVisible());
    // Hiding in the invisible phase stops the timer and brings the caret back.
    handle->hide();
    EXPECT_FALSE(handle->caretTimerRunning());
    EXPECT_TRUE(handle->caretVisible());
    handle->show();
    EXPECT_TRUE(handle->caretTimerRunning());

    // The setting is static and so shared by all handles, which is why it is put back at the end.
    // With it on, updateCaretTimer stops the blinking and leaves the caret visible, whichever
    // phase the tick reached.
    ConnectionHandleButton::setReduceMotion(true);
    handle->blinkTick();
    handle->updateCaretTimer();
    EXPECT_FALSE(handle->caretTimerRunning());
    EXPECT_TRUE(handle->caretVisible());
    ConnectionHandleButton::setReduceMotion(false);
}

TEST(ConnectionHandlePicture, previewBubbleCaretTintAndHole) {
    qttest::ensureApp();
    ConnectionHandleButton handle;
    handle.resize(80, 40);
    handle.labelPreview = preview();
    handle.showsCaret = true;
    handle.setTint(QColor(255, 0, 0));
    // This point lies inside the bubble, so without the hole the fill would show there.
    handle.excludedHandle = QPointF(60, 18);
    QImage image = qttest::render(handle);
    // The caret: opaque tint, 1.5 pt wide, centred on the bubble (centre x 34).
    EXPECT_EQ(image.pixelColor(34, 18).red(), 255);
    EXPECT_GT(image.pixelColor(34, 18).alpha(), 120);
    // The fill: tint at 15 % alpha inside the bubble, away from the caret.
    EXPECT_NEAR(image.pixelColor(15, 18).alpha(), 38, 3);
    // The stroke edge is stronger than the fill.
    EXPECT_GT(image.pixelColor(4, 18).alpha(), 100);
    // Nothing outside the bubble, nothing in the hole around the excluded point.
    EXPECT_EQ(image.pixelColor(75, 35).alpha(), 0);
    EXPECT_EQ(image.pixelColor(60, 18).alpha(), 0);
    EXPECT_GT(image.pixelColor(50, 18).alpha(), 0);

    handle.blinkTick(); // invisible phase: no caret
    image = qttest::render(handle);
    EXPECT_NEAR(image.pixelColor(34, 18).alpha(), 38, 3);

    // Hover strengthens the fill to 22 %.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&handle, &enter);
    image = qttest::render(handle);
    EXPECT_NEAR(image.pixelColor(15, 18).alpha(), 56, 3);
}

} // namespace
