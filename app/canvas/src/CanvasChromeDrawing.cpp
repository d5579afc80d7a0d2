// What the canvas draws around its annotations on screen: the annotations in their passes (blurs,
// then spotlights, then the rest), and over them the editing chrome (previews, connection target,
// guides, hover and selection marks, crop dimming and handles, marquee). Every chrome length is
// given in screen points and divided by the magnification, so the chrome keeps its size on screen.
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/HandleHitTests.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

// The system colours the chrome uses, as the desktop's default accent and named colours.
constexpr Color chromeBlue = Color::srgb(0, 122.0 / 255.0, 1);
constexpr Color accentColor = Color::srgb(0, 122.0 / 255.0, 1);
constexpr Color systemPink = Color::srgb(1, 45.0 / 255.0, 85.0 / 255.0);
constexpr Color systemRed = Color::srgb(1, 59.0 / 255.0, 48.0 / 255.0);
constexpr Color systemGreen = Color::srgb(52.0 / 255.0, 199.0 / 255.0, 89.0 / 255.0);

Path circle(Point c, double radius) {
    Path p;
    p.addEllipse(Rect(c.x - radius, c.y - radius, 2 * radius, 2 * radius));
    return p;
}

Path rectPath(const Rect& r) {
    Path p;
    p.addRect(r);
    return p;
}

void drawHandle(Painter& painter, Point c, double m, const Color& fill = Color::white()) {
    const Path dot = circle(c, 5 / m);
    painter.fillPath(dot, fill);
    painter.strokePath(dot, chromeBlue, StrokeStyle{1 / m});
}

// A dashed straight line as separate dash segments (the painter strokes solid paths only).
Path dashedLine(Point a, Point b, double dash, double gap) {
    Path p;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    if (length <= 0 || dash <= 0) return p;
    const double ux = dx / length, uy = dy / length;
    for (double s = 0; s < length; s += dash + gap) {
        const double e = std::min(s + dash, length);
        p.moveTo(Point{a.x + ux * s, a.y + uy * s});
        p.lineTo(Point{a.x + ux * e, a.y + uy * e});
    }
    return p;
}

bool isDot(const PenAnnotation& pen) {
    const auto& pts = pen.points();
    return !pts.empty() && std::all_of(pts.begin(), pts.end(), [&](Point q) { return q == pts.front(); });
}

} // namespace

void CanvasController::drawSelectionChrome(const ShapeAnnotation& annotation, Painter& painter) const {
    const double m = effectiveMagnification();
    auto pen = dynamic_cast<const PenAnnotation*>(&annotation);
    if (pen && currentToolType_ == ToolType::pen && isDot(*pen)) return;
    auto arrow = dynamic_cast<const ArrowAnnotation*>(&annotation);
    auto note = dynamic_cast<const CalloutAnnotation*>(&annotation);
    const bool line = pen && pen->isStraightSegment();

    Rect frame = annotation.bounds();
    std::vector<Point> handles;
    std::optional<Point> bend;
    std::optional<size_t> selectedTail;
    if (arrow) {
        handles = {arrow->startPoint(), arrow->endPoint()};
        bend = arrow->curve().pointAt(0.5);
    } else if (line) {
        handles = {pen->points()[0], pen->points()[1]};
    } else if (note) {
        frame = note->bubbleRect().standardized();
        handles = {Point{frame.minX() - 2 / m, frame.midY()}, Point{frame.maxX() + 2 / m, frame.midY()}};
        if (note->shape == CalloutShape::rounded) {
            handles.insert(handles.end(), note->tailTargets.begin(), note->tailTargets.end());
            if (currentToolType_ == ToolType::select && currentTool_)
                if (auto access = currentTool_->selectionAccess()) selectedTail = access->selectedPointerIndex();
        }
    } else {
        for (const auto& [handle, point] : resizeHandleLocations(annotation, 1 / m)) handles.push_back(point);
    }

    const bool roundedNote = note && note->shape == CalloutShape::rounded;
    if (!arrow && !line && !roundedNote) painter.strokePath(rectPath(frame), chromeBlue, StrokeStyle{1 / m});
    if (pen || arrow || dynamic_cast<const EllipseAnnotation*>(&annotation))
        painter.strokePath(annotationOutlinePath(annotation), chromeBlue,
                           StrokeStyle{1 / m, LineCap::butt, LineJoin::round});
    for (size_t i = 0; i < handles.size(); ++i) {
        // Handles 0 and 1 of a note are its edge handles; its tails follow.
        const bool tailSelected = note && selectedTail && i >= 2 && i - 2 == *selectedTail;
        drawHandle(painter, handles[i], m, tailSelected ? chromeBlue : Color::white());
    }
    if (bend) {
        const Path dot = circle(*bend, 4 / m);
        painter.fillPath(dot, systemGreen);
        painter.strokePath(dot, Color::white(), StrokeStyle{1 / m});
    }
}

void CanvasController::drawCanvasChrome(Painter& painter) const {
    const double m = effectiveMagnification();
    const auto selection = selectedAnnotations();

    // The bubble being typed follows the editor's frame live.
    if (textEditor_ && textEditor_->backgroundAnnotation) {
        auto bubble = textEditor_->backgroundAnnotation;
        bubble->bubbleOrigin = textEditor_->origin;
        bubble->bubbleSize = textEditor_->size;
        bubble->drawBubble(painter);
    }

    if (connectionPreview_) {
        painter.save();
        if (auto clip = cropClipRect(*connectionPreview_, false)) painter.clipToRect(*clip);
        painter.setAlpha(removingConnection_ ? 0.25 : 0.8);
        connectionPreview_->draw(painter, 1);
        painter.restore();
    }

    // The note an arrow would attach to, or was just attached to.
    if (const auto target = connectionTargetID_ ? connectionTargetID_ : confirmedConnectionID_) {
        for (const auto& a : annotations_) {
            auto note = as<CalloutAnnotation>(a);
            if (!note || note->id() != *target) continue;
            painter.strokePath(annotationOutlinePath(*note), removingConnection_ ? systemRed : accentColor,
                               StrokeStyle{2 / m});
            break;
        }
    }

    // The hovered arrow's line (drawn before the guides); the other hover marks come below.
    drawHoverChrome(painter, HoverChromePart::arrowLine);

    for (const auto& g : alignmentGuides_) {
        Path p;
        if (g.isAngular) {
            p = dashedLine(g.start, g.end, 4 / m, 3 / m);
        } else {
            p.moveTo(g.start);
            p.lineTo(g.end);
        }
        painter.strokePath(p, Color::srgb(systemPink.red, systemPink.green, systemPink.blue, 0.8), StrokeStyle{1 / m});
    }

    if (!textEditor_) {
        drawHoverChrome(painter, HoverChromePart::outline);
        if (selection.size() <= 1) {
            if (selectedAnnotation_) {
                const ShapeAnnotation* target = selectedAnnotation_.get();
                if (connectionPreview_ && connectionPreview_->id() == selectedAnnotation_->id())
                    target = connectionPreview_.get();
                painter.save();
                if (auto clip = cropClipRect(*target, false)) painter.clipToRect(*clip);
                drawSelectionChrome(*target, painter);
                painter.restore();
            }
        } else {
            for (const auto& a : selection) {
                painter.save();
                if (auto clip = cropClipRect(*a, false)) painter.clipToRect(*clip);
                painter.strokePath(rectPath(a->frame()), accentColor, StrokeStyle{1 / m});
                painter.restore();
            }
        }
        drawHoverChrome(painter, HoverChromePart::arrowEnd);
    }

    // Crop: dimmed surroundings, frame and corner handles while the crop is being edited. A new
    // marquee of the crop tool shows the crop being drawn instead.
    const bool cropTool = currentToolType_ == ToolType::crop;
    if (!(cropTool && dragPreviewRect_) && (pendingCropRect_ || cropTool)) {
        const auto shown = pendingCropRect_ ? pendingCropRect_ : cropRect_;
        if (shown) {
            const Rect crop = shown->standardized();
            if (crop.width() > 1 && crop.height() > 1) {
                Path dim;
                dim.addRect(Rect(Point{}, canvasSize_));
                dim.addRect(crop);
                painter.fillPath(dim, Color::srgb(0, 0, 0, 0.5), FillRule::evenOdd);
                painter.strokePath(rectPath(crop), chromeBlue, StrokeStyle{1 / m});
                for (Point corner : {Point{crop.minX(), crop.minY()}, Point{crop.maxX(), crop.minY()},
                                     Point{crop.minX(), crop.maxY()}, Point{crop.maxX(), crop.maxY()}})
                    drawHandle(painter, corner, m);
            }
        }
    }

    drawHighlightPreviews(painter);

    if (dragPreviewRect_) {
        const Rect r = dragPreviewRect_->standardized();
        if (r.width() > 1 && r.height() > 1) {
            const double w = 0.5 / m;
            painter.fillPath(rectPath(r), Color::srgb(0.5, 0.5, 0.5, 0.06));
            painter.strokePath(rectPath(r.insetBy(-w / 2, -w / 2)), Color::srgb(0, 0, 0, 0.3), StrokeStyle{w});
            painter.strokePath(rectPath(r.insetBy(w / 2, w / 2)), Color::srgb(1, 1, 1, 0.9), StrokeStyle{w});
        }
    }
    drawHoverGhost(painter);
}

void CanvasController::drawWhiteboardFrame(Painter& painter) const {
    if (!imageRect_.isEmpty()) return;
    const double m = effectiveMagnification();
    const Rect bounds = Rect(Point{}, canvasSize_).insetBy(0.25 / m, 0.25 / m);
    painter.strokePath(rectPath(bounds), Color::srgb(1, 1, 1, 0.06), StrokeStyle{0.5 / m});
}

std::optional<Rect> CanvasController::imageClipRect() const {
    if (!cropRect_ || pendingCropRect_ || currentToolType_ == ToolType::crop) return std::nullopt;
    return cropRect_->standardized();
}

} // namespace quillora::canvas
