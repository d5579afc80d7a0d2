// The live stack's cost per strip: adding a 400 x 60 strip and painting the 200-point card with
// it, beside a bare drawImage of the same strip into the same panel picture (the baseline).
#include "quillora/scrolling/controller/StageModels.h"

#include <QGuiApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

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

void BM_AddAndPaintStrip(benchmark::State& state) {
    const QImage piece = strip();
    QImage panel(304, 744, QImage::Format_ARGB32_Premultiplied);
    stage::LiveStack stack;
    stack.begin(false, 640, 1);
    std::int64_t row = 0;
    double now = 0;
    for (auto _ : state) {
        stack.addPiece(piece, row, row + 60, false, now);
        row += 60;
        now += 0.1;
        panel.fill(Qt::transparent);
        QPainter p(&panel);
        stage::paintCard(p, stack, now, 1.0, true);
    }
}
BENCHMARK(BM_AddAndPaintStrip)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
