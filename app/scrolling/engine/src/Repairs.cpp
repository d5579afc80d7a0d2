// Repairs from kept frames.
#include "Canvas.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace quillora::scrolling {

namespace {

// Turns a column range into a 64-bit mask with one bit per fc.bucket columns. Buckets outside 0 to
// 63 give no bit, which also keeps the shift defined.
std::uint64_t bucketBitsOf(const FixedColumns& fc, Range r) {
    std::uint64_t bits = 0;
    if (r.isEmpty() || r.upper <= r.lower) return bits;
    auto bit = [&](std::int64_t c) {
        const std::int64_t k = c / fc.bucket;
        return k >= 0 && k < 64 ? std::uint64_t(1) << k : 0;
    };
    for (std::int64_t c = r.lower; c < r.upper; c += fc.bucket) bits |= bit(c);
    // Steps of one bucket can jump past the last bucket when lower is not on a bucket edge. With
    // bucket 10 and the range 5 to 12, the loop visits 5 and stops at 15, so column 11 has to add
    // bucket 1.
    bits |= bit(r.upper - 1);
    return bits;
}

// Each output row is the OR of the input rows up to `by` above and below it, clipped at both ends,
// so a marked bucket also marks the rows near it.
std::vector<std::uint64_t> spreadRows(const std::vector<std::uint64_t>& rows, std::int64_t by) {
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    std::vector<std::uint64_t> out(rows.size(), 0);
    for (std::int64_t r = 0; r < n; ++r) {
        std::uint64_t m = 0;
        for (std::int64_t k = std::max<std::int64_t>(0, r - by); k <= std::min(n - 1, r + by); ++k) m |= rows[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(r)] = m;
    }
    return out;
}

// Decompressed kept frames by `top`, at most 4 held.
class KeptCache {
public:
    // A hit leaves the order alone, so eviction goes by age of insertion. The returned pointer
    // lasts until later misses evict its entry, since pushing and popping at the ends of a deque
    // leaves the other elements in place. A failed decompression returns nullptr and is not
    // remembered, so the next call tries again.
    const std::vector<std::uint8_t>* get(const KeptFrame& frame) {
        for (auto& entry : entries_)
            if (entry.first == frame.top) return &entry.second;
        auto bytes = decompressKeptFrame(frame.data);
        if (!bytes) return nullptr;
        entries_.emplace_back(frame.top, std::move(*bytes));
        if (entries_.size() >= 5) entries_.pop_front();
        return &entries_.back().second;
    }

private:
    std::deque<std::pair<std::int64_t, std::vector<std::uint8_t>>> entries_;
};

} // namespace

void repairOverlaysFromKeptFrames(const FixedColumns& fc, const Canvas& canvas, std::int64_t W, std::int64_t B, const ProvenEngine& engine) {
    // 1. Masks.
    std::vector<std::uint64_t> repair = fc.livelyFixedRows();
    const std::vector<std::uint64_t> standing = fc.standingRows(60);
    if (!standing.empty()) {
        // The side bands and scrollbar columns are removed from the standing mask before it is
        // added. Lively bits already in repair stay, even in those columns.
        const std::uint64_t side = bucketBitsOf(fc, {0, fc.leftBandWidth()}) | bucketBitsOf(fc, fc.rightBand()) |
                                   bucketBitsOf(fc, fc.scrollbarColumns());
        if (repair.empty()) repair.assign(standing.size(), 0);
        for (std::size_t r = 0; r < repair.size() && r < standing.size(); ++r) repair[r] |= standing[r] & ~side;
    }
    if (std::none_of(repair.begin(), repair.end(), [](std::uint64_t m) { return m != 0; })) return;
    // Sources are held to a wider margin than targets: 24 rows on each side of standing content
    // are barred too, so a copy does not bring in its edges.
    const std::vector<std::uint64_t> standingSpread = spreadRows(standing, 24);
    std::vector<std::uint64_t> protectedRows = fc.protectedRows();
    for (std::size_t r = 0; r < protectedRows.size() && r < standingSpread.size(); ++r) protectedRows[r] |= standingSpread[r];

    const auto& strips = *engine.keptStrips;
    const auto& bands = *engine.bands;
    KeptCache cache;
    // d is the row inside the source. It must lie between 25% and 92% of the source height, for
    // 800 rows 200 to 735, and its bucket must be unmarked. A row past the end of mask is refused,
    // so an empty mask makes every row unusable.
    auto usableRow = [](std::int64_t d, std::int64_t height, const std::vector<std::uint64_t>& mask, std::uint64_t bit) {
        return d >= 0 && height * 25 / 100 <= d && d < height * 92 / 100 && d < static_cast<std::int64_t>(mask.size()) &&
               !(mask[static_cast<std::size_t>(d)] & bit);
    };
    // 2.
    for (std::int64_t h : fc.tops) {
        std::vector<const KeptFrame*> order;
        for (const KeptFrame& k : engine.keptFrames) order.push_back(&k);
        // Nearest top first, so the first usable frame found below is also the closest to h. Equal
        // distances keep the keptFrames order.
        std::stable_sort(order.begin(), order.end(),
                         [h](const KeptFrame* a, const KeptFrame* b) { return std::llabs(a->top - h) < std::llabs(b->top - h); });
        const auto band = bands.find(h);
        for (std::int64_t Y = 0; Y < static_cast<std::int64_t>(repair.size()); ++Y) {
            const std::uint64_t mask = repair[static_cast<std::size_t>(Y)];
            if (!mask) continue;
            const std::int64_t u = h + Y;
            if (u >= B || u < 0) continue;
            if (band != bands.end() && !band->second.contains(Y)) continue;
            for (int k = 0; k < 64; ++k) {
                const std::uint64_t bit = std::uint64_t(1) << k;
                if (!(mask & bit)) continue;
                const std::int64_t c0 = k * fc.bucket, c1 = std::min(W, (k + 1) * fc.bucket);
                if (c0 >= c1) continue;
                // Strip source.
                const KeptStrip* stripSource = nullptr;
                for (const KeptStrip& s : strips) {
                    const std::int64_t d = u - s.top;
                    // A strip has to span the whole bucket, because the copy below reads every
                    // column from c0 to c1 out of it. On equal distance the earlier strip stays.
                    if (!usableRow(d, s.height, protectedRows, bit) || s.columns.lower > c0 || s.columns.upper < c1) continue;
                    if (!stripSource || std::llabs(s.top - h) < std::llabs(stripSource->top - h)) stripSource = &s;
                }
                if (stripSource) {
                    const std::int64_t d = u - stripSource->top, sw = stripSource->columns.count();
                    for (std::int64_t c = c0; c < c1; ++c)
                        canvas.set(u, c, stripSource->pixels[static_cast<std::size_t>(d * sw + (c - stripSource->columns.lower))]);
                    continue;
                }
                // Kept-frame source.
                const KeptFrame* source = nullptr;
                // Frames are tried against the full protected mask first, then against the spread
                // standing rows alone. If both passes fail, the canvas keeps its pixels.
                for (const KeptFrame* f : order)
                    if (usableRow(u - f->top, f->height, protectedRows, bit)) {
                        source = f;
                        break;
                    }
                if (!source)
                    for (const KeptFrame* f : order)
                        if (usableRow(u - f->top, f->height, standingSpread, bit)) {
                            source = f;
                            break;
                        }
                if (!source) continue;
                const std::vector<std::uint8_t>* bytes = cache.get(*source);
                const std::int64_t d = u - source->top;
                // Row d must be complete in the buffer before memcpy reads from it. A failed or
                // short decompression leaves this bucket unchanged.
                if (!bytes || static_cast<std::int64_t>(bytes->size()) < (d + 1) * W * 4) continue;
                std::memcpy(canvas.row(u) + c0 * 4, bytes->data() + (d * W + c0) * 4, static_cast<std::size_t>((c1 - c0) * 4));
            }
        }
    }
}

// Rewrites each lively region that contains a torn row from one single kept frame, so its rows no
// longer mix captures. Side bands, the scrollbar and standing buckets are left out.
void repairTornRuns(const FixedColumns& fc, const Canvas& canvas, std::int64_t W, std::int64_t B, const ProvenEngine& engine) {
    // 1.
    const std::int64_t E = fc.leftBandWidth();
    const Range right = fc.rightBand();
    std::int64_t Fc = right.isEmpty() ? W : right.lower;
    const Range bar = fc.scrollbarColumns();
    if (!bar.isEmpty()) Fc = std::min(Fc, bar.lower);
    if (E >= Fc) return;
    // 2.
    const std::vector<std::uint64_t> check = fc.standingRows(30);
    const auto regions = fc.livelyRegions();
    if (regions.empty()) return;
    // 3.
    for (const auto& region : regions) {
        const std::int64_t R0 = region.rowsFrom, R1 = region.rowsTo;
        if (std::none_of(engine.tornRows.begin(), engine.tornRows.end(), [&](std::int64_t r) { return r >= R0 && r < R1; })) continue;
        std::vector<const KeptFrame*> covering, preferred;
        for (const KeptFrame& k : engine.keptFrames) {
            if (!(k.top <= R0 && k.top + k.height >= R1)) continue;
            covering.push_back(&k);
            // A preferred frame has at least 15% of its height above the region and 8% below it,
            // for 1000 rows 150 and 80. Frames that merely cover the region serve when none has
            // that room.
            if (R0 - k.top >= k.height * 15 / 100 && (k.top + k.height) - R1 >= k.height * 8 / 100) preferred.push_back(&k);
        }
        const auto& pool = preferred.empty() ? covering : preferred;
        if (pool.empty()) continue;
        const KeptFrame* chosen = pool.front();
        for (const KeptFrame* k : pool)
            if (k->top > chosen->top) chosen = k;
        const auto bytes = decompressKeptFrame(chosen->data);
        if (!bytes || static_cast<std::int64_t>(bytes->size()) < chosen->height * W * 4) continue;
        auto keptPixel = [&](std::int64_t d, std::int64_t c) { return px::load(bytes->data() + (d * W + c) * 4); };
        bool giveUp = false;
        // The region's first and last rows must already agree with the kept frame, or the new rows
        // would not join their surroundings. Every fourth column is sampled, and more than 1%
        // differing gives up: over 1200 columns, 3 of 300 samples pass and 4 do not.
        for (std::int64_t r : {R0, R1 - 1}) {
            if (r >= B || r < 0) continue;
            std::int64_t count = 0;
            for (std::int64_t c = E; c < Fc; c += 4)
                if (px::different(canvas.get(r, c), keptPixel(r - chosen->top, c))) ++count;
            if (count * 400 > Fc - E) giveUp = true;
        }
        if (giveUp) continue;
        for (std::int64_t j = R0; j < R1 && j < B; ++j) {
            const std::int64_t d = j - chosen->top;
            if (d < 0 || d >= chosen->height) continue;
            // The mask is looked up by the kept frame's own row, since it stops standing content
            // being copied out of that frame. Rows past the end of check get 0.
            const std::uint64_t m = d < static_cast<std::int64_t>(check.size()) ? check[static_cast<std::size_t>(d)] : 0;
            for (std::int64_t c = E; c < Fc; ++c) {
                const std::int64_t k = c / fc.bucket;
                if (k >= 63 || !(m & (std::uint64_t(1) << k))) canvas.set(j, c, keptPixel(d, c));
            }
        }
    }
}

} // namespace quillora::scrolling
