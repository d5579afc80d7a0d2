#include "quillora/tools/TextReading.h"

#include <algorithm>
#include <malloc.h>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace quillora::tools::text {

ocr::TextRecognizer& sharedTextRecognizer() { return sharedTextRecognizer(RecognitionLevel::accurate); }

ocr::TextRecognizer& sharedTextRecognizer(RecognitionLevel level) {
    // Kept for the life of the process, like the queue: a read may still run while it exits.
    // One recogniser (with its own pool of engines) per pass, so the quick pass that runs beside
    // the accurate one never waits for the accurate pass's engines.
    static auto* accurate = new ocr::TesseractRecognizer();
    static auto* fast = new ocr::TesseractRecognizer();
    return level == RecognitionLevel::fast ? *fast : *accurate;
}

std::optional<platform::RgbaImage> upscaleForFastRead(const platform::RgbaImage& image) {
    if (image.empty()) return std::nullopt;
    const long w2 = 2L * image.width, h2 = 2L * image.height;
    if (w2 > 8192 || h2 > 8192) return std::nullopt;
    platform::RgbaImage out(static_cast<int>(w2), static_cast<int>(h2));
    // Bilinear at pixel centres; alpha is dropped (the reader sees an opaque image). At twice the
    // size every source position falls a quarter or three quarters between pixels (or on one at
    // the edges), so the weights are whole sixteenths and integer sums give exactly the rounded
    // value of the weighted mean.
    struct Tap {
        int i0, i1, w0, w1;  // weights in quarters, w0 + w1 == 4
    };
    auto taps = [](int size, int source) {
        std::vector<Tap> out(static_cast<size_t>(size));
        for (int d = 0; d < size; ++d) {
            const int q = std::max(0, 2 * d - 1);  // source position in quarters: (d + 0.5) / 2 - 0.5
            const int i0 = std::min(q / 4, source - 1), i1 = std::min(i0 + 1, source - 1);
            const int f = q - 4 * i0;              // 0, 1 or 3 inside, up to 3 at the far edge
            out[static_cast<size_t>(d)] = {i0, i1, 4 - f, f};
        }
        return out;
    };
    const auto xs = taps(out.width, image.width), ys = taps(out.height, image.height);
    auto rows = [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            const Tap ty = ys[static_cast<size_t>(y)];
            const std::uint8_t* r0 = image.row(ty.i0);
            const std::uint8_t* r1 = image.row(ty.i1);
            std::uint8_t* dst = out.row(y);
            for (int x = 0; x < out.width; ++x) {
                const Tap tx = xs[static_cast<size_t>(x)];
                const int a = tx.i0 * 4, b = tx.i1 * 4;
                for (int c = 0; c < 3; ++c) {
                    const int top = r0[a + c] * tx.w0 + r0[b + c] * tx.w1;
                    const int bottom = r1[a + c] * tx.w0 + r1[b + c] * tx.w1;
                    dst[x * 4 + c] = static_cast<std::uint8_t>((top * ty.w0 + bottom * ty.w1 + 8) / 16);
                }
                dst[x * 4 + 3] = 255;
            }
        }
    };
    // The quick pass waits for this image, so a large one is doubled in bands on a few threads
    // (each writes only its own rows). Where a thread cannot be had, its band is done here.
    const int bands = out.height >= 512 ? 4 : 1;
    std::vector<std::jthread> helpers;
    for (int band = 1; band < bands; ++band) {
        const int from = out.height * band / bands, to = out.height * (band + 1) / bands;
        try {
            helpers.emplace_back(rows, from, to);
        } catch (const std::system_error&) {
            rows(from, to);
        }
    }
    rows(0, out.height / bands);
    helpers.clear();  // joins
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

std::vector<TextLine> recognizeTextLines(const platform::RgbaImage& image, RecognitionLevel level, TextRead& read) {
    return recognizeTextLines(image, level, read, sharedTextRecognizer(level));
}

void warmUpTextRecognition(TextRead& read, ocr::TextRecognizer& recognizer) {
    platform::RgbaImage blank(64, 32);
    std::fill(blank.pixels.begin(), blank.pixels.end(), std::uint8_t{255});
    if (read.isCancelled()) return;
    recognizer.prepare();
    read.perform([&](ocr::RecognitionRequest& request) { (void)recognizer.recognize(blank, RecognitionLevel::accurate, request); });
}

void warmUpTextRecognition(TextRead& read) {
    warmUpTextRecognition(read, sharedTextRecognizer(RecognitionLevel::accurate));
    warmUpTextRecognition(read, sharedTextRecognizer(RecognitionLevel::fast));
}

void releaseTextRecognitionEngines() {
    sharedTextRecognizer(RecognitionLevel::accurate).releaseIdle();
    sharedTextRecognizer(RecognitionLevel::fast).releaseIdle();
    // The engines' models are large blocks; the allocator keeps freed memory unless asked.
    ::malloc_trim(0);
}

} // namespace quillora::tools::text
