#include "quillora/recordingcore/ZoomGestures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::recordingcore {

ZoomGestureController::ZoomGestureController(ZoomPoint cursor, double playhead, double shortEdge, double duration,
                                             std::vector<ZoomSegment> all)
    : cursor_(cursor), playhead_(playhead), shortEdge_(shortEdge), duration_(duration), segments_(std::move(all)) {
    editing_ = ZoomSegment::active(playhead_, segments_);
    if (editing_) {
        baseScale_ = editing_->scale;
        baseFocus_ = focusOrigin_ = {editing_->focusX, editing_->focusY};
    } else {
        baseScale_ = 1;
        baseFocus_ = {0.5, 0.5};
        focusOrigin_ = cursor_;
    }
}

ZoomState ZoomGestureController::currentState() const {
    // The source's short edge in whole pixels (a NaN or negative edge allows no zoom).
    const int edge = std::isfinite(shortEdge_) ? int(std::lround(std::clamp(shortEdge_, 0.0, 1e9))) : 0;
    // The source's resolution limits how far a gesture magnifies, never what a segment already
    // shows: a passage saved above that limit (a recording of few pixels, a segment written
    // elsewhere) keeps its scale while it is panned or zoomed out, instead of dropping to the
    // limit (at 1 the picture cannot move and the segment would be saved unzoomed).
    const double cap = std::max(ZoomCapResolver::cap(edge), std::isfinite(baseScale_) ? baseScale_ : 1.0);
    const double scale = std::max(1.0, std::min(baseScale_ * scaleMultiplier, cap));
    const double fx = std::clamp(focusOrigin_.x + panDelta.x, 0.0, 1.0);
    const double fy = std::clamp(focusOrigin_.y + panDelta.y, 0.0, 1.0);
    return ZoomState::clamped(scale, fx, fy);
}

std::optional<ZoomGestureController::Commit> ZoomGestureController::commit() const {
    if (std::abs(panDelta.x) <= 1e-4 && std::abs(panDelta.y) <= 1e-4 && std::abs(scaleMultiplier - 1) <= 0.005)
        return std::nullopt;
    const ZoomState s = currentState();
    if (!editing_ && s.scale <= 1.005) return std::nullopt;
    const double moved = std::hypot(s.focusX - baseFocus_.x, s.focusY - baseFocus_.y);
    const double ramp = std::clamp(std::max(moved, std::abs(s.scale - baseScale_) * 0.25) * 0.45 + 0.7, 0.7, 1.4);
    ZoomSegment out;
    if (editing_) {
        out = *editing_;
    } else {
        const double t = playhead_;
        double previousEnd = 0, nextStart = duration_;
        for (const auto& g : segments_) {
            if (g.endSeconds <= t) previousEnd = std::max(previousEnd, g.endSeconds);
            if (g.startSeconds >= t) nextStart = std::min(nextStart, g.startSeconds);
        }
        const double start = std::max(previousEnd, t - ramp);
        const double end = std::min({t + 3, nextStart, duration_});
        if (end - start < ZoomSegment::minimumSpan) return std::nullopt;
        out.id = QUuid::createUuid();
        out.startSeconds = start;
        out.endSeconds = end;
    }
    out.scale = s.scale;
    out.focusX = s.focusX;
    out.focusY = s.focusY;
    out.rampDuration = ramp;
    return Commit{out, {}};
}

namespace {
// The end of the latest other segment ending at or before `t` (0 without one) and the start of the
// earliest other segment starting at or after `u` (the duration without one).
std::pair<double, double> neighbours(const ZoomSegment& segment, const std::vector<ZoomSegment>& all, double duration) {
    double lower = 0, upper = duration;
    for (const auto& g : all) {
        if (g.id == segment.id) continue;
        if (g.endSeconds <= segment.startSeconds) lower = std::max(lower, g.endSeconds);
        if (g.startSeconds >= segment.endSeconds) upper = std::min(upper, g.startSeconds);
    }
    return {lower, upper};
}
} // namespace

ZoomSegment ZoomSegmentMover::move(const ZoomSegment& segment, const std::vector<ZoomSegment>& all, double proposed,
                                   double duration) {
    const auto [lower, upperEnd] = neighbours(segment, all, duration);
    const double length = segment.endSeconds - segment.startSeconds;
    const double upper = std::max(upperEnd - length, lower);
    ZoomSegment out = segment;
    out.startSeconds = std::max(lower, std::min(proposed, upper));
    out.endSeconds = out.startSeconds + length;
    return out;
}

ZoomSegmentResizer::Result ZoomSegmentResizer::resize(const ZoomSegment& segment, Edge edge,
                                                      const std::vector<ZoomSegment>& all, double proposed, double duration) {
    const auto [lower, upper] = neighbours(segment, all, duration);
    ZoomSegment out = segment;
    if (edge == Edge::end)
        out.endSeconds = std::max(segment.startSeconds + ZoomSegment::minimumSpan, std::min(proposed, upper));
    else
        out.startSeconds = std::max(std::min(proposed, segment.endSeconds - ZoomSegment::minimumSpan), lower);
    return {out, {}};
}

} // namespace quillora::recordingcore
