#pragma once
// Angle and alignment snapping with hysteresis: a lock is kept while the pointer stays within
// 1.7 times the distance (and angle) that acquired it, so a snapped line or edge does not flicker
// at the border. Pure geometry in canvas points; `scale` is canvas points per screen point.
#include "quillora/editor/AnnotationState.h"
#include "quillora/editor/Geometry.h"
#include "quillora/editor/ShapeAnnotation.h"

#include <memory>
#include <optional>
#include <vector>

namespace quillora::recognition {

using editor::Point;
using editor::Rect;

struct AlignmentGuide {
    Point start;
    Point end;
    bool isAngular = false;
    bool operator==(const AlignmentGuide&) const = default;

    // The parts of the guide outside `rect`, so a guide never crosses the object it explains.
    std::vector<AlignmentGuide> segmentsOutside(const Rect& rect) const;
};

class AngleSnapSession {
public:
    // Direction index 0...7: right, down-right, down, down-left, left, up-left, up, up-right.
    std::optional<int> lockedDirection;

    Point snap(bool touch, Point point, Point anchor, double scale);
};

class AlignmentSession {
public:
    struct Lock {
        int source = 0;  // 0 minimum edge, 1 centre, 2 maximum edge of the moving thing
        double value = 0;
        Rect target;
        bool operator==(const Lock&) const = default;
    };
    std::optional<Lock> xLock;
    std::optional<Lock> yLock;

    struct PointResult {
        std::vector<AlignmentGuide> guides;
        Point point;
    };
    struct RectResult {
        Rect rect;
        std::vector<AlignmentGuide> guides;
    };
    PointResult snapPoint(const std::vector<Rect>& candidates, bool snapX, bool snapY, Point point, double tolerance);
    RectResult snapRect(const std::vector<Rect>& candidates, bool snapX, bool snapY, const Rect& moving,
                        double tolerance);
    std::vector<AlignmentGuide> guides(const Rect& rect, double tolerance) const;
    void reset() {
        xLock.reset();
        yLock.reset();
    }
};

// The candidates that contain `point` once grown by `slop`, in the order given.
std::vector<Rect> rectsNearPoint(const std::vector<Rect>& candidates, Point point, double slop);
// Rectangles, ellipses and pen strokes measured by the centre line of their stroke.
Rect strokeAdjustedBounds(const editor::ShapeAnnotation& annotation, std::optional<Rect> rect = std::nullopt);
// Arrows by their curve, two-point pen lines by the rectangle they span, others by their frame.
Rect arrowOrPenGeometryBounds(const editor::ShapeAnnotation& annotation);

// The shared object-snapping switch persisted under "annotation.snapToObjects": read once when
// made (true unless the key holds a Bool), written only when the value actually changes.
class PersistedObjectSnapping {
public:
    static constexpr const char* key = "annotation.snapToObjects";
    explicit PersistedObjectSnapping(std::shared_ptr<editor::DefaultsStore> defaults);
    const std::shared_ptr<editor::ObjectSnapPreferences>& preferences() const { return preferences_; }

private:
    std::shared_ptr<editor::DefaultsStore> defaults_;
    std::shared_ptr<editor::ObjectSnapPreferences> preferences_;
    bool written_;
    editor::Signal<>::Subscription subscription_;
};

} // namespace quillora::recognition
