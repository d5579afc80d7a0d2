// Highlighter strokes drawn before the image's text is known, and the highlighter's previews.
// The canvas hands its background image to its text reader; when lines arrive it
// anchors a drag begun before them on the line under its start, converts the freehand strokes
// that waited for text into band highlights lying exactly on the text (in the list and in all
// history, under the stroke's own id) and redraws.
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/HighlightPreview.h"

#include "quillora/highlight/HighlightBands.h"
#include "quillora/highlight/HighlightColors.h"
#include "quillora/tools/TextReading.h"

#include <algorithm>
#include <cstdio>

namespace quillora::canvas {

using namespace editor;
using highlight::TextLine;

// --- colour operations ---------------------------------------------------------------------------

bool sameRGBAColor(const Color& a, const Color& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

Color highlighterInkColor(const Color& color) {
    auto rgb = highlight::highlightTintComponents(color.red, color.green, color.blue);
    return Color::srgb(rgb[0], rgb[1], rgb[2], 1);
}

Color autoContrastTextColor(const Color& color) {
    return 0.299 * color.red + 0.587 * color.green + 0.114 * color.blue > 0.5 ? Color::black() : Color::white();
}

// --- detection -------------------------------------------------------------------------------------

void CanvasController::startTextDetection() {
    setNeedsDisplay();
    if (!highlightDetector_ || !image_) return;
    std::weak_ptr<bool> alive = alive_;
    highlightDetector_->detect(image_, [this, alive] {
        if (!alive.expired()) textDetectionUpdate();
    });
}

void CanvasController::requestTextDetectionForHighlighter() {
    // Reading the same image again is a no-op for the reader; after a stop it reads anew.
    if (currentToolType_ != ToolType::highlight || !image_ || !highlightDetector_) return;
    std::weak_ptr<bool> alive = alive_;
    highlightDetector_->detect(image_, [this, alive] {
        if (!alive.expired()) textDetectionUpdate();
    });
}

void CanvasController::textDetectionUpdate() {
    if (currentToolType_ == ToolType::highlight && currentTool_)
        if (auto tool = currentTool_->highlightAccess()) anchorHighlightStrokeToText(*tool);
    snapWaitingHighlightStrokes();
    setNeedsDisplay();
}

namespace {

std::vector<TextLine> allLinesOf(const std::vector<highlight::TextBlock>& blocks) {
    std::vector<TextLine> lines;
    for (const auto& b : blocks) lines.insert(lines.end(), b.lines.begin(), b.lines.end());
    return lines;
}

bool anyBandWiderThan(const std::vector<Rect>& bands, double width) {
    return std::any_of(bands.begin(), bands.end(), [&](const Rect& b) { return b.width() > width; });
}

} // namespace

// --- waiting strokes ---------------------------------------------------------------------------------

void CanvasController::snapWaitingHighlightStrokes() {
    const auto blocks = highlightDetector_ ? highlightDetector_->textBlocks(imageRect_) : std::vector<highlight::TextBlock>{};
    const auto lines = allLinesOf(blocks);
    const bool detecting = highlightDetector_ && highlightDetector_->isDetecting();
    auto entries = std::move(waitingHighlightStrokes_);
    waitingHighlightStrokes_.clear();
    long snapped = 0;
    std::vector<WaitingHighlightStroke> stillWaiting;
    for (auto& entry : entries) {
        auto line = highlight::textLineUnderPoint(blocks, entry.start, 1 / effectiveMagnification());
        if (!line) {
            if (detecting) stillWaiting.push_back(std::move(entry));
            continue; // detection has ended: the stroke stays freehand
        }
        auto bands = highlight::bandsForStroke(*line, lines, entry.start, entry.end);
        if (!anyBandWiderThan(bands, 2)) continue; // stays freehand for good
        auto blend = lineBackgroundLuminance(*line) >= 0.5 ? HighlightBlendMode::lightBg : HighlightBlendMode::darkBg;
        HighlightAnnotation highlight(std::move(bands), entry.stroke->color(), blend);
        highlight.setId(entry.stroke->id());
        highlight.setStrokeWidth(0);
        replaceHighlightStroke(*entry.stroke, highlight);
        ++snapped;
    }
    if (!entries.empty()) {
        char message[200];
        std::snprintf(message, sizeof message, "waiting strokes: %ld, snapped %ld, still waiting %ld, lines %ld",
                      static_cast<long>(entries.size()), snapped, static_cast<long>(stillWaiting.size()),
                      static_cast<long>(lines.size()));
        tools::text::highlightLogger().info(message);
    }
    waitingHighlightStrokes_ = std::move(stillWaiting);
    refreshAfterToolEdit();
}

void CanvasController::replaceHighlightStroke(const HighlightStrokeAnnotation& stroke, const HighlightAnnotation& highlight) {
    // Every replaced position gets its own object, so list and snapshots never share it.
    auto replaceIn = [&](AnnotationList& list) {
        bool replaced = false;
        for (auto& entry : list)
            if (entry->id() == stroke.id() && as<HighlightStrokeAnnotation>(entry)) {
                auto made = std::make_shared<HighlightAnnotation>(highlight.bands, highlight.color(), highlight.blendMode);
                made->setId(highlight.id());
                made->setStrokeWidth(0);
                entry = made;
                replaced = true;
            }
        return replaced;
    };
    auto list = annotations_;
    if (replaceIn(list)) setAnnotations(std::move(list));
    for (auto& snapshot : undoStack_) replaceIn(snapshot);
    alignUndoStacks();
    for (auto& snapshot : redoStack_) replaceIn(snapshot);
    alignUndoStacks();
    // An open gesture rolled back or finished later restores these lists: they hold the bands too.
    for (auto* t : {&touchTransaction_, &pointerHistoryTransaction_})
        if (*t) {
            replaceIn((*t)->annotations);
            for (auto& snapshot : (*t)->undo) replaceIn(snapshot);
            for (auto& snapshot : (*t)->redo) replaceIn(snapshot);
        }
}

// --- a drag in progress ----------------------------------------------------------------------------

void CanvasController::anchorHighlightStrokeToText(HighlightToolAccess& tool) {
    tool.cachedHoverLine().reset();
    if (!tool.dragStart()) return;
    if (!tool.activeStroke() || !tool.strokeBeforeText()) return;
    const Point start = *tool.dragStart();
    auto blocks = highlightDetector_ ? highlightDetector_->textBlocks(imageRect_) : std::vector<highlight::TextBlock>{};
    auto line = highlight::textLineUnderPoint(blocks, start, 1 / effectiveMagnification());
    if (!line) {
        if (!highlightDetector_ || !highlightDetector_->isDetecting()) tool.strokeBeforeText() = false;
        return;
    }
    tool.anchorLine() = line;
    tool.strokeBeforeText() = false;
    auto stroke = tool.activeStroke();
    removeAnnotation(stroke);
    updateHighlightPreview(*line, tool, start); // also drops the tool's freehand stroke
    const Point end = stroke->points.empty() ? start : stroke->points.back();
    auto bands = highlightBandsForStroke(tool, start, end);
    if (bands != dragPreviewBands_) {
        dragPreviewBands_ = std::move(bands);
        setNeedsDisplay();
    }
    refreshAfterToolEdit();
}

// --- previews ----------------------------------------------------------------------------------------

double CanvasController::lineBackgroundLuminance(const TextLine& line) const {
    auto strips = highlight::backgroundSampleRects(line.bounds);
    if (strips.empty()) return backgroundLuminance(line.bounds);
    std::vector<double> values;
    for (const auto& strip : strips) values.push_back(backgroundLuminance(strip));
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void CanvasController::updateHighlightPreview(const TextLine& line, HighlightToolAccess& tool, Point point) {
    const double l = lineBackgroundLuminance(line);
    if (hoverGhostFrame_) {
        hoverGhostFrame_.reset();
        updateHoverGhost();
    }
    std::vector<Rect> bands{highlight::lineSegmentRect(line.bounds, point, point)};
    if (bands != dragPreviewBands_) {
        dragPreviewBands_ = std::move(bands);
        setNeedsDisplay();
    }
    const auto mode = l >= 0.5 ? HighlightBlendMode::lightBg : HighlightBlendMode::darkBg; // NaN: dark
    if (mode != dragPreviewBlendMode_) {
        dragPreviewBlendMode_ = mode;
        setNeedsDisplay();
    }
    const bool previewColorChanged = !dragPreviewColor_ || !sameRGBAColor(*dragPreviewColor_, tool.color());
    dragPreviewColor_ = tool.color();
    if (previewColorChanged) setNeedsDisplay();
    const bool hoverColorChanged = !hoverPreviewColor_ || !sameRGBAColor(*hoverPreviewColor_, tool.color());
    hoverPreviewColor_ = tool.color();
    if (hoverColorChanged) updateHoverGhost();
    tool.activeStroke().reset();
}

std::vector<Rect> CanvasController::highlightBandsForStroke(HighlightToolAccess& tool, Point start, Point end) {
    if (tool.anchorLine()) {
        auto blocks = highlightDetector_ ? highlightDetector_->textBlocks(imageRect_) : std::vector<highlight::TextBlock>{};
        return highlight::bandsForStroke(*tool.anchorLine(), allLinesOf(blocks), start, end);
    }
    const double x0 = std::min(start.x, end.x), x1 = std::max(start.x, end.x);
    return {Rect(x0, (start.y + end.y) / 2 - tool.strokeWidth() / 2, x1 - x0, tool.strokeWidth())};
}

void CanvasController::drawHighlightPreviews(Painter& painter) const {
    if (!dragPreviewBands_.empty() && dragPreviewColor_)
        for (const Rect& r : mergeBandsForDrawing(dragPreviewBands_, 2, 2))
            if (r.width() > 1 && r.height() > 1)
                drawHighlightBands(*dragPreviewColor_, dragPreviewBlendMode_, painter,
                               dragPreviewBlendMode_ == HighlightBlendMode::lightBg, r, 6, 2);
}

// --- the hover ghost ---------------------------------------------------------------------------------

namespace {
constexpr double ghostAnimationSeconds = 0.14;

// The ease-out timing curve (control points (0, 0), (0.58, 1), (1, 1)) at time fraction x.
double easeOut(double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    auto bezier = [](double a, double b, double t) { return 3 * a * (1 - t) * (1 - t) * t + 3 * b * (1 - t) * t * t + t * t * t; };
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (bezier(0, 0.58, t) < x) lo = t;
        else hi = t;
    }
    return bezier(0, 1, t);
}
} // namespace

void CanvasController::updateHoverGhost() {
    const bool shown = hoverGhostFrame_ && hoverPreviewColor_;
    if (!shown) {
        if (hoverGhostVisible_) {
            hoverGhostVisible_ = false;
            hoverGhostAnimation_.reset();
            hoverGhostTick_.reset();
            setNeedsDisplay();
        }
        return;
    }
    const double oldHeight = hoverGhostHeight_;
    const bool wasHidden = !hoverGhostVisible_;
    hoverGhostVisible_ = true;
    hoverGhostHeight_ = hoverGhostFrame_->height();
    setNeedsDisplay();
    if (host_->reducesMotion() || wasHidden) {
        hoverGhostAnimation_.reset();
        hoverGhostTick_.reset();
        return;
    }
    if (std::abs(oldHeight - hoverGhostHeight_) <= 0.5) return;
    // From the old height to the new one, redrawn at 60 frames a second until it is there.
    hoverGhostAnimation_ = HoverGhostAnimation{oldHeight, hoverGhostHeight_, now()};
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakTick = tick;
    std::weak_ptr<bool> alive = alive_;
    *tick = [this, alive, weakTick] {
        auto self = weakTick.lock();
        if (alive.expired() || !self || !hoverGhostAnimation_) return;
        setNeedsDisplay();
        if (now() - hoverGhostAnimation_->start >= ghostAnimationSeconds) {
            hoverGhostAnimation_.reset();
            hoverGhostTick_.reset();
            return;
        }
        scheduler_->schedule(1.0 / 60, [weakTick] {
            if (auto t = weakTick.lock()) (*t)();
        });
    };
    hoverGhostTick_ = tick;
    scheduler_->schedule(1.0 / 60, [weakTick] {
        if (auto t = weakTick.lock()) (*t)();
    });
}

std::optional<double> CanvasController::hoverGhostDrawnHeight() const {
    if (!hoverGhostVisible_) return std::nullopt;
    if (!hoverGhostAnimation_) return hoverGhostHeight_;
    const auto& a = *hoverGhostAnimation_;
    return a.from + (a.to - a.from) * easeOut((now() - a.start) / ghostAnimationSeconds);
}

void CanvasController::drawHoverGhost(Painter& painter) const {
    // A rounded bar where a highlight would start, above everything else on the canvas.
    if (!hoverGhostVisible_ || !hoverGhostFrame_ || !hoverPreviewColor_) return;
    const Rect frame = *hoverGhostFrame_;
    const double height = hoverGhostDrawnHeight().value_or(frame.height());
    if (!(frame.width() > 0) || !(height > 0)) return;
    const Rect bar(frame.minX(), frame.midY() - height / 2, frame.width(), height);
    Path path;
    path.addRoundedRect(bar, frame.width() / 2);
    Color color = *hoverPreviewColor_;
    color.alpha = 0.85;
    painter.save();
    painter.setShadow(Shadow{Color::srgb(0, 0, 0, 0.25), Point{0, 1}, 2});
    painter.fillPath(path, color);
    painter.restore();
}

} // namespace quillora::canvas
