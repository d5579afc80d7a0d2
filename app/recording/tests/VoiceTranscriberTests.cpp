// The narration front's decisions over a scripted recogniser: path choice and fallback, rotation
// by the audio's own times, the word list of one recording across microphone toggles, the
// timestamp rule, stops in every state, and the launch-time preparation over the real model.
#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Logger.h>
#include <quillora/testing/LogLines.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cmath>
#include <map>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillora;
using namespace quillora::recording;

namespace {

// A word the scripted recogniser "hears" once the audio fed to its stream has passed `heardAt`
// seconds plus the half second of silence that ends an utterance; finishing the stream delivers
// the words heard so far without that pause.
struct ScriptedWord {
    std::string text;
    double heardAt;
    double start;  // relative to the stream's first sample
    double end;
};

std::atomic<int> liveStreams{0};

class ScriptedStream final : public speech::SpeechStream {
public:
    using Script = std::function<std::vector<ScriptedWord>(double streamStartSeconds)>;
    explicit ScriptedStream(Script script) : script_(std::move(script)) { ++liveStreams; }
    ~ScriptedStream() override { --liveStreams; }
    speech::StreamProgress feed(std::span<const std::int16_t> samples) override {
        if (!started_ && samples.size() > 8) {
            // The test's audio carries its own capture second (value / 100), so the script knows
            // where on the timeline this stream's first sample lies.
            started_ = true;
            words_ = script_(std::round(samples[samples.size() / 2] / 100.0 / 0.1) * 0.1);
        }
        fed_ += static_cast<double>(samples.size()) / speech::kSpeechSampleRate;
        return release(fed_ - 0.5);
    }
    speech::StreamProgress finish() override { return release(fed_ + 1e-9); }

private:
    speech::StreamProgress release(double upTo) {
        speech::StreamProgress progress;
        while (next_ < words_.size() && words_[next_].heardAt <= upTo) {
            const auto& w = words_[next_++];
            progress.finalWords.push_back({w.text, w.start, w.end});
        }
        return progress;
    }
    Script script_;
    bool started_ = false;
    std::vector<ScriptedWord> words_;
    std::size_t next_ = 0;
    double fed_ = 0;
};

// One word a second of narration ("w0", "w1", ...), said at whole timeline seconds plus 0.2;
// each stream reports the words that fall in its own stretch of audio with times relative to its
// first sample.
struct Narration {
    std::vector<double> streamStarts;
    std::mutex lock;

    SpeechStreamFactory factory() {
        return [this]() -> std::unique_ptr<speech::SpeechStream> {
            return std::make_unique<ScriptedStream>([this](double start) {
                {
                    std::lock_guard guard(lock);
                    streamStarts.push_back(start);
                }
                std::vector<ScriptedWord> words;
                for (int i = 0; i < 400; ++i) {
                    const double said = i + 0.2;
                    if (said < start) continue;
                    words.push_back({"w" + std::to_string(i), said - start + 0.4, said - start, said - start + 0.4});
                }
                return words;
            });
        };
    }
};


bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

std::shared_ptr<SpeechAssets> assetsIn(const std::filesystem::path& dir) {
    return std::make_shared<SpeechAssets>([dir] { return dir; });
}

constexpr std::int64_t kZero = 5'000'000'000;  // the recording's commit instant

// Feeds `seconds` of 48 kHz stereo silence in 0.1 s buffers whose capture times continue the
// timeline from `fromSeconds`.
void feed(VoiceTranscriber& transcriber, Narration&, double fromSeconds, double seconds) {
    for (double t = 0; t < seconds - 1e-9; t += 0.1) {
        MicrophoneBuffer buffer;
        buffer.channels = 2;
        buffer.sampleRate = 48000;
        buffer.samples.assign(4800 * 2, static_cast<float>((fromSeconds + t) * 100.0 / 32768.0));
        buffer.captureTimeNs = kZero + static_cast<std::int64_t>((fromSeconds + t) * 1e9);
        transcriber.appendAudio(std::move(buffer));
        // Let the main thread hand buffers on in order, as the capture queue's pace would.
        QCoreApplication::processEvents();
    }
}

void stopAndWait(VoiceTranscriber& transcriber) {
    bool done = false;
    transcriber.stop([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
}

class VoiceTranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        speechAssetsReady = false;
        ASSERT_TRUE(modelDir.isValid());
    }
    void TearDown() override { speechAssetsReady = false; }
    QTemporaryDir modelDir;  // present: the scripted streams stand in for the model
    Narration narration;
    quillora::testing::LogLines logs;
};

} // namespace

TEST_F(VoiceTranscriberTest, WithoutReadyAssetsTheRotatingPathRunsAndPreparationIsAsked) {
    auto preparation = std::make_shared<RecordingSpeechAnalyzerTranscriber>();
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), narration.factory(), preparation);
    transcriber.keepEveryBuffer(); // fed faster than it plays: every buffer counts
    transcriber.beginRecording(kZero);
    transcriber.start();
    EXPECT_TRUE(transcriber.isTranscribing());
    EXPECT_FALSE(transcriber.usesAnalyser());
    EXPECT_FALSE(preparation->log.calls().empty());
    EXPECT_EQ(preparation->log.calls().front(), "areAssetsInstalled()");
    feed(transcriber, narration, 0, 5);
    stopAndWait(transcriber);
    const auto words = transcriber.segments();
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[0].text, "w0");
    EXPECT_NEAR(words[0].startTime, 0.2, 1e-6);
    EXPECT_NEAR(words[4].startTime, 4.2, 1e-6);
}

TEST_F(VoiceTranscriberTest, RotationEveryFiftySecondsOfAudioLosesNoWordAndKeepsTheTimeline) {
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), narration.factory(), nullptr);
    // Fed far faster than real time, as from a file: every buffer is kept. Rotation follows the
    // buffers' own capture times.
    transcriber.keepEveryBuffer();
    transcriber.beginRecording(kZero);
    transcriber.start();
    feed(transcriber, narration, 0, 120);
    stopAndWait(transcriber);
    const auto words = transcriber.segments();
    ASSERT_EQ(words.size(), 120u);
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].text, "w" + std::to_string(i));
        EXPECT_NEAR(words[i].startTime, i + 0.2, 1e-6) << i;
        EXPECT_NEAR(words[i].endTime - words[i].startTime, 0.4, 1e-6);
    }
    EXPECT_EQ(logs.count("Rotating legacy recognition task at 50.0 s"), 1);
    // The second task began with the buffer at 50 s; the buffers' sums of 0.1 s may put the next
    // rotation one buffer later.
    EXPECT_EQ(logs.count("Rotating legacy recognition task at 10"), 1);
    // One recogniser stream serves every task: a rotation loads nothing and leaves no gap.
    EXPECT_EQ(narration.streamStarts.size(), 1u);
    EXPECT_TRUE(waitUntil([] { return liveStreams == 0; }));
}

namespace {

// A recogniser that times what it hears by the samples it was fed, as a real one does: each sample
// of the test's audio carries its timeline second (value / 100), and the first sample of every
// whole second is heard as the word "w<second>" at that sample's place in the stream.
class CountingStream final : public speech::SpeechStream {
public:
    speech::StreamProgress feed(std::span<const std::int16_t> samples) override {
        speech::StreamProgress progress;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const int second = static_cast<int>(std::floor(samples[i] / 100.0 + 1e-6));
            if (samples[i] > 0 && second > last_) {
                last_ = second;
                const double at = static_cast<double>(fed_ + i) / speech::kSpeechSampleRate;
                progress.finalWords.push_back({"w" + std::to_string(second), at, at + 0.3});
            }
        }
        fed_ += samples.size();
        return progress;
    }
    speech::StreamProgress finish() override { return {}; }

private:
    std::size_t fed_ = 0;
    int last_ = 0;
};

} // namespace

// The capture lost 1.3 s of sound (a busy machine; the sound server dropped what the app did not
// read in time): the movie's microphone track is silent there and the sound after it keeps its
// time. The words heard after the loss are timed where their sound is in the movie, not 1.3 s
// earlier as the recogniser's own count of samples would place them.
TEST_F(VoiceTranscriberTest, WordsAfterSoundTheCaptureLostKeepTheirTimeInTheMovie) {
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()),
                                 [] { return std::make_unique<CountingStream>(); }, nullptr);
    transcriber.keepEveryBuffer();
    transcriber.beginRecording(kZero);
    transcriber.start();
    feed(transcriber, narration, 0.5, 9.5);  // 0.5 s to 10 s
    feed(transcriber, narration, 11.3, 3.7); // the stretch from 10 s to 11.3 s never came
    stopAndWait(transcriber);
    std::map<std::string, double> at;
    for (const auto& w : transcriber.segments()) at[w.text] = w.startTime;
    ASSERT_TRUE(at.count("w5") && at.count("w11") && at.count("w14")) << at.size();
    EXPECT_NEAR(at["w5"], 5.0, 0.05);
    EXPECT_NEAR(at["w11"], 11.3, 0.05) << "the first sound after the loss";
    EXPECT_NEAR(at["w12"], 12.0, 0.05);
    EXPECT_NEAR(at["w14"], 14.0, 0.05);
}

namespace {

// A recogniser that has gone (its process ended at once): it hears nothing.
class GoneStream final : public speech::SpeechStream {
public:
    speech::StreamProgress feed(std::span<const std::int16_t>) override { return {}; }
    speech::StreamProgress finish() override { return {}; }
    bool ended() const override { return true; }
};

} // namespace

TEST_F(VoiceTranscriberTest, ARecogniserThatHasGoneIsReplacedAtTheNextRotation) {
    std::atomic<int> opened{0};
    auto scripted = narration.factory();
    SpeechStreamFactory goneFirst = [&]() -> std::unique_ptr<speech::SpeechStream> {
        if (opened++ == 0) return std::make_unique<GoneStream>();
        return scripted();
    };
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), goneFirst, nullptr);
    transcriber.keepEveryBuffer();  // fed faster than it plays: every buffer counts
    transcriber.beginRecording(kZero);
    transcriber.start();
    feed(transcriber, narration, 0, 60);
    stopAndWait(transcriber);
    EXPECT_EQ(opened, 2);
    ASSERT_EQ(narration.streamStarts.size(), 1u);
    EXPECT_NEAR(narration.streamStarts[0], 50.0, 1e-6) << "the new recogniser starts at the rotation";
    const auto words = transcriber.segments();
    ASSERT_EQ(words.size(), 10u);
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].text, "w" + std::to_string(50 + i));
        EXPECT_NEAR(words[i].startTime, 50 + i + 0.2, 1e-6) << i;
    }
}

TEST_F(VoiceTranscriberTest, MicrophoneOffAndOnKeepsEarlierWordsOnTheRecordingsTimeline) {
    for (bool analyser : {false, true}) {
        SCOPED_TRACE(analyser ? "analyser path" : "rotating path");
        speechAssetsReady = analyser;
        VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), narration.factory(), nullptr);
        transcriber.keepEveryBuffer(); // fed faster than it plays: every buffer counts
        transcriber.beginRecording(kZero);
        transcriber.start();
        // The analyser's stream opens on its own thread; buffers before it is ready are dropped.
        if (analyser) {
            ASSERT_TRUE(transcriber.usesAnalyser());
            ASSERT_TRUE(waitUntil([&] { return liveStreams > 0; }));
        }
        feed(transcriber, narration, 0, 10);
        stopAndWait(transcriber);
        transcriber.start();
        if (analyser) {
            ASSERT_TRUE(waitUntil([&] { return liveStreams > 0; }));
        }
        feed(transcriber, narration, 20, 10);
        stopAndWait(transcriber);
        const auto words = transcriber.segments();
        ASSERT_GE(words.size(), 18u);
        EXPECT_EQ(words.front().text, "w0");
        EXPECT_NEAR(words.front().startTime, 0.2, 1e-6);
        EXPECT_EQ(words.back().text, "w29");
        EXPECT_NEAR(words.back().startTime, 29.2, 1e-6);
        // The next recording starts empty.
        transcriber.beginRecording(kZero + 100'000'000'000);
        EXPECT_TRUE(transcriber.segments().empty());
        EXPECT_TRUE(waitUntil([] { return liveStreams == 0; }));
    }
}

TEST_F(VoiceTranscriberTest, AnAnalyserThatCannotStartFallsBackOnceToTheRotatingPath) {
    speechAssetsReady = true;
    std::atomic<int> calls{0};
    auto scripted = narration.factory();
    SpeechStreamFactory failingFirst = [&]() -> std::unique_ptr<speech::SpeechStream> {
        if (calls++ == 0) return nullptr;
        return scripted();
    };
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), failingFirst, nullptr);
    transcriber.keepEveryBuffer(); // fed faster than it plays: every buffer counts
    transcriber.beginRecording(kZero);
    transcriber.start();
    ASSERT_TRUE(waitUntil([&] { return logs.count("falling back to legacy") > 0; }));
    EXPECT_EQ(logs.count("SpeechAnalyzer reported ready but failed to start; falling back to legacy."), 1);
    EXPECT_FALSE(transcriber.usesAnalyser());
    EXPECT_TRUE(transcriber.isTranscribing());
    feed(transcriber, narration, 0, 3);
    stopAndWait(transcriber);
    EXPECT_EQ(transcriber.segments().size(), 3u);
}

TEST_F(VoiceTranscriberTest, StopsInEveryStateEndCleanly) {
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), narration.factory(), nullptr);
    stopAndWait(transcriber);  // never started
    transcriber.beginRecording(kZero);
    transcriber.start();
    transcriber.start();  // a second start does nothing
    stopAndWait(transcriber);
    stopAndWait(transcriber);  // twice
    EXPECT_FALSE(transcriber.isTranscribing());

    // A stop while the analyser's stream is still being opened abandons the start: the stream
    // that opens afterwards is dropped with its thread.
    speechAssetsReady = true;
    std::mutex gate;
    std::condition_variable opened;
    bool release = false;
    auto scripted = narration.factory();
    SpeechStreamFactory slow = [&]() -> std::unique_ptr<speech::SpeechStream> {
        std::unique_lock guard(gate);
        opened.wait(guard, [&] { return release; });
        return scripted();
    };
    {
        VoiceTranscriber slowStart(assetsIn(modelDir.path().toStdString()), slow, nullptr);
        slowStart.beginRecording(kZero);
        slowStart.start();
        stopAndWait(slowStart);
        {
            std::lock_guard guard(gate);
            release = true;
        }
        opened.notify_all();
    }
    EXPECT_TRUE(waitUntil([] { return liveStreams == 0; }));
}

TEST_F(VoiceTranscriberTest, WordsWithoutTimingTakeTheirArrivalTimeAndShortWordsLastAFifthOfASecond) {
    // Two scripted words: one without timing, one 0.05 s long.
    SpeechStreamFactory factory = []() -> std::unique_ptr<speech::SpeechStream> {
        return std::make_unique<ScriptedStream>([](double) {
            return std::vector<ScriptedWord>{{"untimed", 1.0, 0.0, 0.0}, {"short", 2.0, 1.5, 1.55}};
        });
    };
    VoiceTranscriber transcriber(assetsIn(modelDir.path().toStdString()), factory, nullptr);
    transcriber.keepEveryBuffer(); // fed faster than it plays: every buffer counts
    std::int64_t now = kZero + 7'000'000'000;
    transcriber.monotonicNow = [&] { return now; };
    transcriber.beginRecording(kZero);
    transcriber.start();
    feed(transcriber, narration, 3, 3);
    stopAndWait(transcriber);
    const auto words = transcriber.segments();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_NEAR(words[0].startTime, 7.0, 1e-6);
    EXPECT_NEAR(words[0].endTime, 7.3, 1e-6);
    EXPECT_NEAR(words[1].startTime, 3.0 + 1.5, 1e-6);
    EXPECT_NEAR(words[1].endTime, 3.0 + 1.5 + 0.2, 1e-6);
}

TEST_F(VoiceTranscriberTest, WithoutAModelTheRunLogsTheSkipAndYieldsNoWords) {
    VoiceTranscriber transcriber(assetsIn("/nonexistent/speech-model"), nullptr, nullptr);
    transcriber.beginRecording(kZero);
    transcriber.start();
    EXPECT_FALSE(transcriber.isTranscribing());
    EXPECT_EQ(logs.count("Legacy SFSpeechRecognizer unavailable for locale en-US; skipping transcription"), 1);
    feed(transcriber, narration, 0, 2);
    stopAndWait(transcriber);
    EXPECT_TRUE(transcriber.segments().empty());
}

TEST_F(VoiceTranscriberTest, PreparationSetsTheFlagOnceWithTheModelAndNeverWithoutIt) {
    {
        auto preparation = std::make_shared<narration::SpeechAssetPreparation>(assetsIn("/nonexistent/speech-model"));
        narration::prepareSpeechAssets(*preparation);
        QCoreApplication::processEvents();
        EXPECT_FALSE(speechAssetsReady);
    }
    auto assets = assetsIn(speech::SpeechModel::defaultDirectory());
    auto preparation = std::make_shared<narration::SpeechAssetPreparation>(assets);
    narration::prepareSpeechAssets(*preparation);
    ASSERT_TRUE(waitUntil([] { return speechAssetsReady.load(); }, 60000));
    EXPECT_TRUE(assets->verified());
    EXPECT_EQ(assets->locale(), "en-US");
    EXPECT_EQ(assets->loaded(), nullptr) << "checking the model at launch keeps none of it in memory";
}

TEST(SpeechAssetsMemory, StreamsKeepTheModelAndItGoesAfterTheLastOneAndAGrace) {
    auto assets = std::make_shared<SpeechAssets>([] { return speech::SpeechModel::defaultDirectory(); },
                                                 std::chrono::milliseconds(300));
    auto open = assets->streamFactory();
    auto first = open();
    ASSERT_NE(first, nullptr);
    const std::weak_ptr<speech::SpeechModel> model = assets->loaded();
    ASSERT_FALSE(model.expired());
    // One stream closes and the next opens (the next recording): the same model serves it, nothing reloads.
    first.reset();
    auto second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(assets->loaded(), model.lock());
    const std::int16_t silence[1600] = {};
    second->feed(silence);
    second->finish();
    second.reset();
    // After the grace the memory is given back; the locale stays known.
    EXPECT_TRUE(waitUntil([&] { return model.expired(); }, 60000));
    EXPECT_EQ(assets->loaded(), nullptr);
    EXPECT_EQ(assets->locale(), "en-US");
    // The next stream loads it again.
    EXPECT_NE(open(), nullptr);
}

namespace {

// A recogniser four times slower than real time: each 0.1 s buffer takes 40 ms and yields one
// word named after the buffer's place in the input ("b0", "b1", ...).
class SlowStream final : public speech::SpeechStream {
public:
    speech::StreamProgress feed(std::span<const std::int16_t> samples) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        speech::StreamProgress progress;
        if (samples.size() > 8) {
            const int index = static_cast<int>(std::lround(samples[samples.size() / 2] / 4.0));
            progress.finalWords.push_back({"b" + std::to_string(index), 0, 0.1});
        }
        return progress;
    }
    speech::StreamProgress finish() override { return {}; }
};

struct SlowRunCase {
    const char* name;
    NarrationRun::Input input;
    double seconds;  // audio appended at once, far faster than it plays
};

void PrintTo(const SlowRunCase& c, std::ostream* os) { *os << c.name; }

class SlowRecogniser : public ::testing::TestWithParam<SlowRunCase> {};

} // namespace

// A microphone's backlog is bounded and a stop ends within 2 s however far the recogniser fell
// behind, keeping the words it has; input that asks for every buffer is kept whole and all of it
// transcribed.
TEST_P(SlowRecogniser, LiveInputIsBoundedAndStopsInTimeOtherwiseEveryBufferIsKept) {
    const auto& c = GetParam();
    QObject context;
    std::vector<std::string> words;
    bool closed = false;
    NarrationRun::Callbacks callbacks;
    callbacks.onResult = [&](const NarrationRun::TaskResult& result) {
        words.clear();
        for (const auto& w : result.words) words.push_back(w.text);
    };
    callbacks.onClosed = [&](std::size_t) { closed = true; };
    bool firstFed = false;
    callbacks.onFirstBuffer = [&](std::size_t, float, double) { firstFed = true; };
    NarrationRun run(NarrationRun::Mode::oneStream, [] { return std::make_unique<SlowStream>(); }, kZero, &context,
                     std::move(callbacks), c.input);
    const int buffers = static_cast<int>(std::lround(c.seconds * 10));
    auto append = [&](int i) {
        MicrophoneBuffer buffer;
        buffer.channels = 1;
        buffer.sampleRate = 16000;
        buffer.samples.assign(1600, static_cast<float>(i * 4) / 32768.0f);
        buffer.captureTimeNs = kZero + std::int64_t(i) * 100'000'000;
        run.append(std::move(buffer));
    };
    // The first buffer alone, until it is fed: the converter's libraries are loaded by then, as
    // they are in a recording (the capture loaded them), so what follows measures the backlog.
    append(0);
    ASSERT_TRUE(waitUntil([&] { return firstFed; }, 60000));
    for (int i = 1; i < buffers; ++i) append(i);
    if (c.input == NarrationRun::Input::live) {
        // At most 30 s of audio (300 buffers) waits: the rest was dropped, oldest first, as it
        // came, less the few the recogniser took meanwhile (40 ms each).
        EXPECT_GE(run.droppedBuffers(), std::size_t(buffers - 300 - 40));
    } else {
        EXPECT_EQ(run.droppedBuffers(), 0u);
    }
    QElapsedTimer stop;
    stop.start();
    run.close();
    ASSERT_TRUE(waitUntil([&] { return closed; }, 60000));
    if (c.input == NarrationRun::Input::live) {
        EXPECT_LT(stop.elapsed(), 2000) << "the stop waited on the backlog";
        EXPECT_FALSE(words.empty()) << "the words heard before the stop are kept";
        EXPECT_LT(words.size(), std::size_t(buffers));
    } else {
        // One word per buffer (the resampler may hold back a few samples of the last one).
        ASSERT_GE(words.size(), std::size_t(buffers - 1));
        EXPECT_EQ(words.front(), "b0");
    }
}

INSTANTIATE_TEST_SUITE_P(Narration, SlowRecogniser,
                         ::testing::Values(SlowRunCase{"Live", NarrationRun::Input::live, 60},
                                           SlowRunCase{"EveryBuffer", NarrationRun::Input::everyBuffer, 8}),
                         [](const ::testing::TestParamInfo<SlowRunCase>& info) { return std::string(info.param.name); });

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
