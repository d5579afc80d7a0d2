#pragma once
// The canvas's cursors as Qt cursors. System shapes map onto Qt's own; the tools' cursors (the pen
// dot, the precise crosshairs, the selection arrow) are drawn in code and kept in a small cache.
#include "quillora/canvas/ToolCursor.h"

#include <QCursor>
#include <QImage>

namespace quillora::canvas {

// Image of a drawn cursor at the device pixel ratio, with its hot spot in points; a null image
// for cursors that Qt provides.
struct DrawnCursor {
    QImage image;
    QPointF hotSpot;
};
DrawnCursor drawCursorImage(const ToolCursor& cursor, qreal devicePixelRatio);

QCursor qtCursor(const ToolCursor& cursor, qreal devicePixelRatio);

} // namespace quillora::canvas
