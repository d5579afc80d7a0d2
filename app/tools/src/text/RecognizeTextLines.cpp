#include "quillora/tools/TextReading.h"

#include <cstring>

namespace quillora::tools::text {

ocr::TextRecognizer& sharedTextRecognizer() {
    static auto* recognizer = new ocr::TesseractRecognizer();
    return *recognizer;
}

std::optional<platform::RgbaImage> upscaleForFastRead(const platform::RgbaImage& image) {
    if (image.empty()) return std::nullopt;
    const long w2 = 2L * image.width, h2 = 2L * image.height;
    if (w2 > 8192 || h2 > 8192) return std::nullopt;
    platform::RgbaImage out(static_cast<int>(w2), static_cast<int>(h2));
    // Bilinear at pixel centres; alpha is dropped (the reader sees an opaque image).
    for (int y = 0; y < out.height; ++y) {
        double sy = std::max(0.0, (y + 0.5) / 2 - 0.5);
        int y0 = std::min(static_cast<int>(sy), image.height - 1), y1 = std::min(y0 + 1, image.height - 1);
        double fy = sy - y0;
        const std::uint8_t* r0 = image.row(y0);
        const std::uint8_t* r1 = image.row(y1);
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < out.width; ++x) {
            double sx = std::max(0.0, (x + 0.5) / 2 - 0.5);
            int x0 = std::min(static_cast<int>(sx), image.width - 1), x1 = std::min(x0 + 1, image.width - 1);
            double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                double top = r0[x0 * 4 + c] * (1 - fx) + r0[x1 * 4 + c] * fx;
                double bottom = r1[x0 * 4 + c] * (1 - fx) + r1[x1 * 4 + c] * fx;
                dst[x * 4 + c] = static_cast<std::uint8_t>(top * (1 - fy) + bottom * fy + 0.5);
            }
            dst[x * 4 + 3] = 255;
        }
    }
    return out;
}

std::optional<platform::RgbaImage> cropRows(const platform::RgbaImage& image, int top, int height) {
    if (top < 0 || height <= 0 || top + height > image.height || image.width <= 0) return std::nullopt;
    platform::RgbaImage out(image.width, height);
    for (int y = 0; y < height; ++y) std::memcpy(out.row(y), image.row(top + y), out.stride());
    return out;
}

namespace {

// Words as spans of the whole image's width: x of the slice image mapped through the slice rect.
std::vector<highlight::Span> wordSpans(const ocr::RecognizedLine& line, int imageWidth, const editor::Rect& slice) {
    std::vector<highlight::Span> spans;
    for (const auto& word : line.words) {
        double start = (slice.minX() + word.boundingBox.x * slice.width()) / imageWidth;
        double end = (slice.minX() + word.boundingBox.maxX() * slice.width()) / imageWidth;
        if (start < end) spans.push_back({start, end});
    }
    return spans;
}

} // namespace

std::vector<TextLine> recognizeTextLines(const platform::RgbaImage& image, RecognitionLevel level, TextRead& read,
                                         ocr::TextRecognizer& recognizer) {
    const int W = image.width, H = image.height;
    std::vector<TextLine> lines;
    for (const auto& slice : highlight::detectionSlices(W, H)) {
        if (read.isCancelled()) return {};
        const editor::Rect& r = slice.rect;
        std::optional<platform::RgbaImage> cropped;
        const bool whole = r == editor::Rect(0, 0, W, H);
        if (!whole) {
            cropped = cropRows(image, static_cast<int>(r.minY()), static_cast<int>(r.height()));
            if (!cropped) continue;
        }
        const platform::RgbaImage& sliceImage = whole ? image : *cropped;
        std::optional<platform::RgbaImage> doubled;
        if (level == RecognitionLevel::fast) doubled = upscaleForFastRead(sliceImage);
        const platform::RgbaImage& input = doubled ? *doubled : sliceImage;

        std::vector<ocr::RecognizedLine> found;
        if (!read.perform([&](ocr::RecognitionRequest& request) { found = recognizer.recognize(input, level, request); }))
            continue;
        // Boxes are normalized to the image read, so a doubled slice needs no further scaling.
        for (const auto& line : found) {
            const auto& b = line.boundingBox;
            auto rect = highlight::visionBoxToImageRect(slice, W, H, editor::Rect(b.x, b.y, b.width, b.height));
            if (!rect) continue;
            lines.emplace_back(*rect, *rect, wordSpans(line, W, r));
        }
    }
    return lines;
}

void warmUpTextRecognition(TextRead& read, ocr::TextRecognizer& recognizer) {
    platform::RgbaImage blank(64, 32);
    std::fill(blank.pixels.begin(), blank.pixels.end(), std::uint8_t{255});
    read.perform([&](ocr::RecognitionRequest& request) { (void)recognizer.recognize(blank, RecognitionLevel::accurate, request); });
}

} // namespace quillora::tools::text
