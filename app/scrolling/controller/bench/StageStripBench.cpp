// The live stack's cost per strip: adding a 400 x 60 strip and painting what it changes on the
// 200-point card (the region the strip covers, cleared first as a translucent window's backing
// store does), beside a bare drawImage of the same strip into the same panel picture (the
// baseline). The whole card painted at once is measured too, as a card gliding its content is.
#include "quillora/scrolling/controller/StageModels.h"

#include <QGuiApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace stage = quillora::scrolling::controller::stage;

namespace {

QImage strip() {
    QImage image(400, 60, QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb((x * 7 + y) & 0xff, (x + y * 5) & 0xff, (x ^ y) & 0xff));
    return image;
}

void BM_BareDrawImage(benchmark::State& state) {
    const QImage piece = strip();
    QImage panel(304, 744, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&panel);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(52, 52, 200, 30), piece);
    }
}
BENCHMARK(BM_BareDrawImage)->Unit(benchmark::kMillisecond);

// Strips that land on a card whose content stays put: each one changes only its own rows.
void BM_AddAndPaintStrip(benchmark::State& state) {
    const QImage piece = strip();
    QImage panel(304, 744, QImage::Format_ARGB32_Premultiplied);
    panel.fill(Qt::transparent);
    stage::LiveStack stack;
    stack.begin(false, 640, 1);
    stage::CardPainter card;
    const auto fullCard = [&] {
        stack.begin(false, 640, 1);
        stack.addPiece(piece, 0, 1280, false, 0); // a full card: its height no longer moves
        QPainter p(&panel);
        card.paint(p, stack, 10, 1.0, true, panel.rect());
    };
    fullCard();
    std::int64_t row = 0;
    double now = 10;
    for (auto _ : state) {
        // The same rows again (as a restored pane sends them): nothing glides, one strip changes.
        stack.addPiece(piece, row, row + 60, false, now);
        now += 0.1;
        const QRect dirty = stack.newestStripRect(now).toAlignedRect();
        QPainter p(&panel);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(dirty, Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setClipRect(dirty);
        card.paint(p, stack, now, 1.0, true, dirty);
        p.end();
        row += 60;
        if (row == 1200) { // the card's rows are all repeated: start a fresh one outside the clock
            state.PauseTiming();
            row = 0;
            fullCard();
            state.ResumeTiming();
        }
    }
    state.counters["pictures_drawn"] = card.drawnPictures();
}
BENCHMARK(BM_AddAndPaintStrip)->Unit(benchmark::kMillisecond);

// A frame of a glide: the whole card painted over a cleared panel from the kept pictures.
void BM_PaintWholeCard(benchmark::State& state) {
    const QImage piece = strip();
    QImage panel(304, 744, QImage::Format_ARGB32_Premultiplied);
    stage::LiveStack stack;
    stack.begin(false, 640, 1);
    stage::CardPainter card;
    for (std::int64_t row = 0; row < 2400; row += 60) stack.addPiece(piece, row, row + 60, false, row / 600.0);
    for (auto _ : state) {
        panel.fill(Qt::transparent);
        QPainter p(&panel);
        card.paint(p, stack, 100, 1.0, true, panel.rect());
    }
}
BENCHMARK(BM_PaintWholeCard)->Unit(benchmark::kMillisecond);

// Prints each benchmark's wall and CPU time per strip as a ratio of the bare drawImage's, measured
// in the same run (goals: adding and painting a strip at most 4 ms and 3 x the bare draw).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            times_.push_back({r.benchmark_name(), r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto bare = std::find_if(times_.begin(), times_.end(), [](const Time& t) { return t.name == "BM_BareDrawImage"; });
        if (bare == times_.end() || bare->wall <= 0 || bare->cpu <= 0) return;
        for (const Time& t : times_) {
            if (&t == &*bare) continue;
            std::printf("%s: wall %.3f ms (%.2f x bare %.3f ms), cpu %.3f ms (%.2f x bare %.3f ms)\n", t.name.c_str(), t.wall, t.wall / bare->wall,
                        bare->wall, t.cpu, t.cpu / bare->cpu, bare->cpu);
        }
    }

private:
    struct Time {
        std::string name;
        double wall, cpu; // milliseconds an iteration (the benchmarks' unit)
    };
    std::vector<Time> times_;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
