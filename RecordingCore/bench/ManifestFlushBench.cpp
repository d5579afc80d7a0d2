// One manifest flush of a long recording (300 s, 1,500 words, 300 context samples, 50 annotations):
// building, encoding and atomically writing the file, beside nlohmann/json's dump(2) of the same
// document followed by the same atomic write. The ratios at the end compare the two in this run.
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/recordingcore/RecordingManifestWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

using namespace quillora::recordingcore;
namespace fs = std::filesystem;

namespace {

// Returns the same path on each call in one process, since only the process id varies it. The two
// file-writing benchmarks can share it because they run one after the other and each deletes it at
// the end. They remove folder.parent_path(), the level carrying the process id, so nothing stays
// behind in the cache folder.
fs::path scratchFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const fs::path base = cache ? fs::path(cache) : fs::temp_directory_path();
    const fs::path folder = base / ("quillora-manifest-bench-" + std::to_string(::getpid())) / "Quillora Recording Bench";
    fs::create_directories(folder);
    return folder;
}

// Builds the same recording on each call, with no random input, so all four benchmarks work on
// equal content. The start time is dereferenced unchecked, so the literal must stay parseable.
std::unique_ptr<RecordingManifestWriter> longRecording(const fs::path& folder) {
    const auto start = *parseISO8601("2026-12-12T21:30:00Z");
    auto writer = std::make_unique<RecordingManifestWriter>(folder, start, VideoBackdrop{});
    writer->duration = 300;
    // A word every 0.2 s fills the 300 s exactly: the last, i = 1499, runs from 299.8 to 299.95.
    for (int i = 0; i < 1500; ++i) {
        const double t = i * 0.2;
        writer->transcriptSegments.push_back({"word" + std::to_string(i % 97), t, t + 0.15});
    }
    // One sample a second, with the app switching every 20 and the title every 10. Only Browser
    // samples get a URL: i = 25 gives page/2, i = 5 none.
    for (int i = 0; i < 300; ++i) {
        ContextSnapshot s{double(i), i % 40 < 20 ? "Editor" : "Browser", "Window title " + std::to_string(i / 10),
                          std::nullopt, std::nullopt};
        if (s.appName == "Browser")
            s.browserURL = "https://example.com/page/" + std::to_string(i / 10);
        s.focusedElement = "button Save";
        writer->axSnapshots.push_back(s);
    }
    // Spread over the recording: the first stroke is at 5.0 s, the last at 5.0 + 49 × 5.7 = 284.3
    // s.
    for (int i = 0; i < 50; ++i) {
        RecordingAnnotationOverlay::Stroke stroke;
        stroke.tool = RecordingAnnotationOverlay::Tool(i % 3);
        for (int p = 0; p < 40; ++p)
            stroke.points.push_back({100.0 + p * 3.3, 200.0 + (p % 7) * 5.1});
        writer->addAnnotation(stroke, 5.0 + i * 5.7);
    }
    writer->pausePeriods = {{start + std::chrono::seconds(100), start + std::chrono::seconds(110)}};
    // A fixed clock, so the benchmarks that pass writer->clock() to encodedManifest ask for the
    // same moment in each iteration.
    writer->clock = [start] { return start + std::chrono::seconds(320); };
    return writer;
}

void BM_ManifestFlush(benchmark::State& state) {
    const fs::path folder = scratchFolder();
    auto writer = longRecording(folder);
    // Only the loop body is timed; building the recording, reading the file size and deleting the
    // folder stay outside it.
    for (auto _ : state)
        if (!writer->flush())
            state.SkipWithError("flush failed");
    state.counters["file_bytes"] = double(fs::file_size(writer->manifestURL));
    fs::remove_all(folder.parent_path());
}

void BM_NlohmannDumpAndWrite(benchmark::State& state) {
    const fs::path folder = scratchFolder();
    auto writer = longRecording(folder);
    // Parsing the writer's own output gives the baseline the same document. It happens before the
    // loop, so only dump and the write count.
    const nlohmann::json document = nlohmann::json::parse(writer->encodedManifest(writer->clock()));
    for (auto _ : state) {
        const std::string text = document.dump(2);
        writeRecordingFile(writer->manifestURL, text);
    }
    state.counters["file_bytes"] = double(fs::file_size(writer->manifestURL));
    fs::remove_all(folder.parent_path());
}

// The encoding alone, without the file write that dominates both runs above.
void BM_ManifestEncodeOnly(benchmark::State& state) {
    // This benchmark never flushes, so it takes a made-up path and needs no scratch folder or
    // clean-up.
    auto writer = longRecording("/nonexistent/Quillora Recording Bench");
    // DoNotOptimize keeps the compiler from dropping the encoding, whose result is otherwise
    // unused.
    for (auto _ : state)
        benchmark::DoNotOptimize(writer->encodedManifest(writer->clock()));
}

void BM_NlohmannDumpOnly(benchmark::State& state) {
    auto writer = longRecording("/nonexistent/Quillora Recording Bench");
    const nlohmann::json document = nlohmann::json::parse(writer->encodedManifest(writer->clock()));
    for (auto _ : state)
        benchmark::DoNotOptimize(document.dump(2));
}

// Keeps each run's mean times so the comparison can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::pair<double, double>> times; // name -> (wall ms, cpu ms)
    // Still prints the usual table first. Aggregate rows such as mean or median are passed over,
    // and with repetitions the last one overwrites those before it. The key is the bare function
    // name, without the min_time suffix the library adds to the full name, so main can look it up
    // directly.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
};

} // namespace

// The times RatioReporter stores come in the unit set here, so all four need kMillisecond for the
// "ms" labels in main to hold.
BENCHMARK(BM_ManifestFlush)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_NlohmannDumpAndWrite)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ManifestEncodeOnly)->Unit(benchmark::kMillisecond)->MinTime(0.3);
BENCHMARK(BM_NlohmannDumpOnly)->Unit(benchmark::kMillisecond)->MinTime(0.3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must run after RunSpecifiedBenchmarks, which fills reporter.times. With 2 ms against 4 ms it
    // prints 0.50.
    auto ratio = [&](const char* ours, const char* baseline) {
        // A benchmark left out by a command-line filter has no entry, and its pair is then skipped
        // without a message.
        const auto a = reporter.times.find(ours), b = reporter.times.find(baseline);
        if (a == reporter.times.end() || b == reporter.times.end())
            return;
        std::printf("%s / %s: wall %.3f ms / %.3f ms = %.2f, cpu %.3f ms / %.3f ms = %.2f\n", ours, baseline,
                    a->second.first, b->second.first, a->second.first / b->second.first, a->second.second,
                    b->second.second, a->second.second / b->second.second);
    };
    // The goal is only printed, not checked: the exit code is 0 whatever the ratios are.
    std::printf("\nRatios (below 1: faster than the baseline). Goal: flush no slower than the baseline, under 5 ms.\n");
    ratio("BM_ManifestFlush", "BM_NlohmannDumpAndWrite");
    ratio("BM_ManifestEncodeOnly", "BM_NlohmannDumpOnly");
    benchmark::Shutdown();
    return 0;
}
