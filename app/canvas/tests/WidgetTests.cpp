// The canvas widget off-screen, on two virtual screens of device pixel ratios 1 and 2: its
// backing scale follows the screen its window is on, and tearing it down while timers, loads and
// background work are still pending leaves nothing that can reach it afterwards.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/editorcontrols/CropBar.h"

#include <QAccessible>
#include <QApplication>
#include <QTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QThreadPool>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr int waitMs = 5000;

// Two side-by-side virtual screens; the second one is dense (two device pixels per point).
void ensureApplication() {
    static QApplication* app = [] {
        static const std::string config =
            (std::filesystem::temp_directory_path() / ("quillora-screens-" + std::to_string(::getpid()) + ".json")).string();
        std::ofstream(config) << R"({"screens": [
            {"name": "one", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
            {"name": "two", "x": 1280, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2}]})";
        static std::string platform = "offscreen:configfile=" + config;
        static int argc = 3;
        static char name[] = "canvas_widget_tests", option[] = "-platform";
        static char* argv[] = {name, option, platform.data(), nullptr};
        return new QApplication(argc, argv);
    }();
    (void)app;
}

std::shared_ptr<AnnotationState> makeState() {
    return AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                 std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
}

std::shared_ptr<platform::RgbaImage> grey(int w, int h) {
    auto image = std::make_shared<platform::RgbaImage>(w, h);
    for (size_t i = 0; i < image->pixels.size(); i += 4)
        image->pixels[i] = image->pixels[i + 1] = image->pixels[i + 2] = 200, image->pixels[i + 3] = 255;
    return image;
}

// A capture file four times the preview's size.
struct CaptureFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quillora-widget-capture-" + std::to_string(::getpid()) + ".png");
    CaptureFile() {
        auto bytes = platform::encodePng(*grey(2400, 1600));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ~CaptureFile() { std::filesystem::remove(path); }
};

} // namespace

// Timers belong to their scheduler: once it is gone, none of their actions runs.
TEST(QtSchedulerTest, NoActionRunsAfterItsSchedulerIsGone) {
    ensureApplication();
    bool ran = false, kept = false, cancelled = false;
    {
        QtScheduler scheduler;
        scheduler.schedule(0.01, [&] { ran = true; });
        auto id = scheduler.schedule(0.01, [&] { cancelled = true; });
        scheduler.cancel(id);
        EXPECT_EQ(scheduler.pendingCount(), 1u);
    }
    // Each check waits for a later timer of a live scheduler: by then the earlier ones were due.
    QtScheduler other;
    bool later = false;
    other.schedule(0.02, [&] { kept = true; });
    other.schedule(0.04, [&] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return kept && later; }, waitMs));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(cancelled);
    other.schedule(0.01, [&] { ran = true; });
    other.cancelAll();
    QtScheduler witness;
    bool witnessed = false;
    witness.schedule(0.05, [&] { witnessed = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return witnessed; }, waitMs));
    EXPECT_FALSE(ran);
    EXPECT_EQ(other.pendingCount(), 0u);
}

// The widget goes while its canvas still has work out: a confirmation flash and a detail pause on
// its timers, a detail decode and a background reduction on worker threads, an open text editor
// with focus and accessibility elements handed out. Whatever comes back later finds nothing.
TEST(AnnotationCanvasWidgetTeardown, DestroyedWhileNoticesArePending) {
    ensureApplication();
    QAccessible::setActive(true);
    CaptureFile capture;
    auto state = makeState();
    for (int round = 0; round < 3; ++round) {
        auto* widget = new AnnotationCanvasWidget(state);
        int backgrounds = 0;
        widget->onBackgroundImageChanged = [&](const DetailImage&) { ++backgrounds; };
        // A 600 x 400 preview over a 2400 x 1600 capture: zooming in asks for detail.
        widget->setImage(grey(600, 400));
        auto& detail = widget->imageDetail();
        detail.sourceImageURL = capture.path;
        detail.sourcePixelSize = Size{2400, 1600};
        widget->resize(640, 480);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget, waitMs));

        auto note = std::make_shared<CalloutAnnotation>(Point{40, 40}, Size{200, 60}, "Pending", 18, defaultAnnotationAmber,
                                                        std::nullopt, std::vector<Point>{}, TailStyle::straight,
                                                        CalloutShape::rounded);
        widget->controller().appendAnnotation(note);
        widget->controller().flashConnectionConfirmation(note->id()); // clears itself after 0.2 s
        if (auto* iface = QAccessible::queryAccessibleInterface(widget)) {
            EXPECT_GE(iface->childCount(), 1);
            (void)iface->child(0);
        }
        widget->controller().beginTextEditing(note, Point{60, 60}, note->bubbleOrigin);
        auto* editor = widget->findChild<QTextEdit*>("bubbleTextEditor");
        ASSERT_TRUE(editor);
        editor->setFocus();
        widget->setMagnification(2); // a detail request pauses 80 ms
        if (round == 1) {
            // The pause has passed: the decode runs on a worker (or has already come back).
            ASSERT_TRUE(widget->imageDetail().hasDetailTask());
            ASSERT_TRUE(QTest::qWaitFor([&] { return !widget->imageDetail().isPausing(); }, waitMs));
        }
        if (round == 2) widget->setImage(grey(3000, 2000)); // a reduction runs on a worker

        delete widget;
        // Every worker has come back, and a timer set after the widget's latest one (the flash
        // clears after 0.2 s) has fired, so whatever the widget left behind had its chance.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
        bool past = false;
        QTimer::singleShot(250, [&] { past = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return past; }, waitMs));
        QCoreApplication::processEvents();
        EXPECT_EQ(backgrounds, 0) << "round " << round;
        EXPECT_FALSE(state->imageDetailError()) << "round " << round;
    }
    QAccessible::setActive(false);
}

// A zoom asks for detail at the screen's density; a loaded detail replaces the preview.
TEST(AnnotationCanvasWidgetDetail, ZoomLoadsSharperPixels) {
    ensureApplication();
    CaptureFile capture;
    AnnotationCanvasWidget widget(makeState());
    std::vector<DetailImage> backgrounds;
    widget.onBackgroundImageChanged = [&](const DetailImage& image) { backgrounds.push_back(image); };
    widget.setImage(grey(600, 400));
    // The owner keeps the image's points at the capture's size: the preview is stretched over them.
    widget.controller().setImage(widget.controller().backgroundImage(), Size{2400, 1600}, Rect(0, 0, 2400, 1600));
    widget.imageDetail().sourceImageURL = capture.path;
    widget.imageDetail().sourcePixelSize = Size{2400, 1600};
    widget.setMagnification(0.5); // 1200 points wide: 1536 pixels
    widget.resize(640, 480);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backgrounds.empty(); }, waitMs));
    EXPECT_EQ(backgrounds.back()->width, 1536);
    EXPECT_EQ(widget.controller().backgroundImage()->width, 1536);
    EXPECT_EQ(widget.background()->image().width(), 1536);
    EXPECT_EQ(widget.controller().imageRect(), Rect(0, 0, 2400, 1600)) << "the image keeps its place";
}

// A long capture shown from a reduced preview: the crop bar counts the capture's own pixels.
TEST(AnnotationCanvasWidgetDetail, TheCropBarCountsTheSourcesPixelsNotThePreviews) {
    ensureApplication();
    AnnotationCanvasWidget widget(makeState());
    widget.showImage(grey(300, 1200), Size{1200, 4800}); // a preview a quarter of the capture's size
    widget.imageDetail().sourcePixelSize = Size{1200, 4800};
    widget.resize(800, 600);
    widget.setMagnification(1);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, waitMs));
    auto& c = widget.controller();
    c.state().selectTool(ToolType::crop);
    QWidget* view = widget.viewport();
    const Point origin = c.imageRect().origin;
    widget.centreOn(origin + Point{300, 300});
    const QPoint from = widget.toViewport(origin + Point{200, 200}).toPoint();
    const QPoint to = widget.toViewport(origin + Point{400, 350}).toPoint();
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(view, (from + to) / 2);
    QTest::mouseMove(view, to);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
    ASSERT_TRUE(c.pendingCropRect());
    const Rect crop = c.pendingCropRect()->standardized();
    EXPECT_EQ(c.cropBarState().pixelSize, (Size{std::ceil(crop.width()), std::ceil(crop.height())}))
        << "one pixel per point, as the capture has";
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget.chrome().cropBarState()->pixelSize() == QSizeF(crop.width(), crop.height()); },
                                waitMs))
        << "the bar shows it";
}

// Files that declare far more than they hold, opened through the widget's own detail loader (the
// background runner and the platform decoder): the zoom ends in the warning text, the preview
// stays and the canvas keeps working.
TEST(AnnotationCanvasWidgetDetail, HostileFilesEndInTheWarningText) {
    ensureApplication();
    const std::filesystem::path fixtures = std::filesystem::path(QUILLORA_FIXTURES) / "hostile";
    struct Case {
        const char* file;
        Size declared;
    };
    for (const Case& c : {Case{"png-width-2147483647.png", {2147483647.0, 1}}, Case{"png-width-268435456.png", {268435456.0, 1}},
                          Case{"jpeg-65500-truncated.jpg", {65500, 65500}}}) {
        auto state = makeState();
        AnnotationCanvasWidget widget(state);
        widget.setImage(grey(600, 400));
        widget.controller().setImage(widget.controller().backgroundImage(), Size{2400, 1600}, Rect(0, 0, 2400, 1600));
        widget.imageDetail().sourceImageURL = fixtures / c.file;
        widget.imageDetail().sourcePixelSize = c.declared;
        widget.setMagnification(0.5);
        widget.resize(640, 480);
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, waitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->imageDetailError().has_value(); }, waitMs)) << c.file;
        EXPECT_EQ(*state->imageDetailError(), imageDetailUnavailableMessage) << c.file;
        EXPECT_EQ(widget.controller().backgroundImage()->width, 600) << c.file << ": the preview stays";
    }
}

// A decode that throws on the background runner's pool thread reaches the canvas as an image
// that did not load; the exception never leaves the thread (it would end the program).
TEST(AnnotationCanvasWidgetDetail, TheBackgroundRunnerTurnsAFailedDecodeIntoNoImage) {
    ensureApplication();
    QtBackgroundRunner runner;
    for (int kind = 0; kind < 2; ++kind) {
        std::optional<DetailImage> result;
        runner.run(
            [kind]() -> DetailImage {
                if (kind == 0) throw std::bad_alloc();
                throw std::runtime_error("damaged image");
            },
            [&](DetailImage image) { result = std::move(image); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, waitMs)) << kind;
        EXPECT_EQ(*result, nullptr) << kind;
    }
}

// The backing scale is the window's device pixel ratio and follows the window to another screen;
// the canvas then paints, makes blur pixels and asks for detail at the new density.
TEST(AnnotationCanvasWidgetBacking, FollowsTheWindowsScreen) {
    ensureApplication();
    const auto screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    CaptureFile capture;
    AnnotationCanvasWidget widget(makeState());
    widget.setImage(grey(600, 400));
    widget.controller().setImage(widget.controller().backgroundImage(), Size{2400, 1600}, Rect(0, 0, 2400, 1600));
    widget.imageDetail().sourceImageURL = capture.path;
    widget.imageDetail().sourcePixelSize = Size{2400, 1600};
    EXPECT_EQ(widget.backingScale(), 1) << "without a window";
    widget.setMagnification(0.25); // 600 points, one device pixel each: 1024
    widget.resize(640, 480);
    widget.move(100, 100);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, waitMs));
    EXPECT_EQ(widget.backingScale(), 1);
    EXPECT_EQ(widget.imageDetail().requestedDetail(), 1024);

    widget.move(1400, 100); // onto the dense screen
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget.backingScale() == 2; }, waitMs));
    EXPECT_EQ(widget.controller().backingScale, 2);
    EXPECT_EQ(widget.imageDetail().requestedDetail(), 1536) << "600 points at two pixels each";

    // The canvas paints one buffer pixel per device pixel there.
    const QPixmap shot = widget.viewport()->grab();
    EXPECT_EQ(shot.devicePixelRatio(), 2);
    EXPECT_EQ(shot.width(), widget.viewport()->width() * 2);

    widget.windowHandle()->setScreen(screens.at(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget.backingScale() == 1; }, waitMs));
    EXPECT_EQ(widget.controller().backingScale, 1);
    EXPECT_EQ(widget.imageDetail().requestedDetail(), 1536) << "zooming out never asks for less";
}
