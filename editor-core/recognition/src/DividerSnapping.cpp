/*
 * Snaps a nearly straight, nearly axis-aligned stroke to a divider line running from edge to edge
 * of one target rectangle. Each update recomputes the placement and stores it with the last point,
 * and the stored placement then favours the same target on the next call. The final step confirms
 * the stored placement against the finished stroke instead of choosing afresh, so it yields
 * nothing unless an update has found a target.
 */
#include "quillora/recognition/DividerSnapping.h"

#include <algorithm>
#include <cmath>

namespace quillora::recognition {

using editor::Point;

std::optional<DividerPlacement> DividerSnapSession::update(const std::vector<Point>& points) {
    // The previous preview_ is still in place while the candidates are computed, which is what
    // gives the current target its wider allowance.
    preview_ = candidatePlacements(points);
    lastPoint_ = points.empty() ? std::nullopt : std::optional<Point>(points.back());
    return preview_;
}

std::optional<DividerPlacement> DividerSnapSession::candidatePlacements(const std::vector<Point>& p) const {
    const size_t n = p.size();
    if (n < 3) return std::nullopt;
    const Point first = p.front(), last = p.back();
    const double dx = last.x - first.x, dy = last.y - first.y;
    bool horizontal;
    // The ratio limits the tilt to about 3 degrees: a stroke 200 long may drift by less than 10.48
    // across.
    if (std::abs(dy) < std::abs(dx) * 0.0524)
        horizontal = true;
    else if (std::abs(dx) < std::abs(dy) * 0.0524)
        horizontal = false;
    else
        return std::nullopt;
    const double span = horizontal ? std::abs(dx) : std::abs(dy);
    if (!(span >= 60 * scale_)) return std::nullopt;

    // Long strokes are thinned: 1000 points give a stride of 7. The loop stops before the last
    // point, which is then added once, so the true end always counts.
    const size_t stride = n > 128 ? (n - 1) / 128 : 1;
    std::vector<Point> samples;
    for (size_t i = 0; i < n - 1; i += stride) samples.push_back(p[i]);
    samples.push_back(last);
    auto across = [horizontal](Point q) { return horizontal ? q.y : q.x; };
    auto along = [horizontal](Point q) { return horizontal ? q.x : q.y; };
    double mean = 0;
    for (const Point& s : samples) mean += across(s);
    mean /= samples.size();
    double sumSq = 0, maxDeviation = 0, path = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double deviation = std::abs(across(samples[i]) - mean);
        sumSq += deviation * deviation;
        maxDeviation = std::max(maxDeviation, deviation);
        if (i > 0) path += editor::distance(samples[i - 1], samples[i]);
    }
    const double rms = std::sqrt(sumSq / samples.size()), chord = std::hypot(dx, dy);
    // With a span of 200 and scale 1 the limits are 3 for the rms and 8 for the largest deviation.
    // The path limit rejects strokes that double back along the line, which deviation alone would
    // miss.
    if (!(rms <= std::min(span * 0.015, 5 * scale_) && maxDeviation <= std::min(span * 0.04, 10 * scale_) &&
          path <= chord * 1.12))
        return std::nullopt;

    struct Scored {
        DividerPlacement placement;
        double score;
    };
    std::vector<Scored> candidates;
    const bool forwards = horizontal ? dx > 0 : dy > 0;
    for (const DividerTarget& target : targets_) {
        const editor::Rect& r = target.rect;
        const double extent = horizontal ? r.width() : r.height();
        if (!(extent >= 60 * scale_)) continue;
        const double alongMin = horizontal ? r.minX() : r.minY(), alongMax = horizontal ? r.maxX() : r.maxY();
        const double acrossMin = horizontal ? r.minY() : r.minX(), acrossSize = horizontal ? r.height() : r.width();
        const double margin = std::min(acrossSize * 0.1, 20 * scale_);
        if (!(acrossMin + margin < mean && mean < acrossMin + acrossSize - margin)) continue;
        const double startEdge = forwards ? alongMin : alongMax, endEdge = forwards ? alongMax : alongMin;
        const double startDistance = std::abs(along(first) - startEdge), endDistance = std::abs(along(last) - endEdge);
        const double tolerance = std::min(extent * 0.12, (touch_ ? 40.0 : 14.0) * scale_);
        // The target already previewed gets 35% more room, so small movements at the limit don't
        // make the preview flicker.
        const double allowance = (preview_ && preview_->targetID == target.id) ? tolerance * 1.35 : tolerance;
        if (!(startDistance <= allowance && endDistance <= allowance)) continue;
        DividerPlacement placement{target.id,
                                   horizontal ? Point{startEdge, mean} : Point{mean, startEdge},
                                   horizontal ? Point{endEdge, mean} : Point{mean, endEdge}};
        candidates.push_back({placement, (startDistance + endDistance) / tolerance});
    }
    // A previewed target that still qualifies wins even over a better score.
    if (preview_) {
        for (const Scored& c : candidates)
            if (c.placement.targetID == preview_->targetID) return c.placement;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Scored& a, const Scored& b) { return a.score < b.score; });
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates[0].placement;
    // Scores of 0.4 and 0.6 are too close to call and give no placement; 0.4 and 0.8 give the
    // first.
    if (candidates[1].score - candidates[0].score >= 0.35) return candidates[0].placement;
    return std::nullopt;
}

std::optional<DividerPlacement> DividerSnapSession::finalPlacement(const std::vector<Point>& points) const {
    if (!preview_ || !lastPoint_ || points.empty()) return std::nullopt;
    if (editor::distance(points.back(), *lastPoint_) > (touch_ ? 10.0 : 6.0) * scale_) return std::nullopt;
    auto now = candidatePlacements(points);
    // Returns the stored preview, not the new result, so the line doesn't shift at the end.
    if (now && now->targetID == preview_->targetID) return preview_;
    return std::nullopt;
}

} // namespace quillora::recognition
