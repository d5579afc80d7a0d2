// Document benchmarks: saving a 5K annotated image (encode, hash, write), reopening a
// 1,000-annotation document, and the undo-sized copy of 500 annotations with long pen strokes.
#include "BenchSupport.h"

#include "quillora/platform/AtomicFile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

using namespace quillora::editor;
namespace fs = std::filesystem;

namespace {
fs::path scratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillora-bench-XXXXXX";
    return fs::path(::mkdtemp(pattern.data()));
}

EditableDocumentStore makeStore(const fs::path& folder) {
    return EditableDocumentStore(folder / "editable",
                                 [](const Bytes& b, const fs::path& u) { writeOwnerOnlyFileAtomically(u, b); });
}

AnnotationList mixedAnnotations(size_t count) {
    AnnotationList list;
    for (size_t i = 0; i < count; ++i) {
        double x = double(i % 40) * 50, y = double(i / 40) * 40;
        switch (i % 5) {
        case 0: {
            std::vector<Point> pts;
            for (int k = 0; k < 200; ++k) pts.push_back({x + k * 0.2, y + std::sin(k * 0.1) * 10});
            auto pen = std::make_shared<PenAnnotation>(pts, defaultAnnotationRed, 4);
            list.push_back(pen);
            break;
        }
        case 1: list.push_back(std::make_shared<RectAnnotation>(Point{x, y}, Size{40, 30}, defaultAnnotationRed, 3, 4, std::nullopt)); break;
        case 2: list.push_back(std::make_shared<ArrowAnnotation>(Point{x, y}, Point{x + 40, y + 20}, Point{x + 20, y - 10}, std::nullopt, defaultAnnotationRed, 3)); break;
        case 3:
            list.push_back(std::make_shared<CalloutAnnotation>(Point{x, y}, Size{48, 30}, "Note " + std::to_string(i), 14,
                                                               defaultAnnotationAmber, std::nullopt, std::vector<Point>{{x + 60, y + 50}},
                                                               TailStyle::straight, CalloutShape::rounded));
            break;
        default: list.push_back(std::make_shared<CounterAnnotation>(Point{x + 10, y + 10}, int64_t(i), defaultAnnotationRed, 2, 12)); break;
        }
    }
    return list;
}
} // namespace

static void BM_Save5KAnnotatedImage(benchmark::State& state) {
    auto image = bench::screenshotLike(5120, 2880);
    auto document = bench::documentFor(5120, 2880, 2);
    fs::path folder = scratchFolder();
    auto store = makeStore(folder);
    int round = 0;
    for (auto _ : state) {
        // A fresh pixel each round, so every save writes a changed image (the document-first path).
        image.pixels[4 * size_t(round++ % 5120)] ^= 1;
        store.save(document, image, folder / "capture.png");
    }
    state.counters["MPixel/s"] = benchmark::Counter(5120.0 * 2880 * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    fs::remove_all(folder);
}
BENCHMARK(BM_Save5KAnnotatedImage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

static void BM_Load1000AnnotationDocument(benchmark::State& state) {
    fs::path folder = scratchFolder();
    auto store = makeStore(folder);
    auto image = bench::screenshotLike(640, 400);
    EditableImageDocument document = bench::documentFor(640, 400, 1);
    document.canvasSize = {3000, 3000};
    document.annotations.clear();
    for (const auto& a : mixedAnnotations(1000)) document.annotations.emplace_back(*a);
    store.save(document, image, folder / "capture.png");
    for (auto _ : state) {
        auto loaded = store.load(folder / "capture.png");
        AnnotationList live;
        for (const auto& record : loaded->annotations) live.push_back(record.makeAnnotation());
        benchmark::DoNotOptimize(live);
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_Load1000AnnotationDocument)->Unit(benchmark::kMillisecond);

static void BM_Copy500LongPenStrokes(benchmark::State& state) {
    AnnotationList list;
    for (int i = 0; i < 500; ++i) {
        std::vector<Point> pts(size_t(state.range(0)));
        for (size_t k = 0; k < pts.size(); ++k) pts[k] = {double(k) * 0.3, double(i) + std::sin(double(k) * 0.05)};
        list.push_back(std::make_shared<PenAnnotation>(std::move(pts), defaultAnnotationRed, 4));
    }
    for (auto _ : state) {
        auto snapshot = copyAnnotations(list);
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["points/stroke"] = double(state.range(0));
}
BENCHMARK(BM_Copy500LongPenStrokes)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
