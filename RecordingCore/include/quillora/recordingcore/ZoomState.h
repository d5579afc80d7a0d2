#pragma once
// The zoom at one instant of a recording, worked out from its zoom edits. The viewer's live preview
// and every exported frame use the same evaluation, so what the user previews is what the movie shows.
#include "quillora/recordingcore/ZoomSegment.h"

#include <QSizeF>
#include <QTransform>

#include <vector>

namespace quillora::recordingcore {

struct ZoomState {
    static constexpr double defaultRampDuration = ZoomSegment::defaultRampDuration;
    static constexpr double maximumRampDuration = 1.4;
    static constexpr double rampOutFraction = 0.8;

    double scale = 1;
    double focusX = 0.5; // fraction of the width from the left edge
    double focusY = 0.5; // fraction of the height from the bottom edge

    bool operator==(const ZoomState&) const = default;

    static ZoomState identity() { return {}; }
    // The focus held so that the 1/scale window never leaves the frame; unchanged for a scale that
    // is not positive or not a number.
    static ZoomState clamped(double scale, double focusX, double focusY);
    // The ease-in-out timing curve of a ramp (control points (0.42, 0) and (0.2, 1)).
    static double easeProgress(double x);
    // A point on the zoom path from `from` to `to`: the visible width changes geometrically and one
    // frame point stays put, so the move reads as a single zoom about that point.
    static ZoomState interpolate(const ZoomState& from, const ZoomState& to, double t);
    // The zoom of `segments` at `t` seconds of the source timeline, ramps included.
    static ZoomState evaluate(const std::vector<ZoomSegment>& segments, double t);
};

// The frame zoom of the export renderer, in coordinates with the origin at the bottom-left corner.
struct RecordingZoom {
    static ZoomState zoomState(const std::vector<ZoomSegment>& segments, double t) {
        return ZoomState::evaluate(segments, t);
    }
    // Moves the focus point to the centre of a frame of `frameSize` and magnifies about it:
    // translate by (-focusX*W, -focusY*H), scale by `scale`, translate by (W/2, H/2). Nothing is cut.
    static QTransform zoomTransform(const ZoomState& state, QSizeF frameSize);
};

} // namespace quillora::recordingcore
