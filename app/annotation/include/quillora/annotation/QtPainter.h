#pragma once
// The QPainter backend of the annotation painter, drawing into a QImage. It adds what QPainter
// lacks: blurred shadows, transparency layers composited as one, and the "color" blend mode
// (hue and saturation of the source, luminosity of the backdrop) as our own pixel kernel.
// Tangent arcs arrive already built as curves by the editor's Path.
#include "quillora/editor/Painter.h"

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThreadPool;

namespace quillora::annotation {

class QtPainter final : public editor::Painter {
public:
    // `transform` maps canvas points to the target's pixels.
    explicit QtPainter(QImage& target, const QTransform& transform = {});
    ~QtPainter() override;

    void save() override;
    void restore() override;
    void setAlpha(double alpha) override;
    void setBlendMode(editor::BlendMode mode) override;
    void setShadow(const std::optional<editor::Shadow>& shadow) override;
    void beginTransparencyLayer() override;
    void endTransparencyLayer() override;
    void clipToRect(const editor::Rect& rect) override;
    void fillPath(const editor::Path& path, const editor::Color& color, editor::FillRule rule) override;
    void strokePath(const editor::Path& path, const editor::Color& color, const editor::StrokeStyle& style) override;
    void drawImage(const platform::RgbaImage& image, const editor::Rect& destination) override;
    void drawTextLine(std::string_view text, const editor::Font& font, editor::Point baselineOrigin,
                      const editor::Color& color) override;

    // Drawing rasterised at this painter's transform: its pixels and where its top-left falls in
    // the target. A view keeps these to repaint an unchanged annotation with one image draw.
    struct Raster {
        QImage image; // premultiplied; null when nothing was drawn inside the limit
        QPoint origin;
    };
    class Recording;
    // What `paint` draws (unclipped by this painter's clip), recorded at this painter's transform
    // for the pixels it touches within `limit` (target pixels). Nothing reaches the target; the
    // recording holds copies of everything it draws, so it can be rendered on another thread.
    std::shared_ptr<const Recording> record(const std::function<void(editor::Painter&)>& paint, const QRect& limit);
    // The same, rendered at once.
    Raster rasterize(const std::function<void(editor::Painter&)>& paint, const QRect& limit);
    // Draws a raster with its top-left at `origin` (target pixels), under the current alpha and clip.
    void drawRaster(const QImage& image, QPoint origin);
    // Draws the raster that `produce` hands over when the draw runs (covering at most `region`):
    // with deferred drawing, once a worker has rendered it.
    void drawRaster(std::function<Raster()> produce, const QRect& region);
    // From now on draws onto the target wait in order for flush() (or the destructor), so that
    // rasters handed to drawRaster can be rendered elsewhere in the meantime. Until the first
    // draw reaches the target, the painter holds no QPainter on it: something else (on another
    // thread) may paint the target meanwhile.
    void deferDrawing() { deferred_ = true; }
    // Runs the waiting draws in order; with a pool, on `bands` horizontal bands of the target at
    // once (each band replays every draw on its own rows).
    void flush(QThreadPool* pool = nullptr, int bands = 1);
    const QTransform& transform() const { return transform_; }

private:
    struct State {
        double alpha = 1;
        editor::BlendMode blendMode = editor::BlendMode::normal;
        std::optional<editor::Shadow> shadow;
        std::optional<QRectF> clip; // in canvas points
    };
    // Where a draw lands: a painter on an image whose top-left is `origin` in the target's pixels.
    struct Surface {
        QPainter& painter;
        QImage& image;
        QPoint origin;
    };
    using Op = std::function<void(Surface&)>;
    // A transparency layer records its draws and, when it ends, renders them into an image that
    // covers only what they touch (within the part of the target that can still show), so a
    // shadowed note costs its own size, never the size of the target.
    struct Layer {
        std::vector<State> states; // the state stack inside this layer
        std::vector<Op> ops;
        QRectF bounds;  // what the ops touch, in target pixels
        QRect needed;   // the target pixels whose content can still reach the screen
        State openedWith; // alpha, blend mode and shadow applied when the layer ends
    };

    // Runs `op` on the target at once (or queues it while drawing is deferred), or records it in
    // the open layer with the pixels it touches.
    void submit(const std::function<QRectF()>& bounds, Op op);
    template <class Draw>
    void perform(const std::function<QRectF()>& bounds, Draw draw);
    void openLayer(const State& at, const std::optional<QRect>& needed = std::nullopt);
    void closeLayer();
    std::shared_ptr<Recording> popLayer(); // the open layer's ops, to render; null when empty
    State& state() { return layers_.back().states.back(); }
    QRect visibleRegion() const; // the needed pixels of the open layer within the current clip
    double deviceScale() const;
    void setUpPainter(QPainter& painter, QPoint origin, const std::optional<QRectF>& clip) const;
    QPainter& basePainter();
    static void composite(Surface& onto, const QImage& source, QPoint origin, const State& state, double scale,
                          const QTransform& transform);

    QImage& target_;
    QTransform transform_;
    std::unique_ptr<QPainter> basePainter_;
    std::vector<Layer> layers_; // layers_[0] is the target itself and records nothing
    size_t layerFloor_ = 1;     // layers below this depth are not the caller's to end
    bool deferred_ = false;
    std::vector<Op> deferredOps_;

public:
    class Recording {
    public:
        Raster render() const;
        const QRect& region() const { return region_; }

    private:
        friend class QtPainter;
        std::vector<Op> ops_;
        QRect region_;
        std::optional<QRectF> clip_;
        QTransform transform_;
        int dotsPerMeterX_ = 0, dotsPerMeterY_ = 0;
    };
};

// How far (in pixels) a shadow blurred with the given sigma spreads beyond what casts it.
int blurSpread(double sigma);
// Composites `source` (premultiplied ARGB32), placed with its top-left at `at` in the backdrop,
// onto `backdrop` with the "color" blend mode.
void compositeColorBlend(QImage& backdrop, const QImage& source, double alpha, QPoint at = {});

} // namespace quillora::annotation
