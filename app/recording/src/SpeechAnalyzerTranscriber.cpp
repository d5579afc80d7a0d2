/*
 * Checks and preloads the speech model, then turns microphone buffers into timed words through a
 * single recogniser stream per run. The preparation half answers whether the model can be used and
 * sets speechAssetsReady once it can. The transcribing half moves from idle to starting_ to
 * isTranscribing_: start() builds a NarrationRun, its ready callback decides whether transcription
 * is on, appendAudio() feeds it, and stop() closes it and waits for the closed callback. Results
 * land in segments_, from which liveTranscript_ is rebuilt. A run given up before it was ready
 * goes to abandoned_ and is joined in the destructor.
 */
#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Logger.h>

#include <QMetaObject>

#include <cmath>
#include <cstdio>

namespace quillora::recording::narration {

namespace {

const platform::Logger& analyzerLog() {
    static const platform::Logger log("com.quillora.recording", "speech-analyzer");
    return log;
}

// Text beyond 159 characters is cut off by snprintf; b may be left out when the format has one
// conversion, because surplus arguments are ignored.
std::string formatted(const char* format, double a, double b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

// ------------------------------------------------------------------ asset preparation

SpeechAssetPreparation::SpeechAssetPreparation(std::shared_ptr<SpeechAssets> assets) : assets_(std::move(assets)) {}

SpeechAssetPreparation::~SpeechAssetPreparation() {
    std::vector<std::thread> loads;
    {
        // The threads are taken out under the lock but joined without it, so the lock is not held
        // for as long as a model load can last.
        std::lock_guard guard(lock_);
        loads.swap(loads_);
    }
    for (auto& t : loads) t.join();
}

void SpeechAssetPreparation::runLoad(std::function<void(bool)> completion) {
    // The destructor joins the load threads before context_ is destroyed, so the pointer stays
    // valid while a thread posts to it. A completion still queued when context_ goes is discarded
    // by Qt and does not run.
    QPointer<QObject> context(&context_);
    auto assets = assets_;
    std::lock_guard guard(lock_);
    loads_.emplace_back([assets, context, completion = std::move(completion)] {
        // The model pointer is a temporary, released as soon as it has been compared with null.
        // What lasts from the load is what SpeechAssets records about it, such as its locale and
        // that it was verified.
        const bool loaded = assets->present() && assets->load() != nullptr;
        if (!context) return;
        QMetaObject::invokeMethod(
            context.data(), [completion, loaded] { completion(loaded); }, Qt::QueuedConnection);
    });
}

void SpeechAssetPreparation::areAssetsInstalled(std::function<void(bool)> completion) {
    // Both paths below call this directly, so the completion runs before areAssetsInstalled()
    // returns.
    auto answer = [assets = assets_, completion](bool installed) {
        analyzerLog().info(std::string("speech_assets_checked installed=") + (installed ? "true" : "false") +
                           " locale=" + (installed ? assets->locale().value_or("none") : "none"));
        if (completion) completion(installed);
    };
    // Without a model folder there is nothing to load: answered at once.
    if (!assets_->present()) {
        answer(false);
        return;
    }
    // The files are checked, not loaded: loading the model brings in the recogniser and its
    // numeric libraries (about 1.5 MB resident) and takes about a second, for an answer that the
    // first recording needs only then.
    answer(assets_->verified() || assets_->check());
}

// The completion carries no result and runs after a failed load as well, so a caller that needs
// the outcome has to ask areAssetsInstalled() again. Without a model folder it runs at once;
// otherwise it is queued when the load thread is done.
void SpeechAssetPreparation::prewarmAssets(std::function<void()> completion) {
    if (!assets_->present()) {
        if (completion) completion();
        return;
    }
    auto assets = assets_;
    runLoad([completion, assets](bool loaded) {
        if (loaded) {
            analyzerLog().info("SpeechTranscriber assets pre-warmed for locale " + assets->locale().value_or("en-US") +
                               ".");
        } else {
            analyzerLog().error("Asset pre-warm failed: " + platform::Logger::redact({"the speech model did not load"}));
        }
        if (completion) completion();
    });
}

// Asks, pre-warms if the answer was no, then asks once more, because the pre-warm does not report
// success. The flag is only ever raised here, and stays as it was if the second answer is no too.
// The preparation is captured by reference and must outlive the pre-warm callback.
void prepareSpeechAssets(recording::SpeechAnalyzerTranscriber& preparation) {
    preparation.areAssetsInstalled([&preparation](bool installed) {
        if (installed) {
            speechAssetsReady = true;
            return;
        }
        preparation.prewarmAssets([&preparation] {
            preparation.areAssetsInstalled([](bool now) {
                if (now) speechAssetsReady = true;
            });
        });
    });
}

// ------------------------------------------------------------------ one analyser run

SpeechAnalyzerTranscriber::SpeechAnalyzerTranscriber(std::shared_ptr<SpeechAssets> assets,
                                                     SpeechStreamFactory factory, std::int64_t timelineZeroNs,
                                                     NarrationRun::Input input)
    : assets_(std::move(assets)), factory_(std::move(factory)), timelineZeroNs_(timelineZeroNs), input_(input) {}

SpeechAnalyzerTranscriber::~SpeechAnalyzerTranscriber() {
    // Joins the runs' threads (an abandoned one may still be opening its stream); no callback
    // reaches this object afterwards.
    run_.reset();
    abandoned_.clear();
}

// A call made while starting or transcribing returns without calling its completion. The
// completion does not say whether the start worked: the caller reads isTranscribing() for that.
void SpeechAnalyzerTranscriber::start(std::function<void()> completion) {
    if (isTranscribing_ || starting_) return;
    segments_.clear();
    liveTranscript_.clear();
    wordsTaken_ = 0;
    analyzerLog().info("SpeechAnalyzer start() begin");
    if (!assets_->present()) {
        analyzerLog().error("No SpeechTranscriber locale supports this user; transcription disabled.");
        if (completion) completion();
        return;
    }
    // Set before the run exists, because the ready callback ignores an answer that finds starting_
    // false, and appendAudio() relies on it to accept early buffers.
    starting_ = true;
    startCompletion_ = std::move(completion);
    NarrationRun::Callbacks callbacks;
    callbacks.onReady = [this](bool opened) {
        if (!starting_) return;
        starting_ = false;
        auto completion = std::move(startCompletion_);
        if (!opened) {
            analyzerLog().error("Asset install failed: " + platform::Logger::redact({"the speech model did not load"}) +
                                ". Transcription disabled.");
            // This callback belongs to the run being given up, so the run is moved to abandoned_
            // and not destroyed here.
            closeInput();
        } else {
            const std::string locale = assets_->locale().value_or("en-US");
            analyzerLog().info("Resolved locale: " + locale);
            analyzerLog().info("Reserved locale: " + locale);
            analyzerLog().info(formatted("Model best format: %f Hz, %.0f ch", speech::kSpeechSampleRate, 1));
            isTranscribing_ = true;
            analyzerLog().info("SpeechAnalyzer ready; isTranscribing = true");
        }
        if (completion) completion();
    };
    // Shows the settled words followed by the unsettled tail. With segments "turn" and "left" and
    // the partial "at the", the live text is "turn left at the"; if either side is empty, no space
    // is added.
    callbacks.onPartial = [this](const std::string& text) {
        std::string finals;
        for (const auto& s : segments_) finals += (finals.empty() ? "" : " ") + s.text;
        liveTranscript_ = finals.empty() || text.empty() ? finals + text : finals + " " + text;
    };
    callbacks.onResult = [this](const NarrationRun::TaskResult& result) { handleResult(result); };
    callbacks.onFirstBuffer = [](std::size_t, float peak, double rate) {
        char line[160];
        std::snprintf(line, sizeof line, "First buffer to analyzer: peak=%f sr=%f", static_cast<double>(peak), rate);
        analyzerLog().info(line);
    };
    callbacks.onClosed = [this](std::size_t fed) {
        analyzerLog().info("Audio path closed; total yielded: " + std::to_string(fed));
        // The run goes first, so the stop completion finds segments_ and liveTranscript_ with no
        // run left to change them.
        run_.reset();
        if (auto completion = std::move(stopCompletion_)) completion();
    };
    run_ = std::make_unique<NarrationRun>(NarrationRun::Mode::oneStream, factory_, timelineZeroNs_, &context_,
                                          std::move(callbacks), input_);
}

// Results are cumulative within the stream, and wordsTaken_ marks how many words were already
// read. After a result of 3 words, one of 5 adds only indexes 3 and 4; words taken earlier are not
// revised.
void SpeechAnalyzerTranscriber::handleResult(const NarrationRun::TaskResult& result) {
    for (std::size_t i = wordsTaken_; i < result.words.size(); ++i) {
        const auto& word = result.words[i];
        std::string text = word.text;
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        // A blank word adds no segment but still counts in wordsTaken_, which follows the index in
        // the result and not the size of segments_.
        if (first == std::string::npos) continue;
        text = text.substr(first, last - first + 1);
        const double s = result.taskStartElapsed + word.start;
        const double e = result.taskStartElapsed + word.end;
        // Times are moved from the task's start to the recording's timeline, and a very short word
        // is stretched to 0.05 s. With a task start of 2.0, a word from 1.50 to 1.52 becomes 3.50
        // to 3.55. A negative start is stored as 0.
        segments_.push_back({text, s >= 0 ? s : 0, std::max(e, s + 0.05)});
    }
    wordsTaken_ = std::max(wordsTaken_, result.words.size());
    std::string live;
    for (const auto& s : segments_) live += (live.empty() ? "" : " ") + s.text;
    liveTranscript_ = live;
}

void SpeechAnalyzerTranscriber::appendAudio(const MicrophoneBuffer& buffer) {
    // While the recogniser is still being readied the run keeps the buffers (within its backlog
    // cap) and feeds them once it can: words said as the recording starts are not lost.
    if (!(isTranscribing_ || starting_) || !run_) return;
    run_->append(buffer);
}

void SpeechAnalyzerTranscriber::closeInput() {
    if (!run_) return;
    // Cancelled now, joined when this object goes: its thread may still be opening a stream,
    // which it then drops, and the main thread must not wait for that.
    run_->cancel();
    abandoned_.push_back(std::move(run_));
}

// Completes at once when idle or when abandoning a start, whose own completion is dropped
// uncalled. For a running stream the completion waits in stopCompletion_ until the run reports
// that it has closed, so the last words are included.
void SpeechAnalyzerTranscriber::stop(std::function<void()> completion) {
    if (starting_) {
        // Abandon the start: the stream being opened is dropped with its thread.
        starting_ = false;
        startCompletion_ = nullptr;
        closeInput();
        if (completion) completion();
        return;
    }
    if (!isTranscribing_) {
        if (completion) completion();
        return;
    }
    // Cleared before the run closes: later buffers are refused, and a second stop() completes at
    // once and leaves stopCompletion_ alone.
    isTranscribing_ = false;
    if (!run_) {
        if (completion) completion();
        return;
    }
    stopCompletion_ = std::move(completion);
    run_->close();
}

} // namespace quillora::recording::narration
