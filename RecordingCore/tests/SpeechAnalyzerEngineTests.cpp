// The speech analyser engine over a scripted platform: locale resolution, asset preparation,
// buffer conversion and counters, the word table's replacement rule, finality, and a whole run
// through the transcription service.
#include <quillora/recordingcore/SpeechAnalyzerEngine.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <cmath>

namespace quillora::recordingcore {
namespace {

using namespace std::chrono_literals;
using Kind = TranscriptionUpdate::Kind;
using Status = TranscriptionUpdateStream::Status;

// A word the scripted recogniser reports once `heardAt` seconds of audio have been fed.
struct ScriptedWord {
    std::string text;
    double heardAt;
    double start;
    double end;
};

// The log is shared by the platform script and the streams it opens, so a test can still read the
// counters after the engine has destroyed its stream. They are atomic because a stream may be fed
// from a different thread than the one that checks them.
struct StreamLog {
    std::atomic<int> opened{0}, finished{0};
    std::atomic<long long> samples{0};
};

// Plays back a fixed word list against the amount of audio fed, not against real time, so the
// result does not depend on how fast the test machine runs. The list must be ordered by `heardAt`,
// because release stops at the first word that is not yet due.
class ScriptedStream final : public speech::SpeechStream {
public:
    ScriptedStream(std::vector<ScriptedWord> words, std::shared_ptr<StreamLog> log)
        : words_(std::move(words)), log_(std::move(log)) {
        ++log_->opened;
    }
    speech::StreamProgress feed(std::span<const std::int16_t> samples) override {
        log_->samples += static_cast<long long>(samples.size());
        // Samples become seconds at the speech sample rate, so `heardAt` is a position in the
        // converted audio, not in the 48 kHz input.
        fed_ += static_cast<double>(samples.size()) / speech::kSpeechSampleRate;
        return release(fed_);
    }
    speech::StreamProgress finish() override {
        ++log_->finished;
        // A limit of 1e9 seconds lies beyond every scripted `heardAt`, so finishing hands out all
        // words that are still waiting.
        return release(1e9);
    }

private:
    speech::StreamProgress release(double upTo) {
        speech::StreamProgress progress;
        // `next_` only moves forward, so a word is reported once. Words with the same `heardAt`
        // leave in the same progress report: two words due at 0.9 come out together in the first
        // feed that reaches 0.9 s.
        while (next_ < words_.size() && words_[next_].heardAt <= upTo) {
            const auto& w = words_[next_++];
            progress.finalWords.push_back({w.text, w.start, w.end});
        }
        return progress;
    }
    std::vector<ScriptedWord> words_;
    std::shared_ptr<StreamLog> log_;
    std::size_t next_ = 0;
    double fed_ = 0;
};

// The callbacks made by `platform()` capture `this`, so the script must outlive the engine and
// stay at its address; the tests therefore declare it before the engine. Fields changed after
// `platform()` was called are still seen by the callbacks.
struct ScriptedPlatform {
    bool available = true;
    std::vector<std::string> supported{"en-US", "de-DE"};
    std::vector<std::string> installed{"en-US"};
    std::atomic<int> requests{0}, installs{0};
    bool installFails = false;
    std::vector<ScriptedWord> words;
    std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
    std::string openedFor;

    SpeechAnalyzerPlatform platform() {
        SpeechAnalyzerPlatform p;
        p.isAvailable = [this] { return available; };
        p.supportedLocales = [this] { return supported; };
        p.installedLocales = [this] { return installed; };
        // Asking for an installation and running it are counted apart: `requests` rises here,
        // `installs` only when the returned function has run without failing.
        p.installationRequest = [this](const std::string& locale) -> std::function<void()> {
            ++requests;
            // The locale is captured by value because the returned function can be called after
            // the reference parameter is gone.
            return [this, locale] {
                if (installFails) throw std::runtime_error("download failed");
                ++installs;
                // From here on `installedLocales` reports the locale, which is what lets a second
                // prepare skip the request.
                installed.push_back(locale);
            };
        };
        p.bestAudioFormat = [] { return std::optional<PcmFormat>(PcmFormat{16000, 1, PcmSampleFormat::int16}); };
        p.openStream = [this](const std::string& locale) -> std::unique_ptr<speech::SpeechStream> {
            openedFor = locale;
            // Each stream gets its own copy of the words and starts at the first one, while the
            // log is shared and adds up over the streams.
            return std::make_unique<ScriptedStream>(words, log);
        };
        return p;
    }
};

// A second of 48 kHz stereo float audio in 0.1 s buffers.
std::vector<PcmBuffer> stereoSeconds(double seconds) {
    std::vector<PcmBuffer> buffers;
    // Rounding guards against a product such as `seconds * 10` landing just below a whole number,
    // where plain truncation would lose a buffer.
    for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) {
        std::vector<float> samples(4800 * 2);
        // The samples are interleaved, and the integer division `s / 2` gives both channels of a
        // frame the same value. Mixing down to mono by averaging therefore keeps the signal.
        for (std::size_t s = 0; s < samples.size(); ++s) samples[s] = 0.2f * std::sin(0.05f * static_cast<float>(s / 2));
        buffers.push_back(PcmBuffer::fromFloat(samples, 48000, 2));
    }
    return buffers;
}

struct LocaleCase {
    const char* name;
    std::string requested;
    std::vector<std::string> supported;
    std::string expected;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class EngineLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(EngineLocale, ResolvesToASupportedEquivalent) {
    ScriptedPlatform scripted;
    scripted.supported = GetParam().supported;
    SpeechAnalyzerEngine engine(GetParam().requested, scripted.platform());
    EXPECT_EQ(engine.resolveLocale(), GetParam().expected);
}

// Matching ignores case and the kind of separator, so "de_de" yields the supported spelling
// "de-DE". With no match the engine falls back to "en-US", but only if that is in the list; with
// only "de-DE" supported, "fr-FR" comes back unchanged. The case names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLocale,
    ::testing::Values(LocaleCase{"Supported", "de-DE", {"en-US", "de-DE"}, "de-DE"},
                      LocaleCase{"SpelledWithUnderscore", "de_de", {"en-US", "de-DE"}, "de-DE"},
                      LocaleCase{"UnsupportedFallsBackToUsEnglish", "fr-FR", {"en-US", "de-DE"}, "en-US"},
                      LocaleCase{"NothingSupportedKeepsTheRequest", "fr-FR", {"de-DE"}, "fr-FR"},
                      LocaleCase{"NoModelAtAll", "fr-FR", {}, "fr-FR"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechAnalyzerEngine, PrepareFailsWhenNothingCanTranscribe) {
    ScriptedPlatform scripted;
    scripted.available = false;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    try {
        engine.prepare();
        FAIL() << "prepare succeeded";
    } catch (const SpeechAnalyzerEngine::EngineError& error) {
        EXPECT_EQ(error.code(), SpeechAnalyzerEngine::EngineError::Code::unavailableOnDevice);
        EXPECT_STREQ(error.what(), "Speech transcription is unavailable on this device.");
    }
    // Availability is decided before any assets are requested, so a device that cannot transcribe
    // starts no download.
    EXPECT_EQ(scripted.requests.load(), 0);
}

TEST(SpeechAnalyzerEngine, AnInstalledLocaleNeedsNoInstallationRequest) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.prepare();
    EXPECT_EQ(scripted.requests.load(), 0);
}

TEST(SpeechAnalyzerEngine, AMissingLocaleIsInstalledAndItsErrorsReachTheCaller) {
    ScriptedPlatform scripted;
    {
        SpeechAnalyzerEngine engine("de-DE", scripted.platform());
        engine.prepare();
        EXPECT_EQ(scripted.requests.load(), 1);
        EXPECT_EQ(scripted.installs.load(), 1);
        engine.prepare(); // installed now
        EXPECT_EQ(scripted.requests.load(), 1);
    }
    ScriptedPlatform failing;
    failing.installFails = true;
    SpeechAnalyzerEngine engine("de-DE", failing.platform());
    EXPECT_THROW(engine.prepare(), std::runtime_error);
}

TEST(SpeechAnalyzerEngine, AFreshEngineSnapshotsNothing) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    EXPECT_EQ(engine.snapshot(), (SpeechAnalyzerEngine::Snapshot{"<none>", "unknown", 0, 0, 0, 0}));
}

TEST(SpeechAnalyzerEngine, ABufferBeforeStartIsCountedButReachesNoAnalyser) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.append(stereoSeconds(0.1).front());
    // No stream is open, yet the buffer counts as attempted, converted and fed. The fed counter
    // alone therefore does not show that an analyser received the audio; `opened` staying 0 does.
    EXPECT_EQ(engine.snapshot(), (SpeechAnalyzerEngine::Snapshot{"<none>", "48000 Hz, 2 ch, Float32", 1, 1, 1, 0}));
    EXPECT_EQ(scripted.log->opened.load(), 0);
}

TEST(SpeechAnalyzerEngine, ConvertsBuffersToTheAnalysersFormatAndDropsWhatCannotBeConverted) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.start();
    for (const auto& buffer : stereoSeconds(1.0)) engine.append(buffer);
    PcmBuffer odd;
    // The data is not empty, so the sample type is what makes this buffer unconvertible.
    odd.format = {48000, 1, PcmSampleFormat::other};
    odd.data.resize(64);
    engine.append(odd);
    // A sample rate of 0 gives no ratio to resample by, so this buffer must be dropped as well.
    PcmBuffer noRate = PcmBuffer::fromFloat(std::vector<float>(100, 0.f), 0, 1);
    engine.append(noRate);
    // Already in the analyser's format: passed on unchanged.
    engine.append(PcmBuffer::fromInt16(std::vector<std::int16_t>(1600, 5), 16000, 1));
    auto snap = engine.snapshot();
    EXPECT_EQ(snap.targetFormatDescription, "16000 Hz, 1 ch, Int16");
    // The description stays that of the first buffer, although three buffers in other formats
    // followed.
    EXPECT_EQ(snap.inputFormatDescription, "48000 Hz, 2 ch, Float32");
    // Ten stereo buffers, two unconvertible ones and one already in the target format make 13
    // attempts; without the two dropped ones, 11 are converted and fed. The passed-through buffer
    // counts as converted too.
    EXPECT_EQ(snap.buffersAttempted, 13);
    EXPECT_EQ(snap.buffersConverted, 11);
    EXPECT_EQ(snap.buffersFedToAnalyzer, 11);
    // The 48000 input frames become at most 16000 samples, and 1600 pass through, which gives the
    // upper bound of 17600. The lower bound of 16576 allows for fewer than 1024 samples kept back
    // by the resampler.
    engine.finish();
    // One second at 16 kHz, less what the resampler still held, plus the buffer passed through.
    EXPECT_GT(scripted.log->samples.load(), 16000 - 1024 + 1600);
    EXPECT_LE(scripted.log->samples.load(), 16000 + 1600);
}

TEST(SpeechAnalyzerEngine, ABufferAfterFinishOnlyCountsAsAttempted) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.start();
    engine.finish();
    engine.append(stereoSeconds(0.1).front());
    // The last counter is 1 although no word was heard: starting and finishing without audio
    // already emits one result.
    EXPECT_EQ(engine.snapshot(), (SpeechAnalyzerEngine::Snapshot{"16000 Hz, 1 ch, Int16", "48000 Hz, 2 ch, Float32", 1, 0, 0, 1}));
}

TEST(SpeechAnalyzerEngine, FinishTwiceFinalisesOnce) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.start();
    engine.finish();
    engine.finish();
    EXPECT_EQ(scripted.log->finished.load(), 1);
}

// Builds a result whose runs all carry a time range; a run without one has to be put together by
// hand. The finalization time is separate from the range, so a test can place it before, at or
// after the range end.
SpeechAnalyzerEngine::Result result(double start, double end, std::vector<std::tuple<std::string, double, double>> words,
                                    double finalization) {
    SpeechAnalyzerEngine::Result r;
    r.rangeStart = start;
    r.rangeEnd = end;
    for (const auto& [text, s, e] : words) r.runs.push_back({text, std::make_pair(s, e)});
    r.finalizationTime = finalization;
    return r;
}

TEST(SpeechAnalyzerEngine, ALaterResultReplacesTheWordsOfItsRangeOnly) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    engine.makeUpdate(result(0, 2, {{"one", 0.5, 0.9}}, 0));
    engine.makeUpdate(result(2, 3, {{"tree", 2.1, 2.5}, {"for", 2.6, 2.9}}, 0));
    engine.makeUpdate(result(3, 4, {{"five", 3.0, 3.4}}, 0));
    // The range 2 to 3 removes "tree" and "for" but keeps "five", which starts exactly at 3.0: the
    // end of the range is exclusive. The run of white space adds no word.
    auto update = engine.makeUpdate(result(2, 3, {{"three", 2.1, 2.5}, {" \n", 2.55, 2.6}}, 0));
    EXPECT_EQ(update.transcript, "one three five");
    ASSERT_EQ(update.words.size(), 3u);
    EXPECT_EQ(update.words[2], (TranscriptionWord{"five", 3.0, 3.4}));
    EXPECT_EQ(update.kind, Kind::partial);

    // Runs without a time range give no word.
    SpeechAnalyzerEngine::Result untimed;
    // No stored word lies between 5 and 6, so an unchanged transcript shows that the untimed run
    // was skipped and nothing else was lost.
    untimed.rangeStart = 5;
    untimed.rangeEnd = 6;
    untimed.runs.push_back({"ghost", std::nullopt});
    EXPECT_EQ(engine.makeUpdate(untimed).transcript, "one three five");
}

TEST(SpeechAnalyzerEngine, AResultIsFinalOnlyWhenFinalisedAndTheInputHasEnded) {
    ScriptedPlatform scripted;
    SpeechAnalyzerEngine engine("en-US", scripted.platform());
    // The finalization time 5 already covers the range end 1, but more input may come, so the
    // update stays partial.
    EXPECT_EQ(engine.makeUpdate(result(0, 1, {{"a", 0.1, 0.3}}, 5)).kind, Kind::partial);
    engine.finish(); // no analyser: only ends the input
    EXPECT_EQ(engine.makeUpdate(result(0, 1, {{"a", 0.1, 0.3}}, 5)).kind, Kind::final);
    // A range that ends exactly at the finalization time counts as finalised; with an end of 6
    // against 5, as below, it does not.
    EXPECT_EQ(engine.makeUpdate(result(0, 1, {{"a", 0.1, 0.3}}, 1)).kind, Kind::final);
    EXPECT_EQ(engine.makeUpdate(result(0, 6, {{"a", 0.1, 0.3}}, 5)).kind, Kind::partial);
}

TEST(SpeechAnalyzerEngine, ARunThroughTheServiceGivesUtterancesAsPartialsAndOneFinalWithEveryWord) {
    ScriptedPlatform scripted;
    // "hello" and "there" are due at the same moment and so form the first utterance. "last" is
    // due at 2.05 s, past the 2.0 s of audio, so only finishing the stream can release it.
    scripted.words = {{"hello", 0.9, 0.2, 0.6}, {"there", 0.9, 0.65, 0.9}, {"again", 1.8, 1.3, 1.7},
                      {"last", 2.05, 1.95, 2.0}};
    auto engine = std::make_shared<SpeechAnalyzerEngine>("en-US", scripted.platform());
    TranscriptionService service(engine, 30s);
    service.prepare();
    service.start();
    for (const auto& buffer : stereoSeconds(2.0)) service.append(buffer);
    service.finish();

    std::vector<TranscriptionUpdate> updates;
    // One deadline covers the whole loop, so the test ends after 30 s at the latest, however many
    // updates arrive.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Status end;
    for (;;) {
        auto next = service.updates()->next(deadline);
        if (next.status != Status::update) {
            end = next.status;
            break;
        }
        updates.push_back(*next.update);
    }
    EXPECT_EQ(end, Status::ended);
    ASSERT_GE(updates.size(), 2u);
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_EQ(updates[i].kind, Kind::partial);
    EXPECT_EQ(updates[0].transcript, "hello there");
    const auto& last = updates.back();
    EXPECT_EQ(last.kind, Kind::final);
    EXPECT_EQ(last.transcript, "hello there again last");
    EXPECT_EQ(last.words.front(), (TranscriptionWord{"hello", 0.2, 0.6}));
    // Equal counts show that the consumer got exactly what the engine emitted, and that the
    // service did not add a final of its own.
    EXPECT_EQ(engine->snapshot().resultsEmitted, static_cast<long long>(updates.size()));
    EXPECT_EQ(scripted.log->finished.load(), 1);
}

TEST(SpeechAnalyzerEngine, CancelStopsTheAnalyserAndEndsTheUpdatesWithoutAFinal) {
    ScriptedPlatform scripted;
    // The word is due at 50 s but only half a second is fed, so it could appear only if cancelling
    // finished the stream and flushed it.
    scripted.words = {{"never", 50, 49, 49.5}};
    auto engine = std::make_shared<SpeechAnalyzerEngine>("en-US", scripted.platform());
    TranscriptionService service(engine, 30s);
    service.prepare();
    service.start();
    for (const auto& buffer : stereoSeconds(0.5)) service.append(buffer);
    service.cancel();
    auto next = service.updates()->next(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(next.status, Status::ended);
    EXPECT_EQ(scripted.log->finished.load(), 0); // cancelled, not finalised
}

TEST(SpeechAnalyzerEngine, AStreamThatCannotOpenFailsTheStartAndStoresNothing) {
    ScriptedPlatform scripted;
    auto platform = scripted.platform();
    platform.openStream = [](const std::string&) -> std::unique_ptr<speech::SpeechStream> {
        throw std::runtime_error("no decoder");
    };
    SpeechAnalyzerEngine engine("en-US", platform);
    EXPECT_THROW(engine.start(), std::runtime_error);
    EXPECT_EQ(engine.snapshot().targetFormatDescription, "<none>");
}

TEST(PcmFormatDescription, NamesRateChannelsAndSampleType) {
    EXPECT_EQ(audioFormatDescription({16000, 1, PcmSampleFormat::int16}), "16000 Hz, 1 ch, Int16");
    EXPECT_EQ(audioFormatDescription({44100, 2, PcmSampleFormat::float64}), "44100 Hz, 2 ch, Float64");
    EXPECT_EQ(audioFormatDescription({8000, 1, PcmSampleFormat::int32}), "8000 Hz, 1 ch, Int32");
    EXPECT_EQ(audioFormatDescription({8000, 1, PcmSampleFormat::other}), "8000 Hz, 1 ch, other");
    // The value 42 matches none of the formats above and takes the fallback text, while `other` is
    // a real enumerator with a text of its own.
    EXPECT_EQ(audioFormatDescription({8000, 1, static_cast<PcmSampleFormat>(42)}), "8000 Hz, 1 ch, unknown");
}

} // namespace
} // namespace quillora::recordingcore
