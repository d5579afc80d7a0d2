// quillora-record: runs the recording engine from the command line. Prewarms on a display or a
// window, commits, pauses and stops on a schedule (or at SIGINT), then writes the thumbnails, the
// poster and the waveform peaks and prints one JSON summary.
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/recording/RecordingPoster.h"
#include "quillora/recording/ScreenRecorder.h"
#include "quillora/recordingcore/SmartPosterSelector.h"
#include "quillora/recordingcore/ThumbnailTimelineCapture.h"
#include "quillora/recordingcore/WaveformPeaks.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quillora;
using recording::ScreenRecorder;

namespace {

const char* kUsage =
    "Usage: quillora-record [--point X,Y | --window ID] [--fps 30|60] [--prewarm S] --duration S\n"
    "                       [--pause AT:LEN]... [--no-mic] [--no-system-audio] --root DIR\n"
    "\n"
    "Records a display (the one under the point, default: under the pointer) or one window (its\n"
    "client window id, decimal or 0x hex, followed as it moves) with system sound and the\n"
    "microphone into a new recording folder in DIR.\n"
    "  --prewarm S      commit S seconds after launch (default 3)\n"
    "  --duration S     stop S seconds after the commit (or at SIGINT)\n"
    "  --pause AT:LEN   pause AT seconds after the commit for LEN seconds (repeatable)\n"
    "Prints one JSON object. Exit status: 0 written, 1 capture error, 2 usage.\n";

struct Arguments {
    std::optional<platform::x11::Point> point;
    unsigned window = 0;
    int fps = 30;
    double prewarm = 3;
    std::optional<double> duration;
    std::vector<std::pair<double, double>> pauses;
    bool microphone = true;
    bool systemAudio = true;
    std::string root;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double parseSeconds(const std::string& text, const char* option) {
    try {
        size_t used = 0;
        double v = std::stod(text, &used);
        if (used != text.size() || !(v >= 0) || v > 86400) throw 0;
        return v;
    } catch (...) {
        throw UsageError(std::string(option) + " needs a number of seconds");
    }
}

Arguments parse(int argc, char** argv) {
    Arguments a;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--point") {
            const std::string v = value(i);
            int x = 0, y = 0;
            char extra = 0;
            if (std::sscanf(v.c_str(), "%d,%d%c", &x, &y, &extra) != 2) throw UsageError("--point needs X,Y");
            a.point = platform::x11::Point{x, y};
        } else if (arg == "--window") {
            const std::string v = value(i);
            errno = 0;
            char* end = nullptr;
            const unsigned long id = std::strtoul(v.c_str(), &end, 0);
            if (v.empty() || *end || errno || id == 0 || id > 0xffffffffUL) throw UsageError("--window needs a window id");
            a.window = static_cast<unsigned>(id);
        } else if (arg == "--fps") {
            const std::string v = value(i);
            if (v != "30" && v != "60") throw UsageError("--fps is 30 or 60");
            a.fps = std::stoi(v);
        } else if (arg == "--prewarm") {
            a.prewarm = parseSeconds(value(i), "--prewarm");
        } else if (arg == "--duration") {
            a.duration = parseSeconds(value(i), "--duration");
        } else if (arg == "--pause") {
            const std::string v = value(i);
            const auto colon = v.find(':');
            if (colon == std::string::npos) throw UsageError("--pause needs AT:LEN");
            a.pauses.emplace_back(parseSeconds(v.substr(0, colon), "--pause"), parseSeconds(v.substr(colon + 1), "--pause"));
        } else if (arg == "--no-mic") {
            a.microphone = false;
        } else if (arg == "--no-system-audio") {
            a.systemAudio = false;
        } else if (arg == "--root") {
            a.root = value(i);
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (!a.duration) throw UsageError("--duration is required");
    if (a.root.empty()) throw UsageError("--root is required");
    if (a.point && a.window) throw UsageError("--point and --window exclude each other");
    return a;
}

// Waits until `deadline` (monotonic ns) or a stop signal; true when a signal came.
bool waitForSignal(const sigset_t& stopSignals, std::int64_t deadline, const std::atomic<bool>& streamEnded) {
    while (true) {
        if (streamEnded) return true;
        const std::int64_t now = platform::x11::monotonicNanoseconds();
        if (now >= deadline) return false;
        const std::int64_t slice = std::min<std::int64_t>(deadline - now, 50'000'000);
        timespec timeout{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
        if (sigtimedwait(&stopSignals, nullptr, &timeout) > 0) return true;
    }
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << kUsage;
            return 0;
        }
    Arguments args;
    try {
        args = parse(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "quillora-record: " << e.what() << "\n" << kUsage;
        return 2;
    }
    const std::int64_t launch = platform::x11::monotonicNanoseconds();

    // SIGINT and SIGTERM are taken by the main thread only: blocked before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    std::atomic<bool> streamEnded{false};

    ScreenRecorder::Options options;
    options.recordingsRoot = args.root;
    options.recordAt60fps = [fps = args.fps] { return fps == 60; };
    options.includeSystemAudio = args.systemAudio;
    ScreenRecorder recorder(options);

    std::shared_ptr<recordingcore::ThumbnailTimelineCapture> thumbnails;
    std::shared_ptr<recordingcore::SmartPosterSelector> posterSelector;
    std::mutex sidesMutex;
    recorder.onVideoFrame = [&](const platform::x11::CapturedFrame& frame) {
        std::shared_ptr<recordingcore::ThumbnailTimelineCapture> t;
        std::shared_ptr<recordingcore::SmartPosterSelector> p;
        {
            std::lock_guard lock(sidesMutex);
            t = thumbnails;
            p = posterSelector;
        }
        if (!t) return;
        const recordingcore::VideoSample sample{true, frame.owner, frame.data, frame.width, frame.height, frame.stride,
                                                frame.captureTime / 1e9};
        t->ingest(sample);
        p->ingest(sample);
    };
    recorder.onStreamEnded = [&] { streamEnded = true; };

    ScreenRecorder::PrewarmedSession session;
    ScreenRecorder::Target target;
    target.displayPoint = args.point;
    target.window = args.window;
    try {
        session = recorder.prewarm(args.microphone, target, {});
    } catch (const std::exception& e) {
        std::cerr << "quillora-record: " << e.what() << "\n";
        return 1;
    }

    const bool interruptedEarly = waitForSignal(stopSignals, launch + static_cast<std::int64_t>(args.prewarm * 1e9), streamEnded);
    if (interruptedEarly) {
        recorder.cancelPrewarm(session);
        std::cerr << "quillora-record: stopped before the recording began\n";
        return 1;
    }
    std::filesystem::path folder;
    try {
        {
            std::lock_guard lock(sidesMutex);
            thumbnails = std::make_shared<recordingcore::ThumbnailTimelineCapture>(session.folder);
            posterSelector = std::make_shared<recordingcore::SmartPosterSelector>();
        }
        folder = recorder.commit(session);
    } catch (const std::exception& e) {
        recorder.cancelPrewarm(session);
        std::cerr << "quillora-record: " << e.what() << "\n";
        return 1;
    }
    const std::int64_t commit = platform::x11::monotonicNanoseconds();

    // The schedule of pause toggles after the commit, then the stop.
    std::vector<std::int64_t> toggles;
    for (const auto& [at, length] : args.pauses) {
        toggles.push_back(commit + static_cast<std::int64_t>(at * 1e9));
        toggles.push_back(commit + static_cast<std::int64_t>((at + length) * 1e9));
    }
    std::sort(toggles.begin(), toggles.end());
    const std::int64_t stopAt = commit + static_cast<std::int64_t>(*args.duration * 1e9);
    for (std::int64_t toggle : toggles) {
        if (toggle >= stopAt) break;
        if (waitForSignal(stopSignals, toggle, streamEnded)) break;
        recorder.togglePause();
    }
    if (!streamEnded && platform::x11::monotonicNanoseconds() < stopAt) waitForSignal(stopSignals, stopAt, streamEnded);
    recorder.stop();
    const auto summary = recorder.summary();
    const auto periods = recorder.pausePeriods();
    {
        std::lock_guard lock(sidesMutex);
        // No frame arrives after stop: the side consumers can finish.
    }
    thumbnails->drain();

    const std::filesystem::path video = folder / "video.mp4";
    if (!summary.finishError.empty() || !summary.sessionStart) {
        std::cerr << "quillora-record: "
                  << (summary.finishError.empty() ? std::string("no frame was captured") : summary.finishError) << "\n";
        return 1;
    }
    const double sessionStartSeconds = *summary.sessionStart / 1e9;
    // The selector answers capture times; the movie starts at the first written frame.
    const auto chosen = posterSelector->selectPoster();
    const double posterTime = chosen ? std::max(0.0, *chosen - sessionStartSeconds) : 0.5;
    const std::filesystem::path poster = folder / "poster.jpg";
    const bool posterWritten = recording::makePosterFromVideo(video, posterTime, poster);

    std::optional<std::filesystem::path> peaksFile;
    if (!summary.audioTracks.empty()) {
        try {
            const auto peaks = recording::extractWaveformPeaks(video, 600);
            recordingcore::WaveformPeaksFile::writePeaksCache(peaks, folder / "waveform.peaks");
            peaksFile = folder / "waveform.peaks";
        } catch (const std::exception& e) {
            std::cerr << "quillora-record: no waveform peaks: " << e.what() << "\n";
        }
    }

    nlohmann::json out;
    out["folder"] = folder.string();
    out["video"] = video.string();
    out["width"] = summary.width;
    out["height"] = summary.height;
    out["fps"] = summary.fps;
    out["sessionStartNs"] = *summary.sessionStart;
    out["pausePeriods"] = nlohmann::json::array();
    for (const auto& p : periods) {
        nlohmann::json period;
        period["start"] = (p.monotonicStart - *summary.sessionStart) / 1e9;
        period["end"] = p.monotonicEnd ? nlohmann::json((*p.monotonicEnd - *summary.sessionStart) / 1e9) : nlohmann::json();
        out["pausePeriods"].push_back(period);
    }
    out["framesWritten"] = summary.framesWritten;
    out["framesDropped"] = summary.framesDropped;
    out["audioTracks"] = nlohmann::json::array();
    for (size_t i = 0; i < summary.audioTracks.size(); ++i)
        out["audioTracks"].push_back({{"index", static_cast<int>(i) + 1}, {"source", summary.audioTracks[i]}});
    out["poster"] = posterWritten ? nlohmann::json(poster.string()) : nlohmann::json();
    out["peaks"] = peaksFile ? nlohmann::json(peaksFile->string()) : nlohmann::json();
    std::cout << out.dump() << std::endl;
    return 0;
}
