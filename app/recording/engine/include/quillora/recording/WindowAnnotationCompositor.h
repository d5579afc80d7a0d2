#pragma once
// Burns the drawing overlay's strokes into the frames of a window recording: the capture sees only
// the window, not the overlay floating above it. Strokes are painted by a callback (the shared stroke
// painting) onto a copy of the frame taken from a reusable pool, mapped from the overlay's screen
// coordinates onto the window's place in the frame.
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::recording {

// Where the drawing overlay lies on the desktop: the top-left corner of the screen it covers and
// that screen's height, in global display pixels (origin top-left of the desktop, y down), and the
// display pixels of one overlay point. Stroke points are measured from that screen's bottom-left,
// y up, so they reach the desktop through this placement wherever the screen stands (a primary
// screen right of another one does not start at the desktop's origin).
struct OverlayPlacement {
    QPointF origin;
    double height = 0; // Hs
    double pointScale = 1;
};

// Overlay coordinates (origin bottom-left of the overlay's screen, y up) onto the frame's pixels.
struct StrokeMapping {
    int width = 0, height = 0;    // frame pixels W × H
    QRectF windowFrame;           // F: global display coordinates, origin top-left, y down
    double mainScreenHeight = 0;  // Hs
    QPointF overlayOrigin;        // the overlay screen's top-left, global display coordinates
    double pointScale = 1;        // display pixels per overlay point
    double scale = 1;             // s = min(W / F.width, H / F.height)
    double offsetX = 0;           // ox: the window is centred horizontally
    double offsetY = 0;           // oy: flush with the top edge (in y-up pixels)
    double windowBottom = 0;      // b = Hs − F.maxY, in overlay coordinates (origin at the desktop's)

    // None when the window frame is empty.
    static std::optional<StrokeMapping> make(int width, int height, const QRectF& windowFrame, double mainScreenHeight);
    static std::optional<StrokeMapping> make(int width, int height, const QRectF& windowFrame, const OverlayPlacement& overlay);
    // An overlay point in global display coordinates (y down).
    QPointF toDisplay(QPointF overlayPoint) const;
    // Output pixels with the origin at the bottom-left, y up.
    QPointF toOutput(QPointF overlayPoint) const;
    // The same point in image coordinates (origin top-left, y down), where a QPainter on the frame draws.
    QPointF toImage(QPointF overlayPoint) const;
};

// Paints the strokes to show at wall-clock time `now` (seconds since 1 January 2001, UTC); points are
// mapped with `mapping.toImage`, widths scaled by `mapping.scale`. Answers whether anything
// is meant to be there (strokes present, even if all faded).
using StrokePainter = std::function<bool(QPainter& painter, const StrokeMapping& mapping, double now)>;

// A BGRA frame in memory (B, G, R, X per pixel).
struct FrameBuffer {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    int width = 0, height = 0;
    size_t stride = 0;
};

class WindowAnnotationCompositor {
public:
    // `hasStrokes` false or an empty frame: the input comes back unchanged. Otherwise a new buffer
    // from the pool holding the frame with the strokes painted over it; the input is never modified.
    FrameBuffer composite(const FrameBuffer& frame, bool hasStrokes, const StrokePainter& painter,
                          const QRectF& windowFrame, const OverlayPlacement& overlay);
    // The same, and the given rectangles (global display coordinates, y down: secure fields of the
    // window) blacked out, mapped like the window itself.
    FrameBuffer composite(const FrameBuffer& frame, bool hasStrokes, const StrokePainter& painter,
                          const QRectF& windowFrame, const OverlayPlacement& overlay, const std::vector<QRectF>& blackOut);
    // A rectangle in global display coordinates onto the frame's image coordinates.
    static QRectF mapRect(const StrokeMapping& mapping, const QRectF& globalRect);

    // Seconds since 1 January 2001, UTC.
    static double referenceDateNow();

    int poolWidth() const { return poolWidth_; }
    int poolHeight() const { return poolHeight_; }
    int poolGeneration() const { return poolGeneration_; }

private:
    struct Pool;
    std::optional<FrameBuffer> poolBuffer(int width, int height);
    std::shared_ptr<Pool> pool_;
    int poolWidth_ = 0, poolHeight_ = 0, poolGeneration_ = 0;
};

} // namespace quillora::recording
