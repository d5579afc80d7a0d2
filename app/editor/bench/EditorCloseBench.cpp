// Time from the editor's (and the whiteboard's) save to its window gone, and to the edits written.
// Usage: bench_editor_close [repeats=5]   (arguments that start with "--" are left to others)
// A screen-sized library capture is edited in the editor, and a whiteboard is drawn on, and each is
// saved with Ctrl+S. Prints, per case, as medians over the repeats: "<case>_close_ms" (the key's
// handling, after which the window is gone) with the GUI thread's CPU time for it
// ("<case>_close_gui_cpu_ms"), and "<case>_written_ms" (from the key until the write landed and the
// window closed, the work a user waited for while it ran before the window went). The ratio
// close/written says how much of the save the key still waits for. The same source builds against
// the editor that saved on the GUI thread, so both are measured in one session.
#include "CloseBench.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/RegionAnnotations.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <vector>

using namespace quillora;
namespace fs = std::filesystem;

using namespace quillora::editor::bench;

namespace {

// The shell's write for either form of the editor's save callback: the one that writes on the GUI
// thread (image and document) and the one called on the save thread (with the file, answering it).
template <class Controller, class Write>
void wireSave(Controller& c, Write write) {
    using Save = decltype(c.onSave);
    if constexpr (std::is_invocable_v<Save, const QImage&, const editor::EditableImageDocument&>) {
        c.onSave = [&c, write](const QImage& image, const editor::EditableImageDocument& document) {
            write(image, document, c.sourceURL());
        };
    } else {
        c.onSave = [write](const QImage& image, const editor::EditableImageDocument& document,
                           const std::optional<fs::path>& file) { return write(image, document, file); };
    }
}

struct Figures {
    std::vector<double> closeMs, closeCpuMs, writtenMs;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int repeats = editor::bench::repeatsFrom(argc, argv);
    QTemporaryDir root;
    const fs::path images = fs::path(root.path().toStdString()) / "images";
    fs::create_directories(images);
    editor::EditableDocumentStore store(fs::path(root.path().toStdString()) / "editable",
                                       [](const editor::Bytes& b, const fs::path& url) {
                                           editor::writeOwnerOnlyFileAtomically(url, b);
                                       });
    editor::DocumentStoreAdapter adapter(store);
    std::atomic<int> written{0};
    std::atomic<int> newCaptures{0};
    auto write = [&](const QImage& image, const editor::EditableImageDocument& document,
                     const std::optional<fs::path>& file) {
        const fs::path target = file ? *file : images / ("new-" + std::to_string(newCaptures++) + ".png");
        adapter.save(document, image, target);
        ++written;
        return target;
    };
    editor::EditorWindowOptions options;
    options.dialogs = std::make_shared<PrintedDialogs>();
    options.loadDocument = [](const fs::path&) { return std::optional<editor::EditableImageDocument>(); };
    options.documentLoadIsHeavy = [](const fs::path&) { return false; };
    editor::EditorWindowController editor(options);
    wireSave(editor, write);

    Figures figures[2];
    const char* names[2] = {"editor", "whiteboard"};
    for (int r = 0; r < repeats; ++r) {
        for (int kind = 0; kind < 2; ++kind) {
            written = 0;
            const bool whiteboard = kind == 1;
            if (whiteboard) {
                editor.setSourceURL(std::nullopt);
                editor.setHasSourceImage(false);
                editor.showWhiteboard(std::nullopt);
            } else {
                // A fresh capture each time: a first save, whose original goes into its document.
                const fs::path file = images / ("shot-" + std::to_string(r) + ".png");
                const QImage capture = detailedCapture(r);
                capture.save(QString::fromStdString(file.string()), "PNG");
                editor.setSourceURL(file);
                editor.setHasSourceImage(true);
                editor.showAnnotationWindow(capture);
            }
            if (!editor.annotationWindow() || !editor.canvas()) {
                std::fprintf(stderr, "the window did not open\n");
                return 1;
            }
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            editor::AnnotationList list;
            for (int i = 0; i < 40; ++i)
                list.push_back(std::make_shared<editor::RectAnnotation>(editor::Point{20.0 + 30 * i + r, 40.0 + 20 * i},
                                                                        editor::Size{300, 200}, editor::Color::srgb(1, 0, 0),
                                                                        6, 0, std::nullopt));
            editor.canvas()->controller().setAnnotations(std::move(list));
            QCoreApplication::processEvents();
            QElapsedTimer wall;
            const double cpu0 = threadCpuMs();
            wall.start();
            editor.handleKeyDown(Qt::Key_S, Qt::ControlModifier, QStringLiteral("\x13"));
            const double closed = wall.nsecsElapsed() / 1e6;
            const double cpu = threadCpuMs() - cpu0;
            if (editor.annotationWindow() && editor.annotationWindow()->isVisible()) {
                std::fprintf(stderr, "the window did not go\n");
                return 1;
            }
            QDeadlineTimer deadline(120000);
            while ((written < 1 || editor.annotationWindow()) && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (written < 1 || editor.annotationWindow()) {
                std::fprintf(stderr, "the edits were not written\n");
                return 1;
            }
            figures[kind].writtenMs.push_back(wall.nsecsElapsed() / 1e6);
            figures[kind].closeMs.push_back(closed);
            figures[kind].closeCpuMs.push_back(cpu);
        }
    }
    for (int kind = 0; kind < 2; ++kind) {
        const double c = median(figures[kind].closeMs), w = median(figures[kind].writtenMs);
        std::printf("%s_close_ms %.1f\n%s_close_gui_cpu_ms %.1f\n%s_written_ms %.1f\n%s_close_over_written %.3f\n",
                    names[kind], c, names[kind], median(figures[kind].closeCpuMs), names[kind], w, names[kind],
                    w > 0 ? c / w : 0);
    }
    return 0;
}
