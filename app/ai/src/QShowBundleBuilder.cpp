/*
 * Writes a recording's bundle in two stages. The build call stores a first manifest, the script
 * and the events, then returns while a worker thread extracts frames and close-ups, renders
 * overlays and grids, and rewrites the manifest with the grid references. The returned task
 * connects both sides: the worker publishes one outcome through it, and the caller can wait for
 * that or cancel.
 */
#include "quillora/ai/QShowBundleBuilder.h"

#include "quillora/ai/QShowImages.h"
#include "quillora/media/MovieReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/recordingcore/RecordingJSON.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace quillora::ai {

namespace fs = std::filesystem;
using namespace recordingcore;

// The worker holds a raw pointer to this object, so it must be joined before the members go away.
// Dropping the last reference can therefore block, and must not happen on the worker thread, which
// would join itself.
QShowExtractionTask::~QShowExtractionTask() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

void QShowExtractionTask::finish(Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
    }
    done_.notify_all();
}

QShowExtractionTask::Outcome QShowExtractionTask::wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers an outcome set before this call. The outcome is copied, so several
    // callers can wait.
    done_.wait(lock, [this] { return outcome_.state != State::running; });
    return outcome_;
}

bool QShowExtractionTask::isDone() const {
    std::lock_guard lock(mutex_);
    return outcome_.state != State::running;
}

namespace {

// Holds its own copy of the input, because the worker outlives the build call and its arguments.
struct Job {
    QShowBundleInput input;
    QShowGridLayout layout;
    fs::path frames, grids, crops, events, manifest;
};

// Frames come first, since overlays and grids work from that folder. An error here fails the task,
// except in the close-ups, which are optional.
QShowFrameResult runExtraction(const Job& job, const std::atomic<bool>& cancelled) {
    const QShowFrameResult frames =
        extractQShowFrames(job.input.videoURL, job.frames, QShowFrameConfig{1440, 0.85f}, cancelled, job.input.onFrame);
    if (cancelled.load()) throw QShowCancelled();

    std::vector<QShowCropResult> crops;
    try {
        crops = extractQShowCrops(job.input.events.events, job.input.videoURL, job.crops, QShowCropConfig{}, cancelled);
    } catch (const std::exception&) {
        crops.clear(); // the bundle is finished without close-ups
    }
    // The catch above may have swallowed a cancel, so the flag is checked again.
    if (cancelled.load()) throw QShowCancelled();

    if (!crops.empty()) {
        // Works on a copy and replaces the events file written by build. Without crops that
        // earlier file stays as it is.
        QShowEvents withCrops = job.input.events;
        for (auto& e : withCrops.events)
            for (const auto& c : crops)
                if (c.eventID == e.id) e.cropFile = c.filename;
        writeRecordingFile(job.events, encodeQShowEvents(withCrops));
    }

    renderQShowOverlays(job.input.events.events, job.frames, 0.85f);
    if (cancelled.load()) throw QShowCancelled();

    // From here on the grids and the final manifest are written even if a cancel arrives.
    fs::create_directories(job.grids);
    std::vector<QShowManifest::GridReference> refs;
    for (auto& grid : renderQShowGrids(job.layout, job.frames, 0.85f)) {
        writeRecordingFile(job.grids / grid.filename,
                           std::string_view(reinterpret_cast<const char*>(grid.jpeg.data()), grid.jpeg.size()));
        // Paths are relative to the bundle folder. Tiles at 0, 5 and 10 seconds give the range 0
        // to 10; a grid without tiles gives 0 to 0.
        refs.push_back({"grids/" + grid.filename, grid.tileSeconds.empty() ? 0 : grid.tileSeconds.front(),
                        grid.tileSeconds.empty() ? 0 : grid.tileSeconds.back()});
    }
    const auto& in = job.input;
    // Written last, so the manifest does not name a grid before its file has been written.
    writeRecordingFile(job.manifest, encodeQShowManifest(QShowManifest::make(in.recordingID, in.startedAt, in.durationS,
                                                                             in.hasAudio, in.app, std::move(refs))));
    return frames;
}

} // namespace

// A missing or mistyped id, startedAt or duration throws. The app and onFrame fields are not
// filled in here.
QShowBundleInput QShowBundleInput::fromRecordingFolder(const fs::path& folder, QShowEvents events, QShowScript script) {
    const auto manifest = nlohmann::json::parse(platform::readFile(folder / "manifest.json"));
    QShowBundleInput input;
    input.recordingID = manifest.at("id").get<std::string>();
    input.startedAt = manifest.at("startedAt").get<std::string>();
    input.durationS = manifest.at("duration").get<double>();
    input.bundleDirectory = folder;
    input.videoURL = folder / "video.mp4";
    try {
        input.hasAudio = media::MovieReader(input.videoURL).audioTrackCount() > 0;
    } catch (const std::exception&) {
        // An unreadable movie counts as having no audio and does not stop the import.
        input.hasAudio = false;
    }
    input.events = std::move(events);
    input.transcript = std::move(script);
    return input;
}

// Errors in the first writes are thrown to the caller; later ones appear only in the task's
// outcome.
QShowBundleResult QShowBundleBuilder::build(const QShowBundleInput& input) {
    const fs::path dir = input.bundleDirectory;
    fs::create_directories(dir);
    QShowBundleResult result;
    result.manifestURL = dir / "qshow.json";
    result.scriptURL = dir / "script.json";
    result.eventsURL = dir / "events.json";
    result.videoURL = input.videoURL;
    result.framesDirectory = dir / "frames";

    // The grid list is empty for now and stays so if extraction is cancelled or fails before the
    // final manifest.
    writeRecordingFile(result.manifestURL,
                       encodeQShowManifest(QShowManifest::make(input.recordingID, input.startedAt, input.durationS,
                                                               input.hasAudio, input.app, {})));
    writeRecordingFile(result.scriptURL, encodeQShowScript(input.transcript));
    writeRecordingFile(result.eventsURL, encodeQShowEvents(input.events));

    auto job = std::make_shared<Job>();
    job->input = input;
    job->layout = QShowGridLayout::layout(qshowLaserSeconds(input.events.events), input.durationS);
    job->frames = result.framesDirectory;
    job->grids = dir / "grids";
    job->crops = dir / "crops";
    job->events = result.eventsURL;
    job->manifest = result.manifestURL;

    std::shared_ptr<QShowExtractionTask> task(new QShowExtractionTask);
    // The thread captures a raw pointer because a shared one would keep the task alive, and
    // dropping the result would then no longer cancel the work.
    QShowExtractionTask* raw = task.get();
    task->thread_ = std::thread([raw, job] {
        QShowExtractionTask::Outcome outcome;
        try {
            outcome.frames = runExtraction(*job, raw->cancelled_);
            outcome.state = QShowExtractionTask::State::finished;
        } catch (const QShowCancelled&) {
            outcome.state = QShowExtractionTask::State::cancelled;
        } catch (const std::exception& e) {
            outcome.state = QShowExtractionTask::State::failed;
            outcome.error = e.what();
        }
        // Reached after success, cancel and failure alike; without it wait() would block forever.
        raw->finish(std::move(outcome));
    });
    result.extractionTask = std::move(task);
    return result;
}

} // namespace quillora::ai
