// Text detection of a 1920 x 1080 screenshot of text: both reading passes as the detector runs
// them (side by side, up to its final delivery), the accurate pass alone and the quick pass
// alone, after the warm-up the application runs once a capture exists. With
// --write-image=<path> it only writes the image, so the comparison script can hand the same
// pixels to the tesseract command.
#include "RenderedText.h"
#include "quillora/tools/TextReading.h"

#include <QImage>
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <string>

using namespace quillora;

namespace {

platform::RgbaImage screenshot() {
    std::vector<tools::testing::TextRow> rows;
    const char* words[] = {"Quillora", "annotates", "captures", "with", "text", "lines", "that", "highlight"};
    for (int i = 0; i < 28; ++i) {
        std::string line;
        for (int w = 0; w < 9; ++w) line += std::string(words[(i + w) % 8]) + " ";
        rows.push_back({line, 60 + (i % 2) * 900, 60 + (i / 2) * 72});
    }
    return tools::testing::renderText(1920, 1080, rows, 22);
}

std::shared_ptr<tools::text::TextReadQueue> benchQueue() {
    static auto queue = tools::text::TextReadQueue::make();
    return queue;
}

// Both passes exactly as the highlighter's detector runs them, up to its final delivery. The
// deliveries run on the reading thread; this thread only waits for the final one.
void detect(const platform::RgbaImage& image, size_t& lines) {
    auto copy = std::make_shared<const platform::RgbaImage>(image);
    std::promise<void> done;
    tools::text::HighlightTextDetector* current = nullptr;
    tools::text::HighlightTextDetector detector(
        benchQueue(),
        [](const platform::RgbaImage& i, ocr::RecognitionLevel l, tools::text::TextRead& r) {
            return tools::text::recognizeTextLines(i, l, r);
        },
        [](std::function<void()> f) { f(); });
    current = &detector;
    detector.detect(copy, [&] {
        if (!current->isFinal()) return;
        lines = current->lines().size();
        done.set_value();
    });
    done.get_future().wait();
}

void readPass(const platform::RgbaImage& image, ocr::RecognitionLevel level, size_t& lines) {
    std::promise<void> done;
    benchQueue()->enqueue([&](tools::text::TextRead& read) {
        lines = tools::text::recognizeTextLines(image, level, read).size();
        done.set_value();
    });
    done.get_future().wait();
}

void BM_DetectBothPasses(benchmark::State& state) {
    auto image = screenshot();
    size_t lines = 0;
    for (auto _ : state) detect(image, lines);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectBothPasses)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DetectAccuratePass(benchmark::State& state) {
    auto image = screenshot();
    size_t lines = 0;
    for (auto _ : state) readPass(image, ocr::RecognitionLevel::accurate, lines);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectAccuratePass)->Unit(benchmark::kMillisecond)->Iterations(1);

// The quick pass alone (its image is read at twice the size); listed after the two the
// comparison script reads.
void BM_DetectQuickPass(benchmark::State& state) {
    auto image = screenshot();
    size_t lines = 0;
    for (auto _ : state) readPass(image, ocr::RecognitionLevel::fast, lines);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectQuickPass)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--write-image=", 14) == 0) {
            auto image = screenshot();
            QImage out(image.pixels.data(), image.width, image.height, static_cast<qsizetype>(image.stride()),
                       QImage::Format_RGBA8888);
            return out.save(QString::fromUtf8(argv[i] + 14)) ? 0 : 1;
        }
    benchmark::Initialize(&argc, argv);
    // The application warms the reader up after every capture it saves, before an editor opens
    // on it; so does the benchmark, outside the timed runs.
    {
        std::promise<void> warm;
        benchQueue()->enqueue([&](tools::text::TextRead& read) {
            tools::text::warmUpTextRecognition(read);
            warm.set_value();
        });
        warm.get_future().wait();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
