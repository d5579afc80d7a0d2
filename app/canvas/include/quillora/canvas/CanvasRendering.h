#pragma once
// Painting the visible part of the canvas (Qt Gui only): the canvas colour, the part of the image
// in view, the annotations and the editing chrome, through the viewport transform (magnification
// and whole-pixel scroll offset). Unchanged annotations are repainted from rasterised copies kept
// between paints; a copy is reused only while the annotation draws exactly the same calls.
#include "quillora/annotation/QtPainter.h"
#include "quillora/canvas/CanvasController.h"

#include <QImage>
#include <QPoint>

#include <cstdint>
#include <unordered_map>

namespace quillora::canvas {

// A fingerprint of everything an annotation draws (paths, colours, styles, text, state changes),
// and whether its drawing can be rasterised apart from what lies below it.
struct DrawingFingerprint {
    std::uint64_t hash = 0;
    bool cacheable = true; // false when it draws images or blends with the backdrop
};
DrawingFingerprint fingerprintDrawing(const std::function<void(editor::Painter&)>& paint);

class AnnotationRasterCache final : public AnnotationPaintCache {
public:
    // Rasters above this many pixels are not kept (the annotation is painted directly).
    static constexpr qint64 maxRasterPixels = 8 * 1024 * 1024;
    // How far beyond the viewport (target pixels) a raster reaches, so scrolling reuses it.
    static constexpr int reach = 512;

    // Frames one paint: `viewport` is the target's rect in target pixels.
    void beginPaint(const QRect& viewport);
    // Drops the copies of annotations that this paint did not draw.
    void endPaint();
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    // Counters for tests and benchmarks: rasters made and reused.
    std::uint64_t rendered() const { return rendered_; }
    std::uint64_t reused() const { return reused_; }

    void paint(const editor::ShapeAnnotation& annotation, editor::Painter& painter,
               const std::function<void(editor::Painter&)>& paint) override;

private:
    struct Entry {
        std::uint64_t fingerprint = 0;
        double m11 = 0, m12 = 0, m21 = 0, m22 = 0, fracX = 0, fracY = 0; // the transform less whole pixels
        QImage image;
        QPoint origin;  // top-left, in target pixels less the transform's whole-pixel offset
        QRect covered;  // what the raster was allowed to cover, same space
        std::uint64_t lastPaint = 0;
    };
    std::unordered_map<editor::Uuid, Entry> entries_;
    QRect viewport_;
    std::uint64_t paintCount_ = 0, rendered_ = 0, reused_ = 0;
};

// The background image reduced once for a magnification below 1, so that a repaint copies pixels
// instead of filtering the full-size image again.
class ScaledImageCache {
public:
    // Reductions above this many pixels are not kept (the image is filtered on every paint).
    static constexpr qint64 maxPixels = 40 * 1024 * 1024;
    // The image reduced to `size`, or null when it is too large to keep.
    const QImage* reduced(const QImage& image, QSize size);
    void clear() { reduced_ = QImage(), key_ = 0; }

private:
    QImage reduced_;
    qint64 key_ = 0;
};

// What a view keeps between paints.
struct ViewportCaches {
    AnnotationRasterCache annotations;
    ScaledImageCache background;
};

struct ViewportPaint {
    QPoint scroll;              // target pixel (0, 0) is canvas point scroll / magnification
    double magnification = 1;
    // The image at scale 1 (imageRect's pixels) or a smaller copy stretched over imageRect; or null.
    const QImage* background = nullptr;
};

// Paints the canvas's visible part into `target` (its size is the viewport's).
void paintCanvasViewport(const CanvasController& controller, QImage& target, const ViewportPaint& view,
                         ViewportCaches* caches);

} // namespace quillora::canvas
