// The live frame feed and the joins of a scrolling capture:
// - one read of a 1280 x 900 area alone (MIT-SHM), and with its conversion to RGBA, in ms;
// - the feed's frames a second beside min(20, the rate the read alone allows);
// - the join step's p99 over a 1000-pixel-wide page in 300-row steps;
// - memory growth per 10,000 joined rows beside their raw size (width x 4 x 10,000): the growth
//   over the second 10,000 rows (what each further 10,000 rows cost), beside the growth over the
//   first 10,000, which also holds the few whole frames a join keeps at any time; and what is left
//   once the engine is gone.
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/platform/x11/scrolling/FrameFeed.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace x11 = quillora::platform::x11;
using namespace quillora::scrolling;

namespace {

constexpr x11::Rect area{0, 0, 1280, 900};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double residentMB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<std::uint8_t> page(int width, int height) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned h = static_cast<unsigned>(y / 7) * 2654435761u ^ static_cast<unsigned>(x / 13) * 40503u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            const bool margin = x >= width - 40;
            std::uint8_t* q = &p[(static_cast<std::size_t>(y) * width + x) * 4];
            q[0] = margin ? 245 : static_cast<std::uint8_t>(80 + (h & 0x7f));
            q[1] = margin ? 245 : static_cast<std::uint8_t>(80 + ((h >> 8) & 0x7f));
            q[2] = margin ? 245 : static_cast<std::uint8_t>(80 + ((h >> 16) & 0x7f));
            q[3] = 255;
        }
    return p;
}

void BM_GrabAlone(benchmark::State& state) {
    x11::X11Connection c;
    x11::ScreenGrabber grabber(c);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(grabber.grab(area));
    state.counters["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
    state.counters["cpu_ms"] = (cpuSeconds() - cpu0) * 1000 / double(state.iterations());
}

void BM_GrabAndConvert(benchmark::State& state) {
    x11::X11Connection c;
    x11::ScreenGrabber grabber(c);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(area.width) * area.height * 4);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto g = grabber.grab(area);
        x11::convertBgrxToRgba(g->data(), g->stride(), g->width(), g->height(), rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
    state.counters["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
    state.counters["cpu_ms"] = (cpuSeconds() - cpu0) * 1000 / double(state.iterations());
}

// Frames a second of the feed beside min(20, the rate one read alone allows).
void BM_FeedRate(benchmark::State& state) {
    x11::X11Connection c;
    x11::ScreenGrabber grabber(c);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) grabber.grab(area);
    const double grabMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 20;
    const double ceiling = std::min(20.0, 1000.0 / grabMs);
    double rate = 0;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
        std::atomic<int> frames{0};
        x11::X11FrameFeed feed;
        feed.start(area, 0, [&](x11::FeedFrame&&) { ++frames; }, [](int) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int before = frames;
        const auto s = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rate = (frames - before) / std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
        feed.stop();
    }
    state.counters["frames_per_s"] = rate;
    state.counters["baseline_per_s"] = ceiling;
    state.counters["ratio"] = rate / ceiling;
    state.counters["cpu_s"] = cpuSeconds() - cpu0;
}

// Joins of 300-row steps over a 1000-pixel page: p99 of one join, and memory per 10,000 rows.
void BM_JoinsAndMemory(benchmark::State& state) {
    const int width = 1000, view = 900, step = 300, rows = 10000;
    const auto pixels = page(width, 2 * rows + view + step);
    double p99 = 0, growth = 0, first = 0, left = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = residentMB();
        double atHalf = before;
        bool halfTaken = false;
        std::vector<double> ms;
        {
            ProvenEngine engine(std::nullopt, 1);
            for (int top = 0; top + view <= 2 * rows + view; top += step) {
                if (!halfTaken && top >= rows) {
                    atHalf = residentMB();
                    halfTaken = true;
                }
                std::vector<std::uint8_t> f(pixels.begin() + static_cast<std::ptrdiff_t>(top) * width * 4,
                                            pixels.begin() + static_cast<std::ptrdiff_t>(top + view) * width * 4);
                CaptureFrame frame{width, view, SharedBytes(std::move(f)), ColorSpace::sRGB};
                AddHints hints;
                hints.expected = top == 0 ? 0 : step;
                hints.settled = true;
                hints.live = true;
                const auto s = std::chrono::steady_clock::now();
                engine.add(frame, hints);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
            }
            const double end = residentMB();
            first = atHalf - before;
            growth = end - atHalf;
        }
        malloc_trim(0);
        left = residentMB() - before;
        std::sort(ms.begin(), ms.end());
        p99 = ms[static_cast<std::size_t>(double(ms.size() - 1) * 0.99)];
    }
    const double raw = double(width) * 4 * rows / (1024.0 * 1024.0);
    state.counters["join_p99_ms"] = p99;
    state.counters["growth_MB"] = growth;
    state.counters["raw_MB"] = raw;
    state.counters["growth_ratio"] = growth / raw;
    state.counters["first_growth_MB"] = first;
    state.counters["first_growth_ratio"] = first / raw;
    state.counters["left_MB"] = left;
}

} // namespace

BENCHMARK(BM_GrabAlone)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_GrabAndConvert)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_FeedRate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JoinsAndMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
