#pragma once
// One rectangle being dragged out with the mouse: from a corner or from its centre, with one
// dimension optionally held (Shift), or moved as a whole (Space). Points in view coordinates.
#include "quillora/capture/region/Geometry.h"

#include <optional>

namespace quillora::capture::region {

struct SelectionDrag {
    enum class Held { width, height };

    GPoint anchor;
    GPoint pointer;
    std::optional<GPoint> centre;
    std::optional<GPoint> lockedAt;
    std::optional<Held> held;
    bool moving = false;

    SelectionDrag(GPoint start, bool fromCentre);
    void move(GPoint p);
    void setFromCentre(bool on);
    void setLocked(bool on);
    GRect rect() const;
    GPoint constrainedPointer() const;
};

} // namespace quillora::capture::region
