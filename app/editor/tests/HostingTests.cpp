// What the windows host around each canvas: the drawing tools, the crop bar and lock badge that the
// canvas floats over a pending crop (with the window's answers to them), and the zoom pill in the
// title-bar toolbar kept in step with the magnification.
#include "EditorTestSupport.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/editorcontrols/CropBar.h"
#include "quillora/editorcontrols/ZoomControl.h"
#include "quillora/tools/TextReading.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace quillora::editor {
namespace {

using testing::ScriptedDialogs;

class HostingTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<EditorWindowController> editor;

    void SetUp() override {
        EditorWindowOptions options;
        options.dialogs = dialogs;
        editor = std::make_unique<EditorWindowController>(options);
        editor->showAnnotationWindow(QImage(testing::writeCapture(root.path() + "/shot.png", 600, 400, QColor(20, 60, 200))));
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
        // The first fit and the centring run on the next two turns of the event loop.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // A drag between two points of the image.
    void drag(Point from, Point to) {
        auto* c = editor->canvas();
        const Point o = c->controller().imageRect().origin;
        const QPoint a = c->toViewport(o + from).toPoint(), b = c->toViewport(o + to).toPoint();
        QTest::mousePress(c->viewport(), Qt::LeftButton, Qt::NoModifier, a);
        for (int i = 1; i <= 4; ++i) QTest::mouseMove(c->viewport(), a + (b - a) * i / 4);
        QTest::mouseRelease(c->viewport(), Qt::LeftButton, Qt::NoModifier, b);
    }
};

TEST_F(HostingTest, TheDrawingToolsAreInstalled) {
    auto& c = editor->canvas()->controller();
    // The canvas's own fallback tools cannot blur or spotlight; the installed ones can.
    for (ToolType tool : {ToolType::blur, ToolType::spotlight}) {
        SCOPED_TRACE(int(tool));
        c.setAnnotations({});
        c.setToolType(tool);
        drag({100, 100}, {220, 180});
        ASSERT_EQ(c.annotations().size(), 1u);
        if (tool == ToolType::blur) {
            auto blur = as<BlurAnnotation>(c.annotations()[0]);
            ASSERT_TRUE(blur);
            EXPECT_TRUE(blur->pixelatedImage) << "blur pixelates the canvas's own image";
        } else {
            EXPECT_TRUE(as<SpotlightAnnotation>(c.annotations()[0]));
        }
    }
}

TEST_F(HostingTest, CropBarFollowsThePendingCropAndAppliesIt) {
    auto* canvas = editor->canvas();
    auto& c = canvas->controller();
    canvas::CanvasChromeView& chrome = canvas->chrome();
    EXPECT_EQ(chrome.cropBar(), nullptr) << "made the first time a crop is pending";

    c.setToolType(ToolType::crop);
    const Point o = c.imageRect().origin;
    c.setPendingCropRect(Rect(o.x + 100, o.y + 50, 200, 100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chrome.cropBar() && chrome.cropBar()->isVisible(); }));
    auto* bar = chrome.cropBarView();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->pixelSizeText(), "200 × 100");
    ASSERT_NE(bar->button("crop.apply"), nullptr);
    EXPECT_EQ(bar->button("crop.reset"), nullptr) << "Reset only while a crop is applied";
    EXPECT_EQ(chrome.cropBar()->parentWidget(), chrome.overlay()) << "the canvas places the bar in its overlay";
    // 10 pt below the crop, centred on it.
    const QRect frame = chrome.cropBar()->geometry();
    const QPointF cropBottom = canvas->toViewport(o + Point{200, 150});
    EXPECT_NEAR(frame.top(), cropBottom.y() + 10, 1);
    EXPECT_NEAR(frame.center().x(), cropBottom.x(), 2);

    // A fixed shape shows the lock badge; the badge unlocks.
    c.setCropAspect(CropAspect::square);
    const Rect square = c.pendingCropRect()->standardized();
    EXPECT_DOUBLE_EQ(square.width(), square.height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return chrome.cropLock() && chrome.cropLock()->isVisible(); }));
    QTest::mouseClick(chrome.cropLock()->hostingView(), Qt::LeftButton, Qt::NoModifier,
                      chrome.cropLock()->hostingView()->rect().center());
    EXPECT_EQ(c.cropAspect(), CropAspect::free);
    EXPECT_FALSE(chrome.cropLock()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return chrome.cropBarState()->aspect() == CropAspect::free; }))
        << "the bar's picker shows free";

    const double before = editor->zoomControlBinding().magnification();
    bar = chrome.cropBarView();
    QTest::mouseClick(bar->button("crop.apply"), Qt::LeftButton);
    ASSERT_TRUE(c.cropRect());
    EXPECT_FALSE(c.pendingCropRect());
    EXPECT_FALSE(chrome.cropBar()->isVisible());
    EXPECT_GT(editor->zoomControlBinding().magnification(), before) << "the window fits to the crop";
}

TEST_F(HostingTest, CancelInTheCropBarDropsOnlyThePendingCrop) {
    auto& c = editor->canvas()->controller();
    c.setToolType(ToolType::crop);
    c.setPendingCropRect(Rect(c.imageRect().minX() + 10, c.imageRect().minY() + 10, 100, 100));
    canvas::CanvasChromeView& chrome = editor->canvas()->chrome();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chrome.cropBar() && chrome.cropBar()->isVisible(); }));
    QTest::mouseClick(chrome.cropBarView()->button("crop.cancel"), Qt::LeftButton);
    EXPECT_FALSE(c.pendingCropRect());
    EXPECT_FALSE(c.cropRect());
    EXPECT_FALSE(chrome.cropBar()->isVisible());
    EXPECT_EQ(c.state().currentToolType(), ToolType::crop) << "a first crop cancelled keeps the crop tool";
}

TEST_F(HostingTest, ResetInTheCropBarShowsTheWholeImage) {
    auto& c = editor->canvas()->controller();
    c.setToolType(ToolType::crop);
    c.setPendingCropRect(Rect(c.imageRect().minX() + 100, c.imageRect().minY() + 50, 200, 100));
    ASSERT_TRUE(c.applyPendingCrop());
    c.setToolType(ToolType::crop); // the applied crop is pending again, with Reset
    canvas::CanvasChromeView& chrome = editor->canvas()->chrome();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return chrome.cropBar() && chrome.cropBar()->isVisible() && chrome.cropBarView()->button("crop.reset");
    }));
    int wholeImage = 0;
    auto fit = editor->canvas()->onShowWholeImage;
    editor->canvas()->onShowWholeImage = [&] {
        ++wholeImage;
        if (fit) fit();
    };
    QTest::mouseClick(chrome.cropBarView()->button("crop.reset"), Qt::LeftButton);
    EXPECT_FALSE(c.cropRect());
    EXPECT_FALSE(c.pendingCropRect());
    EXPECT_EQ(c.state().currentToolType(), ToolType::select);
    EXPECT_EQ(wholeImage, 1) << "the window shows the whole image again";
    EXPECT_FALSE(chrome.cropBar()->isVisible());
}

TEST_F(HostingTest, ZoomPillSitsInTheToolbarAndFollowsTheKeys) {
    auto* pill = editor->windowToolbar()->findChild<editorcontrols::ZoomControlPill*>("zoom");
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pill->isVisible());
    auto& binding = editor->zoomControlBinding();
    const double before = binding.magnification();
    // The zooms glide (0.12 s): each is waited for.
    QTest::keyClick(editor->canvas(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return binding.magnification() > before; }, 5000));
    EXPECT_DOUBLE_EQ(editor->canvas()->magnification(), binding.magnification());
    QTest::keyClick(editor->canvas(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return binding.percentText() == "100%"; }, 5000));
    EXPECT_DOUBLE_EQ(editor->canvas()->magnification(), 1.0);
}

// The text reader each image canvas gets: scripted lines, delivered through the Qt event loop.
class ReadingHostTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::vector<std::shared_ptr<tools::text::HighlightTextDetector>> detectors;
    std::unique_ptr<EditorWindowController> editor;

    void SetUp() override {
        EditorWindowOptions options;
        options.dialogs = dialogs;
        options.makeHighlightDetector = [this] {
            auto recognise = [](const platform::RgbaImage&, ocr::RecognitionLevel, tools::text::TextRead&) {
                return std::vector<highlight::TextLine>{highlight::TextLine(Rect(0.1, 0.2, 0.6, 0.1))};
            };
            auto mainQueue = [](std::function<void()> f) {
                QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
            };
            detectors.push_back(std::make_shared<tools::text::HighlightTextDetector>(
                tools::text::TextReadQueue::make(), recognise, mainQueue));
            return detectors.back();
        };
        editor = std::make_unique<EditorWindowController>(options);
        editor->showAnnotationWindow(QImage(testing::writeCapture(root.path() + "/shot.png", 600, 400, QColor(250, 250, 250))));
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor->annotationWindow()));
    }
};

TEST_F(ReadingHostTest, TheCanvasReadsItsImageAndTheWindowStopsTheReaderWhenItCloses) {
    ASSERT_EQ(detectors.size(), 1u);
    auto detector = detectors.front();
    auto& c = editor->canvas()->controller();
    EXPECT_EQ(c.highlightDetector(), detector.get());
    EXPECT_TRUE(detector->detectedImage()) << "the canvas handed its image to its reader";
    ASSERT_TRUE(QTest::qWaitFor([&] { return detector->isFinal(); }));
    EXPECT_EQ(detector->lines().size(), 1u);
    editor->tearDown();
    EXPECT_FALSE(detector->detectedImage()) << "stopped when the window closed";
    EXPECT_FALSE(detector->isDetecting());
}

TEST_F(ReadingHostTest, NoteKeysAndTheClearActionGoThroughTheWindow) {
    auto& c = editor->canvas()->controller();
    auto note = std::make_shared<CalloutAnnotation>(Point{100, 100}, Size{120, 40}, "Note", 14, Color::srgb(1, 0.8, 0),
                                                    std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                    CalloutShape::rounded);
    c.setToolType(ToolType::select);
    // The tool reaches the canvas on the next turn of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.currentToolType() == ToolType::select; }));
    c.appendAnnotation(note);
    c.selectAnnotations({note});
    editor->annotationState()->setCalloutFontTier(CalloutFontTier::small);
    // "b" is also the blur tool's letter: the selected note's own key comes first.
    EXPECT_TRUE(editor->handleKeyDown(Qt::Key_B, Qt::NoModifier, "b"));
    EXPECT_EQ(note->shape, CalloutShape::plainLabel);
    EXPECT_EQ(editor->annotationState()->currentToolType(), ToolType::select);
    EXPECT_TRUE(editor->handleKeyDown(Qt::Key_BracketRight, Qt::NoModifier, "]"));
    EXPECT_DOUBLE_EQ(note->fontSize, 18);

    // "]" on a rectangle steps its width through the inspector, one undo step.
    auto rect = std::make_shared<RectAnnotation>(Point{300, 200}, Size{100, 80}, Color::black(), 3, 0, std::nullopt);
    c.appendAnnotation(rect);
    c.selectAnnotations({rect});
    const size_t before = c.undoStack().size();
    QTest::keyClick(editor->canvas(), Qt::Key_BracketRight);
    EXPECT_GT(rect->strokeWidth(), 3);
    EXPECT_EQ(c.undoStack().size(), before + 1);

    QAction* clear = editor->toolbarAction("clearCanvas");
    ASSERT_NE(clear, nullptr);
    clear->trigger();
    EXPECT_TRUE(c.annotations().empty());
    EXPECT_EQ(c.undoStack().size(), before + 2) << "clearing is one undo step";
    c.undo();
    EXPECT_EQ(c.annotations().size(), 2u);
}

} // namespace
} // namespace quillora::editor
