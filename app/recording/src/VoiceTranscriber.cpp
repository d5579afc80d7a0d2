/*
 * Runs live transcription for a recording and gathers its words across several starts and stops.
 * start() picks the analyser in modernBox_ if speechAssetsReady is set, and otherwise the legacy
 * route, whose NarrationRun is created when the first buffer arrives. appendAudio() posts buffers
 * to this object's thread, where they go to whichever route is active. stop() lets the active run
 * finish, then moves its words into recordingWords_; segments() returns those followed by the
 * current run's. beginRecording() comes before the first start(), as runs copy the timeline zero
 * when they are created.
 */
#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Logger.h>

#include <QMetaObject>

#include <cstdio>
#include <ctime>

namespace quillora::recording {

namespace {

const platform::Logger& transcriberLog() {
    static const platform::Logger log("com.quillora.recording", "transcriber");
    return log;
}

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QString joined(const std::vector<speech::RecognizedWord>& words) {
    QString text;
    for (const auto& w : words) {
        if (!text.isEmpty()) text += QLatin1Char(' ');
        text += QString::fromStdString(w.text);
    }
    return text;
}

} // namespace

VoiceTranscriber::VoiceTranscriber(std::shared_ptr<SpeechAssets> assets, SpeechStreamFactory factory,
                                   std::shared_ptr<recording::SpeechAnalyzerTranscriber> preparation, QObject* parent)
    : QObject(parent), monotonicNow(monotonicNs), assets_(std::move(assets)), factory_(std::move(factory)),
      preparation_(std::move(preparation)) {
    // A factory passed in by the caller wins; the assets supply one only if it is empty.
    if (!factory_ && assets_) factory_ = assets_->streamFactory();
}

VoiceTranscriber::~VoiceTranscriber() {
    // Runs are cancelled and their threads joined; nothing is called back.
    legacyRun_.reset();
    closing_.clear();
    modernBox_.reset();
    closingAnalysers_.clear();
}

// Clears the words of the previous recording. A stop() and start() within one recording does not
// pass through here, so earlier words survive a pause.
void VoiceTranscriber::beginRecording(std::int64_t timelineZeroNs) {
    timelineZeroNs_ = timelineZeroNs;
    recordingWords_.clear();
    legacySegments_.clear();
}

// The zero point must come from the same clock as monotonicNow. With now at 7,500,000,000 ns and
// zero at 5,000,000,000 ns the result is 2.5 s.
double VoiceTranscriber::elapsedNow() const {
    return static_cast<double>(monotonicNow() - timelineZeroNs_) / 1e9;
}

void VoiceTranscriber::setTranscribing(bool value) {
    if (isTranscribing_ == value) return;
    isTranscribing_ = value;
    Q_EMIT isTranscribingChanged();
}

void VoiceTranscriber::setLive(QString text) {
    if (liveTranscript_ == text) return;
    liveTranscript_ = std::move(text);
    Q_EMIT liveTranscriptChanged();
}

// Finished runs come first and the current run last, which keeps the words in the order they were
// spoken.
std::vector<TranscriptSegment> VoiceTranscriber::segments() const {
    std::vector<TranscriptSegment> all = recordingWords_;
    if (modernBox_) {
        const auto& run = modernBox_->segments();
        all.insert(all.end(), run.begin(), run.end());
    } else {
        all.insert(all.end(), legacySegments_.begin(), legacySegments_.end());
    }
    return all;
}

void VoiceTranscriber::start() {
    if (isTranscribing_) return;
    // Set before a route is chosen, so that buffers arriving while the recogniser opens are
    // accepted by appendAudio().
    setTranscribing(true);
    if (speechAssetsReady) {
        modernBox_ = std::make_unique<narration::SpeechAnalyzerTranscriber>(assets_, factory_, timelineZeroNs_, input_);
        QPointer<VoiceTranscriber> self(this);
        auto* box = modernBox_.get();
        box->start([self, box] {
            // The answer counts only if this box is still the current one; after a stop or a
            // fallback modernBox_ no longer points to it.
            if (!self || self->modernBox_.get() != box) return;
            if (!box->isTranscribing() && self->isTranscribing_) self->fallBackToLegacy();
        });
        return;
    }
    startLegacyRecognizer();
    // This serves a later start(): the present run has already taken the legacy route and is not
    // switched over when the assets become ready.
    if (!speechAssetsReady && preparation_) narration::prepareSpeechAssets(*preparation_);
}

void VoiceTranscriber::fallBackToLegacy() {
    transcriberLog().error("SpeechAnalyzer reported ready but failed to start; falling back to legacy.");
    modernBox_.reset();
    startLegacyRecognizer();
}

// Resets the per-run state and checks that recognition is possible, but opens nothing;
// startRecognitionIfNeeded() does that on the first buffer. If recognition is unavailable,
// transcribing is switched off again.
void VoiceTranscriber::startLegacyRecognizer() {
    setLive(QString());
    accumulatedTranscript_.clear();
    // Words of earlier runs of this recording stay (they moved to recordingWords_ at their stop).
    currentTaskStartElapsed_ = 0;
    currentTask_ = -1;
    recognitionStarted_ = false;
    recognizerAvailable_ = assets_ && assets_->present() && factory_;
    if (!recognizerAvailable_) {
        transcriberLog().error("Legacy SFSpeechRecognizer unavailable for locale " +
                               assets_->locale().value_or("en-US") + "; skipping transcription");
        setTranscribing(false);
    }
}

// Called for each buffer on the legacy route; recognitionStarted_ lets it create one run per
// start.
void VoiceTranscriber::startRecognitionIfNeeded() {
    if (!isTranscribing_ || recognitionStarted_ || !recognizerAvailable_) return;
    recognitionStarted_ = true;
    NarrationRun::Callbacks callbacks;
    QPointer<VoiceTranscriber> self(this);
    callbacks.onResult = [self](const NarrationRun::TaskResult& result) {
        if (self) self->ingestLegacyResult(result);
    };
    callbacks.onPartial = [self](const std::string& text) {
        // stop() moves the run out of legacyRun_, so partial text from a closing run no longer
        // changes the display.
        if (!self || !self->legacyRun_) return;
        QString live = QString::fromStdString(text);
        if (!self->accumulatedTranscript_.isEmpty())
            live = live.isEmpty() ? self->accumulatedTranscript_ : self->accumulatedTranscript_ + QLatin1Char(' ') + live;
        self->setLive(live);
    };
    callbacks.onRotated = [self](double at) {
        if (!self) return;
        char line[96];
        std::snprintf(line, sizeof line, "Rotating legacy recognition task at %.1f s", at);
        transcriberLog().info(line);
        // The live text already contains the earlier accumulated part, so it replaces the prefix
        // and is not appended to it. If it is empty, the old prefix stays.
        if (!self->liveTranscript_.isEmpty()) self->accumulatedTranscript_ = self->liveTranscript_;
    };
    // The run takes its callbacks when it is created, but what to do on closing is known only at
    // stop(). This shared, initially empty function is the slot that stop() fills through
    // legacyClosed_.
    auto closed = std::make_shared<std::function<void()>>();
    callbacks.onClosed = [closed](std::size_t) {
        if (*closed) (*closed)();
    };
    legacyClosed_ = closed;
    legacyRun_ = std::make_unique<NarrationRun>(NarrationRun::Mode::rotating, factory_, timelineZeroNs_, this,
                                                std::move(callbacks), input_);
}

// Each result lists all the task's words so far, and taskWordCounts_ holds how many were stored.
// If a task reported 4 words and now reports 6, indexes 4 and 5 are added. The live text is
// rebuilt from the full list behind the accumulated prefix.
void VoiceTranscriber::ingestLegacyResult(const NarrationRun::TaskResult& result) {
    // Tasks are told apart by their identity (unique in the process), so the last words of a
    // task being closed never mix with a newer task's count.
    if (result.task != currentTask_) {
        currentTask_ = result.task;
        currentTaskStartElapsed_ = result.taskStartElapsed;
    }
    std::size_t& lastWordCount = taskWordCounts_[result.task];
    const double taskStart = result.taskStartElapsed;
    const double now = elapsedNow();
    bool appended = false;
    for (std::size_t i = lastWordCount; i < result.words.size(); ++i) {
        const auto& word = result.words[i];
        const double timestamp = word.start;
        const double duration = word.end - word.start;
        TranscriptSegment segment{word.text, 0, 0};
        // A word with a usable start or length is placed relative to its task and lasts at least
        // 0.2 s: at 1.2 to 1.3 in a task begun at 55, it becomes 56.2 to 56.4. When both values
        // are 0.01 or less there is no timing to use, so the word is put at the current time for
        // 0.3 s.
        if (timestamp > 0.01 || duration > 0.01) {
            segment.startTime = timestamp + taskStart;
            segment.endTime = segment.startTime + std::max(duration, 0.2);
        } else {
            segment.startTime = now;
            segment.endTime = now + 0.3;
        }
        legacySegments_.push_back(std::move(segment));
        appended = true;
    }
    // lastWordCount refers into the map, so it has to be written before the erase below destroys
    // the entry. Erasing ended tasks keeps the map from growing with each rotation.
    if (appended) lastWordCount = result.words.size();
    if (result.taskEnded) taskWordCounts_.erase(result.task);
    QString live = joined(result.words);
    if (!accumulatedTranscript_.isEmpty()) live = accumulatedTranscript_ + QLatin1Char(' ') + live;
    setLive(live);
}

void VoiceTranscriber::appendAudio(MicrophoneBuffer buffer) {
    // Every buffer travels to the main thread, in order, before it reaches a recogniser.
    QPointer<VoiceTranscriber> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, buffer = std::move(buffer)]() mutable {
            // Tested on this object's thread when the buffer arrives, so the calling thread never
            // reads the flag or the runs. A buffer that arrives after stop() is dropped.
            if (!self || !self->isTranscribing_) return;
            if (self->modernBox_) {
                self->modernBox_->appendAudio(buffer);
                return;
            }
            self->startRecognitionIfNeeded();
            if (self->legacyRun_) self->legacyRun_->append(std::move(buffer));
        },
        Qt::QueuedConnection);
}

// The completion runs at once if there is nothing to finish, and otherwise after the closing run
// has delivered its last words. The flag is cleared first, so a second stop() meanwhile completes
// immediately.
void VoiceTranscriber::stop(std::function<void()> completion) {
    if (!isTranscribing_) {
        if (completion) completion();
        return;
    }
    setTranscribing(false);
    QPointer<VoiceTranscriber> self(this);
    if (modernBox_) {
        auto* box = modernBox_.get();
        box->stop([self, box, completion] {
            if (self) {
                self->setLive(QString::fromStdString(box->liveTranscript()));
                if (self->modernBox_.get() == box) {
                    // The words are copied before the box leaves modernBox_. From then on
                    // segments() finds them in recordingWords_ and no longer reads the box, so
                    // they are neither lost nor listed twice.
                    const auto& words = box->segments();
                    self->recordingWords_.insert(self->recordingWords_.end(), words.begin(), words.end());
                    // The run's thread has ended; the box is released on the next turn.
                    self->closingAnalysers_.push_back(std::move(self->modernBox_));
                    QMetaObject::invokeMethod(
                        self.data(), [self] { if (self) self->closingAnalysers_.clear(); }, Qt::QueuedConnection);
                }
            }
            if (completion) completion();
        });
        return;
    }
    recognitionStarted_ = false;
    // No buffer reached the recogniser since start(), so there is no run to wait for.
    if (!legacyRun_) {
        recordingWords_.insert(recordingWords_.end(), legacySegments_.begin(), legacySegments_.end());
        legacySegments_.clear();
        if (completion) completion();
        return;
    }
    // The last utterance is finished and its words kept before the stop completes, so nothing
    // said just before the microphone went off is lost.
    NarrationRun* run = legacyRun_.get();
    // Moving the run to closing_ empties legacyRun_, so a new start() can create its own run while
    // this one finishes. The raw pointer stays valid and is used to find the entry again.
    closing_.push_back(std::move(legacyRun_));
    auto finish = [self, run, completion] {
        if (self) {
            self->recordingWords_.insert(self->recordingWords_.end(), self->legacySegments_.begin(),
                                         self->legacySegments_.end());
            self->legacySegments_.clear();
            for (auto it = self->closing_.begin(); it != self->closing_.end(); ++it) {
                if (it->get() == run) {
                    // Released on the next turn: its thread posted this as its last act.
                    auto owned = std::make_shared<std::unique_ptr<NarrationRun>>(std::move(*it));
                    self->closing_.erase(it);
                    QMetaObject::invokeMethod(self.data(), [owned] { owned->reset(); }, Qt::QueuedConnection);
                    break;
                }
            }
        }
        if (completion) completion();
    };
    *legacyClosed_ = std::move(finish);
    // The finishing step has to be in the shared slot before this call, because the closed
    // callback does nothing if it finds the slot empty.
    run->close();
}

} // namespace quillora::recording
