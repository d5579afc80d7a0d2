// The column history of a join checked against a plain per-pixel walk of the same rules, on frames
// with fixed bars, a fixed panel, a changing spot, colour steps on both sides of the 12/13
// threshold, stray alpha and bucket widths that do not divide the frame width evenly.
#include "TestFrames.h"

#include "quillora/scrolling/FixedColumns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

namespace {

// Sums the differences of the three low bytes only; the top byte, alpha, is left out, so two
// pixels that differ in alpha alone have distance 0.
int distance(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift : {0, 8, 16}) d += std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255));
    return d;
}
// The threshold is exclusive: red 100 against 112 gives 12 and counts as the same colour, 100
// against 113 gives 13 and counts as apart.
bool apart(std::uint32_t a, std::uint32_t b) { return distance(a, b) > 12; }
// Shifting a 64-bit value by 64 or more, or by a negative amount, is undefined, so a bucket
// outside 0 to 63 gives an empty mask instead.
std::uint64_t bit(std::int64_t k) { return k >= 0 && k < 64 ? std::uint64_t(1) << k : 0; }

// The history a join leaves, walked one column and one pixel at a time.
struct Walked {
    std::int64_t bucket = 1;
    // One colour per column, picked at the first join and kept for all later ones.
    std::vector<std::uint32_t> background;
    std::vector<std::int64_t> pinnedPairs, movingPairs, checkedChanges, followedChanges;
    std::vector<bool> plain;
    // One mask per document row, with a bit for each bucket of columns.
    std::vector<std::uint64_t> movingRows;
    // 64 cells per document row, at 64 * row + bucket, so successive joins add to the same cells
    // where their frames overlap.
    std::vector<std::uint8_t> livelyCounts;
    // Also 64 cells per row, but these rows are counted from the top of the frame, so the size
    // depends on H alone and stays the same from join to join.
    std::vector<std::uint16_t> fixedLively, standingCounts, lowerEdgeCounts;
    std::vector<FixedColumns::StandingPair> standingByPair;

    // Takes the bucket width and the column count from the object under test, so both sides group
    // columns alike and only the counting is compared.
    explicit Walked(const FixedColumns& fresh) : bucket(fresh.bucket) {
        const std::size_t W = fresh.plain.size();
        pinnedPairs.assign(W, 0);
        movingPairs.assign(W, 0);
        checkedChanges.assign(W, 0);
        followedChanges.assign(W, 0);
        plain.assign(W, true);
    }

    // `t` is how far the page moved up between A and B: what A shows in row r + t should be in row
    // r of B. `top` is added to a frame row to get its document row.
    void join(const CaptureFrame& A, const CaptureFrame& B, std::int64_t t, std::int64_t top) {
        const std::int64_t W = A.width, H = A.height;
        auto a = [&](std::int64_t x, std::int64_t y) { return pixelAt(A, x, y); };
        auto b = [&](std::int64_t x, std::int64_t y) { return pixelAt(B, x, y); };
        if (standingCounts.empty()) {
            standingCounts.assign(static_cast<std::size_t>(64 * H), 0);
            lowerEdgeCounts.assign(static_cast<std::size_t>(64 * H), 0);
            fixedLively.assign(static_cast<std::size_t>(64 * H), 0);
        }
        // Grows but never shrinks, because cells from earlier joins must survive. With top 7 and H
        // 60 there are 67 document rows, and a later join at top 14 extends them to 74.
        livelyCounts.resize(std::max(livelyCounts.size(), static_cast<std::size_t>(64 * (top + H))), 0);
        movingRows.resize(std::max(movingRows.size(), static_cast<std::size_t>(top + H)), 0);
        if (background.empty())
            for (std::int64_t x = 0; x < W; ++x) {
                std::map<std::uint32_t, int> seen;
                // Samples every second row, or row 0 alone when H is 1 or 2. Values are counted
                // whole, alpha included and without the colour tolerance.
                for (std::int64_t y = 0; y < H; y += (H <= 2 ? H : 2)) ++seen[a(x, y)];
                std::uint32_t best = 0;
                int most = 0;
                for (auto [value, count] : seen)
                    if (count > most) most = count, best = value;
                // On a tie the smallest value wins, because the map is walked in rising order and
                // only a strictly larger count replaces the best so far.
                background.push_back(best);
            }
        // Per-cell results of this join alone; they are needed again below, once all columns of a
        // bucket have been added up.
        std::vector<std::uint64_t> standingMask(static_cast<std::size_t>(H), 0);
        std::vector<std::int64_t> standingCell(static_cast<std::size_t>(64 * H), 0), followedCell(standingCell);
        std::vector<bool> moving(static_cast<std::size_t>(W), false);
        for (std::int64_t x = 0; x < W; ++x) {
            const std::int64_t k = x / bucket;
            std::int64_t edges = 0, tested = 0, followed = 0, standing = 0;
            for (std::int64_t r = 0; r < H; ++r) {
                // Row 0 is compared with itself, so it never counts as an edge.
                const bool edge = apart(a(x, r), a(x, std::max<std::int64_t>(r - 1, 0)));
                edges += edge;
                // A pixel that changed in place is tested only if row r + t still lies in the
                // frame. An unchanged pixel counts as standing only when it is an edge, since a
                // flat area looks the same whether it moves or not.
                if (apart(a(x, r), b(x, r))) {
                    if (r + t < H) {
                        ++tested;
                        if (!apart(b(x, r), a(x, r + t))) ++followed, ++followedCell[static_cast<std::size_t>(64 * r + k)];
                    }
                } else if (edge) {
                    ++standing;
                    ++standingCell[static_cast<std::size_t>(64 * r + k)];
                    // The mask is stricter than the cell count: the edge pixel must also differ
                    // from its column's background, so the row where marks end and the background
                    // resumes is left out.
                    if (apart(a(x, r), background[static_cast<std::size_t>(x)])) standingMask[static_cast<std::size_t>(r)] |= bit(k);
                }
            }
            const std::size_t i = static_cast<std::size_t>(x);
            // Needs at least 8 followed pixels and 80 % of those tested: 8 of 10 passes (80 >=
            // 80), 8 of 11 does not (80 < 88).
            moving[i] = tested >= 1 && followed > 7 && 10 * followed >= 8 * tested;
            movingPairs[i] += moving[i];
            // Pinned takes 6 standing edges and at most a fifth of the tested changes following
            // the page: 2 of 10 still passes, 3 of 10 does not. With no more than one tested
            // change, none may follow.
            if (standing >= 6 && ((tested > 1 && tested >= 5 * followed) || (tested <= 1 && followed == 0))) pinnedPairs[i] += 1;
            checkedChanges[i] += tested;
            followedChanges[i] += followed;
            // Never set back to true: a single frame A with 12 edges in this column settles it for
            // all later joins.
            if (edges > 11) plain[i] = false;
        }
        // A separate pass, because whether a column moves is known only after all its rows were
        // counted. With t >= H the loop does not run at all.
        for (std::int64_t r = 0; r + t < H; ++r)
            for (std::int64_t x = 0; x < W; ++x)
                if (moving[static_cast<std::size_t>(x)] && apart(a(x, r), b(x, r)) && !apart(b(x, r), a(x, r + t)))
                    movingRows[static_cast<std::size_t>(top + r)] |= bit(x / bucket);
        for (std::int64_t r = 0; r + t < H; ++r)
            for (std::int64_t k = 0; k < 64 && k * bucket < W; ++k)
                for (std::int64_t x = k * bucket; x < std::min((k + 1) * bucket, W); x += 2)
                    if (apart(b(x, r), a(x, r + t)) && apart(b(x, r), a(x, r))) {
                        // Reached when the pixel in B matches neither A in place nor A moved by t.
                        // The break below limits this to one count per bucket, row and join,
                        // however many columns changed.
                        ++fixedLively[static_cast<std::size_t>(64 * r + k)];
                        std::uint8_t& c = livelyCounts[static_cast<std::size_t>(64 * (top + r) + k)];
                        // Stops at 255 rather than wrapping to 0; `c + 1` is computed as an int,
                        // so the sum itself cannot overflow.
                        c = static_cast<std::uint8_t>(std::min(255, c + 1));
                        break;
                    }
        // The last row has no row below it and gets no count. Columns are sampled at even x across
        // the whole frame, unlike the loop above, which restarts at each bucket: with buckets of
        // 3, bucket 1 is sampled at columns 3 and 5 there but only at column 4 here.
        for (std::int64_t r = 0; r + 1 < H; ++r) {
            std::uint64_t mask = 0;
            for (std::int64_t x = 0; x < W; x += 2)
                if (apart(a(x, r), a(x, r + 1)) && !apart(a(x, r), b(x, r)) && apart(a(x, r), background[static_cast<std::size_t>(x)]))
                    mask |= bit(x / bucket);
            // Going through the mask adds at most one per bucket and row, even when several
            // sampled columns have the edge.
            for (int k = 0; k < 64; ++k)
                if (mask & bit(k)) ++lowerEdgeCounts[static_cast<std::size_t>(64 * r + k)];
        }
        FixedColumns::StandingPair pair{top, std::vector<std::uint16_t>(64, 0), std::vector<std::uint16_t>(64, 0)};
        for (std::int64_t r = 0; r < H; ++r)
            for (int k = 0; k < 64; ++k) {
                if (!(standingMask[static_cast<std::size_t>(r)] & bit(k))) continue;
                const std::size_t cell = static_cast<std::size_t>(64 * r + k);
                ++standingCounts[cell];
                // The per-join record leaves out rows whose row r + t is past the frame, and rows
                // where followed changes reach half the standing edges: 3 followed against 7
                // standing counts (6 < 7), 3 against 6 does not. `standingCounts` above has no
                // such condition.
                if (r + t < H && 2 * followedCell[cell] < standingCell[cell]) {
                    ++pair.rows[static_cast<std::size_t>(k)];
                    // Rows are visited in rising order, so the last write is the largest row
                    // number. It stays 0 when no row counted, which only `rows` being 0 tells
                    // apart from row 0.
                    pair.lowest[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(r);
                }
            }
        // Added for every join, even an empty one, so the index in this list is the number of the
        // join.
        standingByPair.push_back(std::move(pair));
    }

    // Kept per column. Highest and lowest are places on the screen, so highest is the smallest row
    // number.
    std::vector<std::int64_t> screenSeen, screenAgreed, screenHighest, screenLowest, screenShiftedSeen, screenShiftedAgreed;
    std::vector<std::uint64_t> screenAgreedRows;
    // Edges two rows apart in both screens C and B, in place and with B's rows over C's rows
    // `travel` further down.
    void compareScreens(const CaptureFrame& C, const CaptureFrame& B, std::int64_t travel) {
        const std::int64_t W = B.width, H = B.height;
        // Sized by the first call only; later calls must pass screens of the same size.
        if (screenSeen.empty()) {
            screenSeen.assign(static_cast<std::size_t>(W), 0);
            screenAgreed.assign(static_cast<std::size_t>(W), 0);
            screenShiftedSeen.assign(static_cast<std::size_t>(W), 0);
            screenShiftedAgreed.assign(static_cast<std::size_t>(W), 0);
            screenLowest.assign(static_cast<std::size_t>(W), 0);
            // Starts at H, and the lowest at 0, so that the first agreeing row replaces both; a
            // column without agreement keeps H and 0.
            screenHighest.assign(static_cast<std::size_t>(W), H);
            screenAgreedRows.assign(static_cast<std::size_t>(H), 0);
        }
        for (std::int64_t r = 2; r < H; r += 2)
            for (std::int64_t x = 0; x < W; ++x) {
                const bool inC = apart(pixelAt(C, x, r), pixelAt(C, x, r - 2)), inB = apart(pixelAt(B, x, r), pixelAt(B, x, r - 2));
                const std::size_t i = static_cast<std::size_t>(x);
                screenSeen[i] += inC || inB;
                if (!(inC && inB)) continue;
                ++screenAgreed[i];
                screenHighest[i] = std::min(screenHighest[i], r);
                screenLowest[i] = std::max(screenLowest[i], r);
                screenAgreedRows[static_cast<std::size_t>(r)] |= bit(x / bucket);
            }
        // Without travel the shifted comparison would only repeat the one in place, so its counts
        // are left as they are.
        if (travel <= 0) return;
        for (std::int64_t r = 2; r + travel < H; r += 2)
            for (std::int64_t x = 0; x < W; ++x) {
                const bool inC = apart(pixelAt(C, x, r + travel), pixelAt(C, x, r + travel - 2));
                const bool inB = apart(pixelAt(B, x, r), pixelAt(B, x, r - 2));
                screenShiftedSeen[static_cast<std::size_t>(x)] += inC || inB;
                screenShiftedAgreed[static_cast<std::size_t>(x)] += inC && inB;
            }
    }
};

// A page scrolled by `offset` under a fixed top bar, a fixed left panel with lines of text-like
// marks, a spot that changes with `frame`, and colour steps of 12 and 13 between neighbouring rows.
CaptureFrame screen(std::int64_t W, std::int64_t H, std::int64_t offset, std::int64_t frame) {
    // The order of the tests below matters: the bar covers the top of the panel, and both use y
    // without `offset`, so they stand still while the rest moves.
    const std::int64_t bar = H / 8, panel = W / 5;
    return makeFrame(W, H, [=](std::int64_t x, std::int64_t y) -> std::uint32_t {
        // Alpha depends on the place on the screen, not on the page, so a scrolled pixel generally
        // arrives with another alpha and matches only if alpha is ignored.
        const auto alpha = static_cast<std::uint8_t>(noise(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), 7) & 255);
        if (y < bar) return rgb(30, 30, static_cast<std::uint8_t>(x % 11 == 0 ? 200 : 40), alpha);
        // Columns with x % 3 == 0 stay flat; the others have an edge into and out of the dark row
        // every 5 rows, which gives them standing edges.
        if (x < panel) return (y % 5 == 0 && x % 3 != 0) ? rgb(20, 20, 20) : rgb(240, 240, 240);
        // The last 5 columns in 3 rows. Red moves by 60 per frame, well over the threshold, and
        // reaches 240 at frame 4; frame 5 would wrap in the byte.
        if (x > W - 6 && y > H / 2 && y < H / 2 + 4) return rgb(static_cast<std::uint8_t>(60 * frame), 90, 90);
        const std::int64_t row = y + offset;
        // Page row 10 falls here and row 9 on the grey below, so red steps from 100 to 112 in
        // every fourth column (not an edge) and to 113 in the others (an edge).
        if (row % 7 == 3) return rgb(static_cast<std::uint8_t>(100 + (x % 4 == 0 ? 12 : 13)), 100, 100, alpha);
        if (row % 9 == 0) return rgb(100, 100, 100);
        return pagePixel(x, row / 3, 3) | 0xFF000000u;
    });
}

struct JoinCase {
    std::string name;
    std::int64_t width, height, travel;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class ColumnCounting : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ColumnCounting, MatchesThePixelWalk) {
    const JoinCase& c = GetParam();
    FixedColumns fc(c.width, 1.0);
    // Built before the first join, while `fc` holds only its bucket width and column count.
    Walked walked(fc);
    std::int64_t top = 0;
    CaptureFrame previous = screen(c.width, c.height, 0, 0);
    for (std::int64_t i = 1; i <= 4; ++i) {
        const CaptureFrame next = screen(c.width, c.height, i * c.travel, i);
        // Advanced before the join, so with a travel of 7 the four joins are at tops 7, 14, 21 and
        // 28, and both sides get the same value.
        top += c.travel;
        fc.noteJoin(previous, next, c.travel, top);
        walked.join(previous, next, c.travel, top);
        previous = next;
    }
    EXPECT_EQ(fc.background, walked.background);
    EXPECT_EQ(fc.pinnedPairs, walked.pinnedPairs);
    EXPECT_EQ(fc.movingPairs, walked.movingPairs);
    EXPECT_EQ(fc.checkedChanges, walked.checkedChanges);
    EXPECT_EQ(fc.followedChanges, walked.followedChanges);
    EXPECT_EQ(fc.plain, walked.plain);
    EXPECT_EQ(fc.movingRows, walked.movingRows);
    EXPECT_EQ(fc.livelyCounts, walked.livelyCounts);
    EXPECT_EQ(fc.fixedLively, walked.fixedLively);
    EXPECT_EQ(fc.standingCounts, walked.standingCounts);
    EXPECT_EQ(fc.lowerEdgeCounts, walked.lowerEdgeCounts);
    // Stops the test on a mismatch, since the loop below indexes both lists with one size.
    ASSERT_EQ(fc.standingByPair.size(), walked.standingByPair.size());
    for (std::size_t i = 0; i < walked.standingByPair.size(); ++i) {
        EXPECT_EQ(fc.standingByPair[i].top, walked.standingByPair[i].top);
        EXPECT_EQ(fc.standingByPair[i].rows, walked.standingByPair[i].rows) << "join " << i;
        EXPECT_EQ(fc.standingByPair[i].lowest, walked.standingByPair[i].lowest) << "join " << i;
    }
    // Screens compared three times (the counts add up): the first frame with the last, with itself,
    // and with the frame one travel on.
    const CaptureFrame firstScreen = screen(c.width, c.height, 0, 0);
    const CaptureFrame secondScreen = screen(c.width, c.height, c.travel, 1);
    // `previous` is by now the last frame, four travels down the page. The middle entry has travel
    // 0 and so adds to the in-place counts only.
    const std::pair<const CaptureFrame*, std::int64_t> others[] = {{&previous, 4 * c.travel}, {&firstScreen, 0}, {&secondScreen, c.travel}};
    for (const auto& [other, travel] : others) {
        fc.compareScreens(firstScreen, *other, travel);
        walked.compareScreens(firstScreen, *other, travel);
    }
    EXPECT_EQ(fc.screenSeen, walked.screenSeen);
    EXPECT_EQ(fc.screenAgreed, walked.screenAgreed);
    EXPECT_EQ(fc.screenHighest, walked.screenHighest);
    EXPECT_EQ(fc.screenLowest, walked.screenLowest);
    EXPECT_EQ(fc.screenAgreedRows, walked.screenAgreedRows);
    EXPECT_EQ(fc.screenShiftedSeen, walked.screenShiftedSeen);
    EXPECT_EQ(fc.screenShiftedAgreed, walked.screenShiftedAgreed);
    // The frames hold every kind of pixel the counters look for.
    auto any = [](const auto& v) { return std::any_of(v.begin(), v.end(), [](auto e) { return e != 0; }); };
    // Nothing can follow the page when it did not move, and no row r + travel exists when it moved
    // a whole frame or more, so these checks would fail there.
    if (c.travel > 0 && c.travel < c.height) {
        // 4 is the number of joins: at least one column must have moved in every one of them.
        EXPECT_GT(std::count(walked.movingPairs.begin(), walked.movingPairs.end(), 4), 0);
        EXPECT_TRUE(any(walked.movingRows));
        EXPECT_TRUE(any(walked.livelyCounts));
        EXPECT_TRUE(any(walked.standingByPair.back().rows));
        EXPECT_TRUE(any(walked.screenShiftedAgreed));
    }
    EXPECT_TRUE(any(walked.lowerEdgeCounts));
    EXPECT_TRUE(any(walked.screenAgreedRows));
    EXPECT_TRUE(any(walked.standingCounts));
    EXPECT_GT(std::count(walked.pinnedPairs.begin(), walked.pinnedPairs.end(), 4), 0);
}

// Row 2 equals row 1 in A and in B, so it holds nothing else to count; its lower edge (row 3 is
// brighter) is still counted, although row 1 above it changed.
TEST(ColumnCountingRows, ARowPassedOverKeepsItsLowerEdge) {
    // The sampled rows 0, 2 and 4 hold 10, 120 and 10, so the background is 10. Row 2 stands at
    // 120, apart from both the background and the 240 below it.
    const std::uint8_t greys[] = {10, 120, 120, 240, 10, 10};
    const CaptureFrame A = makeFrame(8, 6, [&](std::int64_t, std::int64_t y) { return rgb(greys[y], greys[y], greys[y]); });
    const CaptureFrame B = makeFrame(8, 6, [&](std::int64_t x, std::int64_t y) { return y == 1 ? rgb(250, 0, 0) : pixelAt(A, x, y); });
    FixedColumns fc(8, 1.0);
    Walked walked(fc);
    fc.noteJoin(A, B, 2, 0);
    walked.join(A, B, 2, 0);
    // Row 2, bucket 0. The expected count is checked on the walk first, so the comparison below
    // cannot pass with both sides missing it.
    EXPECT_EQ(walked.lowerEdgeCounts[64 * 2], 1);
    EXPECT_EQ(fc.lowerEdgeCounts, walked.lowerEdgeCounts);
}

// The travel of 31 in a 30-row frame leaves no overlap, the 620-row frame has row numbers that do
// not fit in a byte, and the travel of 0 leaves the page in place.
INSTANTIATE_TEST_SUITE_P(
    Widths, ColumnCounting,
    ::testing::Values(JoinCase{"narrow_37_wide", 37, 60, 7}, JoinCase{"buckets_of_3_columns", 130, 48, 9},
                      JoinCase{"buckets_of_21_columns", 1300, 40, 11}, JoinCase{"odd_width_and_long_travel", 517, 44, 17},
                      JoinCase{"travel_past_the_frame", 96, 30, 31},
                      JoinCase{"rows_past_255", 40, 620, 23}, JoinCase{"page_standing_still", 64, 80, 0}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

} // namespace
