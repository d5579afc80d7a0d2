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
#include <QGraphicsOpacityEffect>
#include <QTextEdit>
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
    // A click at a screen point (on one of the canvas's floating controls).
    void clickAt(QPoint screen) {
        input->movePointer(screen.x(), screen.y());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QCursor::pos() == screen; }, waitMs));
        QCoreApplication::processEvents();
        button(true);
        button(false);
    }
    size_t count() const { return widget->controller().annotations().size(); }
    // A pixel of the flattened canvas, at an image point.
    QColor exported(const QImage& image, Point p) const {
        Rect r = widget->controller().imageRect();
        return image.pixelColor(int(r.minX() + p.x), int(r.minY() + p.y));
    }
};

bool background(const QColor& c) { return std::abs(c.red() - 230) < 6 && std::abs(c.green() - 230) < 6; }
// Whether a pixel shows an annotation's own colour (edges are smoothed, so within a margin).
bool shows(const QColor& pixel, const Color& drawn, int margin = 40) {
    const QColor want = QColor::fromRgbF(float(drawn.red), float(drawn.green), float(drawn.blue));
    return std::abs(pixel.red() - want.red()) <= margin && std::abs(pixel.green() - want.green()) <= margin &&
           std::abs(pixel.blue() - want.blue()) <= margin;
}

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
    auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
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
    EXPECT_TRUE(shows(exported(flattened, leftEdge), rect->color())) << exported(flattened, leftEdge).name().toStdString();
    EXPECT_TRUE(background(exported(flattened, {100, 140}))) << "nothing is left where the rectangle was drawn";
    Rect bubble = note->bubbleRect();
    QColor inBubble = exported(flattened, {bubble.minX() - image.minX() + 4, bubble.midY() - image.minY()});
    EXPECT_TRUE(shows(inBubble, note->color())) << inBubble.name().toStdString();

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

TEST_F(CanvasOnScreen, TheCanvasPlacesTheLabelPlaceholderAndTheCropBar) {
    auto& chrome = widget->chrome();
    auto opacity = [](QWidget* w) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };

    // An arrow just drawn shows "Type here" at its start; a click there types a connected note.
    state->selectTool(ToolType::arrow);
    drag({300, 200}, {450, 200});
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    auto arrow = as<ArrowAnnotation>(widget->controller().annotations().front());
    ASSERT_TRUE(arrow);
    ASSERT_TRUE(waitFor([&] {
        auto* h = chrome.connectionButton();
        return h && h->isVisible() && opacity(h) >= 1;
    })) << "the placeholder fades in";
    auto* handle = chrome.connectionButton();
    EXPECT_EQ(handle->text(), "Type here");
    EXPECT_TRUE(handle->labelPreview);
    EXPECT_EQ(handle->parentWidget(), chrome.overlay());
    // Its edge facing the arrow is on the arrow's start.
    const QPointF start = widget->toViewport(arrow->startPoint());
    EXPECT_NEAR(handle->mapTo(widget->viewport(), QPoint(handle->width(), 0)).x(), start.x(), 2);
    clickAt(handle->mapToGlobal(handle->rect().center()));
    ASSERT_TRUE(waitFor([&] { return widget->controller().isTextEditing(); }));
    EXPECT_EQ(widget->controller().textEditor()->anchorArrowID, std::optional<Uuid>(arrow->id()));
    auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(waitFor([&] { return editor->hasFocus(); }));
    for (const char* key : {"h", "i"}) input->pressChord({key});
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText() == "hi"; }));
    const Rect typed(widget->controller().textEditor()->origin, widget->controller().textEditor()->size);
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return count() == 2 && !widget->controller().isTextEditing(); }));
    auto note = as<CalloutAnnotation>(widget->controller().annotations().back());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "hi");
    EXPECT_EQ(note->bubbleRect(), typed) << "the note is the bubble seen while typing";
    EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id()));

    // Typing right after drawing a loose arrow starts its label with the key typed.
    state->selectTool(ToolType::arrow);
    drag({300, 330}, {450, 330});
    ASSERT_TRUE(waitFor([&] { return count() == 3; }));
    widget->setFocus();
    ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
    input->pressChord({"o"});
    ASSERT_TRUE(waitFor([&] { return editor->isVisible() && editor->toPlainText() == "o"; }));
    ASSERT_TRUE(waitFor([&] { return editor->hasFocus(); }));
    input->pressChord({"k"});
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText() == "ok"; }));
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return count() == 4 && !widget->controller().isTextEditing(); }));
    EXPECT_EQ(as<CalloutAnnotation>(widget->controller().annotations().back())->text, "ok");

    // A pending crop gets the bar below it; its Crop button applies the crop.
    state->selectTool(ToolType::crop);
    drag({60, 60}, {360, 260});
    ASSERT_TRUE(waitFor([&] { return widget->controller().pendingCropRect().has_value(); }));
    const Rect pending = widget->controller().pendingCropRect()->standardized();
    ASSERT_TRUE(waitFor([&] {
        return chrome.cropBar() && chrome.cropBar()->isVisible() && chrome.cropBarView()->button("crop.apply");
    }));
    const QPointF below = widget->toViewport(Point{pending.midX(), pending.maxY()});
    EXPECT_NEAR(chrome.cropBar()->geometry().top(), below.y() + 10, 1);
    EXPECT_NEAR(chrome.cropBar()->geometry().center().x(), below.x(), 2);
    auto* apply = chrome.cropBarView()->button("crop.apply");
    clickAt(apply->mapToGlobal(apply->rect().center()));
    ASSERT_TRUE(waitFor([&] { return widget->controller().cropRect().has_value(); }));
    EXPECT_EQ(*widget->controller().cropRect(), pending);
    EXPECT_FALSE(widget->controller().pendingCropRect());
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    EXPECT_FALSE(chrome.cropBar()->isVisible());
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

namespace {

// A real wheel notch from the X server reaches the canvas as a wheel without precise deltas: the
// short classic limits apply and the canvas, smaller than its viewport, comes back to the middle.
TEST_F(CanvasOnScreen, AWheelNotchFromTheServerCentresTheSmallCanvas) {
    auto* h = widget->horizontalScrollBar();
    auto* v = widget->verticalScrollBar();
    h->setValue(h->minimum());
    v->setValue(v->minimum());
    const QSize size = widget->viewport()->size();
    auto centre = [&] { return widget->toCanvas(QPointF(size.width() / 2.0, size.height() / 2.0)); };
    ASSERT_GT(std::abs(centre().x - 300), 100);
    moveTo(Point{300, 200});
    xcb_test_fake_input(connection->get(), XCB_BUTTON_PRESS, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection->get(), XCB_BUTTON_RELEASE, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    input->sync();
    ASSERT_TRUE(waitFor([&] { return std::abs(centre().x - 300) <= 1 && std::abs(centre().y - 200) <= 1; }));
    // Once the limit lapses the view may be panned beyond the canvas again.
    ASSERT_TRUE(waitFor([&] { return h->minimum() == -size.width() / 2; }));
}

} // namespace
