#pragma once
// Seam choice.
#include "quillora/scrolling/CaptureFrame.h"

#include <cstdint>
#include <optional>

namespace quillora::scrolling {

namespace ScrollSeam {

struct Reason {
    enum class Kind { moved, middleAgrees, floor, noRun, details };
    Kind kind = Kind::middleAgrees;
    std::int64_t moved = 0; // payload of `moved`

    static Reason makeMoved(std::int64_t n) { return {Kind::moved, n}; }
    static Reason middleAgrees() { return {Kind::middleAgrees, 0}; }
    static Reason floor() { return {Kind::floor, 0}; }
    static Reason noRun() { return {Kind::noRun, 0}; }
    static Reason details() { return {Kind::details, 0}; }
    friend bool operator==(const Reason& a, const Reason& b) {
        return a.kind == b.kind && (a.kind != Kind::moved || a.moved == b.moved);
    }
};

struct Choice {
    std::int64_t skip = 0;
    Reason reason;
    friend bool operator==(const Choice&, const Choice&) = default;
};

Choice choose(const CaptureFrame& frame, const std::optional<CaptureFrame>& last, std::int64_t travel, std::int64_t lastSkip,
              double scale, ScrollAxis axis = ScrollAxis::vertical);

// Sum of |dR| + |dG| + |dB| over neighbouring pixel pairs of a row, divided by 3 x pixels in the row.
float rowVariation(const std::uint8_t* pixels, std::int64_t row, std::int64_t bytesPerRow, std::int64_t pixelsPerRow,
                   std::int64_t bytesPerPixelStep);

} // namespace ScrollSeam

} // namespace quillora::scrolling
