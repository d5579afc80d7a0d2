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

// Overlay coordinates (origin bottom-left of the main screen, y up) onto the frame's pixels.
struct StrokeMapping {
    int width = 0, height = 0;    // frame pixels W × H
    QRectF windowFrame;           // F: global display coordinates, origin top-left, y down
    double mainScreenHeight = 0;  // Hs
    double scale = 1;             // s = min(W / F.width, H / F.height)
    double offsetX = 0;           // ox: the window is centred horizontally
    double offsetY = 0;           // oy: flush with the top edge (in y-up pixels)
    double windowBottom = 0;      // b = Hs − F.maxY, in overlay coordinates

    // None when the window frame is empty.
    static std::optional<StrokeMapping> make(int width, int height, const QRectF& windowFrame, double mainScreenHeight);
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
                          const QRectF& windowFrame, double mainScreenHeight);
    // The same, and the given rectangles (global display coordinates, y down: secure fields of the
    // window) blacked out, mapped like the window itself.
    FrameBuffer composite(const FrameBuffer& frame, bool hasStrokes, const StrokePainter& painter,
                          const QRectF& windowFrame, double mainScreenHeight, const std::vector<QRectF>& blackOut);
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
