#pragma once
// Long-capture paste and display policy.
#include "quillora/platform/RgbaImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillora::scrolling {

namespace PasteableImage {

struct Result {
    std::vector<std::uint8_t> png;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A smaller PNG of a long image for the clipboard; none when the image is not long or no PNG could be made.
std::optional<Result> make(const platform::RgbaImage& image);
// The image drawn at width x height with high-quality interpolation; none on failure.
std::optional<platform::RgbaImage> redraw(const platform::RgbaImage& image, double width, double height);
// The first try's size (exposed for tests): the scale of step 3 applied to both sides.
std::pair<std::int64_t, std::int64_t> firstTrySize(std::int64_t width, std::int64_t height);
bool isLong(std::int64_t width, std::int64_t height);
// The sizes of the (at most 6) tries for an image: the first try's size, then 80 % of the sides each time.
std::vector<std::pair<std::int64_t, std::int64_t>> trySizes(std::int64_t width, std::int64_t height);

} // namespace PasteableImage

namespace LongCapturePolicy {
// The length in points at which the image viewer shows an image.
double displayLength(double width, double height);
} // namespace LongCapturePolicy

} // namespace quillora::scrolling
