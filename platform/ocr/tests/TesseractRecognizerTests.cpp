// The real Tesseract backend on images of known text rendered by the test.
#include "quillora/ocr/testing/RenderedText.h"
#include "quillora/ocr/TextRecognizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace quillora::ocr;
using quillora::ocr::testing::renderText;

namespace {
TesseractRecognizer& engine() {
    static TesseractRecognizer recognizer;
    return recognizer;
}
} // namespace

TEST(Tesseract, ReadsTwoLinesWithWordBoxesInBottomLeftNormalizedSpace) {
    // 400 x 160: line one at rows ~28...52, line two at rows ~98...122.
    auto image = renderText(400, 160, {{"Quarterly report", 20, 50}, {"Shipping delayed", 20, 120}}, 28);
    RecognitionRequest request;
    auto lines = engine().recognize(image, RecognitionLevel::accurate, request);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Quarterly report");
    EXPECT_EQ(lines[1].text, "Shipping delayed");
    // The first line is the upper one: its box lies higher, so nearer the top (y near 1).
    EXPECT_GT(lines[0].boundingBox.y, lines[1].boundingBox.y);
    const NormalizedBox& top = lines[0].boundingBox;
    EXPECT_NEAR(top.x, 20.0 / 400, 0.02);
    EXPECT_NEAR(1 - top.maxY(), 28.0 / 160, 0.04);  // top edge from the image's top
    EXPECT_NEAR(1 - top.y, 57.0 / 160, 0.05);      // bottom edge (with the descender of "p")
    ASSERT_EQ(lines[0].words.size(), 2u);
    EXPECT_EQ(lines[0].words[0].text, "Quarterly");
    EXPECT_EQ(lines[0].words[1].text, "report");
    EXPECT_LT(lines[0].words[0].boundingBox.maxX(), lines[0].words[1].boundingBox.x);
    EXPECT_GE(lines[0].words[0].boundingBox.x, top.x - 1e-9);
    EXPECT_LE(lines[0].words[1].boundingBox.maxX(), top.maxX() + 1e-9);
}

// An idle recogniser gives its engines back, and the next read loads one again.
TEST(Tesseract, IdleEnginesAreLetGoAndReloadedForTheNextRead) {
    TesseractRecognizer recognizer(2);
    recognizer.prepare();
    EXPECT_EQ(recognizer.loadedEngines(), 2);
    recognizer.releaseIdle();
    EXPECT_EQ(recognizer.loadedEngines(), 0);
    auto image = renderText(360, 80, {{"Invoice number", 10, 50}}, 28);
    RecognitionRequest request;
    auto lines = recognizer.recognize(image, RecognitionLevel::accurate, request);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Invoice number");
    EXPECT_GE(recognizer.loadedEngines(), 1);
}

TEST(Tesseract, FastPassReadsTheSameLines) {
    auto image = renderText(360, 80, {{"Invoice number", 10, 50}}, 28);
    RecognitionRequest request;
    auto lines = engine().recognize(image, RecognitionLevel::fast, request);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Invoice number");
}

TEST(Tesseract, AccuratePassReadsLightTextOnDark) {
    auto image = renderText(360, 80, {{"Dark mode", 10, 50}}, 28, true);
    RecognitionRequest request;
    auto lines = engine().recognize(image, RecognitionLevel::accurate, request);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Dark mode");
}

TEST(Tesseract, BlankEmptyAndCancelledGiveNothing) {
    RecognitionRequest request;
    EXPECT_TRUE(engine().recognize(renderText(64, 32, {}, 12), RecognitionLevel::accurate, request).empty());
    EXPECT_TRUE(engine().recognize(quillora::platform::RgbaImage(), RecognitionLevel::fast, request).empty());
    RecognitionRequest cancelled;
    cancelled.cancel();
    auto image = renderText(360, 80, {{"Invoice number", 10, 50}}, 28);
    EXPECT_TRUE(engine().recognize(image, RecognitionLevel::accurate, cancelled).empty());
    EXPECT_TRUE(engine().isAvailable());
}

namespace {
// A white image with dark bars over the given row ranges (text stand-ins), optionally with a
// faint noise on the white rows.
quillora::platform::RgbaImage bars(int width, int height, std::vector<std::pair<int, int>> rows, int noise = 0) {
    quillora::platform::RgbaImage image(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        bool dark = false;
        for (auto [from, to] : rows) dark = dark || (y >= from && y < to);
        for (int x = 0; x < width; ++x) {
            const int value = dark ? ((x / 3) % 2 ? 20 : 255) : 255 - ((x + y) % 2) * noise;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = static_cast<std::uint8_t>(value);
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}
} // namespace

// A program that never set OMP_THREAD_LIMIT (as the app's launcher does) still reads text on the
// reading thread alone: no OpenMP team threads appear. Runs in a fresh copy of this program
// started without the variable, since the runtime reads it when it loads.
TEST(Tesseract, ReadsWithoutOpenMpTeamsWhateverTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("OMP_THREAD_LIMIT");
    EXPECT_EXIT(
        {
            auto threads = [] {
                return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
            };
            TesseractRecognizer recognizer(1);
            auto image = renderText(600, 200, {{"Quarterly report", 20, 60}, {"Shipping delayed", 20, 150}}, 30);
            const auto before = threads();
            RecognitionRequest request;
            const auto lines = recognizer.recognize(image, RecognitionLevel::accurate, request);
            const auto after = threads();
            if (lines.size() != 2) {
                std::fprintf(stderr, "read %zu lines\n", lines.size());
                std::_Exit(2);
            }
            if (after != before) {
                std::fprintf(stderr, "%ld threads before the read, %ld after\n", long(before), long(after));
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
}

// Tesseract (with Leptonica and OpenMP) is loaded by the first engine a read needs, not when a
// program that can read text starts or makes its recogniser. In a fresh copy of this program, in
// which nothing has read yet.
TEST(Tesseract, TheLibraryIsLoadedByTheFirstReadNotBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto loaded = [] {
                std::ifstream in("/proc/self/maps");
                std::ostringstream maps;
                maps << in.rdbuf();
                return maps.str().find("libtesseract") != std::string::npos;
            };
            TesseractRecognizer recognizer(1);
            if (loaded()) {
                std::fprintf(stderr, "loaded before the first read\n");
                std::_Exit(2);
            }
            auto image = renderText(600, 120, {{"Quarterly report", 20, 60}}, 30);
            RecognitionRequest request;
            const auto lines = recognizer.recognize(image, RecognitionLevel::fast, request);
            if (lines.size() != 1 || lines[0].text != "Quarterly report") {
                std::fprintf(stderr, "read %zu lines\n", lines.size());
                std::_Exit(3);
            }
            std::_Exit(loaded() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(QuietRowBands, CutsOnlyThroughBlankRuns) {
    // Text every 40 rows (20 dark, 20 blank) over 960 rows.
    std::vector<std::pair<int, int>> text;
    for (int y = 10; y < 960; y += 40) text.push_back({y, y + 20});
    const auto even = bars(200, 960, text);
    std::vector<std::pair<int, int>> sparse;
    for (int y = 10; y < 960; y += 50) sparse.push_back({y, y + 25});
    const auto offset = bars(200, 960, sparse);
    struct Case {
        const char* name;
        quillora::platform::RgbaImage image;
        int maxBands;
        std::vector<RowBand> expected;
    };
    const std::vector<Case> cases = {
        // The ideal cuts (240, 480, 720) are gap middles here.
        {"four bands", even, 4, {{0, 240}, {240, 240}, {480, 240}, {720, 240}}},
        // Text every 50 rows puts the ideal cuts in or near text: the nearest gap middles win.
        {"cuts moved into gaps", offset, 4, {{0, 247}, {247, 250}, {497, 200}, {697, 263}}},
        {"one band asked", even, 1, {{0, 960}}},
        {"too low to split", bars(200, 200, {{10, 30}, {100, 120}}), 4, {{0, 200}}},
        {"no gap anywhere", bars(200, 960, {{0, 960}}), 4, {{0, 960}}},
        {"gaps too short", bars(200, 960, {{0, 478}, {481, 960}}), 2, {{0, 960}}},
        {"gap just long enough", bars(200, 960, {{0, 478}, {482, 960}}), 2, {{0, 480}, {480, 480}}},
        {"faint noise still blank", bars(200, 960, {{0, 470}, {490, 960}}, 8), 2, {{0, 480}, {480, 480}}},
        {"blank image is one band", bars(200, 960, {}), 4, {{0, 960}}},
        {"empty image", quillora::platform::RgbaImage(), 4, {}},
    };
    for (const auto& c : cases) {
        auto bands = quietRowBands(c.image, c.maxBands);
        EXPECT_EQ(bands, c.expected) << c.name;
        // Bands always tile the image top to bottom.
        int top = 0;
        for (auto band : bands) {
            EXPECT_EQ(band.top, top) << c.name;
            top += band.height;
        }
        if (!bands.empty()) {
            EXPECT_EQ(top, c.image.height) << c.name;
        }
    }
}

TEST(Tesseract, ReadingInBandsGivesTheLinesOfOneEngineInWholeImageCoordinates) {
    // Eight lines over 960 rows: four engines read it in bands, one engine in one piece.
    std::vector<quillora::ocr::testing::TextRow> rows;
    const char* texts[] = {"Quarterly report", "Shipping delayed", "Invoice number", "Meeting notes",
                           "Project budget", "Release schedule", "Team overview", "Customer feedback"};
    for (int i = 0; i < 8; ++i) rows.push_back({texts[i], 20, 80 + i * 120});
    auto image = renderText(480, 960, rows, 28);
    ASSERT_GT(quietRowBands(image, 4).size(), 1u);

    TesseractRecognizer one(1), four(4);
    RecognitionRequest a, b;
    auto whole = one.recognize(image, RecognitionLevel::accurate, a);
    auto banded = four.recognize(image, RecognitionLevel::accurate, b);
    ASSERT_EQ(whole.size(), 8u);
    ASSERT_EQ(banded.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(banded[i].text, texts[i]);
        EXPECT_EQ(banded[i].text, whole[i].text);
        EXPECT_NEAR(banded[i].boundingBox.y, whole[i].boundingBox.y, 2.0 / 960);
        EXPECT_NEAR(banded[i].boundingBox.maxY(), whole[i].boundingBox.maxY(), 2.0 / 960);
        EXPECT_NEAR(banded[i].boundingBox.x, whole[i].boundingBox.x, 2.0 / 480);
        ASSERT_EQ(banded[i].words.size(), whole[i].words.size());
    }
}

TEST(Tesseract, ReadsAtTheSameTimeShareThePoolAndCancelStopsABandedRead) {
    std::vector<quillora::ocr::testing::TextRow> rows;
    for (int i = 0; i < 8; ++i) rows.push_back({i % 2 ? "Shipping delayed" : "Quarterly report", 20, 80 + i * 120});
    auto image = renderText(480, 960, rows, 28);

    // Two reads on a pool of two engines: each waits for a free engine and both finish whole.
    TesseractRecognizer pool(2);
    std::vector<RecognizedLine> first, second;
    {
        RecognitionRequest a, b;
        std::jthread other([&] { second = pool.recognize(image, RecognitionLevel::fast, b); });
        first = pool.recognize(image, RecognitionLevel::accurate, a);
    }
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(first[i].text, second[i].text);

    // Cancelled while its bands are being read: nothing at all comes back, and the pool is whole
    // for the next read.
    RecognitionRequest cancelled;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancelled.cancel();
    });
    EXPECT_TRUE(pool.recognize(image, RecognitionLevel::accurate, cancelled).empty());
    canceller.join();
    RecognitionRequest again;
    EXPECT_EQ(pool.recognize(image, RecognitionLevel::accurate, again).size(), 8u);
}
