#pragma once
// The recording coordinator: runs one screen recording from the record shortcut to the recording
// in the capture library. Start: mode chooser, window picker for a window, target indicator, the
// engine prewarmed while the countdown runs, commit, then every data source. Stop: overlays down,
// transcription and capture stopped, manifest finalised, hand-off bundle, the movie on the
// clipboard, publication into the library, the announcement, then waveform peaks in the background.
//
// Everything here runs on the GUI thread; the engine's blocking calls (prewarm, stop), context
// samples and the slow file work run on worker threads the coordinator owns and joins.
#include "quillora/recording/session/InteractionVisualizer.h"
#include "quillora/recording/session/RecordingCountdown.h"
#include "quillora/recording/session/SessionPorts.h"

#include "quillora/recording/WindowFrameTracker.h"
#include "quillora/recordingcore/AudioLevelMeter.h"
#include "quillora/recordingcore/SmartChapters.h"
#include "quillora/recordingcore/SmartPosterSelector.h"
#include "quillora/recordingcore/ThumbnailTimelineCapture.h"
#include "quillora/recordingcore/VideoBackdrop.h"

#include <recording/services/RecordingHandOff.h>
#include <recording/services/RecordingServices.h>

#include <QObject>

#include <atomic>
#include <memory>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quillora::recording::session {

// True while a recording counts down, starts, records or is paused.
class RecordingActivityMonitor {
public:
    static RecordingActivityMonitor& shared();
    bool isActive() const { return active_; }
    services::ChangeSignal isActiveChanged;
    void set(bool value) {
        if (value == active_) return;
        active_ = value;
        isActiveChanged.notify();
    }

private:
    bool active_ = false;
};

struct SessionParts {
    std::unique_ptr<SessionRecorder> recorder;
    std::unique_ptr<SessionTranscriber> transcriber;
    std::unique_ptr<SessionModeChooser> chooser;
    std::function<std::unique_ptr<SessionWindowPicker>()> makePicker;
    std::unique_ptr<SessionIndicator> indicator;
    std::unique_ptr<SessionOverlay> overlay;
    std::unique_ptr<SessionBlur> blur;
    std::unique_ptr<SessionContextSampler> context;
    std::shared_ptr<RecordingHandOff> handOff;
    // Single-shot timer for the countdown and its Esc tap (may be empty).
    RecordingCountdown::Schedule schedule;
    RecordingCountdown::EscTapFactory escTap;
    SessionClock clock;
    // The movie's file URL as the clipboard's only item.
    std::function<void(const std::filesystem::path& movie)> copyFileToClipboard;
    // The capture library folder (~/.quillora/images).
    std::filesystem::path libraryFolder;
    // Where the recorder makes recording folders (~/.quillora/recordings). When set, recordings
    // an earlier run left unpublished are put into the library once, on a worker, at creation.
    std::filesystem::path recordingsRoot;
    // The screen under a point (Qt global coordinates), else the primary screen; may be null.
    std::function<QScreen*(std::optional<QPointF>)> screenAt;
    // Window-system (Qt global, logical) rectangle of a screen, and the device pixel ratio.
    std::function<QRectF(QScreen*)> screenFrame;
    std::function<double(QScreen*)> screenScale;
    std::function<std::optional<recordingcore::VideoBackdrop>()> backdropForNewRecording;
    // Window recordings: the indicator follows the window (off where no X server answers).
    bool trackWindows = false;
    // The picked window's top pixel row as alpha, to measure its corner radius (worker thread;
    // throws when it cannot be taken). Empty: the indicator takes the 10-point default.
    struct CornerSample {
        int width = 0, height = 0;          // the window's pixels
        std::vector<std::uint8_t> topRowAlpha;
    };
    std::function<CornerSample(unsigned window)> sampleWindowCorner;
    // Whether the microphone may be used (a port that answers authorised on this system).
    std::function<bool()> microphoneDenied = [] { return false; };
    // The language model asked for a finished recording's title and chapters, looked up at every
    // stop (a model put in place later is asked from then on). Empty: this computer's model.
    std::function<std::shared_ptr<recordingcore::LanguageModel>()> languageModel;
};

class SessionCoordinator final : public RecordingCoordinator {
public:
    explicit SessionCoordinator(SessionParts parts);
    ~SessionCoordinator() override;

    // RecordingCoordinator
    CoordinatorState state() const override { return state_; }
    QScreen* recordingScreen() const override { return recordingScreen_; }
    bool lastRecordingEndedBySystem() const override { return lastRecordingEndedBySystem_; }
    void startRecording(QPointF pointerLocation, bool rereadPointer) override;
    void stopRecording() override;
    void beginQuit() override;

    // The start flow with an optional anchor (Qt global coordinates).
    void start(std::optional<QPointF> anchor);
    void togglePause();
    void toggleMicrophone();

    // Published for the widget.
    double elapsed() const { return elapsed_; }
    services::ChangeSignal elapsedChanged;
    bool microphoneEnabled() const { return microphoneEnabled_; }
    bool microphonePermissionDenied() const { return microphonePermissionDenied_; }
    void setMicrophonePermissionDenied(bool value);
    services::ChangeSignal microphoneChanged;
    // The sound went away during this recording (the sound server quit): the movie goes on
    // silent and the widget says so. Cleared when the next recording commits.
    bool soundLost() const { return soundLost_; }
    services::ChangeSignal soundLostChanged;
    std::optional<int> countdownValue() const { return countdownValue_; }
    services::ChangeSignal countdownValueChanged;
    const recordingcore::AudioLevelMeter& audioLevelMeter() const { return *meter_; }
    recordingcore::AudioLevelMeter& audioLevelMeter() { return *meter_; }
    std::optional<std::filesystem::path> lastRecordingDirectory() const { return lastRecordingDirectory_; }

    // One tick of each timer (the timers call these; tests call them on a fake clock).
    void elapsedTick();
    void contextTick();
    // The recorder's stream ended without being asked.
    void handleRecorderStreamEnded();
    // The recorder's sound went away; the recording goes on.
    void handleRecorderSoundLost();

    // Publication of a finished recording into the capture library (blocking file work).
    struct PosterSources {
        std::optional<QByteArray> liveJPEG;
        std::optional<double> movieTime; // the poster selector's choice in movie time
        // Without a live picture the poster is read out of the movie (retried while the file
        // settles); false goes straight to the first timeline thumbnail.
        bool readMovie = true;
    };
    static void publishToGallery(const std::filesystem::path& recordingFolder, const std::filesystem::path& library,
                                 const PosterSources& poster);
    // Publishes every recording folder directly below `recordingsRoot` that the library does not
    // list although it holds a manifest and a movie that opens: what a run that ended before its
    // publication (a crash, a power cut) left behind. Folders changed at or after `since` may
    // belong to a recording under way and are left alone; `stop` ends the walk between folders.
    // Answers how many were published (blocking file work).
    static int publishUnlistedRecordings(const std::filesystem::path& recordingsRoot, const std::filesystem::path& library,
                                         std::filesystem::file_time_type since, const std::atomic<bool>& stop);
    // Builds the hand-off bundle of the recordings that have none although a newer bundle does not
    // stand after them: what a quit during a recording (or a crash) left with a movie and a
    // manifest but no bundle. At most `limit` of them, oldest first (each build stops the frame
    // extraction of the one before, so the newest keeps extracting); folders changed at or after
    // `since` may belong to a recording under way and are left alone. Answers how many were built
    // (blocking file work).
    static int bundleUnbundledRecordings(const std::filesystem::path& recordingsRoot, RecordingHandOff& handOff,
                                         std::filesystem::file_time_type since, const std::atomic<bool>& stop, int limit = 5);
    // The step timings of the last teardown, in order (label, seconds).
    const std::vector<std::pair<std::string, double>>& lastTeardownSteps() const { return lastSteps_; }
    // Waits for background work (waveform peaks) of finished recordings; for tools and tests.
    void waitForBackgroundWork();
    SessionOverlay* overlay() const { return parts_.overlay.get(); }
    SessionIndicator* indicator() const { return parts_.indicator.get(); }

private:
    void setState(CoordinatorState state);
    // The picked window's corner radius in logical pixels, measured on a worker thread; `done`
    // gets it on the GUI thread.
    void measureCornerRadius(unsigned window, double scale, std::function<void(double)> done);
    void setCountdownValue(std::optional<int> value);
    void afterChoice(unsigned long session, std::optional<QPointF> anchor, std::optional<RecordingChoice> choice);
    void beginCountdown(unsigned long session, SessionRecorder::Target target);
    void countdownFinished(unsigned long session, bool completed);
    void prewarmArrived(unsigned long session);
    void failStart(unsigned long session, std::exception_ptr error);
    // The countdown is over and the stream is still not ready after the patience below.
    void startTimedOut(unsigned long session);
    // `now` and `monotonic`: the one moment the recording starts, on the wall and monotonic clocks.
    void beginCapture(const std::filesystem::path& folder, std::chrono::system_clock::time_point now, std::int64_t monotonic);
    void abandonStart();
    // The teardown; `finished` false after a failed start. `done` runs at its end.
    void teardown(bool finished, std::function<void()> done);
    void teardownAfterRecorder(bool finished, std::function<void()> done, double pipelineStart);
    void cleanup();
    // After a finished recording, in the background: the title and the chapters from the language
    // model, each written into that recording's manifest by its own writer whenever it arrives.
    void startSmartMetadata(std::shared_ptr<recordingcore::RecordingManifestWriter> writer,
                            std::vector<recordingcore::TranscriptSegment> segments, double duration);
    // At the destruction after a quit: the recording the quit ended gets its final manifest and
    // its place in the library, unless its stop got that far already.
    void keepRecordingCutShortByQuit();
    std::vector<recordingcore::TranscriptSegment> finalizeManifest();
    double wallSeconds() const;

    // Runs `job` on a thread of its own and `done` afterwards on the GUI thread (dropped when
    // the coordinator is gone). Threads are joined by the destructor.
    void runAsync(std::function<void()> job, std::function<void()> done);

    SessionParts parts_;
    std::unique_ptr<RecordingCountdown> countdown_;
    // Kept and stopped at every teardown; nothing in a session starts it.
    InteractionVisualizer visualizer_;
    CoordinatorState state_ = CoordinatorState::idle;
    double elapsed_ = 0;
    bool microphoneEnabled_ = true;
    bool soundLost_ = false;
    bool microphonePermissionDenied_ = false;
    std::optional<std::filesystem::path> lastRecordingDirectory_;
    bool lastRecordingEndedBySystem_ = false;
    std::atomic<bool> endedBySystem_{false};
    QScreen* recordingScreen_ = nullptr;
    std::optional<int> countdownValue_;
    std::shared_ptr<recordingcore::AudioLevelMeter> meter_;

    // One start flow at a time; a late step of an abandoned flow sees a newer number and stops.
    unsigned long session_ = 0;
    // How long after the countdown a stream may take to get ready before the start gives up.
    static constexpr double startPatienceSeconds = 15;
    // Timers that outlive the coordinator find this gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<SessionWindowPicker> activePicker_;
    bool stopWhenStarted_ = false;
    // The quit's stop of the recorder was started (beginQuit); the destruction only waits for it.
    bool quitStopStarted_ = false;
    // Set at the quit: background walks stop between their steps.
    std::atomic<bool> quitting_{false};
    // Asked to stop at the quit: a title still streaming ends there.
    std::stop_source metadataStop_;
    bool countdownDone_ = false;
    bool countdownCompleted_ = false;
    bool prewarmDone_ = false;
    std::unique_ptr<SessionRecorder::Prewarmed> prewarmed_;
    std::exception_ptr prewarmError_;
    // Window recordings: the picked window and its frame, for the indicator.
    std::optional<PickedWindow> picked_;
    std::unique_ptr<WindowFrameTracker> tracker_;
    double displayWidth_ = 1, displayHeight_ = 1;
    // A window recording's window, in Qt's global coordinates, followed as it moves: the movie's
    // frame is the window, so the marks handed to the AI bundle are measured against it.
    std::optional<QRectF> recordedWindowFrame_;
    // A stroke in the overlay's coordinates (the bottom-left of the overlay's screen, y up) moved
    // into the recorded window's own (its bottom-left, y up): the movie's frame, as the engine
    // burns the stroke into it through the same placement.
    Stroke strokeInRecordedWindow(const Stroke& stroke) const;
    QRectF overlayScreenFrame() const;
    void overlayPlacement(SessionRecorder::Target& target) const;

    // Per recording.
    std::shared_ptr<recordingcore::ThumbnailTimelineCapture> thumbnails_;
    std::shared_ptr<recordingcore::SmartPosterSelector> posterSelector_;
    std::shared_ptr<recordingcore::RecordingManifestWriter> manifestWriter_;
    std::optional<std::chrono::system_clock::time_point> recordingStart_;
    std::int64_t commitMonotonic_ = 0;
    std::atomic<std::int64_t> stopMonotonic_{0};
    // This recording's manifest has its final values; its publication is done (set on the
    // publishing thread).
    bool manifestFinal_ = false;
    std::atomic<bool> published_{false};
    std::optional<std::filesystem::path> recordingDirectory_;
    std::string recordingID_;
    std::shared_ptr<void> elapsedTimer_, contextTimer_;
    std::optional<std::chrono::system_clock::time_point> pauseStartedAt_;
    double accumulatedPause_ = 0;
    bool contextReading_ = false;
    unsigned long contextGeneration_ = 0;
    std::vector<recordingcore::ContextSnapshot> snapshots_;
    std::vector<std::pair<std::string, double>> lastSteps_;

    QObject context_;
    std::mutex threadsLock_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> threads_;
};

// "yyyy-MM-ddTHH:mm:ssZ" in UTC.
std::string internetDateTime(std::chrono::system_clock::time_point instant);

} // namespace quillora::recording::session
