// The hand-off bundle built from a generated recording: by the quillora-handoff tool (as a user
// or the recording's stop runs it) and through the builder with cancellation and reuse.
#include "quillora/ai/QShowBundleBuilder.h"
#include "quillora/ai/QShowImages.h"
#include "quillora/testing/Process.h"

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai;
using recordingcore::QShowEvent;

namespace {

// Reads in binary mode, so the text compares byte for byte with what is on disk. A file that
// cannot be opened reads as an empty string.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream closes on return, so a tool started afterwards sees the
// complete text.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Creates the process's one QGuiApplication on the first call; later calls do nothing. It is left
// alive on purpose of its static pointer, since Qt allows only one application object at a time.
void ensureApp() {
    static QGuiApplication* app = [] {
        // Has to be set before the constructor runs, because Qt picks its platform plugin there;
        // offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication keeps references to argc and argv for its whole life, so these must
        // outlive the lambda.
        static int argc = 1;
        static char name[] = "ai_handoff_tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

// The limits leave room for JPEG loss. The recording's grey, about 128 in each channel, fails on
// red, and white fails on green and blue.
bool isRed(QRgb c) { return qRed(c) > 180 && qGreen(c) < 110 && qBlue(c) < 110; }

// A 12.9 s recording of a plain grey screen at 10 frames per second, 1280 x 720.
class QShowRecording : public ::testing::Test {
protected:
    // Encodes the movie once for the whole suite; SetUp gives each test its own copy, so a test
    // may delete or change its files without affecting the next.
    static void SetUpTestSuite() {
        ensureApp();
        source_ = new QTemporaryDir;
        const fs::path movie = fs::path(source_->path().toStdString()) / "video.mp4";
        auto r = quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=c=0x808080:s=1280x720:r=10:d=12.9", "-c:v", "libx264", "-pix_fmt",
                                      "yuv420p", "-y", movie.string()},
                                     std::chrono::seconds(120));
        ASSERT_EQ(r.exitCode, 0);
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    // Lays out a fresh recording folder holding just the movie and its manifest, the state the
    // bundle is built from. The manifest repeats the values that input() passes directly to the
    // builder.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        folder_ = fs::path(dir_.path().toStdString()) / "Quillora Recording 1";
        fs::create_directories(folder_);
        fs::copy_file(fs::path(source_->path().toStdString()) / "video.mp4", folder_ / "video.mp4");
        writeText(folder_ / "manifest.json",
                  R"({"schema":1,"id":"Quillora Recording 1","startedAt":"2026-12-12T21:30:00Z","duration":12.9,"title":null})");
    }
    // Times are in milliseconds and boxes are x, y, width and height in percent of the frame. On
    // 1280 x 720 the first box is 256, 216, 128 x 36. The second mark at 1999 ms is the last
    // millisecond of second 1, so rounding the time instead of cutting it would put it in second
    // 2.
    static recordingcore::QShowEvents marks() {
        return {{{"ev_AAAA0001", QShowEvent::Type::laser, 500, std::vector<double>{20, 30, 10, 5}, std::nullopt},
                 {"ev_AAAA0002", QShowEvent::Type::laser, 1999, std::vector<double>{50, 50, 5, 5}, std::nullopt}}};
    }
    // Describes the same recording to the builder without going through the tool. Tests change
    // single fields of the result before building.
    QShowBundleInput input(recordingcore::QShowEvents events = {}) const {
        QShowBundleInput in;
        in.recordingID = "Quillora Recording 1";
        in.videoURL = folder_ / "video.mp4";
        in.bundleDirectory = folder_;
        in.durationS = 12.9;
        in.startedAt = "2026-12-12T21:30:00Z";
        in.events = std::move(events);
        return in;
    }

    // Shared by the suite and owned through SetUpTestSuite and TearDownTestSuite; it holds the
    // encoded movie that SetUp copies from.
    static QTemporaryDir* source_;
    // Belongs to one test and is removed with it, so anything still writing into folder_ must have
    // ended before the fixture is destroyed.
    QTemporaryDir dir_;
    fs::path folder_;
};
QTemporaryDir* QShowRecording::source_ = nullptr;

TEST_F(QShowRecording, ToolBuildsTheWholeBundle) {
    // Kept beside the recording folder rather than in it, so the tool's own events.json is what
    // the test reads back later.
    const fs::path events = folder_.parent_path() / "marks.json";
    writeText(events, recordingcore::encodeQShowEvents(marks()));
    auto run = quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "build", folder_.string(), "--events", events.string()},
                                   std::chrono::seconds(240));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // A length of 12.9 s touches the seconds 0 to 12, and second 13 never begins, so f0013.jpg
    // must not exist.
    for (int s = 0; s <= 12; ++s) EXPECT_TRUE(fs::exists(folder_ / "frames" / recordingcore::qshowFrameFileName(s))) << s;
    EXPECT_FALSE(fs::exists(folder_ / "frames/f0013.jpg"));

    const std::string qshowText = readText(folder_ / "qshow.json");
    // Checked on the raw text, because a JSON parser turns the escaped slash back into a plain one
    // and the difference would be lost.
    EXPECT_NE(qshowText.find("\"grids\\/grid_001.jpg\""), std::string::npos);
    // Values that are not known are left out rather than written as null, even though the
    // manifest's title is null.
    EXPECT_EQ(qshowText.find("null"), std::string::npos);
    const auto qshow = nlohmann::json::parse(qshowText);
    EXPECT_EQ(qshow["frame_count"], 12);
    EXPECT_EQ(qshow["duration_s"], 12.9);
    EXPECT_EQ(qshow["id"], "Quillora Recording 1");
    EXPECT_EQ(qshow["started_at"], "2026-12-12T21:30:00Z");
    EXPECT_EQ(qshow["has_audio"], false);
    EXPECT_EQ(qshow["grids"], nlohmann::json::parse(R"([{"file":"grids/grid_001.jpg","seconds_end":12,"seconds_start":0}])"));
    EXPECT_EQ(qshow["instructions"].get<std::string>(), readText(fs::path(QUILLORA_SOURCE_DIR) / "RecordingCore/tests/data/qshow-instructions.txt"));
    // nlohmann::json iterates an object in sorted key order, so requiring each key to appear in
    // the text no earlier than the one before proves that the file itself was written with sorted
    // keys. The first key is compared with itself.
    std::string lastKey;
    for (auto it = qshow.begin(); it != qshow.end(); ++it) {
        const size_t at = qshowText.find("\"" + it.key() + "\"");
        EXPECT_GE(at, qshowText.find("\"" + (lastKey.empty() ? it.key() : lastKey) + "\"")) << it.key();
        lastKey = it.key();
    }

    // Close-ups at full resolution with half the box (at least 60 px) around it.
    const auto written = recordingcore::decodeQShowEvents(readText(folder_ / "events.json"));
    ASSERT_EQ(written.events.size(), 2u);
    EXPECT_EQ(written.events[0].cropFile, std::optional<std::string>("crops/ev_AAAA0001.jpg"));
    const QImage crop1(QString::fromStdString((folder_ / "crops/ev_AAAA0001.jpg").string()));
    // Half of 128 is 64, which is above the minimum, so the width is 128 + 2 x 64. Half of 36 is
    // only 18, so 60 applies and the height is 36 + 2 x 60.
    EXPECT_EQ(crop1.size(), QSize(256, 156)); // box 128 x 36 at 256, 216; paddings 64 and 60
    const QImage crop2(QString::fromStdString((folder_ / "crops/ev_AAAA0002.jpg").string()));
    // Both halves, 32 and 18, are below the minimum, giving 64 + 120 by 36 + 120.
    EXPECT_EQ(crop2.size(), QSize(184, 156)); // box 64 x 36 at 640, 360; paddings 60 and 60

    // Red boxes in the frames of seconds 0 and 1 only.
    const QImage f0(QString::fromStdString((folder_ / "frames/f0000.jpg").string()));
    const QImage f1(QString::fromStdString((folder_ / "frames/f0001.jpg").string()));
    const QImage f2(QString::fromStdString((folder_ / "frames/f0002.jpg").string()));
    ASSERT_EQ(f0.size(), QSize(1280, 720));
    // Row 234 is the box's middle, 216 + 18, so the sample hits the left edge well away from the
    // corners.
    EXPECT_TRUE(isRed(f0.pixel(250, 234)));  // left edge of the box at 256 - 6.4
    // The first box must not carry over into the next second's frame.
    EXPECT_FALSE(isRed(f1.pixel(250, 234)));
    EXPECT_TRUE(isRed(f1.pixel(634, 378)));  // left edge of the second box at 640 - 6.4
    EXPECT_FALSE(isRed(f2.pixel(250, 234)));
    EXPECT_FALSE(isRed(f2.pixel(634, 378)));

    // One 4 x 4 grid: 2560 x 1440, the marked tiles bordered, each tile labelled.
    const QString gridPath = QString::fromStdString((folder_ / "grids/grid_001.jpg").string());
    const QImage grid(gridPath);
    ASSERT_EQ(grid.size(), QSize(2560, 1440));
    // Tiles are 640 x 360, so x = 4 lies in the left border of tile 0 and 640 + 4 in that of tile
    // 1. Tile 2 has no mark and must show plain grey there.
    EXPECT_TRUE(isRed(grid.pixel(4, 150)));
    EXPECT_TRUE(isRed(grid.pixel(640 + 4, 150)));
    EXPECT_FALSE(isRed(grid.pixel(1280 + 4, 150)));
    const QString label = dir_.filePath("label12.png");
    // Second 12 is tile 12, the first tile of the fourth row, so its label sits in the grid's
    // bottom-left corner. The strip is enlarged three times to give the text recognition enough
    // pixels.
    grid.copy(0, 1440 - 32, 200, 32).scaled(600, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(label);
    // Page mode 7 treats the picture as one line of text.
    auto ocr = quillora::testing::runProcess({"tesseract", label.toStdString(), "stdout", "--psm", "7"}, std::chrono::seconds(60),
                                   {"OMP_THREAD_LIMIT=1"});
    EXPECT_NE(ocr.output.find("@12s"), std::string::npos) << ocr.output;
}

// The exit code tells the two kinds of failure apart: 2 for a wrong command line (no command, an
// unknown one, an option without its value) and 1 for a well-formed build that fails.
TEST_F(QShowRecording, ToolUsageAndFailures) {
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL}).exitCode, 2);
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "pack", folder_.string()}).exitCode, 2);
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "build", folder_.string(), "--events"}).exitCode, 2);
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "build", (folder_ / "missing").string()}).exitCode, 1);
    // Without its movie the build fails, but qshow.json has been written by then and has to remain
    // readable.
    fs::remove(folder_ / "video.mp4");
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "build", folder_.string()}, std::chrono::seconds(60)).exitCode, 1);
    // The first form of the bundle stays: an empty grid list.
    EXPECT_TRUE(nlohmann::json::parse(readText(folder_ / "qshow.json"))["grids"].empty());
}

// Cancels from inside the frame callback, then checks that the later stages never ran and that the
// files written first still describe a bundle without grids or crops.
TEST_F(QShowRecording, CancellingDuringFramesLeavesNoGridsOrCrops) {
    auto in = input(marks());
    std::shared_ptr<QShowExtractionTask>* taskRef = nullptr;
    std::atomic<bool> ready{false};
    std::shared_ptr<QShowExtractionTask> keep;
    taskRef = &keep;
    // The writers run beside the decoder, so on a busy machine every frame may be on disk before
    // the decoder reports second 2. What a cancel promises is that nothing queued is written after
    // it: at most one frame per writer thread (at most four) can still land.
    std::set<std::string> onDiskAtCancel;
    // The callback runs on another thread and may fire before build() has returned the task, so it
    // waits for ready. The store after keep is assigned makes the pointer visible here. If build()
    // called it on its own thread, this wait would never end.
    in.onFrame = [&](int second) {
        while (!ready.load()) std::this_thread::yield();
        if (second != 2) return;
        (*taskRef)->cancel();
        // Listed after cancel(), so whatever is missing from this set was written after the
        // cancel. The set is read only once wait() has returned.
        for (const auto& entry : fs::directory_iterator(folder_ / "frames")) onDiskAtCancel.insert(entry.path().filename().string());
    };
    auto result = QShowBundleBuilder::build(in);
    keep = result.extractionTask;
    ready.store(true);
    const auto outcome = keep->wait();
    EXPECT_EQ(outcome.state, QShowExtractionTask::State::cancelled);
    EXPECT_TRUE(fs::exists(folder_ / "frames/f0002.jpg"));
    // Only finished .jpg names count; other entries in the folder are ignored.
    int landedAfter = 0;
    for (const auto& entry : fs::directory_iterator(folder_ / "frames"))
        if (entry.path().extension() == ".jpg" && !onDiskAtCancel.count(entry.path().filename().string())) ++landedAfter;
    EXPECT_LE(landedAfter, 4);
    EXPECT_FALSE(fs::exists(folder_ / "grids"));
    EXPECT_FALSE(fs::exists(folder_ / "crops"));
    // The grid list is still the empty one written at the start, and the events name no crop files
    // that do not exist.
    EXPECT_TRUE(nlohmann::json::parse(readText(folder_ / "qshow.json"))["grids"].empty());
    EXPECT_EQ(readText(folder_ / "events.json").find("crop_file"), std::string::npos);
}

// Builds the same folder twice. Without marks there is no crops folder and no red tile border, and
// the second build must keep the frame files of the first.
TEST_F(QShowRecording, WithoutMarksAndBuiltTwiceFramesAreReused) {
    auto first = QShowBundleBuilder::build(input());
    ASSERT_EQ(first.extractionTask->wait().state, QShowExtractionTask::State::finished);
    EXPECT_FALSE(fs::exists(folder_ / "crops"));
    EXPECT_EQ(readText(folder_ / "events.json").find("crop_file"), std::string::npos);
    const QImage grid(QString::fromStdString((folder_ / "grids/grid_001.jpg").string()));
    EXPECT_FALSE(isRed(grid.pixel(4, 150)));
    // An unchanged write time shows that the second build did not write the file again, while its
    // frame count still includes all 13 frames.
    const auto before = fs::last_write_time(folder_ / "frames/f0005.jpg");
    auto second = QShowBundleBuilder::build(input());
    const auto outcome = second.extractionTask->wait();
    ASSERT_EQ(outcome.state, QShowExtractionTask::State::finished);
    EXPECT_EQ(outcome.frames.frameCount, 13);
    EXPECT_EQ(fs::last_write_time(folder_ / "frames/f0005.jpg"), before);
}

TEST_F(QShowRecording, ANonFiniteLengthWritesNothing) {
    auto in = input();
    // NaN cannot be written as a JSON number and gives no number of seconds. The error has to come
    // out of build() itself, not later through the task.
    in.durationS = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(QShowBundleBuilder::build(in), std::exception);
    EXPECT_FALSE(fs::exists(folder_ / "qshow.json") && fs::exists(folder_ / "script.json"));
}

TEST_F(QShowRecording, DroppingTheTaskCancelsAndJoinsIt) {
    auto result = QShowBundleBuilder::build(input());
    // The extraction may still be running here. A thread that outlived the task would go on using
    // a folder the fixture is about to delete; there is no result to compare, so a crash or a hang
    // is what would show a failure.
    result.extractionTask.reset(); // must not crash or leave a thread behind
    SUCCEED();
}

TEST(QShowImagesPure, CropRectangleFollowsTheBoxWithPadding) {
    QImage frame(1920, 1080, QImage::Format_RGB32);
    frame.fill(Qt::white);
    // The box is 192 x 54 pixels. Half the width, 96, is added on both sides to make 384; half the
    // height is 27, so the minimum of 60 applies and gives 174.
    EXPECT_EQ(cropQShowImage(frame, {20, 30, 10, 5}, 60, 0.5)->size(), QSize(384, 174));
    // An empty box at the origin still gets 60 pixels of padding, and the part that would lie left
    // of and above the frame is cut off, leaving 60 x 60.
    EXPECT_EQ(cropQShowImage(frame, {0, 0, 0, 0}, 60, 0.5)->size(), QSize(60, 60));
    // A box needs four numbers, and one that starts at 200 percent lies wholly outside the frame;
    // both give no image instead of an empty one.
    EXPECT_FALSE(cropQShowImage(frame, {1, 2, 3}, 60, 0.5));
    EXPECT_FALSE(cropQShowImage(frame, {200, 0, 1, 1}, 60, 0.5));
}

TEST(QShowImagesPure, ScalingKeepsSmallFramesAndShrinksLargeOnes) {
    // The factor is 1440 / 2560 = 0.5625, so 1600 rows become 900. The next picture is already
    // below the limit and is not enlarged.
    EXPECT_EQ(scaledToLongEdge(QImage(2560, 1600, QImage::Format_RGB32), 1440).size(), QSize(1440, 900));
    EXPECT_EQ(scaledToLongEdge(QImage(1280, 720, QImage::Format_RGB32), 1440).size(), QSize(1280, 720));
}

TEST(QShowImagesPure, EventIdsThatCannotNameAFileAreRefused) {
    EXPECT_TRUE(isSafeEventFileName("ev_1F2E3D4C"));
    // Covers empty and dot names, a leading dot, outer spaces, both kinds of path separator, one
    // character over the limit of 128 and an embedded NUL. The NUL case gives its length
    // explicitly, as the string would otherwise end after the first letter.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", ".hidden", " lead", "trail ", "a/b", "a\\b", std::string(129, 'a'),
                                  std::string("a\0b", 3)})
        EXPECT_FALSE(isSafeEventFileName(bad)) << bad;
    EXPECT_TRUE(isSafeEventFileName(std::string(128, 'a')));
}

TEST(QShowImagesPure, AGridWithAMissingFrameShowsOnlyItsLabel) {
    ensureApp();
    QTemporaryDir dir;
    // The folder is empty, so the frame of second 0 cannot be loaded. Rendering must still succeed
    // with a full 640 x 360 tile, and without a red border.
    recordingcore::QShowGridLayout::Grid g{"grid_001.jpg", {0}, 1, 1, {0}};
    auto r = renderQShowGrid(g, dir.path().toStdString(), 0.85f);
    ASSERT_TRUE(r);
    const QImage image = QImage::fromData(r->jpeg.data(), int(r->jpeg.size()));
    EXPECT_EQ(image.size(), QSize(640, 360));
    EXPECT_FALSE(isRed(image.pixel(4, 150)));
}

} // namespace

namespace {

// A moving test picture, so that neighbouring frames differ clearly.
struct FrameChoiceCase {
    const char* name;
    const char* rate;     // frames per second as ffmpeg takes it
    double perSecond;     // the same as a number
    const char* x264;     // encoder settings: B-frames and key frame spacing
};

// Mean absolute difference per colour channel, from 0 for equal pictures to 255. Pictures of
// different size return 255, so they can never pass as the same.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 255;
    const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        // Rows are fetched one by one because QImage may pad each of them to a 4-byte boundary.
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 3; ++i) sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (double(x.width()) * x.height() * 3);
}

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as the
// struct; it makes failures show the case name instead of raw bytes.
void PrintTo(const FrameChoiceCase& c, std::ostream* os) { *os << c.name; }

class QShowFrameChoice : public ::testing::TestWithParam<FrameChoiceCase> {};

} // namespace

// Frames that no other frame refers to are skipped unless one is the first of its second: the
// frame kept for second s is still the first one at or after s, whatever the stream's frame order.
TEST_P(QShowFrameChoice, EachSecondKeepsTheFirstFrameAtOrAfterIt) {
    ensureApp();
    const auto& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path movie = root / "video.mp4";
    ASSERT_EQ(quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                             std::string("testsrc2=s=480x270:d=4.2:r=") + c.rate, "-c:v", "libx264",
                                             "-x264-params", c.x264, "-pix_fmt", "yuv420p", "-y", movie.string()},
                                            std::chrono::seconds(120))
                  .exitCode,
              0);
    std::atomic<bool> cancelled{false};
    std::vector<int> reported;
    // The limit of 1440 is above the movie's 480 pixels, so frames keep their size and can be
    // compared pixel by pixel with the references.
    const auto result = extractQShowFrames(movie, root / "frames", QShowFrameConfig{1440, 0.95f}, cancelled,
                                           [&](int s) { reported.push_back(s); });
    ASSERT_EQ(result.frameCount, 5);
    // Sorted first, so the test requires each second to be reported exactly once but not in a
    // particular order.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int s = 0; s <= 4; ++s) {
        // The first frame at or after s (1 ms of leeway), and the one after it for contrast.
        const int first = static_cast<int>(std::ceil((s - 0.001) * c.perSecond));
        QImage reference[2];
        for (int k = 0; k < 2; ++k) {
            const fs::path png = root / ("ref" + std::to_string(s) + "_" + std::to_string(k) + ".png");
            // ffmpeg's select filter counts frames in display order, which makes the reference
            // independent of how the extraction walks the stream. The comma is escaped because it
            // would otherwise end the filter.
            ASSERT_EQ(quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", movie.string(),
                                                     "-vf", "select=eq(n\\," + std::to_string(first + k) + ")",
                                                     "-frames:v", "1", "-y", png.string()},
                                                    std::chrono::seconds(120))
                          .exitCode,
                      0);
            reference[k] = QImage(QString::fromStdString(png.string()));
            ASSERT_FALSE(reference[k].isNull());
        }
        const QImage got(QString::fromStdString((root / "frames" / recordingcore::qshowFrameFileName(s)).string()));
        ASSERT_FALSE(got.isNull()) << "second " << s;
        const double same = meanDifference(got, reference[0]), next = meanDifference(got, reference[1]);
        // Below 4 of 255 allows for JPEG loss. The second check requires the following frame to
        // differ more than twice as much, so a choice that is late by one frame fails.
        EXPECT_LT(same, 4.0) << "second " << s;
        EXPECT_GT(next, same * 2) << "second " << s;
    }
}

// The streams vary what the frame skipping depends on: B-frames that other frames may refer to, a
// rate that puts no frame exactly on a whole second after 0, no B-frames at all, and a stream in
// which each frame is a key frame. The names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, QShowFrameChoice,
    ::testing::Values(FrameChoiceCase{"BFramesPyramid30", "30", 30.0, "bframes=3:b-pyramid=normal:keyint=250"},
                      FrameChoiceCase{"BFramesNtsc", "30000/1001", 30000.0 / 1001.0, "bframes=3:b-pyramid=normal:keyint=90"},
                      FrameChoiceCase{"NoBFrames25", "25", 25.0, "bframes=0:keyint=250"},
                      FrameChoiceCase{"EveryFrameKey24", "24", 24.0, "keyint=1"}),
    [](const ::testing::TestParamInfo<FrameChoiceCase>& info) { return std::string(info.param.name); });

namespace {

// Movie sizes as window recordings make them: widths that swscale's blocks do not divide, and
// sizes it does, as the contrast.
struct OddSizeCase {
    // Both numbers must be even, since yuv420p stores colour at half the width and height.
    int width;
    int height;
};

void PrintTo(const OddSizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class QShowOddSizes : public ::testing::TestWithParam<OddSizeCase> {};

} // namespace

// The bundle of a movie of any even size is built whole, with glibc checking the heap at every
// call: a conversion that wrote past its picture aborted the program after the last frame.
TEST_P(QShowOddSizes, FramesAndCropsAreMadeWithoutOverrunningTheirPictures) {
    ensureApp();
    const auto [width, height] = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = fs::path(dir.path().toStdString()) / "Quillora Recording 1";
    fs::create_directories(folder);
    // Blue on the left half, yellow on the right: a shifted or torn copy shows at the edges.
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Blue has little red and much blue, yellow the reverse, so the two channels checked below
    // tell the halves apart despite compression.
    ASSERT_EQ(quillora::testing::runProcess(
                  {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                   "color=c=0x2040c0:s=" + size + ":r=10:d=2.5", "-vf",
                   "drawbox=x=iw/2:y=0:w=iw/2:h=ih:color=0xe0d020:t=fill", "-c:v", "libx265", "-preset", "ultrafast",
                   "-x265-params", "log-level=none", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries",
                   "bt709", "-color_trc", "bt709", "-y", (folder / "video.mp4").string()},
                  std::chrono::seconds(120))
                  .exitCode,
              0);
    writeText(folder / "manifest.json",
              R"({"schema":1,"id":"Quillora Recording 1","startedAt":"2026-12-12T21:30:00Z","duration":2.5,"title":null})");
    const fs::path events = fs::path(dir.path().toStdString()) / "marks.json";
    // A mark in the bottom-right corner, so the close-up comes from the movie's last rows too.
    writeText(events, recordingcore::encodeQShowEvents(
                          {{{"ev_CORNER01", QShowEvent::Type::laser, 1200, std::vector<double>{90, 90, 10, 10}, std::nullopt}}}));
    // The build runs as its own process, so a damaged heap that makes glibc abort shows up as a
    // failed exit code instead of ending the test program.
    const auto run = quillora::testing::runProcess({QUILLORA_HANDOFF_TOOL, "build", folder.string(), "--events", events.string()},
                                                   std::chrono::seconds(120),
                                                   {"MALLOC_CHECK_=3", "GLIBC_TUNABLES=glibc.malloc.check=3"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Frames keep the movie's size up to a long edge of 1440 pixels.
    const double factor = std::min(1.0, 1440.0 / std::max(width, height));
    // Only 2402 x 1350 is scaled: the factor is 1440 / 2402, giving 1440 x 809 after rounding
    // 809.3. The other sizes keep a factor of 1.
    const int w = int(std::lround(factor * width)), h = int(std::lround(factor * height));
    for (int s = 0; s <= 2; ++s) {
        const QImage frame(QString::fromStdString((folder / "frames" / recordingcore::qshowFrameFileName(s)).string()));
        ASSERT_EQ(frame.size(), QSize(w, h)) << "second " << s;
        if (s == 1) continue; // the mark's box is drawn into second 1
        // Samples lie one pixel in from the corners, where a row or column copied to the wrong
        // place shows first.
        for (const QPoint at : {QPoint(1, 1), QPoint(1, h - 2)}) {
            const QRgb c = frame.pixel(at);
            EXPECT_LT(qRed(c), 80) << at.x() << "," << at.y();
            EXPECT_GT(qBlue(c), 150) << at.x() << "," << at.y();
        }
        for (const QPoint at : {QPoint(w - 2, 1), QPoint(w - 2, h - 2)}) {
            const QRgb c = frame.pixel(at);
            EXPECT_GT(qRed(c), 170) << at.x() << "," << at.y();
            EXPECT_LT(qBlue(c), 100) << at.x() << "," << at.y();
        }
    }
    // The mark ends at 100 percent in both directions, so the padding beyond the frame is cut off
    // and the crop's last pixels come from the yellow half.
    const QImage crop(QString::fromStdString((folder / "crops/ev_CORNER01.jpg").string()));
    ASSERT_FALSE(crop.isNull());
    EXPECT_GT(qRed(crop.pixel(crop.width() - 2, crop.height() - 2)), 170);
    // A filled grid list shows that the build went past its first form and finished the grids.
    EXPECT_FALSE(nlohmann::json::parse(readText(folder / "qshow.json"))["grids"].empty());
}

// Each size becomes the test name, such as 602x338, which keeps to letters and digits.
INSTANTIATE_TEST_SUITE_P(Sizes, QShowOddSizes,
                         ::testing::Values(OddSizeCase{600, 400}, OddSizeCase{602, 338}, OddSizeCase{604, 452},
                                           OddSizeCase{1000, 562}, OddSizeCase{1002, 750}, OddSizeCase{606, 400},
                                           OddSizeCase{608, 342}, OddSizeCase{2402, 1350}),
                         [](const ::testing::TestParamInfo<OddSizeCase>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// A gap in the video (frames 1.8 s and then 2.65 s) leaves second 2 without a frame of its own:
// the nearer frame, at 1.8 s, stands in, so no grid tile is blank; the frames around are exact.
TEST(QShowFrameGaps, ASecondInAGapTakesTheNearestFrame) {
    ensureApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const fs::path movie = root / "video.mp4";
    // The filter moves frame 19 and all later ones by 0.75 s, so frame 19 goes from 1.9 s to 2.65
    // s. Passthrough stops ffmpeg from filling the gap with repeated frames.
    ASSERT_EQ(quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc2=s=480x270:d=4.2:r=10", "-vf",
                                             "setpts='PTS+if(gte(N\\,19)\\,0.75/TB\\,0)'", "-fps_mode", "passthrough",
                                             "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-y", movie.string()},
                                            std::chrono::seconds(120))
                  .exitCode,
              0);
    std::atomic<bool> cancelled{false};
    const auto result = extractQShowFrames(movie, root / "frames", QShowFrameConfig{1440, 0.95f}, cancelled, {});
    // 4.95 s of movie: seconds 0 to 4, each with a file.
    ASSERT_EQ(result.frameCount, 5);
    // Fetches a reference by its frame number, again with passthrough so the gap is not filled. It
    // uses EXPECT because the ASSERT macros return without a value and cannot be used in a lambda
    // that returns an image.
    auto frameOf = [&](int index) {
        const fs::path png = root / ("ref" + std::to_string(index) + ".png");
        EXPECT_EQ(quillora::testing::runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", movie.string(), "-vf",
                                                 "select=eq(n\\," + std::to_string(index) + ")", "-fps_mode",
                                                 "passthrough", "-frames:v", "1", "-y", png.string()},
                                                std::chrono::seconds(120))
                      .exitCode,
                  0);
        return QImage(QString::fromStdString(png.string()));
    };
    auto extracted = [&](int second) {
        return QImage(QString::fromStdString((root / "frames" / recordingcore::qshowFrameFileName(second)).string()));
    };
    // Frame 18 is at 1.8 s, frame 19 at 2.65 s: second 2 shows frame 18, second 3 frame 23 (3.05 s).
    const QImage at18 = frameOf(18), at19 = frameOf(19), at23 = frameOf(23);
    ASSERT_FALSE(at18.isNull());
    // Frame 18 is 0.2 s from second 2 and frame 19 is 0.65 s away. The lower bound of 8 on the
    // next line proves that the later frame was not the one taken.
    EXPECT_LT(meanDifference(extracted(2), at18), 4.0);
    EXPECT_GT(meanDifference(extracted(2), at19), 8.0);
    // After the gap the usual rule holds again: frame 22 at 2.95 s is nearer the start but too
    // early, so the first frame at or after second 3 is frame 23.
    EXPECT_LT(meanDifference(extracted(3), at23), 4.0);
}
