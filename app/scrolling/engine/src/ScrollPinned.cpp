// Pinned-region detection; the fallback fill.
#include "quillora/scrolling/ScrollPinned.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillora::scrolling {

bool PinnedGrid::any() const { return std::find(cells.begin(), cells.end(), true) != cells.end(); }

// Counts set or unset cells in the square of radius r around each cell. A summed-area table makes
// every window cost four lookups, whatever r is. Windows are clipped at the grid edge, so
// positions outside count as neither set nor unset.
std::vector<std::int32_t> PinnedGrid::windowCounts(std::int64_t r, std::int64_t columns, std::int64_t rows,
                                                   const std::vector<bool>& cells, bool countUnset) {
    const std::int64_t C = columns, R = rows;
    std::vector<std::int32_t> sat(static_cast<std::size_t>((C + 1) * (R + 1)), 0);
    // S(i, j) holds the count over rows below i and columns below j. The extra zero row and column
    // spare the edge cells a special case.
    auto S = [&](std::int64_t i, std::int64_t j) -> std::int32_t& { return sat[static_cast<std::size_t>(i * (C + 1) + j)]; };
    for (std::int64_t i = 0; i < R; ++i)
        for (std::int64_t j = 0; j < C; ++j) {
            const bool set = cells[static_cast<std::size_t>(i * C + j)];
            // The comparison counts set cells when countUnset is false and unset cells when it is
            // true.
            S(i + 1, j + 1) = S(i, j + 1) + S(i + 1, j) - S(i, j) + ((set != countUnset) ? 1 : 0);
        }
    std::vector<std::int32_t> out(static_cast<std::size_t>(C * R), 0);
    for (std::int64_t i = 0; i < R; ++i)
        for (std::int64_t j = 0; j < C; ++j) {
            const std::int64_t i0 = std::max<std::int64_t>(0, i - r), i1 = std::min(R - 1, i + r);
            const std::int64_t j0 = std::max<std::int64_t>(0, j - r), j1 = std::min(C - 1, j + r);
            out[static_cast<std::size_t>(i * C + j)] = S(i1 + 1, j1 + 1) - S(i0, j1 + 1) - S(i1 + 1, j0) + S(i0, j0);
        }
    return out;
}

// A cell becomes set if its window holds at least one set cell. A radius of zero or less returns
// the grid unchanged.
PinnedGrid PinnedGrid::dilated(std::int64_t r, const PinnedGrid& grid) {
    if (r <= 0 || grid.cells.empty()) return grid;
    auto counts = windowCounts(r, grid.columns, grid.rows, grid.cells, false);
    PinnedGrid out = grid;
    for (std::size_t i = 0; i < counts.size(); ++i) out.cells[i] = counts[i] >= 1;
    return out;
}

// A cell survives if its window holds no unset cell. Because windows are clipped, the grid border
// itself does not wear a shape away, so a shape touching the edge stays attached to it.
PinnedGrid PinnedGrid::eroded(std::int64_t r, const PinnedGrid& grid) {
    if (r <= 0 || grid.cells.empty()) return grid;
    auto unset = windowCounts(r, grid.columns, grid.rows, grid.cells, true);
    PinnedGrid out = grid;
    for (std::size_t i = 0; i < unset.size(); ++i) out.cells[i] = unset[i] == 0;
    return out;
}

// Groups set cells into 8-connected components, each a list of row * columns + column indices.
// Components come in order of their lowest index, but the cells inside one follow the fill order
// and are not sorted.
std::vector<std::vector<std::int64_t>> PinnedGrid::components(std::int64_t columns, std::int64_t rows,
                                                              const std::vector<bool>& cells) {
    std::vector<std::vector<std::int64_t>> result;
    std::vector<bool> visited(cells.size(), false);
    static constexpr std::array<std::array<int, 2>, 8> order = {
        {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};
    for (std::int64_t seed = 0; seed < columns * rows; ++seed) {
        if (!cells[static_cast<std::size_t>(seed)] || visited[static_cast<std::size_t>(seed)]) continue;
        std::vector<std::int64_t> component, stack{seed};
        visited[static_cast<std::size_t>(seed)] = true;
        while (!stack.empty()) {
            const std::int64_t cell = stack.back();
            stack.pop_back();
            component.push_back(cell);
            const std::int64_t r = cell / columns, c = cell % columns;
            for (const auto& d : order) {
                const std::int64_t nr = r + d[0], nc = c + d[1];
                if (nr < 0 || nr >= rows || nc < 0 || nc >= columns) continue;
                const std::size_t k = static_cast<std::size_t>(nr * columns + nc);
                if (!cells[k] || visited[k]) continue;
                // Marking on push rather than on pop keeps a cell reached from several neighbours
                // from entering the stack twice.
                visited[k] = true;
                stack.push_back(static_cast<std::int64_t>(k));
            }
        }
        result.push_back(std::move(component));
    }
    return result;
}

// Works on its own copy of target, which callers can move in. Source cells beyond the target's
// length are ignored.
PinnedGrid PinnedGrid::formUnion(const std::vector<bool>& source, PinnedGrid target) {
    const std::size_t n = std::min(source.size(), target.cells.size());
    for (std::size_t i = 0; i < n; ++i)
        if (source[i]) target.cells[i] = true;
    return target;
}

namespace ScrollPinned {

// Standard deviation of the pixels' grey level (r + g + b) / 3 over the 64 pixels, from sums
// alone. Since sq adds squares of r + g + b, it is divided by 9. Half black and half white gives
// mean 127.5 and deviation 127.5. The max absorbs a slightly negative rounding result before the
// root.
double BlockSums::deviation() const {
    const double m = static_cast<double>(r + g + b) / 64.0 / 3.0;
    return std::sqrt(std::max(0.0, static_cast<double>(sq) / 64.0 / 9.0 - m * m));
}

// Sums one 8 by 8 block of tightly packed four-byte pixels, leaving out the fourth byte. There is
// no bounds check, so the caller must make sure the block lies inside the image.
BlockSums blockSums(const std::uint8_t* pixels, std::int64_t width, std::int64_t x0, std::int64_t y0) {
    BlockSums s;
    for (std::int64_t y = y0; y < y0 + 8; ++y) {
        const std::uint8_t* p = pixels + (y * width + x0) * 4;
        for (int x = 0; x < 8; ++x, p += 4) {
            s.r += p[0];
            s.g += p[1];
            s.b += p[2];
            const std::int64_t v = p[0] + p[1] + p[2];
            s.sq += v * v;
        }
    }
    return s;
}

// The first grid fixes the size. Later grids of another size are dropped before pairs goes up, so
// they do not raise the threshold in refreshPieces.
void Accumulator::add(const PinnedGrid& grid) {
    if (counts.empty()) {
        columns = grid.columns;
        rows = grid.rows;
        counts.assign(static_cast<std::size_t>(columns * rows), 0);
    }
    if (grid.columns != columns || grid.rows != rows) return;
    pairs += 1;
    for (std::size_t i = 0; i < grid.cells.size() && i < counts.size(); ++i)
        if (grid.cells[i]) counts[i] += 1;
}

void Accumulator::refreshPieces() {
    if (checkedPairs == pairs) return;
    // A cell is stable when it was set in 40% of the pairs, rounded up, and in at least 2. That
    // asks for 2 at up to 5 pairs, 3 at 6 and 4 at 8.
    double threshold = std::ceil(0.4 * static_cast<double>(pairs));
    if (threshold < 3) threshold = 2;
    PinnedGrid stable = PinnedGrid::empty(columns, rows);
    for (std::size_t i = 0; i < counts.size() && i < stable.cells.size(); ++i) stable.cells[i] = counts[i] >= threshold;
    // findPieces is the costly part, so it is skipped when new pairs leave the stable map as it
    // was.
    if (!(cachedStable && *cachedStable == stable)) {
        cachedPieces = findPieces(columns, rows, stable.cells);
        cachedStable = std::move(stable);
    }
    checkedPairs = pairs;
}

// Turns stable cells into pieces: close small gaps, split into components, drop the sparse ones,
// merge those stacked above each other, then build a cover and a core grid for each.
std::vector<Accumulator::Piece> Accumulator::findPieces(std::int64_t columns, std::int64_t rows,
                                                        const std::vector<bool>& stable) {
    std::vector<Piece> pieces;
    if (std::find(stable.begin(), stable.end(), true) == stable.end()) return pieces;
    const PinnedGrid grid{columns, rows, stable};
    // Dilating and then eroding by 4 bridges gaps of up to 8 cells, so separate words or icons of
    // one bar form one component.
    const PinnedGrid closed = PinnedGrid::eroded(4, PinnedGrid::dilated(4, grid));
    std::vector<Candidate> candidates;
    for (auto& component : PinnedGrid::components(columns, rows, closed.cells)) {
        Candidate c;
        // inside keeps just the truly stable cells, without those the closing filled in. The
        // minimum of 20 and the later frame comparison both rest on them.
        for (std::int64_t b : component)
            if (stable[static_cast<std::size_t>(b)]) c.inside.push_back(b);
        if (c.inside.size() < 20) continue;
        c.minColumn = c.minRow = std::numeric_limits<std::int64_t>::max();
        c.maxColumn = c.maxRow = std::numeric_limits<std::int64_t>::min();
        for (std::int64_t b : component) {
            c.minColumn = std::min(c.minColumn, b % columns);
            c.maxColumn = std::max(c.maxColumn, b % columns);
            c.minRow = std::min(c.minRow, b / columns);
            c.maxRow = std::max(c.maxRow, b / columns);
        }
        c.cells = std::move(component);
        candidates.push_back(std::move(c));
    }
    const double gridArea = static_cast<double>(columns * rows);
    // Merge candidates until a full scan merges nothing.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t a = 0; a < candidates.size() && !merged; ++a)
            for (std::size_t b = a + 1; b < candidates.size() && !merged; ++b) {
                const Candidate &A = candidates[a], &B = candidates[b];
                const std::int64_t overlap = std::min(A.maxColumn, B.maxColumn) - std::max(A.minColumn, B.minColumn) + 1;
                const std::int64_t narrower = std::min(A.maxColumn - A.minColumn + 1, B.maxColumn - B.minColumn + 1);
                // Empty rows between the two boxes: rows 0 to 9 and 20 to 29 give 10. Boxes that
                // share rows give a negative gap and pass this test.
                const std::int64_t gap = std::max(A.minRow, B.minRow) - std::min(A.maxRow, B.maxRow) - 1;
                const std::int64_t jointW = std::max(A.maxColumn, B.maxColumn) - std::min(A.minColumn, B.minColumn) + 1;
                const std::int64_t jointH = std::max(A.maxRow, B.maxRow) - std::min(A.minRow, B.minRow) + 1;
                // Merging needs a column overlap of at least 60% of the narrower box, at most 48
                // rows of cells between them, and a joint box within 35% of the grid. The last
                // limit stops a header and a distant footer growing into one huge box.
                if (overlap < 1 || static_cast<double>(overlap) < 0.6 * static_cast<double>(narrower) || gap > 48 ||
                    static_cast<double>(jointW * jointH) > 0.35 * gridArea)
                    continue;
                Candidate joined;
                joined.cells = A.cells;
                joined.cells.insert(joined.cells.end(), B.cells.begin(), B.cells.end());
                joined.inside = A.inside;
                joined.inside.insert(joined.inside.end(), B.inside.begin(), B.inside.end());
                joined.minColumn = std::min(A.minColumn, B.minColumn);
                joined.maxColumn = std::max(A.maxColumn, B.maxColumn);
                joined.minRow = std::min(A.minRow, B.minRow);
                joined.maxRow = std::max(A.maxRow, B.maxRow);
                // A and B refer into candidates, so joined must be complete before this assignment
                // and the erase. Setting merged then leaves both loops before the stale references
                // are used again.
                candidates[a] = std::move(joined);
                candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(b));
                merged = true;
            }
    }
    for (const Candidate& c : candidates) {
        Piece piece;
        const std::int64_t area = (c.maxColumn - c.minColumn + 1) * (c.maxRow - c.minRow + 1);
        // A compact piece becomes a solid box, grown by 5 cells for cover and 2 for core. For a
        // large one a box could swallow much of the page, so it keeps its own outline, dilated by
        // 5, for both grids.
        if (static_cast<double>(area) <= 0.35 * gridArea) {
            auto box = [&](std::int64_t grow) {
                PinnedGrid g = PinnedGrid::empty(columns, rows);
                const std::int64_t r0 = std::max<std::int64_t>(0, c.minRow - grow), r1 = std::min(rows - 1, c.maxRow + grow);
                const std::int64_t c0 = std::max<std::int64_t>(0, c.minColumn - grow), c1 = std::min(columns - 1, c.maxColumn + grow);
                for (std::int64_t r = r0; r <= r1; ++r)
                    for (std::int64_t k = c0; k <= c1; ++k) g.cells[static_cast<std::size_t>(r * columns + k)] = true;
                return g;
            };
            piece.cover = box(5);
            piece.core = box(2);
        } else {
            PinnedGrid g = PinnedGrid::empty(columns, rows);
            for (std::int64_t b : c.cells) g.cells[static_cast<std::size_t>(b)] = true;
            piece.cover = piece.core = PinnedGrid::dilated(5, g);
        }
        piece.stable = c.inside;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Decides which accumulated pieces are present in this frame and unites their grids. Pinned
// content repeats at the same position in other frames, so a piece's stable blocks are compared in
// place. With fewer than 2 pairs or another grid size, both grids come back empty.
Grids blockStatistics(const FrameRef& frame, const std::vector<CaptureFrame>& others, Accumulator& acc) {
    const std::int64_t columns = frame.width / 8, rows = frame.height / 8;
    Grids out{PinnedGrid::empty(columns, rows), PinnedGrid::empty(columns, rows)};
    if (acc.pairs < 2 || acc.columns != columns || acc.rows != rows) return out;
    acc.refreshPieces();
    if (acc.cachedPieces.empty()) return out;
    std::vector<const CaptureFrame*> kept;
    for (const CaptureFrame& o : others)
        if (o.width == frame.width && o.height == frame.height) kept.push_back(&o);
    const std::int64_t byteCount = frame.width * frame.height * 4;
    for (const Accumulator::Piece& piece : acc.cachedPieces) {
        const std::int64_t stableCount = static_cast<std::int64_t>(piece.stable.size());
        // Thins large pieces to fewer than 128 samples. With 200 stable blocks the step is 3,
        // which gives 67 samples.
        const std::int64_t step = std::max<std::int64_t>(1, stableCount / 64);
        std::int64_t examined = 0, matched = 0;
        for (std::int64_t index = 0; index < stableCount; index += step) {
            ++examined;
            const std::int64_t block = piece.stable[static_cast<std::size_t>(index)];
            const std::int64_t x0 = 8 * (block % columns), y0 = 8 * (block / columns);
            if (x0 + 8 > frame.width || (y0 + 8) * frame.width * 4 > byteCount) continue;
            const BlockSums own = blockSums(frame.pixels, frame.width, x0, y0);
            // Flat blocks would match almost anywhere and prove nothing. They stay in examined,
            // though, so they count against the 40% needed below: 67 samples need 27 matches.
            if (!own.textured()) continue;
            for (const CaptureFrame* o : kept)
                if (own.sameAs(blockSums(o->pixels.data(), o->width, x0, y0))) {
                    ++matched;
                    break;
                }
        }
        const bool present = stableCount == 0 || static_cast<double>(matched) >= 0.4 * static_cast<double>(examined);
        if (present) {
            out.cover = PinnedGrid::formUnion(piece.cover.cells, std::move(out.cover));
            out.core = PinnedGrid::formUnion(piece.core.cells, std::move(out.core));
        }
    }
    return out;
}

// ---- fallback fill ----

Fallback::Fallback(PinnedGrid region_, CaptureFrame frame_) : region(std::move(region_)), frame(std::move(frame_)) {}

// Builds the pieces and the reverse map from block to piece, with -1 outside the region. It runs
// once, and both callers hold lock_ while it does.
void Fallback::ensurePieces() {
    if (pieces_) return;
    pieces_ = PinnedGrid::components(region.columns, region.rows, region.cells);
    pieceOf_.assign(region.cells.size(), -1);
    for (std::size_t i = 0; i < pieces_->size(); ++i)
        for (std::int64_t b : (*pieces_)[i]) pieceOf_[static_cast<std::size_t>(b)] = static_cast<std::int64_t>(i);
}

// Tells whether the piece holding block k surrounds a textured hole. The answer is cached by piece
// alone, so the stable grid of the first call settles it for later ones.
bool Fallback::hasOpenCentre(std::int64_t k, const PinnedGrid& stable) {
    if (stable.columns != region.columns || stable.rows != region.rows) return false;
    std::lock_guard guard(lock_);
    ensurePieces();
    if (k < 0 || k >= static_cast<std::int64_t>(pieceOf_.size())) return false;
    const std::int64_t i = pieceOf_[static_cast<std::size_t>(k)];
    if (i < 0) return false;
    if (auto it = openCentres_.find(i); it != openCentres_.end()) return it->second;
    const bool answer = computeOpenCentre(i, stable);
    openCentres_[i] = answer;
    return answer;
}

bool Fallback::computeOpenCentre(std::int64_t piece, const PinnedGrid& stable) const {
    const std::int64_t C = region.columns;
    std::vector<std::int64_t> S;
    for (std::int64_t b : (*pieces_)[static_cast<std::size_t>(piece)])
        if (stable.cells[static_cast<std::size_t>(b)]) S.push_back(b);
    if (S.empty()) return false;
    std::int64_t minC = C, maxC = -1, minR = region.rows, maxR = -1;
    for (std::int64_t b : S) {
        minC = std::min(minC, b % C);
        maxC = std::max(maxC, b % C);
        minR = std::min(minR, b / C);
        maxR = std::max(maxR, b / C);
    }
    const std::int64_t w = maxC - minC + 1, h = maxR - minR + 1, area = w * h;
    // If stable cells fill more than three quarters of their box, there is no room for a hole of
    // the size required below. In a 10 by 10 box, 76 cells stop here and 75 go on.
    if (3 * area < 4 * static_cast<std::int64_t>(S.size())) return false;
    // Three cells of padding on each side leave an unset rim even after dilating by 2. Everything
    // outside the shape therefore connects to the border and can be told from a hole.
    const std::int64_t pw = w + 6, ph = h + 6;
    PinnedGrid mask = PinnedGrid::empty(pw, ph);
    for (std::int64_t b : S) mask.cells[static_cast<std::size_t>((b / C - minR + 3) * pw + (b % C - minC + 3))] = true;
    // Closing by 2 seals breaks of up to 4 cells, so the hole does not leak out through a gap in
    // the outline.
    const PinnedGrid closed = PinnedGrid::eroded(2, PinnedGrid::dilated(2, mask));
    std::vector<bool> marked(closed.cells.size(), false);
    for (std::int64_t seed = 0; seed < pw * ph; ++seed) {
        if (closed.cells[static_cast<std::size_t>(seed)] || marked[static_cast<std::size_t>(seed)]) continue;
        std::vector<std::int64_t> regionCells, stack{seed};
        marked[static_cast<std::size_t>(seed)] = true;
        bool outside = false;
        while (!stack.empty()) {
            const std::int64_t cell = stack.back();
            stack.pop_back();
            regionCells.push_back(cell);
            const std::int64_t r = cell / pw, c = cell % pw;
            if (r == 0 || c == 0 || r == ph - 1 || c == pw - 1) outside = true;
            // The fill moves in four directions only, so it cannot slip diagonally between two
            // outline cells that touch at a corner.
            const std::int64_t next[4][2] = {{r, c - 1}, {r, c + 1}, {r - 1, c}, {r + 1, c}};
            for (const auto& n : next) {
                if (n[0] < 0 || n[0] >= ph || n[1] < 0 || n[1] >= pw) continue;
                const std::size_t k = static_cast<std::size_t>(n[0] * pw + n[1]);
                if (closed.cells[k] || marked[k]) continue;
                marked[k] = true;
                stack.push_back(static_cast<std::int64_t>(k));
            }
        }
        if (outside) continue;
        const std::int64_t size = static_cast<std::int64_t>(regionCells.size());
        // A hole needs at least 20 cells and a quarter of the box area, so 25 cells in a 10 by 10
        // box.
        if (size < 20 || 4 * size < area) continue;
        // Subtracting the padding turns mask positions back into region blocks: mask column 3 is
        // minC.
        if (holeIsTextured(regionCells, pw, minC - 3, minR - 3)) return true;
    }
    return false;
}

// Pools the blocks' means and deviations into one deviation over the whole hole, using mean square
// = m * m + d * d. Two flat blocks of 100 and 120 give 10, which passes the limit of 6 although
// neither has texture itself. Blocks not wholly inside the frame are skipped, and with none left
// the answer is false.
bool Fallback::holeIsTextured(const std::vector<std::int64_t>& cells, std::int64_t paddedWidth, std::int64_t columnOffset,
                              std::int64_t rowOffset) const {
    const std::int64_t byteCount = static_cast<std::int64_t>(frame.pixels.size());
    std::int64_t n = 0;
    double sum = 0, total = 0;
    for (std::int64_t cell : cells) {
        const std::int64_t x0 = 8 * (columnOffset + cell % paddedWidth), y0 = 8 * (rowOffset + cell / paddedWidth);
        if (x0 < 0 || y0 < 0 || x0 + 8 > frame.width || (y0 + 8) * frame.width * 4 > byteCount) continue;
        const BlockSums s = blockSums(frame.pixels.data(), frame.width, x0, y0);
        const double all = static_cast<double>(s.r + s.g + s.b);
        const double m = all / 192.0;
        const double mean3 = all / 64.0 / 3.0;
        const double d = std::sqrt(std::max(0.0, static_cast<double>(s.sq) / 64.0 / 9.0 - mean3 * mean3));
        ++n;
        sum += m * m + d * d;
        total += m;
    }
    if (n == 0) return false;
    const double mean = total / static_cast<double>(n);
    return std::sqrt(std::max(0.0, sum / static_cast<double>(n) - mean * mean)) >= 6;
}

// Fill colour for the piece holding block k, or nullopt outside the region. A failed computation
// is cached as well, so it is not repeated.
std::optional<Fallback::Colour> Fallback::colour(std::int64_t k) {
    std::lock_guard guard(lock_);
    ensurePieces();
    if (k < 0 || k >= static_cast<std::int64_t>(pieceOf_.size())) return std::nullopt;
    const std::int64_t i = pieceOf_[static_cast<std::size_t>(k)];
    if (i < 0) return std::nullopt;
    if (auto it = colours_.find(i); it != colours_.end()) return it->second;
    auto answer = computeColour(i);
    colours_[i] = answer;
    return answer;
}

// Takes the median of each channel over the blocks bordering the piece. A median ignores a
// minority of text or icon pixels that would tint an average. As channels are handled separately,
// the result may be a colour that no single pixel has.
std::optional<Fallback::Colour> Fallback::computeColour(std::int64_t piece) const {
    const std::int64_t C = region.columns;
    PinnedGrid mask = PinnedGrid::empty(region.columns, region.rows);
    for (std::int64_t b : (*pieces_)[static_cast<std::size_t>(piece)]) mask.cells[static_cast<std::size_t>(b)] = true;
    const PinnedGrid ring = PinnedGrid::dilated(1, mask);
    std::array<std::int64_t, 256> hist[3] = {};
    std::int64_t n = 0;
    const std::int64_t size = static_cast<std::int64_t>(frame.pixels.size());
    for (std::size_t b = 0; b < ring.cells.size(); ++b) {
        // The dilated mask still contains the piece itself. Dropping region cells leaves the
        // one-block ring around it.
        if (!ring.cells[b] || region.cells[b]) continue;
        const std::int64_t x0 = 8 * (static_cast<std::int64_t>(b) % C), y0 = 8 * (static_cast<std::int64_t>(b) / C);
        for (std::int64_t y = y0; y <= y0 + 6; y += 2)
            for (std::int64_t x = x0; x <= x0 + 6; x += 2) {
                const std::int64_t at = (y * frame.width + x) * 4;
                // The x test keeps a sample beyond the right edge from wrapping into the next
                // pixel row.
                if (x >= frame.width || at + 2 >= size) continue;
                for (int c = 0; c < 3; ++c) hist[c][frame.pixels[static_cast<std::size_t>(at + c)]] += 1;
                ++n;
            }
    }
    if (n == 0) return std::nullopt;
    std::uint8_t v[3];
    for (int c = 0; c < 3; ++c) {
        std::int64_t cumulative = 0;
        v[c] = 255;
        for (int value = 0; value < 256; ++value) {
            cumulative += hist[c][value];
            // Stops at the lowest value that covers half the samples. For 10, 10, 200 and 200 that
            // is 10.
            if (2 * cumulative >= n) {
                v[c] = static_cast<std::uint8_t>(value);
                break;
            }
        }
    }
    return Colour{v[0], v[1], v[2]};
}

} // namespace ScrollPinned
} // namespace quillora::scrolling
