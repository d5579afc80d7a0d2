// Benchmarks of the stitching engine, printed as ratios measured in the same run:
//  - ProvenEngine.add on 1280x900 and 2560x1800 frames against a memcpy of the same frame, the
//    thread's CPU time with the wall time beside it (goals: at most 15 ms and 40 ms median on one
//    core; run it pinned, e.g. taskset -c 0);
//  - final composition and PNG encoding of a 1280x30000 image against libpng at its default level
//    (goal: at least 3x faster, files at most 25 % larger).
#include "FrameSynthesizer.h"

#include "quillora/platform/PngCodec.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace quillora;
using namespace quillora::scrolling;
using namespace quillora::scrolling::testing;

namespace {

// Thread CPU time: the cost on one core, unaffected by other processes on a shared machine.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Samples {
    std::vector<double> ms;
    double bytes = 0;
    double median() {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
};
std::map<std::string, Samples>& samples() {
    static std::map<std::string, Samples> s;
    return s;
}

PageStyle styleFor(std::int64_t w, std::int64_t h, std::int64_t pageHeight) {
    PageStyle s;
    s.width = w;
    s.viewportHeight = h;
    s.pageHeight = pageHeight;
    s.headerHeight = h / 14;
    s.footerHeight = h / 28;
    s.panelWidth = w / 6;
    s.scrollbarWidth = w / 90;
    s.overlay = true;
    s.spinner = true;
    return s;
}

// A capture's frames: the page scrolled by about 40 % of the content each step.
struct Capture {
    std::vector<CaptureFrame> frames;
};
const Capture& captureFor(std::int64_t w, std::int64_t h) {
    static std::map<std::pair<std::int64_t, std::int64_t>, Capture> cache;
    auto& c = cache[{w, h}];
    if (c.frames.empty()) {
        FrameSynthesizer synth(styleFor(w, h, h * 16));
        const std::int64_t step = synth.contentHeight() * 2 / 5;
        for (std::int64_t o = 0, i = 0; o <= synth.maxOffset(); o += step + (i % 3) * 7, ++i) c.frames.push_back(synth.frame(o, i));
    }
    return c;
}

AddHints cliHints() { return AddHints{0, true, true, false, false}; }

void BM_ProvenEngineAdd(benchmark::State& state) {
    const Capture& capture = captureFor(state.range(0), state.range(1));
    std::optional<ProvenEngine> engine;
    std::size_t next = capture.frames.size();
    const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
    Samples& s = samples()["add " + size];
    Samples& wall = samples()["add wall " + size];
    for (auto _ : state) {
        if (next >= capture.frames.size()) {
            engine.emplace(std::nullopt, 1.0);
            engine->add(capture.frames[0], cliHints());
            next = 1;
        }
        const auto wallStarted = std::chrono::steady_clock::now();
        const double started = threadSeconds();
        const StitchResult r = engine->add(capture.frames[next++], cliHints());
        const double seconds = threadSeconds() - started;
        wall.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStarted).count());
        state.SetIterationTime(seconds);
        s.ms.push_back(seconds * 1000);
        if (r.kind != StitchResult::Kind::appended) state.SkipWithError("a frame was not appended");
    }
}

void BM_Memcpy(benchmark::State& state) {
    const Capture& capture = captureFor(state.range(0), state.range(1));
    const CaptureFrame& f = capture.frames[1];
    std::vector<std::uint8_t> target(f.pixels.size());
    Samples& s = samples()["memcpy " + std::to_string(state.range(0)) + "x" + std::to_string(state.range(1))];
    for (auto _ : state) {
        const double started = threadSeconds();
        std::memcpy(target.data(), f.pixels.data(), f.pixels.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        const double seconds = threadSeconds() - started;
        state.SetIterationTime(seconds);
        s.ms.push_back(seconds * 1000);
    }
}

// An engine holding a 1280 x 30000 output.
const ProvenEngine& tallEngine() {
    static std::optional<ProvenEngine> engine;
    if (!engine) {
        FrameSynthesizer synth(styleFor(1280, 900, 30000 - 900 / 14 - 900 / 28));
        engine.emplace(std::nullopt, 1.0);
        std::int64_t i = 0;
        for (std::int64_t o = 0;; o += 360, ++i) {
            const std::int64_t offset = std::min(o, synth.maxOffset());
            engine->add(synth.frame(offset, i), cliHints());
            if (offset == synth.maxOffset()) break;
        }
        engine->noteFinalFrame(synth.frame(synth.maxOffset(), i));
    }
    return *engine;
}

std::vector<std::uint8_t> libpngDefault(const platform::RgbaImage& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    pi.width = static_cast<png_uint_32>(img.width);
    pi.height = static_cast<png_uint_32>(img.height);
    pi.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::size_t i = 0, j = 0; i < img.pixels.size(); i += 4, j += 3) {
        rgb[j] = img.pixels[i];
        rgb[j + 1] = img.pixels[i + 1];
        rgb[j + 2] = img.pixels[i + 2];
    }
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&pi, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&pi, out.data(), &size, 0, rgb.data(), 0, nullptr);
    out.resize(size);
    return out;
}

void BM_FinishAndPng(benchmark::State& state) {
    const ProvenEngine& engine = tallEngine();
    Samples& s = samples()["finish+png 1280x30000"];
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> png = engine.finishedPNG();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        s.ms.push_back(seconds * 1000);
        s.bytes = static_cast<double>(png.size());
    }
    state.counters["file_bytes"] = s.bytes;
}

void BM_LibpngDefault(benchmark::State& state) {
    static const platform::RgbaImage image = tallEngine().finish();
    Samples& s = samples()["libpng 1280x30000"];
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> png = libpngDefault(image);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        s.ms.push_back(seconds * 1000);
        s.bytes = static_cast<double>(png.size());
    }
    state.counters["file_bytes"] = s.bytes;
}

} // namespace

BENCHMARK(BM_ProvenEngineAdd)->Args({1280, 900})->Args({2560, 1800})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Memcpy)->Args({1280, 900})->Args({2560, 1800})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinishAndPng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpngDefault)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& s = samples();
    std::printf("\nScrolling engine ratios (medians of this run; add and memcpy in thread CPU time, PNG in wall time):\n");
    for (auto [size, goal] : {std::pair{"1280x900", 15.0}, std::pair{"2560x1800", 40.0}}) {
        auto add = s.find(std::string("add ") + size), copy = s.find(std::string("memcpy ") + size);
        auto wall = s.find(std::string("add wall ") + size);
        if (add == s.end() || copy == s.end() || wall == s.end()) continue;
        const double a = add->second.median(), m = copy->second.median();
        std::printf("  ProvenEngine.add %s: %.2f ms CPU (%.2f ms wall) median = %.0fx memcpy of the frame (%.3f ms)  [goal <= %.0f ms: %s]\n",
                    size, a, wall->second.median(), m > 0 ? a / m : 0, m, goal, a <= goal ? "met" : "MISSED");
    }
    auto ours = s.find("finish+png 1280x30000"), lib = s.find("libpng 1280x30000");
    if (ours != s.end() && lib != s.end()) {
        const double a = ours->second.median(), b = lib->second.median();
        const double speed = a > 0 ? b / a : 0, size = lib->second.bytes > 0 ? ours->second.bytes / lib->second.bytes : 0;
        std::printf("  finish+PNG 1280x30000: %.1f ms vs libpng default %.1f ms = %.1fx faster%s\n", a, b, speed,
                    speed >= 3 ? "  [goal >= 3x: met]" : "  [goal >= 3x: MISSED]");
        std::printf("  file size: %.0f bytes vs %.0f bytes = %.2fx%s\n", ours->second.bytes, lib->second.bytes, size,
                    size <= 1.25 ? "  [goal <= 1.25x: met]" : "  [goal <= 1.25x: MISSED]");
    }
    return 0;
}
