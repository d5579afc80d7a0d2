// quillora-capture-once FILE.png: one full-screen capture of the display under the pointer, encoded
// and written the way the app saves a capture (same grab, same encoder, same atomic private write).
// Used by the benchmark that compares the capture path with other screenshot tools as whole
// processes, so it stays free of the GUI toolkit's start-up cost.
// quillora-capture-once --repeat N FILE.png: the same N times in one process, printing the median
// wall and CPU milliseconds of one capture ("floor wall_ms=… cpu_ms=…"): the least any program on
// this machine pays for a capture, without a process start.
#include "quillora/capture/DisplayGrab.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/resource.h>
#include <vector>

namespace {

void captureTo(const char* file, bool keep) {
    auto grab = quillora::capture::grabDisplayUnderPointer();
    // The app's capture encode; repeated captures keep the encoder's scratch between them, as
    // the resident app does. A single capture reads a grab segment that is new to this process:
    // its pages are mapped in one call per strip.
    auto png = quillora::platform::encodePng(
        grab->view(), {.effort = quillora::platform::PngEffort::quick, .keepScratch = keep, .mapSourceAtOnce = !keep});
    quillora::platform::writeFileAtomically(file, std::as_bytes(std::span(png.data(), png.size())));
}

double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 0;
    if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) repeat = std::atoi(argv[2]);
    if (!(argc == 2 || (argc == 4 && repeat > 0))) {
        std::fprintf(stderr, "usage: quillora-capture-once [--repeat N] FILE.png\n");
        return 2;
    }
    try {
        if (repeat == 0) {
            captureTo(argv[1], false);
            return 0;
        }
        std::vector<double> wall, cpu;
        for (int i = 0; i < repeat; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = cpuMs();
            captureTo(argv[3], true);
            cpu.push_back(cpuMs() - cpuStart);
            wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("floor wall_ms=%.1f cpu_ms=%.1f\n", median(wall), median(cpu));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
