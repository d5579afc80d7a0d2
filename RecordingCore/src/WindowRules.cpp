#include "quillora/recordingcore/WindowRules.h"

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

std::vector<WindowDescriptor> WindowListFilter::filter(const std::vector<WindowDescriptor>& windows,
                                                       const std::optional<std::string>& excludedBundleID) {
    std::vector<WindowDescriptor> result;
    for (const auto& w : windows) {
        if (w.layer != 0 || !w.isOnScreen)
            continue;
        if (!(w.frame.width >= minimumSide) || !(w.frame.height >= minimumSide)) // NaN fails
            continue;
        if (excludedBundleID && w.ownerBundleID && *w.ownerBundleID == *excludedBundleID)
            continue;
        result.push_back(w);
    }
    return result;
}

std::optional<WindowDescriptor> WindowHitTester::topmostWindow(const std::vector<WindowDescriptor>& frontToBack,
                                                               DisplayPoint point) {
    for (const auto& w : frontToBack)
        if (w.frame.contains(point))
            return w;
    return std::nullopt;
}

namespace {
bool isWhitespaceOrNewline(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string trimmedUtf8(const std::string& text) {
    // ASCII white space and line breaks, plus the Unicode spaces and separators most titles carry.
    static const std::string wideSpaces[] = {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80",
                                             "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
                                             "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
                                             "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF",
                                             "\xE2\x81\x9F", "\xE1\x9A\x80"};
    std::size_t begin = 0, end = text.size();
    bool changed = true;
    while (changed && begin < end) {
        changed = false;
        if (isWhitespaceOrNewline(static_cast<unsigned char>(text[begin]))) {
            ++begin;
            changed = true;
            continue;
        }
        for (const auto& s : wideSpaces)
            if (text.compare(begin, s.size(), s) == 0 && begin + s.size() <= end) {
                begin += s.size();
                changed = true;
                break;
            }
    }
    changed = true;
    while (changed && end > begin) {
        changed = false;
        if (isWhitespaceOrNewline(static_cast<unsigned char>(text[end - 1]))) {
            --end;
            changed = true;
            continue;
        }
        for (const auto& s : wideSpaces)
            if (end - begin >= s.size() && text.compare(end - s.size(), s.size(), s) == 0) {
                end -= s.size();
                changed = true;
                break;
            }
    }
    return text.substr(begin, end - begin);
}
} // namespace

std::string WindowChipText::text(const WindowDescriptor& window) {
    if (window.title) {
        std::string trimmed = trimmedUtf8(*window.title);
        if (!trimmed.empty())
            return trimmed;
    }
    return window.ownerName;
}

DisplayPoint ChipPositioner::origin(DisplayPoint pointer, DisplaySize chip, const DisplayRect& bounds) {
    auto place = [](double c, double size, double minEdge, double maxEdge) {
        double v = c + cursorOffset;
        if (maxEdge < c + cursorOffset + size)
            v = c - size - cursorOffset;
        v = std::min(v, maxEdge - size);
        return std::max(v, minEdge);
    };
    return {place(pointer.x, chip.width, bounds.minX(), bounds.maxX()),
            place(pointer.y, chip.height, bounds.minY(), bounds.maxY())};
}

double WindowCornerRadiusDetector::detect(const WindowImage& image, int scanLimit, std::uint8_t threshold,
                                          double fallback) {
    if (image.bytes.empty())
        return fallback;
    if (image.bitsPerPixel % 8 != 0 || image.bitsPerPixel < 32)
        return fallback;
    const int bytesPerPixel = image.bitsPerPixel / 8;
    int offset = 0;
    switch (image.alphaLayout) {
    case WindowImage::AlphaLayout::last:
    case WindowImage::AlphaLayout::premultipliedLast: offset = bytesPerPixel - 1; break;
    case WindowImage::AlphaLayout::first:
    case WindowImage::AlphaLayout::premultipliedFirst: offset = 0; break;
    default: return fallback;
    }
    const int n = std::min({image.width / 2, scanLimit, image.height / 2});
    if (n < 1)
        return fallback;
    for (int i = 0; i < n; ++i) {
        const std::size_t index = std::size_t(i) * std::size_t(bytesPerPixel) + std::size_t(offset);
        if (index >= std::size_t(std::max(image.bytesPerRow, 0)) || index >= image.bytes.size())
            return fallback;
        if (image.bytes[index] >= threshold)
            return i;
    }
    return fallback;
}

std::vector<float> WaveformPeakDownsampler::downsample(std::span<const float> samples, int count) {
    const std::size_t total = samples.size();
    if (total == 0 || count < 1)
        return {};
    const std::size_t n = std::min(total, std::size_t(count));
    const std::size_t base = total / n;
    const std::size_t remainder = total - base * n;
    std::vector<float> peaks;
    peaks.reserve(n);
    std::size_t at = 0;
    for (std::size_t bucket = 0; bucket < n; ++bucket) {
        const std::size_t size = bucket + 1 == n ? base + remainder : base;
        float peak = 0;
        for (std::size_t i = at; i < at + size; ++i) {
            const float magnitude = std::fabs(samples[i]);
            if (magnitude > peak) // false for NaN
                peak = magnitude;
        }
        peaks.push_back(peak);
        at += size;
    }
    return peaks;
}

double ZoomCapResolver::cap(int shortEdge) {
    if (shortEdge <= 0)
        return 1;
    return std::max(1.0, std::min(double(shortEdge) / baseShortEdge, 8.0));
}

} // namespace quillora::recordingcore
