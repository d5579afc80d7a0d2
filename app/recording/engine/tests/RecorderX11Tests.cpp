// The screen recorder's states on a private X display, with sound fed from a file.
#include "quillora/media/MovieReader.h"
#include "quillora/recording/ScreenRecorder.h"
#include "quillora/testing/Process.h"
#include "RecordingDesktop.h"
#include "quillora/platform/x11/X11Connection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <fstream>

using namespace quillora::recording;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/quillora-recorder-x11-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path writeTone(const fs::path& folder) {
    const fs::path file = folder / "system.f32";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 48000 * 2; ++i) {
        const float s = 0.5f * std::sin(2 * M_PI * 440.0 * i / 48000.0);
        out.write(reinterpret_cast<const char*>(&s), 4);
        out.write(reinterpret_cast<const char*>(&s), 4);
    }
    return file;
}

size_t entries(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(ScreenRecorderX11, PrewarmCommitPauseStopWithFileSound) {
    recordingtest::PrivateXServer xserver(1280, 800);
    TempFolder root;
    const fs::path tone = writeTone(root.path);
    ScreenRecorder::Options options;
    options.recordingsRoot = root.path / "recordings";
    options.audioFactory = [tone] {
        return quillora::audio::makeFileAudioCapture({{quillora::audio::SourceKind::system, tone.string(), 2, 48000, true}});
    };
    ScreenRecorder recorder(options);
    std::atomic<int> frames{0};
    recorder.onVideoFrame = [&](const quillora::platform::x11::CapturedFrame&) { ++frames; };

    auto session = recorder.prewarm(true, {}, {});
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::prewarming);
    EXPECT_EQ(entries(options.recordingsRoot), 1u);
    try {
        recorder.prewarm(true, {}, {});
        FAIL() << "a second prewarm succeeded";
    } catch (const ScreenRecorder::CaptureError& e) {
        EXPECT_EQ(e.kind(), ScreenRecorder::CaptureError::Kind::alreadyRecording);
    }
    EXPECT_EQ(entries(options.recordingsRoot), 1u) << "a refused prewarm creates no folder";
    // Frames flow before the commit (callbacks, poster) but nothing is written.
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return frames > 3; }, std::chrono::seconds(20)));
    EXPECT_TRUE(recorder.posterJPEGData(0.92).has_value());

    const fs::path folder = recorder.commit(session);
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::recording);
    EXPECT_EQ(recorder.currentRecordingDirectory(), folder);
    const int atCommit = frames;
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return frames > atCommit + 15; }, std::chrono::seconds(20)));
    recorder.togglePause();
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::paused);
    const int atPause = frames;
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return frames > atPause + 10; }, std::chrono::seconds(20)))
        << "frames go on while paused";
    recorder.stop(); // while paused: the period gets its end
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
    EXPECT_FALSE(recorder.currentRecordingDirectory());
    const auto periods = recorder.pausePeriods();
    ASSERT_EQ(periods.size(), 1u);
    ASSERT_TRUE(periods[0].end.has_value());
    EXPECT_GE(*periods[0].end, periods[0].start);

    const auto summary = recorder.summary();
    EXPECT_EQ(summary.audioTracks, (std::vector<std::string>{"system"}));
    EXPECT_TRUE(summary.finishError.empty());
    quillora::media::MovieReader reader(folder / "video.mp4");
    EXPECT_EQ(reader.audioTrackCount(), 1);
    EXPECT_EQ(reader.streams()[0].width, 1280);
    int written = 0;
    reader.forEachVideoFrame([&](const QImage&, double) {
        ++written;
        return true;
    });
    EXPECT_EQ(written, summary.framesWritten);

    // A second recording, abandoned before its commit: the folder stays, the state returns to idle
    // and a late commit is refused.
    auto second = recorder.prewarm(false, {}, {});
    recorder.cancelPrewarm(second);
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
    EXPECT_EQ(entries(options.recordingsRoot), 2u);
    try {
        recorder.commit(second);
        FAIL();
    } catch (const ScreenRecorder::CaptureError& e) {
        EXPECT_STREQ(e.what(), "Failed to start recording: commit called while state is idle");
    }
}

namespace {
// A sound capture where no server answers: it opens nothing.
class NoSound : public quillora::audio::AudioCapture {
public:
    std::vector<quillora::audio::SourceInfo> open(bool, bool) override { return {}; }
    void start(Handler) override {}
    void stop() override {}
};
} // namespace

TEST(ScreenRecorderX11, FailuresLeaveTheRecorderIdle) {
    TempFolder root;
    ScreenRecorder::Options options;
    options.recordingsRoot = root.path / "recordings";
    options.audioFactory = [] { return std::make_unique<NoSound>(); };
    {
        // No X server: no display.
        const char* saved = std::getenv("DISPLAY");
        const std::string keep = saved ? saved : "";
        ::setenv("DISPLAY", ":4093", 1);
        ScreenRecorder recorder(options);
        try {
            recorder.prewarm(true, {}, {});
            FAIL();
        } catch (const ScreenRecorder::CaptureError& e) {
            EXPECT_EQ(e.kind(), ScreenRecorder::CaptureError::Kind::noDisplay);
        }
        EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
        if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    recordingtest::PrivateXServer xserver(1280, 800);
    ScreenRecorder recorder(options);
    ScreenRecorder::Target gone;
    gone.window = 0x3fffff; // no such window
    try {
        recorder.prewarm(true, gone, {});
        FAIL();
    } catch (const ScreenRecorder::CaptureError& e) {
        EXPECT_EQ(e.kind(), ScreenRecorder::CaptureError::Kind::startFailed) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Failed to start recording: ", 0), 0u);
    }
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);

    // Without any sound source the recording is video only.
    std::atomic<int> frames{0};
    recorder.onVideoFrame = [&](const quillora::platform::x11::CapturedFrame&) { ++frames; };
    ScreenRecorder::PrewarmedSession session;
    try {
        session = recorder.prewarm(true, {}, {});
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const fs::path folder = recorder.commit(session);
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return frames > 10; }, std::chrono::seconds(20)));
    recorder.stop();
    EXPECT_TRUE(recorder.summary().audioTracks.empty());
    quillora::media::MovieReader reader(folder / "video.mp4");
    EXPECT_EQ(reader.audioTrackCount(), 0);
    EXPECT_EQ(reader.videoTrackCount(), 1);
}

namespace {
// A sound server that never answers: open() waits until it is cancelled.
class HangingSound : public quillora::audio::AudioCapture {
public:
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        int opens = 0;
        bool cancelled = false;
    };
    explicit HangingSound(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::vector<quillora::audio::SourceInfo> open(bool, bool) override {
        std::unique_lock lock(shared_->lock);
        ++shared_->opens;
        shared_->changed.notify_all();
        shared_->changed.wait(lock, [&] { return shared_->cancelled; });
        return {};
    }
    void start(Handler) override {}
    void stop() override {}
    void cancelOpen() override {
        std::lock_guard lock(shared_->lock);
        shared_->cancelled = true;
        shared_->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> shared_;
};
} // namespace

// A quit while the start waits on the sound server: the wait ends, the start fails and leaves no
// recording behind, and a start after it fails without asking for sound again.
TEST(ScreenRecorderX11, AnInterruptedPrewarmEndsItsWaitForSoundAndFails) {
    recordingtest::PrivateXServer xserver(1280, 800);
    TempFolder root;
    auto sound = std::make_shared<HangingSound::Shared>();
    ScreenRecorder::Options options;
    options.recordingsRoot = root.path / "recordings";
    options.audioFactory = [sound] { return std::make_unique<HangingSound>(sound); };
    ScreenRecorder recorder(options);
    auto prewarm = std::async(std::launch::async, [&] { return recorder.prewarm(true, {}, {}); });
    {
        std::unique_lock lock(sound->lock);
        ASSERT_TRUE(sound->changed.wait_for(lock, std::chrono::seconds(30), [&] { return sound->opens == 1; }));
    }
    recorder.interruptPrewarm();
    ASSERT_EQ(prewarm.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
        prewarm.get();
        ADD_FAILURE() << "an interrupted prewarm went on";
    } catch (const ScreenRecorder::CaptureError& e) {
        EXPECT_EQ(e.kind(), ScreenRecorder::CaptureError::Kind::startFailed) << e.what();
    }
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
    EXPECT_EQ(entries(options.recordingsRoot), 0u) << "the interrupted start left a folder";
    EXPECT_THROW(recorder.prewarm(true, {}, {}), ScreenRecorder::CaptureError);
    EXPECT_EQ(sound->opens, 1) << "sound was asked for after the interruption";
    EXPECT_EQ(entries(options.recordingsRoot), 0u);
}
