#pragma once
// Divider snapping: a roughly straight horizontal or vertical pen stroke drawn across a rectangle
// becomes a clean line from one side of it to the other. The previewed target keeps winning while
// the stroke still fits it (35 % more end tolerance), which keeps the preview steady.
#include "quillora/editor/Geometry.h"
#include "quillora/editor/Uuid.h"

#include <optional>
#include <vector>

namespace quillora::recognition {

struct DividerTarget {
    editor::Uuid id;
    editor::Rect rect;  // standardized: the centre line of the rectangle's stroke
};

struct DividerPlacement {
    editor::Uuid targetID;
    editor::Point start;
    editor::Point end;
    bool operator==(const DividerPlacement&) const = default;
};

class DividerSnapSession {
public:
    DividerSnapSession(std::vector<DividerTarget> targets, double scale, bool touch)
        : targets_(std::move(targets)), scale_(scale), touch_(touch) {}

    const std::vector<DividerTarget>& targets() const { return targets_; }
    double scale() const { return scale_; }
    bool touch() const { return touch_; }
    const std::optional<DividerPlacement>& preview() const { return preview_; }
    const std::optional<editor::Point>& lastPoint() const { return lastPoint_; }

    std::optional<DividerPlacement> update(const std::vector<editor::Point>& points);
    std::optional<DividerPlacement> candidatePlacements(const std::vector<editor::Point>& points) const;
    std::optional<DividerPlacement> finalPlacement(const std::vector<editor::Point>& points) const;

private:
    std::vector<DividerTarget> targets_;
    double scale_;
    bool touch_;
    std::optional<DividerPlacement> preview_;
    std::optional<editor::Point> lastPoint_;
};

} // namespace quillora::recognition
