#pragma once
// Turns a finished recording into its hand-off bundle for AI apps. `build` writes "qshow.json",
// "script.json" and "events.json" at once and starts one extraction task (frames, crops, box
// overlays, grids) on a thread of its own; the caller keeps the task and cancels it before the
// next recording's build. Dropping the last handle cancels and joins the task.
#include "quillora/recordingcore/QShowBundle.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillora::ai {

struct QShowFrameResult {
    int frameCount = 0;
    double durationS = 0;
    std::vector<std::filesystem::path> frameURLs;
};

struct QShowBundleInput {
    std::string recordingID;
    std::filesystem::path videoURL;        // "video.mp4" in the recording folder
    std::filesystem::path bundleDirectory; // the recording folder itself
    double durationS = 0;
    bool hasAudio = false;
    std::string startedAt; // ISO 8601 UTC
    std::optional<recordingcore::QShowManifest::AppContext> app;
    recordingcore::QShowScript transcript;
    recordingcore::QShowEvents events;
    // Called on the task's thread after each frame file is listed (progress, tests).
    std::function<void(int second)> onFrame;

    // The input for a finished recording folder: id, start and length from its manifest.json, the
    // movie "video.mp4" (whether it has sound from its tracks), with the marks and words given.
    // Throws when the manifest cannot be read.
    static QShowBundleInput fromRecordingFolder(const std::filesystem::path& folder, recordingcore::QShowEvents events,
                                                recordingcore::QShowScript script);
};

class QShowExtractionTask {
public:
    enum class State { running, finished, failed, cancelled };
    struct Outcome {
        State state = State::running;
        std::string error;      // for failed
        QShowFrameResult frames; // for finished
    };

    ~QShowExtractionTask();
    QShowExtractionTask(const QShowExtractionTask&) = delete;
    QShowExtractionTask& operator=(const QShowExtractionTask&) = delete;

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    // Blocks until the task ends and answers how.
    Outcome wait();
    bool isDone() const;

private:
    friend class QShowBundleBuilder;
    QShowExtractionTask() = default;
    void finish(Outcome outcome);

    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::condition_variable done_;
    Outcome outcome_;
    std::thread thread_;
};

struct QShowBundleResult {
    std::filesystem::path manifestURL;
    std::filesystem::path scriptURL;
    std::filesystem::path eventsURL;
    std::filesystem::path videoURL;
    std::filesystem::path framesDirectory;
    std::shared_ptr<QShowExtractionTask> extractionTask;
};

class QShowBundleBuilder {
public:
    // Throws (file system or JSON encoding error) when the folder or a JSON file cannot be
    // written; then no task is started.
    static QShowBundleResult build(const QShowBundleInput& input);
};

} // namespace quillora::ai
