// The real canvas widget on a private X display (its own Xvfb with a window manager), driven by
// XTEST pointer and key events: draw, select, move, resize, type into a bubble and undo, then the
// flattened image is checked. Listing the tests needs no display.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <cstring>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;
namespace x11 = quillora::platform::x11;

namespace {

constexpr int waitMs = 10000;

struct CanvasOnScreen : ::testing::Test {
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<AnnotationCanvasWidget> widget;
    std::unique_ptr<x11::X11Connection> connection;
    std::unique_ptr<x11::SyntheticInput> input;

    void SetUp() override {
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        // A light grey 600 x 400 capture: annotation colours stand out on it.
        auto image = std::make_shared<platform::RgbaImage>(600, 400);
        for (size_t i = 0; i < image->pixels.size(); i += 4)
            image->pixels[i] = image->pixels[i + 1] = image->pixels[i + 2] = 230, image->pixels[i + 3] = 255;
        widget->setImage(image);
        widget->resize(700, 500);
        widget->show();
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), waitMs));
        // The window manager may pass on the first request (focus-stealing rules): ask again while waiting.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (!widget->isActiveWindow()) {
                widget->raise();
                widget->activateWindow();
            }
            return widget->isActiveWindow();
        }, waitMs));
        // Show the image's top-left corner, so canvas points are easy to place on screen.
        Rect r = widget->controller().imageRect();
        widget->horizontalScrollBar()->setValue(int(r.minX()) - 20);
        widget->verticalScrollBar()->setValue(int(r.minY()) - 20);
        connection = std::make_unique<x11::X11Connection>();
        input = std::make_unique<x11::SyntheticInput>(*connection);
    }
    void TearDown() override { widget.reset(); }

    // Where a point of the image (its own pixel coordinates) is on the screen.
    QPoint onScreen(Point imagePoint) const {
        Rect r = widget->controller().imageRect();
        QPointF v = widget->toViewport(Point{r.minX() + imagePoint.x, r.minY() + imagePoint.y});
        return widget->viewport()->mapToGlobal(v.toPoint());
    }
    void moveTo(Point p) {
        QPoint s = onScreen(p);
        input->movePointer(s.x(), s.y());
        QCoreApplication::processEvents();
    }
    void button(bool down) {
        xcb_test_fake_input(connection->get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        input->sync();
    }
    // Waits until the widget has seen everything posted so far: a pointer move to `p` arrives.
    void settleAt(Point p) {
        Rect r = widget->controller().imageRect();
        QPoint expected = widget->viewport()->mapFromGlobal(onScreen(p));
        (void)r;
        ASSERT_TRUE(QTest::qWaitFor([&] { return widget->viewport()->mapFromGlobal(QCursor::pos()) == expected; }, waitMs));
        QCoreApplication::processEvents();
    }
    void drag(Point from, Point to, int steps = 6) {
        moveTo(from);
        button(true);
        for (int i = 1; i <= steps; ++i) moveTo(from + (to - from) * (double(i) / steps));
        button(false);
        settleAt(to);
    }
    void click(Point at) {
        moveTo(at);
        button(true);
        button(false);
        settleAt(at);
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        return QTest::qWaitFor(predicate, waitMs);
    }
    size_t count() const { return widget->controller().annotations().size(); }
    // A pixel of the flattened canvas, at an image point.
    QColor exported(const QImage& image, Point p) const {
        Rect r = widget->controller().imageRect();
        return image.pixelColor(int(r.minX() + p.x), int(r.minY() + p.y));
    }
};

bool reddish(const QColor& c) { return c.red() > 180 && c.green() < 120 && c.blue() < 120; }
bool background(const QColor& c) { return std::abs(c.red() - 230) < 6 && std::abs(c.green() - 230) < 6; }

TEST_F(CanvasOnScreen, DrawSelectMoveResizeTypeAndUndo) {
    // Draw a rectangle.
    state->selectTool(ToolType::rect);
    drag({100, 100}, {220, 180});
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    auto rect = as<RectAnnotation>(widget->controller().annotations().front());
    ASSERT_TRUE(rect);
    Rect drawn = rect->frame();
    EXPECT_NEAR(drawn.width(), 120, 3);
    EXPECT_NEAR(drawn.height(), 80, 3);

    // Select it (a rectangle is hit inside as well as on its edge).
    state->selectTool(ToolType::select);
    click({160, 140});
    ASSERT_TRUE(waitFor([&] { return widget->controller().selectedAnnotation() == rect; }));

    // Move it from inside (a press on an edge or corner of the selection resizes instead).
    drag({160, 140}, {200, 170});
    ASSERT_TRUE(waitFor([&] { return std::abs(rect->frame().minX() - (drawn.minX() + 40)) < 2; }));
    EXPECT_NEAR(rect->frame().minY(), drawn.minY() + 30, 2);
    EXPECT_NEAR(rect->frame().width(), drawn.width(), 1);

    // Resize it by its bottom-right handle.
    Rect moved = rect->frame();
    Rect image = widget->controller().imageRect();
    Point corner{moved.maxX() - image.minX(), moved.maxY() - image.minY()};
    drag(corner, corner + Point{60, 40});
    ASSERT_TRUE(waitFor([&] { return std::abs(rect->frame().width() - (moved.width() + 60)) < 3; }));
    EXPECT_NEAR(rect->frame().height(), moved.height() + 40, 3);
    EXPECT_NEAR(rect->frame().minX(), moved.minX(), 1);
    const size_t undoAfterEdits = widget->controller().undoStack().size();

    // Type into a new bubble; Escape commits it.
    state->selectTool(ToolType::text);
    click({400, 300});
    ASSERT_TRUE(waitFor([&] { return widget->controller().isTextEditing(); }));
    auto* editor = widget->findChild<QPlainTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(waitFor([&] { return editor->hasFocus(); }));
    for (const char* key : {"h", "i"}) input->pressChord({key});
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText() == "hi"; }));
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return count() == 2 && !widget->controller().isTextEditing(); }));
    auto note = as<CalloutAnnotation>(widget->controller().annotations().back());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "hi");

    // The flattened image shows the moved, resized rectangle and the note.
    QImage flattened = widget->renderImage();
    Rect final = rect->frame();
    Point leftEdge{final.minX() - image.minX() + 0.5, final.midY() - image.minY()};
    EXPECT_TRUE(reddish(exported(flattened, leftEdge)) || !background(exported(flattened, leftEdge)))
        << exported(flattened, leftEdge).name().toStdString();
    EXPECT_TRUE(background(exported(flattened, {100, 140}))) << "nothing is left where the rectangle was drawn";
    Rect bubble = note->bubbleRect();
    QColor inBubble = exported(flattened, {bubble.minX() - image.minX() + 4, bubble.midY() - image.minY()});
    EXPECT_FALSE(background(inBubble));

    // Ctrl+Z undoes the note, then the resize.
    widget->setFocus();
    ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
    input->pressChord({"Control_L", "z"});
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    input->pressChord({"Control_L", "z"});
    ASSERT_TRUE(waitFor([&] { return widget->controller().undoStack().size() == undoAfterEdits - 1; }));
    auto restored = widget->controller().annotations().front();
    EXPECT_NEAR(restored->frame().width(), moved.width(), 1);
    QImage undone = widget->renderImage();
    EXPECT_TRUE(background(exported(undone, {bubble.minX() - image.minX() + 4, bubble.midY() - image.minY()})));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    quillora::testing::Xvfb display({.width = 1024, .height = 768, .windowManager = true});
    display.exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
