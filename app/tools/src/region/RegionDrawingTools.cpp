// Blur and spotlight drag a region; they share the press and drag bodies and differ in what the
// release makes: a pixelated patch, or the one spotlight that dims everything else.
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

class RegionDrawingTool : public DrawingTool {
public:
    ToolCursor cursor() const override { return makePreciseRegionCursor(); }

    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        canvas.setSelectedAnnotation(nullptr);
        canvas.pushUndoSnapshot();
        resolver_ = editor::RectResolver{};
        resolver_.begin(hasOption(flags), point);
        selectionRect_ = Rect(point, Size{0, 0});
    }

    void mouseDragged(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        Rect r = resolver_.rect(hasShift(flags), hasOption(flags), point);
        selectionRect_ = r;
        canvas.dragPreviewRect() = r;
        canvas.refreshAfterToolEdit();
    }

    void mouseUp(Point, AnnotationCanvasProtocol& canvas) override {
        canvas.dragPreviewRect().reset();
        Rect r = selectionRect_.standardized();
        const double min = screen(canvas, 5);
        selectionRect_ = Rect{};
        if (r.width() > min && r.height() > min) finish(r, canvas);
    }

protected:
    virtual void finish(const Rect& region, AnnotationCanvasProtocol& canvas) = 0;

private:
    editor::RectResolver resolver_;
    Rect selectionRect_{};
};

class BlurDrawingTool final : public RegionDrawingTool {
public:
private:
    // The canvas makes the pixels from its own capture, colour and backing scale.
    void finish(const Rect& region, AnnotationCanvasProtocol& canvas) override {
        canvas.renderPixelation(region);
        canvas.refreshAfterToolEdit();
    }
};

class SpotlightDrawingTool final : public RegionDrawingTool {
    void finish(const Rect& region, AnnotationCanvasProtocol& canvas) override {
        editor::AnnotationList old;
        for (const auto& a : canvas.annotations())
            if (editor::as<editor::SpotlightAnnotation>(a)) old.push_back(a);
        for (const auto& a : old) canvas.removeAnnotation(a);
        auto spotlight = std::make_shared<editor::SpotlightAnnotation>(region, canvas.canvasSize(),
                                                                       Color::srgb(0, 0, 0, 0.6));
        spotlight->setStrokeWidth(0);
        canvas.appendAnnotation(spotlight);
        canvas.setSelectedAnnotation(spotlight);
        canvas.refreshAfterToolEdit();
    }
};

} // namespace

std::unique_ptr<DrawingTool> makeBlurTool(AnnotationCanvasProtocol&, const ToolEnvironment&) {
    return std::make_unique<BlurDrawingTool>();
}
std::unique_ptr<DrawingTool> makeSpotlightTool(AnnotationCanvasProtocol&, const ToolEnvironment&) {
    return std::make_unique<SpotlightDrawingTool>();
}

} // namespace quillora::tools
