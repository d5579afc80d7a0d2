// The seam path.
#include "quillora/scrolling/SeamPath.h"

#include "Pixels.h"

#include <cstring>
#include <unordered_map>

namespace quillora::scrolling::SeamPath {

namespace {
// Two pixels disagree when they are not bit-identical and differ by more than 12.
inline bool disagree(std::uint32_t a, std::uint32_t b) { return a != b && px::diff(a, b) > 12; }
} // namespace

// Finds a seam that may change height from one 8-pixel column group to the next. Candidate rows
// lie 4 pixels apart; each cell of that grid gets a cost, and a left-to-right search picks the
// cheapest path. Above the path the result shows the previous frame shifted by t, below it the new
// frame. No value is returned when the frames cannot be compared or already agree around the
// middle.
std::optional<Seam> find(const CaptureFrame& newFrame, const FrameRef& previous, std::int64_t t, std::int64_t minimumMovement,
                         const std::vector<Range>& excluded) {
    const std::int64_t W = newFrame.width, H = newFrame.height;
    // 1. Guards.
    if (previous.width != W || previous.height != H || t < 1) return std::nullopt;
    const std::int64_t overlap = H - t;
    if (overlap < 9) return std::nullopt;
    // 2.
    std::int64_t lo = minimumMovement - t;
    // Keeps the seam at or below minimumMovement when measured in the previous frame's rows. With
    // H = 1000, t = 200 and a minimum of 300, overlap is 800, lo is 100 and u becomes 175.
    if (lo < 0) lo = 0;
    else if (lo >= overlap - 4) return std::nullopt;
    const std::int64_t u = (overlap - lo) / 4;
    if (u < 1) return std::nullopt;
    // Rounds up so that a narrow last group still counts: W = 1204 gives 151 groups, the last one
    // 4 pixels wide. Later loops therefore clip a group's end to W.
    const std::int64_t groups = (W + 7) / 8;
    auto row = [lo](std::int64_t v) { return lo + 4 * v; };
    const FrameRef fresh(newFrame);
    auto N = [&](std::int64_t y, std::int64_t x) { return px::at(fresh.row(y), x); };
    auto P = [&](std::int64_t y, std::int64_t x) { return px::at(previous.row(y), x); };

    // 3. Usable groups.
    std::vector<bool> usable(static_cast<std::size_t>(groups), true);
    for (const Range& r : excluded) {
        if (r.lower == r.upper || r.lower >= W || r.upper <= r.lower) continue;
        // A group touched by an excluded range drops out whole: columns 10 up to 17 remove groups
        // 1 and 2, that is columns 8 to 23. Its raw cost stays 0, so the path can cross it at any
        // height.
        const std::int64_t g0 = std::max<std::int64_t>(0, r.lower / 8), g1 = std::min((r.upper - 1) / 8, groups - 1);
        for (std::int64_t g = g0; g <= g1; ++g) usable[static_cast<std::size_t>(g)] = false;
    }

    // 5. Raw cost (computed first; the gate of step 4 reads it).
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(u * groups), 0);
    for (std::int64_t v = 0; v < u; ++v)
        for (std::int64_t g = 0; g < groups; ++g) {
            if (!usable[static_cast<std::size_t>(g)]) continue;
            const std::int64_t end = std::min(8 * g + 8, W);
            int count = 0;
            // Samples two rows and up to four columns per cell, so a count is at most 8. The last
            // candidate row is at most overlap - 4, which keeps y + t inside the previous frame.
            for (std::int64_t y = row(v); y <= row(v) + 2; y += 2)
                for (std::int64_t x = 8 * g; x < end && x <= 8 * g + 6; x += 2)
                    if (disagree(N(y, x), P(y + t, x))) ++count;
            raw[static_cast<std::size_t>(v * groups + g)] = static_cast<std::uint8_t>(count);
        }

    // 4. Agreement gate around the middle.
    const std::int64_t m = overlap / 2 - lo;
    // Looks about 16 pixels to either side of the middle: with overlap 800 and lo 0, m is 400 and
    // cells 96 to 104 are read. The clamps keep the window valid when lo lies below the middle and
    // m is negative.
    const std::int64_t first = std::min(std::max<std::int64_t>(0, (m - 16) / 4), u - 1);
    const std::int64_t last = std::min(std::max(first, (m + 16) / 4), u - 1);
    std::int64_t disagreeing = 0;
    for (std::int64_t v = first; v <= last; ++v)
        for (std::int64_t g = 0; g < groups; ++g)
            if (usable[static_cast<std::size_t>(g)] && raw[static_cast<std::size_t>(v * groups + g)] > 0) ++disagreeing;
    if (disagreeing < 3) return std::nullopt;

    // The search works on a copy because blocking and preferences change the costs, while the
    // final tear test needs the untouched counts.
    std::vector<double> cost(raw.begin(), raw.end());

    // 6. Dominant colour.
    std::uint32_t dominant = 0;
    {
        std::unordered_map<std::uint32_t, std::int64_t> counts;
        std::int64_t best = 0;
        for (std::int64_t y = lo; y < overlap; y += 2)
            for (std::int64_t x = 0; x < W; x += 16) {
                // Counts a sparse sample of exact pixel values. On a tie, the colour that reached
                // the count first stays.
                const std::int64_t c = ++counts[N(y, x)];
                if (c > best) {
                    best = c;
                    dominant = N(y, x);
                }
            }
    }

    // 7. Blocking above screen-fixed elements.
    std::vector<std::int64_t> fixedPerGroup(static_cast<std::size_t>(groups));
    for (std::int64_t y = lo; y < overlap / 2; ++y) {
        std::fill(fixedPerGroup.begin(), fixedPerGroup.end(), 0);
        std::int64_t total = 0;
        for (std::int64_t x = 0; x < W - 1; x += 2) {
            const std::int64_t g = x / 8;
            if (!usable[static_cast<std::size_t>(g)]) continue;
            const std::uint32_t n = N(y, x), p = P(y, x);
            // Keeps pixels that match at the same screen position but not at the scrolled one. The
            // next test also asks for an edge in both frames or a colour unlike the dominant one,
            // because plain background would seem to stand still too.
            if (disagree(n, p) || !disagree(n, P(y + t, x))) continue;
            if (!((disagree(n, N(y, x + 1)) && disagree(p, P(y, x + 1))) || disagree(n, dominant))) continue;
            ++fixedPerGroup[static_cast<std::size_t>(g)];
            ++total;
        }
        // Each sample stands for two columns, so W = 1200 needs six hits in a row of pixels.
        if (2.0 * static_cast<double>(total) >= 0.01 * static_cast<double>(W)) {
            // Bars the cells from the top down to the one holding y; y = lo + 13 bars cells 0 to
            // 3. The seam must then pass below the element in the groups it touches. The price is
            // high but finite, so a path still exists if a whole group is barred.
            const std::int64_t barredTo = std::min((y - lo) / 4, u - 1);
            for (std::int64_t g = 0; g < groups; ++g)
                if (fixedPerGroup[static_cast<std::size_t>(g)] > 0)
                    for (std::int64_t v = 0; v <= barredTo; ++v) cost[static_cast<std::size_t>(v * groups + g)] = 1000;
        }
    }

    // 8. Content preference.
    for (std::int64_t v = 0; v < u; ++v)
        for (std::int64_t g = 0; g < groups; ++g) {
            double& c = cost[static_cast<std::size_t>(v * groups + g)];
            // Among cells without disagreement, background is preferred to content. Half a point
            // stays below the cost of one disagreeing sample.
            if (usable[static_cast<std::size_t>(g)] && c == 0 && disagree(N(row(v), 8 * g), dominant)) c = 0.5;
        }

    // 9. Path search.
    const std::int64_t T = m < 0 ? 0 : m / 4;
    // Pulls the path towards the middle, three times harder from below than from above: ten cells
    // above T cost 0.01, ten cells below cost 0.03.
    auto penalty = [T](std::int64_t v) { return v <= T ? 0.001 * static_cast<double>(T - v) : 0.003 * static_cast<double>(v - T); };
    auto C = [&](std::int64_t v, std::int64_t g) { return cost[static_cast<std::size_t>(v * groups + g)]; };
    std::vector<double> best(static_cast<std::size_t>(u)), next(static_cast<std::size_t>(u));
    std::vector<std::uint16_t> from(static_cast<std::size_t>(u * groups));
    std::vector<std::int64_t> fromNow(static_cast<std::size_t>(u));
    for (std::int64_t v = 0; v < u; ++v) best[static_cast<std::size_t>(v)] = C(v, 0) + penalty(v);
    for (std::int64_t g = 1; g < groups; ++g) {
        for (std::int64_t v = 0; v < u; ++v) {
            // Starts with paths that stay on the same row. The penalty is charged once per group,
            // for the row on which the path enters it; vertical moves inside the group do not add
            // it again.
            next[static_cast<std::size_t>(v)] = best[static_cast<std::size_t>(v)] + C(v, g) + penalty(v);
            fromNow[static_cast<std::size_t>(v)] = v;
        }
        if (u >= 2) {
            // One sweep down and one up cover vertical moves of any length. Each step costs 0.01
            // plus the cell entered, so crossing a barred cell is expensive. fromNow carries along
            // the row the path had in the group before.
            for (std::int64_t v = 0; v <= u - 2; ++v) {
                const double candidate = next[static_cast<std::size_t>(v)] + 0.01 + C(v + 1, g);
                if (candidate < next[static_cast<std::size_t>(v + 1)]) {
                    next[static_cast<std::size_t>(v + 1)] = candidate;
                    fromNow[static_cast<std::size_t>(v + 1)] = fromNow[static_cast<std::size_t>(v)];
                }
            }
            for (std::int64_t v = u - 2; v >= 0; --v) {
                const double candidate = next[static_cast<std::size_t>(v + 1)] + 0.01 + C(v, g);
                if (candidate < next[static_cast<std::size_t>(v)]) {
                    next[static_cast<std::size_t>(v)] = candidate;
                    fromNow[static_cast<std::size_t>(v)] = fromNow[static_cast<std::size_t>(v + 1)];
                }
            }
        }
        // Row indices are stored in 16 bits, so u must not exceed 65536.
        for (std::int64_t v = 0; v < u; ++v) from[static_cast<std::size_t>(v * groups + g)] = static_cast<std::uint16_t>(fromNow[static_cast<std::size_t>(v)]);
        best.swap(next);
    }
    std::int64_t end = 0;
    for (std::int64_t v = 1; v < u; ++v)
        if (best[static_cast<std::size_t>(v)] < best[static_cast<std::size_t>(end)]) end = v;
    std::vector<std::int64_t> seamRow(static_cast<std::size_t>(groups));
    std::int64_t rawCost = 0;
    // Follows the stored rows back from the cheapest end. Group 0 has no predecessor, so its
    // entries in from are not read.
    for (std::int64_t g = groups - 1, v = end; g >= 0; --g) {
        seamRow[static_cast<std::size_t>(g)] = row(v);
        rawCost += raw[static_cast<std::size_t>(v * groups + g)];
        if (g > 0) v = from[static_cast<std::size_t>(v * groups + g)];
    }

    // 10-11.
    const std::int64_t skip = *std::min_element(seamRow.begin(), seamRow.end());
    const std::int64_t lowest = *std::max_element(seamRow.begin(), seamRow.end());
    Seam seam;
    seam.skip = skip;
    seam.lowest = lowest;
    // Sixteen equals two groups whose eight samples all disagree. Only the cell where the path
    // leaves each group is counted, not the cells crossed on the way.
    seam.tore = rawCost >= 16;
    // A level seam needs no mixing and returns the new frame as it is. Otherwise a copy is
    // patched: between skip and a group's own seam row, its pixels come from the previous frame, t
    // rows further down.
    if (skip < lowest) {
        std::vector<std::uint8_t> bytes = newFrame.pixels.copy();
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::int64_t x0 = 8 * g, x1 = std::min(8 * g + 8, W);
            for (std::int64_t y = skip; y < seamRow[static_cast<std::size_t>(g)]; ++y)
                std::memcpy(bytes.data() + (y * W + x0) * 4, previous.row(y + t) + x0 * 4, static_cast<std::size_t>((x1 - x0) * 4));
        }
        seam.frame = CaptureFrame{W, H, SharedBytes(std::move(bytes)), newFrame.colorSpace};
    } else {
        seam.frame = newFrame;
    }
    return seam;
}

} // namespace quillora::scrolling::SeamPath
