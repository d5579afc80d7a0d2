/*
 * Cuts tall images into overlapping slices, maps boxes found in a slice back to the image,
 * reconciles two readings of the same text and groups the resulting lines into blocks.
 * groupLinesIntoBlocks runs the grouping as a fixed sequence: map to view space, join row
 * fragments, group, even out short lines, separate neighbours. Its steps pass lines by index, so
 * each one after the joining must keep their number and order. isSameRow and rowsOfRects decide
 * throughout what counts as one row. Nothing here keeps state between calls.
 */
#include "quillora/highlight/TextLines.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quillora::highlight {

namespace {
// Sorts indices rather than items so that callers can refer back to their input; equal keys keep
// the input order.
std::vector<size_t> indicesSortedBy(size_t count, auto key) {
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    return order;
}

bool overlapsHorizontally(const Rect& a, const Rect& b) { return a.maxX() > b.minX() && b.maxX() > a.minX(); }

Rect unionOf(const Rect& a, const Rect& b) { return a.united(b); }
} // namespace

TextLine TextLine::merged(const TextLine& other) const {
    std::vector<Span> all = words;
    all.insert(all.end(), other.words.begin(), other.words.end());
    std::stable_sort(all.begin(), all.end(), [](const Span& a, const Span& b) { return a.lower < b.lower; });
    std::vector<Span> kept;
    for (const Span& w : all) {
        double mid = (w.lower + w.upper) / 2;
        // Drops a word that both fragments contain: after 0 to 10, a span from 2 to 6 has its
        // midpoint at 4 and goes, while 8 to 20 with its midpoint at 14 stays, overlap and all.
        if (!kept.empty() && kept.back().contains(mid)) continue;
        kept.push_back(w);
    }
    return TextLine(unionOf(bounds, other.bounds), unionOf(groupingBounds, other.groupingBounds), kept);
}

TextBlock::TextBlock(std::vector<TextLine> ls) : lines(std::move(ls)) {
    if (lines.empty()) {
        bounds = Rect();
        return;
    }
    // The bounds are computed only here. Code that later changes the public lines must update them
    // itself.
    bounds = Rect::null();
    for (const TextLine& l : lines) bounds = bounds.united(l.bounds);
}

// Each box must hold the other's vertical centre strictly inside it. A box from 0 to 100 and one
// from 0 to 20 are therefore not in one row, as 50 lies outside the smaller. The relation is
// symmetric but not transitive, and a box without height is in no row, not even its own.
bool isSameRow(const Rect& a, const Rect& b) {
    return a.minY() < b.midY() && b.midY() < a.maxY() && b.minY() < a.midY() && a.midY() < b.maxY();
}

// Splits the rects into rows, top to bottom, each sorted by left edge. A rect joins a row when it
// matches any member, so a slightly slanted row can chain together although its ends would not
// match directly. Every index lands in exactly one row and no row is empty, which lets callers
// read row[0] unchecked.
std::vector<std::vector<size_t>> rowsOfRects(const std::vector<Rect>& rects) {
    if (rects.empty()) return {};
    double tolerance = 0;
    for (const Rect& r : rects) tolerance = std::max(tolerance, std::abs(r.height()));
    tolerance /= 2;
    auto order = indicesSortedBy(rects.size(), [&](size_t i) { return rects[i].midY(); });
    std::vector<std::vector<size_t>> rows;
    std::vector<size_t> placed, rowOf(rects.size(), 0);
    for (size_t current : order) {
        std::optional<size_t> match;
        for (size_t k = placed.size(); k-- > 0;) {
            size_t other = placed[k];
            // Rects in one row have centres less than half the tallest height apart. As placed is
            // ordered by centre, everything further back is out of reach too and the search can
            // stop.
            if (rects[other].midY() < rects[current].midY() - tolerance) break;
            // If members of several rows match, the row created last wins.
            if (isSameRow(rects[other], rects[current]) && (!match || rowOf[other] > *match)) match = rowOf[other];
        }
        if (match) {
            rows[*match].push_back(current);
            rowOf[current] = *match;
        } else {
            rowOf[current] = rows.size();
            rows.push_back({current});
        }
        placed.push_back(current);
    }
    for (auto& row : rows)
        std::stable_sort(row.begin(), row.end(), [&](size_t a, size_t b) { return rects[a].minX() < rects[b].minX(); });
    return rows;
}

// Returns one slice for the whole image unless it is tall for its width. Slices are 0.75 of the
// width high but at least 640; narrow images are sliced above a height of 1024, wider ones once
// the height exceeds 1.6 slices. An image without area gives none.
std::vector<DetectionSlice> detectionSlices(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    double S = std::round(width * 0.75);
    const double H = height;
    bool slicing = false;
    if (S <= 640 && height > 1024) {
        S = 640;
        slicing = true;
    } else if (S > 640 && S * 1.6 < H) {
        slicing = true;
    }
    if (!slicing) return {{Rect(0, 0, width, height), {0, H}}};
    // Neighbouring slices overlap by V, and each gives up half of the overlap. For 800 by 2000, S
    // is 640 and V 320: the first slice covers rows 0 to 640 and keeps 0 to 480, the second covers
    // 320 to 960 and keeps 480 to 800. The kept ranges thus meet without gap or overlap. S always
    // exceeds V, so top advances and the loop ends.
    const double V = std::max(std::round(S * 0.25), 320.0), half = V / 2;
    std::vector<DetectionSlice> slices;
    double top = 0;
    while (true) {
        double bottom = std::min(top + S, H);
        bool last = bottom >= H;
        slices.push_back({Rect(0, top, width, bottom - top), {top == 0 ? 0 : top + half, last ? H : bottom - half}});
        if (last) break;
        top = bottom - V;
    }
    return slices;
}

std::optional<Rect> visionBoxToImageRect(const DetectionSlice& slice, int imageWidth, int imageHeight, const Rect& box) {
    if (imageWidth <= 0 || imageHeight <= 0) return std::nullopt;
    const Rect& s = slice.rect;
    // The box counts y upwards from the slice's bottom, so its upper edge is 1 - maxY from the
    // top. In a slice over rows 320 to 960, a box with y from 0.5 to 0.6 starts at row 576 and has
    // its centre at 608.
    double top = s.minY() + (1 - box.maxY()) * s.height();
    double centre = top + box.height() * s.height() * 0.5;
    // The half-open test gives a centre lying exactly on a boundary to the lower slice alone; a
    // closed one would report the line twice.
    if (!(slice.keeps.lower <= centre && centre < slice.keeps.upper)) return std::nullopt;
    return Rect((s.minX() + box.minX() * s.width()) / imageWidth, top / imageHeight, box.width() * s.width() / imageWidth,
                box.height() * s.height() / imageHeight);
}

// The same vertical flip as in visionBoxToImageRect, but into any rect and without the ownership
// test.
Rect visionBoxToRect(const Rect& box, const Rect& rect) {
    return Rect(rect.minX() + box.minX() * rect.width(), rect.minY() + (1 - box.minY() - box.height()) * rect.height(),
                box.width() * rect.width(), box.height() * rect.height());
}

// Combines two readings: accurate decides which lines exist and how wide they are, while fast
// supplies tighter rows and word spans where it covers enough of a line. Parts of fast lines that
// accurate missed are appended at the end, so the result is not in reading order. If accurate is
// empty the result is empty too, whatever fast holds.
std::vector<TextLine> mergeReadPasses(const std::vector<TextLine>& fast, const std::vector<TextLine>& accurate) {
    if (fast.empty() || accurate.empty()) return accurate;
    std::vector<std::vector<size_t>> assigned(accurate.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        const Rect& a = fast[i].bounds;
        Point centre = a.center();
        std::optional<size_t> nearest;
        for (size_t k = 0; k < accurate.size(); ++k) {
            const Rect& b = accurate[k].bounds;
            if (!b.contains(centre)) continue;
            if (!nearest || std::abs(b.midY() - a.midY()) < std::abs(accurate[*nearest].bounds.midY() - a.midY()))
                nearest = k;
        }
        for (size_t k = 0; k < accurate.size(); ++k) {
            const Rect& b = accurate[k].bounds;
            // A fast line goes to the accurate line nearest in height among those holding its
            // centre. It also goes to each accurate line whose centre it holds but which does not
            // hold its own, so one long fast line can serve several shorter accurate ones.
            if ((nearest && *nearest == k) || (!b.contains(centre) && a.contains(b.center()))) assigned[k].push_back(i);
        }
    }
    std::vector<TextLine> out;
    for (size_t k = 0; k < accurate.size(); ++k) {
        const auto& list = assigned[k];
        const Rect& b = accurate[k].bounds;
        if (list.empty()) {
            out.push_back(accurate[k]);
            continue;
        }
        size_t n = list[0];
        for (size_t j : list)
            if (std::abs(fast[j].bounds.midY() - b.midY()) < std::abs(fast[n].bounds.midY() - b.midY())) n = j;
        const Rect& an = fast[n].bounds;
        std::vector<size_t> T;
        for (size_t j : list) {
            const Rect& aj = fast[j].bounds;
            double overlap = std::min(aj.maxY(), an.maxY()) - std::max(aj.minY(), an.minY());
            // Only fast lines level with the closest one are used. Without this, a fragment from
            // the row above or below would stretch the new box over two rows.
            if (overlap >= std::min(aj.height(), an.height()) / 2) T.push_back(j);
        }
        bool replaced = false;
        if (!T.empty()) {
            double top = INFINITY, bottom = -INFINITY, widths = 0;
            for (size_t j : T) {
                top = std::min(top, fast[j].bounds.minY());
                bottom = std::max(bottom, fast[j].bounds.maxY());
                widths += fast[j].bounds.width();
            }
            // The fast lines must add up to at least half the accurate width; a small fragment is
            // not enough to set the height of the whole line.
            if (top < bottom && widths >= b.width() / 2) {
                std::vector<Span> words;
                for (size_t j : T)
                    for (const Span& w : fast[j].words) {
                        double mid = (w.lower + w.upper) / 2;
                        if (b.minX() <= mid && mid <= b.maxX()) words.push_back(w);
                    }
                std::stable_sort(words.begin(), words.end(), [](const Span& x, const Span& y) { return x.lower < y.lower; });
                if (words.empty()) words = accurate[k].words;
                // Only the height comes from the fast lines. The untouched accurate box is kept as
                // groupingBounds.
                out.emplace_back(Rect(b.minX(), top, b.width(), bottom - top), b, words);
                replaced = true;
            }
        }
        if (!replaced) out.push_back(accurate[k]);
    }
    for (const TextLine& line : fast) {
        const Rect& a = line.bounds;
        std::vector<Span> overlaps;
        for (const TextLine& acc : accurate) {
            const Rect& b = acc.bounds;
            if (b.minY() < a.midY() && a.midY() < b.maxY() && b.maxX() > a.minX() && b.minX() < a.maxX())
                overlaps.push_back({std::max(a.minX(), b.minX()), std::min(a.maxX(), b.maxX())});
        }
        std::stable_sort(overlaps.begin(), overlaps.end(), [](const Span& x, const Span& y) { return x.lower < y.lower; });
        std::vector<Span> gaps;
        // Sweeps from left to right over the covered stretches and collects what lies between
        // them. A fast line from 0 to 100 with an accurate one over 20 to 60 leaves 0 to 20 and 60
        // to 100. The max stops overlapping or nested stretches from moving x back.
        double x = a.minX();
        for (const Span& o : overlaps) {
            if (x < o.lower) gaps.push_back({x, o.lower});
            x = std::max(x, o.upper);
        }
        if (x < a.maxX()) gaps.push_back({x, a.maxX()});
        for (const Span& gap : gaps) {
            // Gaps no wider than the line is high are ignored: at a height of 20 only the second
            // gap of that example survives.
            if (!(gap.upper - gap.lower > a.height())) continue;
            std::vector<Span> words;
            for (const Span& w : line.words)
                if (gap.contains((w.lower + w.upper) / 2)) words.push_back(w);
            double start, end;
            if (!words.empty()) {
                // The first and last word set the new box, which relies on line.words being in
                // ascending order. A line without any words may use the bare gap, but only at one
                // of its ends; a gap in its middle may be mere spacing between two accurate lines.
                start = words.front().lower;
                end = words.back().upper;
            } else if (line.words.empty() && (gap.lower == a.minX() || gap.upper == a.maxX())) {
                start = gap.lower;
                end = gap.upper;
            } else {
                continue;
            }
            out.emplace_back(Rect(start, a.minY(), end - start, a.height()), std::nullopt, words);
        }
    }
    return out;
}

std::vector<TextLine> mergeReadPassRects(const std::vector<Rect>& fast, const std::vector<Rect>& accurate) {
    std::vector<TextLine> f, a;
    for (const Rect& r : fast) f.emplace_back(r);
    for (const Rect& r : accurate) a.emplace_back(r);
    return mergeReadPasses(f, a);
}

// Not a strict weak ordering, because isSameRow is not transitive. It must not be passed to
// std::sort, whose behaviour would then be undefined.
bool readingOrderPrecedes(const TextLine& a, const TextLine& b) {
    if (isSameRow(a.bounds, b.bounds)) return a.bounds.minX() < b.bounds.minX();
    return a.bounds.midY() < b.bounds.midY();
}

// Tells whether the closest row above or below has a box running across the whole gap between left
// and right. Text that crosses there suggests a wide space inside a line rather than a border
// between columns. With no candidate on that side the answer is false.
bool isBridged(BridgeDirection direction, const std::vector<Rect>& boxes, const Rect& left, const Rect& right) {
    const double mid = (left.midY() + right.midY()) / 2;
    std::vector<Rect> candidates;
    for (const Rect& x : boxes) {
        if (!(x.maxX() > left.minX() && x.minX() < right.maxX())) continue;
        if (isSameRow(x, left) || isSameRow(x, right)) continue;
        if (direction == BridgeDirection::above ? x.midY() < mid : x.midY() > mid) candidates.push_back(x);
    }
    if (candidates.empty()) return false;
    // Starts with the candidate closest to the pair, then accepts any box in that row, since the
    // closest one may cover only part of the gap.
    Rect c = candidates[0];
    for (const Rect& x : candidates)
        if (direction == BridgeDirection::above ? x.midY() > c.midY() : x.midY() < c.midY()) c = x;
    for (const Rect& x : candidates)
        if (isSameRow(x, c) && x.minX() <= left.maxX() && x.maxX() >= right.minX()) return true;
    return false;
}

std::vector<TextLine> mergeRowFragments(const std::vector<TextLine>& lines) {
    std::vector<Rect> boxes;
    for (const TextLine& l : lines) boxes.push_back(l.bounds);
    std::vector<TextLine> out;
    for (const auto& row : rowsOfRects(boxes)) {
        TextLine current = lines[row[0]];
        // The box reaching furthest right so far, not the union. Gaps are measured from it, so a
        // short fragment nested in a longer one cannot make the next gap look wider than it is.
        Rect reference = current.bounds;
        for (size_t k = 1; k < row.size(); ++k) {
            const TextLine& next = lines[row[k]];
            double gap = next.bounds.minX() - reference.maxX();
            // Joins across a gap up to the taller height: two boxes 20 high join at 20, while at
            // 30 they need crossing text both above and below. Overlapping fragments have a
            // negative gap and always join.
            bool join = gap <= std::max(reference.height(), next.bounds.height()) ||
                        (isBridged(BridgeDirection::above, boxes, reference, next.bounds) &&
                         isBridged(BridgeDirection::below, boxes, reference, next.bounds));
            if (join) {
                current = current.merged(next);
            } else {
                out.push_back(current);
                current = next;
            }
            if (reference.maxX() < next.bounds.maxX()) reference = next.bounds;
        }
        out.push_back(current);
    }
    // Stable insertion by the reading-order predicate (well defined for any predicate).
    std::vector<TextLine> sorted;
    for (TextLine& line : out) {
        size_t pos = sorted.size();
        while (pos > 0 && readingOrderPrecedes(line, sorted[pos - 1])) --pos;
        sorted.insert(sorted.begin() + pos, std::move(line));
    }
    return sorted;
}

// Shrinks lines around their own centres until vertical neighbours are gap apart. Lines from 0 to
// 24 and 20 to 44 have centres 12 and 32 and meet at 22; with a gap of 6 the limits are 19 and 25,
// giving 5 to 19 and 25 to 39. Neighbours are read from the input, so the order of processing does
// not matter.
std::vector<TextLine> separateLines(const std::vector<TextLine>& lines, double gap) {
    if (lines.size() < 2) return lines;
    auto order = indicesSortedBy(lines.size(), [&](size_t i) { return lines[i].bounds.midY(); });
    std::vector<TextLine> out = lines;
    for (size_t pos = 0; pos < order.size(); ++pos) {
        const Rect& c = lines[order[pos]].bounds;
        std::optional<Rect> prev, next;
        for (size_t k = pos; k-- > 0;) {
            const Rect& o = lines[order[k]].bounds;
            if (overlapsHorizontally(o, c) && o.midY() < c.midY()) {
                prev = o;
                break;
            }
        }
        for (size_t k = pos + 1; k < order.size(); ++k) {
            const Rect& o = lines[order[k]].bounds;
            if (overlapsHorizontally(o, c) && o.midY() > c.midY()) {
                next = o;
                break;
            }
        }
        double top = prev ? std::max(c.minY(), (prev->midY() + c.midY()) / 2 + gap / 2) : c.minY();
        double bottom = next ? std::min(c.maxY(), (c.midY() + next->midY()) / 2 - gap / 2) : c.maxY();
        // The smaller side counts for both, which keeps the centre in place. A line left without
        // height stays as it was; any other is rebuilt from its box alone and loses its words.
        double half = std::min(c.midY() - top, bottom - c.midY());
        if (c.midY() - half < c.midY() + half)
            out[order[pos]] = TextLine(Rect(c.minX(), c.midY() - half, c.width(), 2 * half));
    }
    return out;
}

std::vector<std::vector<size_t>> groupIntoBlocks(const std::vector<TextLine>& lines, double factor) {
    auto order = indicesSortedBy(lines.size(), [&](size_t i) { return lines[i].bounds.minY(); });
    std::vector<std::vector<size_t>> groups;
    for (size_t i : order) {
        const Rect& a = lines[i].bounds;
        bool joined = false;
        for (auto& group : groups) {
            for (size_t m : group) {
                const Rect& b = lines[m].bounds;
                double vgap = std::max({0.0, a.minY() - b.maxY(), b.minY() - a.maxY()});
                if (a.maxX() > b.minX() && a.minX() < b.maxX() && vgap <= factor * std::max(a.height(), b.height())) {
                    group.push_back(i);
                    joined = true;
                    // Leaving at once is required: push_back may have invalidated the iterators of
                    // the loop over this group.
                    break;
                }
            }
            if (joined) break;
        }
        if (!joined) groups.push_back({i});
    }
    return groups;
}

// Gives low boxes the full height of their block's lines where they fit the regular line spacing.
// Groups of one or two lines are left alone, having too little to measure by. Changed lines lose
// their words.
std::vector<TextLine> normalizeShortLines(const std::vector<TextLine>& lines,
                                          const std::vector<std::vector<size_t>>& groups) {
    std::vector<TextLine> out = lines;
    for (const auto& group : groups) {
        if (group.size() <= 2) continue;
        std::vector<size_t> order = group;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return lines[a].bounds.midY() < lines[b].bounds.midY(); });
        const size_t n = order.size();
        auto height = [&](size_t i) { return lines[i].bounds.height(); };
        std::vector<double> heights;
        for (size_t i : order) heights.push_back(height(i));
        std::vector<double> descending = heights;
        std::stable_sort(descending.begin(), descending.end(), std::greater<>());
        // At least a third of the lines, rounded up, and never fewer than two must agree on a
        // height within 8 percent. For 20, 20, 19 and 14 two are needed; 20 is tried first and
        // matches three.
        const size_t needed = std::max<size_t>(2, (n + 2) / 3);
        std::optional<double> dominant;
        for (double h : descending) {
            size_t count = 0;
            for (double other : heights)
                if (std::abs(other - h) <= 0.08 * h) ++count;
            if (count >= needed) {
                dominant = h;
                break;
            }
        }
        if (!dominant || !(*dominant > 0)) continue;
        const double h = *dominant;
        std::vector<double> pitches;
        for (size_t k = 1; k < n; ++k) {
            const Rect& a = lines[order[k - 1]].bounds;
            const Rect& b = lines[order[k]].bounds;
            if (!overlapsHorizontally(a, b)) continue;
            double pitch = b.midY() - a.midY();
            if (pitch > 0.5 * h) pitches.push_back(pitch);
        }
        if (pitches.empty()) continue;
        std::sort(pitches.begin(), pitches.end());
        // The median spacing, so that a single paragraph break does not distort it; for an even
        // count it is the upper of the two middle values.
        const double p = pitches[pitches.size() / 2];
        std::vector<size_t> normal;
        for (size_t i : order)
            if (std::abs(height(i) - h) <= 0.08 * h) normal.push_back(i);
        for (size_t z : order) {
            const Rect& Z = lines[z].bounds;
            if (!(0.55 * h <= Z.height() && Z.height() < 0.92 * h)) continue;
            std::optional<size_t> K;
            for (size_t k : normal) {
                const Rect& cand = lines[k].bounds;
                if (!overlapsHorizontally(cand, Z)) continue;
                if (!K || std::abs(cand.midY() - Z.midY()) < std::abs(lines[*K].bounds.midY() - Z.midY())) K = k;
            }
            if (!K) continue;
            const Rect& kb = lines[*K].bounds;
            // Counts the line steps from the nearest line of normal height. With h = 20, p = 30, a
            // normal line at 0 to 20 and a low one at 34 to 48, 31 / 30 rounds to 1 and the slot
            // starts at 30. The low line fills it from 0.2 to 0.9, within the limits, and becomes
            // 30 to 50.
            double steps = std::round((Z.midY() - kb.midY()) / p);
            if (!(std::abs(steps) >= 1 && std::abs(steps) <= 3)) continue;
            double slotTop = kb.minY() + p * steps;
            double top = (Z.minY() - slotTop) / kb.height(), bottom = (Z.maxY() - slotTop) / kb.height();
            if (-0.12 <= top && top <= 0.32 && 0.66 <= bottom && bottom <= 1.12)
                out[z] = TextLine(Rect(Z.minX(), slotTop, Z.width(), kb.height()));
        }
    }
    return out;
}

// Maps normalized lines into rect and returns finished blocks, or none if rect has no area. The
// groups come from the merged lines and stay valid to the end because the later steps keep the
// order of P.
std::vector<TextBlock> groupLinesIntoBlocks(const std::vector<TextLine>& lines, const Rect& rect) {
    if (!(rect.width() > 0 && rect.height() > 0)) return {};
    auto map = [&](const Rect& b) {
        return Rect(rect.minX() + b.minX() * rect.width(), rect.minY() + b.minY() * rect.height(),
                    b.width() * rect.width(), b.height() * rect.height());
    };
    std::vector<TextLine> mapped;
    for (const TextLine& l : lines) {
        std::vector<Span> words;
        for (const Span& w : l.words)
            words.push_back({rect.minX() + w.lower * rect.width(), rect.minX() + w.upper * rect.width()});
        mapped.emplace_back(map(l.bounds), map(l.groupingBounds), words);
    }
    std::vector<TextLine> P = mergeRowFragments(mapped);
    std::vector<TextLine> bare;
    for (const TextLine& l : P) bare.emplace_back(l.bounds);
    std::vector<TextLine> S = separateLines(bare, 6);
    std::vector<TextLine> G;
    for (size_t i = 0; i < P.size(); ++i) G.emplace_back(P[i].bounds.united(S[i].bounds));
    auto groups = groupIntoBlocks(G, 1.0);
    // Needs the groups, as height and spacing are measured per block. The separation follows
    // because the raised boxes may come too close to their neighbours again.
    std::vector<TextLine> V = normalizeShortLines(P, groups);
    std::vector<TextLine> F = separateLines(V, 6);
    std::vector<TextBlock> blocks;
    for (const auto& group : groups) {
        std::vector<TextLine> blockLines;
        // The words come from P, since the steps that produced F do not carry them along.
        for (size_t j : group) blockLines.emplace_back(F[j].bounds, F[j].bounds, P[j].words);
        blocks.emplace_back(std::move(blockLines));
    }
    return blocks;
}

std::vector<TextBlock> groupRectsIntoBlocks(const std::vector<Rect>& rects, const Rect& rect) {
    std::vector<TextLine> lines;
    for (const Rect& r : rects) lines.emplace_back(r);
    return groupLinesIntoBlocks(lines, rect);
}

// Groups the lines as they are, without joining, evening out or separating them, so they keep
// their words and groupingBounds.
std::vector<TextBlock> blocksFromGroups(const std::vector<TextLine>& lines, double factor) {
    std::vector<TextBlock> blocks;
    for (const auto& group : groupIntoBlocks(lines, factor)) {
        std::vector<TextLine> members;
        for (size_t i : group) members.push_back(lines[i]);
        blocks.emplace_back(std::move(members));
    }
    return blocks;
}

} // namespace quillora::highlight
