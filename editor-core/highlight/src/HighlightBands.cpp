/*
 * Turns a pointer stroke over lines of text into highlight rectangles and supplies the geometry
 * for drawing them. bandsForStroke is the centre: it derives text columns from the lines around
 * the stroke, limits the stroke to the columns it touches, finds the line nearest the end point,
 * then snaps the first and last rows to words and takes the rows between them whole.
 * separateBandsForDrawing trims bands that would crowd each other vertically. The functions share
 * no state, and y grows downwards; lines, points and bands passed together must be in the same
 * space.
 */
#include "quillora/highlight/HighlightBands.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quillora::highlight {

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
double horizontalDistance(double x, const Rect& b) { return std::max({0.0, b.minX() - x, x - b.maxX()}); }
double verticalDistance(double y, const Rect& b) { return std::max({0.0, b.minY() - y, y - b.maxY()}); }
bool within(const Rect& b, const Span& range) { return range.contains(b.minX()) && range.contains(b.maxX()); }
} // namespace

std::optional<TextLine> textLineUnderPoint(const std::vector<TextBlock>& blocks, Point point, double s) {
    std::optional<TextLine> best;
    double bestDistance = inf, bestOffset = inf;
    for (const TextBlock& block : blocks) {
        const Rect& b = block.bounds;
        // The margins equal the largest reach a line can have below; smaller ones would skip
        // blocks whose lines are still within reach.
        Rect grown(b.minX() - 24 * s, b.minY() - 12 * s, b.width() + 48 * s, b.height() + 24 * s);
        if (!grown.contains(point)) continue;
        for (const TextLine& line : block.lines) {
            const Rect& box = line.bounds;
            double h = box.height();
            double dx = horizontalDistance(point.x, box), dy = verticalDistance(point.y, box);
            if (dx > std::max(10 * s, std::min(0.75 * h, 24 * s))) continue;
            if (dy > std::max(3 * s, std::min(0.5 * h, 12 * s))) continue;
            double distance = std::hypot(dx, dy), offset = std::abs(point.y - box.midY());
            if (distance < bestDistance || (distance == bestDistance && offset < bestOffset)) {
                best = line;
                bestDistance = distance;
                bestOffset = offset;
            }
        }
    }
    return best;
}

std::vector<Span> mergedSpans(const std::vector<Rect>& boxes) {
    std::vector<Rect> sorted = boxes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Rect& a, const Rect& b) { return a.minX() < b.minX(); });
    std::vector<Span> spans;
    for (const Rect& b : sorted) {
        // After the sort by left edge only the last span can meet the next box. Touching counts as
        // meeting, so 0 to 10, 10 to 20 and 30 to 40 give 0 to 20 and 30 to 40. The max keeps a
        // nested box from shrinking the span.
        if (!spans.empty() && b.minX() <= spans.back().upper)
            spans.back().upper = std::max(spans.back().upper, b.maxX());
        else
            spans.push_back({b.minX(), b.maxX()});
    }
    return spans;
}

std::vector<Span> textColumns(const std::vector<TextLine>& lines, double top, double bottom, const TextLine& start) {
    std::vector<Rect> boxes;
    for (const TextLine& l : lines)
        if (l.bounds.maxY() > top && l.bounds.minY() < bottom) boxes.push_back(l.bounds);
    // The start line is added even if it is absent from lines, so the result is never empty and
    // one span covers it.
    boxes.push_back(start.bounds);
    return mergedSpans(boxes);
}

Span strokeColumnRange(const std::vector<Span>& spans, const TextLine& start, double x) {
    const Rect& b = start.bounds;
    if (spans.empty()) return {b.minX(), b.maxX()};
    Span S{b.minX(), b.maxX()};
    for (const Span& s : spans)
        if (s.contains(b.midX())) {
            S = s;
            break;
        }
    // When x falls in the gap between two columns, E stays equal to S and the range does not grow.
    // Otherwise it runs between the outer edges of both spans, taking in the columns that lie
    // between them.
    Span E = S;
    for (const Span& s : spans)
        if (s.contains(x)) {
            E = s;
            break;
        }
    return {std::min(S.lower, E.lower), std::max(S.upper, E.upper)};
}

std::optional<NearestLine> lineNearestPoint(const std::vector<TextLine>& lines, Point point) {
    if (lines.empty()) return std::nullopt;
    std::vector<Rect> boxes;
    for (const TextLine& l : lines) boxes.push_back(l.bounds);
    auto rows = rowsOfRects(boxes);
    auto centre = [&](size_t r) {
        double sum = 0;
        for (size_t i : rows[r]) sum += boxes[i].midY();
        return sum / rows[r].size();
    };
    size_t chosen = rows.size() - 1;
    // One row gives way to the next halfway between their mean centres: rows centred at 10 and 40
    // change over at 25. A point past the last boundary keeps the last row.
    for (size_t r = 0; r + 1 < rows.size(); ++r)
        if (point.y < (centre(r) + centre(r + 1)) / 2) {
            chosen = r;
            break;
        }
    // Stays 0 unless the point is above the whole first row or below the whole last one;
    // bandsForStroke then ignores the pointer's x on the end line.
    int side = 0;
    if (chosen == 0) {
        double minY = inf;
        for (size_t i : rows[0]) minY = std::min(minY, boxes[i].minY());
        if (point.y < minY) side = -1;
    }
    if (chosen == rows.size() - 1) {
        double maxY = -inf;
        for (size_t i : rows[chosen]) maxY = std::max(maxY, boxes[i].maxY());
        if (point.y > maxY) side = 1;
    }
    size_t best = rows[chosen][0];
    for (size_t i : rows[chosen])
        if (horizontalDistance(point.x, boxes[i]) < horizontalDistance(point.x, boxes[best])) best = i;
    return NearestLine{lines[best], side};
}

std::optional<Rect> wordSnappedSegment(const TextLine& line, double a, double b) {
    const Rect& box = line.bounds;
    if (!(b > box.minX() && a < box.maxX())) return std::nullopt;
    double left = std::max(a, box.minX());
    if (a > box.minX() && !line.words.empty()) {
        left = box.maxX();
        for (const Span& w : line.words)
            if (w.upper > a) {
                left = std::max(w.lower, box.minX());
                break;
            }
    }
    double right = std::min(b, box.maxX());
    if (b < box.maxX() && !line.words.empty()) {
        right = box.minX();
        for (auto it = line.words.rbegin(); it != line.words.rend(); ++it)
            if (it->lower < b) {
                right = std::min(it->upper, box.maxX());
                break;
            }
    }
    if (!(right > left)) return std::nullopt;
    return Rect(left, box.minY(), right - left, box.height());
}

std::vector<Rect> bandsForStroke(const TextLine& start, const std::vector<TextLine>& lines, Point p0, Point p1) {
    const Rect& sb = start.bounds;
    // A first estimate of the columns, made from the rows between the start line and the pointer
    // because the end line is not known yet.
    auto spans = textColumns(lines, std::min(p1.y, sb.minY()), std::max(p1.y, sb.maxY()), start);
    Span range = strokeColumnRange(spans, start, p1.x);
    std::vector<TextLine> candidates;
    for (const TextLine& l : lines)
        if (within(l.bounds, range)) candidates.push_back(l);
    // Guarantees a line to end on even when no entry of lines fits the range.
    candidates.push_back(start);
    auto nearest = lineNearestPoint(candidates, p1);
    if (!nearest) return {};
    const TextLine& end = nearest->line;

    auto byMinX = [](std::vector<const TextLine*> v) {
        std::stable_sort(v.begin(), v.end(), [](auto a, auto b) { return a->bounds.minX() < b->bounds.minX(); });
        return v;
    };
    std::vector<Rect> bands;
    // Within one row the stroke is a plain x interval whatever its direction, and the column range
    // does not limit it: a fragment in another column is marked as soon as the interval reaches
    // it.
    if (isSameRow(end.bounds, sb)) {
        double x0 = std::min(p0.x, p1.x), x1 = std::max(p0.x, p1.x);
        if (x0 >= x1) return {};
        std::vector<const TextLine*> row;
        for (const TextLine& l : lines)
            if (isSameRow(l.bounds, sb)) row.push_back(&l);
        for (const TextLine* l : byMinX(row))
            if (x1 > l->bounds.minX() && x0 < l->bounds.maxX())
                if (auto seg = wordSnappedSegment(*l, x0, x1)) bands.push_back(*seg);
        return bands;
    }

    // The columns are worked out again for the rows between the two lines, since the pointer
    // itself may lie far above or below the end line.
    auto spans2 = textColumns(lines, std::min(sb.minY(), end.bounds.minY()), std::max(sb.maxY(), end.bounds.maxY()), start);
    Span range2 = strokeColumnRange(spans2, start, p1.x);
    const bool startIsUpper = sb.midY() < end.bounds.midY();
    const TextLine& upper = startIsUpper ? start : end;
    const TextLine& lower = startIsUpper ? end : start;
    // The upper row is marked from its x to the right, the lower row from the left up to its x. A
    // pointer beyond the first or last row gets an infinite x, so the end line is taken whole.
    double endX = nearest->side == -1 ? -inf : nearest->side == 1 ? inf : p1.x;
    double upperX = startIsUpper ? p0.x : endX, lowerX = startIsUpper ? endX : p0.x;
    for (const TextLine& l : lines) {
        if (!within(l.bounds, range2)) continue;
        if (isSameRow(l.bounds, upper.bounds)) {
            if (auto seg = wordSnappedSegment(l, upperX, inf)) bands.push_back(*seg);
        } else if (isSameRow(l.bounds, lower.bounds)) {
            if (auto seg = wordSnappedSegment(l, -inf, lowerX)) bands.push_back(*seg);
        } else if (upper.bounds.midY() < l.bounds.midY() && l.bounds.midY() < lower.bounds.midY()) {
            bands.push_back(l.bounds);
        }
    }
    std::vector<Rect> out;
    for (const auto& row : rowsOfRects(bands)) {
        std::optional<Rect> current;
        for (size_t i : row) {
            const Rect& band = bands[i];
            if (current) {
                // Bands of one row are united only if a single column span holds both outer edges;
                // otherwise the gap between two columns would be painted too.
                bool oneSpan = false;
                for (const Span& s : spans2)
                    if (s.contains(current->minX()) && s.contains(band.maxX())) oneSpan = true;
                if (oneSpan) {
                    current = current->united(band);
                    continue;
                }
                out.push_back(*current);
            }
            current = band;
        }
        if (current) out.push_back(*current);
    }
    return out;
}

// Both x values are clamped to the box, so a segment wholly beside it comes back with width 0 at
// the nearer edge.
Rect lineSegmentRect(const Rect& box, Point p, Point q) {
    double left = std::max(box.minX(), std::min(std::min(p.x, q.x), box.maxX()));
    double right = std::max(box.minX(), std::min(std::max(p.x, q.x), box.maxX()));
    return Rect(left, box.minY(), right - left, box.height());
}

// Trims bands so that, once each is grown by padding, a gap remains between vertical neighbours.
// With centres at 10 and 30, padding 2 and gap 2, h is 3: the upper band ends at 17 and the lower
// starts at 23, which padding turns into 19 and 21. Bands are only ever cut, not extended, and
// those that merely touch sideways do not count as neighbours.
std::vector<Rect> separateBandsForDrawing(const std::vector<Rect>& bands, double padding, double gap) {
    if (bands.size() < 2) return bands;
    const double h = std::max(gap + 2 * padding, 0.0) / 2;
    std::vector<size_t> order(bands.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (bands[a].midY() != bands[b].midY()) return bands[a].midY() < bands[b].midY();
        return bands[a].minX() < bands[b].minX();
    });
    auto overlap = [](const Rect& a, const Rect& b) { return std::max(a.minX(), b.minX()) < std::min(a.maxX(), b.maxX()); };
    std::vector<Rect> out = bands;
    for (size_t k = 0; k < order.size(); ++k) {
        const Rect& c = bands[order[k]];
        double top = -inf, bottom = inf;
        for (size_t j = k; j-- > 0;)
            if (overlap(bands[order[j]], c)) {
                top = (bands[order[j]].midY() + c.midY()) / 2 + h;
                break;
            }
        for (size_t j = k + 1; j < order.size(); ++j)
            if (overlap(bands[order[j]], c)) {
                bottom = (c.midY() + bands[order[j]].midY()) / 2 - h;
                break;
            }
        double newTop = std::isfinite(top) ? std::max(top, c.minY()) : c.minY();
        double newBottom = std::isfinite(bottom) ? std::min(bottom, c.maxY()) : c.maxY();
        // A band that the cuts would leave without height keeps its original rect.
        if (newTop < newBottom) out[order[k]] = Rect(c.minX(), newTop, c.width(), newBottom - newTop);
    }
    return out;
}

// Surrounds the box with four strips that do not overlap: the top and bottom ones include the
// corners, the side ones are only as high as the box. A box 40 high gets 32 at the sides and 18
// above and below. Strips without area, such as those from a zero padding, are dropped.
std::vector<Rect> backgroundSampleRects(const Rect& box, std::optional<double> paddingX, std::optional<double> paddingY) {
    double px = paddingX ? *paddingX : std::max(0.8 * box.height(), 16.0);
    double py = paddingY ? *paddingY : std::max(0.45 * box.height(), 6.0);
    std::vector<Rect> strips = {
        Rect(box.minX() - px, box.minY() - py, box.width() + 2 * px, py),
        Rect(box.minX() - px, box.maxY(), box.width() + 2 * px, py),
        Rect(box.minX() - px, box.minY(), px, box.height()),
        Rect(box.maxX(), box.minY(), px, box.height()),
    };
    std::vector<Rect> out;
    for (const Rect& r : strips)
        if (r.width() > 0 && r.height() > 0) out.push_back(r);
    return out;
}

std::optional<TextBlock> blockContaining(const std::vector<TextBlock>& blocks, Point point) {
    for (const TextBlock& b : blocks)
        if (b.bounds.contains(point)) return b;
    return std::nullopt;
}

// The band is level even if the points are not: (0, 10) and (50, 20) with t = 6 cover y from 12 to
// 18.
Rect bandBetweenPoints(Point a, Point b, double t) {
    return Rect(std::min(a.x, b.x), (a.y + b.y) / 2 - t / 2, std::abs(b.x - a.x), t);
}

} // namespace quillora::highlight
