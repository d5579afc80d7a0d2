#pragma once
// The QPainter backend of the annotation painter, drawing into a QImage. It adds what QPainter
// lacks: blurred shadows, transparency layers composited as one, and the "color" blend mode
// (hue and saturation of the source, luminosity of the backdrop) as our own pixel kernel.
// Tangent arcs arrive already built as curves by the editor's Path.
#include "quillora/editor/Painter.h"

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <memory>
#include <optional>
#include <vector>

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

private:
    struct State {
        double alpha = 1;
        editor::BlendMode blendMode = editor::BlendMode::normal;
        std::optional<editor::Shadow> shadow;
        std::optional<QRectF> clip; // in canvas points
    };
    struct Layer {
        QImage image;
        std::unique_ptr<QPainter> painter;
        std::vector<State> states; // the state stack inside this layer
    };

    template <class Draw>
    void perform(Draw draw);
    void composite(const QImage& source, const State& state);
    QPainter& current() { return *layers_.back().painter; }
    State& state() { return layers_.back().states.back(); }
    std::unique_ptr<QPainter> makePainter(QImage& image, const State& state);

    QTransform transform_;
    std::vector<Layer> layers_;
    std::vector<State> layerOpenStates_; // the state at each begin, used when the layer ends
};

// Separable box blurs approximating a Gaussian of the given sigma over a premultiplied image.
void blurImage(QImage& image, double sigma);
// Composites `source` (premultiplied ARGB32) onto `backdrop` with the "color" blend mode.
void compositeColorBlend(QImage& backdrop, const QImage& source, double alpha);

} // namespace quillora::annotation
