#pragma once
// The per-column and per-cell history of a capture (filled in at every join).
#include "quillora/scrolling/CaptureFrame.h"

#include <cstdint>
#include <vector>

namespace quillora::scrolling {

struct FixedColumns {
    struct StandingPair {
        std::int64_t top = 0;
        std::vector<std::uint16_t> rows;   // 64 entries
        std::vector<std::uint16_t> lowest; // 64 entries
    };
    struct LivelyRegion {
        std::int64_t rowsFrom = 0, rowsTo = 0, columnsFrom = 0, columnsTo = 0;
        friend bool operator==(const LivelyRegion&, const LivelyRegion&) = default;
    };

    FixedColumns() = default;
    FixedColumns(std::int64_t width, double scale);

    std::int64_t pairs = 0;
    std::vector<std::int64_t> pinnedPairs;
    std::vector<std::int64_t> movingPairs;
    std::vector<std::int64_t> checkedChanges;
    std::vector<std::int64_t> followedChanges;
    std::vector<bool> plain;
    std::vector<std::uint32_t> background;
    std::vector<std::uint64_t> movingRows;
    bool singleShortComparison = false;
    std::vector<std::int64_t> screenSeen;
    std::vector<std::int64_t> screenAgreed;
    std::vector<std::int64_t> screenHighest;
    std::vector<std::int64_t> screenLowest;
    std::vector<std::uint64_t> screenAgreedRows;
    // The same edges with screen B's rows laid over C's rows one travel further down (where both
    // screens show them): what a column that moved with the page agrees on.
    std::vector<std::int64_t> screenShiftedSeen;
    std::vector<std::int64_t> screenShiftedAgreed;
    std::vector<StandingPair> standingByPair;
    std::vector<std::uint16_t> standingCounts;
    std::vector<std::uint16_t> lowerEdgeCounts;
    std::vector<std::int64_t> tops;
    std::vector<std::uint8_t> livelyCounts;
    std::vector<std::uint16_t> fixedLively;
    std::int64_t frameHeight = 0;
    std::int64_t bucket = 1;
    std::int64_t scrollbarZone = 0;
    std::int64_t scrollbarWidth = 0;
    std::int64_t scrollbarMargin = 0;
    std::int64_t narrowPanel = 0;

    // Queries.
    std::int64_t classify(const std::vector<std::int64_t>& order) const;
    std::int64_t leftBandWidth() const;
    Range rightBand() const;
    Range scrollbarColumns() const;
    std::vector<std::uint64_t> livelyFixedRows() const;
    std::vector<std::uint64_t> standingRows(std::int64_t percent) const;
    std::vector<std::uint64_t> protectedRows() const;
    std::int64_t standsUntil(std::int64_t from, std::int64_t to) const;
    std::vector<LivelyRegion> livelyRegions() const;

    // Counters. A is the earlier box-cut frame, B the new one.
    void noteJoin(const FrameRef& A, const FrameRef& B, std::int64_t t, std::int64_t top);
    // C and B are screens `travel` rows of the page apart (0 or more than their height: unknown).
    void compareScreens(const FrameRef& C, const FrameRef& B, std::int64_t travel);
    void countScreenEdges(const FrameRef& B, const FrameRef& C, std::int64_t W, std::int64_t H, std::int64_t travel);
    // Whether a column's edges agree at least as well shifted by the travel as in place: content
    // that repeats with the travel (rows of one height, a page moved by a multiple of them) looks
    // fixed to the in-place comparison, and is laid as scrolled content, which is right either way.
    bool agreesShiftedAsWell(std::int64_t column) const;

    std::int64_t width() const { return static_cast<std::int64_t>(pinnedPairs.size()); }
};

} // namespace quillora::scrolling
