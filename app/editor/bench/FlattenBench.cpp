// The flattened render of a tall edited capture: peak memory, wall and CPU time of one render in a
// process of its own (peak read from the child's VmHWM), for a capture that the raster painter can
// paint in one piece (1200 x 30000) and one it cannot (1200 x 60000), beside, in the same run:
//   floor:     the capture's pixels and one output image allocated and filled, nothing drawn;
//   one piece: the render as it was made before tall pictures were tiled (one image painted
//              whole, the annotation painter converting it to its own format first).
// Usage: bench_flatten [repeats=3]
#include "CloseBench.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/platform/RgbaImage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace quillora;
using editor::bench::median;

namespace {

constexpr int kWidth = 1200;

long peakKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// One render in this (child) process; prints "peakKb wallMs cpuMs" (measured around the render).
int runChild(const char* mode, int height) {
    QImage background(kWidth, height, QImage::Format_RGB32);
    background.fill(QColor(240, 240, 242));
    for (int y = 0; y < height; y += 40) {
        QRgb* row = reinterpret_cast<QRgb*>(background.scanLine(y));
        std::fill(row, row + kWidth, qRgb(40, 40, 48));
    }
    auto state = editor::AnnotationState::make(false, std::make_shared<editor::SmartShapePreferences>(false),
                                               std::make_shared<editor::ObjectSnapPreferences>(false),
                                               std::make_shared<editor::MemoryDefaultsStore>());
    canvas::CanvasController canvas(state, std::make_shared<canvas::ManualScheduler>());
    canvas.setImage(std::make_shared<platform::RgbaImage>(editor::toRgbaImage(background)),
                    editor::Size{double(kWidth), double(height)}, editor::Rect(0, 0, kWidth, height));
    editor::AnnotationList list;
    for (int y = 100; y + 300 < height; y += 2500)
        list.push_back(std::make_shared<editor::RectAnnotation>(editor::Point{100, double(y)}, editor::Size{600, 300},
                                                               editor::Color::srgb(1, 0, 0, 1), 6, 0, std::nullopt));
    canvas.setAnnotations(list);
    const QColor fill(30, 30, 32);
    const double cpu0 = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    bool ok = false;
    if (std::strcmp(mode, "tiled") == 0) {
        ok = editor::renderFlattenedImage(canvas, background, 1.0, fill).has_value();
    } else if (std::strcmp(mode, "one-piece") == 0) {
        QImage out(kWidth, height, QImage::Format_RGB32);
        out.fill(fill);
        {
            QPainter p(&out);
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            p.drawImage(QRectF(0, 0, kWidth, height), background);
        }
        {
            annotation::QtPainter painter(out, QTransform());
            for (const auto& a : canvas.annotations()) canvas.drawAnnotation(*a, painter, true);
        }
        ok = !out.isNull();
    } else if (std::strcmp(mode, "floor") == 0) {
        QImage out(kWidth, height, QImage::Format_RGB32);
        out.fill(fill);
        ok = !out.isNull();
    }
    const double wallMs = wall.elapsed(), cpuMs = processCpuMs() - cpu0;
    std::printf("%ld %.1f %.1f\n", peakKb(), wallMs, cpuMs);
    return ok ? 0 : 1;
}

struct ChildRun {
    double peakMb = -1, wallMs = -1, cpuMs = -1;
};

ChildRun runInChild(const char* self, const char* mode, int height) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string h = std::to_string(height);
    const char* argv[] = {self, "--child", mode, h.c_str(), nullptr};
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; started && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    if (!started || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    ChildRun run;
    long kb = 0;
    if (std::sscanf(said.c_str(), "%ld %lf %lf", &kb, &run.wallMs, &run.cpuMs) != 3) return {};
    run.peakMb = kb / 1024.0;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        return runChild(argv[2], std::atoi(argv[3]));
    }
    int repeats = 3;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) != 0) repeats = std::max(1, std::atoi(argv[i]));
    std::printf("flattened render of a 1200-wide edited capture (median of %d; peak MB / wall ms / CPU ms)\n",
                repeats);
    struct Row {
        int height;
        const char* mode;
    };
    for (const Row& row : {Row{30000, "floor"}, Row{30000, "one-piece"}, Row{30000, "tiled"}, Row{60000, "floor"},
                           Row{60000, "tiled"}}) {
        std::vector<double> peak, wall, cpu;
        for (int r = 0; r < repeats; ++r) {
            const ChildRun run = runInChild(argv[0], row.mode, row.height);
            if (run.peakMb < 0) break;
            peak.push_back(run.peakMb);
            wall.push_back(run.wallMs);
            cpu.push_back(run.cpuMs);
        }
        if (peak.empty()) {
            std::printf("  %6d rows  %-10s failed\n", row.height, row.mode);
            continue;
        }
        std::printf("  %6d rows  %-10s %8.1f MB %9.1f ms %9.1f ms\n", row.height, row.mode, median(peak),
                    median(wall), median(cpu));
    }
    return 0;
}
