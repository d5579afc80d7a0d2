#include "quillora/recording/RecordingPoster.h"
#include "quillora/recording/ScreenRecorder.h"
#include "quillora/recording/UnifiedRecordingWriter.h"

#include "quillora/media/MovieWriter.h"
#include "quillora/testing/Process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace quillora::recording;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/quillora-recorder-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void writeSmallMovie(const fs::path& file, int frames) {
    quillora::media::MovieWriterOptions o;
    o.path = file;
    o.video.width = 64;
    o.video.height = 48;
    o.videoQueueCapacity = 1000;
    quillora::media::MovieWriter writer(o);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
    for (int i = 0; i < frames; ++i)
        writer.appendVideo({pixels, pixels->data(), 64, 48, 64 * 4}, i * 33'333'333LL);
    writer.finish();
}

} // namespace

TEST(RecordingFolder, NamedAfterTheLocalTimeAndMadeUnique) {
    TempFolder root;
    const auto now = std::chrono::system_clock::now();
    const fs::path first = ScreenRecorder::makeRecordingFolder(root.path / "recordings", now);
    const fs::path second = ScreenRecorder::makeRecordingFolder(root.path / "recordings", now);
    std::ofstream(first.string() + " 3") << "a file takes the name too";
    const fs::path fourth = ScreenRecorder::makeRecordingFolder(root.path / "recordings", now);
    EXPECT_EQ(first.filename().string().rfind("Quillora Recording ", 0), 0u);
    EXPECT_NE(first.filename().string().find(" at "), std::string::npos);
    const std::string tail = first.filename().string().substr(first.filename().string().size() - 3);
    EXPECT_TRUE(tail == " AM" || tail == " PM") << tail;
    EXPECT_EQ(second.string(), first.string() + " 2");
    EXPECT_EQ(fourth.string(), first.string() + " 4");
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ScreenRecorderStates, CommitAndPauseOutsideTheirStatesAreRefused) {
    TempFolder root;
    ScreenRecorder::Options options;
    options.recordingsRoot = root.path;
    ScreenRecorder recorder(options);
    ScreenRecorder::PrewarmedSession session;
    try {
        recorder.commit(session);
        FAIL() << "commit in idle succeeded";
    } catch (const ScreenRecorder::CaptureError& e) {
        EXPECT_EQ(e.kind(), ScreenRecorder::CaptureError::Kind::startFailed);
        EXPECT_STREQ(e.what(), "Failed to start recording: commit called while state is idle");
    }
    recorder.togglePause();
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
    EXPECT_TRUE(recorder.pausePeriods().empty());
    recorder.stop();
    EXPECT_EQ(recorder.state(), ScreenRecorder::State::idle);
    EXPECT_FALSE(recorder.posterJPEGData(0.92));
    EXPECT_TRUE(fs::is_empty(root.path)) << "nothing is created by refused calls";
}

TEST(ScreenRecorderStates, ErrorTexts) {
    using K = ScreenRecorder::CaptureError::Kind;
    EXPECT_STREQ(ScreenRecorder::CaptureError(K::alreadyRecording).what(), "Already recording.");
    EXPECT_STREQ(ScreenRecorder::CaptureError(K::noDisplay).what(), "No display found.");
    EXPECT_STREQ(ScreenRecorder::CaptureError(K::noScreenRecordingPermission).what(), "Screen recording permission required.");
    EXPECT_STREQ(ScreenRecorder::CaptureError(K::startFailed, "x").what(), "Failed to start recording: x");
    using W = UnifiedRecordingWriter::WriterError;
    EXPECT_STREQ(W(W::Kind::writerCreationFailed, "disk").what(), "Could not create writer: disk");
    EXPECT_STREQ(W(W::Kind::cannotAddInput, "video").what(), "Could not add input: video");
    EXPECT_STREQ(W(W::Kind::startWritingFailed, "unknown").what(), "Could not start writer: unknown");
    EXPECT_EQ(ScreenRecorder::toString(ScreenRecorder::State::prewarming), "prewarming");
}

TEST(UnifiedRecordingWriter, SoundBeforeTheFirstFrameIsDiscardedAndTheSessionStartsAtIt) {
    TempFolder folder;
    UnifiedRecordingWriter writer(folder.path / "video.mp4", 64, 48, 30, {true, true, false});
    EXPECT_EQ(writer.audioTrackSources(), (std::vector<std::string>{"system", "microphone"}));
    std::vector<float> loud(480 * 2, 0.8f);
    writer.start();
    writer.appendSystemAudio({loud.data(), 480, 2, 48000, 1'000'000'000});
    EXPECT_FALSE(writer.sessionStart());
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
    writer.startSessionIfNeeded(2'000'000'000);
    writer.startSessionIfNeeded(3'000'000'000); // a later start does not move it
    EXPECT_EQ(writer.sessionStart(), 2'000'000'000);
    for (int i = 0; i < 30; ++i) {
        writer.appendVideo({pixels, pixels->data(), 64, 48, 64 * 4}, 2'000'000'000 + i * 33'333'333LL);
        writer.appendSystemAudio({loud.data(), 480, 2, 48000, 2'000'000'000 + i * 10'000'000LL});
    }
    writer.finish();
    EXPECT_TRUE(writer.finishError().empty());
    // Appended faster than real time, some frames find the queue full: written or dropped, never waited for.
    EXPECT_EQ(writer.stats().framesWritten + writer.stats().framesDropped, 30);
    EXPECT_GT(writer.stats().framesWritten, 0);
    EXPECT_TRUE(writer.microphoneFilter().fadeDuration == 1.5);
}

// The capture winds down after the stop (the stream's thread is joined, the sound server let go):
// pictures and sound captured meanwhile are not in the movie, which ends at the stop, the sound
// buffer that spans it cut there.
TEST(UnifiedRecordingWriter, TheMovieEndsAtTheStopWhateverTheCaptureDeliversAfterIt) {
    TempFolder folder;
    const fs::path movie = folder.path / "video.mp4";
    UnifiedRecordingWriter writer(movie, 64, 48, 30, {true, false, false});
    std::vector<float> tone(4800 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(double(i / 2) * 0.05));
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
    constexpr std::int64_t kStart = 2'000'000'000, kStop = kStart + 1'000'000'000;
    writer.start();
    int refused = 0, late = 0;
    // Two seconds of pictures and 0.1 s sound buffers (one spans the stop, at 1.05 s), with the
    // stop at 1 s; the encoder is given the time a live capture would give it.
    for (int i = 0; i < 60; ++i) {
        const std::int64_t t = kStart + i * 33'333'333LL;
        if (i == 30) writer.endAt(kStop);
        late += t >= kStop;
        if (!writer.appendVideo({pixels, pixels->data(), 64, 48, 64 * 4}, t) && t >= kStop) ++refused;
        if (i % 3 == 0) writer.appendSystemAudio({tone.data(), 4800, 2, 48000, kStart - 50'000'000 + i * 33'333'333LL});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.finish();
    ASSERT_TRUE(writer.finishError().empty()) << writer.finishError();
    EXPECT_EQ(refused, late) << "every picture from the stop on is refused";
    auto probe = [&](const std::vector<std::string>& select) {
        std::vector<std::string> args{"ffprobe", "-v", "error"};
        args.insert(args.end(), select.begin(), select.end());
        args.insert(args.end(), {"-of", "csv=p=0", movie.string()});
        const auto r = quillora::testing::runProcess(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return std::stod(r.output);
    };
    const double length = probe({"-show_entries", "format=duration"});
    const double sound = probe({"-select_streams", "a:0", "-show_entries", "stream=duration"});
    EXPECT_NEAR(length, 1.0, 0.05) << "the movie ends at the stop";
    EXPECT_NEAR(sound, 1.0, 0.05) << "the sound ends at the stop";
}

// The movie's time 0 is the moment the recording started, the zero the owner times strokes and
// words from, even when the first picture comes later (a busy machine, a slow first grab): that
// picture opens the movie at 0, and a picture and a sound taken t after the start are at t in the
// movie, the sound track starting at 0 with it.
TEST(UnifiedRecordingWriter, TheRecordingsStartIsTimeZeroForPicturesAndSound) {
    TempFolder folder;
    const fs::path movie = folder.path / "video.mp4";
    UnifiedRecordingWriter writer(movie, 64, 48, 30, {true, false, false});
    constexpr std::int64_t kZero = 5'000'000'000, kMs = 1'000'000;
    writer.start(kZero);
    EXPECT_EQ(writer.sessionStart(), kZero);
    // Sound from 50 ms before the start, in 10 ms buffers, silent but for a click at 2 s.
    constexpr int kRate = 48000, kBuffer = kRate / 100;
    std::vector<float> silence(kBuffer * 2, 0.0f), click(kBuffer * 2, 0.9f);
    auto grey = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x40);
    auto white = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0xff);
    const std::vector<std::pair<std::int64_t, bool>> pictures{
        {kZero + 400 * kMs, false}, {kZero + 1000 * kMs, false}, {kZero + 2000 * kMs, true}, {kZero + 2500 * kMs, true}};
    // The encoder is taken as a live recording finds it: warmed up during the countdown, and
    // keeping up: every picture is with the encoder before the stop.
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] { return writer.stats().warmUpPicturesCoded == UnifiedRecordingWriter::kWarmUpPictures; }, std::chrono::seconds(30)));
    size_t next = 0;
    for (std::int64_t t = kZero - 50 * kMs; t < kZero + 3000 * kMs; t += 10 * kMs) {
        while (next < pictures.size() && pictures[next].first <= t) {
            const auto& pixels = pictures[next].second ? white : grey;
            ASSERT_TRUE(writer.appendVideo({pixels, pixels->data(), 64, 48, 64 * 4}, pictures[next].first));
            ++next;
        }
        const bool loud = t == kZero + 2000 * kMs;
        writer.appendSystemAudio({(loud ? click : silence).data(), kBuffer, 2, kRate, t});
    }
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return writer.stats().videoQueued == 0; }, std::chrono::seconds(30)));
    writer.endAt(kZero + 3000 * kMs);
    writer.finish();
    ASSERT_TRUE(writer.finishError().empty()) << writer.finishError();

    auto run = [](const std::vector<std::string>& args) {
        const auto r = quillora::testing::runProcess(args, std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    };
    // Pictures: 0 (the first, taken 0.4 s in), 1.0, 2.0 (the first white one), 2.5.
    std::istringstream frames(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                                   "-of", "csv=p=0", movie.string()}));
    std::vector<double> times;
    for (std::string line; std::getline(frames, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[0], 0.0, 1e-6);
    EXPECT_NEAR(times[1], 1.0, 0.001);
    EXPECT_NEAR(times[2], 2.0, 0.001);
    EXPECT_NEAR(times[3], 2.5, 0.001);
    // The sound starts with the movie, and its click is at 2 s.
    EXPECT_NEAR(std::stod(run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time",
                               "-of", "csv=p=0", movie.string()})),
                0.0, 1e-6);
    const fs::path raw = folder.path / "sound.f32";
    run({"ffmpeg", "-v", "error", "-y", "-i", movie.string(), "-map", "0:a:0", "-ac", "1", "-f", "f32le", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> sample(bytes.size() / sizeof(float));
    std::memcpy(sample.data(), bytes.data(), sample.size() * sizeof(float));
    const size_t count = sample.size();
    size_t loudAt = count;
    for (size_t i = 0; i < count; ++i)
        if (std::fabs(sample[i]) > 0.45f) {
            loudAt = i;
            break;
        }
    ASSERT_LT(loudAt, count) << "the click is in the movie";
    EXPECT_NEAR(double(loudAt) / kRate, 2.0, 0.015);
}

TEST(UnifiedRecordingWriter, CreationErrorsCarryTheirKind) {
    try {
        UnifiedRecordingWriter writer("/nonexistent-folder/video.mp4", 64, 48, 30, {});
        FAIL();
    } catch (const UnifiedRecordingWriter::WriterError& e) {
        EXPECT_EQ(e.kind(), UnifiedRecordingWriter::WriterError::Kind::writerCreationFailed);
        EXPECT_EQ(std::string(e.what()).rfind("Could not create writer: ", 0), 0u);
    }
    TempFolder folder;
    UnifiedRecordingWriter bluetooth(folder.path / "b.mp4", 64, 48, 30, {false, true, true});
    EXPECT_DOUBLE_EQ(bluetooth.microphoneFilter().fadeDuration, 3.0);
    bluetooth.cancel();
}

TEST(PosterFromVideo, RetriesUntilTheMovieAppears) {
    TempFolder folder;
    const fs::path movie = folder.path / "video.mp4";
    const fs::path poster = folder.path / "poster.jpg";
    int waits = 0;
    // The movie turns up during the third wait: attempts 0, 1 and 2 miss it, attempt 3 finds it.
    const bool written = makePosterFromVideo(movie, 0.5, poster, [&](std::chrono::milliseconds delay) {
        EXPECT_EQ(delay.count(), 200);
        if (++waits == 3) writeSmallMovie(movie, 30);
    });
    EXPECT_TRUE(written);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(QImage(QString::fromStdString(poster.string())).size(), QSize(64, 48));
}

TEST(PosterFromVideo, GivesUpAfterEightAttempts) {
    TempFolder folder;
    int waits = 0;
    const auto count = [&](std::chrono::milliseconds) { ++waits; };
    EXPECT_FALSE(makePosterFromVideo(folder.path / "missing.mp4", 0.5, folder.path / "p.jpg", count));
    EXPECT_EQ(waits, 7);
    writeSmallMovie(folder.path / "video.mp4", 10);
    waits = 0;
    EXPECT_FALSE(makePosterFromVideo(folder.path / "video.mp4", 0.1, folder.path / "no" / "such" / "p.jpg", count));
    EXPECT_EQ(waits, 7);
    EXPECT_THROW(extractWaveformPeaks(folder.path / "video.mp4", 600), WaveformExtractionError);
}

// Sound that stops half way (the sound server went away) is silence on the rest of the timeline:
// the peaks of its 2 s lie in the first half of a 4 s movie, not stretched over all of it.
TEST(WaveformPeaks, SoundThatStopsEarlyKeepsItsPlaceOnTheTimeline) {
    TempFolder folder;
    const fs::path movie = folder.path / "video.mp4";
    ASSERT_EQ(quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "color=c=gray:s=64x48:r=10:d=4", "-f", "lavfi", "-i",
                                             "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264",
                                             "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", movie.string()},
                                            std::chrono::seconds(120))
                  .exitCode,
              0);
    const auto peaks = extractWaveformPeaks(movie, 600);
    ASSERT_EQ(peaks.size(), 600u);
    // A tone up to 2 s (peaks 0 to 299), silence after it (a few peaks of leeway for the coder).
    for (size_t i = 10; i < 290; ++i) EXPECT_GT(peaks[i], 0.5f) << i;
    for (size_t i = 320; i < 600; ++i) EXPECT_LT(peaks[i], 0.05f) << i;
}
