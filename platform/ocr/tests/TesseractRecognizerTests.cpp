// The real Tesseract backend on images of known text rendered by the test.
#include "quillora/ocr/testing/RenderedText.h"
#include "quillora/ocr/TextRecognizer.h"

#include <gtest/gtest.h>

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
