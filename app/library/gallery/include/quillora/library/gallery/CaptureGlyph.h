#pragma once
// Small vector pictures of the capture kinds, drawn with QPainter in the given colour.
#include <QColor>
#include <QRectF>

class QPainter;

namespace quillora::library {

struct CaptureGlyph {
    enum class Kind { fullScreen, area, scrolling, record, whiteboard };
    static void draw(QPainter& painter, Kind kind, const QRectF& box, const QColor& ink);
};

// The gear, folder, download and ellipsis marks of the gallery's own buttons.
struct GalleryIcon {
    enum class Kind { gear, folder, download, open, select, ellipsis, pin, statusBar };
    static void draw(QPainter& painter, Kind kind, const QRectF& box, const QColor& ink);
};

} // namespace quillora::library
