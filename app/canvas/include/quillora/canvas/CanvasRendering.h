#pragma once
// Painting the visible part of the canvas (Qt Gui only): the canvas colour, the part of the image
// in view, the annotations and the editing chrome, through the viewport transform (magnification
// and whole-pixel scroll offset). Unchanged annotations are repainted from rasterised copies kept
// between paints; a copy is reused only while the annotation draws exactly the same calls.
// Copies a paint lacks (the first paint at a magnification) are recorded on the GUI thread and
// rendered on worker threads; the image comes from the level of its pyramid that fits, drawn by a
// worker meanwhile; the draws then run in horizontal bands side by side. Nothing is scaled at full
// size on a paint and no view is ever as large as the image.
#include "quillora/annotation/QtPainter.h"
#include "quillora/canvas/BackgroundPyramid.h"
#include "quillora/canvas/CanvasController.h"

#include <QImage>
#include <QPoint>

#include <cstdint>
#include <memory>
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
    AnnotationRasterCache();
    ~AnnotationRasterCache() override;

    // Rasters above this many pixels are not kept (the annotation is painted directly).
    static constexpr qint64 maxRasterPixels = 8 * 1024 * 1024;
    // How far beyond the viewport (target pixels) a raster reaches, so scrolling reuses it.
    static constexpr int reach = 512;

    // Frames one paint: `viewport` is the target's rect in target pixels. With `parallel`, the
    // painter defers its drawing (QtPainter::deferDrawing) and the copies this paint lacks are
    // rendered on worker threads, each drawn in its place once ready.
    void beginPaint(const QRect& viewport, bool parallel = false);
    // After the painter drew (flushed) everything: keeps the new copies and drops the copies of
    // annotations that this paint did not draw.
    void endPaint();
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    // Counters for tests and benchmarks: rasters made and reused.
    std::uint64_t rendered() const { return rendered_; }
    std::uint64_t reused() const { return reused_; }

    void paint(const editor::ShapeAnnotation& annotation, editor::Painter& painter,
               const std::function<void(editor::Painter&)>& paint) override;

    class Job;
    struct JobQueue;

private:
    struct Entry {
        std::shared_ptr<Job> pending; // a copy being rendered for this paint
        bool uncacheable = false;     // drew images or blended with the backdrop: painted directly
        std::uint64_t fingerprint = 0;
        double m11 = 0, m12 = 0, m21 = 0, m22 = 0, fracX = 0, fracY = 0; // the transform less whole pixels
        QImage image;
        QPoint origin;  // top-left, in target pixels less the transform's whole-pixel offset
        QPoint wholeOffset; // the transform's whole-pixel offset when the copy was made
        QRect covered;  // what the raster was allowed to cover, same space
        std::uint64_t lastPaint = 0;
    };
    std::unordered_map<editor::Uuid, Entry> entries_;
    QRect viewport_;
    bool parallel_ = false;
    std::shared_ptr<JobQueue> jobs_;
    std::uint64_t paintCount_ = 0, rendered_ = 0, reused_ = 0;
};

// What a view keeps between paints.
struct ViewportCaches {
    AnnotationRasterCache annotations;
};

struct ViewportPaint {
    QPoint scroll;              // target pixel (0, 0) is canvas point scroll / (magnification * pixelRatio)
    double magnification = 1;
    // The image with its reductions, level 0 spread over imageRect (it may hold fewer or more
    // pixels than imageRect has points); or null.
    const BackgroundPyramid* background = nullptr;
    double pixelRatio = 1; // target pixels per view pixel (the screen's device pixel ratio)
};

// Paints the canvas's visible part into `target` (its size is the viewport's).
void paintCanvasViewport(const CanvasController& controller, QImage& target, const ViewportPaint& view,
                         ViewportCaches* caches);

} // namespace quillora::canvas
