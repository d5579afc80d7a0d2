// Image detail loading: the size rule as a table, and scripted zooms against a canvas
// with a fake clock for the 80 ms pause and a background runner whose loads the test finishes.
#include "quillora/canvas/ImageDetail.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/RgbaImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

struct SizeCase {
    const char* name;
    double W, H, w, h, s;
    int expected;
};

// A failing row names itself in the log.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class DetailPixelSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DetailPixelSize, FollowsTheRule) {
    const auto c = GetParam();
    EXPECT_EQ(detailPixelSize(c.W, c.H, c.w, c.h, c.s), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetailPixelSize,
    ::testing::Values(
        SizeCase{"2000 device pixels round up to 2048", 4000, 3000, 1000, 750, 2, 2048},
        SizeCase{"twice the size: the source's long side", 4000, 3000, 2000, 1500, 2, 4000},
        SizeCase{"200 megapixels: capped at 32", 10000, 20000, 2000, 4000, 2, 8000},
        SizeCase{"cap keeps at most the source", 1000, 1000, 5000, 5000, 1, 1000},
        SizeCase{"exactly 512", 4000, 3000, 512, 384, 1, 512},
        SizeCase{"one point over 512", 4000, 3000, 513, 384, 1, 1024},
        SizeCase{"scale below 1 counts as 1", 4000, 3000, 1000, 750, 0.5, 1024},
        SizeCase{"scale not finite counts as 1", 4000, 3000, 1000, 750, nan, 1024},
        SizeCase{"infinite scale counts as 1", 4000, 3000, 1000, 750, inf, 1024},
        SizeCase{"zero source width", 0, 3000, 1000, 750, 2, 1},
        SizeCase{"negative shown height", 4000, 3000, 1000, -1, 2, 1},
        SizeCase{"shown width not finite", 4000, 3000, nan, 750, 2, 1},
        SizeCase{"a one-pixel source", 1, 1, 100, 100, 2, 1}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Loads wait here until the test finishes them, in any order.
struct ManualRunner final : BackgroundRunner {
    struct Job {
        std::function<DetailImage()> work;
        std::function<void(DetailImage)> done;
        bool finished = false;
    };
    std::vector<Job> jobs;
    void run(std::function<DetailImage()> work, std::function<void(DetailImage)> done) override {
        jobs.push_back({std::move(work), std::move(done)});
    }
    // Runs the job's decode (as a background thread would) and hands its result back.
    void finish(size_t index) {
        auto& job = jobs.at(index);
        ASSERT_FALSE(job.finished);
        job.finished = true;
        job.done(job.work());
    }
    size_t waiting() const {
        return size_t(std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.finished; }));
    }
};

std::shared_ptr<const platform::RgbaImage> imageOf(int w, int h) {
    return std::make_shared<const platform::RgbaImage>(w, h);
}

struct DetailFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<ManualRunner> runner = std::make_shared<ManualRunner>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    std::unique_ptr<ImageDetailLoader> detail;
    std::vector<int> decodedSizes;       // every size a decode was asked for
    std::vector<DetailImage> applied;    // every image handed to startTextDetection
    bool decodeFindsImage = true;

    void SetUp() override {
        canvas = std::make_unique<CanvasController>(state, clock);
        // A 4000 x 3000 capture shown at 1000 x 750 points through a 1000 x 750 preview.
        show(imageOf(1000, 750), Rect(1000, 1125, 1000, 750));
        detail = std::make_unique<ImageDetailLoader>(
            *canvas, clock, runner,
            [this](DetailImage image) {
                applied.push_back(image);
                canvas->setImage(image, canvas->canvasSize(), canvas->imageRect());
            },
            [this](const std::optional<Bytes>&, const std::optional<std::filesystem::path>&, int size) -> DetailImage {
                decodedSizes.push_back(size);
                return decodeFindsImage ? imageOf(size, size * 3 / 4) : nullptr;
            });
        detail->sourceImageURL = std::filesystem::path("/captures/large.png");
        detail->sourcePixelSize = Size{4000, 3000};
    }
    void show(DetailImage preview, Rect imageRect) { canvas->setImage(std::move(preview), Size{3000, 3000}, imageRect); }
    // The pause has passed: the load now runs in the background.
    void pauseElapses() { clock->advance(ImageDetailLoader::pause + 0.001); }
};

TEST_F(DetailFixture, ZoomingInLoadsTheScreensSizeAfterThePause) {
    detail->requestImageDetail(1, 2.0);
    EXPECT_EQ(detail->requestedDetail(), 2048);
    EXPECT_TRUE(detail->hasDetailTask());
    clock->advance(0.05);
    EXPECT_TRUE(runner->jobs.empty()) << "nothing loads during the pause";
    clock->advance(0.031);
    ASSERT_EQ(runner->jobs.size(), 1u);
    EXPECT_TRUE(decodedSizes.empty()) << "the decode runs in the background, not at the request";
    runner->finish(0);
    ASSERT_EQ(decodedSizes, std::vector<int>{2048});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(canvas->backgroundImage()->width, 2048);
    EXPECT_FALSE(detail->hasDetailTask());
    EXPECT_FALSE(state->previewDetailLimited()) << "2000 device pixels show, 2048 were asked for";

    // Magnification 2: the source's full 4000 pixels.
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    runner->finish(1);
    EXPECT_EQ(decodedSizes.back(), 4000);
    EXPECT_EQ(canvas->backgroundImage()->width, 4000);
    EXPECT_FALSE(state->previewDetailLimited());
}

TEST_F(DetailFixture, ZoomingBackOutStartsNoLoad) {
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    runner->finish(0);
    for (double m : {1.0, 0.5, 0.25}) {
        detail->requestImageDetail(m, 2.0);
        pauseElapses();
    }
    EXPECT_EQ(runner->jobs.size(), 1u);
    EXPECT_EQ(detail->requestedDetail(), 4000);
}

// Three zoom steps within the pause, each larger: one load, at the last size.
TEST_F(DetailFixture, TheNewestRequestReplacesOlderOnesDuringThePause) {
    detail->requestImageDetail(1.1, 2.0);
    clock->advance(0.02);
    detail->requestImageDetail(1.4, 2.0);
    clock->advance(0.02);
    detail->requestImageDetail(1.9, 2.0);
    EXPECT_EQ(clock->pendingCount(), 1u) << "the earlier pauses were cancelled";
    pauseElapses();
    ASSERT_EQ(runner->jobs.size(), 1u);
    runner->finish(0);
    EXPECT_EQ(decodedSizes, std::vector<int>{detailPixelSize(4000, 3000, 1900, 1425, 2)});
    EXPECT_EQ(applied.size(), 1u);
}

// A newer request while a decode runs: the older result is dropped whenever it comes.
TEST_F(DetailFixture, AResultOfAReplacedLoadIsDropped) {
    detail->requestImageDetail(1, 2.0);
    pauseElapses();
    ASSERT_EQ(runner->jobs.size(), 1u);
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    ASSERT_EQ(runner->jobs.size(), 2u);
    runner->finish(1); // the newer one first
    runner->finish(0);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied.front()->width, 4000);
    EXPECT_EQ(canvas->backgroundImage()->width, 4000);
}

// The viewer paged to another capture while the decode ran: the result is dropped silently.
TEST_F(DetailFixture, AResultForAnImageNoLongerShownIsDropped) {
    for (bool finds : {true, false}) {
        decodeFindsImage = finds;
        detail->sourceImageURL = std::filesystem::path("/captures/large.png");
        detail->cancel();
        detail->requestImageDetail(finds ? 1 : 2, 2.0);
        pauseElapses();
        ASSERT_EQ(runner->waiting(), 1u);
        detail->sourceImageURL = std::filesystem::path("/captures/next.png");
        runner->finish(runner->jobs.size() - 1);
        EXPECT_TRUE(applied.empty());
        EXPECT_FALSE(state->imageDetailError()) << "a dropped failure shows nothing";
        EXPECT_EQ(canvas->backgroundImage()->width, 1000);
    }
}

TEST_F(DetailFixture, AResultAfterTheCanvasWentAwayChangesNothing) {
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    detail.reset();
    runner->finish(0);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(canvas->backgroundImage()->width, 1000);
    // And a canvas released during the pause never starts the load.
    detail = std::make_unique<ImageDetailLoader>(*canvas, clock, runner, [](DetailImage) {});
    detail->sourceImageURL = std::filesystem::path("/captures/large.png");
    detail->sourcePixelSize = Size{4000, 3000};
    detail->requestImageDetail(2, 2.0);
    detail.reset();
    pauseElapses();
    EXPECT_EQ(runner->jobs.size(), 1u);
}

// A 10,000 x 20,000 capture: at most 8,000 pixels, and the toolbar's notice once more could show.
TEST_F(DetailFixture, TheThirtyTwoMegapixelCapLimitsTheDetail) {
    show(imageOf(500, 1000), Rect(0, 0, 10000, 20000));
    detail->sourcePixelSize = Size{10000, 20000};
    detail->requestImageDetail(0.1, 2.0); // 4000 device pixels shown
    EXPECT_FALSE(state->previewDetailLimited());
    pauseElapses();
    runner->finish(0);
    EXPECT_EQ(decodedSizes.back(), 4096);
    detail->requestImageDetail(0.5, 2.0); // 20,000 device pixels shown
    EXPECT_TRUE(state->previewDetailLimited());
    pauseElapses();
    runner->finish(1);
    EXPECT_EQ(decodedSizes.back(), 8000);
    detail->requestImageDetail(1, 2.0);
    pauseElapses();
    EXPECT_EQ(runner->jobs.size(), 2u) << "8,000 pixels were asked for already";
}

TEST_F(DetailFixture, APreviewSharpEnoughAlreadyNeedsNoLoad) {
    show(imageOf(4000, 3000), Rect(1000, 1125, 1000, 750));
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    EXPECT_TRUE(runner->jobs.empty());
    EXPECT_EQ(detail->requestedDetail(), 0);
}

struct NothingCase {
    const char* name;
    bool url, data;
    Size pixels;
    Rect imageRect;
};

// A failing row names itself in the log.
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class DetailNeedsItsFacts : public DetailFixture, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(DetailNeedsItsFacts, NothingHappensWithout) {
    const auto c = GetParam();
    if (!c.url) detail->sourceImageURL.reset();
    if (c.data) detail->originalImageData = Bytes{1, 2, 3};
    detail->sourcePixelSize = c.pixels;
    show(canvas->backgroundImage(), c.imageRect);
    detail->requestImageDetail(2, 2.0);
    pauseElapses();
    EXPECT_TRUE(runner->jobs.empty()) << c.name;
    EXPECT_FALSE(detail->hasDetailTask()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DetailNeedsItsFacts,
                         ::testing::Values(NothingCase{"no file, no data", false, false, {4000, 3000}, {0, 0, 1000, 750}},
                                           NothingCase{"no source size", true, false, {0, 3000}, {0, 0, 1000, 750}},
                                           NothingCase{"a whiteboard", true, true, {4000, 3000}, {}}));

// The window's backing scale counts: a 2x screen asks for twice the pixels of a 1x one.
TEST_F(DetailFixture, TheBackingScaleSizesTheRequest) {
    detail->requestImageDetail(1, 1.0);
    EXPECT_EQ(detail->requestedDetail(), 1024);
    detail->requestImageDetail(1, 2.0);
    EXPECT_EQ(detail->requestedDetail(), 2048);
    // Without a window the scale is 1.
    detail->cancel();
    auto other = std::make_unique<ImageDetailLoader>(*canvas, clock, runner, [](DetailImage) {});
    other->sourceImageURL = detail->sourceImageURL;
    other->sourcePixelSize = Size{4000, 3000};
    other->requestImageDetail(1, std::nullopt);
    EXPECT_EQ(other->requestedDetail(), 1024);
}

// The real decode through the platform image layer, on a file that goes away and comes back.
struct FileDetailFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<ManualRunner> runner = std::make_shared<ManualRunner>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    CanvasController canvas{state, clock};
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quillora-detail-" + std::to_string(::getpid()));
    std::filesystem::path file = folder / "capture.png";
    std::vector<std::uint8_t> png;

    void SetUp() override {
        std::filesystem::create_directories(folder);
        platform::RgbaImage source(3000, 1500);
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x) {
                auto* p = source.row(y) + size_t(x) * 4;
                p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = 40, p[3] = 255;
            }
        png = platform::encodePng(source);
        write();
        canvas.setImage(imageOf(750, 375), Size{3000, 3000}, Rect(0, 750, 3000, 1500));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void write() { std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size())); }
    void finishAll() {
        for (size_t i = 0; i < runner->jobs.size(); ++i)
            if (!runner->jobs[i].finished) runner->finish(i);
    }
};

TEST_F(FileDetailFixture, AMissingFileShowsTheWarningAndARestoredOneLoads) {
    std::vector<DetailImage> applied;
    ImageDetailLoader detail(canvas, clock, runner, [&](DetailImage image) { applied.push_back(image); });
    detail.sourceImageURL = file;
    detail.sourcePixelSize = Size{3000, 1500};

    detail.requestImageDetail(0.5, 1.0); // 1500 pixels shown: 1536 asked for
    clock->advance(0.1);
    finishAll();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]->width, 1536);
    EXPECT_EQ(applied[0]->height, 768);
    EXPECT_FALSE(state->imageDetailError());

    std::filesystem::remove(file);
    detail.requestImageDetail(1, 1.0);
    clock->advance(0.1);
    finishAll();
    EXPECT_EQ(applied.size(), 1u);
    ASSERT_TRUE(state->imageDetailError());
    EXPECT_EQ(*state->imageDetailError(), "Full image detail is unavailable. Restore the original file and reopen it.");
    EXPECT_EQ(detail.requestedDetail(), 0) << "the next zoom tries again";

    write();
    detail.requestImageDetail(1, 1.0);
    EXPECT_FALSE(state->imageDetailError()) << "a new load clears the warning";
    clock->advance(0.1);
    finishAll();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1]->width, 3000);
}

// Held bytes are preferred over the file; bytes that are no image fall back to the file.
TEST_F(FileDetailFixture, HeldDataIsPreferredAndUnreadableDataFallsBackToTheFile) {
    EXPECT_EQ(loadImageDetail(Bytes(png.begin(), png.end()), std::filesystem::path("/nonexistent.png"), 600)->width, 600);
    EXPECT_EQ(loadImageDetail(Bytes{'n', 'o', 'p', 'e'}, file, 600)->width, 600);
    EXPECT_EQ(loadImageDetail(std::nullopt, file, 600)->height, 300);
    EXPECT_FALSE(loadImageDetail(Bytes{'n', 'o', 'p', 'e'}, std::nullopt, 600));
    EXPECT_FALSE(loadImageDetail(std::nullopt, folder / "gone.png", 600));
}

TEST_F(FileDetailFixture, PixelsPerPoint) {
    ImageDetailLoader detail(canvas, clock, runner, [](DetailImage) {});
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(std::nullopt, std::nullopt), 0.25) << "the background's pixels";
    detail.originalImageData = Bytes(png.begin(), png.end());
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(std::nullopt, std::nullopt), 1) << "the held data's header";
    detail.sourcePixelSize = Size{6000, 3000};
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(std::nullopt, std::nullopt), 2) << "the source size first";
    // A whiteboard: the document's scale, the window's, else 2.
    canvas.setImage(nullptr, Size{3000, 3000}, Rect());
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(1.5, 2.0), 1.5);
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(std::nullopt, 1.0), 1);
    EXPECT_DOUBLE_EQ(detail.sourcePixelsPerPoint(std::nullopt, std::nullopt), 2);
}

} // namespace
