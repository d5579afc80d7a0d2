// PNG encoding of screen-like content: our parallel encoder against libpng at its default level.
#include "quillora/platform/PngCodec.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <random>

using namespace quillora::platform;

namespace {

// Text-like rows on flat backgrounds with a photo-like block: typical of screenshots.
RgbaImage screenLike(int w, int h) {
    RgbaImage img(w, h);
    std::mt19937 rng(1);
    for (int y = 0; y < h; ++y) {
        bool textRow = (y / 18) % 2 == 0 && (y % 18) > 3 && (y % 18) < 15;
        for (int x = 0; x < w; ++x) {
            auto* p = img.row(y) + x * 4;
            std::uint8_t v = 246;
            if (textRow && ((x * 7 + y * 3) % 11 < 4) && (x / 60) % 5 != 4) v = static_cast<std::uint8_t>(30 + rng() % 40);
            if (x > w * 2 / 3 && y % 400 < 240) v = static_cast<std::uint8_t>((x * y) / 97 + rng() % 8);
            p[0] = v; p[1] = v; p[2] = static_cast<std::uint8_t>(v + 4); p[3] = 255;
        }
    }
    return img;
}

std::vector<std::uint8_t> libpngDefault(const RgbaImage& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    pi.width = img.width;
    pi.height = img.height;
    pi.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
    for (size_t i = 0, j = 0; i < img.pixels.size(); i += 4, j += 3) {
        rgb[j] = img.pixels[i]; rgb[j + 1] = img.pixels[i + 1]; rgb[j + 2] = img.pixels[i + 2];
    }
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&pi, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&pi, out.data(), &size, 0, rgb.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void BM_QuilloraPng(benchmark::State& state) {
    RgbaImage img = screenLike(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    size_t bytes = 0;
    const int level = state.range(2) ? static_cast<int>(state.range(2)) : PngEncodeOptions{}.level;
    for (auto _ : state) bytes = encodePng(img, {.level = level}).size();
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_LibpngDefault(benchmark::State& state) {
    RgbaImage img = screenLike(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    size_t bytes = 0;
    for (auto _ : state) bytes = libpngDefault(img).size();
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(BM_QuilloraPng)->Args({1920, 1080, 0})->Args({3840, 2160, 0})->Args({1280, 30000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngDefault)->Args({1920, 1080})->Args({3840, 2160})->Args({1280, 30000})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
