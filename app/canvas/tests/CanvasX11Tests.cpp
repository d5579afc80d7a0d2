// The real canvas widget on a private X display (its own Xvfb with a window manager), driven by
// XTEST pointer and key events: draw, select, move, resize, type into a bubble and undo, then the
// flattened image is checked. Listing the tests needs no display.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/desktop/Workspace.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"
#include "quillora/tools/DrawingTools.h"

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
    // Two clicks where the pointer is, sent to the server together: the server stamps each event
    // as it takes it, and two clicks count as a double click only within the double-click time
    // by those stamps. Sent one round trip at a time, a busy machine could hold the second back
    // past that time, and the user's double click would arrive as two single clicks.
    void doubleClick() {
        for (int i = 0; i < 4; ++i)
            xcb_test_fake_input(connection->get(), i % 2 == 0 ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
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
    // Zoomed out until the whole working area fits the viewport.
    widget->setMagnification(0.15);
    auto* h = widget->horizontalScrollBar();
    auto* v = widget->verticalScrollBar();
    h->setValue(h->minimum());
    v->setValue(v->minimum());
    const QSize size = widget->viewport()->size();
    const Point middle = widget->controller().imageRect().center(); // the middle of the working area too
    auto centre = [&] { return widget->toCanvas(QPointF(size.width() / 2.0, size.height() / 2.0)); };
    ASSERT_GT(std::abs(centre().x - middle.x), 100);
    moveTo(Point{300, 200});
    xcb_test_fake_input(connection->get(), XCB_BUTTON_PRESS, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection->get(), XCB_BUTTON_RELEASE, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    input->sync();
    const double m = widget->magnification();
    ASSERT_TRUE(waitFor([&] { return std::abs(centre().x - middle.x) <= 1 / m && std::abs(centre().y - middle.y) <= 1 / m; }));
    // Once the limit lapses the view may be panned beyond the canvas again.
    ASSERT_TRUE(waitFor([&] { return h->minimum() == -size.width() / 2; }));
}

} // namespace

namespace {

// The same widget with the app's own drawing tools, as the editor windows install them.
struct CanvasWithToolsOnScreen : CanvasOnScreen {
    void SetUp() override {
        CanvasOnScreen::SetUp();
        widget->controller().setToolFactory(tools::makeDrawingToolFactory({}));
    }
};

// A shape dragged past the capture's edge goes on into the working area around it, whole.
TEST_F(CanvasWithToolsOnScreen, ARectangleDrawnPastTheCapturesEdgeKeepsItsWholeSize) {
    const Size area = widget->controller().canvasSize();
    EXPECT_EQ(area, (Size{3000, 3000})) << "a 600 x 400 capture gets a 3000 x 3000 working area";
    state->selectTool(ToolType::rect);
    drag({520, 330}, {660, 450}); // 60 and 50 points beyond the right and bottom edges
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    const Rect image = widget->controller().imageRect();
    const Rect drawn = widget->controller().annotations().front()->frame();
    EXPECT_NEAR(drawn.maxX() - image.minX(), 660, 3);
    EXPECT_NEAR(drawn.maxY() - image.minY(), 450, 3);
    // The flattened canvas shows the part beyond the image too.
    QImage flattened = widget->renderImage();
    auto rect = widget->controller().annotations().front();
    EXPECT_TRUE(shows(exported(flattened, {drawn.maxX() - image.minX() - 1, 430}), rect->color()));
}

// Editing a note's text keeps every arrow drawn out of it attached, on screen and in the document.
TEST_F(CanvasWithToolsOnScreen, EditingANoteWithTwoArrowsKeepsBothAttached) {
    auto& c = widget->controller();
    const Rect image = c.imageRect();
    auto note = std::make_shared<CalloutAnnotation>(image.origin + Point{200, 150}, Size{140, 44}, "Hello", 18,
                                                    Color::srgb(1, 0.8, 0, 1), std::nullopt, std::vector<Point>{},
                                                    TailStyle::straight, CalloutShape::note);
    c.appendAnnotation(note);
    for (Point end : {Point{60, 60}, Point{520, 340}}) {
        auto arrow = std::make_shared<ArrowAnnotation>(note->bubbleRect().center(), image.origin + end, std::nullopt,
                                                       std::nullopt, Color::black(), 4);
        arrow->setSourceNoteID(note->id());
        c.appendAnnotation(arrow);
    }
    c.refreshAfterToolEdit();
    state->selectTool(ToolType::select);
    // A double click on the note opens its text.
    const Point inNote = note->bubbleRect().center() - image.origin;
    moveTo(inNote);
    doubleClick();
    settleAt(inNote);
    ASSERT_TRUE(waitFor([&] { return c.isTextEditing(); }));
    auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(waitFor([&] { return editor->hasFocus(); }));
    input->pressChord({"End"});
    input->pressChord({"x"});
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText() == "Hellox"; }));
    // A click elsewhere commits.
    click({450, 60});
    ASSERT_TRUE(waitFor([&] { return !c.isTextEditing(); }));
    auto edited = as<CalloutAnnotation>(c.annotations().front());
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->text, "Hellox");
    int attached = 0;
    for (const auto& a : c.annotations())
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() == note->id()) ++attached;
    EXPECT_EQ(attached, 2);
    const auto document = c.makeEditableDocument(1, std::nullopt);
    int saved = 0;
    for (const auto& record : document.annotations)
        if (record.sourceNoteID == note->id()) ++saved;
    EXPECT_EQ(saved, 2) << "both arrows are saved attached";
}

// Choosing another tool after drawing a rectangle: the colour chosen next is the new tool's, and a
// hovered arrow's outline goes away.
TEST_F(CanvasWithToolsOnScreen, AToolChangeEndsTheRectanglesTurnAndTheArrowsHover) {
    auto& c = widget->controller();
    state->selectTool(ToolType::rect);
    drag({100, 100}, {220, 180});
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
    const Color drawn = c.annotations().front()->color();
    state->selectTool(ToolType::pen);
    const Color blue = Color::srgb(0, 0.478, 1, 1);
    state->setCurrentColor(blue);
    QCoreApplication::processEvents(); // the colour reaches the canvas on the next turn
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.annotations().front()->color() == drawn) << "the rectangle keeps its colour";
    EXPECT_EQ(c.undoStack().size(), 1u);

    // An arrow hovered with the selection tool is outlined in the chrome's blue.
    auto arrow = std::make_shared<ArrowAnnotation>(c.imageRect().origin + Point{300, 300},
                                                   c.imageRect().origin + Point{500, 300}, std::nullopt, std::nullopt,
                                                   Color::black(), 4);
    c.appendAnnotation(arrow);
    state->selectTool(ToolType::select);
    moveTo({400, 300});
    ASSERT_TRUE(waitFor([&] { return c.hoveredArrow() == arrow; }));
    auto onScreen = [&] {
        const QImage shot = widget->viewport()->grab().toImage();
        return shot.pixelColor(widget->toViewport(c.imageRect().origin + Point{400, 300}).toPoint() * shot.devicePixelRatio());
    };
    const QColor chromeBlue(0, 122, 255);
    auto isBlue = [&](QColor p) { return std::abs(p.red() - chromeBlue.red()) + std::abs(p.green() - chromeBlue.green()) +
                                             std::abs(p.blue() - chromeBlue.blue()) < 60; };
    ASSERT_TRUE(waitFor([&] { return isBlue(onScreen()); })) << "the hovered arrow is outlined";
    state->selectTool(ToolType::rect);
    // The tool reaches the canvas on the next turn of the event loop.
    ASSERT_TRUE(waitFor([&] { return c.currentToolType() == ToolType::rect; }));
    EXPECT_FALSE(c.hoveredArrow());
    EXPECT_FALSE(c.hoveredArrowEnd());
    ASSERT_TRUE(waitFor([&] { return !isBlue(onScreen()); })) << "the outline goes with the tool";
}

// Dragging the start of a bent arrow with the pointer moves the start alone: the bend point stays
// where it was, and the arrow is drawn through it.
TEST_F(CanvasWithToolsOnScreen, DraggingABentArrowsStartLeavesItsBendInPlace) {
    auto& c = widget->controller();
    const Point o = c.imageRect().origin;
    auto arrow = std::make_shared<ArrowAnnotation>(o + Point{100, 300}, o + Point{300, 300}, o + Point{200, 200},
                                                   std::nullopt, Color::black(), 4);
    c.appendAnnotation(arrow);
    c.refreshAfterToolEdit();
    state->selectTool(ToolType::select);
    click({200, 250}); // on the curve, halfway
    ASSERT_TRUE(waitFor([&] { return c.selectedAnnotation() == arrow; }));
    const size_t steps = c.undoStack().size();
    drag({100, 300}, {60, 380});
    ASSERT_TRUE(waitFor([&] { return !c.connectionPreview() && arrow->startPoint() != o + Point{100, 300}; }));
    EXPECT_NEAR(arrow->startPoint().x - o.x, 60, 1.5);
    EXPECT_NEAR(arrow->startPoint().y - o.y, 380, 1.5);
    EXPECT_EQ(arrow->controlPoint(), std::optional<Point>(o + Point{200, 200})) << "the bend stays where it was";
    EXPECT_EQ(arrow->endPoint(), (o + Point{300, 300}));
    EXPECT_EQ(c.undoStack().size(), steps + 1);
    // The flattened canvas shows the arrow through its unmoved bend: the curve's middle lies
    // halfway between the new start's and end's middle and the bend point.
    const Point middle = arrow->curve().pointAt(0.5) - o;
    const QImage flattened = widget->renderImage();
    bool inked = false;
    for (int dx = -2; dx <= 2 && !inked; ++dx)
        for (int dy = -2; dy <= 2 && !inked; ++dy)
            inked = shows(exported(flattened, middle + Point{double(dx), double(dy)}), arrow->color());
    EXPECT_TRUE(inked) << "the arrow is drawn through its bend";
}

// A click into an inactive window brings it forward and places nothing with the text and counter
// tools, and leaves no dot with the pen.
TEST_F(CanvasWithToolsOnScreen, AClickThatBringsTheWindowForwardPlacesNothing) {
    auto& c = widget->controller();
    QWidget other;
    other.setWindowTitle("other");
    other.resize(200, 150);
    other.move(widget->geometry().right() + 40, widget->geometry().top());
    other.show();
    auto activate = [&](QWidget* w) {
        return waitFor([&] {
            if (!w->isActiveWindow()) {
                w->raise();
                w->activateWindow();
            }
            return w->isActiveWindow();
        });
    };
    for (ToolType tool : {ToolType::text, ToolType::counter, ToolType::pen}) {
        SCOPED_TRACE(std::string(toString(tool)));
        state->selectTool(tool);
        ASSERT_TRUE(activate(&other));
        ASSERT_FALSE(widget->isActiveWindow());
        const size_t undo = c.undoStack().size();
        click({300, 200});
        ASSERT_TRUE(waitFor([&] { return widget->isActiveWindow(); })) << "the click brings the window forward";
        QCoreApplication::processEvents();
        EXPECT_FALSE(c.isTextEditing());
        EXPECT_EQ(count(), 0u);
        EXPECT_EQ(c.undoStack().size(), undo);
    }
    // Once forward, the same click with the text tool opens a note.
    state->selectTool(ToolType::text);
    click({300, 200});
    ASSERT_TRUE(waitFor([&] { return c.isTextEditing(); }));
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return !c.isTextEditing(); }));
    // A drag with the pen into an inactive window draws.
    state->selectTool(ToolType::pen);
    ASSERT_TRUE(activate(&other));
    drag({100, 300}, {250, 340});
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));
}

// The pointer presses through a spotlight and beside a shape: a pen click there leaves its dot
// instead of selecting them.
TEST_F(CanvasWithToolsOnScreen, APenClickInsideASpotlightOrBesideAShapeDraws) {
    auto& c = widget->controller();
    state->selectTool(ToolType::spotlight);
    drag({150, 100}, {450, 300});
    ASSERT_TRUE(waitFor([&] { return count() == 1 && as<SpotlightAnnotation>(c.annotations().front()); }));
    auto spotlight = c.annotations().front();
    state->selectTool(ToolType::rect);
    drag({480, 100}, {560, 200});
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    auto rect = c.annotations().back();
    state->selectTool(ToolType::pen);
    click({300, 200}); // in the middle of the lit region
    ASSERT_TRUE(waitFor([&] { return count() == 3; })) << "the pen leaves a dot inside the spotlight";
    EXPECT_NE(c.selectedAnnotation(), spotlight);
    click({470, 150}); // 10 points left of the rectangle's outline
    ASSERT_TRUE(waitFor([&] { return count() == 4; })) << "and beside the rectangle";
    EXPECT_NE(c.selectedAnnotation(), rect);
    click({481, 150}); // on its outline, a click selects it
    ASSERT_TRUE(waitFor([&] { return c.selectedAnnotation() == rect; }));
    EXPECT_EQ(count(), 4u);
}

// A pen click that only ends the offer to label an arrow just made leaves no dot.
TEST_F(CanvasWithToolsOnScreen, APenClickThatEndsAnArrowsLabelOfferLeavesNoDot) {
    auto& c = widget->controller();
    state->smartShapes()->setEnabled(true);
    // Every stroke is recognised as an arrow from its first to its last point.
    c.setSmartShapeRecognizer([](const PenAnnotation& pen, double) -> AnnotationPtr {
        auto arrow = std::make_shared<ArrowAnnotation>(pen.points().front(), pen.points().back(), std::nullopt,
                                                       std::nullopt, pen.color(), pen.strokeWidth());
        arrow->setId(pen.id());
        return arrow;
    });
    state->selectTool(ToolType::pen);
    drag({100, 100}, {300, 160}, 12);
    ASSERT_TRUE(waitFor([&] { return count() == 1 && as<ArrowAnnotation>(c.annotations().front()); }));
    ASSERT_TRUE(waitFor([&] { return c.justFinishedLabelArrow() != nullptr; })) << "the arrow offers its label";
    const size_t undo = c.undoStack().size();
    click({450, 320});
    ASSERT_TRUE(waitFor([&] { return !c.justFinishedLabelArrow(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(count(), 1u) << "no dot where the pen clicked";
    EXPECT_EQ(c.undoStack().size(), undo);
}

// A double click into a note's text puts the caret there; Escape keeps the text and, while an
// arrow's label is typed with the arrow tool, leaves the label unselected.
TEST_F(CanvasWithToolsOnScreen, TheCaretGoesWhereTheNoteWasClickedAndEscapeKeepsTheText) {
    auto& c = widget->controller();
    const Rect image = c.imageRect();
    auto note = std::make_shared<CalloutAnnotation>(image.origin + Point{150, 150}, Size{200, 44}, "world", 18,
                                                    Color::srgb(1, 0.8, 0, 1), std::nullopt, std::vector<Point>{},
                                                    TailStyle::straight, CalloutShape::note);
    c.appendAnnotation(note);
    state->selectTool(ToolType::select);
    // Just inside the text's left end.
    const Point start = Point{note->bubbleRect().minX() + 0.9 * 13 + 2, note->bubbleRect().midY()} - image.origin;
    moveTo(start);
    doubleClick();
    settleAt(start);
    ASSERT_TRUE(waitFor([&] { return c.isTextEditing(); }));
    auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(waitFor([&] { return editor->hasFocus(); }));
    input->pressChord({"Shift_L", "h"});
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText().size() == 6; }));
    EXPECT_EQ(editor->toPlainText(), "Hworld") << "typed where the click went, not at the end";
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return !c.isTextEditing(); }));
    EXPECT_EQ(as<CalloutAnnotation>(c.annotations().front())->text, "Hworld");
    EXPECT_EQ(c.selectedAnnotation(), c.annotations().front()) << "the edited note is selected";

    // An arrow's label typed with the arrow tool: Escape keeps it and leaves it unselected.
    state->selectTool(ToolType::arrow);
    drag({150, 320}, {350, 320});
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    widget->setFocus();
    ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
    input->pressChord({"o"});
    ASSERT_TRUE(waitFor([&] { return editor->isVisible() && editor->toPlainText() == "o"; }));
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return count() == 3 && !c.isTextEditing(); }));
    EXPECT_EQ(as<CalloutAnnotation>(c.annotations().back())->text, "o");
    EXPECT_FALSE(c.selectedAnnotation()) << "a label typed with the arrow tool is not selected";
    EXPECT_EQ(state->currentToolType(), ToolType::arrow);
}

// A click on a note's arrow handle that wobbles by a pixel is still a click: nothing is added and
// no undo step is taken until the click that places the arrow's end.
TEST_F(CanvasWithToolsOnScreen, AHandleClickThatWobblesWaitsForTheClickThatPlacesTheEnd) {
    auto& c = widget->controller();
    const Rect image = c.imageRect();
    auto note = std::make_shared<CalloutAnnotation>(image.origin + Point{200, 150}, Size{140, 44}, "Hello", 18,
                                                    Color::srgb(1, 0.8, 0, 1), std::nullopt, std::vector<Point>{},
                                                    TailStyle::straight, CalloutShape::note);
    c.appendAnnotation(note);
    c.refreshAfterToolEdit();
    state->selectTool(ToolType::select);
    // The press that selects the note is far from the handle.
    click(note->bubbleRect().center() - image.origin);
    ASSERT_TRUE(waitFor([&] { return c.selectedAnnotation() == note; }));
    auto& chrome = widget->chrome();
    ASSERT_TRUE(waitFor([&] {
        auto* h = chrome.connectionButton();
        return h && h->isVisible() && !h->labelPreview;
    }));
    auto* handle = chrome.connectionButton();
    const QPoint at = handle->mapToGlobal(handle->rect().center());
    const size_t undo = c.undoStack().size();
    input->movePointer(at.x(), at.y());
    ASSERT_TRUE(waitFor([&] { return QCursor::pos() == at; }));
    QCoreApplication::processEvents();
    button(true);
    input->movePointer(at.x() + 1, at.y());
    ASSERT_TRUE(waitFor([&] { return QCursor::pos() == at + QPoint(1, 0); }));
    QCoreApplication::processEvents();
    button(false);
    ASSERT_TRUE(waitFor([&] { return c.connectionHint() == std::optional<std::string>("Click to place \u00B7 Esc to cancel"); }))
        << "the arrow waits for its end";
    EXPECT_EQ(count(), 1u) << "no stub arrow";
    EXPECT_EQ(c.undoStack().size(), undo);
    ASSERT_TRUE(c.connectionPreview());

    click({450, 320});
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    auto arrow = as<ArrowAnnotation>(c.annotations().back());
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id()));
    EXPECT_NEAR(arrow->endPoint().x - image.minX(), 450, 1.5);
    EXPECT_NEAR(arrow->endPoint().y - image.minY(), 320, 1.5);
    EXPECT_EQ(c.undoStack().size(), undo + 1);
    EXPECT_FALSE(c.connectionPreview());
}

// Escape while an arrow's end is dragged along a snapped angle takes the drag back and its guide
// with it, before the button is released.
TEST_F(CanvasWithToolsOnScreen, EscapeDuringAnArrowEndDragLeavesNoGuide) {
    auto& c = widget->controller();
    state->objectSnapping()->setEnabled(true);
    const Point o = c.imageRect().origin;
    auto arrow = std::make_shared<ArrowAnnotation>(o + Point{100, 300}, o + Point{300, 300}, std::nullopt,
                                                   std::nullopt, Color::black(), 4);
    c.appendAnnotation(arrow);
    c.refreshAfterToolEdit();
    state->selectTool(ToolType::select);
    click({200, 300});
    ASSERT_TRUE(waitFor([&] { return c.selectedAnnotation() == arrow; }));
    const size_t undo = c.undoStack().size();
    moveTo({300, 300});
    button(true);
    for (int x = 310; x <= 380; x += 10) moveTo({double(x), 301});
    settleAt({380, 301});
    ASSERT_TRUE(waitFor([&] { return !c.alignmentGuides().empty(); })) << "the angle guide shows during the drag";
    input->pressChord({"Escape"});
    ASSERT_TRUE(waitFor([&] { return !c.connectionPreview(); }));
    EXPECT_TRUE(c.alignmentGuides().empty()) << "no guide left while the button is still down";
    moveTo({400, 320});
    settleAt({400, 320});
    EXPECT_TRUE(c.alignmentGuides().empty());
    button(false);
    settleAt({400, 320});
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.alignmentGuides().empty());
    EXPECT_EQ(arrow->endPoint(), (o + Point{300, 300})) << "the arrow is as it was";
    EXPECT_EQ(c.undoStack().size(), undo);
}

// Leaving the window, sleep and a screen lock end the input the user left: a just-drawn arrow
// stops waiting for typed label text, and a press held back to tell a click from a drag does
// nothing when its button comes up.
TEST_F(CanvasWithToolsOnScreen, LeavingTheWindowSleepAndALockEndTheLabelOfferAndAPendingClick) {
    auto& c = widget->controller();
    QWidget other;
    other.setWindowTitle("other");
    other.resize(200, 150);
    other.move(widget->geometry().right() + 40, widget->geometry().top());
    other.show();
    auto activate = [&](QWidget* w) {
        return waitFor([&] {
            if (!w->isActiveWindow()) {
                w->raise();
                w->activateWindow();
            }
            return w->isActiveWindow();
        });
    };
    auto& notices = platform::desktop::WorkspaceNotices::shared();
    struct Way {
        const char* name;
        std::function<void()> run;
    };
    const Way ways[] = {
        {"the window is left", [&] { ASSERT_TRUE(activate(&other)); }},
        {"sleep", [&] { Q_EMIT notices.willSleep(); }},
        {"the screen locks", [&] { Q_EMIT notices.screensDidSleep(); }},
    };
    double y = 60;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(activate(widget.get()));
        state->selectTool(ToolType::arrow);
        const size_t before = count();
        drag({100, y}, {300, y});
        y += 50;
        ASSERT_TRUE(waitFor([&] { return count() == before + 1 && c.justFinishedLabelArrow() != nullptr; }))
            << "the arrow offers its label";
        way.run();
        ASSERT_TRUE(waitFor([&] { return c.justFinishedLabelArrow() == nullptr; })) << "the offer ends";
        ASSERT_TRUE(activate(widget.get()));
        widget->setFocus();
        ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
        input->pressChord({"o"});
        input->pressChord({"Escape"});
        QCoreApplication::processEvents();
        EXPECT_FALSE(c.isTextEditing()) << "typing no longer starts the arrow's label";
        EXPECT_EQ(count(), before + 1);
    }

    // A press with the pen on an annotation while another is selected is held back; sleep drops it.
    state->selectTool(ToolType::pen);
    ASSERT_TRUE(waitFor([&] { return state->currentToolType() == ToolType::pen; }));
    QCoreApplication::processEvents();
    auto first = c.annotations().front();
    auto last = c.annotations().back();
    c.selectAnnotations({last});
    const size_t before = count(), undo = c.undoStack().size();
    moveTo({200, 60});
    settleAt({200, 60});
    button(true);
    ASSERT_TRUE(waitFor([&] { return c.selectedAnnotation() == nullptr; })) << "the press clears the selection";
    Q_EMIT notices.willSleep();
    button(false);
    settleAt({200, 60});
    QCoreApplication::processEvents();
    EXPECT_NE(c.selectedAnnotation(), first) << "the dropped click selects nothing";
    EXPECT_EQ(count(), before) << "and draws nothing";
    EXPECT_EQ(c.undoStack().size(), undo);
}

} // namespace
