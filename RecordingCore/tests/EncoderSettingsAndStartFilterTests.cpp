#include "quillora/recordingcore/AudioStartFilter.h"
#include "quillora/recordingcore/RecordingEncoderSettings.h"
#include "quillora/recordingcore/PcmBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace quillora::recordingcore;
using Mode = RecordingEncoderSettings::Mode;

TEST(RecordingEncoderSettings, LiveAndExportDifferOnlyInTheRealTimeTuning) {
    const auto live = RecordingEncoderSettings::video(1920, 1080, 60, Mode::liveCapture);
    EXPECT_EQ(live.codec, "hevc");
    EXPECT_EQ(live.width, 1920);
    EXPECT_EQ(live.height, 1080);
    EXPECT_EQ(live.maxKeyFrameInterval, 240);
    EXPECT_DOUBLE_EQ(live.quality, 0.55);
    EXPECT_FALSE(live.allowFrameReordering);
    EXPECT_TRUE(live.realTime);
    EXPECT_FALSE(live.prioritizeEncodingSpeedOverQuality.has_value());
    EXPECT_FALSE(live.maximizePowerEfficiency.has_value());

    const auto offline = RecordingEncoderSettings::video(1920, 1080, 60, Mode::offlineExport);
    EXPECT_EQ(offline.maxKeyFrameInterval, 240);
    EXPECT_FALSE(offline.realTime);
    EXPECT_EQ(offline.prioritizeEncodingSpeedOverQuality, true);
    EXPECT_EQ(offline.maximizePowerEfficiency, false);
    EXPECT_EQ(offline.colorPrimaries, RecordingEncoderSettings::ColorPrimaries::bt709);

    EXPECT_EQ(RecordingEncoderSettings::video(10, 10, 0, Mode::liveCapture).maxKeyFrameInterval, 1);
    EXPECT_EQ(RecordingEncoderSettings::video(10, 10, -5, Mode::liveCapture).maxKeyFrameInterval, 1);

    const auto audio = RecordingEncoderSettings::audio();
    EXPECT_EQ(audio.format, "aac");
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.bitRate, 128000);
}

TEST(RecordingEncoderSettings, MapsOntoX265Once) {
    const auto live = RecordingEncoderSettings::x265Options(RecordingEncoderSettings::video(1280, 720, 30, Mode::liveCapture));
    EXPECT_EQ(live.preset, "ultrafast");
    EXPECT_EQ(live.tune, "");
    EXPECT_EQ(live.crf, 23); // quality 0.55
    EXPECT_EQ(live.keyint, 120);
    EXPECT_EQ(live.bframes, 0);
    EXPECT_NE(live.params.find("keyint=120"), std::string::npos);
    EXPECT_NE(live.params.find("bframes=0"), std::string::npos);
    EXPECT_NE(live.params.find("pools=4"), std::string::npos);
    const auto sixty = RecordingEncoderSettings::x265Options(RecordingEncoderSettings::video(1280, 720, 60, Mode::liveCapture));
    EXPECT_EQ(sixty.keyint, 240);
    EXPECT_EQ(sixty.params.find("pools="), std::string::npos);
    EXPECT_NE(sixty.params.find("frame-threads=3"), std::string::npos);
    // Live encoders keep no look-ahead queue (a short stop); exports leave it out alike, as it
    // shows in the parameter sets they share with the recording.
    EXPECT_NE(live.params.find("rc-lookahead=0"), std::string::npos);
    EXPECT_NE(sixty.params.find("rc-lookahead=0"), std::string::npos);
    const auto exported =
        RecordingEncoderSettings::x265Options(RecordingEncoderSettings::video(1280, 720, 30, Mode::offlineExport));
    EXPECT_NE(exported.params.find("rc-lookahead=0"), std::string::npos);
    EXPECT_EQ(RecordingEncoderSettings::crfForQuality(1.0), 0);
    EXPECT_EQ(RecordingEncoderSettings::crfForQuality(0.0), 51);
    EXPECT_EQ(RecordingEncoderSettings::crfForQuality(7.0), 0);
    EXPECT_EQ(RecordingEncoderSettings::crfForQuality(NAN), 23);
}

TEST(RecordingBitrate, Rules) {
    EXPECT_EQ(RecordingBitrate::bitsPerSecond(640, 480), 2'000'000);
    EXPECT_EQ(RecordingBitrate::bitsPerSecond(1920, 1080), 6'220'800);
    EXPECT_EQ(RecordingBitrate::bitsPerSecond(-5, 1080), 2'000'000);
    EXPECT_EQ(RecordingBitrate::bitsPerSecond(100000, 100000), 30'000'000'000LL);
    EXPECT_EQ(RecordingBitrate::frameRate(59.94f), 60);
    EXPECT_EQ(RecordingBitrate::frameRate(45.0f), 30);
    EXPECT_EQ(RecordingBitrate::frameRate(std::nullopt), 30);
    EXPECT_EQ(RecordingBitrate::frameRate(NAN), 30);
    EXPECT_EQ(RecordingBitrate::frameRate(-60.0f), 30);
}

TEST(RecordingAutoTrimDecision, Suggestions) {
    std::set<int> all;
    for (int i = 0; i < 10; ++i) all.insert(i);
    const std::vector<bool> nine(9, true);
    using S = RecordingAutoTrimDecision::Suggestion;
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, all, nine, 0.2), (S{2, 2}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, all, nine, 0.6), (S{0, 0}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(1, all, nine, 0.5), (S{0, 0}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, {}, nine, 0.5), (S{0, 0}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, all, std::vector<bool>(2, true), 0.5), (S{2, 0}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, all, nine, -1.0), (S{0, 0}));
    EXPECT_EQ(RecordingAutoTrimDecision::suggest(10, all, nine, INFINITY), (S{0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Start filter

TEST(AudioStartFilter, GainDropAndRamp) {
    const auto f = AudioStartFilter::systemAudio();
    EXPECT_EQ(f.gain(0.0), 0.0f);
    EXPECT_EQ(f.gain(0.2499), 0.0f);
    EXPECT_FLOAT_EQ(f.gain(0.5), 0.5f);
    EXPECT_EQ(f.gain(0.75), 1.0f);
    EXPECT_TRUE(f.shouldDrop(99, 0.25));
    EXPECT_FALSE(f.shouldDrop(0, 0.2501));
    EXPECT_FALSE(f.isPastRamp(0.7499));
    EXPECT_TRUE(f.isPastRamp(0.75));
    EXPECT_DOUBLE_EQ(AudioStartFilter::microphone(true).fadeDuration, 3.0);
    EXPECT_DOUBLE_EQ(AudioStartFilter::microphone(false).fadeDuration, 1.5);
}

namespace {

struct StartFilterCase {
    const char* name;
    PcmFormat format;
    long long frames;
    double elapsed;
    StartFilterOutcome::Action expected;
};

std::vector<std::byte> ones(size_t count, PcmSampleFormat type) {
    std::vector<std::byte> bytes;
    if (type == PcmSampleFormat::int16) {
        std::vector<std::int16_t> v(count, 1000);
        bytes.resize(v.size() * 2);
        std::memcpy(bytes.data(), v.data(), bytes.size());
    } else {
        std::vector<float> v(count, 1.0f);
        bytes.resize(v.size() * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
    }
    return bytes;
}

void PrintTo(const StartFilterCase& c, std::ostream* os) { *os << c.name; }

class StartFilterTable : public ::testing::TestWithParam<StartFilterCase> {};

} // namespace

TEST_P(StartFilterTable, Outcome) {
    const auto& c = GetParam();
    const auto data = ones(static_cast<size_t>(c.frames) * c.format.channels, c.format.sampleFormat);
    const auto out = applyStartFilter(c.format, data, c.frames, c.elapsed, AudioStartFilter::systemAudio());
    EXPECT_EQ(out.action, c.expected);
    if (out.action == StartFilterOutcome::Action::filtered) {
        const float* s = reinterpret_cast<const float*>(out.data.data());
        const double rate = c.format.sampleRate;
        for (long long i = 0; i < c.frames; ++i) {
            const float g = AudioStartFilter::systemAudio().gain(c.elapsed + i / rate);
            for (int ch = 0; ch < c.format.channels; ++ch) ASSERT_FLOAT_EQ(s[i * c.format.channels + ch], g);
        }
    }
}

constexpr PcmFormat kFloatStereo{48000, 2, PcmSampleFormat::float32, true};
constexpr PcmFormat kFloatPlanar{48000, 2, PcmSampleFormat::float32, false};
constexpr PcmFormat kInt16{48000, 2, PcmSampleFormat::int16, true};
constexpr PcmFormat kNoRate{0, 2, PcmSampleFormat::float32, true};

INSTANTIATE_TEST_SUITE_P(
    Buffers, StartFilterTable,
    ::testing::Values(StartFilterCase{"FirstBufferInsideDropSpan", kFloatStereo, 1024, 0.0, StartFilterOutcome::Action::drop},
                      // 0.25 - 1200/48000 = 0.225: ends exactly at the boundary.
                      StartFilterCase{"EndsExactlyAtBoundary", kFloatStereo, 1200, 0.225, StartFilterOutcome::Action::drop},
                      StartFilterCase{"StraddlesBoundary", kFloatStereo, 1024, 0.24, StartFilterOutcome::Action::filtered},
                      StartFilterCase{"InsideRamp", kFloatStereo, 480, 0.5, StartFilterOutcome::Action::filtered},
                      StartFilterCase{"PastRamp", kFloatStereo, 480, 0.75, StartFilterOutcome::Action::unchanged},
                      StartFilterCase{"NonInterleavedStraddlingUnchanged", kFloatPlanar, 1024, 0.24,
                                      StartFilterOutcome::Action::unchanged},
                      StartFilterCase{"Int16StraddlingUnchanged", kInt16, 1024, 0.24, StartFilterOutcome::Action::unchanged},
                      StartFilterCase{"Int16InsideDropSpanDroppedWhole", kInt16, 480, 0.0, StartFilterOutcome::Action::drop},
                      StartFilterCase{"NoSampleRateUnchanged", kNoRate, 480, 0.0, StartFilterOutcome::Action::unchanged}),
    [](const ::testing::TestParamInfo<StartFilterCase>& info) { return std::string(info.param.name); });

// The live writer's start filter and the transcription components share one layout type: a
// microphone buffer as the recogniser keeps it goes through the filter as it is.
TEST(StartFilterOnPcmBuffer, TheRecognisersBufferRampsThroughTheFilter) {
    const std::vector<float> frames(480 * 2, 1.0f);
    const PcmBuffer buffer = PcmBuffer::fromFloat(frames, 48000, 2);
    ASSERT_TRUE(buffer.format.interleaved);
    const auto out = applyStartFilter(buffer.format, buffer.data, static_cast<long long>(buffer.frameLength()), 0.5,
                                      AudioStartFilter::systemAudio());
    ASSERT_EQ(out.action, StartFilterOutcome::Action::filtered);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(out.data.data())[0], AudioStartFilter::systemAudio().gain(0.5));
    PcmFormat planar = buffer.format;
    planar.interleaved = false;
    EXPECT_NE(planar, buffer.format);
}
