// Paint of a 1920x1080 viewport over a 5K image with 200 annotations (50 long pen strokes, notes
// with shadows) at three magnifications, and the hit test on pointer move with 500 annotations.
#include "quillora/annotation/BundledFont.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/CanvasRendering.h"
#include "quillora/platform/RgbaImage.h"

#include <QGuiApplication>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <random>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr double imageW = 5120, imageH = 2880;

std::unique_ptr<CanvasController> makeCanvas(int count, std::shared_ptr<AnnotationState>& state) {
    state = AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                                  std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    auto canvas = std::make_unique<CanvasController>(state, std::make_shared<ManualScheduler>());
    canvas->setImage(nullptr, Size{imageW, imageH}, Rect(0, 0, imageW, imageH));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> x(0, imageW - 400), y(0, imageH - 300), d(-6, 6);
    for (int i = 0; i < count; ++i) {
        Point o{x(rng), y(rng)};
        switch (i % 4) {
        case 0: {
            std::vector<Point> pts{o};
            for (int k = 0; k < 400; ++k) pts.push_back(pts.back() + Point{1.5 + d(rng) * 0.2, d(rng)});
            canvas->appendAnnotation(std::make_shared<PenAnnotation>(pts, defaultAnnotationRed, 6));
            break;
        }
        case 1:
            canvas->appendAnnotation(std::make_shared<CalloutAnnotation>(
                o, Size{260, 80}, "A note with a shadow over the capture", 18, defaultAnnotationAmber, std::nullopt,
                std::vector<Point>{o + Point{300, 200}}, TailStyle::straight, CalloutShape::rounded));
            break;
        case 2:
            canvas->appendAnnotation(
                std::make_shared<RectAnnotation>(o, Size{300, 200}, defaultAnnotationRed, 6, 8, std::nullopt));
            break;
        default:
            canvas->appendAnnotation(std::make_shared<ArrowAnnotation>(o, o + Point{250, 120}, std::nullopt,
                                                                       std::nullopt, defaultAnnotationRed, 6));
        }
    }
    return canvas;
}

// Modes: repaint (the view repaints unchanged annotations, as on hover and selection changes),
// scroll (every paint scrolls by 37 pixels), first (nothing kept from an earlier paint: the first
// paint at a new magnification; only the background's reductions, built when the image was set,
// are there), opening (the first paint right after the image was set, before its reductions are
// built) and uncached (no view caches at all: annotations drawn afresh on one thread, as for export).
enum Mode { repaint, scrolling, first, uncached, opening };

void BM_PaintViewport(benchmark::State& st) {
    double m = st.range(0) / 100.0;
    auto mode = Mode(st.range(1));
    std::shared_ptr<AnnotationState> state;
    auto canvas = makeCanvas(200, state);
    QImage background(int(imageW), int(imageH), QImage::Format_RGBA8888);
    background.fill(QColor(200, 210, 220));
    // Prepared once when the image is set (the view builds it off the GUI thread), never per paint.
    const BackgroundPyramid pyramid(background, true);
    const BackgroundPyramid unreduced(background); // the image alone, as just after it was set
    QImage buffer(1920, 1080, QImage::Format_ARGB32_Premultiplied);
    QPoint scroll(int(1000 * m), int(600 * m));
    canvas->setViewport(m, Rect(Point{scroll.x() / m, scroll.y() / m}, Size{1920 / m, 1080 / m}));
    ViewportCaches caches;
    int step = 0;
    for (auto _ : st) {
        if (mode == first || mode == opening) caches.annotations.clear();
        ViewportPaint view{scroll, m, mode == opening ? &unreduced : &pyramid};
        if (mode == scrolling) view.scroll += QPoint(37 * (step % 20), 0), ++step;
        paintCanvasViewport(*canvas, buffer, view, mode == uncached ? nullptr : &caches);
        benchmark::DoNotOptimize(buffer.bits());
    }
    static const char* names[] = {"repaint", "scroll", "first paint", "uncached", "opening"};
    st.SetLabel("magnification " + std::to_string(m).substr(0, 3) + ", " + names[mode]);
}
BENCHMARK(BM_PaintViewport)
    ->ArgsProduct({{50, 100, 200}, {repaint, scrolling, first, uncached, opening}})
    ->Unit(benchmark::kMillisecond);

void BM_HitTestOnPointerMove(benchmark::State& st) {
    std::shared_ptr<AnnotationState> state;
    auto canvas = makeCanvas(500, state);
    state->selectTool(ToolType::select);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> x(0, imageW), y(0, imageH);
    std::vector<Point> points(256);
    for (auto& p : points) p = {x(rng), y(rng)};
    size_t i = 0;
    for (auto _ : st) {
        canvas->mouseMoved(points[i++ % points.size()]);
        benchmark::DoNotOptimize(canvas->hoveredOutlineID());
    }
}
BENCHMARK(BM_HitTestOnPointerMove)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    annotation::installBundledTextLayout();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
