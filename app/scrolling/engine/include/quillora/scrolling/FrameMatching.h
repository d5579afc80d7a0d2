#pragma once
// Frame matching. Measures how far the content moved between two frames of one size.
#include "quillora/scrolling/CaptureFrame.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::scrolling {

struct FrameMatch {
    std::int64_t offset = 0;
    double confidence = 0;
    std::int64_t independentRegions = 0;
    std::set<std::int64_t> standing;
    std::int64_t near = 0;
    std::int64_t sticking = 0;
    friend bool operator==(const FrameMatch&, const FrameMatch&) = default;
};

enum class FrameMatchError { noReliableMotion, ambiguousMotion, crossAxisMotion, outputLimitExceeded };

const char* toString(FrameMatchError error);
// The user-facing description of each case.
const char* description(FrameMatchError error);

class FrameMatchException : public std::runtime_error {
public:
    explicit FrameMatchException(FrameMatchError error);
    FrameMatchError error() const { return error_; }
    // The text shown to people.
    std::string userText() const { return description(error_); }

private:
    FrameMatchError error_;
};

struct DetailBandCut {
    std::int64_t start = 0;
    std::int64_t end = 0;
    CaptureFrame first;
    CaptureFrame second;
};

// Region statistics for offsets 0 ... maxOffset; cell index = region x (maxOffset + 1) + offset.
struct RegionTable {
    std::int64_t maxOffset = 0;
    std::int64_t minimumCount = 0; // g
    std::vector<double> sum;
    std::vector<std::int64_t> count;
    std::vector<double> mean;
    std::vector<bool> textured;
    std::size_t cell(int region, std::int64_t offset) const {
        return static_cast<std::size_t>(region) * static_cast<std::size_t>(maxOffset + 1) + static_cast<std::size_t>(offset);
    }
};

struct CrossAxisShift {
    std::int64_t shift = 0;
    double difference = 0;
};

std::optional<Range> findDetailBand(const FrameRef& frame, ScrollAxis axis);
std::optional<DetailBandCut> cutToDetailBand(const CaptureFrame& first, const CaptureFrame& second, ScrollAxis axis);
RegionTable matchFrameLines(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t maxOffset);
// Throws FrameMatchException (noReliableMotion, ambiguousMotion, crossAxisMotion).
FrameMatch matchFrames(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t offsetCap,
                       double minimumConfidence);
CrossAxisShift crossAxisShift(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t offset,
                              std::int64_t shiftLimit);

// The offset cap the engine always gives matchFrames for a frame height h: min(h - 16, 9h / 10).
inline std::int64_t engineOffsetCap(std::int64_t h) { return std::min(h - 16, 9 * h / 10); }

} // namespace quillora::scrolling
