// Recognition of one 500-point freehand stroke (goal: under 1 ms). Three strokes: a rectangle
// (found first), an arrow (found after the rectangle, ellipse and line tests fail) and a
// scribble that stays ink (every candidate tried).
#include "../tests/StrokeCorpus.h"

#include <benchmark/benchmark.h>

using namespace quillora::recognition;

namespace {
Points withPoints(Points stroke, size_t count) {
    Points out = resampleStroke(stroke, static_cast<int>(count));
    return corpus::wobble(out, 1.5, 7);
}

void runRecognition(benchmark::State& state, const Points& stroke) {
    for (auto _ : state) benchmark::DoNotOptimize(recognizeSmartShape(stroke, 1.0));
    state.counters["points"] = static_cast<double>(stroke.size());
}
} // namespace

static void BM_Recognize500PointRectangle(benchmark::State& state) {
    runRecognition(state, withPoints(corpus::rectangle(0, 0, 300, 200), 500));
}
static void BM_Recognize500PointArrow(benchmark::State& state) {
    runRecognition(state, withPoints(corpus::arrow({0, 0}, {400, 120}, 40, true), 500));
}
static void BM_Recognize500PointEllipse(benchmark::State& state) {
    runRecognition(state, withPoints(corpus::ellipse(200, 150, 180, 110, 1.1), 500));
}
static void BM_Recognize500PointScribble(benchmark::State& state) {
    runRecognition(state, withPoints(corpus::zigzag({0, 0}, 400, 120, 9), 500));
}
BENCHMARK(BM_Recognize500PointRectangle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Recognize500PointArrow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Recognize500PointEllipse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Recognize500PointScribble)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
