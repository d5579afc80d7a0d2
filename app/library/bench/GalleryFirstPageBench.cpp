// Time to the first painted page of the gallery over a large library, and the memory it holds.
// Usage: bench_gallery_first_page [captures=10000] [folder]
// Prints "first_page_ms", "thumbnails_ms" (each with the process's CPU time beside it,
// "first_page_cpu_ms", "thumbnails_cpu_ms"), "rss_mb", and the names of the files on the first page.
#include "quillora/editor/ImageCache.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImageThumbnailView.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/platform/Settings.h"
#include "quillora/capture/Downsampling.h"
#include "../gallery/src/GalleryThumbnailDecode.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>

using namespace quillora::library;

static double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int count = 10000;
    QString folder;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith("--")) continue;
        bool isNumber = false;
        const int n = arg.toInt(&isNumber);
        if (isNumber) count = n;
        else folder = arg;
    }
    QTemporaryDir scratch;
    if (folder.isEmpty()) folder = scratch.path() + "/images";
    QDir().mkpath(folder);
    if (QDir(folder).entryList(QDir::Files).size() < count) {
        // Screen-sized captures with some detail, so decoding costs what real captures cost.
        QImage image(1440, 900, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, (x ^ y) & 255));
        image.save(folder + "/template.png");
        QFile::rename(folder + "/template.png", folder + "/capture 00000.png");
        const QByteArray bytes = [&] { QFile f(folder + "/capture 00000.png"); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        for (int i = 1; i < count; ++i) {
            QFile f(folder + QString("/capture %1.png").arg(i, 5, 10, QChar('0')));
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            f.close();
            timeval times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
            ::utimes(QFile::encodeName(f.fileName()).constData(), times);
        }
    }
    const double rssBefore = residentMegabytes();
    quillora::platform::Settings settings(scratch.path() + "/settings.ini");
    ImageStoreOptions options;
    options.imagesDir = folder;
    options.settings = &settings;
    options.recordingsRoot = scratch.path() + "/recordings";
    options.editableDocumentsRoot = scratch.path() + "/editable";

    auto cpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    };
    // The main thread's own CPU: the first page's critical path, whatever the workers do beside it.
    auto mainThreadCpuMs = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    };
    const double cpuStart = cpuMs();
    const double mainCpuStart = mainThreadCpuMs();
    QElapsedTimer clock;
    clock.start();
    ImageStore store(options);
    const double storeMs = clock.nsecsElapsed() / 1e6;
    GalleryView view(store);
    const double viewMs = clock.nsecsElapsed() / 1e6;
    view.resize(380, 648);
    view.show();
    const double shownMs = clock.nsecsElapsed() / 1e6;
    QImage frame = view.grab().toImage();
    const double firstPageMs = clock.nsecsElapsed() / 1e6;
    const double firstPageCpuMs = cpuMs() - cpuStart;
    const double firstPageMainCpuMs = mainThreadCpuMs() - mainCpuStart;

    // Then until every card on screen and the preview have their pictures.
    QList<ImageThumbnailView*> visible;
    for (auto* card : view.cards())
        if (!card->visibleRegion().isEmpty()) visible.append(card);
    QDeadlineTimer deadline(30000);
    for (;;) {
        bool done = view.previewPanel()->hasPicture();
        for (auto* card : visible) done = done && card->hasThumbnail();
        if (done || deadline.hasExpired()) break;
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    frame = view.grab().toImage();
    const double thumbnailsMs = clock.nsecsElapsed() / 1e6;
    const double thumbnailsCpuMs = cpuMs() - cpuStart;

    std::printf("store_ms %.1f\nview_built_ms %.1f\nshown_ms %.1f\n", storeMs, viewMs, shownMs);
    std::printf("first_page_cpu_ms %.1f\nfirst_page_main_thread_cpu_ms %.1f\nthumbnails_cpu_ms %.1f\n", firstPageCpuMs,
                firstPageMainCpuMs, thumbnailsCpuMs);
    std::printf("captures %d\nfirst_page_ms %.1f\nthumbnails_ms %.1f\nvisible_cards %lld\nrss_mb %.1f\n", count,
                firstPageMs, thumbnailsMs, static_cast<long long>(visible.size()), residentMegabytes() - rssBefore);
    for (auto* card : visible) std::printf("page_file %s\n", qPrintable(card->entry().path));

    // One thumbnail decode on this thread, the card's way beside the capture module's reader (the
    // baseline), each over the same file (in the page cache), median of a few.
    if (!visible.isEmpty()) {
        const QString path = visible.first()->entry().path;
        auto median = [&](auto&& decode) {
            std::vector<double> wall, cpu;
            for (int i = 0; i < 7; ++i) {
                const double c0 = mainThreadCpuMs();
                QElapsedTimer t;
                t.start();
                decode();
                wall.push_back(t.nsecsElapsed() / 1e6);
                cpu.push_back(mainThreadCpuMs() - c0);
            }
            std::sort(wall.begin(), wall.end());
            std::sort(cpu.begin(), cpu.end());
            return std::pair(wall[wall.size() / 2], cpu[cpu.size() / 2]);
        };
        // Both decode the file each time: the shared thumbnail cache (filled by the page and by
        // the card's decode) is emptied first, else the reader would only look its picture up.
        auto& cache = quillora::editor::ImageCache::thumbnails();
        const auto card = median([&] {
            cache.removeAllObjects();
            quillora::library::gallerydecode::loadCardThumbnail(path);
        });
        const auto reader = median([&] {
            cache.removeAllObjects();
            quillora::capture::downsampleFile(QFile::encodeName(path).toStdString());
        });
        std::printf("decode_card_ms %.2f\ndecode_card_cpu_ms %.2f\ndecode_reader_ms %.2f\ndecode_reader_cpu_ms %.2f\n",
                    card.first, card.second, reader.first, reader.second);
    }
    return 0;
}
