// The unified viewer on a private display: paging through three captures, editing two, saving
// all of them (the shown one last, with the copy flag), and a failed write that keeps every edit.
#include "EditorTestSupport.h"
#include "ToolKeyAgain.h"
#include "quillora/editor/DocumentLoading.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/SaveRender.h"
#include "quillora/editor/Sha256.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editor/ViewerDisplay.h"
#include "quillora/editor/ViewerWindows.h"
#include "quillora/testing/TextFit.h"
#define signals Q_SIGNALS
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Settings.h"
#undef signals

#include <QClipboard>
#include <QImageReader>
#include <QEnterEvent>
#include <algorithm>
#include <map>
#include <cmath>
#include <QMainWindow>
#include <QLabel>
#include <QMenuBar>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTemporaryDir>
#include <QThreadPool>
#include <set>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utime.h>

namespace quillora::editor {
namespace {

using testing::ScriptedDialogs;
namespace fs = std::filesystem;

class ViewerTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString images = root.path() + "/images";
    QString editable = root.path() + "/editable";
    std::unique_ptr<platform::Settings> settings = std::make_unique<platform::Settings>(root.path() + "/settings.ini");
    std::unique_ptr<library::ImageStore> library;
    std::optional<fs::path> failingFile;
    EditableDocumentStore store{fs::path(editable.toStdString()), [this](const Bytes& b, const fs::path& url) {
                                    if (failingFile && url == *failingFile)
                                        throw FileSystemError("read-only file", EROFS);
                                    writeOwnerOnlyFileAtomically(url, b);
                                }};
    DocumentStoreAdapter adapter{store};
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<ViewerController> viewer;
    // Written on the viewer's save thread, read once the save landed on the GUI thread.
    std::vector<std::pair<fs::path, bool>> saves;
    std::vector<std::pair<fs::path, bool>> landed;
    // A test can hold the writes: each write waits at the gate until it opens (or a deadline
    // passes, so a broken test ends instead of hanging).
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool gateHeld = false;
    int writesAtGate = 0;
    bool gateTimedOut = false;

    void holdWrites() {
        std::lock_guard g(gateLock);
        gateHeld = true;
    }
    void releaseWrites() {
        {
            std::lock_guard g(gateLock);
            gateHeld = false;
        }
        gateChanged.notify_all();
    }
    bool waitForAWriteAtTheGate() {
        std::unique_lock g(gateLock);
        return gateChanged.wait_for(g, std::chrono::seconds(30), [&] { return writesAtGate > 0; });
    }
    // The save thread hands its outcome to the GUI thread; this waits for it there.
    bool waitForTheSaveToLand() {
        return QTest::qWaitFor([&] { return !viewer->isSavingInBackground(); }, 30000);
    }

    void SetUp() override {
        // Three captures, newest first in the library: c (index 0), b, a.
        int t = 1700000000;
        for (const char* name : {"a.png", "b.png", "c.png"}) {
            const QString path = testing::writeCapture(images + "/" + name, 320, 200, QColor(40, 90, 160));
            utimbuf times{t, t};
            ::utime(QFile::encodeName(path).constData(), &times);
            t += 100;
        }
        library::ImageStore::Options options;
        options.imagesDir = images;
        options.editableDocumentsRoot = editable;
        options.settings = settings.get();
        options.recordingsRoot = root.path() + "/recordings";
        options.homeTrash = root.path() + "/Trash";
        library = std::make_unique<library::ImageStore>(options);
        library->reload();
        ASSERT_EQ(library->images().size(), 3);
        EditorWindowOptions viewerOptions;
        viewerOptions.dialogs = dialogs;
        viewer = std::make_unique<ViewerController>(viewerOptions);
        viewer->onSave = [this](const QImage& image, const fs::path& file, const EditableImageDocument& document,
                                bool copy) {
            {
                std::unique_lock g(gateLock);
                ++writesAtGate;
                gateChanged.notify_all();
                if (!gateChanged.wait_for(g, std::chrono::seconds(20), [&] { return !gateHeld; })) gateTimedOut = true;
            }
            adapter.save(document, image, file);
            saves.emplace_back(file, copy);
        };
        viewer->onSaved = [this](const QImage&, const fs::path& file, const EditableImageDocument&, bool copy) {
            landed.emplace_back(file, copy);
        };
    }

    void open(int index) {
        viewer->open(library->images()[index], *library, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer->viewerWindow()));
        QCoreApplication::processEvents();
    }

    void drawRect(Point from, Point to) {
        auto* c = viewer->canvas();
        c->controller().setToolType(ToolType::rect);
        QWidget* v = c->viewport();
        const QPoint a = c->toViewport(from).toPoint(), b = c->toViewport(to).toPoint();
        QTest::mousePress(v, Qt::LeftButton, Qt::NoModifier, a);
        for (int i = 1; i <= 4; ++i) QTest::mouseMove(v, a + (b - a) * i / 4);
        QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, b);
        c->controller().clearSelection();
        c->controller().setToolType(ToolType::select);
    }

    fs::path pathOf(const char* name) const { return fs::path((images + "/" + name).toStdString()); }
};

// The toolbar's symbols read on the dark window while their item can be used, and fade when it
// cannot: on the first of three captures Next, Copy, Download and Trash act; Previous (nothing
// before it), Undo, Redo (nothing done) and Copy for AI (not a recording) do not.
TEST_F(ViewerTest, ToolbarSymbolsReadWhereTheyActAndFadeWhereTheyCannot) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    auto* toolbar = viewer->viewerWindow()->findChild<QToolBar*>("ViewerToolbar");
    ASSERT_TRUE(toolbar);
    const auto contrastOf = [&](const char* id) {
        QAction* action = viewer->toolbarAction(id);
        QWidget* button = action ? toolbar->widgetForAction(action) : nullptr;
        if (!button || !button->isVisible()) return 0.0;
        const QImage picture = button->grab().toImage();
        return quillora::testing::textContrast(picture, picture.rect());
    };
    for (const char* id : {"next", "copy", "download", "trash"}) {
        ASSERT_TRUE(viewer->toolbarAction(id)->isEnabled()) << id;
        EXPECT_GE(contrastOf(id), 4.5) << id << " reads on the toolbar";
    }
    for (const char* id : {"previous", "undo", "redo", "copyForAI"}) {
        ASSERT_FALSE(viewer->toolbarAction(id)->isEnabled()) << id;
        const double faded = contrastOf(id);
        EXPECT_GT(faded, 1.2) << id << " still shows";
        EXPECT_LT(faded, 3.0) << id << " looks unavailable";
    }
}

// The previous/next plates at the canvas's edges show nothing until the pointer comes over one;
// then a dark plate with its chevron fades in, a press pages, and it fades out when the pointer
// leaves. Each is named for people who cannot see it.
TEST_F(ViewerTest, TheEdgePlatesShowWhileHoveredAndPage) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    auto* next = viewer->viewerWindow()->findChild<NavigationArrowView*>("navigateNext");
    auto* previous = viewer->viewerWindow()->findChild<NavigationArrowView*>("navigatePrevious");
    ASSERT_TRUE(next && previous);
    EXPECT_EQ(next->accessibleName(), "Next");
    EXPECT_EQ(previous->accessibleName(), "Previous");
    EXPECT_EQ(next->size(), QSize(32, 32));
    const auto shownLight = [](NavigationArrowView* plate) {
        QImage picture(plate->size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        plate->render(&picture, {}, {}, QWidget::DrawChildren);
        int plateDots = 0, lightDots = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QRgb c = picture.pixel(x, y);
                if (qAlpha(c) > 0) ++plateDots;
                if (qAlpha(c) > 0 && qGray(c) > 180) ++lightDots;
            }
        return std::pair{plateDots, lightDots};
    };
    EXPECT_EQ(shownLight(next), std::pair(0, 0)) << "nothing shows before the pointer comes";

    QEnterEvent enter(QPointF(16, 16), QPointF(16, 16), next->mapToGlobal(QPointF(16, 16)));
    QCoreApplication::sendEvent(next, &enter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !next->isFading(); }, 5000));
    EXPECT_TRUE(next->isHovered());
    EXPECT_DOUBLE_EQ(next->alpha(), 1.0);
    const auto [plate, chevron] = shownLight(next);
    EXPECT_GT(plate, 32 * 32 / 2) << "the round plate";
    EXPECT_GT(chevron, 3) << "the chevron on it";

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(next, &leave);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !next->isFading(); }, 5000));
    EXPECT_FALSE(next->isHovered());
    EXPECT_EQ(shownLight(next), std::pair(0, 0)) << "gone again once the pointer left";

    // A press pages; the page shown next brings plates of its own.
    QTest::mouseClick(next, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->currentIndex() == 1; }, 5000));
    previous = viewer->viewerWindow()->findChild<NavigationArrowView*>("navigatePrevious");
    ASSERT_TRUE(previous);
    QTest::mouseClick(previous, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->currentIndex() == 0; }, 5000));
}

TEST_F(ViewerTest, PagesThroughThreeCapturesEditsTwoAndSavesAll) {
    open(0);
    EXPECT_EQ(viewer->pageCounterLabel()->text(), "1 of 3");
    EXPECT_FALSE(viewer->toolbarAction("previous")->isEnabled());
    viewer->showPrevious(); // no wrap-around
    EXPECT_EQ(viewer->currentIndex(), 0);

    // A plain Right arrow pages while nothing on the canvas wants the arrows.
    QTest::keyClick(viewer->canvas(), Qt::Key_Right);
    EXPECT_EQ(viewer->currentIndex(), 1);
    QTest::keyClick(viewer->canvas(), Qt::Key_Left);
    EXPECT_EQ(viewer->currentIndex(), 0);

    drawRect({20, 20}, {120, 90});
    viewer->showNext();
    EXPECT_EQ(viewer->currentIndex(), 1);
    EXPECT_EQ(library->selectedImageID(), std::optional<QString>("b.png"));
    EXPECT_EQ(viewer->sessionCache().count("c.png"), 1u);
    EXPECT_TRUE(viewer->hasUnsavedEdits());

    drawRect({30, 30}, {200, 150});
    viewer->showNext();
    EXPECT_EQ(viewer->pageCounterLabel()->text(), "3 of 3");
    EXPECT_FALSE(viewer->toolbarAction("next")->isEnabled());
    viewer->showNext();
    EXPECT_EQ(viewer->currentIndex(), 2);

    // Back to the first: its edits are on the canvas again and still count as unsaved.
    viewer->showPrevious();
    viewer->showPrevious();
    ASSERT_EQ(viewer->canvas()->controller().annotations().size(), 1u);
    viewer->showNext();
    viewer->showNext();

    const QString beforeKey = *ImageCache::thumbnailKey(images + "/c.png");
    viewer->saveCurrentImage();
    // The renders and writes run on the save thread; the window stays up, taking no input, until
    // they are done, and closes then.
    EXPECT_TRUE(viewer->viewerWindow()->isVisible());
    EXPECT_FALSE(viewer->viewerWindow()->isEnabled());
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_TRUE(dialogs->alerts.empty());
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_FALSE(saves[0].second);
    EXPECT_TRUE(saves[1].second) << "only the last write copies";
    EXPECT_EQ(landed, saves) << "each written image reaches the shell on the GUI thread, in order";
    std::set<fs::path> written{saves[0].first, saves[1].first};
    EXPECT_EQ(written, (std::set<fs::path>{pathOf("b.png"), pathOf("c.png")}));
    EXPECT_EQ(store.load(pathOf("c.png"))->annotations.size(), 1u);
    EXPECT_EQ(store.load(pathOf("b.png"))->annotations.size(), 1u);
    EXPECT_FALSE(store.load(pathOf("a.png")).has_value());
    EXPECT_FALSE(viewer->viewerWindow()->isVisible());
    EXPECT_TRUE(viewer->sessionCache().empty());
    // The capture was replaced, not written in place: its cache key changes.
    EXPECT_NE(*ImageCache::thumbnailKey(images + "/c.png"), beforeKey);

    // Reopening shows the saved annotations with nothing unsaved.
    open(0);
    EXPECT_EQ(viewer->canvas()->controller().annotations().size(), 1u);
    EXPECT_FALSE(viewer->hasUnsavedEdits());
}

TEST_F(ViewerTest, AFailedWriteShowsTheAlertAndLosesNothing) {
    open(0);
    drawRect({20, 20}, {120, 90});
    viewer->showNext();
    drawRect({40, 40}, {160, 120});
    failingFile = pathOf("b.png"); // the shown one, written last
    const auto* shownCanvas = viewer->canvas();
    viewer->saveCurrentImage();
    EXPECT_TRUE(viewer->viewerWindow()->isVisible()) << "the window waits for the writes";
    ASSERT_TRUE(waitForTheSaveToLand());
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Could not save image");
    EXPECT_EQ(dialogs->alerts[0].buttons, QStringList{"Keep Editing"});
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "Quillora cannot write to this folder. Check its access, then try again. Your edits are still open.");
    // The window never left: it is on the image it showed, with its edits and taking input again;
    // the one written first is done.
    EXPECT_TRUE(viewer->viewerWindow()->isVisible());
    EXPECT_TRUE(viewer->viewerWindow()->isEnabled());
    EXPECT_EQ(viewer->canvas(), shownCanvas) << "the same canvas, not a reopened one";
    EXPECT_EQ(viewer->currentImageID(), std::optional<QString>("b.png"));
    EXPECT_EQ(viewer->sessionCache().count("b.png"), 1u) << "the failed image keeps its session";
    EXPECT_EQ(viewer->sessionCache().count("c.png"), 0u) << "the image written before the failure";
    EXPECT_EQ(store.load(pathOf("c.png"))->annotations.size(), 1u);
    EXPECT_EQ(viewer->canvas()->controller().annotations().size(), 1u);
    EXPECT_TRUE(viewer->hasUnsavedEdits());
    EXPECT_FALSE(library->isSaving());
    EXPECT_EQ(landed, (std::vector<std::pair<fs::path, bool>>{{pathOf("c.png"), false}}))
        << "the failed save copies nothing";

    failingFile.reset();
    viewer->saveCurrentImage();
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(store.load(pathOf("b.png"))->annotations.size(), 1u);
    EXPECT_FALSE(viewer->viewerWindow()->isVisible());
}

// An open of the viewer while a save is still writing waits for the save (without holding the
// GUI thread) and then shows what was written, not the file as it was before.
TEST_F(ViewerTest, AnOpenDuringASaveShowsTheSavedImage) {
    open(0);
    drawRect({20, 20}, {120, 90});
    holdWrites();
    viewer->saveCurrentImage();
    ASSERT_TRUE(waitForAWriteAtTheGate());
    EXPECT_FALSE(viewer->viewerWindow()->isEnabled()) << "the window takes no input while it saves";
    EXPECT_TRUE(viewer->hasUnsavedEdits()) << "edits on their way to disk are not saved yet";
    viewer->open(library->images()[0], *library, nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(viewer->viewerWindow()->isEnabled()) << "the open waits for the save";
    releaseWrites();
    ASSERT_TRUE(waitForTheSaveToLand());
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->viewerWindow()->isVisible() && viewer->canvas(); }, 10000));
    EXPECT_FALSE(gateTimedOut);
    EXPECT_EQ(viewer->currentImageID(), std::optional<QString>("c.png"));
    EXPECT_EQ(viewer->canvas()->controller().annotations().size(), 1u);
    EXPECT_FALSE(viewer->hasUnsavedEdits());
    EXPECT_TRUE(dialogs->alerts.empty());
}

// The viewer going (as it does at quit) while a write is held finishes that save: the thread is
// joined, and the capture holds the edits.
TEST_F(ViewerTest, TheViewerGoingFinishesTheSaveInHand) {
    open(0);
    drawRect({20, 20}, {120, 90});
    holdWrites();
    viewer->saveCurrentImage();
    ASSERT_TRUE(waitForAWriteAtTheGate());
    // Let go just as the viewer goes: the write, its encode and its syncs are still to come, and
    // the viewer's teardown waits for them.
    releaseWrites();
    viewer.reset();
    EXPECT_FALSE(gateTimedOut);
    ASSERT_EQ(saves.size(), 1u);
    ASSERT_TRUE(store.load(pathOf("c.png")));
    EXPECT_EQ(store.load(pathOf("c.png"))->annotations.size(), 1u);
}

// Opening the viewer tells the shell its windows changed once the window shows (the shell then
// raises the app's presence), as closing it does once it is gone.
TEST_F(ViewerTest, OpeningAndClosingSyncTheAppsWindowPresence) {
    std::vector<bool> visibleWhenTold;
    EditorWindowOptions options;
    options.dialogs = dialogs;
    options.onWindowsChanged = [&] {
        visibleWhenTold.push_back(viewer->viewerWindow() && viewer->viewerWindow()->isVisible());
    };
    viewer = std::make_unique<ViewerController>(options);
    ASSERT_NO_FATAL_FAILURE(open(1));
    ASSERT_FALSE(visibleWhenTold.empty());
    EXPECT_TRUE(visibleWhenTold.back()) << "told once the window shows";
    visibleWhenTold.clear();
    viewer->viewerWindow()->close();
    ASSERT_FALSE(visibleWhenTold.empty());
    EXPECT_FALSE(visibleWhenTold.back()) << "told once it is gone";
}

TEST_F(ViewerTest, ClosingAnUneditedImageWritesNothing) {
    open(1);
    viewer->viewerWindow()->close();
    EXPECT_TRUE(saves.empty());
    EXPECT_FALSE(viewer->viewerWindow()->isVisible());
}

TEST_F(ViewerTest, ArrowKeysDoNotPageWhileAnAnnotationIsSelected) {
    open(0);
    drawRect({20, 20}, {120, 90});
    auto& c = viewer->canvas()->controller();
    c.selectAnnotation(c.annotations()[0]);
    EXPECT_TRUE(viewer->shouldSuppressArrowNavigation());
    QTest::keyClick(viewer->canvas(), Qt::Key_Right);
    EXPECT_EQ(viewer->currentIndex(), 0);
}

// The key of the tool in use pressed again in the viewer: as in the editor window.
TEST_F(ViewerTest, TheCurrentToolsKeyAgainRebuildsTheToolAndKeepsTheLastShapesTurn) {
    open(0);
    testing::pressTheCurrentToolsKeyAgain(*viewer->canvas(), [&](Qt::Key k) { QTest::keyClick(viewer->canvas(), k); });
}

// A capture whose stored document is a whiteboard with one box: deleting the box leaves unsaved
// edits that render to nothing (an empty whiteboard has no pixels).
class ViewerRenderFailureTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        auto state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                           std::make_shared<ObjectSnapPreferences>(false),
                                           std::make_shared<MemoryDefaultsStore>());
        canvas::CanvasController board(state, std::make_shared<canvas::QtScheduler>());
        board.setImage(nullptr, Size{3000, 3000}, Rect());
        board.setAnnotations({std::make_shared<RectAnnotation>(Point{100, 100}, Size{80, 60}, Color::srgb(1, 0, 0), 4,
                                                               0, std::nullopt)});
        QImage flat(120, 100, QImage::Format_RGB32);
        flat.fill(Qt::white);
        adapter.save(board.makeEditableDocument(1.0, std::nullopt), flat, pathOf("c.png"));
        open(0);
        auto& c = viewer->canvas()->controller();
        ASSERT_EQ(c.annotations().size(), 1u);
        c.selectAll();
        c.deleteActionTargets();
        ASSERT_TRUE(c.annotations().empty());
        ASSERT_TRUE(viewer->hasUnsavedEdits());
        ASSERT_FALSE(viewer->renderCanvas()) << "the fault under test: the edits render to nothing";
        QGuiApplication::clipboard()->setText("before");
    }
};

TEST_F(ViewerRenderFailureTest, CopyAndSendDoNotFallBackToTheUneditedFile) {
    int copies = 0, sends = 0;
    viewer->onCopy = [&](const QImage&) { return ++copies, true; };
    viewer->onSendToIPad = [&](const QByteArray&) { ++sends; };
    struct Case {
        const char* name;
        std::function<void()> run;
        QString message;
    };
    const Case cases[] = {{"copy", [&] { viewer->copyCurrent(); }, "Could not copy image"},
                          {"send", [&] { viewer->sendToIPad(); }, "Could not send image"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->alerts.clear();
        c.run();
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].message, c.message);
        EXPECT_EQ(dialogs->alerts[0].informativeText, "The edited image could not be prepared. Your edits are still open.");
    }
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "the file on disk was not copied instead";
    EXPECT_TRUE(viewer->viewerWindow()->isVisible());
    EXPECT_TRUE(viewer->hasUnsavedEdits());
}

// Rendering the shown image to nothing ends the save quietly: no alert, the window open with the
// edits (an unreadable original is told by the render itself).
TEST_F(ViewerRenderFailureTest, SaveWhoseRenderYieldsNothingSaysNothingAndKeepsTheEdits) {
    const QByteArray before = [&] {
        QFile f(images + "/c.png");
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    QTest::keyClick(viewer->canvas(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(viewer->viewerWindow()->isVisible());
    EXPECT_TRUE(viewer->viewerWindow()->isEnabled());
    EXPECT_EQ(viewer->sessionCache().count("c.png"), 1u) << "the edits stay as a session";
    EXPECT_FALSE(library->isSaving());
    QFile f(images + "/c.png");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before) << "the capture on disk is untouched";
    EXPECT_EQ(store.load(pathOf("c.png"))->annotations.size(), 1u) << "so is its document";
}

// A whiteboard saved at two pixels per point (a HiDPI screen's) copies and saves at that density
// whatever the screen it is shown on, and its document keeps the density.
TEST_F(ViewerTest, AWhiteboardExportsAtTheDensityItWasSavedAt) {
    auto state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    canvas::CanvasController board(state, std::make_shared<canvas::QtScheduler>());
    board.setImage(nullptr, Size{3000, 3000}, Rect());
    board.setAnnotations({std::make_shared<RectAnnotation>(Point{100, 100}, Size{80, 60}, Color::srgb(1, 0, 0), 4, 0,
                                                           std::nullopt)});
    QImage flat(200, 160, QImage::Format_RGB32);
    flat.fill(Qt::white);
    adapter.save(board.makeEditableDocument(2.0, std::nullopt), flat, pathOf("c.png"));
    open(0);
    auto& c = viewer->canvas()->controller();
    ASSERT_EQ(c.annotations().size(), 1u);
    ASSERT_FALSE(viewer->hasUnsavedEdits()) << "opening at its own density is no edit";
    c.setAnnotations({c.annotations()[0], std::make_shared<RectAnnotation>(Point{300, 100}, Size{80, 60},
                                                                           Color::srgb(0, 0, 1), 4, 0, std::nullopt)});
    const auto bounds = canvasContentBounds(c);
    ASSERT_TRUE(bounds);
    const QSize twice(int(std::ceil(2 * bounds->width())), int(std::ceil(2 * bounds->height())));

    QImage copied;
    viewer->onCopy = [&](const QImage& image) { return copied = image, true; };
    viewer->copyCurrent();
    EXPECT_EQ(copied.size(), twice) << "Copy";

    QTest::keyClick(viewer->canvas(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(QImage(images + "/c.png").size(), twice) << "Save";
    const auto document = store.load(pathOf("c.png"));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->pixelScale, 2.0);
    EXPECT_EQ(document->annotations.size(), 2u);
}

TEST_F(ViewerTest, ControlSuperFTogglesFullScreenAndEscapeClearsTheSelectionBeforeLeavingIt) {
    open(0);
    ViewerWindow* w = viewer->viewerWindow();
    QTest::keyClick(viewer->canvas(), Qt::Key_F, Qt::ControlModifier | Qt::MetaModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isFullScreen(); }));
    drawRect({20, 20}, {120, 90});
    auto& c = viewer->canvas()->controller();
    c.selectAnnotation(c.annotations()[0]);
    QTest::keyClick(viewer->canvas(), Qt::Key_Escape);
    EXPECT_FALSE(c.selectedAnnotation()) << "the first Escape clears the selection";
    EXPECT_TRUE(w->isFullScreen()) << "and stays in full screen";
    QTest::keyClick(viewer->canvas(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isFullScreen(); }));
    EXPECT_TRUE(w->isVisible()) << "Escape never closes the viewer";
}

// Zoom keys by key position, as a user presses them on the viewer's canvas.
TEST_F(ViewerTest, ZoomKeysWorkWithShiftCtrlAndTheKeypad) {
    open(0);
    auto* canvas = viewer->canvas();
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<double> expected; // none: the fit
    } rows[] = {
        {"Shift+0 actual size", Qt::Key_0, Qt::ShiftModifier, 1.0},
        {"Shift+1 fit", Qt::Key_1, Qt::ShiftModifier, std::nullopt},
        {"Ctrl+0 actual size", Qt::Key_0, Qt::ControlModifier, 1.0},
        {"Ctrl+1 fit", Qt::Key_1, Qt::ControlModifier, std::nullopt},
        {"keypad Ctrl+0 actual size", Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier, 1.0},
    };
    canvas->setMagnification(3.0);
    QTest::keyClick(canvas, Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->magnification() < 3.0; }, 3000));
    const double fit = canvas->magnification();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Start from a magnification the key must change, so each key shows its effect.
        canvas->setMagnification(row.expected ? 0.5 : 3.0);
        QTest::keyClick(canvas, row.key, row.modifiers);
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->magnification() - row.expected.value_or(fit)) < 1e-3; }, 3000))
            << canvas->magnification();
    }
}

TEST_F(ViewerTest, ReturnOnASelectedNoteOpensItsText) {
    open(0);
    auto& c = viewer->canvas()->controller();
    auto note = std::make_shared<CalloutAnnotation>(Point{40, 40}, Size{120, 40}, "Look", 18, Color::white(), std::nullopt,
                                                    std::vector<Point>{}, TailStyle::straight, CalloutShape::rounded);
    c.appendAnnotation(note);
    c.selectAnnotation(note);
    QTest::keyClick(viewer->canvas(), Qt::Key_Return);
    ASSERT_TRUE(c.textEditor().has_value());
    EXPECT_EQ(c.textEditor()->text, "Look");
}

// Ctrl+S while a note's text is being typed saves the text as typed and closes the viewer.
TEST_F(ViewerTest, CtrlSWhileTypingSavesTheTypedText) {
    open(0);
    auto& c = viewer->canvas()->controller();
    auto note = std::make_shared<CalloutAnnotation>(Point{40, 40}, Size{120, 40}, "Look", 18, Color::white(), std::nullopt,
                                                    std::vector<Point>{}, TailStyle::straight, CalloutShape::rounded);
    c.appendAnnotation(note);
    c.selectAnnotation(note);
    QTest::keyClick(viewer->canvas(), Qt::Key_Return);
    ASSERT_TRUE(c.textEditor().has_value());
    QWidget* typing = QApplication::focusWidget();
    ASSERT_NE(typing, nullptr);
    QTest::keyClicks(typing, " here");
    const std::string shown = library->images()[0].id.toStdString();
    QTest::keyClick(typing, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_FALSE(viewer->viewerWindow()->isVisible());
    const auto document = store.load(pathOf(shown.c_str()));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->annotations.size(), 1u);
    EXPECT_EQ(document->annotations[0].kind, AnnotationRecord::Kind::callout);
    EXPECT_EQ(document->annotations[0].text, "Look here");
}

// The edge plates answer the pointer only while the viewer is the active window, and one that
// shows goes when another window becomes active.
TEST_F(ViewerTest, TheEdgePlatesShowOnlyInTheActiveWindow) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    auto* next = viewer->viewerWindow()->findChild<NavigationArrowView*>("navigateNext");
    ASSERT_TRUE(next);
    auto hover = [&] {
        QEnterEvent enter(QPointF(16, 16), QPointF(16, 16), next->mapToGlobal(QPointF(16, 16)));
        QCoreApplication::sendEvent(next, &enter);
        return QTest::qWaitFor([&] { return !next->isFading(); }, 5000);
    };
    ASSERT_TRUE(hover());
    ASSERT_TRUE(next->isHovered());

    QWidget other;
    other.resize(200, 120);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !next->isHovered() && !next->isFading(); }, 5000));
    EXPECT_EQ(next->alpha(), 0.0) << "the plate went with the window's activity";
    ASSERT_TRUE(hover());
    EXPECT_FALSE(next->isHovered()) << "an inactive viewer shows no plate";
    EXPECT_EQ(next->alpha(), 0.0);
}

TEST_F(ViewerTest, CtrlWheelZoomsAboutThePointer) {
    open(0);
    auto* canvas = viewer->canvas();
    const double before = canvas->magnification();
    const QPointF at(canvas->viewport()->width() / 2.0, canvas->viewport()->height() / 2.0);
    QWheelEvent in(at, canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->viewport(), &in);
    EXPECT_GT(canvas->magnification(), before);
    QWheelEvent out(at, canvas->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::ControlModifier,
                    Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->viewport(), &out);
    EXPECT_LT(canvas->magnification(), before);
}

// The viewer's side of a stored document whose record reads but makes no annotation (a colour
// component outside 0...1): it says the editable version could not be opened and writes nothing.
TEST_F(ViewerTest, RecordThatReadsButMakesNoAnnotationIsAnUnreadableDocument) {
    auto state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                       std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    canvas::CanvasController board(state, std::make_shared<canvas::QtScheduler>());
    board.setImage(nullptr, Size{320, 200}, Rect(0, 0, 320, 200));
    board.setAnnotations({std::make_shared<RectAnnotation>(Point{10, 10}, Size{80, 60}, Color::srgb(1, 0, 0), 4, 0,
                                                           std::nullopt)});
    QImage flat(320, 200, QImage::Format_RGB32);
    flat.fill(Qt::white);
    adapter.save(board.makeEditableDocument(1.0, std::nullopt), flat, pathOf("c.png"));
    // Damaged past reading: the record decodes, but its colour is outside 0...1.
    fs::path item;
    for (auto& e : fs::directory_iterator(store.documentURL(pathOf("c.png")))) item = e.path();
    std::ifstream in(item);
    auto json = nlohmann::json::parse(in);
    in.close();
    json.at("annotations").at(0)["color"] = {2.0, 0.0, 0.0, 1.0};
    writeDocumentItem(json.dump(), item);
    ASSERT_NO_THROW(decodeDocument(json.dump())) << "the document itself reads";
    const auto before = QFileInfo(QString::fromStdString(pathOf("c.png").string())).lastModified();

    viewer->open(library->images()[0], *library, nullptr);
    QCoreApplication::processEvents();
    ASSERT_FALSE(dialogs->alerts.empty());
    EXPECT_EQ(dialogs->alerts[0].informativeText,
              "The editable version could not be opened. Your saved image has not been changed.");
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(QFileInfo(QString::fromStdString(pathOf("c.png").string())).lastModified(), before);
}

TEST_F(ViewerTest, TheWindowFrameIsKeptAcrossViewers) {
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    defaults->setValue(viewerFrameAutosaveName, nlohmann::json::array({60, 50, 900, 520}));
    EditorWindowOptions options;
    options.dialogs = dialogs;
    options.defaults = defaults;
    viewer = std::make_unique<ViewerController>(options);
    open(0);
    ViewerWindow* w = viewer->viewerWindow();
    EXPECT_EQ(w->size(), QSize(900, 520));
    w->resize(1000, 560);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->size() == QSize(1000, 560); }));
    const auto stored = defaults->value(viewerFrameAutosaveName);
    ASSERT_TRUE(stored && stored->is_array() && stored->size() == 4);
    EXPECT_EQ((*stored)[2], 1000);
    EXPECT_EQ((*stored)[3], 560);

    // A frame below the minimum size or off every screen is ignored.
    for (auto bad : {nlohmann::json::array({0, 0, 300, 200}), nlohmann::json::array({90000, 90000, 900, 520}),
                     nlohmann::json("garbage")}) {
        defaults->setValue(viewerFrameAutosaveName, bad);
        ViewerController other(options);
        other.open(library->images()[0], *library, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(other.viewerWindow()));
        EXPECT_GE(other.viewerWindow()->width(), 720);
        EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().intersects(other.viewerWindow()->geometry()));
        other.closeViewer();
    }
}

TEST_F(ViewerTest, CanvasBeyondTheImageShowsTheViewerBackground) {
    open(0);
    auto* c = viewer->canvas();
    const Color expected = viewerCanvasColor;
    EXPECT_EQ(c->controller().canvasColor, expected);
    const QImage shot = c->viewport()->grab().toImage();
    const Point o = c->controller().imageRect().origin;
    const QPointF imageEnd = c->toViewport(o + Point{320, 200});
    ASSERT_LT(imageEnd.x() + 2, shot.width());
    EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2), QColor(30, 30, 32));
    const QPoint inside = c->toViewport(o + Point{1, 1}).toPoint() + QPoint(1, 1);
    EXPECT_EQ(shot.pixelColor(inside), QColor(40, 90, 160)); // the capture itself

    // Opening is not an edit: the baseline carries the same colour.
    viewer->showNext();
    EXPECT_TRUE(viewer->sessionCache().empty());
    EXPECT_FALSE(viewer->hasUnsavedEdits());
}

TEST_F(ViewerTest, ASmallCaptureIsCentredAndClicksLandOnTheRightPoint) {
    open(0);
    auto* c = viewer->canvas();
    QWidget* v = c->viewport();
    const double m = c->magnification();
    ASSERT_LT(320 * m + 2, v->width()) << "the fitted capture must leave room on both sides";
    ASSERT_LT(200 * m + 2, v->height());
    // Equal margins (to a pixel) on every side of the image.
    const Point o = c->controller().imageRect().origin;
    const QPointF topLeft = c->toViewport(o), bottomRight = c->toViewport(o + Point{320, 200});
    EXPECT_NEAR(topLeft.x(), v->width() - bottomRight.x(), 1.5);
    EXPECT_NEAR(topLeft.y(), v->height() - bottomRight.y(), 1.5);
    EXPECT_GT(topLeft.x(), 1);
    EXPECT_GT(topLeft.y(), 1);

    // What is painted is there too: the capture in the middle, the viewer's background around it.
    const QImage shot = v->grab().toImage();
    const QColor capture(40, 90, 160), beyond(30, 30, 32);
    EXPECT_EQ(shot.pixelColor(v->width() / 2, v->height() / 2), capture);
    EXPECT_EQ(shot.pixelColor(int(topLeft.x()) + 2, int(topLeft.y()) + 2), capture);
    EXPECT_EQ(shot.pixelColor(int(bottomRight.x()) - 3, int(bottomRight.y()) - 3), capture);
    EXPECT_EQ(shot.pixelColor(int(topLeft.x()) - 2, v->height() / 2), beyond);
    EXPECT_EQ(shot.pixelColor(int(bottomRight.x()) + 2, v->height() / 2), beyond);
    EXPECT_EQ(shot.pixelColor(v->width() / 2, int(topLeft.y()) - 2), beyond);
    EXPECT_EQ(shot.pixelColor(v->width() / 2, int(bottomRight.y()) + 2), beyond);

    // A rectangle dragged about the viewport's middle (placed by viewport pixels alone) is drawn
    // about the capture's middle.
    c->controller().setToolType(ToolType::rect);
    const QPoint middle(v->width() / 2, v->height() / 2);
    const QPoint half(int(std::lround(40 * m)), int(std::lround(25 * m)));
    QTest::mousePress(v, Qt::LeftButton, Qt::NoModifier, middle - half);
    for (int i = 1; i <= 4; ++i) QTest::mouseMove(v, middle - half + 2 * half * i / 4);
    QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, middle + half);
    ASSERT_EQ(c->controller().annotations().size(), 1u);
    const Rect drawn = c->controller().annotations()[0]->bounds().standardized();
    const double slack = 1.5 / m + 0.5;
    EXPECT_NEAR(drawn.midX(), o.x + 160, slack);
    EXPECT_NEAR(drawn.midY(), o.y + 100, slack);
    EXPECT_NEAR(drawn.width(), 80, 2 * slack);
    EXPECT_NEAR(drawn.height(), 50, 2 * slack);
}

// A capture beyond the display size is shown from a reduced copy stretched over the original's
// points; wherever the view is, at any zoom, it must show the part of the picture under it.
TEST_F(ViewerTest, AVeryLargeCaptureShowsTheRightPartAtEveryZoom) {
    constexpr int W = 4000, H = 1500;
    const QColor cells[2][4] = {{Qt::red, Qt::green, Qt::blue, Qt::yellow},
                                {Qt::cyan, Qt::magenta, QColor(255, 128, 0), Qt::white}};
    {
        QImage image(W, H, QImage::Format_RGB32);
        QPainter p(&image);
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col) p.fillRect(col * W / 4, row * H / 2, W / 4, H / 2, cells[row][col]);
        p.end();
        ASSERT_TRUE(image.save(images + "/large.png", "PNG"));
        utimbuf times{1800000000, 1800000000}; // the newest: first in the library
        ::utime(QFile::encodeName(images + "/large.png").constData(), &times);
    }
    library->reload();
    ASSERT_EQ(library->images().size(), 4);
    ASSERT_EQ(library->images()[0].id, "large.png");
    open(0);
    auto* c = viewer->canvas();
    const auto& controller = c->controller();
    ASSERT_EQ(controller.imageRect().size, (Size{W, H}));
    const Point o = controller.imageRect().origin;
    ASSERT_TRUE(controller.backgroundImage());
    ASSERT_LT(controller.backgroundImage()->width, W) << "the viewer shows the reduced copy";

    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
    };
    auto checkCell = [&](int row, int col, const char* zoom) {
        const Point centre = o + Point{(col + 0.5) * W / 4, (row + 0.5) * H / 2};
        const QPoint at = c->toViewport(centre).toPoint();
        const QImage shot = c->viewport()->grab().toImage();
        ASSERT_TRUE(shot.rect().contains(at)) << zoom;
        EXPECT_TRUE(near(shot.pixelColor(at), cells[row][col]))
            << zoom << " cell " << row << "," << col << ": " << shot.pixelColor(at).name().toStdString();
    };
    // Fitted: the whole picture, every cell where it belongs.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 4; ++col) checkCell(row, col, "fitted");
    // Zoomed in about each cell, pixel for point and beyond.
    for (double m : {1.0, 2.0})
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col) {
                zoomCanvasAbout(*c, m, o + Point{(col + 0.5) * W / 4, (row + 0.5) * H / 2});
                ASSERT_DOUBLE_EQ(c->magnification(), m);
                checkCell(row, col, m == 1 ? "actual size" : "200%");
            }
    // Near a boundary between cells, both sides at 200%.
    zoomCanvasAbout(*c, 2, o + Point{3 * W / 4.0, H / 2.0});
    const QImage shot = c->viewport()->grab().toImage();
    const QPoint edge = c->toViewport(o + Point{3 * W / 4.0, H / 2.0}).toPoint();
    EXPECT_TRUE(near(shot.pixelColor(edge + QPoint(-12, -12)), cells[0][2]));
    EXPECT_TRUE(near(shot.pixelColor(edge + QPoint(12, -12)), cells[0][3]));
    EXPECT_TRUE(near(shot.pixelColor(edge + QPoint(-12, 12)), cells[1][2]));
    EXPECT_TRUE(near(shot.pixelColor(edge + QPoint(12, 12)), cells[1][3]));
}

TEST_F(ViewerTest, BrandTitleFollowsTheWindowWidth) {
    open(0);
    ViewerWindow* w = viewer->viewerWindow();
    QLabel* brand = viewer->brandTitleLabel();
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->text(), "Quillora");
    w->resize(1000, 560);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 1000; }));
    EXPECT_FALSE(brand->isHidden());
    w->resize(760, 560);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 760; }));
    EXPECT_TRUE(brand->isHidden());
}

// The app's View menu reads the zoom items' rules afresh when it hears the viewer's commands may
// have changed: a zoom by key, by the zoom control or by a fit, and a resized window (whether a
// fit would move the view follows the window's size) each tell it, without the menu being opened.
TEST_F(ViewerTest, TheMenusHearOfEveryZoomAndEveryResize) {
    open(0);
    int told = 0;
    viewer->onCommandsChanged = [&] { ++told; };
    auto* canvas = viewer->canvas();
    auto* binding = static_cast<editorcontrols::ZoomBinding*>(viewer->zoomBinding());
    const std::function<void()> changes[] = {
        [&] { QTest::keyClick(canvas, Qt::Key_0, Qt::ControlModifier); },
        [&] { viewer->zoomBinding()->zoomIn(); },
        [&] { viewer->zoomBinding()->action(editorcontrols::ZoomControlBinding::Action::fit); },
        [&] { viewer->viewerWindow()->resize(viewer->viewerWindow()->width() + 120, viewer->viewerWindow()->height() + 80); },
    };
    const char* names[] = {"Ctrl+0", "the control's zoom in", "the control's fit", "a resize"};
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(names[i]);
        // From a magnification each change moves (a capture this small opens at 100 %).
        viewer->zoomBinding()->zoomToPercent(200);
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(binding->magnification() - 2.0) < 1e-3; }, 3000));
        QCoreApplication::processEvents();
        told = 0;
        changes[i]();
        EXPECT_TRUE(QTest::qWaitFor([&] { return told > 0; }, 3000));
    }
}

TEST_F(ViewerTest, ZoomControlZoomsAnimatedOrAtOnceWithReduceMotion) {
    bool reduceMotion = true;
    viewer->setReduceMotionSource([&] { return reduceMotion; });
    open(0);
    auto* c = viewer->canvas();
    viewer->handleZoomAction(ZoomAction{ZoomAction::ToMagnification{2}});
    EXPECT_DOUBLE_EQ(c->magnification(), 2);
    EXPECT_DOUBLE_EQ(viewer->makeZoomBinding().magnification(), 2);

    reduceMotion = false;
    viewer->handleZoomAction(ZoomAction{ZoomAction::ToMagnification{3}});
    ASSERT_TRUE(viewer->zoomAnimator().running());
    EXPECT_LT(c->magnification(), 3);
    viewer->zoomAnimator().animation()->setCurrentTime(ZoomAnimator::durationMs);
    EXPECT_DOUBLE_EQ(c->magnification(), 3);
    EXPECT_DOUBLE_EQ(viewer->makeZoomBinding().magnification(), 3);

    // A fit while a zoom runs wins: the zoom stops where it is and never lands afterwards.
    viewer->handleZoomAction(ZoomAction{ZoomAction::ToMagnification{5}});
    ASSERT_TRUE(viewer->zoomAnimator().running());
    viewer->fitToContent();
    const double fitted = c->magnification();
    EXPECT_FALSE(viewer->zoomAnimator().running());
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(c->magnification(), fitted);
}

TEST_F(ViewerTest, StoredSessionKeepsACopyOfTheUndoHistory) {
    open(0);
    drawRect({20, 20}, {120, 90});
    drawRect({40, 40}, {160, 120});
    const auto& c = viewer->canvas()->controller();
    ASSERT_EQ(c.undoStack().size(), 2u);
    const auto liveTop = c.undoStack().back();
    viewer->showNext();
    const auto& session = viewer->sessionCache().at("c.png");
    ASSERT_EQ(session.undoStack.size(), 2u);
    EXPECT_EQ(session.cropUndo.size(), session.undoStack.size());
    ASSERT_EQ(session.undoStack.back().size(), liveTop.size());
    for (size_t i = 0; i < liveTop.size(); ++i) {
        EXPECT_NE(session.undoStack.back()[i].get(), liveTop[i].get());
        EXPECT_EQ(session.undoStack.back()[i]->id(), liveTop[i]->id());
    }
}

TEST_F(ViewerTest, UndoHistorySurvivesPagingAwayAndBack) {
    open(0);
    drawRect({20, 20}, {120, 90});
    viewer->showNext();
    viewer->showPrevious();
    auto* c = viewer->canvas();
    ASSERT_EQ(c->controller().annotations().size(), 1u);
    EXPECT_TRUE(viewer->annotationState()->canUndo());
    c->undo();
    EXPECT_TRUE(c->controller().annotations().empty());
    EXPECT_TRUE(viewer->annotationState()->canRedo());
    // Back at the state on disk: leaving it again drops the stored session.
    viewer->showNext();
    EXPECT_EQ(viewer->sessionCache().count("c.png"), 0u);
}

const fs::path hostileFixtures = fs::path(QUILLORA_FIXTURES) / "hostile";

// A stored document whose blur bitmap declares 16,384 x 16,384 pixels: the viewer refuses it with
// the one sentence, shows nothing of it, and pages on as before.
TEST_F(ViewerTest, AHostileDocumentIsRefusedAndTheViewerCarriesOn) {
    const fs::path image = pathOf("b.png");
    const std::string bytes = platform::readFile(image);
    const fs::path item = store.documentURL(image) / (sha256HexString(sha256(bytes.data(), bytes.size())) + ".qldoc");
    fs::create_directories(item.parent_path());
    fs::copy_file(hostileFixtures / "document-blur-16384.qldoc", item);

    open(1);
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].informativeText.toStdString(),
              "The editable version could not be opened. Your saved image has not been changed.");
    viewer->showNext();
    EXPECT_EQ(viewer->currentIndex(), 2);
    ASSERT_NE(viewer->canvas(), nullptr);
    EXPECT_TRUE(viewer->canvas()->controller().annotations().empty());
}

// Files dropped into the captures folder that declare far more than they hold: the library lists
// them, the viewer pages through every one of them and the app keeps running.
TEST_F(ViewerTest, HostileImagesInTheCapturesFolderAreShownAsNothing) {
    int t = 1700001000;
    for (const char* name : {"png-width-2147483647.png", "png-width-268435456.png", "png-ancillary-bomb.png",
                             "jpeg-65500-truncated.jpg"}) {
        const QString target = images + "/" + name;
        fs::copy_file(hostileFixtures / name, target.toStdString());
        utimbuf times{t, t};
        ::utime(QFile::encodeName(target).constData(), &times);
        t += 100;
    }
    library->reload();
    ASSERT_EQ(library->images().size(), 7);
    open(0);
    for (int i = 1; i < 7; ++i) {
        viewer->showNext();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(viewer->currentIndex(), 6);
    ASSERT_NE(viewer->canvas(), nullptr) << "an ordinary capture still opens after the hostile ones";
}

// A large stored document is read and checked on the thread pool: opening returns at once with
// nothing to edit yet, then the image arrives with its annotations; paging on meanwhile drops
// the late result.
TEST_F(ViewerTest, ALargeDocumentLoadsOffTheGuiThread) {
    const fs::path image = pathOf("b.png");
    EditableImageDocument document;
    document.schemaVersion = 2;
    document.pixelScale = 1;
    document.imageRect = Rect(0, 0, 320, 200);
    document.canvasSize = Size{320, 200};
    document.backgroundColor = {1, 1, 1, 1};
    AnnotationRecord pen;
    pen.id = Uuid::random();
    pen.kind = AnnotationRecord::Kind::pen;
    pen.color = {1, 0, 0, 1};
    pen.width = 3;
    for (int i = 0; i < 150000; ++i) pen.points.push_back(Point{double(i % 300), double(i % 190)});
    document.annotations = {pen};
    adapter.save(document, QImage(QString::fromStdString(image.string())), image);
    library->reload();
    int index = -1;
    for (int i = 0; i < library->images().size(); ++i)
        if (library->images()[i].id == "b.png") index = i;
    ASSERT_EQ(index, 0) << "the save made it the newest";

    viewer->open(library->images()[index], *library, nullptr);
    EXPECT_EQ(viewer->canvas(), nullptr) << "the document is still being read";
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->canvas() != nullptr; }, 10000));
    EXPECT_EQ(viewer->canvas()->controller().annotations().size(), 1u);
    EXPECT_TRUE(dialogs->alerts.empty());

    // Back to it, and away again before its document is read: the late result changes nothing.
    viewer->showNext();
    viewer->showPrevious();
    EXPECT_EQ(viewer->canvas(), nullptr);
    viewer->showNext();
    ASSERT_NE(viewer->canvas(), nullptr);
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(viewer->currentIndex(), 1);
    EXPECT_TRUE(viewer->canvas()->controller().annotations().empty());
}

// A large stored document that does not read is refused from the thread pool as one read at once
// is: the alert says so, nothing is shown to be edited in the image's name, and the viewer pages on.
TEST_F(ViewerTest, ALargeDocumentThatDoesNotReadIsRefusedFromTheThreadPool) {
    const fs::path image = pathOf("b.png");
    const std::string bytes = platform::readFile(image);
    const fs::path item = store.documentURL(image) / (sha256HexString(sha256(bytes.data(), bytes.size())) + ".qldoc");
    fs::create_directories(item.parent_path());
    {
        // Past the size that sends the read to the thread pool, and not a document.
        std::ofstream out(item);
        out << "{\"not\": \"a document\"" << std::string(std::size_t(2) << 20, ' ');
    }
    ASSERT_TRUE(documentLoadIsHeavy(store, image));

    open(1);
    EXPECT_EQ(viewer->canvas(), nullptr) << "the document is still being read";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->alerts.empty(); }, 30000));
    EXPECT_EQ(dialogs->alerts[0].informativeText.toStdString(),
              "The editable version could not be opened. Your saved image has not been changed.");
    EXPECT_EQ(viewer->canvas(), nullptr);
    viewer->showNext();
    EXPECT_EQ(viewer->currentIndex(), 2);
    ASSERT_NE(viewer->canvas(), nullptr);
    EXPECT_EQ(dialogs->alerts.size(), 1u);
}

// A scripted session that mixes tools, undo and redo: after every step, what the canvas paints
// and what an export of it holds show ink in the same places, and the controller's list has
// what the step should leave.
TEST_F(ViewerTest, CanvasAndExportAgreeAfterEveryStepOfAMixedToolSession) {
    open(0);
    auto* c = viewer->canvas();
    QWidget* v = c->viewport();
    const QColor paper(40, 90, 160);
    // Points of the image.
    auto drag = [&](const std::vector<Point>& points) {
        const Point o = c->controller().imageRect().origin;
        const QPoint first = c->toViewport(o + points.front()).toPoint();
        QTest::mousePress(v, Qt::LeftButton, Qt::NoModifier, first);
        for (size_t i = 1; i < points.size(); ++i) QTest::mouseMove(v, c->toViewport(o + points[i]).toPoint());
        QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, c->toViewport(o + points.back()).toPoint());
    };
    auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(viewer->canvas(), k, m); };
    auto ink = [&](QColor q) {
        return std::abs(q.red() - paper.red()) + std::abs(q.green() - paper.green()) + std::abs(q.blue() - paper.blue()) > 150;
    };
    auto agree = [&](const char* step, size_t annotations) {
        SCOPED_TRACE(step);
        auto& controller = c->controller();
        controller.settlePendingShape();
        controller.clearSelection();
        QCoreApplication::processEvents();
        EXPECT_EQ(controller.annotations().size(), annotations);
        const QImage painted = v->grab().toImage().scaled(v->size());
        const auto exported = viewer->renderCanvas();
        ASSERT_TRUE(exported.has_value());
        // The export covers the content bounds: its pixel (0, 0) is their top left.
        const auto bounds = canvasContentBounds(controller);
        ASSERT_TRUE(bounds.has_value());
        const Point origin = bounds->origin;
        // Ink on one side must have ink within two pixels on the other (stroke edges fall on
        // different pixels at a different scale), in both directions.
        auto inkNear = [&](const QImage& image, QPoint at) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const QPoint p = at + QPoint(dx, dy);
                    if (image.rect().contains(p) && ink(image.pixelColor(p))) return true;
                }
            return false;
        };
        int missingOnScreen = 0, missingInExport = 0, inkPixels = 0;
        for (int y = 0; y < exported->height(); ++y)
            for (int x = 0; x < exported->width(); ++x) {
                if (!ink(exported->pixelColor(x, y))) continue;
                ++inkPixels;
                const QPoint at = c->toViewport(origin + Point{x + 0.5, y + 0.5}).toPoint();
                if (painted.rect().contains(at) && !inkNear(painted, at)) ++missingOnScreen;
            }
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x) {
                if (!ink(painted.pixelColor(x, y))) continue;
                const Point p = c->toCanvas(QPointF(x + 0.5, y + 0.5)) - origin;
                const QPoint at(int(std::floor(p.x)), int(std::floor(p.y)));
                if (!exported->rect().contains(at)) continue; // beyond the image: the viewer's own chrome
                if (!inkNear(*exported, at)) ++missingInExport;
            }
        EXPECT_EQ(missingOnScreen, 0) << "of " << inkPixels << " exported ink pixels";
        EXPECT_EQ(missingInExport, 0);
    };

    std::vector<Point> wave;
    for (int i = 0; i <= 20; ++i) wave.push_back({40.0 + 12 * i, 50.0 + ((i % 2) ? 18 : -18)});
    key(Qt::Key_P);
    drag(wave);
    agree("pen wave", 1);
    key(Qt::Key_R);
    drag({{60, 120}, {120, 150}, {200, 180}});
    agree("rectangle", 2);
    key(Qt::Key_Z, Qt::ControlModifier);
    agree("undo the rectangle: the wave stays", 1);
    key(Qt::Key_C);
    drag({{80, 110}, {150, 140}, {240, 185}});
    agree("ellipse", 2);
    key(Qt::Key_Z, Qt::ControlModifier);
    agree("undo the ellipse", 1);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    agree("redo the ellipse", 2);
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier);
    agree("undo everything", 0);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    agree("redo the wave", 1);

    // The session kept while paging away comes back the same.
    viewer->showNext();
    viewer->showPrevious();
    c = viewer->canvas();
    v = c->viewport();
    agree("after paging away and back", 1);
}

// The page counter and the menu bar's titles read against the dark window (at least 4.5:1),
// measured on the rendered pixels.
TEST_F(ViewerTest, PageCounterAndMenuBarReadAgainstTheDarkWindow) {
    EditorWindowOptions options;
    options.dialogs = dialogs;
    options.makeMenuBar = [](QMainWindow* w) {
        auto* bar = new QMenuBar(w);
        bar->addMenu("File");
        bar->addMenu("Edit");
        return bar;
    };
    viewer = std::make_unique<ViewerController>(options);
    open(0);
    auto contrast = [](const QImage& image) {
        auto luminance = [](QColor c) {
            auto channel = [](double v) { v /= 255; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
        };
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) counts[image.pixel(x, y) | 0xff000000u]++;
        QRgb background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        double best = 1;
        for (auto& [rgb, n] : counts) {
            const double a = luminance(QColor(rgb)), b = luminance(QColor(background));
            best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
        }
        return best;
    };
    QMainWindow* window = viewer->viewerWindow();
    const QImage shot = window->grab().toImage();
    QLabel* counter = viewer->pageCounterLabel();
    ASSERT_FALSE(counter->text().isEmpty());
    const QRect counterArea(counter->mapTo(window, QPoint(0, 0)), counter->size());
    EXPECT_GE(contrast(shot.copy(counterArea)), 4.5) << "page counter";
    ASSERT_NE(window->menuBar(), nullptr);
    const QRect barArea(window->menuBar()->mapTo(window, QPoint(0, 0)), window->menuBar()->size());
    EXPECT_GE(contrast(shot.copy(barArea)), 4.5) << "menu bar";
}

} // namespace
} // namespace quillora::editor

namespace quillora::editor {
namespace {

// A recording's stand-in player: plays until paused, shows a known picture at its playhead.
class FakeRecording final : public RecordingContent {
public:
    explicit FakeRecording(int* made) { ++*made; }
    QWidget* buildContent() override {
        auto* w = new QWidget();
        w->setObjectName("fakeRecording");
        return w;
    }
    void togglePlayback() override { playing = !playing; }
    void endTrim(bool commit) override { trims.push_back(commit); }
    bool hasTranscript() const override { return false; }
    bool isScriptVisible() const override { return false; }
    void setScriptVisible(bool) override {}
    bool handleKey(const QKeyEvent& event) override {
        const int key = event.key();
        // The modifiers' own presses (a typed Ctrl+\ presses Ctrl first) are not what a test follows.
        if (key != Qt::Key_Control && key != Qt::Key_Shift && key != Qt::Key_Meta && key != Qt::Key_Alt)
            keys.push_back(key);
        return false;
    }
    void undoEdit(bool) override {}
    bool canUndoEdit(bool) const override { return false; }
    bool isPlaying() const override { return playing; }
    void pause() override { playing = false; }
    std::optional<QImage> frameAtPlayhead() const override {
        if (frame.isNull()) return std::nullopt;
        return frame;
    }
    bool playing = true;
    QImage frame;
    std::vector<bool> trims;
    std::vector<int> keys; // the keys the viewer handed on to the player
};

// The library's three captures with a recording (its poster and descriptor) as the newest, shown
// by the stand-in player.
class ViewerRecordingTest : public ViewerTest {
protected:
    int made = 0;
    FakeRecording* shown = nullptr;
    QImage playheadFrame{48, 27, QImage::Format_RGB32};

    void SetUp() override {
        ViewerTest::SetUp();
        const QString poster = testing::writeCapture(images + "/rec.png", 320, 180, QColor(10, 10, 10));
        utimbuf times{1800000000, 1800000000};
        ::utime(QFile::encodeName(poster).constData(), &times);
        std::ofstream(QString(images + "/rec.recording.json").toStdString()) << "{}";
        library->reload();
        ASSERT_EQ(library->images().front().id, "rec.png");
        playheadFrame.fill(QColor(200, 30, 40));
        onSave = viewer->onSave;
        makeViewer();
    }
    // A viewer whose recordings play in the stand-in player (a window of its own each time).
    void makeViewer() {
        EditorWindowOptions options;
        options.dialogs = dialogs;
        options.makeRecordingContent = [this](const library::ImageEntry&) {
            auto content = std::make_unique<FakeRecording>(&made);
            content->frame = playheadFrame;
            shown = content.get();
            return content;
        };
        viewer = std::make_unique<ViewerController>(options);
        viewer->onSave = onSave;
    }
    std::function<void(const QImage&, const fs::path&, const EditableImageDocument&, bool)> onSave;
};

// Saving a recording in the viewer (Ctrl+S, Ctrl+W, the window's close) commits the trim being
// made, hands the recording to the shell once and closes the window.
TEST_F(ViewerRecordingTest, SavingOrClosingHandsTheRecordingToTheShell) {
    // Keys go where the window's keyboard focus is, as typed keys do.
    auto focused = [&]() -> QWidget* {
        QWidget* focus = QApplication::focusWidget();
        return focus && focus->window() == viewer->viewerWindow() ? focus : viewer->viewerWindow();
    };
    const std::function<void()> ways[] = {
        [&] { QTest::keyClick(focused(), Qt::Key_S, Qt::ControlModifier); },
        [&] { QTest::keyClick(focused(), Qt::Key_W, Qt::ControlModifier); },
        [&] { viewer->viewerWindow()->close(); },
    };
    const char* names[] = {"Ctrl+S", "Ctrl+W", "the window's close"};
    for (std::size_t i = 0; i < std::size(ways); ++i) {
        SCOPED_TRACE(names[i]);
        makeViewer();
        std::vector<QString> handed;
        viewer->onSaveRecording = [&](const library::ImageEntry& entry) { handed.push_back(entry.id); };
        ASSERT_NO_FATAL_FAILURE(open(0));
        ASSERT_TRUE(shown);
        ways[i]();
        EXPECT_EQ(handed, std::vector<QString>{"rec.png"});
        EXPECT_FALSE(viewer->viewerWindow()->isVisible());
        EXPECT_TRUE(saves.empty()) << "nothing was written as an image";
    }
}

// The window is black behind a recording and the viewer's dark grey behind a capture, also when the
// toolbar's Next and Previous page from one to the other.
TEST_F(ViewerRecordingTest, TheWindowIsBlackBehindARecordingAndGreyBehindACapture) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    ASSERT_TRUE(shown);
    ViewerWindow* w = viewer->viewerWindow();
    const QColor grey = toQColor(viewerCanvasColor);
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor(Qt::black));
    viewer->toolbarAction("next")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->currentIndex() == 1 && viewer->canvas(); }));
    EXPECT_EQ(w->palette().color(QPalette::Window), grey);
    viewer->toolbarAction("previous")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->currentIndex() == 0; }));
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor(Qt::black));
}

// A recording's window leaves full screen on Escape, whether Ctrl+Super+F or the app's menu put it
// there; the player sees that Escape only once the window is not full screen.
TEST_F(ViewerRecordingTest, EscapeLeavesTheWindowsFullScreenBeforeThePlayerSeesIt) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    ASSERT_TRUE(shown);
    ViewerWindow* w = viewer->viewerWindow();
    auto focused = [&]() -> QWidget* {
        QWidget* focus = QApplication::focusWidget();
        return focus && focus->window() == w ? focus : w;
    };
    QTest::keyClick(focused(), Qt::Key_F, Qt::ControlModifier | Qt::MetaModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isFullScreen(); }));
    QTest::keyClick(focused(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isFullScreen(); }));
    EXPECT_TRUE(w->isVisible()) << "Escape never closes the viewer";

    w->showFullScreen(); // as the app's full-screen menu item does
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isFullScreen(); }));
    QTest::keyClick(focused(), Qt::Key_Escape, Qt::ShiftModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isFullScreen(); }));
    EXPECT_TRUE(shown->keys.empty()) << "the Escapes that left full screen stop there";

    QTest::keyClick(focused(), Qt::Key_Escape);
    EXPECT_EQ(shown->keys, std::vector<int>{Qt::Key_Escape}) << "out of full screen the player gets it";
    // Without a transcript Ctrl+\ is not the viewer's: it goes on to the player.
    QTest::keyClick(focused(), Qt::Key_Backslash, Qt::ControlModifier);
    EXPECT_EQ(shown->keys, (std::vector<int>{Qt::Key_Escape, Qt::Key_Backslash}));
}

// Send to iPad on a recording sends the picture at the playhead as PNG, not the poster file.
TEST_F(ViewerRecordingTest, SendToIPadSendsThePictureAtThePlayhead) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    std::vector<QByteArray> sent;
    viewer->onSendToIPad = [&](const QByteArray& bytes) { sent.push_back(bytes); };
    viewer->sendToIPad();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, 30000));
    ASSERT_EQ(sent.size(), 1u);
    const QImage got = QImage::fromData(sent[0], "PNG");
    ASSERT_FALSE(got.isNull()) << "PNG bytes";
    EXPECT_EQ(got.size(), playheadFrame.size());
    EXPECT_EQ(got.pixelColor(5, 5), QColor(200, 30, 40));
    // Before the player has a picture nothing goes.
    shown->frame = QImage();
    viewer->sendToIPad();
    EXPECT_FALSE(viewer->isSendingFrame());
    QCoreApplication::processEvents();
    EXPECT_EQ(sent.size(), 1u);
}

// The computer going to sleep pauses a playing recording of the open viewer; waking does not
// resume it; a closed viewer takes no notice.
TEST_F(ViewerRecordingTest, SleepPausesAPlayingRecordingAndWakingLeavesItPaused) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    ASSERT_TRUE(shown->playing);
    viewer->pauseForSleep();
    EXPECT_FALSE(shown->playing);
    EXPECT_TRUE(viewer->wasPlaying());
    viewer->noteWake();
    EXPECT_FALSE(shown->playing);
}

// A recording shows with the previous/next plates at its edges, and no zoom control.
TEST_F(ViewerRecordingTest, ARecordingShowsThePlatesAndNoZoomControl) {
    ASSERT_NO_FATAL_FAILURE(open(0));
    auto* window = viewer->viewerWindow();
    ASSERT_TRUE(window->findChild<QWidget*>("fakeRecording"));
    auto* next = window->findChild<NavigationArrowView*>("navigateNext");
    ASSERT_TRUE(next);
    QTest::mouseClick(next, Qt::LeftButton, Qt::NoModifier, QPoint(16, 16));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->currentIndex() == 1; }, 5000));
    EXPECT_TRUE(viewer->canvas()) << "the next capture is an image";
}

// The tablet connecting and leaving while the viewer is open: the Send item comes and goes (one
// item, however often the state repeats itself), and the widths below which the brand title and
// the zoom control hide move up by the Send item's room.
TEST_F(ViewerTest, TheToolbarFollowsTheTabletWhileTheViewerIsOpen) {
    auto connection = std::make_shared<ipad::ConnectionState>();
    viewer->setConnectionState(connection);
    ASSERT_NO_FATAL_FAILURE(open(0));
    ViewerWindow* w = viewer->viewerWindow();
    QToolBar* toolbar = viewer->windowToolbar();
    auto sendItems = [&] {
        int n = 0;
        for (QAction* a : toolbar->actions()) n += a->objectName() == "sendToIPad";
        return n;
    };
    auto zoomShown = [&] {
        for (QAction* a : toolbar->actions())
            if (QWidget* widget = toolbar->widgetForAction(a); widget && widget->objectName() == "zoom") return a->isVisible();
        return false;
    };
    EXPECT_EQ(sendItems(), 0);
    w->resize(840, 560);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == 840; }));
    EXPECT_FALSE(viewer->brandTitleLabel()->isHidden());

    connection->setIPadConnected(true);
    connection->setConnectedIPadName(QString("Tablet")); // another field: nothing more changes
    ASSERT_TRUE(QTest::qWaitFor([&] { return sendItems() == 1; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(sendItems(), 1);
    EXPECT_EQ(toolbar->actions().back()->objectName(), "sendToIPad") << "the last item";
    EXPECT_TRUE(viewer->brandTitleLabel()->isHidden()) << "880 wide with a tablet";

    const struct {
        int width;
        bool connected;
        bool zoom;
    } widths[] = {{740, false, true}, {740, true, false}, {780, true, true}};
    for (const auto& c : widths) {
        SCOPED_TRACE(std::to_string(c.width) + (c.connected ? " with a tablet" : ""));
        connection->setIPadConnected(c.connected);
        w->resize(c.width, 560);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() == c.width && sendItems() == (c.connected ? 1 : 0); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(zoomShown(), c.zoom);
    }
    connection->setIPadConnected(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sendItems() == 0; }, 5000));
}

// Paging cross-fades from the capture shown to the next over 0.15 s; with reduce motion the next
// one is there at once.
TEST_F(ViewerTest, PagingFadesUnlessMotionIsReduced) {
    bool reduceMotion = false;
    viewer->setReduceMotionSource([&] { return reduceMotion; });
    ASSERT_NO_FATAL_FAILURE(open(0));
    viewer->showNext();
    auto* veil = viewer->viewerWindow()->findChild<QLabel*>("navigateFade");
    ASSERT_TRUE(veil) << "no fade over the next capture";
    auto* fade = veil->findChild<QPropertyAnimation*>();
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->duration(), 150);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !viewer->viewerWindow()->findChild<QLabel*>("navigateFade"); }, 5000));
    reduceMotion = true;
    viewer->showNext();
    EXPECT_FALSE(viewer->viewerWindow()->findChild<QLabel*>("navigateFade"));
}

// A scrolling capture taller than the raster painter's 32767-pixel limit, shown reduced and edited
// with shapes on both sides of the limit and across it, is saved by Ctrl+S: the file keeps its full
// size, its rows and the shapes where they were drawn.
TEST_F(ViewerTest, ATallScrollingCaptureSavesWholeWithItsShapes) {
    const int limitBefore = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1024); // as the app reads them
    struct Restore {
        int limit;
        ~Restore() { QImageReader::setAllocationLimit(limit); }
    } restore{limitBefore};
    constexpr int width = 1200, height = 40000;
    QImage tall(width, height, QImage::Format_RGB32);
    tall.fill(QColor(230, 230, 230));
    for (int y = 0; y < height; y += 1000) {
        QRgb* row = reinterpret_cast<QRgb*>(tall.scanLine(y));
        std::fill(row, row + width, qRgb(0, 0, 200));
    }
    const QString file = images + "/tall.png";
    ASSERT_TRUE(tall.save(file, "PNG"));
    utimbuf times{1800000000, 1800000000}; // the newest capture
    ::utime(QFile::encodeName(file).constData(), &times);
    library->reload();
    ASSERT_EQ(library->images()[0].id, "tall.png");
    ASSERT_NO_FATAL_FAILURE(open(0));
    auto& c = viewer->canvas()->controller();
    const Rect r = c.imageRect();
    const double pointsPerPixel = r.width() / width;
    const Color red = Color::srgb(1, 0, 0, 1);
    auto box = [&](double x, double y, double w, double h) {
        return std::make_shared<RectAnnotation>(
            Point{r.minX() + x * pointsPerPixel, r.minY() + y * pointsPerPixel},
            Size{w * pointsPerPixel, h * pointsPerPixel}, red, 4 * pointsPerPixel, 0, std::nullopt);
    };
    c.setAnnotations({box(100, 200, 300, 100), box(100, 32700, 300, 200), box(100, 39700, 300, 200)});
    ASSERT_TRUE(viewer->hasUnsavedEdits());

    QTest::keyClick(viewer->canvas(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitForTheSaveToLand());
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_FALSE(viewer->viewerWindow()->isVisible());
    const QImage saved(file);
    ASSERT_FALSE(saved.isNull());
    ASSERT_EQ(saved.size(), QSize(width, height));
    EXPECT_EQ(saved.pixelColor(600, 39000), QColor(0, 0, 200)) << "an image row past the limit";
    EXPECT_EQ(saved.pixelColor(600, 39003), QColor(230, 230, 230));
    struct Probe {
        int x, y;
        bool red;
    };
    for (const Probe& p : {Probe{100, 250, true}, Probe{250, 250, false}, Probe{100, 32750, true},
                           Probe{100, 32850, true}, Probe{250, 32899, true}, Probe{250, 32800, false},
                           Probe{100, 39800, true}, Probe{399, 39750, true}, Probe{250, 39800, false}}) {
        const QColor got = saved.pixelColor(p.x, p.y);
        const bool isRed = got.red() > 200 && got.green() < 60 && got.blue() < 60;
        EXPECT_EQ(isRed, p.red) << p.x << "," << p.y << " is " << got.name().toStdString();
    }
    ASSERT_TRUE(store.load(pathOf("tall.png")));
    EXPECT_EQ(store.load(pathOf("tall.png"))->annotations.size(), 3u);
}

} // namespace
} // namespace quillora::editor
