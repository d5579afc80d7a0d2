// Time from the unified viewer's close with edits to its window gone, and to the edits written.
// Usage: bench_viewer_close [repeats=5]   (arguments that start with "--" are left to others)
// Two screen-sized captures are edited and the window is closed the way the window manager closes
// it. Prints, as medians over the repeats: "close_ms" (the close call, after which the window is
// gone) with the GUI thread's CPU time for it ("close_gui_cpu_ms"), and "written_ms" (from the
// close until both images are written, the work a user waited for while it ran before the window
// went). The ratio close/written says how much of the save the close still waits for.
#include "CloseBench.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Settings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace quillora;
namespace fs = std::filesystem;

using namespace quillora::editor::bench;

namespace {

// A detailed screen-sized capture, written as the library's file.
void writeCapture(const QString& path, int seed) {
    const QImage image = editor::bench::detailedCapture(seed);
    image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int repeats = editor::bench::repeatsFrom(argc, argv);
    QTemporaryDir root;
    const QString images = root.path() + "/images", editable = root.path() + "/editable";
    QDir().mkpath(images);
    writeCapture(images + "/a.png", 0);
    writeCapture(images + "/b.png", 90);
    platform::Settings settings(root.path() + "/settings.ini");
    library::ImageStore::Options options;
    options.imagesDir = images;
    options.editableDocumentsRoot = editable;
    options.settings = &settings;
    options.recordingsRoot = root.path() + "/recordings";
    options.homeTrash = root.path() + "/Trash";
    library::ImageStore library(options);
    library.reload();
    editor::EditableDocumentStore store(fs::path(editable.toStdString()), [](const editor::Bytes& b, const fs::path& url) {
        editor::writeOwnerOnlyFileAtomically(url, b);
    });
    editor::DocumentStoreAdapter adapter(store);
    editor::EditorWindowOptions viewerOptions;
    viewerOptions.dialogs = std::make_shared<PrintedDialogs>();
    editor::ViewerController viewer(viewerOptions);
    std::atomic<int> written{0};
    viewer.onSave = [&](const QImage& image, const fs::path& file, const editor::EditableImageDocument& document, bool) {
        adapter.save(document, image, file);
        ++written;
    };

    std::vector<double> closeMs, closeCpuMs, writtenMs;
    for (int r = 0; r < repeats; ++r) {
        written = 0;
        viewer.open(library.images()[0], library, nullptr);
        for (int page = 0; page < 2; ++page) {
            // A large capture is read on the thread pool and put on screen when it lands.
            QThreadPool::globalInstance()->waitForDone();
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            auto& c = viewer.canvas()->controller();
            editor::AnnotationList list;
            for (int i = 0; i < 40; ++i)
                list.push_back(std::make_shared<editor::RectAnnotation>(editor::Point{20.0 + 30 * i + r, 40.0 + 20 * i},
                                                                        editor::Size{300, 200}, editor::Color::srgb(1, 0, 0),
                                                                        6, 0, std::nullopt));
            c.setAnnotations(std::move(list));
            // The library may have reordered itself after the last save: page to the other one.
            if (page == 0) viewer.currentIndex() == 0 ? viewer.showNext() : viewer.showPrevious();
        }
        QCoreApplication::processEvents();
        QElapsedTimer wall;
        const double cpu0 = threadCpuMs();
        wall.start();
        viewer.viewerWindow()->close();
        const double closed = wall.nsecsElapsed() / 1e6;
        const double cpu = threadCpuMs() - cpu0;
        if (viewer.viewerWindow()->isVisible()) {
            std::fprintf(stderr, "the window did not go\n");
            return 1;
        }
        QDeadlineTimer deadline(120000);
        while ((written < 2 || library.isSaving()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (written < 2) {
            std::fprintf(stderr, "the edits were not written\n");
            return 1;
        }
        writtenMs.push_back(wall.nsecsElapsed() / 1e6);
        closeMs.push_back(closed);
        closeCpuMs.push_back(cpu);
    }
    const double c = median(closeMs), w = median(writtenMs);
    std::printf("close_ms %.1f\nclose_gui_cpu_ms %.1f\nwritten_ms %.1f\nclose_over_written %.3f\n", c, median(closeCpuMs), w,
                w > 0 ? c / w : 0);
    return 0;
}
