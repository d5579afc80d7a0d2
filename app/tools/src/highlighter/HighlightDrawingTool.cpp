// A highlighter that follows the text of the image: pressed on a line that has been read, the
// drag makes bands over whole words along the lines; anywhere else a freehand highlighter stroke.
#include "quillora/canvas/HighlightPreview.h"
#include "quillora/highlight/HighlightBands.h"
#include "quillora/tools/TextReading.h"
#include "support/ToolSupport.h"

#include <cstdio>

namespace quillora::tools {

namespace {

using editor::HighlightBlendMode;
using highlight::TextLine;

class HighlightDrawingTool final : public DrawingTool, public canvas::HighlightToolAccess {
public:
    HighlightDrawingTool(Color color, double width) : color_(color), strokeWidth_(width) {}

    ToolCursor cursor() const override { return sharedClearCursor(); }
    canvas::HighlightToolAccess* highlightAccess() override { return this; }

    // HighlightToolAccess: the canvas anchors a drag begun before the text was read.
    const Color& color() const override { return color_; }
    double strokeWidth() const override { return strokeWidth_; }
    std::optional<Point>& dragStart() override { return dragStart_; }
    std::optional<TextLine>& anchorLine() override { return anchorLine_; }
    std::shared_ptr<editor::HighlightStrokeAnnotation>& activeStroke() override { return activeStroke_; }
    std::optional<TextLine>& cachedHoverLine() override { return cachedHoverLine_; }
    bool& strokeBeforeText() override { return strokeBeforeText_; }

    void pointerMoved(Point point, AnnotationCanvasProtocol& canvas) override {
        auto line = lineUnderPointer(point, canvas);
        auto& hoverColor = canvas.hoverPreviewColor();
        const bool colorChanged = !hoverColor || !canvas::sameRGBAColor(*hoverColor, color_);
        hoverColor = color_;
        if (colorChanged) canvas.updateHoverGhost();
        double top = line ? line->bounds.minY() : point.y - strokeWidth_ / 2;
        double height = line ? line->bounds.height() : strokeWidth_;
        Rect ghost(point.x - 3, top, 6, height);
        auto& frame = canvas.hoverGhostFrame();
        if (!frame || *frame != ghost) {
            frame = ghost;
            canvas.updateHoverGhost();
        }
    }

    void pointerExited(AnnotationCanvasProtocol& canvas) override {
        cachedHoverLine_.reset();
        hideGhost(canvas);
    }

    void mouseDown(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        canvas.setSelectedAnnotation(nullptr);
        canvas.pushUndoSnapshot();
        dragStart_ = point;
        anchorLine_ = lineUnderPointer(point, canvas);
        strokeBeforeText_ = !anchorLine_ && isDetecting(canvas);
        if (anchorLine_) {
            canvas.updateHighlightPreview(*anchorLine_, *this, point);
        } else {
            hideGhost(canvas);
            if (!canvas.dragPreviewBands().empty()) {
                canvas.dragPreviewBands().clear();
                canvas.setNeedsDisplay();
            }
            activeStroke_ = std::make_shared<editor::HighlightStrokeAnnotation>(std::vector<Point>{point}, color_,
                                                                                 strokeWidth_, HighlightBlendMode::lightBg);
            canvas.appendAnnotation(activeStroke_);
        }
        canvas.refreshAfterToolEdit();
    }

    void mouseDragged(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        if (!dragStart_) return;
        if (!activeStroke_) {
            auto bands = canvas.highlightBandsForStroke(*this, *dragStart_, point);
            if (bands != canvas.dragPreviewBands()) {
                canvas.dragPreviewBands() = std::move(bands);
                canvas.setNeedsDisplay();
            }
            return;
        }
        activeStroke_->points.push_back(point);
        canvas.annotationsChangedInPlace();
    }

    void mouseUp(Point point, AnnotationCanvasProtocol& canvas) override {
        if (activeStroke_) {
            auto stroke = activeStroke_;
            if (stroke->points.size() < 2) {
                canvas.removeAnnotation(stroke);
                reset(canvas);
                return;
            }
            stroke->blendMode = canvas.backgroundLuminance(stroke->bounds()) < 0.5 ? HighlightBlendMode::darkBg
                                                                                   : HighlightBlendMode::lightBg;
            stroke->setColor(color_);
            const bool reading = isDetecting(canvas);
            const char* outcome = "no text near";
            if (strokeBeforeText_ && reading && dragStart_) {
                canvas.waitingHighlightStrokes().push_back({stroke, *dragStart_, point});
                outcome = "waiting for text";
            }
            char line[200];
            std::snprintf(line, sizeof line,
                          "highlight stroke ended freehand: %s, reading %s, lines %ld, finger %s", outcome,
                          reading ? "true" : "false", lineCount(canvas), canvas.isTouchInput() ? "true" : "false");
            text::highlightLogger().info(line);
            strokeBeforeText_ = false;
            canvas.refreshAfterToolEdit();
            reset(canvas);
            return;
        }
        if (!dragStart_) {
            reset(canvas);
            return;
        }
        auto bands = canvas.highlightBandsForStroke(*this, *dragStart_, point);
        if (std::none_of(bands.begin(), bands.end(), [](const Rect& b) { return b.width() > 2; })) {
            reset(canvas);
            return;
        }
        std::vector<Rect> kept;
        for (const auto& b : bands)
            if (b.width() > 0) kept.push_back(b);
        char line[120];
        std::snprintf(line, sizeof line, "highlight on text: %ld bands, finger %s", static_cast<long>(kept.size()),
                      canvas.isTouchInput() ? "true" : "false");
        text::highlightLogger().info(line);
        auto highlight = std::make_shared<editor::HighlightAnnotation>(
            std::move(kept), canvas.dragPreviewColor().value_or(color_), canvas.dragPreviewBlendMode());
        highlight->setStrokeWidth(0);
        canvas.appendAnnotation(highlight);
        canvas.refreshAfterToolEdit();
        reset(canvas);
    }

    void cancel(AnnotationCanvasProtocol& canvas) override {
        if (activeStroke_) canvas.removeAnnotation(activeStroke_);
        strokeBeforeText_ = false;
        reset(canvas);
        canvas.refreshAfterToolEdit();
    }

private:
    static bool isDetecting(AnnotationCanvasProtocol& canvas) {
        auto* detector = canvas.highlightDetector();
        return detector && detector->isDetecting();
    }

    std::vector<highlight::TextBlock> blocks(AnnotationCanvasProtocol& canvas) {
        auto* detector = canvas.highlightDetector();
        if (!detector) return {};
        return detector->textBlocks(canvas.imageRect());
    }

    long lineCount(AnnotationCanvasProtocol& canvas) {
        long n = 0;
        for (const auto& b : blocks(canvas)) n += static_cast<long>(b.lines.size());
        return n;
    }

    std::optional<TextLine> lineUnderPointer(Point point, AnnotationCanvasProtocol& canvas) {
        if (cachedHoverLine_ && cachedHoverLine_->bounds.contains(point)) return cachedHoverLine_;
        cachedHoverLine_ = highlight::textLineUnderPoint(blocks(canvas), point, 1 / canvas.effectiveMagnification());
        return cachedHoverLine_;
    }

    void hideGhost(AnnotationCanvasProtocol& canvas) {
        if (canvas.hoverGhostFrame()) {
            canvas.hoverGhostFrame().reset();
            canvas.updateHoverGhost();
        }
    }

    void reset(AnnotationCanvasProtocol& canvas) {
        dragStart_.reset();
        anchorLine_.reset();
        activeStroke_.reset();
        cachedHoverLine_.reset();
        if (!canvas.dragPreviewBands().empty()) {
            canvas.dragPreviewBands().clear();
            canvas.setNeedsDisplay();
        }
        if (canvas.dragPreviewColor()) {
            canvas.dragPreviewColor().reset();
            canvas.setNeedsDisplay();
        }
        hideGhost(canvas);
    }

    Color color_;
    double strokeWidth_;
    std::optional<Point> dragStart_;
    std::optional<TextLine> anchorLine_;
    std::shared_ptr<editor::HighlightStrokeAnnotation> activeStroke_;
    std::optional<TextLine> cachedHoverLine_;
    bool strokeBeforeText_ = false;
};

} // namespace

std::unique_ptr<DrawingTool> makeHighlightTool(AnnotationCanvasProtocol& canvas, const ToolEnvironment&) {
    return std::make_unique<HighlightDrawingTool>(highlighterInkColor(canvas.state().currentColor()),
                                                  highlighterWidth(canvas.state().scaledStrokeWidth()));
}

} // namespace quillora::tools
