#pragma once
// The library's speech engine over the device's speech analyser: PocketSphinx through
// platform/speech on this system. It makes sure the model of its locale is usable, converts
// incoming buffers to the analyser's format (16 kHz mono Int16), keeps a table of recognised
// words keyed by their start, and turns each analyser result into an update carrying the whole
// transcript so far. Times are seconds on the analyser's input timeline (the audio appended).
//
// The analyser reports the words of each utterance as it ends; its results before the end of
// input say they are not finalised yet, so only the result that closes the input is final.
#include "quillora/recordingcore/TranscriptionService.h"

#include <quillora/speech/SpeechRecognition.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillora::recordingcore {

// What the engine needs of the device's speech support. `onDevice` is the real one; tests script
// their own (an installation request that "downloads", a stream that hears known words).
struct SpeechAnalyzerPlatform {
    // False when the device has nothing that can transcribe (no model folder).
    std::function<bool()> isAvailable;
    // BCP 47 identifiers ("en-US").
    std::function<std::vector<std::string>()> supportedLocales;
    std::function<std::vector<std::string>()> installedLocales;
    // Work that installs the locale's model, or empty when there is nothing to install. The
    // returned work may throw.
    std::function<std::function<void()>(const std::string& locale)> installationRequest;
    // The format the analyser prefers; none means buffers go on unconverted.
    std::function<std::optional<PcmFormat>()> bestAudioFormat;
    // A recogniser stream for the locale (16 kHz mono Int16 samples); throws when it cannot be
    // opened.
    std::function<std::unique_ptr<speech::SpeechStream>(const std::string& locale)> openStream;

    // The PocketSphinx model in `modelDirectory` (read when first needed), loaded once and shared
    // by the streams. Nothing to download: an installed model is a folder that loads.
    static SpeechAnalyzerPlatform onDevice(std::function<std::filesystem::path()> modelDirectory);
    // The folder the setting "Speech.modelDirectory" names, else the system's model.
    static std::filesystem::path configuredModelDirectory();
};

// The current locale as a BCP 47 identifier ("en-US").
std::string currentLocaleIdentifier();

class SpeechAnalyzerEngine final : public SpeechEngine {
public:
    struct Snapshot {
        std::string targetFormatDescription;
        std::string inputFormatDescription;
        long long buffersAttempted = 0;
        long long buffersConverted = 0;
        long long buffersFedToAnalyzer = 0;
        long long resultsEmitted = 0;
        bool operator==(const Snapshot&) const = default;
    };

    class EngineError : public std::runtime_error {
    public:
        enum class Code { unavailableOnDevice };
        explicit EngineError(Code code);
        Code code() const { return code_; }

    private:
        Code code_;
    };

    // One analyser result: the stretch of input audio it covers, its text as runs (a run with a
    // time range is one word), and the point up to which the analyser has finalised its results.
    struct Run {
        std::string text;
        std::optional<std::pair<double, double>> audioTimeRange;
    };
    struct Result {
        double rangeStart = 0;
        double rangeEnd = 0;
        std::vector<Run> runs;
        double finalizationTime = 0;
    };

    SpeechAnalyzerEngine(std::string locale, SpeechAnalyzerPlatform platform);
    ~SpeechAnalyzerEngine() override;

    std::shared_ptr<TranscriptionUpdateStream> updates() override { return updates_; }
    void prepare() override;
    void start() override;
    void append(const PcmBuffer& buffer) override;
    void finish() override;
    void cancel() override;
    Snapshot snapshot() const;

    // The requested locale's supported equivalent, else that of "en-US", else the locale itself.
    std::string resolveLocale() const;

    // Builds the update for one result (words in the result's range replaced by its words).
    // Exposed for the tables of its rules.
    TranscriptionUpdate makeUpdate(const Result& result);

    class Analyzer;

private:
    std::optional<PcmBuffer> convert(const PcmBuffer& buffer); // under queue_
    void consumeResult(const Result& result);
    void resultsEnded(std::exception_ptr error);

    std::shared_ptr<TranscriptionUpdateStream> updates_;
    std::string locale_;
    SpeechAnalyzerPlatform platform_;

    // The engine's serial queue ("com.quillora.transcription.engine"): guards everything below.
    mutable std::mutex queue_;
    std::shared_ptr<Analyzer> analyzer_;
    bool inputOpen_ = false;
    std::vector<std::shared_ptr<Analyzer>> retired_;
    bool resultsCancelled_ = false;
    struct Converter;
    std::unique_ptr<Converter> converter_;
    std::optional<PcmFormat> targetFormat_;
    std::map<double, TranscriptionWord> wordsByStart_;
    bool hasFinishedInput_ = false;
    long long buffersAttempted_ = 0;
    long long buffersConverted_ = 0;
    long long buffersFedToAnalyzer_ = 0;
    std::string inputFormatDescription_ = "unknown";
    long long resultsEmitted_ = 0;
};

} // namespace quillora::recordingcore
