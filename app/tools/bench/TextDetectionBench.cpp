// Text detection of a 1920 x 1080 screenshot of text: both reading passes as the detector runs
// them, and the accurate pass alone. With --write-image=<path> it only writes the image, so the
// comparison script can hand the same pixels to the tesseract command.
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

void read(const platform::RgbaImage& image, bool bothPasses, size_t& lines) {
    static auto queue = tools::text::TextReadQueue::make();
    std::promise<void> done;
    queue->enqueue([&](tools::text::TextRead& read) {
        if (bothPasses) {
            auto fast = tools::text::recognizeTextLines(image, ocr::RecognitionLevel::fast, read);
            auto accurate = tools::text::recognizeTextLines(image, ocr::RecognitionLevel::accurate, read);
            lines = highlight::mergeReadPasses(fast, accurate).size();
        } else {
            lines = tools::text::recognizeTextLines(image, ocr::RecognitionLevel::accurate, read).size();
        }
        done.set_value();
    });
    done.get_future().wait();
}

void BM_DetectBothPasses(benchmark::State& state) {
    auto image = screenshot();
    size_t lines = 0;
    for (auto _ : state) read(image, true, lines);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectBothPasses)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DetectAccuratePass(benchmark::State& state) {
    auto image = screenshot();
    size_t lines = 0;
    for (auto _ : state) read(image, false, lines);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DetectAccuratePass)->Unit(benchmark::kMillisecond)->Iterations(1);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
