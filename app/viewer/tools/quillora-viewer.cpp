// quillora-viewer [--images DIR] [--paused-at SECONDS] ENTRY
// Opens the unified viewer on one library entry in a process of its own, paused at a movie time when
// asked; prints "ready" once the first frame (at that time) is painted. Exit 0 when the window
// closes, 2 for bad arguments or an entry the library does not hold.
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Paths.h"
#include "quillora/viewer/ViewerHosting.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace quillora;

namespace {
int usage(const char* message) {
    std::fprintf(stderr, "quillora-viewer: %s\nusage: quillora-viewer [--images DIR] [--paused-at SECONDS] ENTRY\n", message);
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    std::optional<QString> images;
    std::optional<double> pausedAt;
    std::optional<QString> entryName;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--images" && i + 1 < argc) {
            images = QString::fromLocal8Bit(argv[++i]);
        } else if (a == "--paused-at" && i + 1 < argc) {
            char* end = nullptr;
            const double t = std::strtod(argv[++i], &end);
            if (!end || *end || !std::isfinite(t) || t < 0) return usage("--paused-at needs a number of seconds");
            pausedAt = t;
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (!entryName) {
            entryName = QString::fromLocal8Bit(argv[i]);
        } else {
            return usage("more than one entry");
        }
    }
    if (!entryName) return usage("no entry given");

    QApplication app(argc, argv);
    library::ImageStoreOptions storeOptions;
    storeOptions.imagesDir = images;
    library::ImageStore store(storeOptions);
    store.reload();
    std::optional<library::ImageEntry> entry;
    for (const auto& e : store.images())
        if (e.filename == *entryName) entry = e;
    if (!entry) return usage("no such entry in the library");

    editor::EditorWindowOptions options;
    viewer::RecordingViewer::Options viewerOptions;
    viewerOptions.pausedAt = pausedAt;
    bool told = false;
    viewer::installRecordingViewer(options, viewerOptions, [&told](viewer::RecordingViewer& v) {
        v.onFirstFramePainted = [&told] {
            if (told) return;
            told = true;
            std::printf("ready\n");
            std::fflush(stdout);
        };
    });
    editor::ViewerController* controller = nullptr;
    options.onWindowsChanged = [&controller] {
        if (controller && controller->viewerWindow() && !controller->viewerWindow()->isVisible())
            QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
    };
    editor::ViewerController viewerController(options);
    controller = &viewerController;
    viewerController.open(*entry, store, QGuiApplication::primaryScreen());
    if (!entry->hasRecordingSidecar()) {
        // A still image is painted as soon as the window shows.
        QTimer::singleShot(0, qApp, [&told] {
            told = true;
            std::printf("ready\n");
            std::fflush(stdout);
        });
    }
    return app.exec();
}
