// What the editor's close benchmarks share: thread CPU time, medians, a detailed screen-sized
// capture, alerts printed rather than shown, and the repeat count from the command line.
#pragma once

#include "quillora/editor/EditorDialogs.h"

#include <QImage>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillora::editor::bench {

inline double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A capture with detail everywhere, so its encode costs what a real screen's does.
inline QImage detailedCapture(int seed) {
    QImage image(3840, 2160, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = qRgb((x * 7 + seed) & 255, (y * 3) & 255, (x ^ y) & 255);
    }
    return image;
}

// `make bench` passes Google Benchmark's flags to every bench: they are not a repeat count.
inline int repeatsFrom(int argc, char** argv, int fallback = 5) {
    int repeats = fallback;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--", 2) != 0) repeats = std::max(1, std::atoi(argv[i]));
    return repeats;
}

// Alerts are printed, never shown: a bench run has nobody to answer them.
class PrintedDialogs final : public EditorDialogs {
public:
    int alert(QWidget*, const AlertRequest& request) override {
        std::fprintf(stderr, "alert: %s / %s\n", qPrintable(request.message), qPrintable(request.informativeText));
        return 0;
    }
    std::optional<std::filesystem::path> chooseImage(QWidget*) override { return std::nullopt; }
    std::optional<std::filesystem::path> chooseSaveLocation(QWidget*, const QString&) override { return std::nullopt; }
};

} // namespace quillora::editor::bench
