#pragma once
// The unified viewer with the recording player installed as the application installs it, opened on
// a generated recording of a capture library of its own, and the input a user gives it: keys through
// the application's filters, mouse presses, moves and drags.
#include "ViewerFixture.h"

#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/viewer/ViewerHosting.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace viewertest;
using quillora::viewer::RecordingViewer;

namespace viewertest {

inline void settleEvents(int ms = 100) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Screenshots named here are kept for the README when QUILLORA_SCREENSHOT_DIR is set.
inline void keepScreenshot(const QImage& image, const char* name) {
    if (const char* dir = std::getenv("QUILLORA_SCREENSHOT_DIR")) image.save(QString("%1/%2.png").arg(dir, name));
}

struct ViewerE2E : ::testing::Test {
    Session& session = Session::shared();
    std::unique_ptr<LibraryFixture> library;
    std::unique_ptr<quillora::library::ImageStore> store;
    std::unique_ptr<quillora::editor::ViewerController> controller;
    std::vector<QString> notifications;
    QMetaObject::Connection observer;
    // Set before open(): more options for the viewer, and what the library folder gets before the
    // viewer opens (a descriptor of another body, a missing peaks cache...).
    RecordingViewer::Options viewerOptions;
    std::function<void(LibraryFixture&)> prepare;

    void open(const fs::path& movie, double duration = 10, double trimOffsets = 2) {
        char pattern[] = "/tmp/quillora-viewer-XXXXXX";
        const fs::path scratch = mkdtemp(pattern);
        library = std::make_unique<LibraryFixture>(scratch, movie, duration, trimOffsets);
        if (prepare) prepare(*library);
        quillora::library::ImageStoreOptions o;
        o.imagesDir = QString::fromStdString(library->images.string());
        o.recordingsRoot = QString::fromStdString(library->recordings.string());
        store = std::make_unique<quillora::library::ImageStore>(o);
        store->reload();
        ASSERT_EQ(store->images().size(), 1);
        quillora::editor::EditorWindowOptions options;
        viewerOptions.recordingsRoot = library->recordings;
        quillora::viewer::installRecordingViewer(options, viewerOptions);
        controller = std::make_unique<quillora::editor::ViewerController>(options);
        observer = QObject::connect(&quillora::library::NotificationCentre::defaultCentre(),
                                    &quillora::library::NotificationCentre::posted,
                                    [this](const QString& name, const QVariantMap& info) {
                                        if (name == "com.quillora.recordingManifestUpdated") notifications.push_back(info.value("stem").toString());
                                    });
        controller->open(store->images().front(), *store, QGuiApplication::primaryScreen());
        ASSERT_NE(viewer(), nullptr);
        QWidget* window = controller->viewerWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }, 20));
    }

    void TearDown() override {
        QObject::disconnect(observer);
        controller.reset();
        store.reset();
        if (library) {
            std::error_code ec;
            fs::remove_all(library->root.parent_path(), ec);
        }
    }

    RecordingViewer* viewer() const { return dynamic_cast<RecordingViewer*>(controller->recordingContent()); }
    quillora::viewer::MoviePlayer& player() const { return *viewer()->player(); }

    // The key as the window receives it: through the application's event filters to the focus.
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : controller->viewerWindow();
        QTest::keyClick(target, Qt::Key(k), mods);
        settleEvents(50);
    }

    // The video as the screen shows it.
    QImage screenVideo() const {
        auto* view = viewer()->playerView();
        const QRectF b = view->videoBounds();
        const QPoint topLeft = view->mapToGlobal(b.topLeft().toPoint());
        return grabScreen(QRect(topLeft, b.size().toSize()).adjusted(2, 2, -2, -2));
    }

    // Pauses and seeks exactly, then waits until the frame is on the screen.
    int seekAndRead(double movieTime) {
        player().pause();
        bool done = false;
        player().seek(movieTime, [&](bool) { done = true; });
        if (!waitFor([&] { return done; })) return -2;
        settleEvents(150);
        return readBarcode(screenVideo());
    }

    nlohmann::json descriptor() const { return readJson(library->descriptor); }
    nlohmann::json manifest() const { return readJson(library->manifest); }
};

inline void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, mods);
    QApplication::sendEvent(w, &e);
}

inline void drag(QWidget* w, QPointF from, QPointF to) {
    mouse(w, QEvent::MouseButtonPress, from);
    for (int i = 1; i <= 10; ++i) mouse(w, QEvent::MouseMove, from + (to - from) * (i / 10.0));
    mouse(w, QEvent::MouseButtonRelease, to);
    settleEvents(50);
}

} // namespace viewertest
