#pragma once
// Narration of a running recording becomes timed words on the device.
//
// `VoiceTranscriber` is the one front the recording coordinator talks to: `beginRecording` when a
// recording commits (the timeline's zero, and an empty word list), `start`/`stop` whenever the
// microphone goes on or off, `appendAudio` for every microphone buffer (any thread), `segments`
// at any time. Two recogniser paths sit behind it, both over the on-device model: the analyser
// path (one stream per run, once the assets are known to be ready) and the older rotating path
// (a fresh task every 50 s of audio, at the next pause, on the same stream), which is also the
// fallback when the analyser cannot start.
//
// Word times are seconds on the recording's timeline, whose zero is the commit instant on the
// monotonic clock the microphone buffers carry. Words of every run of one recording stay in one
// list, so turning the microphone off and on keeps what was said before.
#include "quillora/recording/NarrationRun.h"
#include "quillora/recording/SpeechAssets.h"

#include <quillora/recordingcore/RecordingManifestWriter.h>

#include <recording/services/RecordingServices.h>

#include <QObject>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace quillora::recording {

// One word of narration: what the manifest writer takes as its transcript segments.
using TranscriptSegment = recordingcore::TranscriptSegment;

namespace narration {

// Asset preparation for the shell (the launch-time speech preparation): loads the model once on a
// thread of its own and answers on the main thread.
class SpeechAssetPreparation final : public recording::SpeechAnalyzerTranscriber {
public:
    explicit SpeechAssetPreparation(std::shared_ptr<SpeechAssets> assets);
    ~SpeechAssetPreparation() override;
    void areAssetsInstalled(std::function<void(bool installed)> completion) override;
    void prewarmAssets(std::function<void()> completion) override;

private:
    void runLoad(std::function<void(bool loaded)> completion);
    std::shared_ptr<SpeechAssets> assets_;
    QObject context_;
    std::mutex lock_;
    std::vector<std::thread> loads_;
};

// Sets `speechAssetsReady` once the model is loaded, loading it when it is not (the same steps
// as the shell's launch-time preparation).
void prepareSpeechAssets(recording::SpeechAnalyzerTranscriber& preparation);

// The analyser path: one recogniser stream for one run.
class SpeechAnalyzerTranscriber {
public:
    SpeechAnalyzerTranscriber(std::shared_ptr<SpeechAssets> assets, SpeechStreamFactory factory,
                              std::int64_t timelineZeroNs, NarrationRun::Input input = NarrationRun::Input::live);
    ~SpeechAnalyzerTranscriber();

    // Asynchronous: `completion` runs on the main thread once the run is ready or has failed;
    // `isTranscribing` then tells which.
    void start(std::function<void()> completion);
    // Buffers that come while the run is being readied are kept (within its backlog cap) and fed
    // once it is ready.
    void appendAudio(const MicrophoneBuffer& buffer);
    // Completes after the last words have been handled. A stop while the run is starting
    // abandons the start: no stream is left running.
    void stop(std::function<void()> completion);

    const std::vector<TranscriptSegment>& segments() const { return segments_; }
    const std::string& liveTranscript() const { return liveTranscript_; }
    bool isTranscribing() const { return isTranscribing_; }
    bool isStarting() const { return starting_; }

private:
    void handleResult(const NarrationRun::TaskResult& result);
    void closeInput();

    std::shared_ptr<SpeechAssets> assets_;
    SpeechStreamFactory factory_;
    std::int64_t timelineZeroNs_;
    NarrationRun::Input input_;
    QObject context_;
    std::unique_ptr<NarrationRun> run_;
    std::vector<std::unique_ptr<NarrationRun>> abandoned_;
    std::vector<TranscriptSegment> segments_;
    std::string liveTranscript_;
    std::size_t wordsTaken_ = 0;
    bool isTranscribing_ = false;
    bool starting_ = false;
    std::function<void()> startCompletion_;
    std::function<void()> stopCompletion_;
};

} // namespace narration

class VoiceTranscriber : public QObject {
    Q_OBJECT
public:
    // `factory` opens recogniser streams (the shared model's by default); `preparation` is
    // asked to prepare the assets when a run finds them not ready.
    VoiceTranscriber(std::shared_ptr<SpeechAssets> assets, SpeechStreamFactory factory,
                     std::shared_ptr<recording::SpeechAnalyzerTranscriber> preparation, QObject* parent = nullptr);
    ~VoiceTranscriber() override;

    // A recording committed at `timelineZeroNs` (CLOCK_MONOTONIC): its words start empty.
    void beginRecording(std::int64_t timelineZeroNs);
    // Every buffer is kept and the stop waits for all of them: for audio read from a file far
    // faster than it plays, or a tool that wants every word. Without it (a recording's
    // microphone), a recogniser that falls behind loses the oldest audio and a stop ends within
    // its budget (see NarrationRun).
    void keepEveryBuffer() { input_ = NarrationRun::Input::everyBuffer; }

    void start();
    // Any thread.
    void appendAudio(MicrophoneBuffer buffer);
    void stop(std::function<void()> completion = {});

    // Every word of the current recording, all runs, in order.
    std::vector<TranscriptSegment> segments() const;
    QString liveTranscript() const { return liveTranscript_; }
    bool isTranscribing() const { return isTranscribing_; }
    bool usesAnalyser() const { return modernBox_ != nullptr; }

    // Test hook: the clock the timeline is read from (CLOCK_MONOTONIC by default).
    std::function<std::int64_t()> monotonicNow;

Q_SIGNALS:
    void liveTranscriptChanged();
    void isTranscribingChanged();

private:
    void setTranscribing(bool value);
    void setLive(QString text);
    void startLegacyRecognizer();
    void startRecognitionIfNeeded();
    void ingestLegacyResult(const NarrationRun::TaskResult& result);
    void fallBackToLegacy();
    double elapsedNow() const;

    std::shared_ptr<SpeechAssets> assets_;
    SpeechStreamFactory factory_;
    NarrationRun::Input input_ = NarrationRun::Input::live;
    std::shared_ptr<recording::SpeechAnalyzerTranscriber> preparation_;
    std::int64_t timelineZeroNs_ = 0;

    QString liveTranscript_;
    bool isTranscribing_ = false;
    std::unique_ptr<narration::SpeechAnalyzerTranscriber> modernBox_;
    // The rotating path.
    bool recognizerAvailable_ = false;
    std::unique_ptr<NarrationRun> legacyRun_;
    bool recognitionStarted_ = false;
    int currentTask_ = -1;
    std::map<int, std::size_t> taskWordCounts_;
    std::shared_ptr<std::function<void()>> legacyClosed_;
    QString accumulatedTranscript_;
    double currentTaskStartElapsed_ = 0;
    std::vector<TranscriptSegment> legacySegments_;
    // Words of the current recording's runs that have ended.
    std::vector<TranscriptSegment> recordingWords_;
    // Runs being closed (their last words still to come).
    std::vector<std::unique_ptr<NarrationRun>> closing_;
    std::vector<std::unique_ptr<narration::SpeechAnalyzerTranscriber>> closingAnalysers_;
    // Buffers arriving on other threads reach the main thread in order.
    std::mutex audioLock_;
};

} // namespace quillora::recording
