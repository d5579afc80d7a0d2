/*
 * Turns audio buffers into transcription updates by streaming samples through a speech recogniser
 * on a worker thread. append converts a buffer and passes it to the current Analyzer, whose run
 * loop feeds the recogniser and calls back into consumeResult, which merges the words by start
 * time and yields the whole transcript so far. start has to come before append for audio to be
 * recognised; finish waits for the closing result, while cancel gives up on it. queue_ is a lock
 * over the engine's state, and it is released before a worker is joined because the worker's
 * callbacks take it too.
 */
#include "quillora/recordingcore/SpeechAnalyzerEngine.h"

#include "quillora/platform/Settings.h"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

namespace quillora::recordingcore {

namespace {

const PcmFormat kRecogniserFormat{speech::kSpeechSampleRate, 1, PcmSampleFormat::int16};

// "en_us" and "en-US" name one locale.
std::string normalisedLocale(std::string id) {
    std::replace(id.begin(), id.end(), '_', '-');
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

// Returns the list's own spelling, not the caller's, because prepare later looks the result up in
// the installed locales by exact comparison.
std::optional<std::string> supportedEquivalent(const std::vector<std::string>& supported, const std::string& locale) {
    const std::string wanted = normalisedLocale(locale);
    for (const auto& candidate : supported) {
        if (normalisedLocale(candidate) == wanted) return candidate;
    }
    return std::nullopt;
}

std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at begin, so text made only of spaces gives an empty range and an
    // empty string.
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

SpeechAnalyzerEngine::Result resultOf(const std::vector<speech::RecognizedWord>& words, double at, double finalisedUpTo) {
    SpeechAnalyzerEngine::Result result;
    result.rangeStart = words.empty() ? at : words.front().start;
    result.rangeEnd = at;
    for (const auto& word : words) {
        result.rangeStart = std::min(result.rangeStart, word.start);
        result.rangeEnd = std::max(result.rangeEnd, word.end);
        result.runs.push_back({word.text + " ", std::make_pair(word.start, word.end)});
    }
    result.finalizationTime = finalisedUpTo;
    return result;
}

} // namespace

// ---- the analyser: one recogniser stream fed from an unbounded input on a thread of its own

class SpeechAnalyzerEngine::Analyzer {
public:
    using OnResult = std::function<void(const Result&)>;
    using OnEnd = std::function<void(std::exception_ptr)>;

    Analyzer(std::unique_ptr<speech::SpeechStream> stream, OnResult onResult, OnEnd onEnd)
        : stream_(std::move(stream)), onResult_(std::move(onResult)), onEnd_(std::move(onEnd)) {
        // Started in the body, once the other members are initialised, because run uses them
        // straight away.
        worker_ = std::thread([this] { run(); });
    }
    // This joins the worker, so the last reference must not be released from one of the worker's
    // own callbacks.
    ~Analyzer() { cancelNow(); }

    void input(std::vector<std::int16_t> samples) {
        {
            std::lock_guard guard(lock_);
            // Samples that arrive after the input is closed are dropped, so the worker's drain
            // comes to an end.
            if (closed_) return;
            input_.push_back(std::move(samples));
        }
        wake_.notify_all();
    }
    // Buffers already queued stay there and are still recognised; only cancelNow throws them away.
    void closeInput() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        wake_.notify_all();
    }
    // Ends the input, waits for the last results; the error of a failed analysis, if any.
    std::exception_ptr finalizeThroughEndOfInput() {
        closeInput();
        join();
        std::lock_guard guard(lock_);
        return error_;
    }
    // Stops at once: nothing more is reported.
    void cancelNow() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
            cancelled_ = true;
            // Pending buffers are discarded, but a feed or finish call already running completes
            // before the join returns, and its words are dropped by the cancelled checks in run.
            input_.clear();
        }
        wake_.notify_all();
        join();
    }

private:
    // A lock of its own lets several callers wait for the worker: the second one blocks until the
    // first has joined, then finds nothing joinable. Holding lock_ here would deadlock, as the
    // worker needs it to finish.
    void join() {
        std::lock_guard guard(joinLock_);
        if (worker_.joinable()) worker_.join();
    }
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

    // Feeds queued buffers until the input is closed and empty, then asks the stream for its
    // closing words. An exception from the stream or from onResult_ ends the loop and is passed to
    // onEnd_; a cancelled run returns without calling onEnd_.
    void run() {
        std::exception_ptr error;
        try {
            for (;;) {
                std::vector<std::int16_t> samples;
                {
                    std::unique_lock guard(lock_);
                    wake_.wait(guard, [&] { return closed_ || !input_.empty(); });
                    if (cancelled_) return;
                    // Waking with an empty queue here means the input was closed, since the wait
                    // ends only on close or on data. A closed queue that still holds buffers keeps
                    // draining.
                    if (input_.empty()) break;
                    samples = std::move(input_.front());
                    input_.pop_front();
                }
                auto progress = stream_->feed(samples);
                // Time is counted in samples fed, so kSpeechSampleRate samples add one second
                // whatever the wall clock says.
                fed_ += static_cast<double>(samples.size()) / speech::kSpeechSampleRate;
                if (progress.finalWords.empty() || cancelled()) continue;
                // Not finalised yet: only the result that closes the input is final, so
                // utterances that end before it (even while the input drains) are partial.
                auto result = resultOf(progress.finalWords, fed_, 0);
                // Minus infinity fails the comparison in makeUpdate for any range end, so the
                // update stays partial even when finish has already set hasFinishedInput_.
                result.finalizationTime = -std::numeric_limits<double>::infinity();
                onResult_(result);
            }
            const auto closing = stream_->finish();
            if (cancelled()) return;
            // The closing result is finalised through the end of input, its last word included.
            auto result = resultOf(closing.finalWords, fed_, fed_);
            // A last word may end past the audio fed: with 2.0 seconds fed and a word ending at
            // 2.1, finalisation moves to 2.1 and the result still counts as final. With no closing
            // words the range is empty at fed_, and the words gathered earlier go out as final.
            result.finalizationTime = std::max(result.finalizationTime, result.rangeEnd);
            onResult_(result);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard guard(lock_);
            // Stored before onEnd_ runs, and read by finalizeThroughEndOfInput after the join.
            error_ = error;
        }
        if (!cancelled()) onEnd_(error);
    }

    std::unique_ptr<speech::SpeechStream> stream_;
    OnResult onResult_;
    OnEnd onEnd_;
    // Guards input_, closed_, cancelled_ and error_.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<std::int16_t>> input_;
    bool closed_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
    double fed_ = 0; // worker only
    std::mutex joinLock_;
    std::thread worker_;
};

// ---- the platform on this device

SpeechAnalyzerPlatform SpeechAnalyzerPlatform::onDevice(std::function<std::filesystem::path()> modelDirectory) {
    // The platform's functions share one instance of this, so copies of the platform use the same
    // loaded model.
    struct Shared {
        std::function<std::filesystem::path()> directory;
        std::mutex lock;
        std::shared_ptr<speech::SpeechModel> model;
        bool tried = false;
        std::shared_ptr<speech::SpeechModel> load() {
            std::lock_guard guard(lock);
            if (!tried) {
                // Set before loading, so a load that fails or throws is not repeated; later calls
                // get a null model.
                tried = true;
                model = speech::SpeechModel::load(directory());
            }
            return model;
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->directory = std::move(modelDirectory);

    SpeechAnalyzerPlatform platform;
    platform.isAvailable = [shared] {
        // With the error code overload a missing or unreadable folder reads as unavailable instead
        // of throwing.
        std::error_code ec;
        return std::filesystem::is_directory(shared->directory(), ec);
    };
    // The model folder speaks one locale; it is supported and installed once it loads.
    platform.supportedLocales = [shared]() -> std::vector<std::string> {
        auto model = shared->load();
        if (!model) return {};
        return {model->locale()};
    };
    platform.installedLocales = platform.supportedLocales;
    // Models come with the system's packages: there is nothing to download here.
    platform.installationRequest = [](const std::string&) { return std::function<void()>{}; };
    platform.bestAudioFormat = [] { return std::optional<PcmFormat>(kRecogniserFormat); };
    // The locale argument is ignored, because the loaded model has just the one. A failure is
    // thrown and reaches the caller of start.
    platform.openStream = [shared](const std::string&) -> std::unique_ptr<speech::SpeechStream> {
        auto model = shared->load();
        if (!model) throw std::runtime_error("The speech model did not load.");
        auto stream = model->openStream();
        if (!stream) throw std::runtime_error("The speech model could not open a stream.");
        return stream;
    };
    return platform;
}

std::filesystem::path SpeechAnalyzerPlatform::configuredModelDirectory() {
    const QString named = platform::Settings::standard().stringValue(QStringLiteral("Speech.modelDirectory"));
    if (!named.isEmpty()) return named.toStdString();
    return speech::SpeechModel::defaultDirectory();
}

std::string currentLocaleIdentifier() { return QLocale::system().bcp47Name().toStdString(); }

// ---- the engine

namespace {
const char* engineErrorText(SpeechAnalyzerEngine::EngineError::Code) {
    return "Speech transcription is unavailable on this device.";
}
} // namespace

SpeechAnalyzerEngine::EngineError::EngineError(Code code) : std::runtime_error(engineErrorText(code)), code_(code) {}

// Keeps the resampler together with the two formats it was made for, so convert can tell when it
// has to be replaced.
struct SpeechAnalyzerEngine::Converter {
    PcmFormat input;
    PcmFormat output;
    speech::SpeechAudioConverter resampler;
};

SpeechAnalyzerEngine::SpeechAnalyzerEngine(std::string locale, SpeechAnalyzerPlatform platform)
    : updates_(std::make_shared<TranscriptionUpdateStream>()), locale_(std::move(locale)), platform_(std::move(platform)) {}

SpeechAnalyzerEngine::~SpeechAnalyzerEngine() {
    std::vector<std::shared_ptr<Analyzer>> analyzers;
    {
        std::lock_guard guard(queue_);
        // Set before the workers are stopped, so a callback waiting for queue_ drops its result
        // when it gets the lock.
        resultsCancelled_ = true;
        analyzers = std::move(retired_);
        if (analyzer_) analyzers.push_back(std::move(analyzer_));
    }
    for (auto& analyzer : analyzers) analyzer->cancelNow();
}

// Tries the requested locale, then US English, then hands back the request unchanged. If only
// "en-US" is supported, both "en_us" and "fr-FR" resolve to "en-US"; if only "de-DE" is, "fr-FR"
// stays "fr-FR".
std::string SpeechAnalyzerEngine::resolveLocale() const {
    const auto supported = platform_.supportedLocales ? platform_.supportedLocales() : std::vector<std::string>{};
    if (auto match = supportedEquivalent(supported, locale_)) return *match;
    if (auto match = supportedEquivalent(supported, "en-US")) return *match;
    return locale_;
}

// Throws when the device has no recogniser. An installed locale needs nothing more; otherwise the
// installation request, if there is one, runs on the calling thread before this returns.
void SpeechAnalyzerEngine::prepare() {
    if (!platform_.isAvailable || !platform_.isAvailable()) throw EngineError(EngineError::Code::unavailableOnDevice);
    const std::string locale = resolveLocale();
    const auto installed = platform_.installedLocales ? platform_.installedLocales() : std::vector<std::string>{};
    if (std::find(installed.begin(), installed.end(), locale) != installed.end()) return;
    auto request = platform_.installationRequest ? platform_.installationRequest(locale) : std::function<void()>{};
    if (request) request();
}

void SpeechAnalyzerEngine::start() {
    const std::string locale = resolveLocale();
    // The stream is opened before any state changes, so a throw here leaves an earlier analyser
    // running.
    auto stream = platform_.openStream(locale);
    if (!stream) throw std::runtime_error("The speech analyser did not start.");
    const auto best = platform_.bestAudioFormat ? platform_.bestAudioFormat() : std::nullopt;
    // The callbacks hold a bare this. That holds up because the destructor joins the current and
    // retired analysers before the engine's members go away.
    auto analyzer = std::make_shared<Analyzer>(
        std::move(stream), [this](const Result& result) { consumeResult(result); },
        [this](std::exception_ptr error) { resultsEnded(std::move(error)); });
    std::lock_guard guard(queue_);
    if (analyzer_) {
        // A second start replaces the analyser; the earlier one ends with its input.
        analyzer_->closeInput();
        // Kept for cancel and the destructor to join. Dropping the last reference here would join
        // the old worker under queue_, while that worker may be waiting for queue_ in
        // consumeResult.
        retired_.push_back(std::move(analyzer_));
    }
    analyzer_ = std::move(analyzer);
    // After finish or cancel a new analyser starts with its input closed, so it takes no audio.
    inputOpen_ = !hasFinishedInput_;
    if (!inputOpen_) analyzer_->closeInput();
    targetFormat_ = best;
}

// The cancelled check and the merge happen under one lock, so cancel cannot fall between them; the
// yield comes after the unlock.
void SpeechAnalyzerEngine::consumeResult(const Result& result) {
    TranscriptionUpdate update;
    {
        std::lock_guard guard(queue_);
        if (resultsCancelled_) return;
        update = makeUpdate(result);
        ++resultsEmitted_;
    }
    updates_->yield(std::move(update));
}

void SpeechAnalyzerEngine::resultsEnded(std::exception_ptr error) {
    {
        std::lock_guard guard(queue_);
        // After a cancellation the updates are ended by cancel itself, not by the worker.
        if (resultsCancelled_) return;
    }
    updates_->finish(std::move(error));
}

// Needs queue_ held. Words starting inside the new range, its end excluded, are erased first: with
// words stored at 1.0 and 1.5, a result covering 1.2 to 2.0 removes the second and keeps the
// first. The map is ordered by start time, so the transcript reads in time order whatever order
// results arrive in.
TranscriptionUpdate SpeechAnalyzerEngine::makeUpdate(const Result& result) {
    const double rangeStart = result.rangeStart;
    const double rangeEnd = result.rangeEnd;
    // A later result for the same stretch of audio replaces what earlier results said there.
    for (auto it = wordsByStart_.lower_bound(rangeStart); it != wordsByStart_.end() && it->first < rangeEnd;)
        it = wordsByStart_.erase(it);
    for (const auto& run : result.runs) {
        if (!run.audioTimeRange) continue;
        std::string text = trimmed(run.text);
        if (text.empty()) continue;
        const auto [start, end] = *run.audioTimeRange;
        // Two words with the same start share one entry, and the later one wins.
        wordsByStart_[start] = TranscriptionWord{std::move(text), start, end};
    }
    std::vector<TranscriptionWord> words;
    std::string transcript;
    words.reserve(wordsByStart_.size());
    for (const auto& [start, word] : wordsByStart_) {
        if (!transcript.empty()) transcript += ' ';
        transcript += word.text;
        words.push_back(word);
    }
    // Both conditions are needed: an analyser closed by a second start also sends a closing
    // result, but while the engine still accepts audio that one goes out as partial.
    const bool final = rangeEnd <= result.finalizationTime && hasFinishedInput_;
    return TranscriptionUpdate(final ? TranscriptionUpdate::Kind::final : TranscriptionUpdate::Kind::partial,
                               std::move(transcript), std::move(words));
}

// Needs queue_ held. The buffer passes through untouched when no target is set or the formats
// already match; an empty result means it could not be converted or gave no samples.
std::optional<PcmBuffer> SpeechAnalyzerEngine::convert(const PcmBuffer& buffer) {
    if (!targetFormat_ || buffer.format == *targetFormat_) return buffer;
    const PcmFormat& target = *targetFormat_;
    // The converter is reused while both formats stay the same and rebuilt as soon as either
    // changes.
    if (!converter_ || converter_->output != target || converter_->input != buffer.format) {
        converter_.reset();
        // The resampler makes the recogniser's format from any PCM sample type.
        if (target != kRecogniserFormat || pcmBytesPerSample(buffer.format.sampleFormat) == 0 ||
            !(buffer.format.sampleRate > 0) || buffer.format.channels <= 0)
            return std::nullopt;
        converter_ = std::make_unique<Converter>();
        converter_->input = buffer.format;
        converter_->output = target;
    }
    // Expected output frames plus some room: 3200 frames from 32000 Hz to 16000 Hz reserve 1600 +
    // 1024 = 2624. The check after it rejects values that are not finite or exceed 32 bits before
    // they are cast to a size.
    const double capacity =
        target.sampleRate / buffer.format.sampleRate * static_cast<double>(buffer.frameLength()) + 1024;
    if (!std::isfinite(capacity) || capacity < 0 || capacity > 4294967295.0) return std::nullopt;
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(capacity));
    const auto samples = buffer.floatSamples();
    if (!converter_->resampler.convert(samples, static_cast<int>(std::lround(buffer.format.sampleRate)),
                                       buffer.format.channels, out))
        return std::nullopt;
    if (out.empty()) return std::nullopt;
    return PcmBuffer::fromInt16(out, target.sampleRate, target.channels);
}

void SpeechAnalyzerEngine::append(const PcmBuffer& buffer) {
    std::lock_guard guard(queue_);
    // Counted before the finished check, so buffers arriving after finish still show up as
    // attempted.
    ++buffersAttempted_;
    // The text "unknown" marks that no buffer has been seen yet; the first buffer's format is kept
    // from then on.
    if (inputFormatDescription_ == "unknown") inputFormatDescription_ = audioFormatDescription(buffer.format);
    if (hasFinishedInput_) return;
    auto converted = convert(buffer);
    if (!converted) return;
    ++buffersConverted_;
    ++buffersFedToAnalyzer_;
    // Before a start there is no analyser: the buffer is counted and dropped. The recogniser
    // takes only its own format.
    if (analyzer_ && inputOpen_ && converted->format == kRecogniserFormat) {
        const auto samples = converted->int16Samples();
        analyzer_->input(std::vector<std::int16_t>(samples.begin(), samples.end()));
    }
}

// Only the first call waits for the analyser; a later one returns at once, even while the first is
// still waiting.
void SpeechAnalyzerEngine::finish() {
    std::shared_ptr<Analyzer> analyzer;
    {
        std::lock_guard guard(queue_);
        if (hasFinishedInput_) return;
        // Must be set before the input closes: the closing result is made on the worker
        // afterwards, and makeUpdate marks it final only if it sees this flag.
        hasFinishedInput_ = true;
        inputOpen_ = false;
        analyzer = analyzer_;
        if (analyzer) analyzer->closeInput();
    }
    if (!analyzer) return;
    // The closing result and the end of the results come from the analyser's thread before this
    // returns; a failed analysis ends the updates with its error.
    if (auto error = analyzer->finalizeThroughEndOfInput()) updates_->finish(error);
}

void SpeechAnalyzerEngine::cancel() {
    std::shared_ptr<Analyzer> analyzer;
    std::vector<std::shared_ptr<Analyzer>> retired;
    {
        std::lock_guard guard(queue_);
        hasFinishedInput_ = true;
        inputOpen_ = false;
        // Set under the lock before the workers are stopped, so results still on their way are
        // dropped.
        resultsCancelled_ = true;
        analyzer = analyzer_;
        retired = std::move(retired_);
    }
    if (analyzer) analyzer->cancelNow();
    for (auto& old : retired) old->cancelNow();
    // Needed here because a cancelled worker ends without calling onEnd_.
    updates_->finish();
}

// Everything is copied under one lock, so the counters belong to the same moment.
SpeechAnalyzerEngine::Snapshot SpeechAnalyzerEngine::snapshot() const {
    std::lock_guard guard(queue_);
    Snapshot s;
    s.targetFormatDescription = targetFormat_ ? audioFormatDescription(*targetFormat_) : "<none>";
    s.inputFormatDescription = inputFormatDescription_;
    s.buffersAttempted = buffersAttempted_;
    s.buffersConverted = buffersConverted_;
    s.buffersFedToAnalyzer = buffersFedToAnalyzer_;
    s.resultsEmitted = resultsEmitted_;
    return s;
}

} // namespace quillora::recordingcore
