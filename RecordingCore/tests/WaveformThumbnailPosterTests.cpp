/*
 * Checks what is derived from recorded sound and pictures: the peaks cache file, the thumbnails,
 * the choice of a poster frame and the level meter. Files are really written and read back in a
 * temporary folder, while timestamps, distances and the meter's clock and job queue are supplied
 * by the tests, so the results do not depend on real time. Thumbnails and poster samples both go
 * through a schedule step that decides whether a frame is due. They treat gaps differently:
 * thumbnails catch up on missed seconds, the poster selector skips them.
 */
#include "quillora/recordingcore/SmartPosterSelector.h"
#include "quillora/recordingcore/ThumbnailTimelineCapture.h"
#include "quillora/recordingcore/WaveformPeaks.h"
#include "quillora/recordingcore/WindowRules.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstring>
#include <fstream>

using namespace quillora::recordingcore;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quillora-core-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error code overload reports failure without throwing, which matters in a destructor.
        fs::remove_all(path, ec);
    }
};

// The count in the header and the number of floats behind it are set apart, so that files whose
// header disagrees with their data can be built.
std::vector<std::byte> header(std::uint32_t magic, std::int32_t count, size_t floats) {
    std::vector<std::byte> b(8 + 4 * floats, std::byte{0});
    std::memcpy(b.data(), &magic, 4); // little-endian machine
    std::memcpy(b.data() + 4, &count, 4);
    return b;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Peaks file

TEST(WaveformPeaksFile, SixHundredPeaksRoundTrip) {
    TempFolder folder;
    std::vector<float> peaks(600);
    for (int i = 0; i < 600; ++i) peaks[i] = static_cast<float>(i) / 599.0f;
    const fs::path file = folder.path / "waveform.peaks";
    WaveformPeaksFile::writePeaksCache(peaks, file);
    // 8 bytes of header and 600 × 4 bytes of peaks.
    EXPECT_EQ(fs::file_size(file), 2408u);
    std::ifstream in(file, std::ios::binary);
    char magic[4];
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "1FWP");
    EXPECT_EQ(WaveformPeaksFile::readPeaksCache(file), peaks);
}

namespace {
struct PeaksFileCase {
    const char* name;
    std::vector<std::byte> bytes;
    bool readable;
};
void PrintTo(const PeaksFileCase& c, std::ostream* os) { *os << c.name; }
class PeaksFileTable : public ::testing::TestWithParam<PeaksFileCase> {};
} // namespace

TEST_P(PeaksFileTable, Reads) {
    const auto& c = GetParam();
    // Only whether a result exists is checked; the float values made by header() are all zero.
    EXPECT_EQ(WaveformPeaksFile::parsePeaks(c.bytes).has_value(), c.readable);
}

// The first 8 bytes are the header, so 7 bytes are too few. HugeCount is chosen for its product:
// 0x40000001 × 4 is 0x100000004, which wraps to 4 in 32 bits and would seem to fit the 16 bytes of
// data.
INSTANTIATE_TEST_SUITE_P(
    Files, PeaksFileTable,
    ::testing::Values(PeaksFileCase{"Valid", header(0x50574631, 2, 2), true},
                      PeaksFileCase{"TrailingBytesIgnored", header(0x50574631, 1, 3), true},
                      PeaksFileCase{"Short", std::vector<std::byte>(7), false},
                      PeaksFileCase{"WrongMagic", header(0x50574632, 1, 1), false},
                      PeaksFileCase{"CountZero", header(0x50574631, 0, 4), false},
                      PeaksFileCase{"CountBeyondData", header(0x50574631, 3, 2), false},
                      // A negative count and one whose size would wrap a 32-bit product read as no cache.
                      PeaksFileCase{"NegativeCount", header(0x50574631, -1, 4), false},
                      PeaksFileCase{"HugeCount", header(0x50574631, 0x40000001, 4), false},
                      PeaksFileCase{"LargestCount", header(0x50574631, 0x7fffffff, 4), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaveformPeaksFile, MissingFileEmptyListAndNames) {
    TempFolder folder;
    EXPECT_FALSE(WaveformPeaksFile::readPeaksCache(folder.path / "absent.peaks"));
    WaveformPeaksFile::writePeaksCache({}, folder.path / "empty.peaks");
    // An empty list still writes its header, with a count of 0, and reading treats that as no
    // cache.
    EXPECT_EQ(fs::file_size(folder.path / "empty.peaks"), 8u);
    EXPECT_FALSE(WaveformPeaksFile::readPeaksCache(folder.path / "empty.peaks"));
    // Missing parent folders are not created; the write throws.
    EXPECT_THROW(WaveformPeaksFile::writePeaksCache({1.0f}, folder.path / "no" / "such" / "x.peaks"), std::exception);
    // Both suffixes go. Replacing just the last extension would give X.recording.peaks.
    EXPECT_EQ(WaveformPeaksFile::peaksCacheURL("/lib/X.recording.json"), fs::path("/lib/X.peaks"));
    EXPECT_EQ(WaveformPeaksFile::peaksCacheURL("/lib/X.mov"), fs::path("/lib/X.peaks"));
    EXPECT_EQ(WaveformPeaksFile::peaksCacheURL("/r/video.mp4"), fs::path("/r/video.peaks"));
}

TEST(WaveformPeaksFile, DownsampleAndNormalise) {
    EXPECT_TRUE(WaveformPeakDownsampler::downsample(std::vector<float>{}, 5).empty());
    EXPECT_TRUE(WaveformPeakDownsampler::downsample(std::vector<float>{1.0f}, 0).empty());
    // With fewer samples than buckets there is one value per sample, not ten, and the sign is
    // dropped.
    EXPECT_EQ(WaveformPeakDownsampler::downsample(std::vector<float>{0.1f, -0.5f, 0.2f}, 10), (std::vector<float>{0.1f, 0.5f, 0.2f}));
    // Seven samples into three buckets of two; the last takes the remaining one too.
    EXPECT_EQ(WaveformPeakDownsampler::downsample(std::vector<float>{0.1f, 0.2f, -0.3f, 0.1f, 0.0f, 0.1f, -0.9f}, 3),
              (std::vector<float>{0.2f, 0.3f, 0.9f}));
    // Silence has a reference level of 0 and must come back unchanged instead of being divided by
    // it.
    EXPECT_EQ(WaveformPeaksFile::normalizePeaks({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    std::vector<float> ramp(200);
    for (int i = 0; i < 200; ++i) ramp[i] = static_cast<float>(i + 1);
    const auto normalised = WaveformPeaksFile::normalizePeaks(ramp);
    EXPECT_FLOAT_EQ(normalised[197], 198.0f / 199.0f); // index ⌊200 × 0.99⌋ = 198 holds 199
    EXPECT_FLOAT_EQ(normalised[198], 1.0f);
    EXPECT_FLOAT_EQ(normalised[199], 1.0f); // clipped
}

TEST(AudioBufferPeak, Layouts) {
    EXPECT_FLOAT_EQ(AudioBufferPeak::peakFloat32(std::vector<float>{0.1f, -0.7f, 0.3f}), 0.7f);
    EXPECT_FLOAT_EQ(AudioBufferPeak::peakFloat32(std::vector<float>{}), 0.0f);
    // The magnitude of -32768 does not fit in 16 bits, so it has to be taken in a wider type.
    // Divided by 32767 it comes out slightly above 1 and is not clipped here.
    EXPECT_FLOAT_EQ(AudioBufferPeak::peakInt16(std::vector<std::int16_t>{-32768, 5}), 32768.0f / 32767.0f);
    EXPECT_FLOAT_EQ(AudioBufferPeak::peakInt32(std::vector<std::int32_t>{INT32_MIN}), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Thumbnails

TEST(ThumbnailTimeline, OneIndexPerElapsedSecond) {
    TempFolder folder;
    ThumbnailTimelineCapture capture(folder.path);
    std::vector<int> indexes;
    // One call hands out at most one index. After the gap, 13.6, 13.7 and 13.8 catch up with 1, 2
    // and 3; 13.9 gives nothing, because index 4 is due only at 4 s elapsed.
    for (double t : {10.0, 10.5, 13.6, 13.7, 13.8, 13.9, 14.0})
        if (auto i = capture.schedule(t)) indexes.push_back(*i);
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4}));
    // After a reset the next timestamp becomes the new origin, so 100.0 gets index 0.
    capture.reset();
    EXPECT_EQ(capture.schedule(100.0), 0);
    std::vector<int> thirty;
    capture.reset();
    // 75 frames at 30 per second end just before 2.5 s, so only seconds 0, 1 and 2 are due.
    for (int f = 0; f < 75; ++f)
        if (auto i = capture.schedule(f / 30.0)) thirty.push_back(*i);
    EXPECT_EQ(thirty, (std::vector<int>{0, 1, 2}));
}

TEST(ThumbnailTimeline, SizesAndNames) {
    EXPECT_EQ(ThumbnailTimelineCapture::thumbnailSize(1920, 1080), QSize(320, 180));
    EXPECT_EQ(ThumbnailTimelineCapture::thumbnailSize(1080, 1920).height(), 180);
    // Small frames are scaled up to the same 320 × 180 box.
    EXPECT_EQ(ThumbnailTimelineCapture::thumbnailSize(160, 90), QSize(320, 180));
    EXPECT_EQ(ThumbnailTimelineCapture::fileName(7), "thumb_007.jpg");
    // Three digits are a minimum width; longer numbers are not cut.
    EXPECT_EQ(ThumbnailTimelineCapture::fileName(1234), "thumb_1234.jpg");
}

TEST(ThumbnailTimeline, WritesPrivateFolderAndSkipsInvalidFrames) {
    TempFolder folder;
    ThumbnailTimelineCapture capture(folder.path);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(640 * 360 * 4, 0x90);
    // If this frame at 0.0 had counted, the frames from 5.0 on would start at index 1 and go on to
    // write thumb_003.jpg, which is checked below.
    capture.ingest(VideoSample{false, pixels, pixels->data(), 640, 360, 640 * 4, 0.0}); // invalid: no index used
    for (int f = 0; f < 70; ++f) capture.ingest(VideoSample{true, pixels, pixels->data(), 640, 360, 640 * 4, 5.0 + f / 30.0});
    // The files are looked at only after this call, so that pending thumbnails are finished first.
    capture.drain();
    EXPECT_EQ(fs::status(folder.path / "thumbs").permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"thumb_000.jpg", "thumb_001.jpg", "thumb_002.jpg"})
        EXPECT_EQ(QImage(QString::fromStdString((folder.path / "thumbs" / name).string())).size(), QSize(320, 180)) << name;
    EXPECT_FALSE(fs::exists(folder.path / "thumbs" / "thumb_003.jpg"));
}

// ---------------------------------------------------------------------------------------------
// Poster selection

TEST(SmartPosterSelector, SamplesOncePerSecondFromTheThird) {
    SmartPosterSelector selector;
    std::vector<int> seconds;
    // Counted from 50.0, the first two seconds are passed over. Second 4 has no frame and is left
    // out: 55.2 gives 5 and does not catch up.
    for (double t : {50.0, 51.0, 51.99, 52.0, 52.5, 53.01, 53.5, 55.2})
        if (auto s = selector.schedule(t)) seconds.push_back(*s);
    EXPECT_EQ(seconds, (std::vector<int>{2, 3, 5}));
    // schedule() only says when a sample is due; none was recorded, so there is no poster.
    EXPECT_FALSE(selector.selectPoster());
}

namespace {
FeaturePrint print(std::vector<float> v) { return FeaturePrint{std::move(v)}; }
// choose() takes the distance as a function, so that a test can make single comparisons fail.
std::optional<float> euclid(const FeaturePrint& a, const FeaturePrint& b) { return a.distance(b); }
} // namespace

TEST(SmartPosterSelector, ChoosesTheMostDifferentSharpFrame) {
    using S = SmartPosterSelector::Sample;
    EXPECT_FALSE(SmartPosterSelector::choose({}, euclid));
    EXPECT_EQ(SmartPosterSelector::choose({S{7.0, print({0}), 1}}, euclid), 7.0);
    // Identical prints: distance 0, the second still wins over the first.
    EXPECT_EQ(SmartPosterSelector::choose({S{1, print({0}), 1}, S{2, print({0}), 1}}, euclid), 2.0);
    // Sharpness weighs distance between 0.5 and 1: 3 × 0.5 < 2 × 1.
    EXPECT_EQ(SmartPosterSelector::choose({S{1, print({0}), 10}, S{2, print({3}), 0}, S{3, print({2}), 10}}, euclid), 3.0);
    // All sharpness 0: distance alone; ties go to the earlier.
    EXPECT_EQ(SmartPosterSelector::choose({S{1, print({0}), 0}, S{2, print({2}), 0}, S{3, print({-2}), 0}}, euclid), 2.0);
    // Failed distances are skipped; all failing gives the first.
    const auto failing = [](const FeaturePrint&, const FeaturePrint& b) -> std::optional<float> {
        if (b.values[0] > 5) return std::nullopt;
        return 1.0f;
    };
    // The only other sample fails its comparison, which leaves the first.
    EXPECT_EQ(SmartPosterSelector::choose({S{1, print({0}), 1}, S{2, print({9}), 1}}, failing), 1.0);
    EXPECT_EQ(SmartPosterSelector::choose({S{1, print({0}), 1}, S{2, print({9}), 1}, S{3, print({1}), 1}}, failing), 3.0);
}

TEST(SmartPosterSelector, PrintsAndSharpnessOfRealFrames) {
    QImage flat(320, 180, QImage::Format_RGB32);
    flat.fill(qRgb(90, 90, 90));
    QImage bars = flat;
    // Bars 20 wide, 20 apart; their hard edges give the sharpness and the different print that the
    // flat image lacks.
    for (int x = 0; x < 320; x += 40)
        for (int y = 0; y < 180; ++y)
            for (int k = 0; k < 20; ++k) bars.setPixel(x + k, y, qRgb(250, 250, 250));
    EXPECT_FLOAT_EQ(SmartPosterSelector::measureSharpness(flat), 0.0f);
    EXPECT_GT(SmartPosterSelector::measureSharpness(bars), 50.0f);
    const auto a = FeaturePrint::make(flat), b = FeaturePrint::make(bars), c = FeaturePrint::make(flat);
    ASSERT_TRUE(a && b && c);
    EXPECT_FLOAT_EQ(*a->distance(*c), 0.0f);
    EXPECT_GT(*a->distance(*b), 0.5f);
    EXPECT_FALSE(FeaturePrint::make(QImage()));

    SmartPosterSelector selector;
    selector.recordSample(flat, 3.0);
    selector.recordSample(flat, 4.0);
    selector.recordSample(bars, 5.0);
    // The sample at 4.0 equals the reference and scores 0; the bars differ from it and are
    // sharper.
    EXPECT_EQ(selector.selectPoster(), 5.0);
}

// ---------------------------------------------------------------------------------------------
// Level meter

#include "quillora/recordingcore/AudioLevelMeter.h"

TEST(AudioLevelMeter, OneBarPerIntervalWithTheLoudestPeak) {
    double now = 10.0;
    std::vector<std::function<void()>> posted;
    // Jobs are collected instead of run and the time is a plain variable, so the test decides when
    // a bar appears. Both lambdas refer to locals declared above, which outlive the meter.
    AudioLevelMeter meter([&](std::function<void()> job) { posted.push_back(std::move(job)); }, [&] { return now; });
    ASSERT_EQ(meter.bars().size(), 28u);
    meter.ingestPeak(0.01f); // the first always pushes
    now += 0.01;
    meter.ingestPeak(0.3f);
    // 0.02 s after the first push is still too early; the peaks are held back and only their
    // maximum is kept.
    now += 0.01;
    meter.ingestPeak(0.1f);
    now += 0.04; // 0.06 s after the first push
    meter.ingestPeak(0.05f);
    // Four peaks led to two jobs, and the bars do not change before those jobs run.
    ASSERT_EQ(posted.size(), 2u);
    for (auto& job : posted) job();
    EXPECT_NEAR(meter.bars()[26], 0.2f, 1e-6);  // √(4 × 0.01)
    // The last peak alone would give √0.2, about 0.45, so a full bar shows that the earlier 0.3
    // was remembered.
    EXPECT_FLOAT_EQ(meter.bars()[27], 1.0f);     // max(0.3, 0.1, 0.05) × 4 ≥ 1
    EXPECT_FLOAT_EQ(meter.bars()[0], 0.0f);
    EXPECT_EQ(meter.bars().size(), 28u);
    meter.ingest(std::vector<float>{0.0f, 0.0f});
    EXPECT_FLOAT_EQ(AudioLevelMeter::barHeight(0.0f), 0.0f);
    meter.reset();
    EXPECT_EQ(meter.bars(), std::vector<float>(28, 0.0f));
}

TEST(AudioLevelMeter, AJobForAMeterThatIsGonePushesNothing) {
    std::vector<std::function<void()>> posted;
    {
        AudioLevelMeter meter([&](std::function<void()> job) { posted.push_back(std::move(job)); }, [] { return 1.0; });
        // The first peak pushes at once, so a job is waiting when the scope ends and destroys the
        // meter.
        meter.ingestPeak(0.5f);
    }
    ASSERT_EQ(posted.size(), 1u);
    posted[0](); // must not touch the destroyed meter
}
