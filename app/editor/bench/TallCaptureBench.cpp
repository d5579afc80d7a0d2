// A scrolling capture of 2560 x 14000 pixels in the unified viewer and the gallery, idle and with
// every core busy (stress-ng --cpu 0, started and stopped here), with the baselines measured in the
// same run:
//   open:    from the viewer's open to the capture on screen, fitted (goal: within 1 s);
//            baseline: one full decode of the same file by the platform's PNG decoder;
//   save:    from Ctrl+S with one rectangle drawn to the image, its document and its sidecar
//            written (the window goes at once); baseline: one encode of the full pixels;
//   preview: the peak memory a gallery preview of it takes (in a process of its own, read from
//            wait4), beside the peak of a full decode of it (goal: no full-size decode; the app's
//            peak stays under 500 MB).
// Prints wall and the process's CPU milliseconds (median of the repeats) for each, and the ratios.
// Usage: bench_tall_capture [repeats=3]   (arguments that start with "--" are left to others)
#include "CloseBench.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/Settings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace quillora;
namespace fs = std::filesystem;
using editor::bench::median;

namespace {

constexpr int kWidth = 2560, kHeight = 14000;

double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// A page of a long chat or document as a scrolling capture gives it: lines of text on a light
// background, a side column, a few pictures.
QImage tallPage() {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(QColor(248, 248, 250));
    QPainter p(&image);
    p.fillRect(0, 0, 300, kHeight, QColor(236, 236, 240));
    QFont font;
    font.setPixelSize(15);
    p.setFont(font);
    p.setPen(QColor(30, 30, 34));
    const QString words = "Quillora keeps every capture as a PNG file in the library; this line is long enough to wrap.";
    for (int y = 30; y < kHeight - 20; y += 22) p.drawText(340, y, words + " " + words);
    for (int block = 0; block < 14; ++block) {
        const QRect r(1700, 500 + block * 980, 700, 420);
        QLinearGradient g(r.topLeft(), r.bottomRight());
        g.setColorAt(0, QColor::fromHsv((block * 37) % 360, 160, 220));
        g.setColorAt(1, QColor::fromHsv((block * 37 + 120) % 360, 200, 120));
        p.fillRect(r, g);
    }
    return image;
}

// Keeps every core busy while it lives (stress-ng's own processes, ended with their group).
class Load {
public:
    explicit Load(bool on) {
        if (!on) return;
        const char* argv[] = {"stress-ng", "--cpu", "0", "--quiet", nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, "stress-ng", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        // Until the load is there: more runnable tasks than cores (deadline 10 s).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            std::ifstream loadavg("/proc/loadavg");
            double a, b, c;
            unsigned running = 0;
            char slash;
            if (loadavg >> a >> b >> c >> running >> slash && running > std::thread::hardware_concurrency()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Load() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// This process's peak resident memory since it started its program (kB), from /proc.
long peakKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The peak resident memory (MB) of this program run as a child with `mode` on `file`, as the
// child reports it (the kernel's own count for a spawned child starts with the parent's pages).
double childPeakMb(const char* self, const char* mode, const std::string& file) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {self, mode, file.c_str(), nullptr};
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; started && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (!started || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::atol(said.c_str()) / 1024.0;
}

struct Measured {
    std::vector<double> wall, cpu;
    void add(double w, double c) {
        wall.push_back(w);
        cpu.push_back(c);
    }
    void print(const char* name) const { std::printf("  %-44s %9.1f / %8.1f\n", name, median(wall), median(cpu)); }
};

} // namespace

int main(int argc, char** argv) {
    // The child modes: one preview, or one full decode, of a file; their peak memory is the parent's figure.
    if (argc == 3 && std::strcmp(argv[1], "--child-preview") == 0) {
        QCoreApplication app(argc, argv);
        const bool ok = !library::ImagePreviewPanel::decodeForPreview(QString::fromLocal8Bit(argv[2])).isNull();
        std::printf("%ld\n", peakKb());
        return ok ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--child-full-decode") == 0) {
        QCoreApplication app(argc, argv);
        const bool ok = platform::decodeImageThumbnailFile(argv[2], 1 << 20).has_value();
        std::printf("%ld\n", peakKb());
        return ok ? 0 : 1;
    }
    QApplication app(argc, argv);
    const int repeats = editor::bench::repeatsFrom(argc, argv, 3);
    QTemporaryDir root;
    const QString images = root.path() + "/images", editable = root.path() + "/editable";
    QDir().mkpath(images);
    const QImage page = tallPage();
    const fs::path file = (images + "/tall.png").toStdString();
    {
        const QImage rgba = page.convertToFormat(QImage::Format_RGBA8888);
        const platform::RgbaView view{rgba.constBits(), rgba.width(), rgba.height(), size_t(rgba.bytesPerLine()), false, true};
        const auto png = platform::encodePng(view, {});
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    std::printf("tall capture %dx%d (%.1f MB PNG), wall ms / process CPU ms, median of %d\n", kWidth, kHeight,
                fs::file_size(file) / 1048576.0, repeats);

    platform::Settings settings(root.path() + "/settings.ini");
    library::ImageStore::Options options;
    options.imagesDir = images;
    options.editableDocumentsRoot = editable;
    options.settings = &settings;
    options.recordingsRoot = root.path() + "/recordings";
    options.homeTrash = root.path() + "/Trash";
    library::ImageStore library(options);
    editor::EditableDocumentStore store(fs::path(editable.toStdString()), [](const editor::Bytes& b, const fs::path& url) {
        editor::writeOwnerOnlyFileAtomically(url, b);
    });
    editor::DocumentStoreAdapter adapter(store);
    editor::EditorWindowOptions viewerOptions;
    viewerOptions.dialogs = std::make_shared<editor::bench::PrintedDialogs>();
    editor::ViewerController viewer(viewerOptions);
    std::atomic<int> written{0};
    viewer.onSave = [&](const QImage& image, const fs::path& target, const editor::EditableImageDocument& document, bool) {
        adapter.save(document, image, target);
        ++written;
    };
    const std::string bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    // QUILLORA_BENCH_IDLE_ONLY=1: the idle half alone (profiling).
    const bool idleOnly = qEnvironmentVariableIntValue("QUILLORA_BENCH_IDLE_ONLY") == 1;
    for (const bool busy : {false, true}) {
        if (busy && idleOnly) break;
        Load load(busy);
        Measured open, decode, save, encode;
        for (int r = 0; r < repeats; ++r) {
            // Each round starts from the capture as the scrolling capture wrote it: no document.
            fs::remove_all(editable.toStdString());
            library.reload();
            QElapsedTimer wall;
            double cpu0 = processCpuMs();
            wall.start();
            viewer.open(library.images()[0], library, nullptr);
            QDeadlineTimer deadline(120000);
            const auto fitted = [&] { return viewer.canvas() && viewer.makeZoomBinding().magnification() < 1; };
            while (!fitted() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (!fitted()) {
                std::fprintf(stderr, "the capture did not show\n");
                return 1;
            }
            open.add(wall.nsecsElapsed() / 1e6, processCpuMs() - cpu0);
            // Background work the open started (reading its text) ends before the save is timed.
            QThreadPool::globalInstance()->waitForDone();

            auto& c = viewer.canvas()->controller();
            editor::AnnotationList list;
            list.push_back(std::make_shared<editor::RectAnnotation>(editor::Point{400, 600}, editor::Size{500, 300},
                                                                    editor::Color::srgb(1, 0, 0), 6, 0, std::nullopt));
            c.setAnnotations(std::move(list));
            written = 0;
            cpu0 = processCpuMs();
            wall.restart();
            QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier, QStringLiteral("s"));
            QApplication::sendEvent(viewer.canvas(), &ctrlS);
            QDeadlineTimer saveDeadline(300000);
            while ((written < 1 || viewer.isSavingInBackground()) && !saveDeadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (written < 1) {
                std::fprintf(stderr, "the save did not land\n");
                return 1;
            }
            save.add(wall.nsecsElapsed() / 1e6, processCpuMs() - cpu0);

            cpu0 = processCpuMs();
            wall.restart();
            auto full = platform::decodeImageThumbnail(bytes, 1 << 20);
            decode.add(wall.nsecsElapsed() / 1e6, processCpuMs() - cpu0);
            if (!full) return 1;
            cpu0 = processCpuMs();
            wall.restart();
            const auto png = platform::encodePng(platform::RgbaView::of(*full), {});
            encode.add(wall.nsecsElapsed() / 1e6, processCpuMs() - cpu0);
        }
        std::printf("%s\n", busy ? (load.running() ? "every core busy (stress-ng --cpu 0)" : "busy (stress-ng missing: idle)") : "idle");
        open.print("open in the viewer, fitted");
        decode.print("baseline: one full decode of the file");
        save.print("Ctrl+S to everything written");
        encode.print("baseline: one encode of the full pixels");
        std::printf("  open: %.2f s (goal within 1 s), %.2f of a full decode\n", median(open.wall) / 1000,
                    median(open.wall) / median(decode.wall));
        std::printf("  save: %.2f of the encode alone\n", median(save.wall) / median(encode.wall));
    }
    const double preview = childPeakMb(argv[0], "--child-preview", file.string());
    const double fullDecode = childPeakMb(argv[0], "--child-full-decode", file.string());
    std::printf("  gallery preview peak memory %.1f MB; a full decode's %.1f MB (goal: no full-size decode)\n", preview,
                fullDecode);
    return 0;
}
