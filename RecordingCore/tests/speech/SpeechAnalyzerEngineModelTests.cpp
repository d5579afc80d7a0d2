// The transcription service over the speech analyser engine on the real on-device model: spoken
// narration at 48 kHz stereo, as a microphone gives it, becomes timed words ending in one final
// update; a missing model folder makes the engine unavailable.
#include "SpokenSpeech.h"

#include <quillora/recordingcore/SpeechAnalyzerEngine.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillora::recordingcore {
namespace {

using namespace std::chrono_literals;

std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() /
               ("quillora-engine-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    return dir;
}

TEST(SpeechAnalyzerEngineOnTheModel, SpokenNarrationBecomesTimedWordsEndingInOneFinal) {
    const auto spoken = speech::testing::speak(speech::testing::narration(14), scratch());
    auto engine = std::make_shared<SpeechAnalyzerEngine>(
        "en-US", SpeechAnalyzerPlatform::onDevice([] { return speech::SpeechModel::defaultDirectory(); }));
    TranscriptionService service(engine, 30s);
    service.prepare();
    service.start();

    // 48 kHz stereo float in 20 ms buffers, as the microphone delivers it.
    const double ratio = 48000.0 / spoken.sampleRate;
    std::vector<float> stereo;
    for (std::size_t i = 0; i < static_cast<std::size_t>(spoken.samples.size() * ratio); ++i) {
        const float s = spoken.samples[std::min(spoken.samples.size() - 1, static_cast<std::size_t>(i / ratio))];
        stereo.push_back(s);
        stereo.push_back(s);
    }
    for (std::size_t at = 0; at < stereo.size(); at += 960 * 2) {
        const std::size_t n = std::min<std::size_t>(960 * 2, stereo.size() - at);
        service.append(PcmBuffer::fromFloat({stereo.data() + at, n}, 48000, 2));
    }
    service.finish();

    std::vector<TranscriptionUpdate> updates;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    TranscriptionUpdateStream::Status end;
    for (;;) {
        auto next = service.updates()->next(deadline);
        if (next.status != TranscriptionUpdateStream::Status::update) {
            end = next.status;
            break;
        }
        updates.push_back(*next.update);
    }
    ASSERT_EQ(end, TranscriptionUpdateStream::Status::ended);
    ASSERT_FALSE(updates.empty());
    int finals = 0;
    for (const auto& u : updates) finals += u.kind == TranscriptionUpdate::Kind::final;
    EXPECT_EQ(finals, 1);
    const auto& last = updates.back();
    EXPECT_EQ(last.kind, TranscriptionUpdate::Kind::final);

    std::vector<speech::RecognizedWord> recognised;
    double previous = -1;
    for (const auto& w : last.words) {
        EXPECT_GT(w.start, previous);
        previous = w.start;
        EXPECT_EQ(w.text.find('('), std::string::npos) << w.text;
        EXPECT_NE(w.text.front(), '<') << w.text;
        EXPECT_NE(w.text.front(), '[') << w.text;
        recognised.push_back({w.text, w.start, w.end});
    }
    const auto s = speech::testing::score(recognised, spoken.words, 0.3);
    EXPECT_GT(s.recall, 0.5) << s.matched << " of " << spoken.words.size() << ": " << last.transcript;
    EXPECT_GE(s.withinTolerance, s.matched * 9 / 10) << "worst offset " << s.worstOffset;

    const auto snap = engine->snapshot();
    EXPECT_EQ(snap.inputFormatDescription, "48000 Hz, 2 ch, Float32");
    EXPECT_EQ(snap.targetFormatDescription, "16000 Hz, 1 ch, Int16");
    EXPECT_EQ(snap.resultsEmitted, static_cast<long long>(updates.size()));
}

TEST(SpeechAnalyzerEngineOnTheModel, AMissingModelFolderMakesTranscriptionUnavailable) {
    auto engine = std::make_shared<SpeechAnalyzerEngine>(
        "en-US", SpeechAnalyzerPlatform::onDevice([] { return std::filesystem::path("/nonexistent/quillora-model"); }));
    TranscriptionService service(engine, 1s);
    EXPECT_THROW(service.prepare(), SpeechAnalyzerEngine::EngineError);
    EXPECT_EQ(service.phase(), TranscriptionService::Phase::idle);
    EXPECT_THROW(service.start(), TranscriptionError);
}

} // namespace
} // namespace quillora::recordingcore
