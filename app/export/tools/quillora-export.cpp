// quillora-export: exports a recording with its saved edits from the command line, the same way
// the app does, and prints one JSON line describing the result. Also prints the ffmpeg options of
// the app's encoder settings, so files made by ffmpeg can be smart-cut like the app's own.
#include "quillora/export/RecordingExporter.h"
#include "quillora/media/MovieEditing.h"
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/HybridExportSlicer.h"
#include "quillora/recordingcore/RecordingEncoderSettings.h"
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace quillora;
using namespace quillora::recordingcore;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kUsage =
    "usage: quillora-export [--plan saved|optimised|original] [--speed X] [--skip-silences] [--no-trim] [--mute]\n"
    "                       [--no-zoom] [--backdrop none|JSON] [--threads N] [--dry-run] -o OUT.mp4 RECORDING\n"
    "       quillora-export --x265-params --size WxH --fps F [--live]\n"
    "RECORDING: a recording folder (video.mp4, manifest.json) or a descriptor STEM.recording.json.\n";

int usage(const std::string& problem) {
    std::cerr << "quillora-export: " << problem << "\n" << kUsage;
    return 2;
}

std::optional<double> number(const std::string& text) {
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(value)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// "59.94" as the exact rate players use (60000/1001); other rates as written.
std::string rateText(double fps, const std::string& written) {
    for (int base : {24, 30, 48, 60, 120})
        if (std::abs(fps - base * 1000.0 / 1001.0) < 0.006) return std::to_string(base * 1000) + "/1001";
    return written;
}

int printEncoderOptions(const std::vector<std::string>& args) {
    std::optional<int> width, height;
    std::optional<double> fps;
    std::string fpsText;
    bool live = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--x265-params") continue;
        if (a == "--live") {
            live = true;
        } else if (a == "--size" && i + 1 < args.size()) {
            const auto& v = args[++i];
            int w = 0, h = 0;
            char extra = 0;
            if (std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w <= 0 || h <= 0 || w % 2 || h % 2)
                return usage("--size needs an even WxH");
            width = w, height = h;
        } else if (a == "--fps" && i + 1 < args.size()) {
            fpsText = args[++i];
            fps = number(fpsText);
            if (!fps || *fps <= 0 || *fps > 1000) return usage("--fps needs a positive rate");
        } else {
            return usage("unexpected argument " + a);
        }
    }
    if (!width || !fps) return usage("--x265-params needs --size and --fps");
    const auto mode = live ? RecordingEncoderSettings::Mode::liveCapture : RecordingEncoderSettings::Mode::offlineExport;
    auto video = RecordingEncoderSettings::video(*width, *height, int(std::lround(*fps)), mode);
    // A fractional rate keeps a key frame every four seconds of its own frames.
    video.maxKeyFrameInterval = std::max(1L, std::lround(4 * *fps));
    const auto x265 = RecordingEncoderSettings::x265Options(video);
    const auto audio = RecordingEncoderSettings::audio();
    std::vector<std::string> options = {"-c:v", "libx265", "-preset", x265.preset, "-crf", std::to_string(x265.crf)};
    if (!x265.tune.empty()) options.insert(options.end(), {"-tune", x265.tune});
    options.insert(options.end(), {"-x265-params", x265.params, "-pix_fmt", "yuv420p", "-color_primaries", "bt709",
                                   "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv", "-tag:v", "hvc1",
                                   "-r", rateText(*fps, fpsText), "-c:a", "aac", "-b:a",
                                   std::to_string(audio.bitRate / 1000) + "k", "-ar", std::to_string(audio.sampleRate),
                                   "-ac", std::to_string(audio.channels)});
    for (size_t i = 0; i < options.size(); ++i) std::cout << (i ? " " : "") << options[i];
    std::cout << "\n";
    return 0;
}

struct Recording {
    std::filesystem::path movie;
    RecordingManifestReader::Manifest manifest;
};

std::optional<Recording> openRecording(const std::filesystem::path& path, std::string& problem) {
    std::error_code ec;
    Recording r;
    std::filesystem::path manifestFile;
    const std::string name = path.filename().string();
    const std::string suffix = ".recording.json";
    if (std::filesystem::is_directory(path, ec)) {
        manifestFile = path / "manifest.json";
        r.movie = path / "video.mp4";
    } else if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        manifestFile = path;
        r.movie = path.parent_path() / (name.substr(0, name.size() - suffix.size()) + ".mov");
    } else {
        problem = std::filesystem::exists(path, ec) ? "not a recording folder or descriptor: " + path.string()
                                                    : "no such recording: " + path.string();
        return std::nullopt;
    }
    if (!std::filesystem::exists(manifestFile, ec)) {
        problem = "no such recording: " + manifestFile.string();
        return std::nullopt;
    }
    const auto reader = RecordingManifestReader::read(manifestFile);
    if (!reader) {
        problem = "the manifest cannot be read: " + manifestFile.string();
        return std::nullopt;
    }
    r.manifest = reader->manifest();
    return r;
}

Json rangesJson(const std::vector<KeptRange>& ranges) {
    Json out = Json::array();
    for (const auto& [s, e] : ranges) out.push_back({s, e});
    return out;
}

} // namespace

int main(int argc, char** argv) {
    quillora::media::quietCodecLogs();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args)
        if (a == "--x265-params") return printEncoderOptions(args);
        else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        }

    std::string planName = "saved";
    std::optional<double> speed;
    bool skipSilences = false, noTrim = false, mute = false, noZoom = false, dryRun = false;
    std::optional<std::optional<VideoBackdrop>> backdrop;
    int threads = 0;
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> recordingPath;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--plan") {
            const auto v = value();
            if (!v || (*v != "saved" && *v != "optimised" && *v != "original")) return usage("--plan is saved, optimised or original");
            planName = *v;
        } else if (a == "--speed") {
            const auto v = value();
            speed = v ? number(*v) : std::nullopt;
            if (!speed || *speed < 0.5 || *speed > 4) return usage("--speed needs a number from 0.5 to 4");
        } else if (a == "--skip-silences") {
            skipSilences = true;
        } else if (a == "--no-trim") {
            noTrim = true;
        } else if (a == "--mute") {
            mute = true;
        } else if (a == "--no-zoom") {
            noZoom = true;
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "--backdrop") {
            const auto v = value();
            if (!v) return usage("--backdrop needs none or a JSON object");
            if (*v == "none") {
                backdrop = std::optional<VideoBackdrop>{};
            } else {
                const auto json = nlohmann::json::parse(*v, nullptr, false);
                const auto decoded = json.is_discarded() ? std::nullopt : decodeBackdrop(json);
                if (!decoded) return usage("--backdrop is not a backdrop object");
                backdrop = decoded;
            }
        } else if (a == "--threads") {
            const auto v = value();
            const auto n = v ? number(*v) : std::nullopt;
            if (!n || *n < 0 || *n > 256 || *n != std::floor(*n)) return usage("--threads needs a whole number");
            threads = int(*n);
        } else if (a == "-o") {
            const auto v = value();
            if (!v || v->empty()) return usage("-o needs a file");
            out = *v;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (!recordingPath) {
            recordingPath = a;
        } else {
            return usage("only one recording");
        }
    }
    if (!recordingPath) return usage("no recording given");
    if (!out && !dryRun) return usage("-o OUT.mp4 is required");
    std::string problem;
    const auto recording = openRecording(*recordingPath, problem);
    if (!recording) return usage(problem);

    ExportPlan plan = ExportPlan::fromManifest(recording->manifest);
    if (planName == "optimised") {
        plan.skipSilences = true;
    } else if (planName == "original") {
        plan.applyTrim = false;
        plan.skipSilences = false;
        plan.dropAudio = false;
        plan.backdrop.reset();
    }
    if (speed) plan.speedMultiplier = *speed;
    if (skipSilences) plan.skipSilences = true;
    if (noTrim) plan.applyTrim = false;
    if (mute) plan.dropAudio = true;
    if (noZoom) plan.applyZoom = false;
    if (backdrop) plan.backdrop = *backdrop;

    if (dryRun) {
        const auto ranges = keptRanges(recording->manifest, plan);
        const TimeMap map(ranges, plan.speedMultiplier);
        Json planJson = {{"applyTrim", plan.applyTrim}, {"skipSilences", plan.skipSilences}, {"dropAudio", plan.dropAudio},
                         {"speedMultiplier", plan.speedMultiplier}, {"applyZoom", plan.applyZoom}};
        if (plan.backdrop) {
            nlohmann::json b;
            to_json(b, *plan.backdrop);
            planJson["backdrop"] = Json::parse(b.dump());
        } else {
            planJson["backdrop"] = nullptr;
        }
        Json entries = Json::array();
        for (const auto& e : map.entries) entries.push_back({{"compositionStart", e.compositionStart}, {"sourceStart", e.sourceStart}, {"duration", e.duration}});
        Json slices = Json::array();
        if (exporting::plannedOutcome(plan) == exporting::ExportOutcome::hybrid)
            for (const auto& s : HybridExportSlicer::slices(ranges, recording->manifest.zoomEdits.value_or(std::vector<ZoomSegment>{}))) {
                Json ids = Json::array();
                for (const auto& z : s.zoomSegments) ids.push_back(uuidText(z.id));
                slices.push_back({{"kind", s.kind == HybridExportSlicer::Slice::Kind::passthrough ? "passthrough" : "reencode"},
                                  {"start", s.start}, {"end", s.end}, {"zoomSegments", ids}});
            }
        Json line = {{"outcome", exporting::toString(exporting::plannedOutcome(plan))}, {"plan", planJson},
                     {"keptRanges", rangesJson(ranges)}, {"timeMap", {{"speedMultiplier", map.speedMultiplier}, {"entries", entries}}},
                     {"slices", slices}};
        std::cout << line.dump() << "\n";
        return 0;
    }

    // The source itself as destination would destroy the recording.
    struct stat a {}, b {};
    if (::stat(recording->movie.c_str(), &a) == 0 && ::stat(out->c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return usage("-o names the source movie");

    exporting::ExportRequest request;
    request.source = recording->movie;
    request.manifest = recording->manifest;
    request.plan = plan;
    request.destination = *out;
    request.threads = threads;
    try {
        const auto result = exporting::RecordingExporter::exportRecording(request);
        Json line = {{"outcome", exporting::toString(result.outcome)}, {"output", result.output.string()},
                     {"keptRanges", rangesJson(result.keptRanges)}, {"fps", result.fps},
                     {"size", {result.width, result.height}}, {"copiedFrames", result.copiedFrames}};
        std::cout << line.dump() << "\n";
        return 0;
    } catch (const exporting::ExportError& e) {
        if (e.kind() == exporting::ExportError::Kind::destinationIsSource) return usage("-o names the source movie");
        std::cerr << "quillora-export: " << e.what() << "\n";
        return 1;
    }
}
