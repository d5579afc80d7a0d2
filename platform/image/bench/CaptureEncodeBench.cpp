// The encode step of a screen capture (BGRX rows as the X server delivers them, written as an
// opaque RGB PNG) beside libpng at its default level, on an idle machine and with every core
// kept busy by a load generator the benchmark starts itself (one spinning child per core, stopped
// after each run). Real time and the process's CPU time (all threads) are both reported.
#include "quillora/platform/PngCodec.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <csignal>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quillora::platform;

namespace {

// Text-like rows on flat backgrounds with a photo-like block, as BGRX with an undefined fourth byte.
std::vector<std::uint8_t> screenGrab(int w, int h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::mt19937 rng(1);
    for (int y = 0; y < h; ++y) {
        const bool textRow = (y / 18) % 2 == 0 && (y % 18) > 3 && (y % 18) < 15;
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            std::uint8_t v = 246;
            if (textRow && ((x * 7 + y * 3) % 11 < 4) && (x / 60) % 5 != 4) v = std::uint8_t(30 + rng() % 40);
            if (x > w * 2 / 3 && y % 400 < 240) v = std::uint8_t((x * y) / 97 + rng() % 8);
            p[0] = std::uint8_t(v + 4), p[1] = v, p[2] = v, p[3] = std::uint8_t(rng());
        }
    }
    return px;
}

// Screens of few colours: one colour all over (kind 0), or an interface of flat panels, bars and
// text in under 256 colours (kind 1); the fourth byte undefined as in a grab.
std::vector<std::uint8_t> fewColourGrab(int w, int h, int kind) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::mt19937 rng(2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            std::uint8_t v = 236;
            if (kind == 1) {
                if (y < 28) v = 60;                                   // top bar
                else if (x < 240) v = 222;                            // side panel
                const bool textRow = (y / 22) % 2 == 1 && (y % 22) > 5 && (y % 22) < 17;
                if (textRow && (x % 300) < 200 && ((x * 5 + y * 3) % 9 < 3)) v = std::uint8_t(20 + ((x + y) % 6) * 30);
            }
            p[0] = v, p[1] = v, p[2] = std::uint8_t(v + 2), p[3] = std::uint8_t(rng());
        }
    return px;
}

// One busy child process per core for as long as it lives; the children die with the benchmark.
class BusyCores {
public:
    explicit BusyCores(bool on) {
        if (!on) return;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const pid_t parent = getpid();
        for (unsigned i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyCores() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

std::vector<std::uint8_t> libpngOf(const std::vector<std::uint8_t>& bgrx, int w, int h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0, j = 0; i < bgrx.size(); i += 4, j += 3)
        rgb[j] = bgrx[i + 2], rgb[j + 1] = bgrx[i + 1], rgb[j + 2] = bgrx[i];
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void BM_CaptureEncode(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto grab = screenGrab(w, h);
    const RgbaView view{grab.data(), w, h, std::size_t(w) * 4, true, true};
    BusyCores load(state.range(2) != 0);
    std::size_t bytes = 0;
    // As the resident app encodes a capture: quick effort, scratch kept for the next one.
    for (auto _ : state) bytes = encodePng(view, {.effort = PngEffort::quick, .keepScratch = true}).size();
    state.counters["file_bytes"] = double(bytes);
}

// A capture of a one-colour or an interface screen (range 0: kind, as above; range 1: load).
void BM_FewColourCaptureEncode(benchmark::State& state) {
    const int w = 1920, h = 1080;
    const auto grab = fewColourGrab(w, h, int(state.range(0)));
    const RgbaView view{grab.data(), w, h, std::size_t(w) * 4, true, true};
    BusyCores load(state.range(1) != 0);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = encodePng(view, {.effort = PngEffort::quick, .keepScratch = true}).size();
    state.counters["file_bytes"] = double(bytes);
}

void BM_LibpngBaseline(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto grab = screenGrab(w, h);
    BusyCores load(state.range(2) != 0);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = libpngOf(grab, w, h).size();
    state.counters["file_bytes"] = double(bytes);
}

} // namespace

// Arguments: width, height, load (0 idle, 1 every core busy).
BENCHMARK(BM_CaptureEncode)
    ->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({3840, 2160, 1})
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FewColourCaptureEncode)
    ->ArgNames({"kind", "busy"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngBaseline)
    ->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({3840, 2160, 1})
    ->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
