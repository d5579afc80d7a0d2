// The canvas reads reduce motion from the desktop: a stand-in settings portal on a private session
// bus says what the desktop's switch is, and the real widget zooms at once for new text and draws
// no stroke-to-shape morph while it is on, and animates again once the desktop turns it off.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/BubbleTextEdit.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/testing/FakeSettingsPortal.h"
#include "quillora/testing/PrivateSessionBus.h"
#include "quillora/tools/DrawingTools.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;
using namespace std::chrono_literals;

namespace {

constexpr int waitMs = 10000;
const QString gnome = "org.gnome.desktop.interface";

// Made in main before anything in this process talks to the session bus.
quillora::testing::PrivateSessionBus* bus = nullptr;

struct MotionCanvas : ::testing::Test {
    std::optional<quillora::testing::ServedSettingsPortal> portal;
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(true),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<AnnotationCanvasWidget> widget;
    platform::desktop::MotionPreference& preference = platform::desktop::MotionPreference::shared();

    void SetUp() override {
        ASSERT_TRUE(bus && !bus->address.empty()) << "no private session bus";
        portal.emplace(QString::fromStdString(bus->address), "motionCanvasPortal");
        ASSERT_TRUE(portal->registered);
    }
    void TearDown() override { widget.reset(); }

    // The desktop's switch as the app is told it at launch.
    void desktopSays(bool animations) {
        portal->portal->set(gnome, "enable-animations", animations);
        QSignalSpy answered(&preference, &platform::desktop::MotionPreference::answered);
        preference.ask();
        ASSERT_TRUE(answered.wait(waitMs));
        ASSERT_EQ(preference.reducesMotion(), !animations);
    }
    // The desktop's switch turned while the canvas is open (resent until the subscription has
    // reached the bus).
    void desktopTurns(bool animations) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (preference.reducesMotion() == animations && std::chrono::steady_clock::now() < deadline) {
            portal->change(gnome, "enable-animations", animations);
            (void)QTest::qWaitFor([&] { return preference.reducesMotion() != animations; }, 100);
        }
        ASSERT_EQ(preference.reducesMotion(), !animations);
    }
    void open() {
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        widget->controller().setToolFactory(tools::makeDrawingToolFactory({}));
        auto image = std::make_shared<platform::RgbaImage>(600, 400);
        for (size_t i = 0; i < image->pixels.size(); i += 4)
            image->pixels[i] = image->pixels[i + 1] = image->pixels[i + 2] = 230, image->pixels[i + 3] = 255;
        widget->setImage(image);
        widget->resize(800, 600);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), waitMs));
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return widget->isActiveWindow(); }, waitMs));
        // The pointer moves over the canvas first: the next press is not the one that activated it.
        send(QEvent::MouseMove, at({0, 0}), Qt::NoButton);
    }
    // A point of the image in the viewport.
    QPoint at(Point imagePoint) const {
        return widget->toViewport(widget->controller().imageRect().origin + imagePoint).toPoint();
    }
    void send(QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(p), widget->viewport()->mapToGlobal(QPointF(p)), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(widget->viewport(), &event);
    }
    void click(QPoint p) {
        send(QEvent::MouseButtonPress, p, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, p, Qt::NoButton);
    }
    void stroke(QPoint from, QPoint to) {
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        for (int i = 1; i <= 8; ++i)
            send(QEvent::MouseMove, from + (to - from) * i / 8 + QPoint(0, (i % 2) * 10), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);
    }
    // New text on the zoomed-out capture: the click that opens the note zooms to 100 %.
    void newTextAtHalfSize(Point imagePoint) {
        widget->setMagnification(0.5);
        widget->centreOn(widget->controller().imageRect().center());
        state->selectTool(ToolType::text);
        click(at(imagePoint));
    }
    void closeText() {
        QTest::keyClick(widget->findChild<QWidget*>("bubbleTextEditor"), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->controller().isTextEditing(); }, waitMs));
    }
};

TEST_F(MotionCanvas, TheZoomForNewTextIsImmediateWhileTheDesktopReducesMotionAndAnimatesOnceItStops) {
    desktopSays(false);
    open();
    newTextAtHalfSize({200, 150});
    ASSERT_TRUE(widget->controller().isTextEditing());
    EXPECT_EQ(widget->magnification(), 1.0) << "no zoom animation: the canvas is at 100 % as the note opens";
    closeText();

    // The desktop turns animations back on while the canvas is open: the next zoom animates.
    desktopTurns(true);
    newTextAtHalfSize({300, 250});
    ASSERT_TRUE(widget->controller().isTextEditing());
    EXPECT_LT(widget->magnification(), 1.0) << "the zoom runs over a few frames";
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->magnification() == 1.0; }, waitMs));
    closeText();

    // And off again: immediate once more.
    desktopTurns(false);
    newTextAtHalfSize({100, 300});
    ASSERT_TRUE(widget->controller().isTextEditing());
    EXPECT_EQ(widget->magnification(), 1.0);
}

TEST_F(MotionCanvas, AStrokeBecomesItsShapeWithoutAMorphWhileTheDesktopReducesMotion) {
    desktopSays(false);
    open();
    auto& c = widget->controller();
    // Every stroke that reaches recognition becomes the rectangle of its bounds.
    bool morphWhenConverted = false;
    c.setSmartShapeRecognizer([](const PenAnnotation& pen, double) -> AnnotationPtr {
        Rect b = pen.bounds();
        auto r = std::make_shared<RectAnnotation>(b.origin, b.size, pen.color(), pen.strokeWidth(), 0, std::nullopt);
        r->setId(pen.id());
        return r;
    });
    state->selectTool(ToolType::pen);
    stroke(at({100, 100}), at({260, 200}));
    ASSERT_EQ(c.annotations().size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const bool converted = as<RectAnnotation>(c.annotations().front()) != nullptr;
            if (converted && c.morph()) morphWhenConverted = true;
            return converted;
        },
        waitMs))
        << "the stroke became a rectangle after its beat";
    EXPECT_FALSE(morphWhenConverted);
    EXPECT_FALSE(c.morph()) << "no cross-fade from the stroke to the shape";
}

// The note editor's caret stands still while the desktop reduces motion, and follows the switch
// while the note is open.
TEST_F(MotionCanvas, TheNoteCaretStandsStillWhileTheDesktopReducesMotion) {
    desktopSays(false);
    open();
    state->selectTool(ToolType::text);
    click(at({200, 150}));
    ASSERT_TRUE(widget->controller().isTextEditing());
    auto* editor = widget->findChild<BubbleTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, waitMs));
    QTest::keyClicks(editor, "Hi");
    EXPECT_TRUE(editor->caretShown());
    EXPECT_FALSE(editor->caretBlinks()) << "a steady caret";

    // Animations on: the caret of the open note blinks.
    desktopTurns(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->caretBlinks(); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->caretShown(); }, waitMs)) << "it blinks off";

    // And off again: it shows at once and stays.
    desktopTurns(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->caretBlinks(); }, waitMs));
    EXPECT_TRUE(editor->caretShown());
    closeText();
}

// A zoom keeps within the canvas's own magnification range (the fitted minimum, not a fixed
// floor), ignores a magnification that is not a positive number and does nothing while the
// viewport has no area to show it in.
TEST_F(MotionCanvas, AZoomStaysWithinTheCanvassOwnRange) {
    desktopSays(false); // immediate zooms: each lands at once
    open();
    const Point centre = widget->controller().imageRect().center();
    const double minimum = widget->minimumMagnification();
    ASSERT_GT(minimum, 0.05) << "the fitted minimum of this window lies above any fixed floor";

    struct Case {
        double asked;
        double expected;
    };
    for (const Case c : {Case{50, widget->maximumMagnification()}, Case{0.01, minimum}, Case{2, 2},
                         Case{std::nan(""), 2}, Case{0, 2}, Case{-1, 2}}) {
        widget->animateZoom(centre, c.asked);
        EXPECT_DOUBLE_EQ(widget->magnification(), c.expected) << "asked for " << c.asked;
    }

    widget->viewport()->resize(0, 0); // a collapsed viewport
    widget->animateZoom(centre, 1);
    EXPECT_DOUBLE_EQ(widget->magnification(), 2) << "no zoom without a viewport";
}

// The stroke-to-shape morph is drawn only for a canvas on screen: a canvas that is hidden when its
// stroke converts becomes the shape at once.
TEST_F(MotionCanvas, AStrokeOnAHiddenCanvasBecomesItsShapeWithoutAMorph) {
    desktopSays(true);
    open();
    auto& c = widget->controller();
    c.setSmartShapeRecognizer([](const PenAnnotation& pen, double) -> AnnotationPtr {
        Rect b = pen.bounds();
        auto r = std::make_shared<RectAnnotation>(b.origin, b.size, pen.color(), pen.strokeWidth(), 0, std::nullopt);
        r->setId(pen.id());
        return r;
    });
    // Every redraw notes whether a morph is running (the redraw that follows the conversion comes
    // before the morph's own ticks).
    bool sawMorph = false;
    struct PaintWatch : QObject {
        std::function<void()> seen;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) seen();
            return false;
        }
    } watch;
    watch.seen = [&] { sawMorph = sawMorph || c.morph().has_value(); };
    widget->viewport()->installEventFilter(&watch);
    auto converted = [&](size_t i) { return as<RectAnnotation>(c.annotations().at(i)) != nullptr; };

    state->selectTool(ToolType::pen);
    stroke(at({100, 100}), at({260, 200}));
    ASSERT_EQ(c.annotations().size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return converted(0); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sawMorph; }, waitMs)) << "on screen the stroke morphs into its shape";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.morph(); }, waitMs));

    sawMorph = false;
    stroke(at({300, 250}), at({460, 350}));
    ASSERT_EQ(c.annotations().size(), 2u);
    ASSERT_FALSE(converted(1)) << "the stroke waits for its beat";
    widget->hide();
    bool morphWhenConverted = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (converted(1) && c.morph()) morphWhenConverted = true;
            return converted(1);
        },
        waitMs));
    EXPECT_FALSE(morphWhenConverted);
    EXPECT_FALSE(c.morph()) << "no morph on a hidden canvas";
    EXPECT_FALSE(sawMorph);
    widget->viewport()->removeEventFilter(&watch);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::PrivateSessionBus privateBus(QDir::tempPath().toStdString());
    bus = &privateBus;
    if (!privateBus.address.empty()) qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(privateBus.address));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    bus = nullptr;
    return result;
}
