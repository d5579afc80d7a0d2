// Pinned-region repair of the assembler's strips.
#include "quillora/scrolling/ImageAssembler.h"

#include "Resample.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace quillora::scrolling {

// Replaces blocks of stored strips that a pinned region covers, using the same page rows from
// neighbouring frames or a plain colour. trackPinned sets the first screen aside once, queues a
// slice built around the frame before last, and holds the queue until more than five pairs are
// gathered or force is set. repairPinned then builds masks and neighbours for each slice, lets
// several threads run repairRow on a shared buffer, and swaps the result into the strip. Shrunk
// captures are repaired at full size and halved afterwards.
void ImageAssembler::trackPinned(const std::optional<CaptureFrame>& newFrame, std::int64_t movement, bool force) {
    // 1-3.
    lastRepair.reset();
    if (axis != ScrollAxis::vertical || !tracksPinned) return;
    if (!lastFrame || !beforeLast) return;
    // 4. The first screen.
    if (firstFrame && (force || pinnedAccumulator.pairs > 5)) {
        std::vector<CaptureFrame> others;
        if (secondFrame) others.push_back(*secondFrame);
        const ScrollPinned::Grids grids = ScrollPinned::blockStatistics(*firstFrame, others, pinnedAccumulator);
        rememberFirstScreen(*firstFrame, grids.cover);
        // Dropped even if rememberFirstScreen stored nothing, so this step runs once for a given
        // first frame.
        firstFrame.reset();
        secondFrame.reset();
    }
    // 5-6.
    std::vector<WaitingSlice> queue = std::move(waiting);
    waiting.clear();
    const std::int64_t to = lastSkip + lastMovement;
    // The slice is the rows of beforeLast from its own skip up to where the last frame takes over.
    // With both skips at 100 and a movement of 300, that is rows 100 to 400. It must be non-empty,
    // lie inside the frame and have a known strip and an earlier frame.
    if (0 <= skipBeforeLast && skipBeforeLast < to && to <= beforeLast->height && beforeLastStripStart && beforeBeforeLast) {
        WaitingSlice slice;
        slice.earlier = beforeBeforeLast;
        slice.middle = *beforeLast;
        slice.following = *lastFrame;
        slice.from = skipBeforeLast;
        slice.to = to;
        slice.stripStart = *beforeLastStripStart;
        slice.movementBefore = movementBeforeLast;
        slice.movementAfter = lastMovement;
        slice.newer = newFrame;
        slice.movementNewer = movement;
        queue.push_back(std::move(slice));
    }
    // 7.
    if (!force && pinnedAccumulator.pairs <= 5) {
        // Only the six newest slices wait for the statistics. Older ones leave the queue and their
        // strips stay as captured.
        if (queue.size() > 6) queue.erase(queue.begin(), queue.end() - 6);
        waiting = std::move(queue);
        return;
    }
    // 8.
    std::optional<ScrollPinned::Repair> total;
    for (const WaitingSlice& slice : queue) {
        if (auto repair = repairPinned(slice)) {
            // total is created at the first success, so an empty lastRepair means that no slice
            // was repaired.
            if (!total) total = ScrollPinned::Repair{};
            total->blocks += repair->blocks;
            total->fromNeighbour += repair->fromNeighbour;
            total->filled += repair->filled;
            total->kept += repair->kept;
            total->milliseconds += repair->milliseconds;
        }
    }
    lastRepair = total;
}

// Stores the first screen from the seam row down, together with its mask. An empty mask, a seam
// outside the frame or a failed crop or halving leaves firstScreen as it was.
void ImageAssembler::rememberFirstScreen(const CaptureFrame& first, const PinnedGrid& grid) {
    if (!grid.any()) return;
    const std::int64_t e = firstSeamRow;
    if (!(0 <= e && e < first.height)) return;
    auto cut = first.crop({0, static_cast<double>(e), static_cast<double>(first.width), static_cast<double>(first.height - e)});
    if (!cut) return;
    if (isShrunk) {
        // Halving rounds down, so a single row would become none. Only the pixels are halved: the
        // grid and e keep full-size units.
        if (cut->height < 2) return;
        auto halved = halveFrame(*cut, axis, cut->height / 2);
        if (!halved) return;
        firstScreen = FirstScreen{grid, e, std::move(*halved), true};
    } else {
        firstScreen = FirstScreen{grid, e, std::move(*cut), false};
    }
}

namespace {

// One entry per block row, so threads count without locks and the sums are made after they finish.
struct RowCounters {
    std::int64_t blocks = 0, fromNeighbour = 0, filled = 0, kept = 0;
};

// Borrowed pointers to locals of repairPinned, valid until its threads are joined. Row 0 of buffer
// is row lo of the middle frame, and rows lo up to but not including hi are present.
struct RepairContext {
    std::int64_t lo = 0, hi = 0;
    const PinnedGrid* cover = nullptr;
    const PinnedGrid* core = nullptr;
    const PinnedGrid* stable = nullptr;
    std::int64_t W = 0, H = 0;
    const std::vector<ScrollPinned::Neighbour>* neighbours = nullptr;
    std::uint8_t* buffer = nullptr;
    std::vector<RowCounters>* counters = nullptr;
    ScrollPinned::Fallback* fallback = nullptr;
};

// Positions outside the grid count as not covered, so callers need no bounds check of their own.
bool regionHas(const PinnedGrid& region, std::int64_t r, std::int64_t c) {
    if (r < 0 || c < 0 || r >= region.rows || c >= region.columns) return false;
    return region.at(r, c);
}

} // namespace

namespace ScrollPinned {
// One block row of the repair; block rows never share pixel rows, so rows run in parallel.
void repairRow(std::int64_t r, const RepairContext& ctx);
} // namespace ScrollPinned

void ScrollPinned::repairRow(std::int64_t r, const RepairContext& ctx) {
    const std::int64_t top = 8 * r;
    // Blocks at the slice's ends are clipped: with lo = 100, block row 12 covers only rows 100 to
    // 103, not 96 to 103.
    const std::int64_t a = std::max(ctx.lo, top), b = std::min(top + 8, ctx.hi);
    if (a >= b) return;
    RowCounters& counts = (*ctx.counters)[static_cast<std::size_t>(r)];
    const PinnedGrid& cover = *ctx.cover;
    const PinnedGrid& core = *ctx.core;
    for (std::int64_t c = 0; c < cover.columns; ++c) {
        const std::int64_t k = r * cover.columns + c;
        if (!cover.cells[static_cast<std::size_t>(k)]) continue;
        counts.blocks += 1;
        const std::int64_t x0 = 8 * c;
        // A block cut off by the right edge is counted in blocks but left alone, since the 32-byte
        // copy would run past the row. blocks can therefore exceed the sum of the other three
        // counters.
        if (x0 + 8 > ctx.W) continue;
        const Neighbour* use = nullptr;
        for (const Neighbour& n : *ctx.neighbours) {
            // Row y here is row y - offset in the neighbour: top 400 with offset 300 reads from
            // row 100, and with offset -300 from row 700. The lowest 48 rows are not used as a
            // source.
            const std::int64_t d = top - n.offset;
            if (d < 0 || d + 8 > ctx.H - 48) continue;
            // d need not be a multiple of 8, so the source may straddle two block rows. At d = 100
            // it spans rows 100 to 107, and both block rows 12 and 13 must be uncovered.
            if (regionHas(n.region, d / 8, c) || regionHas(n.region, (d + 7) / 8, c)) continue;
            // The first match wins, so the order in which repairPinned lists the neighbours is the
            // order of preference.
            use = &n;
            break;
        }
        if (use) {
            counts.fromNeighbour += 1;
            for (std::int64_t y = a; y < b; ++y)
                std::memcpy(ctx.buffer + ((y - ctx.lo) * ctx.W + x0) * 4, use->frame.row(y - use->offset) + x0 * 4, 32);
            continue;
        }
        // With no neighbour to copy from, only core blocks may be painted. The rest of the cover
        // keeps its captured pixels, as do blocks with an open centre.
        if (c >= core.columns || r >= core.rows || !core.at(r, c)) {
            counts.kept += 1;
        } else if (ctx.fallback->hasOpenCentre(k, *ctx.stable)) {
            counts.kept += 1;
        } else if (auto colour = ctx.fallback->colour(k)) {
            counts.filled += 1;
            for (std::int64_t y = a; y < b; ++y)
                for (std::int64_t x = x0; x < x0 + 8; ++x) {
                    std::uint8_t* p = ctx.buffer + ((y - ctx.lo) * ctx.W + x) * 4;
                    p[0] = colour->red;
                    p[1] = colour->green;
                    p[2] = colour->blue;
                    p[3] = 255;
                }
        }
    }
}

// Repairs one slice. The strip is replaced only at the very end, so each nullopt return leaves it
// untouched.
std::optional<ScrollPinned::Repair> ImageAssembler::repairPinned(const WaitingSlice& slice) {
    using namespace ScrollPinned;
    const CaptureFrame& middle = slice.middle;
    // 1-2.
    std::vector<CaptureFrame> others;
    if (slice.earlier) others.push_back(*slice.earlier);
    others.push_back(slice.following);
    const Grids grids = blockStatistics(middle, others, pinnedAccumulator);
    if (!grids.cover.any()) return std::nullopt;
    // 3.
    CaptureStrip* strip = nullptr;
    // Searched from the newest strip back, so the latest one wins if two share a start.
    for (auto it = strips.rbegin(); it != strips.rend(); ++it)
        if (it->start == slice.stripStart) {
            strip = &*it;
            break;
        }
    if (!strip) return std::nullopt;
    // 4.
    const std::int64_t span = slice.to - slice.from;
    // The strip must still have the height the slice expects. Shrunk strips may be one row off for
    // rounding: a span of 601 accepts 299 to 301.
    if (!isShrunk ? span != strip->frame.height : std::llabs(span / 2 - strip->frame.height) > 1) return std::nullopt;
    // 5. Neighbours.
    std::vector<Neighbour> neighbours;
    {
        std::vector<CaptureFrame> o{middle};
        if (slice.newer) o.push_back(*slice.newer);
        // Each neighbour gets its own mask, so a block it has covered is not copied. Offsets are
        // relative to the middle frame: movements of 300 and then 250 put following at 300 and
        // newer at 550, while earlier lies at minus the movement before.
        neighbours.push_back({slice.following, blockStatistics(slice.following, o, pinnedAccumulator).cover, slice.movementAfter});
    }
    if (slice.newer)
        neighbours.push_back({*slice.newer, blockStatistics(*slice.newer, {slice.following}, pinnedAccumulator).cover,
                              slice.movementAfter + slice.movementNewer});
    if (slice.earlier)
        neighbours.push_back({*slice.earlier, blockStatistics(*slice.earlier, {middle}, pinnedAccumulator).cover, -slice.movementBefore});
    // 6.
    pinnedAccumulator.refreshPieces();
    const PinnedGrid stable = pinnedAccumulator.cachedStable ? *pinnedAccumulator.cachedStable
                                                             : PinnedGrid::empty(pinnedAccumulator.columns, pinnedAccumulator.rows);
    // 7-9.
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t lo = std::max<std::int64_t>(slice.from, 0), hi = std::min(slice.to, middle.height);
    if (hi <= lo) return std::nullopt;
    std::vector<std::uint8_t> buffer(middle.row(lo), middle.row(lo) + (hi - lo) * middle.width * 4);
    // 10-11.
    std::vector<RowCounters> counters(static_cast<std::size_t>(std::max<std::int64_t>(0, grids.cover.rows)));
    Fallback fallback(grids.cover, middle);
    RepairContext ctx{lo, hi, &grids.cover, &grids.core, &stable, middle.width, middle.height, &neighbours, buffer.data(), &counters, &fallback};
    // 12. Parallel over block rows.
    const std::int64_t blockRows = grids.cover.rows;
    std::atomic<std::int64_t> next{0};
    auto worker = [&] {
        // The atomic counter hands each block row to exactly one worker, and a quick worker simply
        // takes more.
        for (std::int64_t r = next++; r < blockRows; r = next++) ScrollPinned::repairRow(r, ctx);
    };
    // hardware_concurrency may report 0, hence the minimum of 1. The calling thread works too, so
    // a single block row starts no extra thread.
    const unsigned threads = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()),
                                                static_cast<unsigned>(std::max<std::int64_t>(1, blockRows)));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    // The buffer and counters may be read only after this, and ctx points to locals that must
    // outlive the workers.
    for (auto& t : pool) t.join();
    // 13-15.
    Repair repair;
    for (const RowCounters& c : counters) {
        repair.blocks += c.blocks;
        repair.fromNeighbour += c.fromNeighbour;
        repair.filled += c.filled;
        repair.kept += c.kept;
    }
    repair.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // The mask may lie wholly outside the slice's rows. Then no block was visited and the strip
    // needs no replacement.
    if (repair.blocks < 1) return std::nullopt;
    // 16-17.
    CaptureFrame replacement;
    if (isShrunk) {
        CaptureFrame whole{middle.width, hi - lo, SharedBytes(std::move(buffer)), middle.colorSpace};
        // Halved to the strip's present height, not to half the span, so a rounding difference
        // cannot change the strip's length.
        auto halved = halveFrame(whole, axis, strip->frame.height);
        if (!halved) return std::nullopt;
        replacement = std::move(*halved);
    } else {
        // Clipping to the frame may have shortened the range, and a replacement of another height
        // would shift what follows.
        if (hi - lo != strip->frame.height) return std::nullopt;
        replacement = CaptureFrame{middle.width, hi - lo, SharedBytes(std::move(buffer)), middle.colorSpace};
    }
    strip->frame = std::move(replacement);
    return repair;
}

// target sets the size along the scroll axis; the other side is halved and rounded up, so a width
// of 1001 becomes 501.
std::optional<CaptureFrame> ImageAssembler::halveFrame(const CaptureFrame& frame, ScrollAxis axis, std::int64_t target) {
    const std::int64_t w = axis == ScrollAxis::vertical ? (frame.width + 1) / 2 : target;
    const std::int64_t h = axis == ScrollAxis::vertical ? target : (frame.height + 1) / 2;
    if (w < 1 || h < 1 || frame.width < 1 || frame.height < 1) return std::nullopt;
    auto bytes = resampleArea(frame.pixels.data(), frame.width, frame.height, frame.width * 4, w, h);
    return CaptureFrame{w, h, SharedBytes(std::move(bytes)), frame.colorSpace};
}

} // namespace quillora::scrolling
