#pragma once
// Small vector pictures of the capture kinds, drawn with QPainter in the given colour.
#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace quillora::library {

// One capture kind's picture, drawn from fixed coordinates in a 22 x 22 point box (scaled when the
// box given is another size) with strokes `line` points wide in the caller's colour; the record
// dot is always the same red. `active` is how far the hover look is reached: 0 at rest, 1 fully
// active; a value in between (or slightly past 1, as a spring overshoots) draws the look part way,
// so the capture bar's hover animation moves the glyph frame by frame.
struct CaptureGlyph {
    enum class Kind { area, fullScreen, scrolling, record, whiteboard };
    static constexpr double boxSize = 22;
    static constexpr double recordDotRed = 1.0, recordDotGreen = 0.231, recordDotBlue = 0.188;
    static void draw(QPainter& painter, Kind kind, const QRectF& box, const QColor& ink, double active, double line);
};

// The area glyph's broken frame and its corner handles, in glyph coordinates whatever box it is
// drawn in. `grow` pushes the frame outwards on every side (1.5 when the glyph is active).
struct SelectionShape {
    enum class Part { lines, handles };
    static QPainterPath path(double grow, Part part);
};

// A second picture of a scrolling capture in a 21 x 21 point box (scaled to the box given), with
// no hover look; the settings panel's scrolling-shortcut row shows it.
struct ScrollingCaptureIcon {
    static constexpr double boxSize = 21;
    static QPainterPath path();
    static void draw(QPainter& painter, const QRectF& box, const QColor& ink, double lineWidth);
};

// The gear, folder, download and ellipsis marks of the gallery's own buttons.
struct GalleryIcon {
    enum class Kind { gear, folder, download, open, select, ellipsis, pin, statusBar };
    static void draw(QPainter& painter, Kind kind, const QRectF& box, const QColor& ink);
};

} // namespace quillora::library
