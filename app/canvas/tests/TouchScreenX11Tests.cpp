// Fingers on a real touch screen (an X server with a touch device, see TouchDisplay): the floating
// controls over the canvas (a note's connection handle, a loose arrow's label placeholder, the crop
// bar and the note inspector) take the finger that lands on them, and the canvas still draws with
// a finger elsewhere.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editorcontrols/CalloutInspector.h"
#include "quillora/editorcontrols/ChromeOverlay.h"
#include "quillora/editorcontrols/CropBar.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/TouchDisplay.h"
#include "quillora/testing/TouchScreenInput.h"
#include "quillora/tools/DrawingTools.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QScrollBar>
#include <QTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr int waitMs = 10000;
// One connection to the touch screen's driver for the whole program: the driver serves one
// client for the life of the server.
std::unique_ptr<quillora::testing::TouchScreenInput> touchScreen;

struct FingerOnScreen : ::testing::Test {
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<AnnotationCanvasWidget> widget;
    quillora::testing::TouchScreenInput* finger = touchScreen.get();
    static inline unsigned contact = 0;

    void SetUp() override {
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        // The app's own drawing tools, as the editor windows install them.
        widget->controller().setToolFactory(tools::makeDrawingToolFactory({}));
        auto image = std::make_shared<platform::RgbaImage>(600, 400);
        for (size_t i = 0; i < image->pixels.size(); i += 4)
            image->pixels[i] = image->pixels[i + 1] = image->pixels[i + 2] = 230, image->pixels[i + 3] = 255;
        widget->setImage(image);
        widget->resize(800, 600);
        widget->move(60, 60); // on the output the touch screen covers
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), waitMs));
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return widget->isActiveWindow(); }, waitMs));
        const Rect r = widget->controller().imageRect();
        widget->horizontalScrollBar()->setValue(int(r.minX()) - 20);
        widget->verticalScrollBar()->setValue(int(r.minY()) - 20);
    }
    void TearDown() override { widget.reset(); }

    // A point of the image on the screen.
    QPoint onScreen(Point imagePoint) const {
        const Rect r = widget->controller().imageRect();
        return widget->viewport()->mapToGlobal(widget->toViewport(r.origin + imagePoint).toPoint());
    }
    static QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }
    void tap(QPoint at) {
        ++contact;
        finger->begin(contact, at.x(), at.y());
        finger->end(contact, at.x(), at.y());
        finger->sync();
    }
    void swipe(QPoint from, QPoint to, int steps = 6) {
        ++contact;
        finger->begin(contact, from.x(), from.y());
        for (int i = 1; i <= steps; ++i) {
            const QPoint p = from + (to - from) * i / steps;
            finger->move(contact, p.x(), p.y());
        }
        finger->end(contact, to.x(), to.y());
        finger->sync();
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        return QTest::qWaitFor(predicate, waitMs);
    }
    std::shared_ptr<CalloutAnnotation> addNote(Point imagePoint) {
        auto note = std::make_shared<CalloutAnnotation>(widget->controller().imageRect().origin + imagePoint,
                                                        Size{140, 44}, "Note", 18, Color::srgb(1, 0.8, 0, 1),
                                                        std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                        CalloutShape::note);
        widget->controller().appendAnnotation(note);
        return note;
    }
    static double opacity(QWidget* w) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }
    // The connection handle once it has faded in.
    editorcontrols::ConnectionHandleButton* shownHandle() {
        editorcontrols::ConnectionHandleButton* handle = nullptr;
        const bool shown = waitFor([&] {
            handle = widget->chrome().connectionButton();
            return handle && handle->isVisible() && opacity(handle) >= 1;
        });
        return shown ? handle : nullptr;
    }
};

TEST_F(FingerOnScreen, AFingerStillDrawsOnTheCanvas) {
    state->selectTool(ToolType::pen);
    swipe(onScreen({100, 100}), onScreen({250, 180}));
    ASSERT_TRUE(waitFor([&] { return widget->controller().annotations().size() == 1 && !widget->controller().hasTouchTransaction(); }));
    EXPECT_TRUE(as<PenAnnotation>(widget->controller().annotations().front()));
}

TEST_F(FingerOnScreen, AFingerOnANotesHandleDragsOutAnArrowFromTheNote) {
    auto& c = widget->controller();
    state->selectTool(ToolType::select);
    auto note = addNote({200, 150});
    c.selectAnnotations({note});
    auto* handle = shownHandle();
    ASSERT_TRUE(handle) << "a selected note shows its handle";
    const QPoint from = centreOf(handle), to = onScreen({450, 330});
    ++contact;
    finger->begin(contact, from.x(), from.y());
    finger->sync();
    ASSERT_TRUE(waitFor([&] { return c.connectionPreview() != nullptr; })) << "an arrow comes out of the note";
    EXPECT_TRUE(c.hasTouchTransaction()) << "the finger's gesture is a touch gesture";
    for (int i = 1; i <= 6; ++i) {
        const QPoint p = from + (to - from) * i / 6;
        finger->move(contact, p.x(), p.y());
    }
    finger->end(contact, to.x(), to.y());
    finger->sync();
    ASSERT_TRUE(waitFor([&] { return c.annotations().size() == 2 && !c.hasTouchTransaction(); }));
    auto arrow = as<ArrowAnnotation>(c.annotations().back());
    ASSERT_TRUE(arrow) << "the arrow is added";
    EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id()));
    const Point end = c.imageRect().origin + Point{450, 330};
    EXPECT_NEAR(arrow->endPoint().x, end.x, 2);
    EXPECT_NEAR(arrow->endPoint().y, end.y, 2);
    EXPECT_EQ(c.undoStack().size(), 1u) << "one undo step, and no stroke under the handle";
}

// A finger that taps a note's handle and wobbles by a few pixels has still tapped it: the arrow
// waits for the tap that places its end, with nothing added and no undo step until then.
TEST_F(FingerOnScreen, AFingerTapOnANotesHandleThatWobblesWaitsForTheTapThatPlacesTheEnd) {
    auto& c = widget->controller();
    state->selectTool(ToolType::select);
    auto note = addNote({200, 150});
    c.selectAnnotations({note});
    auto* handle = shownHandle();
    ASSERT_TRUE(handle) << "a selected note shows its handle";
    const size_t undo = c.undoStack().size();
    const QPoint at = centreOf(handle), wobble = at + QPoint(3, 0);
    ++contact;
    finger->begin(contact, at.x(), at.y());
    finger->sync();
    ASSERT_TRUE(waitFor([&] { return c.connectionPreview() != nullptr; })) << "an arrow comes out of the note";
    const Point pressed = c.connectionPreview()->endPoint();
    finger->move(contact, wobble.x(), wobble.y());
    finger->sync();
    ASSERT_TRUE(waitFor([&] { return c.connectionPreview() && c.connectionPreview()->endPoint().x > pressed.x + 2; }))
        << "the wobble reached the arrow";
    finger->end(contact, wobble.x(), wobble.y());
    finger->sync();
    ASSERT_TRUE(waitFor([&] {
        return !c.hasTouchTransaction() &&
               c.connectionHint() == std::optional<std::string>("Click to place \u00B7 Esc to cancel");
    })) << "the arrow waits for its end";
    EXPECT_EQ(c.annotations().size(), 1u) << "no stub arrow";
    EXPECT_EQ(c.undoStack().size(), undo) << "no undo step";
    ASSERT_TRUE(c.connectionPreview());

    tap(onScreen({450, 330}));
    ASSERT_TRUE(waitFor([&] { return c.annotations().size() == 2 && !c.hasTouchTransaction(); }));
    auto arrow = as<ArrowAnnotation>(c.annotations().back());
    ASSERT_TRUE(arrow) << "the tap placed the arrow's end";
    EXPECT_EQ(arrow->sourceNoteID(), std::optional<Uuid>(note->id()));
    const Point end = c.imageRect().origin + Point{450, 330};
    EXPECT_NEAR(arrow->endPoint().x, end.x, 2);
    EXPECT_NEAR(arrow->endPoint().y, end.y, 2);
    EXPECT_EQ(c.undoStack().size(), undo + 1) << "one undo step for the arrow";
    EXPECT_FALSE(c.connectionPreview());
}

TEST_F(FingerOnScreen, AFingerOnALooseArrowsPlaceholderStartsItsLabel) {
    auto& c = widget->controller();
    state->selectTool(ToolType::arrow);
    swipe(onScreen({300, 250}), onScreen({480, 250}));
    ASSERT_TRUE(waitFor([&] { return c.annotations().size() == 1 && !c.hasTouchTransaction(); }));
    auto* handle = shownHandle();
    ASSERT_TRUE(handle) << "a loose arrow just drawn offers its label";
    ASSERT_EQ(handle->text(), "Type here");
    tap(centreOf(handle));
    ASSERT_TRUE(waitFor([&] { return c.isTextEditing(); })) << "the placeholder took the finger";
    EXPECT_EQ(c.pendingLabelArrowID(), std::optional<Uuid>(c.annotations().front()->id()));
    EXPECT_EQ(c.annotations().size(), 1u);
}

TEST_F(FingerOnScreen, AFingerOnTheCropBarAppliesTheCrop) {
    auto& c = widget->controller();
    state->selectTool(ToolType::crop);
    swipe(onScreen({80, 60}), onScreen({420, 300}));
    ASSERT_TRUE(waitFor([&] { return c.pendingCropRect().has_value() && !c.hasTouchTransaction(); }));
    QAbstractButton* apply = nullptr;
    ASSERT_TRUE(waitFor([&] {
        auto* bar = widget->chrome().cropBarView();
        apply = bar ? bar->button("crop.apply") : nullptr;
        return widget->chrome().cropBar() && widget->chrome().cropBar()->isVisible() && apply && apply->isVisible();
    }));
    const Rect pending = c.pendingCropRect()->standardized();
    tap(centreOf(apply));
    ASSERT_TRUE(waitFor([&] { return c.cropRect().has_value(); })) << "the bar's button took the finger";
    EXPECT_EQ(*c.cropRect(), pending);
    EXPECT_TRUE(c.annotations().empty());
}

TEST_F(FingerOnScreen, AFingerOnTheNoteInspectorChangesTheNote) {
    auto& c = widget->controller();
    state->selectTool(ToolType::select);
    auto note = addNote({200, 220});
    c.selectAnnotations({note});
    QWidget* large = nullptr;
    ASSERT_TRUE(waitFor([&] {
        auto* inspector = widget->chrome().inspectorContainer();
        large = inspector ? inspector->findChild<QWidget*>("inspector.size.large") : nullptr;
        return inspector && inspector->isVisible() && large && large->isVisible();
    })) << "a selected note shows its inspector";
    tap(centreOf(large));
    ASSERT_TRUE(waitFor([&] { return note->fontSize == 24; })) << "the inspector took the finger";
    EXPECT_EQ(c.annotations().size(), 1u);
    EXPECT_FALSE(c.hasTouchTransaction());
}

// The text tool switches to the selection tool as the note opens; that change reaches the canvas
// after the finger's gesture has closed, so it does not take back the note the tap opened.
TEST_F(FingerOnScreen, AFingerTapWithTheTextToolOpensANoteThatTakesTyping) {
    auto& c = widget->controller();
    state->selectTool(ToolType::text);
    tap(onScreen({220, 160}));
    ASSERT_TRUE(waitFor([&] {
        return !c.hasTouchTransaction() && c.currentToolType() == ToolType::select && c.isTextEditing();
    })) << "the tap opened a note and the tool became the selection tool";
    EXPECT_EQ(state->currentToolType(), ToolType::select);
    auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
    ASSERT_TRUE(editor);
    ASSERT_TRUE(waitFor([&] { return editor->isVisible(); }));
    QTest::keyClicks(editor, "Hi");
    ASSERT_TRUE(waitFor([&] { return editor->toPlainText() == "Hi"; }));
    QTest::keyClick(editor, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !c.isTextEditing(); }));
    ASSERT_EQ(c.annotations().size(), 1u);
    auto note = as<CalloutAnnotation>(c.annotations().front());
    ASSERT_TRUE(note) << "the note is placed";
    EXPECT_EQ(note->text, "Hi");
    EXPECT_EQ(c.undoStack().size(), 1u) << "one undo step for the new note";
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    auto display = std::make_unique<quillora::testing::TouchDisplay>();
    display->exportDisplay();
    touchScreen = std::make_unique<quillora::testing::TouchScreenInput>(display->touchScreenSocket());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    touchScreen.reset();
    return result;
}
