// Long-capture paste and display policy.
#include "quillora/scrolling/LongCapturePolicy.h"

#include "quillora/platform/PngCodec.h"

#include "Resample.h"

#include <algorithm>
#include <cmath>

namespace quillora::scrolling {

namespace {
// Decides whether an image is too long to paste as it is and makes a smaller PNG of it.
// PasteableImage::make asks isLong, then walks the shrinking sizes of trySizes, redrawing and
// encoding each until one fits the byte budget. displayLength is a separate calculation that gives
// the length to show for a width and height. Nothing is stored between calls.
constexpr double kLongestSide = 8000;
constexpr double kLongShapeSide = 4000;
constexpr double kLongShapeAspect = 4;
constexpr double kPixelBudget = 32000000;
constexpr std::size_t kPngBudget = 3750000;
constexpr double kShrink = 0.8;
constexpr int kTries = 6;
constexpr double kTallRatio = 1.5;
constexpr double kDisplayLength = 2000;
} // namespace

// Above 8000 the long side alone decides. From 4000 on the shape must also be at least 4 to 1:
// 5000 x 1250 is long, 5000 x 1300 is not.
bool PasteableImage::isLong(std::int64_t w, std::int64_t h) {
    const double L = static_cast<double>(std::max(w, h)), S = static_cast<double>(std::min(w, h));
    return L > kLongestSide || (L >= kLongShapeSide && L >= kLongShapeAspect * S);
}

std::pair<std::int64_t, std::int64_t> PasteableImage::firstTrySize(std::int64_t w, std::int64_t h) {
    const double L = static_cast<double>(std::max(w, h));
    const double p = std::sqrt(kPixelBudget / (static_cast<double>(w) * static_cast<double>(h)));
    // The stricter of the pixel and side limits wins, and the factor is never above 1, so nothing
    // is enlarged. For 2000 x 20000 the limits give about 0.89 and 0.4, hence 800 x 8000.
    const double f = kLongestSide / L < 1 ? std::min(p, kLongestSide / L) : std::min(p, 1.0);
    // Rounding down stays within the limits; the floor of 1 keeps a very thin image from losing a
    // side.
    return {std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(w) * f))),
            std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(h) * f)))};
}

std::vector<std::pair<std::int64_t, std::int64_t>> PasteableImage::trySizes(std::int64_t w, std::int64_t h) {
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
    auto [tw, th] = firstTrySize(w, h);
    double targetW = static_cast<double>(tw), targetH = static_cast<double>(th);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        sizes.emplace_back(static_cast<std::int64_t>(targetW), static_cast<std::int64_t>(targetH));
        // Each step shrinks the previous size, not the first: 800 x 8000, 640 x 6400, 512 x 5120.
        // A side of 1 drops to 0 here, which redraw refuses.
        targetW = std::floor(targetW * kShrink);
        targetH = std::floor(targetH * kShrink);
    }
    return sizes;
}

std::optional<platform::RgbaImage> PasteableImage::redraw(const platform::RgbaImage& image, double width, double height) {
    const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
    if (w < 1 || h < 1 || image.width < 1 || image.height < 1) return std::nullopt;
    // The resampler gets a bare pointer, so the buffer must match the stated size exactly.
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) return std::nullopt;
    try {
        platform::RgbaImage out;
        out.width = static_cast<int>(w);
        out.height = static_cast<int>(h);
        out.pixels = resampleArea(image.pixels.data(), image.width, image.height, static_cast<std::int64_t>(image.stride()), w, h);
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<PasteableImage::Result> PasteableImage::make(const platform::RgbaImage& image) {
    const std::int64_t w = image.width, h = image.height;
    if (w < 1 || h < 1 || !isLong(w, h)) return std::nullopt;
    std::optional<Result> result;
    for (const auto& [targetW, targetH] : trySizes(w, h)) {
        auto drawn = redraw(image, static_cast<double>(targetW), static_cast<double>(targetH));
        // A failed redraw or encode ends the tries with the last PNG made, which is over budget,
        // or with nullopt on the first try.
        if (!drawn) return result;
        try {
            Result r{platform::encodePng(*drawn), drawn->width, drawn->height};
            result = std::move(r);
        } catch (const platform::PngError&) {
            return result;
        }
        if (result->png.size() <= kPngBudget) return result;
    }
    // No size met the budget, so the smallest attempt is returned and callers can still get a PNG
    // above it.
    return result;
}

double LongCapturePolicy::displayLength(double w, double h) {
    const double L = std::max(w, h), S = std::min(w, h);
    // A side of zero or less gets the default length, which also keeps the divisions below from
    // dividing by zero.
    if (!(L > 0) || !(S > 0)) return kDisplayLength;
    if (h >= kTallRatio * w) {
        // Tall images are limited by their width and pixel count, not their height: 1000 x 40000
        // gets a factor of about 0.894 and a length of 35778. Other shapes just have the long side
        // capped at 2000.
        const double p = std::sqrt(kPixelBudget / (w * h));
        const double c = std::min(kDisplayLength / S, 1.0);
        const double factor = p < c ? p : c;
        return std::ceil(L * factor);
    }
    return std::min(L, kDisplayLength);
}

} // namespace quillora::scrolling
