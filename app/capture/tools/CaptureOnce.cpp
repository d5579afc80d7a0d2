// quillora-capture-once FILE.png: one full-screen capture of the display under the pointer, encoded
// and written the way the app saves a capture (same grab, same encoder, same atomic private write).
// Used by the benchmark that compares the capture path with other screenshot tools as whole
// processes, so it stays free of the GUI toolkit's start-up cost.
// quillora-capture-once --repeat N FILE.png: the same N times in one process, printing the median
// wall and CPU milliseconds of one capture ("floor wall_ms=… cpu_ms=…"): the least any program on
// this machine pays for a capture, without a process start.
// quillora-capture-once --trace FILE.png: one capture as the first form, then one line saying where
// its wall time went (start, display look-up, grab, colour count, strips, assembly, write) and how
// often the process waited (context switches).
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
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Where one capture's wall time went, for --trace.
struct Trace {
    Clock::time_point begin, displaysFound, grabbed, encoded, written;
    quillora::platform::PngEncodeReport report;
};

void captureTo(const char* file, bool keep, Trace* trace = nullptr) {
    if (trace) trace->begin = Clock::now();
    auto grab = quillora::capture::grabDisplayUnderPointer([trace] {
        if (trace) trace->displaysFound = Clock::now();
    });
    if (trace) trace->grabbed = Clock::now();
    // The app's capture encode; repeated captures keep the encoder's scratch between them, as
    // the resident app does. A single capture reads a grab segment that is new to this process:
    // its pages are mapped in one call per strip.
    auto png = quillora::platform::encodePng(
        grab->view(), {.effort = quillora::platform::PngEffort::quick, .keepScratch = keep, .mapSourceAtOnce = !keep},
        trace ? &trace->report : nullptr);
    if (trace) trace->encoded = Clock::now();
    quillora::platform::writeFileAtomically(file, std::as_bytes(std::span(png.data(), png.size())));
    if (trace) trace->written = Clock::now();
}

// The time from the process's start (as the kernel noted it) to now, in milliseconds; -1 when the
// start time cannot be read. The kernel's start time counts in clock ticks (10 ms here), so the
// launcher's own time of the start, when it passes one, is used instead.
double msSinceStart() {
    if (const char* t0 = std::getenv("QUILLORA_TRACE_START_NS")) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec * 1e9 + now.tv_nsec - std::atof(t0)) / 1e6;
    }
    return -1;
}

// One line of key=value fields: the phases in milliseconds and this process's context switches
// so far (voluntary: it waited; involuntary: it was made to wait for a core).
void printTrace(const Trace& t, double startMs) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("trace start_ms=%.1f displays_ms=%.1f grab_ms=%.1f palette_ms=%.1f strips_ms=%.1f assemble_ms=%.1f "
                "write_ms=%.1f workers=%u colours=%d voluntary_switches=%ld involuntary_switches=%ld\n",
                startMs, msBetween(t.begin, t.displaysFound), msBetween(t.displaysFound, t.grabbed), t.report.paletteMs,
                t.report.stripsMs, t.report.assembleMs, msBetween(t.encoded, t.written), t.report.workers,
                t.report.colours, usage.ru_nvcsw, usage.ru_nivcsw);
    std::fflush(stdout);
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
    const double startMs = msSinceStart();
    int repeat = 0;
    if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0) repeat = std::atoi(argv[2]);
    const bool traced = argc == 3 && std::strcmp(argv[1], "--trace") == 0;
    if (!(argc == 2 || traced || (argc == 4 && repeat > 0))) {
        std::fprintf(stderr, "usage: quillora-capture-once [--repeat N | --trace] FILE.png\n");
        return 2;
    }
    try {
        if (traced) {
            Trace trace;
            captureTo(argv[2], false, &trace);
            printTrace(trace, startMs);
            return 0;
        }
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
