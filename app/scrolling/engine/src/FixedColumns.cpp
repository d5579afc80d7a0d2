// The fixed-column record and its queries; the counters of every join.
#include "quillora/scrolling/FixedColumns.h"

#include "Pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace quillora::scrolling {

namespace {
// Buckets outside 0 to 63 give an empty mask, because shifting a 64-bit value by 64 or more is
// undefined.
inline std::uint64_t bitOf(std::int64_t bucketIndex) {
    return bucketIndex >= 0 && bucketIndex < 64 ? (std::uint64_t(1) << bucketIndex) : 0;
}
// Adds both neighbours of each set bucket: 00100 becomes 01110. Bits pushed past either end are
// lost.
inline std::uint64_t widen(std::uint64_t mask) { return mask | (mask << 1) | (mask >> 1); }
template <class V>
auto valueAt(const V& v, std::int64_t i) -> typename V::value_type {
    // Reading outside the vector gives a zero value. The queries can thus run before the counters
    // have been allocated and see them as zero.
    return i >= 0 && i < static_cast<std::int64_t>(v.size()) ? v[static_cast<std::size_t>(i)] : typename V::value_type{};
}
// Differ by more than 12 (13 or more).
inline bool differs(std::uint32_t a, std::uint32_t b) { return px::diff(a, b) > 12; }

// Working rows of a join, kept by each thread between joins: a capture joins frames of one size,
// and fresh buffers of this size cost more in page faults than the counting itself. The largest
// holds one bit per pixel: a 32nd of the frame's bytes.
struct JoinScratch {
    std::vector<std::uint32_t> edges, tested, followed, standing;
    // Counts of the last rows (at most 255) in bytes, sixteen to a vector step, added to the totals
    // above before they can overflow.
    std::vector<std::uint8_t> edgesNear, testedNear, followedNear, standingNear;
    std::vector<std::uint8_t> edgeF, changedF, followsF, backgroundF, followedF, standingF;
    // Per pixel of the row above: unchanged in B and apart from the background (a lower edge when
    // the pixel below differs from it); `even` is 1 at the even columns.
    std::vector<std::uint8_t> aboveCandidate, candidate, even;
    std::vector<std::uint64_t> rowMask, heldMask, followedBits, movingBits;

    // Resets the totals and the row masks, but only resizes the flag rows and followedBits. These
    // keep values of an earlier join, so noteJoin must write them before it reads them.
    void prepare(std::size_t width, std::size_t height, std::size_t bitWords) {
        for (auto* v : {&edges, &tested, &followed, &standing}) v->assign(width, 0);
        for (auto* v : {&edgesNear, &testedNear, &followedNear, &standingNear}) v->assign(width, 0);
        for (auto* v : {&edgeF, &changedF, &followsF, &backgroundF, &followedF, &standingF, &aboveCandidate, &candidate}) v->resize(width);
        even.resize(width);
        for (std::size_t x = 0; x < width; ++x) even[x] = (x & 1) ^ 1;
        rowMask.assign(height, 0);
        heldMask.assign(height, 0);
        followedBits.resize(bitWords);
    }
};
JoinScratch& joinScratch() {
    // One buffer set per thread needs no lock. The reference must not be passed to another thread,
    // and a second join on the same thread overwrites the contents.
    thread_local JoinScratch scratch;
    return scratch;
}

// Summary of a row, which lets noteJoin pass over its slower per-bucket loops when no pixel of the
// row needs them.
struct RowFound {
    bool standsOut, lively, lowerEdge;
};
// One row's flags added to the per-column counts. Every row is its own restrict-qualified
// parameter: the compiler then knows they do not overlap and vectorises the loop (it gives up
// on proving that for this many byte rows by itself).
RowFound countRow(std::size_t w, std::uint8_t canFollow, const std::uint8_t* __restrict edgeF, const std::uint8_t* __restrict changedF,
                  const std::uint8_t* __restrict followsF, const std::uint8_t* __restrict backgroundF,
                  const std::uint8_t* __restrict aboveCandidate, const std::uint8_t* __restrict evenF, std::uint8_t* __restrict edges,
                  std::uint8_t* __restrict tested, std::uint8_t* __restrict followed, std::uint8_t* __restrict standing,
                  std::uint8_t* __restrict followedF, std::uint8_t* __restrict standingF, std::uint8_t* __restrict candidateF) {
    std::uint8_t standsOut = 0, lively = 0, lowerEdge = 0;
    for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t e = edgeF[x], c = changedF[x];
        // canFollow is 0 for rows whose counterpart t rows further down lies outside the frame;
        // they add nothing to tested or followed. The flags must be exactly 0 or 1, since they are
        // combined bitwise and added.
        const std::uint8_t checked = c & canFollow;
        // followsF holds 1 where the pixel does not match the moved page, hence the inversion.
        const std::uint8_t follows = checked & (followsF[x] ^ 1);
        // A standing pixel is an edge against the row above that did not change between the two
        // frames.
        const std::uint8_t stands = e & (c ^ 1);
        // These are byte counters, so the caller has to empty them after at most 255 rows.
        edges[x] += e;
        tested[x] += checked;
        followed[x] += follows;
        standing[x] += stands;
        followedF[x] = follows;
        standingF[x] = stands;
        standsOut |= stands & backgroundF[x];
        lively |= checked & followsF[x];
        lowerEdge |= e & aboveCandidate[x] & evenF[x];
        // Kept for the next row, which tests whether this unchanged pixel off the background ends
        // in a lower edge.
        candidateF[x] = (c ^ 1) & backgroundF[x];
    }
    return {standsOut != 0, lively != 0, lowerEdge != 0};
}

// Working rows of a screen comparison, kept by each thread like a join's.
struct ScreenScratch {
    std::vector<std::uint8_t> inC, inB, seenNear, agreedNear;
    std::vector<std::int32_t> firstRow, lastRow;

    void prepare(std::size_t width) {
        inC.resize(width);
        inB.resize(width);
        seenNear.assign(width, 0);
        agreedNear.assign(width, 0);
        // The value -1 means that no agreeing row was found in this column yet.
        firstRow.assign(width, -1);
        lastRow.assign(width, -1);
    }
};
ScreenScratch& screenScratch() {
    thread_local ScreenScratch scratch;
    return scratch;
}

// One row pair's edge flags added to the per-column counts; true when both screens have an edge
// at some column. Restrict parameters, as for a join's rows, so that the loop is vectorised.
bool countScreenRow(std::size_t n, std::int32_t r, const std::uint8_t* __restrict inC, const std::uint8_t* __restrict inB,
                    std::uint8_t* __restrict seen, std::uint8_t* __restrict agreed, std::int32_t* __restrict firstRow,
                    std::int32_t* __restrict lastRow) {
    std::uint8_t any = 0;
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t both = inC[x] & inB[x];
        // Counts a row once if either screen has an edge here, while `agreed` counts it only if
        // both do. Their ratio is the column's agreement.
        seen[x] += inC[x] | inB[x];
        agreed[x] += both;
        // The rows must come in ascending order: the last agreeing row overwrites earlier ones,
        // and the first is set once.
        lastRow[x] = both ? r : lastRow[x];
        firstRow[x] = both && firstRow[x] < 0 ? r : firstRow[x];
        any |= both;
    }
    return any != 0;
}

// One shifted row pair's edge flags added to the per-column counts.
void countShiftedRow(std::size_t n, const std::uint8_t* __restrict inC, const std::uint8_t* __restrict inB, std::uint8_t* __restrict seen,
                     std::uint8_t* __restrict agreed) {
    for (std::size_t x = 0; x < n; ++x) {
        seen[x] += inC[x] | inB[x];
        agreed[x] += inC[x] & inB[x];
    }
}

// Packs 0/1 flags into bits, flag x into bit x % 64 of word x / 64.
void packFlags(const std::uint8_t* flags, std::size_t n, std::uint64_t* words) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
        std::uint64_t word = 0;
        for (std::size_t g = 0; g < 8; ++g) {
            std::uint64_t eight;
            // The copy makes flag 0 the lowest byte on a little-endian machine, which the bit
            // order of the result depends on. Flags 1, 0, 0, 1 followed by zeros give the byte 9.
            std::memcpy(&eight, flags + x + g * 8, 8);
            // Byte i of `eight` (0 or 1) lands in bit i of the top byte; no two products overlap.
            word |= ((eight * 0x0102040810204080ULL) >> 56) << (g * 8);
        }
        words[x / 64] = word;
    }
    // The last, incomplete word is built flag by flag, so that nothing is read past n; its unused
    // upper bits stay 0.
    if (x < n) {
        std::uint64_t word = 0;
        for (std::size_t i = x; i < n; ++i) word |= std::uint64_t(flags[i]) << (i - x);
        words[x / 64] = word;
    }
}
} // namespace

FixedColumns::FixedColumns(std::int64_t W, double scale)
    : pinnedPairs(static_cast<std::size_t>(W), 0), movingPairs(static_cast<std::size_t>(W), 0),
      checkedChanges(static_cast<std::size_t>(W), 0), followedChanges(static_cast<std::size_t>(W), 0),
      plain(static_cast<std::size_t>(W), true) {
    // Rounded up so that 64 buckets cover the width: 1440 columns give 1503 / 64 = 23 columns per
    // bucket, and 64 * 23 = 1472. The last buckets may be partly or wholly unused.
    bucket = W + 63 > 64 ? (W + 63) / 64 : 1;
    // The limits are given in unscaled units. At scale 2 they become a zone of 80 columns, a bar
    // width of 36, a narrow panel of 200 and a margin of 3.
    scrollbarZone = static_cast<std::int64_t>(scale * 40);
    scrollbarWidth = static_cast<std::int64_t>(scale * 18);
    narrowPanel = static_cast<std::int64_t>(scale * 100);
    scrollbarMargin = px::roundHalfAway(scale * 1.5);
}

// ---- Queries ----

std::int64_t FixedColumns::classify(const std::vector<std::int64_t>& order) const {
    // Measures a fixed band by walking the columns in the given order, from a frame border inward,
    // and returns its width in columns or 0. The walk finds the innermost column that stands
    // still; the tests after it reject bands that are too wide or supported by too few rows.
    const std::int64_t n = static_cast<std::int64_t>(order.size());
    std::int64_t lastFixed = -1;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t col = order[static_cast<std::size_t>(k)];
        const std::int64_t seen = valueAt(screenSeen, col);
        // Fewer than 10 edge rows are too little evidence. Such blank columns neither extend the
        // band nor end it.
        if (seen < 10) continue;
        const std::int64_t pct = valueAt(screenAgreed, col) * 100 / seen;
        // Clear disagreement ends the band. From 50 to 89 percent, or when the shifted comparison
        // agrees just as well, the walk continues, and the column is included only if a fixed one
        // follows further in.
        if (pct < 50) break;
        if (pct < 90 || agreesShiftedAsWell(col)) continue;
        lastFixed = k;
    }
    if (lastFixed < 0) return 0;
    const std::int64_t c = lastFixed + 1;
    // A band over 45 percent of the width is rejected: of 1000 columns, 450 pass and 451 do not.
    if (n * 45 < c * 100) return 0;
    std::optional<std::int64_t> f, h;
    std::uint64_t buckets = 0;
    for (std::int64_t k = 0; k < c; ++k) {
        const std::int64_t col = order[static_cast<std::size_t>(k)];
        buckets |= bitOf(col / bucket);
        if (valueAt(screenAgreed, col) < 1) continue;
        // f becomes the topmost and h the lowest row in which a column of the band agreed. Columns
        // without agreement are skipped, as their stored limits are still the starting values.
        f = f ? std::min(*f, valueAt(screenHighest, col)) : valueAt(screenHighest, col);
        h = h ? std::max(*h, valueAt(screenLowest, col)) : valueAt(screenLowest, col);
    }
    if (!f) return c;
    std::int64_t u = 0;
    for (std::uint64_t rowMask : screenAgreedRows)
        if (rowMask & buckets) ++u;
    // A narrow band needs more evidence. With 800 rows, at least 60 agreeing rows are required,
    // because 60 * 200 just reaches 800 * 15. Only every second row is sampled, so 60 of them
    // stand for about 120.
    if (c < narrowPanel && u * 200 < frameHeight * 15) return 0;
    // Agreement that spans at least a quarter of the frame's height settles it.
    if ((*h - *f) * 4 >= frameHeight) return c;
    // A shorter span is accepted only if it begins within the top quarter of the frame.
    return *f * 4 > frameHeight ? 0 : c;
}

// Guards against patterns that look the same with and without the page's movement, for which
// agreement in place does not prove a fixed column. The two ratios are compared by
// cross-multiplying: 19 of 20 shifted against 38 of 40 in place gives 760 >= 760, so true.
bool FixedColumns::agreesShiftedAsWell(std::int64_t column) const {
    const std::int64_t seen = valueAt(screenShiftedSeen, column);
    if (seen < 10) return false;
    return valueAt(screenShiftedAgreed, column) * valueAt(screenSeen, column) >= valueAt(screenAgreed, column) * seen;
}

// Feeds classify the columns from left to right, so the returned count is also the band's
// exclusive right end.
std::int64_t FixedColumns::leftBandWidth() const {
    std::vector<std::int64_t> order(static_cast<std::size_t>(width()));
    for (std::int64_t i = 0; i < width(); ++i) order[static_cast<std::size_t>(i)] = i;
    return classify(order);
}

Range FixedColumns::rightBand() const {
    const std::int64_t W = width();
    std::vector<std::int64_t> order(static_cast<std::size_t>(W));
    // Walks from the right border inward. A count of 200 in a frame of 1000 columns thus becomes
    // the range 800 up to 1000.
    for (std::int64_t i = 0; i < W; ++i) order[static_cast<std::size_t>(i)] = W - 1 - i;
    const std::int64_t c = classify(order);
    return c == 0 ? Range{0, 0} : Range{W - c, W};
}

// Finds the bar among the last columns of the frame. A column qualifies if it stayed plain,
// changed at least once, and followed the page in fewer than 80 percent of its checked changes. An
// empty range is returned as {0, 0}.
Range FixedColumns::scrollbarColumns() const {
    const std::int64_t W = static_cast<std::int64_t>(plain.size());
    std::int64_t first = -1, last = -1;
    for (std::int64_t i = std::max<std::int64_t>(0, W - scrollbarZone); i < W; ++i) {
        const std::int64_t checked = checkedChanges[static_cast<std::size_t>(i)];
        if (!plain[static_cast<std::size_t>(i)] || checked <= 0 || followedChanges[static_cast<std::size_t>(i)] * 10 >= checked * 8) continue;
        if (first < 0) first = i;
        last = i;
    }
    // Qualifying columns spread over scrollbarWidth or more are not one bar, so no range is given.
    if (first < 0 || last - first >= scrollbarWidth) return {0, 0};
    // With W = 2000 and scale 2, qualifying columns 1970 to 1985 become 1967 up to 1989: a margin
    // of 3 on each side, and 1 more because the end is exclusive.
    return {std::max<std::int64_t>(0, first - scrollbarMargin), std::min(W, last + scrollbarMargin + 1)};
}

std::vector<std::uint64_t> FixedColumns::livelyFixedRows() const {
    // Under 6 joins the shares mean little, so the answer is empty. Callers must expect an empty
    // vector, not one of zero masks.
    if (pairs < 6 || frameHeight < 1) return {};
    // The cell must have been lively in 60 percent of the joins: 6 of 10.
    const std::int64_t threshold = pairs * 6 / 10;
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(frameHeight), 0);
    bool any = false;
    for (std::int64_t r = 0; r < frameHeight; ++r)
        for (int b = 0; b < 64; ++b)
            if (valueAt(fixedLively, r * 64 + b) >= threshold) {
                masks[static_cast<std::size_t>(r)] |= std::uint64_t(1) << b;
                any = true;
            }
    if (!any) return {};
    return masks;
}

std::vector<std::uint64_t> FixedColumns::standingRows(std::int64_t percent) const {
    if (pairs < 6 || frameHeight < 1) return {};
    // At least 2 joins are required. With 10 joins and 30 percent the threshold is 3; with 6 joins
    // and 30 percent the product 180 falls under the limit and 2 is used.
    const std::int64_t threshold = pairs * percent <= 199 ? 2 : pairs * percent / 100;
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(frameHeight), 0);
    for (std::int64_t r = 0; r < frameHeight; ++r) {
        std::uint64_t mask = 0;
        for (int b = 0; b < 64; ++b)
            if (valueAt(standingCounts, r * 64 + b) >= threshold || valueAt(lowerEdgeCounts, r * 64 + b) >= threshold)
                mask |= std::uint64_t(1) << b;
        // Neighbouring buckets are included, so an item that ends just across a bucket border is
        // still covered.
        masks[static_cast<std::size_t>(r)] = widen(mask);
    }
    // Close short vertical gaps per bucket.
    for (int b = 0; b < 64; ++b) {
        const std::uint64_t bit = std::uint64_t(1) << b;
        std::int64_t previous = -1;
        for (std::int64_t r = 0; r < frameHeight; ++r) {
            if (!(masks[static_cast<std::size_t>(r)] & bit)) continue;
            // In a frame of 600 rows, marks at rows 100 and 200 are joined by setting 101 to 199,
            // while marks 101 rows apart are left separate. The rows set here lie behind r, so
            // they do not affect the walk.
            if (previous >= 0 && r - previous > 1 && r - previous <= frameHeight / 6)
                for (std::int64_t k = previous + 1; k < r; ++k) masks[static_cast<std::size_t>(k)] |= bit;
            previous = r;
        }
    }
    return masks;
}

// A more generous mask than the two queries above: it has no minimum number of joins, uses low
// thresholds and spreads each hit to its surroundings.
std::vector<std::uint64_t> FixedColumns::protectedRows() const {
    if (frameHeight < 1) return {};
    // From 10 joins, 6 lively or 3 standing ones are needed. With up to 3 joins both limits are 2,
    // so a single join marks nothing.
    const std::int64_t lively = pairs * 6 <= 19 ? 2 : pairs * 6 / 10;
    const std::int64_t standing = pairs <= 6 ? 2 : pairs * 3 / 10;
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(frameHeight), 0);
    for (std::int64_t r = 0; r < frameHeight; ++r) {
        std::uint64_t mask = 0;
        for (int b = 0; b < 64; ++b)
            if (valueAt(fixedLively, r * 64 + b) >= lively || valueAt(standingCounts, r * 64 + b) >= standing)
                mask |= std::uint64_t(1) << b;
        masks[static_cast<std::size_t>(r)] = widen(mask);
    }
    // The spread goes to a second vector. Done in place, rows already spread would be spread
    // again, and a hit would run down the frame.
    std::vector<std::uint64_t> spread(masks.size(), 0);
    for (std::int64_t r = 0; r < frameHeight; ++r) {
        std::uint64_t m = 0;
        // Each row takes the marks of up to 24 rows above and below it, cut at the frame's ends.
        for (std::int64_t k = std::max<std::int64_t>(0, r - 24); k <= std::min(frameHeight - 1, r + 24); ++k) m |= masks[static_cast<std::size_t>(k)];
        spread[static_cast<std::size_t>(r)] = m;
    }
    return spread;
}

// Returns the row just below the lowest held standing edge that any single join saw in columns
// from up to to, or 0 if there is none. The result is in document rows: a join with top 500 and
// lowest frame row 120 gives 621.
std::int64_t FixedColumns::standsUntil(std::int64_t from, std::int64_t to) const {
    if (from == to || frameHeight < 1) return 0;
    // A bucket needs this many held rows within one join: 8 for small frames, 20 for a frame of
    // 1000 rows.
    const std::int64_t threshold = frameHeight <= 399 ? 8 : frameHeight / 50;
    // `to` is exclusive, so the last bucket is that of column to - 1.
    const std::int64_t b0 = from / bucket, b1 = std::min<std::int64_t>(63, (to - 1) / bucket);
    std::int64_t result = 0;
    for (const StandingPair& pair : standingByPair)
        for (std::int64_t b = std::max<std::int64_t>(0, b0); b <= b1; ++b)
            if (valueAt(pair.rows, b) >= threshold) result = std::max(result, pair.top + valueAt(pair.lowest, b) + 1);
    return result;
}

// Groups the lively document rows into separate regions. First, rows with a count of 3 or more are
// gathered into runs of limited height; then each run grows over weaker neighbours and gets a
// margin. The regions come out in ascending order and do not overlap.
std::vector<FixedColumns::LivelyRegion> FixedColumns::livelyRegions() const {
    std::vector<LivelyRegion> regions;
    const std::int64_t R = static_cast<std::int64_t>(livelyCounts.size()) / 64;
    // A region grows to at most 60 percent of the frame's height before the margins are added: 540
    // rows for a frame of 900.
    const std::int64_t maxLen = std::max<std::int64_t>(1, frameHeight * 60 / 100);
    if (R == 0) return regions;
    struct Run {
        std::int64_t start, end, b0, b1;
    };
    auto count = [&](std::int64_t r, std::int64_t b) { return livelyCounts[static_cast<std::size_t>(r * 64 + b)]; };
    std::vector<Run> runs;
    std::optional<Run> open;
    std::optional<std::pair<std::int64_t, std::int64_t>> gap;
    for (std::int64_t r = 0; r < R; ++r) {
        // s0 and s1 are the first and last lively buckets of the row; -1 means that the row has
        // none.
        std::int64_t s0 = -1, s1 = -1;
        for (std::int64_t b = 0; b < 64; ++b)
            if (count(r, b) >= 3) {
                if (s0 < 0) s0 = b;
                s1 = b;
            }
        if (s0 >= 0) {
            if (!open) {
                open = Run{r, r + 1, s0, s1};
                gap.reset();
                continue;
            }
            // Remembers the most recent break between lively rows, which is the preferred place to
            // split a run that becomes too long.
            if (r > open->end) gap = std::make_pair(open->end, r);
            if (r + 1 - open->start > maxLen) {
                // The part before the break is closed as a run and the part after it stays open,
                // with the same bucket span. Without a break the run is closed where it is and a
                // new one starts at this row.
                if (gap && gap->first > open->start) {
                    runs.push_back({open->start, gap->first, open->b0, open->b1});
                    open->start = gap->second;
                } else {
                    runs.push_back({open->start, open->end, open->b0, open->b1});
                    open = Run{r, r + 1, s0, s1};
                }
                gap.reset();
            }
            open->end = r + 1;
            open->b0 = std::min(open->b0, s0);
            open->b1 = std::max(open->b1, s1);
        } else if (open && r - open->end > frameHeight / 3) {
            runs.push_back(*open);
            open.reset();
            gap.reset();
        }
    }
    if (open) runs.push_back(*open);

    const std::int64_t W = static_cast<std::int64_t>(plain.size());
    std::int64_t prev = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run run = runs[i];
        const std::int64_t next = i + 1 < runs.size() ? runs[i + 1].start : R;
        // Runs of 15 rows or fewer are dropped as too small.
        if (run.end - run.start <= 15) continue;
        // While growing, one non-zero count within the run's own buckets is enough, against the 3
        // needed to start a run.
        auto busy = [&](std::int64_t r) {
            for (std::int64_t b = run.b0; b <= run.b1; ++b)
                if (count(r, b) != 0) return true;
            return false;
        };
        while (run.end < next && run.end < R && run.end - run.start < maxLen && busy(run.end)) ++run.end;
        while (run.start > prev && run.end - run.start < maxLen && busy(run.start - 1)) --run.start;
        LivelyRegion region;
        // The margin is a tenth of the frame's height, cut at the end of the previous region and
        // the start of the next run.
        region.rowsFrom = std::max(prev, run.start - frameHeight / 10);
        region.rowsTo = std::min({R, run.end + frameHeight / 10, next});
        region.columnsFrom = run.b0 * bucket;
        region.columnsTo = std::min(W, (run.b1 + 1) * bucket);
        regions.push_back(region);
        prev = region.rowsTo;
    }
    return regions;
}

// ---- Counters ----

void FixedColumns::noteJoin(const FrameRef& A, const FrameRef& B, std::int64_t t, std::int64_t top) {
    // Adds one pair of frames to all counters. A pixel follows the page if B shows at row r what A
    // shows at row r + t, and it stands if B still shows it at row r. `top` converts a frame row
    // into a document row for the counters that grow with the page.
    const std::int64_t W = A.width, H = A.height;
    // Guard: the record is fixed to one frame width and height; other frames are not counted.
    if (!A.sameSize(B) || W != width() || H < 1 || t < 0 || top < 0) return;
    // The first counted join fixes the height, because the standing counters hold 64 cells for
    // each of its rows.
    if (!standingCounts.empty() && static_cast<std::int64_t>(standingCounts.size()) != 64 * H) return;
    // 1-3.
    pairs += 1;
    tops.push_back(top);
    frameHeight = H;
    if (standingCounts.empty()) {
        standingCounts.assign(static_cast<std::size_t>(64 * H), 0);
        lowerEdgeCounts.assign(static_cast<std::size_t>(64 * H), 0);
        fixedLively.assign(static_cast<std::size_t>(64 * H), 0);
    }
    // The document-wide counters only grow, so counts from joins further down survive a join with
    // a smaller top.
    if (static_cast<std::int64_t>(livelyCounts.size()) < 64 * (top + H)) livelyCounts.resize(static_cast<std::size_t>(64 * (top + H)), 0);
    if (static_cast<std::int64_t>(movingRows.size()) < top + H) movingRows.resize(static_cast<std::size_t>(top + H), 0);
    // 4. Background: the most frequent value of each column of the first frame analysed.
    if (background.empty()) {
        background.assign(static_cast<std::size_t>(W), 0);
        std::vector<std::uint32_t> values;
        for (std::int64_t x = 0; x < W; ++x) {
            values.clear();
            // Every second row is enough for the vote; with one or two rows, row 0 decides alone.
            if (H <= 2) values.push_back(px::at(A.row(0), x));
            else
                for (std::int64_t r = 0; r < H; r += 2) values.push_back(px::at(A.row(r), x));
            // Sorting puts equal values side by side, so the longest group is found in one pass.
            // On a tie the smaller value wins, as only a longer group replaces the best.
            std::sort(values.begin(), values.end());
            std::uint32_t best = values[0];
            std::size_t bestCount = 0;
            for (std::size_t i = 0; i < values.size();) {
                std::size_t j = i;
                while (j < values.size() && values[j] == values[i]) ++j;
                if (j - i > bestCount) {
                    bestCount = j - i;
                    best = values[i];
                }
                i = j;
            }
            background[static_cast<std::size_t>(x)] = best;
        }
    }
    // 5. Every column walked down its rows. The rows are taken in storage order with one counter
    // per column; per row each pixel test becomes a row of 0/1 flags (sixteen pixels a step) and the
    // counters take them without branches. The later steps read what this walk leaves instead of
    // walking the frames again: which pixels followed the page (one bit each), the lively cells,
    // and per row the buckets whose standing edges stand out.
    JoinScratch& s = joinScratch();
    const std::size_t w = static_cast<std::size_t>(W);
    const std::size_t words = (w + 63) / 64;
    // Rows that have a counterpart t rows further down. If t reaches the height there are none,
    // and nothing is tested for following.
    const std::int64_t shiftedRows = std::max<std::int64_t>(0, H - t);
    s.prepare(w, static_cast<std::size_t>(H), static_cast<std::size_t>(shiftedRows) * words);
    std::uint32_t *edges = s.edges.data(), *tested = s.tested.data(), *followed = s.followed.data(), *standing = s.standing.data();
    std::uint8_t *edgesNear = s.edgesNear.data(), *testedNear = s.testedNear.data(), *followedNear = s.followedNear.data(),
                 *standingNear = s.standingNear.data();
    int nearRows = 0;
    // Moves the byte counts into the wide totals and clears them. It has to run at least every 255
    // counted rows and once after the last.
    auto addNear = [&] {
        for (std::size_t x = 0; x < w; ++x) {
            edges[x] += edgesNear[x];
            tested[x] += testedNear[x];
            followed[x] += followedNear[x];
            standing[x] += standingNear[x];
        }
        for (std::uint8_t* v : {edgesNear, testedNear, followedNear, standingNear}) std::memset(v, 0, w);
        nearRows = 0;
    };
    std::uint8_t *edgeF = s.edgeF.data(), *changedF = s.changedF.data(), *followsF = s.followsF.data(),
                 *backgroundF = s.backgroundF.data(), *followedF = s.followedF.data(), *standingF = s.standingF.data();
    std::uint8_t *aboveCandidate = s.aboveCandidate.data(), *candidateF = s.candidate.data();
    const std::uint8_t* evenF = s.even.data();
    bool aboveKnown = false;
    // Presents the background as one more pixel row, so that it can go through the same comparison
    // as the frames' rows.
    const std::uint8_t* backgroundRow = reinterpret_cast<const std::uint8_t*>(background.data());
    for (std::int64_t r = 0; r < H; ++r) {
        const std::uint8_t* a = A.row(r);
        // Row 0 is compared with itself and therefore has no edges.
        const std::uint8_t* above = A.row(r > 0 ? r - 1 : 0);
        const std::uint8_t* b = B.row(r);
        const bool shifted = r + t < H;
        std::uint64_t* rowBits = shifted ? s.followedBits.data() + static_cast<std::size_t>(r) * words : nullptr;
        // Rows where A equals the row above and B equals A hold nothing to count (and the row above
        // has no lower edge).
        if (std::memcmp(a, b, w * 4) == 0 && std::memcmp(a, above, w * 4) == 0) {
            // The bits must be cleared by hand here, as the buffer may still hold those of an
            // earlier join.
            if (rowBits) std::fill(rowBits, rowBits + words, 0);
            // The swap below is not reached for this row, so aboveCandidate belongs to an older
            // row and has to be rebuilt.
            aboveKnown = false;
            continue;
        }
        px::differFlags(a, above, W, edgeF);
        px::differFlags(a, b, W, changedF);
        if (shifted) px::differFlags(b, A.row(r + t), W, followsF); // 1 = does not follow the page
        px::differFlags(a, backgroundRow, W, backgroundF);
        // Being different from the background is then the only condition left for a candidate.
        if (r > 0 && !aboveKnown) {
            // The row above was passed over: it equals its B row, so every pixel of it is unchanged.
            px::differFlags(above, backgroundRow, W, aboveCandidate);
        }
        const RowFound found = countRow(w, shifted ? 1 : 0, edgeF, changedF, followsF, backgroundF, aboveCandidate, evenF, edgesNear,
                                        testedNear, followedNear, standingNear, followedF, standingF, candidateF);
        const bool standsOut = found.standsOut, lively = found.lively, lowerEdge = found.lowerEdge;
        // 8. Lower edges of the row above: at its even columns, a pixel unchanged in B, apart from
        // the background and from the pixel below it.
        if (r > 0 && lowerEdge) {
            // The hit is credited to row r - 1, where the edge lies. Each bucket counts once per
            // row, however many of its pixels match.
            std::uint64_t mask = 0;
            for (std::int64_t k = 0; k < 64 && k * bucket < W; ++k) {
                const std::size_t to = static_cast<std::size_t>(std::min((k + 1) * bucket, W));
                std::uint8_t hit = 0;
                for (std::size_t x = static_cast<std::size_t>(k * bucket); x < to; ++x) hit |= edgeF[x] & aboveCandidate[x] & evenF[x];
                if (hit) mask |= bitOf(k);
            }
            // m &= m - 1 drops the lowest set bit, so the loop runs once per marked bucket.
            for (std::uint64_t m = mask; m; m &= m - 1) ++lowerEdgeCounts[static_cast<std::size_t>(64 * (r - 1) + std::countr_zero(m))];
        }
        // This row's candidates serve as the next row's `above`; swapping the pointers avoids a
        // copy.
        std::swap(aboveCandidate, candidateF);
        aboveKnown = true;
        // Only rows that were really counted fill the byte counters, so skipped rows do not bring
        // the flush nearer.
        if (++nearRows == 255) addNear();
        if (rowBits) packFlags(followedF, w, rowBits);
        if (standsOut) {
            std::uint64_t mask = 0, held = 0;
            for (std::int64_t k = 0; k < 64 && k * bucket < W; ++k) {
                const std::size_t from = static_cast<std::size_t>(k * bucket), to = static_cast<std::size_t>(std::min((k + 1) * bucket, W));
                std::uint8_t off = 0;
                for (std::size_t x = from; x < to; ++x) off |= standingF[x] & backgroundF[x];
                // Standing pixels that match the background do not mark a bucket; at least one
                // must stand out from it.
                if (!off) continue;
                mask |= bitOf(k);
                std::uint32_t standingHere = 0, followedHere = 0;
                for (std::size_t x = from; x < to; ++x) {
                    standingHere += standingF[x];
                    followedHere += followedF[x];
                }
                // Held means that fewer than half as many pixels followed the page as stood still.
                // With 6 standing, 2 followers pass (4 < 6) and 3 do not (6 < 6). Rows without a
                // counterpart are never held.
                if (shifted && 2 * followedHere < standingHere) held |= bitOf(k);
            }
            s.rowMask[static_cast<std::size_t>(r)] = mask;
            s.heldMask[static_cast<std::size_t>(r)] = held;
        }
        // 7. Lively cells: a pixel (every second one of its bucket) that neither stayed nor moved
        // with the page.
        if (shifted && lively)
            for (std::int64_t k = 0; k < 64 && k * bucket < W; ++k) {
                const std::int64_t to = std::min((k + 1) * bucket, W);
                for (std::int64_t x = k * bucket; x < to; x += 2) {
                    if (!(changedF[x] & followsF[x])) continue;
                    // The same cell is counted twice: here by frame row, for things fixed on the
                    // screen, and below by document row, for regions of the page.
                    ++fixedLively[static_cast<std::size_t>(64 * r + k)];
                    std::uint8_t& c = livelyCounts[static_cast<std::size_t>(64 * (top + r) + k)];
                    // The document counter is a byte and stays at 255 instead of wrapping to 0.
                    if (c < 255) ++c;
                    // One lively pixel is enough, so a cell gains at most 1 per join.
                    break;
                }
            }
    }
    // The last rows are still in the byte counters, and the totals are read next.
    addNear();
    // 6. After the rows of each column.
    std::vector<std::uint64_t>& movingBits = s.movingBits;
    movingBits.assign(words, 0);
    bool anyMoving = false;
    for (std::int64_t x = 0; x < W; ++x) {
        const std::size_t i = static_cast<std::size_t>(x);
        // A column moved in this join if at least 8 changed pixels followed the page and they make
        // up 80 percent of those tested: 8 of 10 pass, 7 of 7 do not.
        if (tested[i] >= 1 && followed[i] > 7 && 10 * followed[i] >= 8 * tested[i]) {
            movingPairs[i] += 1;
            movingBits[i / 64] |= std::uint64_t(1) << (i % 64);
            anyMoving = true;
        }
        // A column counts as pinned with 6 or more standing edges and at most a fifth of its
        // changes following, such as 2 of 10. With one change or none tested, there must be no
        // follower.
        if (standing[i] >= 6 && ((tested[i] > 1 && tested[i] >= 5 * followed[i]) || (tested[i] <= 1 && followed[i] == 0))) pinnedPairs[i] += 1;
        checkedChanges[i] += tested[i];
        followedChanges[i] += followed[i];
        // Twelve edges in one join mark the column as not plain for good; nothing sets the flag
        // back.
        if (edges[i] > 11) plain[i] = false;
    }
    // Rows where a moving column's pixel followed the page, by bucket.
    if (anyMoving)
        for (std::int64_t r = 0; r < shiftedRows; ++r) {
            const std::uint64_t* rowBits = s.followedBits.data() + static_cast<std::size_t>(r) * words;
            std::uint64_t mask = 0;
            for (std::size_t j = 0; j < words; ++j) {
                // Leaves the pixels that followed the page in this row and also lie in a column
                // judged as moving, which is known only after all rows were counted.
                std::uint64_t m = rowBits[j] & movingBits[j];
                const std::int64_t first = static_cast<std::int64_t>(j * 64);
                while (m) {
                    const std::int64_t k = (first + std::countr_zero(m)) / bucket;
                    mask |= bitOf(k);
                    // The rest of this bucket adds nothing.
                    const std::int64_t next = (k + 1) * bucket - first;
                    // The bucket reaches the end of this word or beyond it; a shift by 64 would
                    // also be undefined.
                    if (next >= 64) break;
                    m &= ~std::uint64_t(0) << next;
                }
            }
            movingRows[static_cast<std::size_t>(top + r)] |= mask;
        }
    // 9. Standing rows.
    std::vector<std::uint16_t> bucketRows(64, 0), bucketLowest(64, 0);
    for (std::int64_t r = 0; r < H; ++r) {
        const std::uint64_t mask = s.rowMask[static_cast<std::size_t>(r)], held = s.heldMask[static_cast<std::size_t>(r)];
        for (std::uint64_t m = mask; m; m &= m - 1) {
            const int k = std::countr_zero(m);
            // standingCounts takes each bucket that stands out, while the per-join record below
            // takes only the held ones.
            ++standingCounts[static_cast<std::size_t>(64 * r + k)];
            if (held & (std::uint64_t(1) << k)) {
                ++bucketRows[static_cast<std::size_t>(k)];
                // Rows ascend, so the last assignment leaves the lowest held row. It is limited to
                // what 16 bits can store.
                bucketLowest[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(std::min<std::int64_t>(r, 65535));
            }
        }
    }
    // 10.
    standingByPair.push_back({top, std::move(bucketRows), std::move(bucketLowest)});
}

// Compares two screens column by column to learn which columns look the same in place although the
// page moved by `travel`. It relies on an earlier noteJoin: without a recorded background the
// counting below covers no columns.
void FixedColumns::compareScreens(const FrameRef& C, const FrameRef& B, std::int64_t travel) {
    if (!C.sameSize(B)) return;
    const std::int64_t W = B.width, H = B.height;
    if (screenSeen.empty()) {
        screenSeen.assign(static_cast<std::size_t>(W), 0);
        screenAgreed.assign(static_cast<std::size_t>(W), 0);
        screenShiftedSeen.assign(static_cast<std::size_t>(W), 0);
        screenShiftedAgreed.assign(static_cast<std::size_t>(W), 0);
        screenLowest.assign(static_cast<std::size_t>(W), 0);
        // Starts at H, one past the last row, so that the first agreeing row replaces it when the
        // minimum is taken.
        screenHighest.assign(static_cast<std::size_t>(W), H);
        screenAgreedRows.assign(static_cast<std::size_t>(H), 0);
    }
    countScreenEdges(B, C, W, H, travel);
}

// Makes two passes over the edges: first both screens at the same row, then shifted by the page's
// movement. classify weighs the two results against each other. The screens arrive here as B, C,
// the reverse of compareScreens.
void FixedColumns::countScreenEdges(const FrameRef& B, const FrameRef& C, std::int64_t W, std::int64_t H, std::int64_t travel) {
    const std::int64_t columns = std::min({W, static_cast<std::int64_t>(background.size()), static_cast<std::int64_t>(screenSeen.size()),
                                           static_cast<std::int64_t>(screenShiftedSeen.size())});
    // Limits the rows to the height set by the first comparison, so a taller screen cannot write
    // past screenAgreedRows.
    const std::int64_t rows = std::min<std::int64_t>(H, static_cast<std::int64_t>(screenAgreedRows.size()));
    if (columns < 1) return;
    // Each row pair becomes two flag rows (an edge two rows apart in C, in B), counted without
    // branches like a join's rows; the first and last row where both screens agree are merged in
    // at the end.
    ScreenScratch& s = screenScratch();
    const std::size_t n = static_cast<std::size_t>(columns);
    s.prepare(n);
    int nearRows = 0;
    auto addNear = [&] {
        for (std::size_t x = 0; x < n; ++x) {
            screenSeen[x] += s.seenNear[x];
            screenAgreed[x] += s.agreedNear[x];
        }
        std::memset(s.seenNear.data(), 0, n);
        std::memset(s.agreedNear.data(), 0, n);
        nearRows = 0;
    };
    // Only even rows are visited, each compared with the one two rows above it; odd entries of
    // screenAgreedRows stay 0.
    for (std::int64_t r = 2; r < rows; r += 2) {
        const std::uint8_t *c = C.row(r), *c2 = C.row(r - 2), *b = B.row(r), *b2 = B.row(r - 2);
        // Without an edge in either screen the row would add nothing, so it is skipped and does
        // not count toward the 255.
        if (std::memcmp(c, c2, n * 4) == 0 && std::memcmp(b, b2, n * 4) == 0) continue;
        px::differFlags(c, c2, columns, s.inC.data());
        px::differFlags(b, b2, columns, s.inB.data());
        const bool agreed = countScreenRow(n, static_cast<std::int32_t>(r), s.inC.data(), s.inB.data(), s.seenNear.data(),
                                           s.agreedNear.data(), s.firstRow.data(), s.lastRow.data());
        if (agreed) {
            std::uint64_t mask = 0;
            for (std::int64_t k = 0; k < 64 && k * bucket < columns; ++k) {
                const std::size_t to = static_cast<std::size_t>(std::min((k + 1) * bucket, columns));
                std::uint8_t both = 0;
                for (std::size_t x = static_cast<std::size_t>(k * bucket); x < to; ++x) both |= s.inC[x] & s.inB[x];
                if (both) mask |= bitOf(k);
            }
            // Marks accumulate over all comparisons: a bucket stays set once the screens agreed
            // there in this row.
            screenAgreedRows[static_cast<std::size_t>(r)] |= mask;
        }
        if (++nearRows == 255) addNear();
    }
    addNear();
    for (std::size_t x = 0; x < n; ++x) {
        // Columns without agreement in this comparison keep the limits found earlier.
        if (s.firstRow[x] < 0) continue;
        screenHighest[x] = std::min<std::int64_t>(screenHighest[x], s.firstRow[x]);
        screenLowest[x] = std::max<std::int64_t>(screenLowest[x], s.lastRow[x]);
    }
    // The rows both screens show: B's row r is C's row r + travel where the column moved with the
    // page. The same edge test, two rows apart in each screen.
    if (travel <= 0 || travel + 2 >= rows) return;
    // The byte counters are used again for the second pass. They are empty here because addNear
    // has just cleared them, along with nearRows.
    auto addShifted = [&] {
        for (std::size_t x = 0; x < n; ++x) {
            screenShiftedSeen[x] += s.seenNear[x];
            screenShiftedAgreed[x] += s.agreedNear[x];
        }
        std::memset(s.seenNear.data(), 0, n);
        std::memset(s.agreedNear.data(), 0, n);
        nearRows = 0;
    };
    for (std::int64_t r = 2; r + travel < rows; r += 2) {
        // With travel = 100, B's rows 2 and 0 are compared with C's rows 102 and 100. The loop
        // ends when C's row would leave the frame.
        const std::uint8_t *c = C.row(r + travel), *c2 = C.row(r + travel - 2), *b = B.row(r), *b2 = B.row(r - 2);
        if (std::memcmp(c, c2, n * 4) == 0 && std::memcmp(b, b2, n * 4) == 0) continue;
        px::differFlags(c, c2, columns, s.inC.data());
        px::differFlags(b, b2, columns, s.inB.data());
        countShiftedRow(n, s.inC.data(), s.inB.data(), s.seenNear.data(), s.agreedNear.data());
        if (++nearRows == 255) addShifted();
    }
    // Adds what remains since the last flush; otherwise up to 254 rows would be lost.
    addShifted();
}

} // namespace quillora::scrolling
