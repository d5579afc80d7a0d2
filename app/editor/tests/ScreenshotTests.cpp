// Pictures of the two windows on the private display: the canvas shows the capture, the title-bar
// toolbar with its zoom pill sits above it, and the window carries its title. With
// QUILLORA_EDITOR_SCREENSHOT set to a file name the editor picture is also written there (the
// project's documentation picture is made this way).
#include "EditorTestSupport.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/ZoomControl.h"
#define signals Q_SIGNALS
#include "quillora/platform/Settings.h"
#undef signals

#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace quillora::editor {
namespace {

using testing::ScriptedDialogs;

const QColor panel(236, 239, 244);

// A capture that looks like a desktop: a gradient with a light application panel and some rows.
QImage mockCapture(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(52, 84, 140));
    g.setColorAt(1, QColor(110, 60, 130));
    p.fillRect(image.rect(), g);
    const QRect app(size.width() / 8, size.height() / 8, size.width() * 3 / 4, size.height() * 3 / 4);
    p.fillRect(app, panel);
    p.fillRect(QRect(app.topLeft(), QSize(app.width(), 40)), QColor(210, 214, 222));
    for (int row = 0; row < 8; ++row)
        p.fillRect(QRect(app.left() + 40, app.top() + 80 + row * 48, app.width() / 2 + (row % 3) * 60, 18),
                   QColor(170, 178, 190));
    return image;
}

bool near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The grab's pixel at a point of the image.
QColor at(const QImage& grab, QWidget* window, canvas::AnnotationCanvasWidget* canvas, Point point) {
    const Point o = canvas->controller().imageRect().origin;
    const QPoint p = canvas->viewport()->mapTo(window, canvas->toViewport(o + point).toPoint());
    return grab.pixelColor(p * grab.devicePixelRatio());
}

TEST(Screenshots, EditorWindowWithAnnotations) {
    EditorWindowOptions options;
    options.dialogs = std::make_shared<ScriptedDialogs>();
    EditorWindowController editor(options);
    const QImage capture = mockCapture({1400, 900});
    editor.showAnnotationWindow(capture);
    AnnotationWindow* window = editor.annotationWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    window->resize(1200, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == QSize(1200, 760); }));
    editor.zoomControlBinding().action(editorcontrols::ZoomControlBinding::Action::fit);

    auto& c = editor.canvas()->controller();
    const Color red = Color::srgb(0.92, 0.2, 0.2);
    const Point o = c.imageRect().origin;
    c.appendAnnotation(std::make_shared<RectAnnotation>(o + Point{215, 170}, Size{560, 110}, red, 6, 8, std::nullopt));
    c.appendAnnotation(std::make_shared<ArrowAnnotation>(o + Point{1050, 520}, o + Point{800, 260}, std::nullopt,
                                                         std::nullopt, red, 8));
    c.appendAnnotation(std::make_shared<CounterAnnotation>(o + Point{1090, 560}, 1, red, 2, 26));
    c.appendAnnotation(std::make_shared<EllipseAnnotation>(o + Point{230, 500}, Size{420, 120},
                                                           Color::srgb(0.1, 0.55, 0.95), 6));
    c.clearSelection();
    editor.canvas()->viewport()->update();
    QCoreApplication::processEvents();

    const QImage grab = window->grab().toImage();
    ASSERT_FALSE(grab.isNull());
    EXPECT_EQ(window->windowTitle(), "Annotation");
    // The canvas shows the capture: the panel, the gradient outside it, and the red outline.
    EXPECT_TRUE(near(at(grab, window, editor.canvas(), {700, 330}), panel)) << "inside the application panel";
    EXPECT_FALSE(near(at(grab, window, editor.canvas(), {60, 60}), panel)) << "the gradient around it";
    const QColor outline = at(grab, window, editor.canvas(), {495, 170});
    EXPECT_GT(outline.red(), 200);
    EXPECT_LT(outline.green(), 90);
    // The title-bar toolbar sits above the canvas with its zoom pill.
    QToolBar* toolbar = editor.windowToolbar();
    ASSERT_TRUE(toolbar && toolbar->isVisible());
    EXPECT_LE(toolbar->geometry().bottom(), editor.canvas()->mapTo(window, QPoint(0, 0)).y());
    auto* pill = toolbar->findChild<editorcontrols::ZoomControlPill*>("zoom");
    ASSERT_TRUE(pill && pill->isVisible());
    EXPECT_TRUE(editor.toolbarAction("copy"));
    if (const QByteArray path = qgetenv("QUILLORA_EDITOR_SCREENSHOT"); !path.isEmpty()) {
        EXPECT_TRUE(grab.save(QString::fromLocal8Bit(path), "PNG"));
    }
    editor.tearDown();
}

TEST(Screenshots, ViewerWindowShowsTheCaptureAndItsToolbar) {
    QTemporaryDir root;
    const QString images = root.path() + "/images";
    QDir().mkpath(images);
    ASSERT_TRUE(mockCapture({1000, 640}).save(images + "/desk.png"));
    platform::Settings settings(root.path() + "/settings.ini");
    library::ImageStore::Options storeOptions;
    storeOptions.imagesDir = images;
    storeOptions.editableDocumentsRoot = root.path() + "/editable";
    storeOptions.settings = &settings;
    storeOptions.recordingsRoot = root.path() + "/recordings";
    storeOptions.homeTrash = root.path() + "/Trash";
    library::ImageStore store(storeOptions);
    store.reload();
    ASSERT_EQ(store.images().size(), 1u);

    EditorWindowOptions options;
    options.dialogs = std::make_shared<ScriptedDialogs>();
    ViewerController viewer(options);
    viewer.open(store.images()[0], store, nullptr);
    ViewerWindow* window = viewer.viewerWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.canvas() && viewer.canvas()->magnification() < 1; }));
    const QImage grab = window->grab().toImage();
    EXPECT_TRUE(near(at(grab, window, viewer.canvas(), {840, 300}), panel)) << "inside the application panel";
    EXPECT_FALSE(near(at(grab, window, viewer.canvas(), {40, 40}), panel));
    EXPECT_EQ(window->windowTitle(), "desk[*]");
    EXPECT_EQ(viewer.pageCounterLabel()->text(), "1 of 1");
    ASSERT_TRUE(viewer.windowToolbar()->isVisible());
    auto* pill = viewer.windowToolbar()->findChild<editorcontrols::ZoomControlPill*>("zoom");
    ASSERT_TRUE(pill && pill->isVisible());
    EXPECT_EQ(pill->parentWidget()->window(), window);
    viewer.closeViewer();
}

} // namespace
} // namespace quillora::editor
