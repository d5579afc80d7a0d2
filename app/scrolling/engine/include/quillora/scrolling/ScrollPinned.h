#pragma once
// Pinned-region detection, repair types and fallback fill.
#include "quillora/scrolling/CaptureFrame.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::scrolling {

// One flag per 8 x 8-pixel block, row-major.
struct PinnedGrid {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::vector<bool> cells;

    static PinnedGrid empty(std::int64_t columns, std::int64_t rows) {
        return {columns, rows, std::vector<bool>(static_cast<std::size_t>(std::max<std::int64_t>(0, columns * rows)), false)};
    }
    bool at(std::int64_t r, std::int64_t c) const { return cells[static_cast<std::size_t>(r * columns + c)]; }
    bool any() const;
    friend bool operator==(const PinnedGrid&, const PinnedGrid&) = default;

    // Summed-area window counts of set cells (countUnset false) or unset cells (countUnset true).
    static std::vector<std::int32_t> windowCounts(std::int64_t radius, std::int64_t columns, std::int64_t rows,
                                                  const std::vector<bool>& cells, bool countUnset = false);
    static PinnedGrid dilated(std::int64_t radius, const PinnedGrid& grid);
    static PinnedGrid eroded(std::int64_t radius, const PinnedGrid& grid);
    static std::vector<std::vector<std::int64_t>> components(std::int64_t columns, std::int64_t rows,
                                                             const std::vector<bool>& cells);
    static PinnedGrid formUnion(const std::vector<bool>& source, PinnedGrid target);
};

namespace ScrollPinned {

struct BlockSums {
    std::int64_t r = 0, g = 0, b = 0, sq = 0;
    double deviation() const;
    bool textured() const { return deviation() >= 6; }
    bool sameAs(const BlockSums& o) const { return std::llabs(r - o.r) + std::llabs(g - o.g) + std::llabs(b - o.b) <= 3072; }
};
// Sums over the 64 pixels of the block at pixel origin (x0, y0).
BlockSums blockSums(const std::uint8_t* pixels, std::int64_t width, std::int64_t x0, std::int64_t y0);

struct Accumulator {
    struct Piece {
        PinnedGrid cover;
        PinnedGrid core;
        std::vector<std::int64_t> stable;
        friend bool operator==(const Piece&, const Piece&) = default;
    };
    struct Candidate {
        std::vector<std::int64_t> cells;
        std::vector<std::int64_t> inside;
        std::int64_t minColumn = 0, maxColumn = 0, minRow = 0, maxRow = 0;
    };

    std::int64_t pairs = 0;
    std::vector<std::int32_t> counts;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::optional<PinnedGrid> cachedStable;
    std::vector<Piece> cachedPieces;
    std::int64_t checkedPairs = -1;

    void add(const PinnedGrid& grid);
    void refreshPieces();
    static std::vector<Piece> findPieces(std::int64_t columns, std::int64_t rows, const std::vector<bool>& stable);
};

struct Grids {
    PinnedGrid cover;
    PinnedGrid core;
};

// Cover and core grids of the pieces present in the frame (compared with the other frames).
Grids blockStatistics(const FrameRef& frame, const std::vector<CaptureFrame>& others, Accumulator& accumulator);

struct Neighbour {
    CaptureFrame frame;
    PinnedGrid region;
    std::int64_t offset = 0;
};

struct Repair {
    std::int64_t blocks = 0;
    std::int64_t fromNeighbour = 0;
    std::int64_t filled = 0;
    std::int64_t kept = 0;
    double milliseconds = 0;
    friend bool operator==(const Repair&, const Repair&) = default;
};

// Answers per connected component of the pinned area of the frame being repaired;
// lazily computed, cached, and guarded by a lock because block rows ask concurrently.
class Fallback {
public:
    struct Colour {
        std::uint8_t red = 0, green = 0, blue = 0;
        friend bool operator==(const Colour&, const Colour&) = default;
    };

    Fallback(PinnedGrid region, CaptureFrame frame);

    bool hasOpenCentre(std::int64_t block, const PinnedGrid& stable);
    std::optional<Colour> colour(std::int64_t block);
    bool holeIsTextured(const std::vector<std::int64_t>& cells, std::int64_t paddedWidth, std::int64_t columnOffset,
                        std::int64_t rowOffset) const;

    const PinnedGrid region;
    const CaptureFrame frame;

private:
    void ensurePieces();
    bool computeOpenCentre(std::int64_t piece, const PinnedGrid& stable) const;
    std::optional<Colour> computeColour(std::int64_t piece) const;

    std::mutex lock_;
    std::optional<std::vector<std::vector<std::int64_t>>> pieces_;
    std::vector<std::int64_t> pieceOf_;
    std::map<std::int64_t, std::optional<Colour>> colours_;
    std::map<std::int64_t, bool> openCentres_;
};

} // namespace ScrollPinned

} // namespace quillora::scrolling
