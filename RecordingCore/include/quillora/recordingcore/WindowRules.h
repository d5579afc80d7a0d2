#pragma once
// Stateless rules of recording code that need no screen: which windows the picker offers, which
// one lies under the pointer, the chip's text and place, a window's corner radius from its pixels,
// display peaks of audio samples and the zoom cap of a video size.
#include "quillora/recordingcore/Coordinates.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillora::recordingcore {

// One on-screen window as the picker sees it; the frame is in global display coordinates.
struct WindowDescriptor {
    std::uint32_t id = 0;
    std::optional<std::string> ownerBundleID;
    std::string ownerName;
    std::optional<std::string> title;
    DisplayRect frame;
    bool isOnScreen = true;
    int layer = 0;

    bool operator==(const WindowDescriptor&) const = default;
};

namespace WindowListFilter {
inline constexpr double minimumSide = 50.0;
// Ordinary (layer 0) on-screen windows at least 50 × 50, without the excluded application's; input order.
std::vector<WindowDescriptor> filter(const std::vector<WindowDescriptor>& windows,
                                     const std::optional<std::string>& excludedBundleID = std::nullopt);
} // namespace WindowListFilter

namespace WindowHitTester {
// The first window (front to back) whose frame holds the point; minimum edges in, maximum edges out.
std::optional<WindowDescriptor> topmostWindow(const std::vector<WindowDescriptor>& frontToBack, DisplayPoint point);
} // namespace WindowHitTester

namespace WindowChipText {
// The trimmed title, or the owner's name when there is no title left.
std::string text(const WindowDescriptor& window);
} // namespace WindowChipText

namespace ChipPositioner {
inline constexpr double cursorOffset = 14.0;
// The chip's minimum corner: 14 right of and below the pointer (top-left space), flipped to the
// other side when it would leave `bounds`, then kept inside with the minimum edge winning.
DisplayPoint origin(DisplayPoint pointer, DisplaySize chipSize, const DisplayRect& bounds);
} // namespace ChipPositioner

// Pixel data as the picker's window shot delivers it.
struct WindowImage {
    enum class AlphaLayout { none, last, premultipliedLast, first, premultipliedFirst, noneSkipLast, noneSkipFirst, only };
    std::span<const std::uint8_t> bytes; // empty when the image has no data
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    int bitsPerPixel = 32;
    AlphaLayout alphaLayout = AlphaLayout::premultipliedLast;
};

namespace WindowCornerRadiusDetector {
// Length of the transparent run at the left of the top row, or `fallback`.
double detect(const WindowImage& image, int scanLimit, std::uint8_t alphaThreshold, double fallback);
} // namespace WindowCornerRadiusDetector

namespace WaveformPeakDownsampler {
// min(N, count) peaks of consecutive buckets; the last bucket takes the remainder; NaN never raises a peak.
std::vector<float> downsample(std::span<const float> samples, int count);
} // namespace WaveformPeakDownsampler

namespace ZoomCapResolver {
inline constexpr int baseShortEdge = 720;
// min(shortEdge / 720, 8), at least 1.
double cap(int shortEdge);
} // namespace ZoomCapResolver

} // namespace quillora::recordingcore
