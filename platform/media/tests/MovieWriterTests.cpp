// Real files through the real encoders, read back with ffprobe and with our own reader.
#include "quillora/media/MovieEditing.h"
#include "quillora/media/MovieHeaderPlacement.h"
#include "quillora/media/MovieReader.h"
#include "quillora/media/MovieWriter.h"
#include "quillora/testing/Mp4Boxes.h"
#include "quillora/testing/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <linux/falloc.h>
#include <unistd.h>

using namespace quillora::media;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    explicit TempFolder(const fs::path& root = "/tmp") {
        std::string pattern = (root / "quillora-media-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using quillora::testing::topLevelBoxes;

nlohmann::json probe(const fs::path& file) {
    auto r = quillora::testing::runProcess(
        {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", file.string()},
        std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0);
    return nlohmann::json::parse(r.output);
}

std::shared_ptr<std::vector<std::uint8_t>> solidFrame(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = b;
        (*pixels)[i + 1] = g;
        (*pixels)[i + 2] = r;
        (*pixels)[i + 3] = 255;
    }
    return pixels;
}

MovieWriterOptions smallMovie(const fs::path& path, int tracks) {
    MovieWriterOptions o;
    o.path = path;
    o.video.width = 320;
    o.video.height = 240;
    o.video.frameRate = 30;
    o.video.tune = "zerolatency";
    o.video.crf = 23;
    o.video.x265Params = "keyint=120:bframes=0:log-level=error";
    o.audio.assign(tracks, AudioStreamOptions{});
    o.videoQueueCapacity = 1000;
    return o;
}

} // namespace

TEST(MovieWriter, WritesHevcHvc1WithAacTracksAndTheHeaderFirst) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    MovieWriter writer(smallMovie(file, 2));
    const std::int64_t frameNs = 1'000'000'000 / 30;
    for (int i = 0; i < 60; ++i) {
        auto pixels = solidFrame(320, 240, 0, static_cast<std::uint8_t>(i * 4), 200);
        ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * frameNs));
    }
    std::vector<float> tone(480 * 2);
    for (int chunk = 0; chunk < 200; ++chunk) {
        for (int i = 0; i < 480; ++i) {
            const float s = 0.5f * std::sin(2 * M_PI * 1000.0 * (chunk * 480 + i) / 48000.0);
            tone[i * 2] = tone[i * 2 + 1] = s;
        }
        writer.appendAudio(0, tone.data(), 480, chunk * 10'000'000LL);
        writer.appendAudio(1, tone.data(), 480, chunk * 10'000'000LL);
    }
    writer.finish();
    EXPECT_EQ(writer.stats().framesWritten, 60);
    EXPECT_EQ(writer.stats().framesDropped, 0);

    auto boxes = topLevelBoxes(file);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);

    auto info = probe(file);
    ASSERT_EQ(info["streams"].size(), 3u);
    const auto& v = info["streams"][0];
    EXPECT_EQ(v["codec_name"], "hevc");
    EXPECT_EQ(v["codec_tag_string"], "hvc1");
    EXPECT_EQ(v["width"], 320);
    EXPECT_EQ(v["height"], 240);
    EXPECT_EQ(v["color_primaries"], "bt709");
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_EQ(v["color_space"], "bt709");
    EXPECT_EQ(v["has_b_frames"], 0);
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(info["streams"][i]["codec_name"], "aac");
        EXPECT_EQ(info["streams"][i]["sample_rate"], "48000");
        EXPECT_EQ(info["streams"][i]["channels"], 2);
    }

    MovieReader reader(file);
    EXPECT_EQ(reader.videoTrackCount(), 1);
    EXPECT_EQ(reader.audioTrackCount(), 2);
    int frames = 0;
    double last = -1;
    reader.forEachVideoFrame([&](const QImage& image, double t) {
        EXPECT_EQ(image.width(), 320);
        EXPECT_GT(t, last);
        last = t;
        ++frames;
        return true;
    });
    EXPECT_EQ(frames, 60);
    auto frame = reader.frameNear(1.0);
    ASSERT_TRUE(frame);
    const QColor c = frame->pixelColor(160, 120);
    EXPECT_NEAR(c.red(), 200, 6);
    EXPECT_NEAR(c.green(), 120, 6); // frame 30
    EXPECT_NEAR(c.blue(), 0, 6);

    auto mono = reader.mixedAudio(16000);
    EXPECT_NEAR(static_cast<double>(mono.size()), 32000.0, 1600.0);
    float peak = 0;
    for (size_t i = 4000; i < mono.size() - 4000; ++i) peak = std::max(peak, std::abs(mono[i]));
    EXPECT_NEAR(peak, 1.0f, 0.05f); // two tracks of 0.5 summed
}

// Screen colours come back from the file as they went in: the conversion uses the matrix and range
// the stream is tagged with, so a player shows them unchanged.
TEST(MovieWriter, ColoursReadBackAsWritten) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    const std::vector<QRgb> colours = {qRgb(230, 40, 30), qRgb(20, 200, 60), qRgb(40, 60, 220), qRgb(128, 128, 128),
                                       qRgb(250, 250, 250), qRgb(20, 20, 20), qRgb(0, 192, 192)};
    {
        MovieWriter writer(smallMovie(file, 0));
        for (size_t i = 0; i < colours.size(); ++i) {
            // Each colour is held for a few frames, so the encoder settles on it.
            auto pixels = solidFrame(320, 240, qBlue(colours[i]), qGreen(colours[i]), qRed(colours[i]));
            for (int k = 0; k < 4; ++k)
                ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4},
                                               static_cast<std::int64_t>(i * 4 + k) * 33'333'333LL));
        }
        writer.finish();
    }
    MovieReader reader(file);
    std::vector<QRgb> seen;
    reader.forEachVideoFrame([&](const QImage& frame, double) {
        seen.push_back(frame.pixel(160, 120));
        return true;
    });
    ASSERT_GE(seen.size(), colours.size() * 4 - 1);
    for (size_t i = 0; i < colours.size(); ++i) {
        const QRgb got = seen[i * 4 + 2], want = colours[i];
        EXPECT_LE(std::abs(qRed(got) - qRed(want)), 4) << i << ": " << std::hex << got << " for " << want;
        EXPECT_LE(std::abs(qGreen(got) - qGreen(want)), 4) << i << ": " << std::hex << got << " for " << want;
        EXPECT_LE(std::abs(qBlue(got) - qBlue(want)), 4) << i << ": " << std::hex << got << " for " << want;
    }
}

// A frame handed on again (same owner, same pixels) is written again; a buffer filled anew at the
// same address comes with a new owner and is converted anew, as a capture's pool of buffers does.
TEST(MovieWriter, AFrameHandedOnAgainRepeatsAndARefilledBufferShowsItsNewPixels) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    auto storage = solidFrame(320, 240, 30, 40, 220); // red
    std::atomic<bool> released{false};
    {
        MovieWriter writer(smallMovie(file, 0));
        {
            std::shared_ptr<const void> first(storage->data(), [&](const void*) { released = true; });
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(writer.appendVideo(VideoFrame{first, storage->data(), 320, 240, 320 * 4}, i * 33'333'333LL));
        }
        // Back in the pool once the writer is done with it; refilled blue at the same address.
        ASSERT_TRUE(quillora::testing::waitUntil([&] { return released.load(); }, std::chrono::seconds(30)));
        auto blue = solidFrame(320, 240, 220, 40, 30);
        std::memcpy(storage->data(), blue->data(), storage->size());
        std::shared_ptr<const void> second(storage->data(), [](const void*) {});
        for (int i = 3; i < 6; ++i)
            ASSERT_TRUE(writer.appendVideo(VideoFrame{second, storage->data(), 320, 240, 320 * 4}, i * 33'333'333LL));
        writer.finish();
    }
    std::vector<QRgb> seen;
    MovieReader(file).forEachVideoFrame([&](const QImage& frame, double) {
        seen.push_back(frame.pixel(160, 120));
        return true;
    });
    ASSERT_GE(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); ++i) {
        const bool red = qRed(seen[i]) > 180 && qBlue(seen[i]) < 80, blue = qBlue(seen[i]) > 180 && qRed(seen[i]) < 80;
        EXPECT_TRUE(i < 3 ? red : blue) << "frame " << i << ": " << std::hex << seen[i];
    }
}

// A writer made ahead of the recording codes its throw-away pictures by itself, before any real
// one arrives; none of them is in the file, which starts with a key frame at time 0 holding the
// first real picture, and keeps every real picture at its time (two key frames with the spacing
// asked for, counted from the first real picture).
TEST(MovieWriter, WarmUpPicturesAreCodedAheadAndLeftOutOfTheMovie) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    auto options = smallMovie(file, 0);
    options.warmUpPictures = 4;
    options.video.x265Params = "keyint=30:min-keyint=1:scenecut=0:bframes=0:log-level=error";
    auto red = solidFrame(320, 240, 30, 40, 220), blue = solidFrame(320, 240, 220, 40, 30);
    {
        MovieWriter writer(options);
        ASSERT_TRUE(quillora::testing::waitUntil([&] { return writer.stats().warmUpPicturesCoded == 4; },
                                                 std::chrono::seconds(60)));
        EXPECT_GT(writer.stats().warmUpMs, 0);
        for (int i = 0; i < 45; ++i) {
            const auto& pixels = i < 20 ? red : blue;
            ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * 33'333'333LL));
        }
        writer.finish();
        EXPECT_EQ(writer.stats().framesWritten, 45);
        EXPECT_EQ(writer.stats().warmUpPicturesCoded, 4) << "kept past the finish, for the recorder's figures";
    }
    auto frames = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "frame=pts_time,key_frame", "-of", "csv=p=0", file.string()},
                                                std::chrono::seconds(60));
    ASSERT_EQ(frames.exitCode, 0) << frames.output;
    std::vector<std::pair<int, double>> keyAndTime;
    std::istringstream lines(frames.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        keyAndTime.emplace_back(std::stoi(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
    }
    ASSERT_EQ(keyAndTime.size(), 45u) << frames.output;
    EXPECT_EQ(keyAndTime[0].first, 1) << "the movie starts with a key frame";
    EXPECT_NEAR(keyAndTime[0].second, 0.0, 1e-6);
    EXPECT_NEAR(keyAndTime[44].second, 44 / 30.0, 0.002);
    std::vector<int> keys;
    for (size_t i = 0; i < keyAndTime.size(); ++i)
        if (keyAndTime[i].first) keys.push_back(int(i));
    EXPECT_EQ(keys, (std::vector<int>{0, 30}));
    std::vector<QRgb> seen;
    MovieReader(file).forEachVideoFrame([&](const QImage& frame, double) {
        seen.push_back(frame.pixel(160, 120));
        return true;
    });
    ASSERT_EQ(seen.size(), 45u);
    for (size_t i = 0; i < seen.size(); ++i) {
        const bool isRed = qRed(seen[i]) > 180 && qBlue(seen[i]) < 80, isBlue = qBlue(seen[i]) > 180 && qRed(seen[i]) < 80;
        EXPECT_TRUE(i < 20 ? isRed : isBlue) << "frame " << i << ": " << std::hex << seen[i];
    }
}

// A writer finished or cancelled while its warm-up runs ends at once and leaves a proper file (or none).
TEST(MovieWriter, AWriterEndedDuringItsWarmUpEndsCleanly) {
    TempFolder folder;
    auto options = smallMovie(folder.path / "finished.mp4", 1);
    options.video.width = 1920;
    options.video.height = 1080;
    options.warmUpPictures = 1000;
    auto grey = solidFrame(1920, 1080, 128, 128, 128);
    {
        MovieWriter writer(options);
        ASSERT_TRUE(writer.appendVideo(VideoFrame{grey, grey->data(), 1920, 1080, 1920 * 4}, 0));
        writer.finish();
        EXPECT_LT(writer.stats().warmUpPicturesCoded, 1000);
        EXPECT_EQ(writer.stats().framesWritten, 1);
    }
    EXPECT_EQ(probe(folder.path / "finished.mp4")["streams"][0]["codec_name"], "hevc");
    options.path = folder.path / "cancelled.mp4";
    {
        MovieWriter writer(options);
        writer.cancel();
    }
    EXPECT_FALSE(fs::exists(options.path));
}

TEST(MovieWriter, AFullQueueDropsFramesInsteadOfWaiting) {
    TempFolder folder;
    auto options = smallMovie(folder.path / "video.mp4", 0);
    options.videoQueueCapacity = 1;
    MovieWriter writer(options);
    auto pixels = solidFrame(320, 240, 10, 20, 30);
    int accepted = 0;
    for (int i = 0; i < 200; ++i)
        accepted += writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * 16'000'000LL);
    writer.finish();
    const auto stats = writer.stats();
    EXPECT_GT(stats.framesDropped, 0);
    EXPECT_EQ(stats.framesWritten, accepted);
    EXPECT_EQ(stats.framesWritten + stats.framesDropped, 200);
}

// An encoder far behind a live source (here: 200 frames handed over at once) keeps frames spread
// evenly over the whole time instead of the first few: each full queue gives up the waiting frame
// with the closest neighbours, and the newest frame is always taken.
TEST(MovieWriter, AFullQueueOfALiveSourceThinsEvenlyAndKeepsTheNewestFrame) {
    TempFolder folder;
    auto options = smallMovie(folder.path / "video.mp4", 0);
    options.videoQueueCapacity = 8;
    options.thinFullQueueEvenly = true;
    MovieWriter writer(options);
    auto pixels = solidFrame(320, 240, 10, 20, 30);
    constexpr int kFrames = 200;
    constexpr std::int64_t kPeriod = 33'000'000;
    for (int i = 0; i < kFrames; ++i)
        EXPECT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * kPeriod));
    writer.finish();
    const auto stats = writer.stats();
    EXPECT_EQ(stats.framesWritten + stats.framesDropped, kFrames);
    auto r = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=pts_time", "-of", "csv=p=0", (folder.path / "video.mp4").string()},
                                           std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0);
    std::vector<double> times;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    ASSERT_EQ(static_cast<long long>(times.size()), stats.framesWritten);
    ASSERT_GE(times.size(), 8u);
    EXPECT_NEAR(times.back(), (kFrames - 1) * kPeriod / 1e9, 0.002); // the newest frame closes the movie
    double widest = 0;
    for (size_t k = 1; k < times.size(); ++k) widest = std::max(widest, times[k] - times[k - 1]);
    // Eight frames over the span would be a seventh apart; no gap comes near a hole.
    EXPECT_LT(widest, (times.back() - times.front()) / 3) << "widest gap " << widest << " s";
}

// The niceness of every thread of this process, read from /proc (field 19 of each task's stat).
std::map<int, int> threadNiceness() {
    std::map<int, int> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // After the name: state is field 3, nice is field 19.
        for (int k = 3; k <= 19 && fields >> field; ++k)
            if (k == 19) out[std::stoi(task.path().filename().string())] = std::stoi(field);
    }
    return out;
}

// The encoder's helper threads run at the recorder's own priority: a thread pool that lowers its
// workers' priority leaves them a tenth of a share beside ordinary programs that keep the machine
// busy, and a recording then keeps only a few frames a second however little CPU it uses.
TEST(MovieWriter, TheEncodersThreadsKeepThePriorityOfTheThreadThatOpenedIt) {
    TempFolder folder;
    auto options = smallMovie(folder.path / "video.mp4", 0);
    options.video.x265Params += ":pools=4:frame-threads=2"; // the threads a live recording uses
    const int ours = threadNiceness().at(static_cast<int>(gettid()));
    const auto before = threadNiceness();
    MovieWriter writer(options);
    auto pixels = solidFrame(320, 240, 10, 20, 30);
    for (int i = 0; i < 30; ++i)
        writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * 33'000'000LL);
    // Pictures coming out of the encoder mean its workers have started and done their work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer.stats().framesWritten < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(writer.stats().framesWritten, 5);
    int started = 0;
    for (const auto& [tid, nice] : threadNiceness()) {
        if (before.count(tid)) continue;
        ++started;
        EXPECT_EQ(nice, ours) << "thread " << tid << " of the encoder";
    }
    EXPECT_GE(started, 4); // the pool's workers and the frame threads
    writer.finish();
}

// A finish behind a long queue encodes only the newest pictures kept for it; the rest count as
// dropped and the movie still ends with the last picture appended.
TEST(MovieWriter, FinishingThinsALongQueueAndKeepsTheLastPicture) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    auto options = smallMovie(file, 0);
    options.video.width = 1280;
    options.video.height = 720;
    options.videoFramesKeptAtFinish = 2;
    MovieWriter writer(options);
    const std::int64_t frameNs = 1'000'000'000 / 30;
    for (int i = 0; i < 60; ++i) {
        auto pixels = solidFrame(1280, 720, static_cast<std::uint8_t>(i * 4), 0, 100);
        ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 1280, 720, 1280 * 4}, i * frameNs));
    }
    writer.finish();
    const auto stats = writer.stats();
    EXPECT_GT(stats.finishQueuedFrames, 2); // appended far faster than a 720p encoder codes them
    EXPECT_EQ(stats.framesDropped, std::max(0LL, stats.finishQueuedFrames - 2));
    EXPECT_EQ(stats.framesWritten + stats.framesDropped, 60);
    auto r = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=pts_time", "-of", "csv=p=0", file.string()},
                                           std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream times(r.output);
    std::vector<double> pts;
    for (std::string line; std::getline(times, line);)
        if (!line.empty()) pts.push_back(std::stod(line));
    EXPECT_EQ(static_cast<long long>(pts.size()), stats.framesWritten);
    ASSERT_FALSE(pts.empty());
    EXPECT_NEAR(*std::max_element(pts.begin(), pts.end()), 59.0 / 30, 0.002);
    MovieReader reader(file);
    auto last = reader.frameNear(59.0 / 30);
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->pixelColor(640, 360).blue(), 59 * 4, 8);
}

TEST(MovieWriter, CancelRemovesTheFileAndBadSizesAreRefused) {
    TempFolder folder;
    {
        MovieWriter writer(smallMovie(folder.path / "video.mp4", 1));
        writer.cancel();
    }
    EXPECT_FALSE(fs::exists(folder.path / "video.mp4"));
    auto odd = smallMovie(folder.path / "odd.mp4", 0);
    odd.video.width = 321;
    EXPECT_THROW(MovieWriter{odd}, MediaError);
    auto missing = smallMovie(folder.path / "no" / "such" / "video.mp4", 0);
    EXPECT_THROW(MovieWriter{missing}, MediaError);
    EXPECT_THROW(MovieReader{folder.path / "absent.mp4"}, MediaError);
}

// Every frame the writer counts as written is a frame a player decodes from the file, also when
// the first picture comes after movie time 0 (the file then carries an edit list) and when the
// frames come at uneven times.
struct FrameCountCase {
    const char* name;
    std::int64_t firstFrameNs;
    bool uneven;
    int audioTracks;
    int frames = 45;
};
void PrintTo(const FrameCountCase& c, std::ostream* os) { *os << c.name; }

class MovieWriterFrameCount : public ::testing::TestWithParam<FrameCountCase> {};
TEST_P(MovieWriterFrameCount, FramesWrittenAreTheFramesInTheFile) {
    const auto& c = GetParam();
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    MovieWriter writer(smallMovie(file, c.audioTracks));
    const std::int64_t frameNs = 1'000'000'000 / 30;
    std::int64_t t = c.firstFrameNs;
    for (int i = 0; i < c.frames; ++i) {
        auto pixels = solidFrame(320, 240, 0, static_cast<std::uint8_t>(i * 5), 100);
        ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, t));
        t += c.uneven ? frameNs + ((i % 3) - 1) * 9'000'000 : frameNs;
    }
    std::vector<float> tone(480 * 2, 0.1f);
    for (int chunk = 0; c.audioTracks > 0 && chunk < 160; ++chunk)
        for (int track = 0; track < c.audioTracks; ++track) writer.appendAudio(track, tone.data(), 480, chunk * 10'000'000LL);
    writer.finish();
    auto r = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                            "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                           std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(std::stoll(r.output), writer.stats().framesWritten);
    EXPECT_EQ(writer.stats().framesWritten, c.frames);
}
INSTANTIATE_TEST_SUITE_P(Timings, MovieWriterFrameCount,
                         ::testing::Values(FrameCountCase{"fromZero", 0, false, 0}, FrameCountCase{"lateFirstFrame", 15'000'000, false, 0},
                                           FrameCountCase{"lateFirstFrameWithSound", 40'000'000, false, 2},
                                           FrameCountCase{"unevenAndLate", 7'000'000, true, 1},
                                           FrameCountCase{"oneFrame", 0, false, 0, 1},
                                           FrameCountCase{"oneLateFrameWithSound", 40'000'000, false, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A quit finishes the movie from the pictures the encoder has already delivered: the queue and the
// pictures inside the encoder are left out, and every frame in the file still decodes. A movie
// that has no coded picture yet is flushed instead, so it is never left without one. A full finish
// that a quit hurried (the user's stop, then the quit) ends the same way.
struct CodedFinishCase {
    const char* name;
    int frames;
    int audioTracks;
    bool hurried = false;
};
void PrintTo(const CodedFinishCase& c, std::ostream* os) { *os << c.name; }

class MovieWriterCodedFinish : public ::testing::TestWithParam<CodedFinishCase> {};
TEST_P(MovieWriterCodedFinish, KeepsOnlyDeliveredPicturesAndEveryOneDecodes) {
    const auto& c = GetParam();
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    auto options = smallMovie(file, c.audioTracks);
    // The live capture's encoder: pictures leave it only after others have been handed in.
    options.video.preset = "ultrafast";
    options.video.tune = "";
    options.video.x265Params = "keyint=120:bframes=0:rc-lookahead=0:pools=4:frame-threads=2:log-level=error";
    options.headerSpace = 256 * 1024;
    MovieWriter writer(options);
    const std::int64_t frameNs = 1'000'000'000 / 30;
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> pictures;
    for (int i = 0; i < c.frames; ++i) {
        pictures.push_back(solidFrame(320, 240, static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 5), 100));
        ASSERT_TRUE(writer.appendVideo(VideoFrame{pictures.back(), pictures.back()->data(), 320, 240, 320 * 4}, i * frameNs));
    }
    std::vector<float> tone(480 * 2, 0.1f);
    for (int chunk = 0; c.audioTracks > 0 && chunk < 100; ++chunk) writer.appendAudio(0, tone.data(), 480, chunk * 10'000'000LL);
    if (c.hurried) {
        // Once a picture is in the file, what has not left the encoder yet is what a hurry leaves
        // out: the rest of the queue, when the encoder has not taken all of it by then, and always
        // the pictures inside the encoder, which lets one out only after others came in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (writer.stats().framesWritten == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writer.hurry();
        writer.finish(FinishMode::complete);
        EXPECT_LT(writer.stats().framesWritten, c.frames) << "the hurried finish coded the whole movie";
    } else {
        writer.finish(FinishMode::coded);
    }
    const auto written = writer.stats().framesWritten;
    EXPECT_GE(written, 1);
    EXPECT_LE(written, c.frames);
    auto r = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                            "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                           std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(std::stoll(r.output), written);
    const auto decode = quillora::testing::runProcess(
        {"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", file.string()}, std::chrono::seconds(60));
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    EXPECT_EQ(decode.output, "") << "errors while decoding";
    const auto boxes = topLevelBoxes(file);
    EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
}
INSTANTIATE_TEST_SUITE_P(Queues, MovieWriterCodedFinish,
                         ::testing::Values(CodedFinishCase{"nothingCodedYet", 1, 0}, CodedFinishCase{"aLongQueue", 90, 0},
                                           CodedFinishCase{"aLongQueueWithSound", 90, 1},
                                           CodedFinishCase{"aFullFinishHurried", 90, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The header goes in front of the media data however the room at the head turns out: written by
// the muxer's rewrite (no room kept), in place (room enough: nothing after the media data remains),
// or by one rewrite when the room is too small. Each file plays every frame at its place.
// Whether the file system under `folder` inserts blocks into a file (ext4 and XFS do, tmpfs not).
bool insertsBlocks(const fs::path& folder) {
    const fs::path probeFile = folder / "insert-probe";
    const int fd = ::open(probeFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string blocks(1 << 16, 'x');
    bool inserts = ::write(fd, blocks.data(), blocks.size()) == static_cast<ssize_t>(blocks.size()) &&
                   ::fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, 1 << 15) == 0;
    ::close(fd);
    fs::remove(probeFile);
    return inserts;
}

constexpr const char* kTooSmall = "inserted or rewritten"; // by what the file system offers

struct HeaderCase {
    const char* name;
    const char* root;
    std::size_t headerSpace; // 0: the muxer's own rewrite
    int audioTracks;
    std::string placement;
    std::vector<std::string> boxes;
};
class MovieHeaderFirst : public ::testing::TestWithParam<HeaderCase> {};
TEST_P(MovieHeaderFirst, TheHeaderLeadsAndEveryFramePlays) {
    const auto& c = GetParam();
    if (!fs::is_directory(c.root)) GTEST_SKIP() << c.root << " is missing";
    TempFolder folder(c.root);
    const fs::path file = folder.path / "video.mp4";
    auto options = smallMovie(file, c.audioTracks);
    options.headerSpace = c.headerSpace;
    const std::string placement =
        c.placement == kTooSmall ? (insertsBlocks(folder.path) ? "inserted" : "rewritten") : c.placement;
    MovieWriter writer(options);
    const std::int64_t frameNs = 1'000'000'000 / 30;
    for (int i = 0; i < 60; ++i) {
        auto pixels = solidFrame(320, 240, 0, static_cast<std::uint8_t>(i * 4), 200);
        ASSERT_TRUE(writer.appendVideo(VideoFrame{pixels, pixels->data(), 320, 240, 320 * 4}, i * frameNs));
    }
    std::vector<float> tone(480 * 2, 0.25f);
    for (int chunk = 0; chunk < 200; ++chunk)
        for (int track = 0; track < c.audioTracks; ++track) writer.appendAudio(track, tone.data(), 480, chunk * 10'000'000LL);
    writer.finish();
    EXPECT_EQ(writer.stats().headerPlacement, placement);
    auto boxes = c.boxes;
    if (placement == "inserted") boxes = {"ftyp", "moov", "free", "mdat"}; // the rest of the inserted blocks
    EXPECT_EQ(topLevelBoxes(file), boxes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator{}), 1); // no temporary left

    auto info = probe(file);
    EXPECT_EQ(info["streams"].size(), static_cast<size_t>(1 + c.audioTracks));
    // Every packet of every track decodes (-xerror ends with an error on the first that does not).
    auto decode = quillora::testing::runProcess({"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"},
                                                std::chrono::seconds(60));
    EXPECT_EQ(decode.exitCode, 0);
    auto count = quillora::testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
                                               std::chrono::seconds(60));
    ASSERT_EQ(count.exitCode, 0);
    EXPECT_EQ(std::stoll(count.output), 60);

    MovieReader reader(file);
    EXPECT_EQ(reader.audioTrackCount(), c.audioTracks);
    for (double at : {1.0, 0.3, 1.8}) { // seeks forward and back
        auto frame = reader.frameNear(at);
        ASSERT_TRUE(frame) << at;
        EXPECT_NEAR(frame->pixelColor(160, 120).green(), std::lround(at * 30) * 4, 8) << at;
        EXPECT_NEAR(frame->pixelColor(160, 120).red(), 200, 6) << at;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Room, MovieHeaderFirst,
    ::testing::Values(HeaderCase{"muxerRewrite", "/tmp", 0, 2, "muxer", {"ftyp", "moov", "free", "mdat"}},
                      HeaderCase{"roomAtTheHead", "/tmp", movieHeaderSpace(10, 30, 2, 48000), 2, "in place",
                                 {"ftyp", "moov", "free", "mdat"}},
                      HeaderCase{"roomWithoutSound", "/tmp", movieHeaderSpace(10, 30, 0, 48000), 0, "in place",
                                 {"ftyp", "moov", "free", "mdat"}},
                      HeaderCase{"tooLittleRoom", "/tmp", 64, 2, kTooSmall, {"ftyp", "moov", "mdat"}},
                      // tmpfs inserts no blocks: the one copy behind the new header
                      HeaderCase{"tooLittleRoomInMemory", "/dev/shm", 64, 2, "rewritten", {"ftyp", "moov", "mdat"}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string box(const std::string& type, const std::string& payload) { return be32(std::uint32_t(payload.size() + 8)) + type + payload; }

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A header whose one track has a 32-bit chunk table with the given offsets.
std::string headerWithChunks(const std::vector<std::uint32_t>& offsets) {
    std::string table = be32(0) + be32(std::uint32_t(offsets.size()));
    for (auto o : offsets) table += be32(o);
    const std::string stbl = box("stbl", box("stsd", be32(0) + be32(0)) + box("stco", table));
    return box("moov", box("mvhd", std::string(100, '\0')) + box("trak", box("mdia", box("minf", stbl))));
}

} // namespace

// Offsets that pass 4 GiB after the shift make the chunk table 64-bit, each offset moved exactly
// by the shift; the media data arrives byte for byte.
class MovieHeaderShift : public ::testing::TestWithParam<const char*> {};
TEST_P(MovieHeaderShift, MovesEveryChunkAndWidensTablesThatWouldOverflow) {
    if (!fs::is_directory(GetParam())) GTEST_SKIP() << GetParam() << " is missing";
    TempFolder folder(GetParam());
    const bool inserts = insertsBlocks(folder.path);
    const fs::path file = folder.path / "video.mp4";
    const std::string ftyp = box("ftyp", "isom" + be32(512) + "isomiso2");
    std::string media(4000, '\0');
    for (size_t i = 0; i < media.size(); ++i) media[i] = char(i * 7);
    const std::string head = box("free", std::string(8, '\0')) + ftyp;
    const std::uint32_t mdatAt = std::uint32_t(head.size());
    const std::uint32_t nearTop = 0xFFFFFFF0u;
    writeAll(file, head + box("mdat", media) + headerWithChunks({mdatAt + 8, mdatAt + 1008, nearTop}));

    const auto placed = placeMovieHeaderFirst(file);
    EXPECT_EQ(placed.placement, inserts ? HeaderPlacement::inserted : HeaderPlacement::rewritten);
    const std::string out = readAll(file);
    EXPECT_EQ(topLevelBoxes(file), inserts ? (std::vector<std::string>{"ftyp", "moov", "free", "mdat"})
                                           : (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    const size_t co64 = out.find("co64");
    ASSERT_NE(co64, std::string::npos);
    EXPECT_EQ(out.find("stco"), std::string::npos);
    auto u64 = [&](size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(out[at + i]);
        return v;
    };
    const size_t newMdat = out.find("mdat") - 4;
    const std::int64_t delta = std::int64_t(newMdat) - mdatAt;
    EXPECT_EQ(u64(co64 + 12), mdatAt + 8 + delta);
    EXPECT_EQ(u64(co64 + 20), mdatAt + 1008 + delta);
    EXPECT_EQ(u64(co64 + 28), nearTop + delta);
    EXPECT_EQ(out.substr(newMdat + 8), media);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator{}), 1); // no temporary left
    const size_t moov = out.find("moov") - 4;
    EXPECT_EQ(moov, 24u); // right behind ftyp
    EXPECT_EQ(placed.headerBytes, (std::uint64_t(std::uint8_t(out[moov])) << 24 | std::uint8_t(out[moov + 1]) << 16 |
                                   std::uint8_t(out[moov + 2]) << 8 | std::uint8_t(out[moov + 3])));
}
INSTANTIATE_TEST_SUITE_P(FileSystems, MovieHeaderShift, ::testing::Values("/tmp", "/dev/shm"),
                         [](const auto& info) { return std::string(info.param[5] == 's' ? "memory" : "tmp"); });

// A file of another layout is refused and left exactly as it was.
struct BadLayoutCase {
    const char* name;
    std::string bytes;
};
class MovieHeaderPlacementRefuses : public ::testing::TestWithParam<BadLayoutCase> {};
TEST_P(MovieHeaderPlacementRefuses, AndLeavesTheFileAsItWas) {
    TempFolder folder;
    const fs::path file = folder.path / "video.mp4";
    writeAll(file, GetParam().bytes);
    EXPECT_THROW(placeMovieHeaderFirst(file), MediaError);
    EXPECT_EQ(readAll(file), GetParam().bytes);
}
INSTANTIATE_TEST_SUITE_P(
    Layouts, MovieHeaderPlacementRefuses,
    ::testing::Values(BadLayoutCase{"noHeader", box("ftyp", "isom") + box("mdat", "data")},
                      BadLayoutCase{"headerNotLast", box("ftyp", "isom") + box("mdat", "data") + headerWithChunks({20}) +
                                                         box("free", "")},
                      BadLayoutCase{"boxPastTheEnd", box("ftyp", "isom") + box("mdat", "data") + headerWithChunks({20}).substr(0, 40)},
                      BadLayoutCase{"chunkTableCutShort", box("ftyp", "isom") + box("mdat", "data") +
                                                              box("moov", box("stco", be32(0) + be32(9) + be32(20)))},
                      BadLayoutCase{"empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The first channel of a movie's sound as 48 kHz float samples, decoded by ffmpeg.
std::vector<float> decodedSound(const fs::path& movie) {
    auto r = quillora::testing::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", movie.string(), "-vn", "-f", "f32le",
                                            "-ac", "2", "-ar", "48000", "-"},
                                           std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0);
    std::vector<float> left(r.output.size() / (2 * sizeof(float)));
    for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], r.output.data() + i * 2 * sizeof(float), sizeof(float));
    return left;
}

} // namespace

// Long kept sound is encoded in pieces at once; the pieces must join without a click anywhere and
// keep every sample in place. Speech-like sound (syllables of a gliding tone) is cut from 0.5 s
// and decoded again: no stretch may differ from the source by more than AAC's own error.
TEST(MovieEditing, LongKeptSoundDecodesLikeTheSourceWithoutSeams) {
    TempFolder dir;
    const auto source = dir.path / "source.mp4";
    // Voiced syllables: a gliding tone with its second harmonic, switched on and off abruptly.
    const std::string left = "(0.3*sin(2*PI*(220+60*sin(2*PI*0.4*t))*t)+0.12*sin(4*PI*(220+60*sin(2*PI*0.4*t))*t))"
                             "*gt(sin(2*PI*2.3*t)\\,-0.2)";
    const std::string right = "0.35*sin(2*PI*(500+90*sin(2*PI*0.3*t))*t)*gt(sin(2*PI*1.7*t)\\,0.3)";
    auto made = quillora::testing::runProcess(
        {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=30:d=23", "-f", "lavfi", "-i",
         "aevalsrc=" + left + "|" + right + ":s=48000:d=23", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
         "log-level=error", "-c:a", "aac", "-b:a", "128k", "-y", source.string()},
        std::chrono::seconds(120));
    ASSERT_EQ(made.exitCode, 0);

    RenderOptions options;
    options.source = source;
    options.destination = dir.path / "kept.mp4";
    options.width = 160;
    options.height = 120;
    options.fps = 30;
    options.frameCount = 22 * 30;
    options.sourceTime = [](double t) { return std::optional<double>(t + 0.5); };
    options.audio.ranges = {{0.5, 22.5}};
    options.encoder.x265Params = "bframes=0:log-level=error";
    options.threads = 4;
    renderMovie(options);

    const auto original = decodedSound(source);
    const auto kept = decodedSound(options.destination);
    ASSERT_NEAR(double(kept.size()), 22.0 * 48000, 2048);
    const size_t shift = 24000; // 0.5 s
    auto errorAt = [&](long offset) {
        double sum = 0;
        for (size_t i = 48000; i < 96000; ++i) sum += std::pow(kept[i] - original[size_t(long(i + shift) + offset)], 2);
        return sum;
    };
    for (long offset : {-64L, -8L, -1L, 1L, 8L, 64L}) EXPECT_LT(errorAt(0), errorAt(offset)) << "moved by " << offset;

    // The largest difference of every 1024-sample window after the first and before the last.
    const size_t window = 1024;
    std::vector<float> worst;
    for (size_t start = window; start + 2 * window <= kept.size() && start + shift + window <= original.size(); start += window) {
        float w = 0;
        for (size_t i = start; i < start + window; ++i) w = std::max(w, std::abs(kept[i] - original[i + shift]));
        worst.push_back(w);
    }
    ASSERT_GT(worst.size(), 1000u);
    // AAC's own error peaks near 0.07 at the syllables' onsets; a seam leaves about 0.35.
    for (size_t k = 0; k < worst.size(); ++k)
        EXPECT_LT(worst[k], 0.15f) << "around " << double((k + 1) * window) / 48000 << " s";
}
