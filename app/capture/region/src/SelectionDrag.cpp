/*
 * Computes a selection rectangle from the pointer and either an opposite corner or a fixed centre.
 * Locking freezes one side's length, and moving shifts all the stored points together, so the
 * rectangle keeps its size.
 */
#include "quillora/capture/region/SelectionDrag.h"

#include <cmath>

namespace quillora::capture::region {

SelectionDrag::SelectionDrag(GPoint start, bool fromCentre) : anchor(start), pointer(start) {
    if (fromCentre) centre = start;
}

GPoint SelectionDrag::constrainedPointer() const {
    if (!lockedAt) return pointer;
    // Until a direction is settled the rectangle stays as it was when locked.
    if (!held) return *lockedAt;
    if (*held == Held::width) return {lockedAt->x, pointer.y};
    return {pointer.x, lockedAt->y};
}

void SelectionDrag::move(GPoint p) {
    if (moving) {
        const double dx = p.x - pointer.x, dy = p.y - pointer.y;
        anchor = {anchor.x + dx, anchor.y + dy};
        if (centre) centre = GPoint{centre->x + dx, centre->y + dy};
        if (lockedAt) lockedAt = GPoint{lockedAt->x + dx, lockedAt->y + dy};
    }
    pointer = p;
    if (lockedAt && !held) {
        const double dx = std::abs(p.x - lockedAt->x), dy = std::abs(p.y - lockedAt->y);
        // The larger travel decides which side may change. From (100, 100) to (110, 103) the
        // height is held, so y stays 100; a tie holds the width.
        if (std::max(dx, dy) >= 4) held = dx > dy ? Held::height : Held::width;
    }
}

void SelectionDrag::setFromCentre(bool on) {
    if (centre.has_value() == on) return;
    // Switching keeps the rectangle: corner (0, 0) and pointer (100, 60) give centre (50, 30), and
    // switching back restores (0, 0).
    const GPoint c = constrainedPointer();
    if (on) {
        centre = GPoint{(c.x + anchor.x) / 2, (c.y + anchor.y) / 2};
    } else {
        anchor = {2 * centre->x - c.x, 2 * centre->y - c.y};
        centre.reset();
    }
}

void SelectionDrag::setLocked(bool on) {
    if (on) lockedAt = pointer;
    else lockedAt.reset();
    held.reset();
}

GRect SelectionDrag::rect() const {
    const GPoint a = constrainedPointer();
    const GPoint b = centre ? GPoint{2 * centre->x - a.x, 2 * centre->y - a.y} : anchor;
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
}

} // namespace quillora::capture::region
