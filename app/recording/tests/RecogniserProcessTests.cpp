// The recogniser in a child process: the same words as the recogniser in this process on the same
// sound, however the sound is split; and a child that never gets its model loaded holds neither a
// quit (cancel) nor a stop (close) of the run that feeds it, and does not outlive it.
#include "SpokenSpeech.h"
#include "quillora/recording/NarrationRun.h"
#include "quillora/recording/RecogniserProcess.h"
#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Logger.h>
#include <quillora/testing/LogLines.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillora;
using namespace quillora::recording;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kZero = 1'000'000'000;

bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

fs::path scratch() {
    auto dir = fs::temp_directory_path() / ("quillora-recogniser-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Every word of a stream fed `pcm` in pieces of the sizes `pieceSize` gives.
std::vector<speech::RecognizedWord> wordsOf(speech::SpeechStream& stream, const std::vector<std::int16_t>& pcm,
                                            const std::function<std::size_t()>& pieceSize) {
    std::vector<speech::RecognizedWord> words;
    for (std::size_t at = 0; at < pcm.size();) {
        const std::size_t n = std::min(pieceSize(), pcm.size() - at);
        auto progress = stream.feed({pcm.data() + at, n});
        words.insert(words.end(), progress.finalWords.begin(), progress.finalWords.end());
        at += n;
    }
    auto progress = stream.finish();
    words.insert(words.end(), progress.finalWords.begin(), progress.finalWords.end());
    return words;
}

} // namespace

TEST(RecogniserProcess, HearsWhatTheRecogniserInThisProcessHearsHoweverTheSoundIsSplit) {
    const fs::path dir = scratch();
    const auto spoken = speech::testing::speak(speech::testing::narration(12), dir);
    std::vector<std::int16_t> pcm;
    speech::SpeechAudioConverter converter;
    ASSERT_TRUE(converter.convert(spoken.samples, spoken.sampleRate, 1, pcm));
    converter.flush(pcm);

    auto model = speech::SpeechModel::load(speech::SpeechModel::defaultDirectory());
    ASSERT_NE(model, nullptr);
    auto here = model->openStream();
    // Here in steady 0.1 s buffers, as a microphone gives them.
    const auto expected = wordsOf(*here, pcm, [] { return std::size_t(1600); });
    ASSERT_GT(expected.size(), 10u);

    auto factory = recogniserProcessFactory(RECOGNISER_SERVER, [] { return speech::SpeechModel::defaultDirectory(); });
    auto child = factory();
    ASSERT_NE(child, nullptr);
    // There in pieces of any size, none a whole number of the recogniser's chunks.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> sizes(1, 5000);
    const auto heard = wordsOf(*child, pcm, [&] { return sizes(random); });
    ASSERT_EQ(heard.size(), expected.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].text, expected[i].text) << i;
        EXPECT_NEAR(heard[i].start, expected[i].start, 0.0015) << i;
        EXPECT_NEAR(heard[i].end, expected[i].end, 0.0015) << i;
    }
    fs::remove_all(dir);
}

namespace {

struct StalledCase {
    const char* name;
    bool quit;  // cancel (the app quits) or close (the recording stops)
};
void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledRecogniser : public ::testing::TestWithParam<StalledCase> {};

} // namespace

// A recogniser whose model never finishes loading (it just sleeps for 600 s, after noting its process
// number): 3 s of microphone sound wait for it, then the run is cancelled or closed. A run that
// waited for the recogniser would take those 600 s; one that does not ends within its own budget
// (under 2 s), far inside the minute allowed here however busy the machine is.
TEST_P(StalledRecogniser, NeitherAQuitNorAStopWaitsForItAndItDoesNotOutliveTheRun) {
    const fs::path dir = scratch();
    const fs::path program = dir / "stalled-recogniser";
    const fs::path pidFile = dir / "pid";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".part' && mv '" << pidFile.string() << ".part' '"
               << pidFile.string() << "'\nexec sleep 600\n";
    }
    ::chmod(program.c_str(), 0755);

    QObject context;
    bool closed = false;
    NarrationRun::Callbacks callbacks;
    callbacks.onClosed = [&](std::size_t) { closed = true; };
    auto run = std::make_unique<NarrationRun>(NarrationRun::Mode::oneStream,
                                              recogniserProcessFactory(program, [dir] { return dir; }), kZero, &context,
                                              std::move(callbacks), NarrationRun::Input::live);
    for (int i = 0; i < 30; ++i) {
        MicrophoneBuffer buffer;
        buffer.channels = 2;
        buffer.sampleRate = 48000;
        buffer.samples.assign(4800 * 2, 0.25f * float(i % 3));
        buffer.captureTimeNs = kZero + std::int64_t(i) * 100'000'000;
        run->append(std::move(buffer));
    }
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }, 30000));
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);

    QElapsedTimer ending;
    ending.start();
    if (GetParam().quit) {
        // The run's owner going away cancels and joins it.
        run.reset();
    } else {
        run->close();
        ASSERT_TRUE(waitUntil([&] { return closed; }, 60000));
        run.reset();
    }
    EXPECT_LT(ending.elapsed(), 60000) << "the run waited for the recogniser";
    // Ended and reaped: no process of that number is left, not even a zombie.
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(child)));
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Narration, StalledRecogniser,
                         ::testing::Values(StalledCase{"Quit", true}, StalledCase{"Stop", false}),
                         [](const ::testing::TestParamInfo<StalledCase>& info) { return std::string(info.param.name); });

namespace {

// A recogniser that only notes its process number (one line per child) and sleeps.
fs::path sleepingRecogniser(const fs::path& dir, const fs::path& pids) {
    const fs::path program = dir / "sleeping-recogniser";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nexec sleep 600\n";
    }
    ::chmod(program.c_str(), 0755);
    return program;
}

std::vector<pid_t> pidsIn(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

// Gone and reaped: not even a zombie is left.
bool gone(pid_t pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

} // namespace

// A child started ahead of need is the one the next stream gets; later streams start their own.
// A child nobody takes is killed at a discard and reaped once it has gone, with no wait in the
// discard; one still waiting when its owner goes is reaped with it.
TEST(RecogniserProcesses, APreparedChildIsTheNextStreamsAndADiscardedOneIsReaped) {
    const fs::path dir = scratch();
    const fs::path pids = dir / "pids";
    auto processes = std::make_unique<RecogniserProcesses>(sleepingRecogniser(dir, pids), [dir] { return dir; });
    auto factory = processes->factory();

    ASSERT_TRUE(processes->prepare());
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 1; }, 30000)) << "the child starts at the preparation";
    EXPECT_TRUE(processes->hasPrepared());
    EXPECT_TRUE(processes->prepare()) << "a second preparation keeps the waiting child";
    const pid_t prepared = pidsIn(pids).at(0);

    auto first = factory();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(processes->hasPrepared());
    first.reset();
    EXPECT_TRUE(gone(prepared)) << "the first stream was the prepared child";
    auto second = factory();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 2; }, 30000)) << "a later stream starts its own child";
    second.reset();

    ASSERT_TRUE(processes->prepare());
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 3; }, 30000));
    const pid_t discarded = pidsIn(pids).at(2);
    processes->discard();
    EXPECT_FALSE(processes->hasPrepared());
    EXPECT_TRUE(waitUntil([&] { return gone(discarded) && processes->ending() == 0; }, 30000))
        << "the discarded child is reaped as the event loop runs";
    processes->discard();  // nothing waits: nothing happens

    ASSERT_TRUE(processes->prepare());
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pids).size() == 4; }, 30000));
    const pid_t left = pidsIn(pids).at(3);
    processes.reset();
    EXPECT_TRUE(gone(left)) << "the owner going reaps the waiting child";
    fs::remove_all(dir);
}

// Without the model's folder no child is started, now or for a stream.
TEST(RecogniserProcesses, NoModelFolderStartsNoChild) {
    const fs::path dir = scratch();
    const fs::path pids = dir / "pids";
    RecogniserProcesses processes(sleepingRecogniser(dir, pids), [dir] { return dir / "missing"; });
    EXPECT_FALSE(processes.prepare());
    EXPECT_FALSE(processes.hasPrepared());
    EXPECT_EQ(processes.factory()(), nullptr);
    EXPECT_FALSE(fs::exists(pids));
    fs::remove_all(dir);
}

namespace {


} // namespace

// Narration on the rotating path (the path a recording takes before the model is known to be
// whole), over the recogniser child the app starts: a minute whose speech runs across the 50 s
// mark gives the words one uninterrupted recogniser gives on the same sound, at the same times.
// The rotation neither cuts the sound between two recognisers nor waits for a second model load.
TEST(RecogniserProcess, NarrationAcrossTheRotationKeepsEveryWordAtItsTime) {
    const fs::path dir = scratch();
    const auto spoken = speech::testing::speak(speech::testing::narration(10), dir);
    ASSERT_GT(spoken.sampleRate, 0);
    // 60 s at the speech's rate: a faint hiss, as under the speech, and the speech from 44 s.
    const int kRate = spoken.sampleRate;
    constexpr double kSpeechAt = 44.0;
    std::vector<float> timeline(static_cast<std::size_t>(60 * kRate));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> hiss(-0.0055f, 0.0055f);
    for (auto& s : timeline) s = hiss(random);
    const auto speechAt = static_cast<std::size_t>(kSpeechAt * kRate);
    ASSERT_LT(speechAt + spoken.samples.size(), timeline.size());
    std::copy(spoken.samples.begin(), spoken.samples.end(), timeline.begin() + static_cast<long>(speechAt));

    // What one stream of the recogniser hears, fed the same 0.1 s buffers through the same conversion.
    const std::size_t kBuffer = static_cast<std::size_t>(kRate / 10);
    std::vector<speech::RecognizedWord> expected;
    {
        auto model = speech::SpeechModel::load(speech::SpeechModel::defaultDirectory());
        ASSERT_NE(model, nullptr);
        auto stream = model->openStream();
        speech::SpeechAudioConverter converter;
        std::vector<std::int16_t> pcm;
        for (std::size_t at = 0; at + kBuffer <= timeline.size(); at += kBuffer) {
            pcm.clear();
            ASSERT_TRUE(converter.convert({timeline.data() + at, kBuffer}, kRate, 1, pcm));
            auto progress = stream->feed(pcm);
            expected.insert(expected.end(), progress.finalWords.begin(), progress.finalWords.end());
        }
        pcm.clear();
        converter.flush(pcm);
        auto progress = stream->feed(pcm);
        expected.insert(expected.end(), progress.finalWords.begin(), progress.finalWords.end());
        progress = stream->finish();
        expected.insert(expected.end(), progress.finalWords.begin(), progress.finalWords.end());
    }
    const auto across = std::count_if(expected.begin(), expected.end(),
                                      [](const auto& w) { return w.start > 48.5 && w.start < 51.5; });
    ASSERT_GE(across, 4) << "the speech runs across the 50 s mark";

    quillora::testing::LogLines logs;
    speechAssetsReady = false;  // the rotating path
    VoiceTranscriber transcriber(std::make_shared<SpeechAssets>([] { return speech::SpeechModel::defaultDirectory(); }),
                                 recogniserProcessFactory(RECOGNISER_SERVER,
                                                          [] { return speech::SpeechModel::defaultDirectory(); }),
                                 nullptr);
    transcriber.keepEveryBuffer();  // fed far faster than it plays: every buffer counts
    transcriber.beginRecording(kZero);
    transcriber.start();
    ASSERT_TRUE(transcriber.isTranscribing());
    ASSERT_FALSE(transcriber.usesAnalyser());
    for (std::size_t at = 0, i = 0; at + kBuffer <= timeline.size(); at += kBuffer, ++i) {
        MicrophoneBuffer buffer;
        buffer.channels = 1;
        buffer.sampleRate = kRate;
        buffer.samples.assign(timeline.begin() + static_cast<long>(at), timeline.begin() + static_cast<long>(at + kBuffer));
        buffer.captureTimeNs = kZero + static_cast<std::int64_t>(i) * 100'000'000;
        transcriber.appendAudio(std::move(buffer));
        QCoreApplication::processEvents();
    }
    bool stopped = false;
    transcriber.stop([&] { stopped = true; });
    ASSERT_TRUE(waitUntil([&] { return stopped; }, 300000));
    EXPECT_EQ(logs.count("Rotating legacy recognition task at 5"), 1) << "one rotation, at or just after 50 s";

    const auto words = transcriber.segments();
    std::string heard, wanted;
    for (const auto& w : words) heard += w.text + " ";
    for (const auto& w : expected) wanted += w.text + " ";
    EXPECT_EQ(heard, wanted);
    ASSERT_EQ(words.size(), expected.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_NEAR(words[i].startTime, expected[i].start, 0.0015) << i << " " << words[i].text;
    fs::remove_all(dir);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
