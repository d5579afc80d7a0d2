// The pointer over the canvas without a button pressed: the cursor that announces what a press
// would do, the hover outline of the annotation under the pointer, and the arrow (and arrow end)
// near it that the connection chrome offers to connect.
#include "quillora/canvas/CanvasController.h"

#include "quillora/editor/RegionAnnotations.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

double pointDistance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

ToolCursor cursorOf(ToolCursor::Kind kind) { return ToolCursor::of(kind); }

ToolCursor resizeCursorFor(ResizeHandle handle) {
    ToolCursor c = ToolCursor::of(ToolCursor::Kind::resize);
    c.handle = handle;
    return c;
}

bool isSinglePointStroke(const PenAnnotation& pen) {
    const auto& points = pen.points();
    return std::all_of(points.begin(), points.end(), [&](Point q) { return q == points.front(); });
}

// An arrow's start, end or curve midpoint within the radius.
bool nearArrowHandle(const ArrowAnnotation& arrow, Point p, double radius) {
    return pointDistance(p, arrow.startPoint()) <= radius || pointDistance(p, arrow.endPoint()) <= radius ||
           pointDistance(p, arrow.curve().midpoint()) <= radius;
}

bool contains(const AnnotationList& list, const AnnotationPtr& a) {
    return a && std::any_of(list.begin(), list.end(), [&](const AnnotationPtr& b) { return b->id() == a->id(); });
}

constexpr Color chromeBlue = Color::srgb(0, 122.0 / 255.0, 1);
// The desktop's default accent colour.
constexpr Color accentColor = Color::srgb(0, 122.0 / 255.0, 1);

} // namespace

ToolCursor CanvasController::toolCursor() const {
    if (!currentTool_) return cursorOf(ToolCursor::Kind::arrow);
    ToolCursor c = currentTool_->cursor();
    // The pen dot matches the stroke as it appears on screen.
    if (c.kind == ToolCursor::Kind::pen) c.width *= effectiveMagnification();
    return c;
}

void CanvasController::setHoveredOutlineID(std::optional<Uuid> id) {
    if (id == hoveredOutlineID_) return;
    hoveredOutlineID_ = id;
    setNeedsDisplay();
}

bool CanvasController::isNearAnyPoint(Point point, const std::vector<Point>& points) const {
    const double r = (isTouchInput() ? 14.0 * 22.0 / 12.0 : 14.0) / effectiveMagnification();
    return std::any_of(points.begin(), points.end(), [&](Point q) { return pointDistance(point, q) <= r; });
}


void CanvasController::updateCursor(Point p) {
    const double m = effectiveMagnification();
    const bool touch = isTouchInput();
    const double s = (touch ? 22.0 : 12.0) / m;
    const auto hit = hitTestAnnotation(p, (touch ? 22.0 : 15.0) / m);
    const auto selection = selectedAnnotations();
    const ToolType tool = currentToolType_;
    auto show = [&](ToolCursor cursor) {
        setHoveredOutlineID(std::nullopt);
        setCursor(cursor);
    };

    // Controls of the floating chrome take the pointer as they are.
    if (hover_.isPointOverChromeControl && hover_.isPointOverChromeControl(p))
        return show(cursorOf(ToolCursor::Kind::arrow));
    SelectionToolAccess* inUse = directEditTool_ ? directEditTool_->selectionAccess()
                                 : tool == ToolType::select && currentTool_ ? currentTool_->selectionAccess()
                                                                            : nullptr;
    if (inUse && inUse->hasArrowGesture()) return show(cursorOf(ToolCursor::Kind::crosshair));

    // The pen over its selection: handles and the body edit it instead of drawing.
    if (tool == ToolType::pen && selectedAnnotation_) {
        const auto& selected = selectedAnnotation_;
        const bool same = hit && hit->id() == selected->id();
        if (!hit || same || (hit->isSelectable() && hasHandleAtPoint(*selected, p))) {
            auto pen = as<PenAnnotation>(selected);
            if (auto arrow = as<ArrowAnnotation>(selected); arrow && nearArrowHandle(*arrow, p, 12 / m))
                return show(cursorOf(ToolCursor::Kind::crosshair));
            if (pen && lineEndAtPoint(*pen, p)) return show(cursorOf(ToolCursor::Kind::crosshair));
            if (!(pen && isSinglePointStroke(*pen)))
                if (auto handle = resizeHandleAtPoint(*selected, p)) return show(resizeCursorFor(*handle));
            if (same) return show(cursorOf(ToolCursor::Kind::openHand));
        }
    }

    if (textEditor_) {
        if (calloutAtPoint(p)) return show(cursorOf(ToolCursor::Kind::iBeam));
        if ((tool == ToolType::select || tool == ToolType::arrow) && hit)
            return show(cursorOf(ToolCursor::Kind::pointingHand));
        return show(toolCursor());
    }
    // Where the rules set no cursor, the tool's own cursor stands (what the view installed with it).
    if (!currentTool_) return setHoveredOutlineID(std::nullopt);

    if (tool == ToolType::counter) {
        if (auto counter = as<CounterAnnotation>(selectedAnnotation_)) {
            const Rect square(counter->center.x - counter->radius, counter->center.y - counter->radius,
                              2 * counter->radius, 2 * counter->radius);
            const bool small = square.width() < 2 * s || square.height() < 2 * s;
            if (!(small && square.insetBy(square.width() / 4, square.height() / 4).contains(p)))
                if (auto h = resizeHandleAt(touch || small, p, square, s, 0); h && isCorner(*h))
                    return show(resizeCursorFor(*h));
        }
        auto list = hittableAnnotations(p);
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (as<CounterAnnotation>(*it) && (*it)->hitTest(p, s)) return show(cursorOf(ToolCursor::Kind::openHand));
        return show(toolCursor());
    }
    if (tool == ToolType::text) {
        if (calloutAtPoint(p)) return show(cursorOf(ToolCursor::Kind::iBeam));
        return show(toolCursor());
    }

    // A pending crop: a small one is moved from its inner half, a larger one offers its handles.
    auto cropCursor = [&](double edgeHandle) -> std::optional<ToolCursor> {
        const Rect r = pendingCropRect_->standardized();
        const bool small = r.width() < 2 * s || r.height() < 2 * s;
        if (small && r.insetBy(r.width() / 4, r.height() / 4).contains(p))
            return cursorOf(r.contains(p) ? ToolCursor::Kind::openHand : ToolCursor::Kind::arrow);
        if (auto h = resizeHandleAt(touch || small, p, r, s, small ? -1.0 : edgeHandle / m)) return resizeCursorFor(*h);
        return std::nullopt;
    };
    if (tool == ToolType::crop) {
        if (!pendingCropRect_) return show(toolCursor());
        if (auto c = cropCursor(touch ? 11.0 : 6.0)) return show(*c);
        return show(cursorOf(pendingCropRect_->standardized().contains(p) ? ToolCursor::Kind::openHand
                                                                          : ToolCursor::Kind::arrow));
    }
    if (tool == ToolType::select && pendingCropRect_)
        if (auto c = cropCursor(touch ? 8.0 * 22.0 / 12.0 : 8.0)) return show(*c);

    if (tool == ToolType::select && currentTool_->selectionAccess() &&
        currentTool_->selectionAccess()->selectedAnnotations().size() < 2 && arrowEndAtPoint(p))
        return show(cursorOf(ToolCursor::Kind::pointingHand));

    // One selected annotation's own handles (the arrow, rectangle and ellipse tools edit through a
    // temporary selection tool holding it).
    AnnotationPtr only;
    if (inUse) {
        if (inUse->selectedAnnotations().size() == 1) only = inUse->selectedAnnotations().front();
    } else if (tool == ToolType::arrow || tool == ToolType::rect || tool == ToolType::ellipse) {
        only = selectedAnnotation_;
    }
    if (only) {
        if (auto pen = as<PenAnnotation>(only); pen && lineEndAtPoint(*pen, p))
            return show(cursorOf(ToolCursor::Kind::crosshair));
        if (auto arrow = as<ArrowAnnotation>(only)) {
            if (nearArrowHandle(*arrow, p, 12 / m)) return show(cursorOf(ToolCursor::Kind::pointingHand));
        } else if (auto note = as<CalloutAnnotation>(only)) {
            const Rect bubble = note->bubbleRect().standardized();
            if (note->shape != CalloutShape::plainLabel &&
                pointDistance(p, Point{bubble.midX(), bubble.maxY() + 20}) <= s)
                return show(cursorOf(ToolCursor::Kind::pointingHand));
            if (note->shape == CalloutShape::rounded && isNearAnyPoint(p, note->tailTargets))
                return show(cursorOf(ToolCursor::Kind::pointingHand));
            if (pointDistance(p, Point{bubble.minX() - 2 / m, bubble.midY()}) <= s ||
                pointDistance(p, Point{bubble.maxX() + 2 / m, bubble.midY()}) <= s)
                return show(resizeCursorFor(ResizeHandle::right));
        } else if (!as<PenAnnotation>(only) || !as<PenAnnotation>(only)->isStraightSegment()) {
            if (auto handle = resizeHandleAtPoint(*only, p)) return show(resizeCursorFor(*handle));
        }
    }

    if (hit && hit->isSelectable() && (tool == ToolType::select || contains(selection, hit))) {
        setCursor(cursorOf(ToolCursor::Kind::openHand));
        // Only what the selection tool would pick up gets an outline; arrows show their own line.
        const bool outline = tool == ToolType::select && !as<ArrowAnnotation>(hit) && !contains(selection, hit);
        setHoveredOutlineID(outline ? std::optional<Uuid>(hit->id()) : std::nullopt);
        return;
    }
    if (tool == ToolType::select && pendingCropRect_ && pendingCropRect_->standardized().contains(p))
        return show(cursorOf(ToolCursor::Kind::openHand));
    show(toolCursor());
}

void CanvasController::mouseMoved(Point p) {
    updateCursor(p);
    DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
    if (!tool) return;
    tool->pointerMoved(p, *this);
    if ((currentToolType_ != ToolType::select && currentToolType_ != ToolType::arrow) || connectionPreview_) return;

    const double m = effectiveMagnification();
    // The arrow tool without a direct-edit tool holds at most the primary selection.
    SelectionToolAccess* access = selectionToolInUse();
    const size_t held = access ? access->selectedAnnotations().size() : (selectedAnnotation_ ? 1 : 0);
    const auto previous = hover_.hoveredArrow;
    std::shared_ptr<ArrowAnnotation> arrow;
    std::optional<Point> end;
    if (held <= 1)
        if (auto found = arrowEndAtPoint(p)) {
            arrow = found->first;
            end = found->second == ArrowEnd::start ? arrow->startPoint() : arrow->endPoint();
        }
    hover_.hoveredArrowEnd = end;
    if (!arrow) arrow = as<ArrowAnnotation>(hitTestAnnotation(p, 6 / m));
    if (!arrow) {
        // A loose arrow's start is a generous target; an outline hit on top ends the search.
        auto list = hittableAnnotations(p);
        for (auto it = list.rbegin(); it != list.rend() && !arrow; ++it) {
            auto candidate = as<ArrowAnnotation>(*it);
            if (candidate && !candidate->sourceNoteID() && pointDistance(candidate->startPoint(), p) < 48 / m)
                arrow = candidate;
            else if (shapeOutlineHitTest(**it, p, 0))
                break;
        }
    }
    const auto buttonFrame = connectionButtonCanvasFrame();
    if (!arrow && previous && !previous->sourceNoteID() && buttonFrame) {
        // The pointer may travel from a loose arrow's start to its connect button.
        const Point start = previous->startPoint();
        const Rect square(start.x - 12 / m, start.y - 12 / m, 24 / m, 24 / m);
        const Rect corridor = buttonFrame->united(square).insetBy(-6 / m, -6 / m);
        if (corridor.contains(p)) arrow = previous;
    }
    hover_.hoveredArrow = arrow;
    updateConnectionChrome();
    setNeedsDisplay();
}

void CanvasController::mouseExited(std::optional<Point> location) {
    setHoveredOutlineID(std::nullopt);
    if (currentTool_) currentTool_->pointerExited(*this);
    // Leaving onto the connect button keeps the hovered arrow it belongs to.
    if (const auto buttonFrame = connectionButtonCanvasFrame(); buttonFrame && location) {
        const double grow = 12 / effectiveMagnification();
        if (buttonFrame->insetBy(-grow, -grow).contains(*location)) return;
    }
    hover_.hoveredArrowEnd.reset();
    hover_.hoveredArrow.reset();
    updateConnectionChrome();
    setNeedsDisplay();
}

void CanvasController::drawHoverChrome(Painter& painter, HoverChromePart part) const {
    const double m = effectiveMagnification();
    const auto selection = selectedAnnotations();
    switch (part) {
    case HoverChromePart::arrowLine:
        // An arrow removed since the last move is not outlined; the next move replaces it.
        if (hover_.hoveredArrow && !connectionPreview_ && !textEditor_ && !contains(selection, hover_.hoveredArrow) &&
            contains(annotations_, hover_.hoveredArrow)) {
            painter.save();
            if (auto clip = cropClipRect(*hover_.hoveredArrow, false)) painter.clipToRect(*clip);
            painter.strokePath(annotationOutlinePath(*hover_.hoveredArrow), chromeBlue,
                               StrokeStyle{2 / m, LineCap::round, LineJoin::round});
            painter.restore();
        }
        return;
    case HoverChromePart::outline:
        if (textEditor_ || !hoveredOutlineID_) return;
        for (const auto& a : visibleAnnotations()) {
            if (a->id() != *hoveredOutlineID_ || contains(selection, a)) continue;
            painter.save();
            if (auto clip = cropClipRect(*a, false)) painter.clipToRect(*clip);
            painter.strokePath(annotationOutlinePath(*a), chromeBlue, StrokeStyle{2 / m, LineCap::butt, LineJoin::round});
            painter.restore();
            break;
        }
        return;
    case HoverChromePart::arrowEnd:
        if (textEditor_ || !hover_.hoveredArrowEnd || connectionPreview_) return;
        {
            Path dot;
            const Point c = *hover_.hoveredArrowEnd;
            dot.addEllipse(Rect(c.x - 5 / m, c.y - 5 / m, 10 / m, 10 / m));
            painter.fillPath(dot, Color::white());
            painter.strokePath(dot, accentColor, StrokeStyle{1.5 / m});
        }
        return;
    }
}

} // namespace quillora::canvas
