#include "quillora/audio/AudioCapture.h"
#include "quillora/testing/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace quillora::audio;
namespace fs = std::filesystem;

TEST(FileAudioCapture, PacesBuffersOnTheMonotonicClockAndStops) {
    char pattern[] = "/tmp/quillora-audio-XXXXXX";
    const fs::path folder = mkdtemp(pattern);
    const fs::path file = folder / "mic.f32";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<float> samples(48000 / 2 * 2, 0.25f); // half a second of stereo
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    }
    auto capture = makeFileAudioCapture({{SourceKind::microphone, file.string(), 2, 48000, false},
                                         {SourceKind::system, (folder / "absent.f32").string(), 2, 48000, false}});
    const auto sources = capture->open(true, true);
    ASSERT_EQ(sources.size(), 1u) << "a missing file is no source";
    EXPECT_EQ(sources[0].kind, SourceKind::microphone);
    std::mutex mutex;
    std::vector<std::int64_t> times;
    long long frames = 0;
    capture->start([&](SourceKind kind, const AudioBuffer& b) {
        EXPECT_EQ(kind, SourceKind::microphone);
        EXPECT_FLOAT_EQ(b.samples[0], 0.25f);
        std::lock_guard lock(mutex);
        times.push_back(b.captureTime);
        frames += b.frames;
    });
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return frames >= 24000;
        },
        std::chrono::seconds(30)));
    capture->stop();
    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 50u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 10'000'000);
    fs::remove_all(folder);
}

TEST(PulseAudioCapture, NoServerMeansNoTracks) {
    const char* saved = std::getenv("PULSE_SERVER");
    const std::string keep = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quillora/pulse/native", 1);
    auto capture = makePulseAudioCapture();
    EXPECT_TRUE(capture->open(true, true).empty());
    capture->start([](SourceKind, const AudioBuffer&) { FAIL(); });
    capture->stop();
    if (saved) ::setenv("PULSE_SERVER", keep.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}
