#include "quillora/export/RecordingExporter.h"

#include "quillora/export/ZoomCompositor.h"
#include "quillora/media/MovieEditing.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/RecordingEncoderSettings.h"
#include "quillora/recordingcore/ZoomState.h"

#include <cerrno>
#include <exception>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::exporting {

using namespace recordingcore;

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "exporter");
    return log;
}

// The hybrid way (zoomed stretches rendered, the rest copied) has a log category of its own.
const platform::Logger& hybridLogger() {
    static const platform::Logger log("com.quillora.recording", "hybrid-exporter");
    return log;
}

// The wording of a failure by the way it took: a full render names the side that failed, reading
// the source or writing the new file; the hybrid way names its joining pass. The system's error
// beneath stays with the failure whatever the wording.
enum class Stage { readerSetup, writerSetup, rendering, hybridAssembly };

// Whether a failure of the media layer that names no side came from reading the source: its own
// texts for that side are the opening, reading, seeking and decoding of the movie.
bool readingFailure(const std::string& what) {
    for (const char* reading : {"cannot open the movie", "cannot read the movie", "cannot seek in the movie",
                                "cannot decode the video", "cannot open the video decoder", "no decoder for the video stream",
                                "the movie has no video", "cannot convert a frame", "cannot convert the sound"})
        if (what.rfind(reading, 0) == 0) return true;
    return false;
}

std::string worded(Stage stage, const std::string& what) {
    switch (stage) {
    case Stage::readerSetup: return "Reader setup failed: " + what;
    case Stage::writerSetup: return "Writer setup failed: " + what;
    case Stage::rendering: return (readingFailure(what) ? "Reader failed: " : "Writer failed: ") + (what.empty() ? "unknown" : what);
    case Stage::hybridAssembly: return "Final passthrough assembly failed: " + what;
    }
    return what;
}

std::string describe(ExportError::Kind kind, const std::string& underlying) {
    switch (kind) {
    case ExportError::Kind::exportFailed: return "Export failed: " + underlying;
    case ExportError::Kind::missingVideoTrack: return "Source recording has no video track.";
    case ExportError::Kind::exportSetupFailed: return "Could not configure exporter.";
    case ExportError::Kind::destinationIsSource: return "Export failed: the destination is the source recording itself.";
    }
    return underlying;
}

// Throws the export's failure; with the system's error beneath it when there is one.
[[noreturn]] void fail(const std::string& underlying, std::error_code code) {
    if (!code) throw ExportError(ExportError::Kind::exportFailed, underlying);
    try {
        throw std::system_error(code, underlying);
    } catch (const std::system_error&) {
        std::throw_with_nested(ExportError(ExportError::Kind::exportFailed, underlying, code));
    }
}

std::error_code errnoCode(int error) { return std::error_code(error, std::generic_category()); }

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A new, empty, private file beside `destination` for the render; renamed over it on success.
std::filesystem::path reserveSibling(const std::filesystem::path& destination) {
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / ("." + destination.filename().string() + ".partial-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        const int error = errno;
        fail("cannot write beside " + destination.filename().string() + ": " + std::strerror(error), errnoCode(error));
    }
    // mkstemp makes the file private; the export gets the permissions a newly created file has.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return pattern;
}

void syncFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        fail(std::string("cannot complete the file: ") + std::strerror(error), errnoCode(error));
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) fail(std::string("cannot complete the file: ") + std::strerror(error), errnoCode(error));
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::fsync(fd), ::close(fd);
}

media::EncoderOptions encoderOptions(int width, int height, int fps) {
    const auto video = RecordingEncoderSettings::video(width, height, fps, RecordingEncoderSettings::Mode::offlineExport);
    const auto x265 = RecordingEncoderSettings::x265Options(video);
    return {x265.preset, x265.crf, x265.params};
}

double joinedDuration(const std::vector<KeptRange>& ranges) {
    double total = 0;
    for (const auto& [s, e] : ranges)
        if (e > s) total += e - s;
    return total;
}

} // namespace

std::string renderFailureText(const media::MediaError& error) {
    const std::string what = error.what();
    const std::string told = what.empty() ? "unknown" : what;
    switch (error.side()) {
    case media::MediaError::Side::readerSetup: return "Reader setup failed: " + told;
    case media::MediaError::Side::writerSetup: return "Writer setup failed: " + told;
    case media::MediaError::Side::reader: return "Reader failed: " + told;
    case media::MediaError::Side::writer: return "Writer failed: " + told;
    case media::MediaError::Side::unknown: break;
    }
    return worded(Stage::rendering, what);
}

ExportError::ExportError(Kind kind, const std::string& underlying, std::error_code code)
    : std::runtime_error(describe(kind, underlying)), kind_(kind), code_(code) {}

const char* toString(ExportOutcome outcome) {
    switch (outcome) {
    case ExportOutcome::none: return "none";
    case ExportOutcome::passthrough: return "passthrough";
    case ExportOutcome::hybrid: return "hybrid";
    case ExportOutcome::reencoded: return "reencoded";
    }
    return "none";
}

ExportOutcome plannedOutcome(const ExportPlan& plan) {
    if (!plan.needsProcessing()) return ExportOutcome::none;
    if (plan.speedMultiplier != 1 || plan.backdrop) return ExportOutcome::reencoded;
    return plan.applyZoom ? ExportOutcome::hybrid : ExportOutcome::passthrough;
}

ExportResult RecordingExporter::exportRecording(const ExportRequest& request) {
    const auto& plan = request.plan;
    const auto& manifest = request.manifest;
    ExportResult result;
    result.outcome = plannedOutcome(plan);

    if (result.outcome == ExportOutcome::none) {
        result.output = request.source;
        result.keptRanges = {{0, manifest.duration}};
        try {
            const auto facts = media::probeMovie(request.source);
            result.fps = facts.fps();
            result.width = facts.width;
            result.height = facts.height;
        } catch (const media::MediaError&) {
        }
        return result;
    }

    if (sameFile(request.source, request.destination) ||
        std::filesystem::weakly_canonical(request.source) == std::filesystem::weakly_canonical(request.destination))
        throw ExportError(ExportError::Kind::destinationIsSource, {});
    const bool rendersAll = result.outcome == ExportOutcome::reencoded;
    media::MovieFacts facts;
    try {
        facts = media::probeMovie(request.source);
    } catch (const media::MediaError& e) {
        fail(rendersAll ? worded(Stage::readerSetup, e.what()) : e.what(), e.code());
    }
    // Checked here for every way, before any render is set up, so no render meets a timeline
    // without pictures.
    if (!facts.hasVideo) throw ExportError(ExportError::Kind::missingVideoTrack, {});

    const auto ranges = keptRanges(manifest, plan);
    result.keptRanges = ranges;
    result.output = request.destination;
    const auto zoomEdits = manifest.zoomEdits.value_or(std::vector<ZoomSegment>{});

    media::AudioPlan audio;
    audio.keep = !plan.dropAudio;
    audio.ranges = ranges;
    audio.tempo = plan.speedMultiplier;
    const std::atomic<bool>* cancelFlag = request.cancelled;
    std::function<bool()> cancelled = [cancelFlag] { return cancelFlag && cancelFlag->load(); };

    std::filesystem::path temporary;
    try {
        temporary = reserveSibling(request.destination);
    } catch (const ExportError& e) {
        if (!rendersAll) throw;
        // The new file cannot even be begun: the render's writer could not be set up.
        std::string what = e.what();
        what.erase(0, std::string_view("Export failed: ").size());
        fail(worded(Stage::writerSetup, what), e.code());
    }
    // Which pass a media failure comes from, for its wording.
    Stage stage = Stage::rendering;
    std::size_t sliceCount = 0, renderedSlices = 0;
    try {
        // A full render of the joined timeline: speed, backdrop, and the fallback of a source whose
        // frames cannot be copied beside ours.
        auto renderAll = [&](bool withZoom, double speed) {
            const int fps = RecordingBitrate::frameRate(float(facts.fps()));
            int width = facts.width & ~1, height = facts.height & ~1;
            if (plan.backdrop) {
                const auto layout = plan.backdrop->layout(facts.width, facts.height);
                width = int(layout.outputWidth), height = int(layout.outputHeight);
            }
            ZoomCompositor::RenderSpec spec;
            if (withZoom) spec.segments = zoomEdits;
            spec.timeMap = TimeMap(ranges, speed);
            spec.renderWidth = width;
            spec.renderHeight = height;
            spec.backdrop = plan.backdrop;
            auto compositor = std::make_shared<ZoomCompositor>(spec);
            media::RenderOptions options;
            options.source = request.source;
            options.destination = temporary;
            options.width = width;
            options.height = height;
            options.fps = fps;
            const double outputSeconds = joinedDuration(ranges) / speed;
            options.frameCount = static_cast<long long>(std::ceil(outputSeconds * fps - 1e-6));
            const TimeMap map = spec.timeMap;
            options.sourceTime = [map](double t) { return map.sourceTime(t); };
            const bool plain = !withZoom && !plan.backdrop && width == facts.width && height == facts.height;
            if (!plain)
                options.compose = [compositor](const media::YuvPicture& s, media::YuvPicture& o, double t) {
                    compositor->compose(s, o, t);
                };
            options.audio = audio;
            options.audio.tempo = speed;
            options.encoder = encoderOptions(width, height, fps);
            options.threads = request.threads;
            options.cancelled = cancelled;
            const auto r = media::renderMovie(options);
            result.fps = fps;
            result.width = width;
            result.height = height;
            result.copiedFrames = 0;
            result.encodedFrames = r.framesEncoded;
        };

        if (result.outcome == ExportOutcome::reencoded) {
            renderAll(plan.applyZoom, plan.speedMultiplier);
        } else {
            media::SmartCutOptions options;
            options.source = request.source;
            options.destination = temporary;
            options.audio = audio;
            options.audio.tempo = 1;
            // The rendered stretches keep the source's frame rate: they are joined with the copied
            // stretches into one stream, which has one frame rate (and one pass needs no folder of
            // re-encoded pieces to join afterwards).
            options.encoder = encoderOptions(facts.width, facts.height, int(std::lround(facts.fps())));
            options.threads = request.threads;
            options.cancelled = cancelled;
            double at = 0;
            if (result.outcome == ExportOutcome::passthrough) {
                for (const auto& [s, e] : ranges) {
                    options.pieces.push_back({s, e, at, {}});
                    at += e - s;
                }
            } else {
                const auto slices = HybridExportSlicer::slices(ranges, zoomEdits);
                if (slices.empty()) throw ExportError(ExportError::Kind::exportFailed, "Hybrid exporter received no slices to render.");
                // One pass copies the stretches without zoom and renders the zoomed ones into the
                // joined file: a failure in it is the join's.
                stage = Stage::hybridAssembly;
                sliceCount = slices.size();
                for (const auto& slice : slices) {
                    media::EditPiece piece{slice.start, slice.end, at, {}};
                    if (slice.kind == HybridExportSlicer::Slice::Kind::reencode) {
                        ++renderedSlices;
                        const auto segments = slice.zoomSegments;
                        piece.render = [segments](const media::YuvPicture& s, media::YuvPicture& o, double t) {
                            ZoomCompositor::zoom(s, o, ZoomState::evaluate(segments, t));
                        };
                    }
                    options.pieces.push_back(std::move(piece));
                    at += slice.end - slice.start;
                }
            }
            try {
                const auto r = media::smartCut(options);
                result.fps = r.fpsDen > 0 ? double(r.fpsNum) / r.fpsDen : facts.fps();
                result.width = r.width;
                result.height = r.height;
                result.copiedFrames = r.framesCopied;
                result.encodedFrames = r.framesEncoded;
            } catch (const media::ParameterSetMismatch& e) {
                // Frames of another encoder cannot share the track: everything is rendered anew.
                logger().notice(std::string("Smart cut not possible, rendering every frame: ") + e.what());
                stage = Stage::rendering;
                sliceCount = 0; // no join was made: the hybrid way did not complete
                renderAll(plan.applyZoom, 1);
            }
        }
        syncFile(temporary);
        std::error_code ec;
        std::filesystem::rename(temporary, request.destination, ec);
        if (ec) fail("cannot replace " + request.destination.filename().string() + ": " + ec.message(), ec);
        syncFolder(request.destination.parent_path());
    } catch (const ExportError&) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    } catch (const media::MediaError& e) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        // A cancelled export is no failure of either side.
        if (std::string_view(e.what()) == "cancelled") fail(e.what(), e.code());
        const std::string what = result.outcome == ExportOutcome::passthrough ? std::string(e.what())
                                 : stage == Stage::rendering                  ? renderFailureText(e)
                                                                              : worded(stage, e.what());
        fail(what, e.code());
    } catch (const std::system_error& e) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        fail(e.what(), e.code());
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw ExportError(ExportError::Kind::exportFailed, e.what());
    }
    if (result.outcome == ExportOutcome::hybrid && sliceCount > 0)
        hybridLogger().info("Hybrid export complete → " + platform::Logger::redact({request.destination.filename().string()}) +
                            " (slices: " + std::to_string(sliceCount) + ", reencodes: " + std::to_string(renderedSlices) + ")");
    logger().info(std::string("Export complete (") + toString(result.outcome) + ") → " +
                  platform::Logger::redact({request.destination.filename().string()}));
    return result;
}

} // namespace quillora::exporting
