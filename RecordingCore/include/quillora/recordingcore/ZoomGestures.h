#pragma once
// Making and editing zoom segments by gesture: the gesture in progress (pinch, Ctrl+wheel, drag pan)
// with its current zoom and its commit into one segment, and the moves and resizes of the segments
// strip, which keep segments at least 1.5 s long and apart from their neighbours.
#include "quillora/recordingcore/WindowRules.h"
#include "quillora/recordingcore/ZoomSegment.h"
#include "quillora/recordingcore/ZoomState.h"

#include <QUuid>

#include <optional>
#include <vector>

namespace quillora::recordingcore {

struct ZoomPoint {
    double x = 0.5;
    double y = 0.5;
    bool operator==(const ZoomPoint&) const = default;
};

class ZoomGestureController {
public:
    struct Commit {
        ZoomSegment segment;
        std::vector<QUuid> replacing;
    };

    ZoomGestureController(ZoomPoint cursorVideoXY, double playheadTime, double sourceShortEdgePx, double recordingDuration,
                          std::vector<ZoomSegment> allSegments);

    double scaleMultiplier = 1;
    ZoomPoint panDelta{0, 0};

    double baseScale() const { return baseScale_; }
    ZoomPoint baseFocus() const { return baseFocus_; }
    const std::optional<ZoomSegment>& editingSegment() const { return editing_; }
    ZoomState currentState() const;
    std::optional<Commit> commit() const;

private:
    ZoomPoint cursor_;
    double playhead_;
    double shortEdge_;
    double duration_;
    std::vector<ZoomSegment> segments_;
    std::optional<ZoomSegment> editing_;
    double baseScale_ = 1;
    ZoomPoint baseFocus_{0.5, 0.5};
    ZoomPoint focusOrigin_{0.5, 0.5};
};

struct ZoomSegmentMover {
    static ZoomSegment move(const ZoomSegment& segment, const std::vector<ZoomSegment>& all, double proposedStart,
                            double duration);
};

struct ZoomSegmentResizer {
    enum class Edge { start, end };
    struct Result {
        ZoomSegment segment;
        std::vector<QUuid> replacing;
    };
    static Result resize(const ZoomSegment& segment, Edge edge, const std::vector<ZoomSegment>& all, double proposed,
                         double duration);
};

} // namespace quillora::recordingcore
