// What refusing each hostile fixture costs through the reduced-size decoder (the editor's detail
// loader) and the full PNG decoder, beside the baseline of decoding an ordinary 640 x 400
// capture the same way. Wall and CPU time are both reported.
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/PngCodec.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace quillora::platform;

namespace {

std::vector<std::uint8_t> fixture(const char* name) {
    std::ifstream in(std::filesystem::path(QUILLORA_FIXTURES) / "hostile" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> ordinary() {
    RgbaImage image(640, 400);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = std::uint8_t(i * 31 / 7);
    return encodePng(image);
}

void thumbnail(benchmark::State& state, std::vector<std::uint8_t> bytes) {
    for (auto _ : state) benchmark::DoNotOptimize(decodeImageThumbnail(bytes.data(), bytes.size(), 2048));
}

void fullPng(benchmark::State& state, std::vector<std::uint8_t> bytes) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(decodePng(bytes.data(), bytes.size()));
        } catch (const PngError&) {
        }
    }
}

} // namespace

BENCHMARK_CAPTURE(thumbnail, baseline_ordinary_640x400, ordinary())->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(thumbnail, png_width_2147483647, fixture("png-width-2147483647.png"))->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(thumbnail, png_width_268435456, fixture("png-width-268435456.png"))->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(thumbnail, png_ancillary_bomb, fixture("png-ancillary-bomb.png"))->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(thumbnail, jpeg_65500_truncated, fixture("jpeg-65500-truncated.jpg"))->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(fullPng, baseline_ordinary_640x400, ordinary())->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(fullPng, png_ancillary_bomb, fixture("png-ancillary-bomb.png"))->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
