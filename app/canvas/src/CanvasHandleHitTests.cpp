// Which handle lies under a point. Four tests share one slop, 12 screen points for the
// pointer and 22 for a finger, over the current magnification; each decides its ties in a fixed
// way, and small shapes leave their middle to moving.
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/HandleHitTests.h"

#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"

#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

// The middle of a frame narrower or lower than two slops: the rect inset by a quarter of its size.
bool inCentreOfSmall(const Rect& frame, Point p, double slop) {
    Rect r = frame.standardized();
    if (!(r.width() < 2 * slop || r.height() < 2 * slop)) return false;
    return r.insetBy(r.width() / 4, r.height() / 4).contains(p);
}

bool isLinePen(const ShapeAnnotation& a) {
    auto pen = dynamic_cast<const PenAnnotation*>(&a);
    return pen && pen->isStraightSegment();
}

// The first listed handle wins ties: a later one replaces it only when strictly nearer.
std::optional<ResizeHandle> nearestHandle(const std::vector<std::pair<ResizeHandle, Point>>& handles, Point p,
                                          double slop) {
    std::optional<std::pair<ResizeHandle, double>> best;
    for (const auto& [h, q] : handles) {
        double d = distance(p, q);
        if (!best || d < best->second) best = std::pair{h, d};
    }
    if (best && best->second <= slop) return best->first;
    return std::nullopt;
}

} // namespace

std::vector<std::pair<ResizeHandle, Point>> resizeHandleLocations(const ShapeAnnotation& annotation, double scale) {
    const Rect f = annotation.frame().standardized();
    std::vector<std::pair<ResizeHandle, Point>> out{{ResizeHandle::topLeft, {f.minX(), f.minY()}},
                                                    {ResizeHandle::topRight, {f.maxX(), f.minY()}},
                                                    {ResizeHandle::bottomLeft, {f.minX(), f.maxY()}},
                                                    {ResizeHandle::bottomRight, {f.maxX(), f.maxY()}}};
    const bool pen = dynamic_cast<const PenAnnotation*>(&annotation) != nullptr;
    const double w = f.width(), h = f.height();
    if (pen && !isLinePen(annotation)) {
        const double L = 24 * scale;
        if (h < L && w >= L) return {{ResizeHandle::left, {f.minX(), f.midY()}}, {ResizeHandle::right, {f.maxX(), f.midY()}}};
        if (w < L && h >= L) return {{ResizeHandle::top, {f.midX(), f.minY()}}, {ResizeHandle::bottom, {f.midX(), f.maxY()}}};
    }
    const double M = 64 * scale;
    const bool boxed = dynamic_cast<const RectAnnotation*>(&annotation) || dynamic_cast<const EllipseAnnotation*>(&annotation);
    if (boxed || (pen && w >= M && h >= M)) {
        if (w >= M) {
            out.push_back({ResizeHandle::top, {f.midX(), f.minY()}});
            out.push_back({ResizeHandle::bottom, {f.midX(), f.maxY()}});
        }
        if (h >= M) {
            out.push_back({ResizeHandle::left, {f.minX(), f.midY()}});
            out.push_back({ResizeHandle::right, {f.maxX(), f.midY()}});
        }
    }
    return out;
}

std::optional<ResizeHandle> counterHandleAt(bool touch, Point p, const Rect& square, double slop) {
    const Rect r = square.standardized();
    if (inCentreOfSmall(r, p, slop)) return std::nullopt;
    const bool small = r.width() < 2 * slop || r.height() < 2 * slop;
    auto h = resizeHandleAt(touch || small, p, r, slop, 0);
    if (h && isCorner(*h)) return h;
    return std::nullopt;
}

std::optional<std::pair<std::shared_ptr<ArrowAnnotation>, ArrowEnd>> CanvasController::arrowEndAtPoint(Point point) const {
    const bool touch = isTouchInput();
    const double m = effectiveMagnification(), s = (touch ? 22.0 : 12.0) / m;
    auto list = hittableAnnotations(point);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (auto arrow = as<ArrowAnnotation>(*it)) {
            const double ds = distance(point, arrow->startPoint()), de = distance(point, arrow->endPoint());
            if (touch && ds <= s && ds < de) return std::pair{arrow, ArrowEnd::start};
            if (de <= s) return std::pair{arrow, ArrowEnd::end};
            if (ds <= s) return std::pair{arrow, ArrowEnd::start};
            continue;
        }
        // A note above an arrow end shields it, except along a 4-point rim; any other annotation
        // drawn at the point shields it too.
        if (auto note = as<CalloutAnnotation>(*it)) {
            if (note->bubbleRect().standardized().insetBy(4 / m, 4 / m).contains(point)) return std::nullopt;
            continue;
        }
        if (shapeOutlineHitTest(**it, point, 0)) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<LineEnd> CanvasController::lineEndAtPoint(const PenAnnotation& pen, Point point) const {
    if (!pen.isStraightSegment()) return std::nullopt;
    const double s = (isTouchInput() ? 22.0 : 12.0) / effectiveMagnification();
    const Point a = pen.points()[0], b = pen.points()[1];
    const double d0 = distance(point, a), d1 = distance(point, b);
    const bool second = d1 < d0;
    const double limit = std::min(0.35 * distance(a, b), s);
    if ((second ? d1 : d0) <= limit) return second ? LineEnd::end : LineEnd::start;
    return std::nullopt;
}

std::optional<ResizeHandle> CanvasController::resizeHandleAtPoint(const ShapeAnnotation& annotation, Point point) const {
    if (dynamic_cast<const ArrowAnnotation*>(&annotation) || dynamic_cast<const CalloutAnnotation*>(&annotation) ||
        isLinePen(annotation))
        return std::nullopt;
    const bool touch = isTouchInput();
    const double m = effectiveMagnification(), s = (touch ? 22.0 : 12.0) / m;
    if (dynamic_cast<const CounterAnnotation*>(&annotation)) return counterHandleAt(touch, point, annotation.frame(), s);
    if (dynamic_cast<const PenAnnotation*>(&annotation)) {
        auto handles = resizeHandleLocations(annotation, 1 / m);
        if (handles.empty()) return std::nullopt;
        return nearestHandle(handles, point, s);
    }
    const Rect frame = annotation.frame();
    const bool small = frame.standardized().width() < 2 * s || frame.standardized().height() < 2 * s;
    const bool boxed = dynamic_cast<const RectAnnotation*>(&annotation) || dynamic_cast<const EllipseAnnotation*>(&annotation);
    if (touch && boxed && !inCentreOfSmall(frame, point, s))
        if (auto h = nearestHandle(resizeHandleLocations(annotation, 1 / m), point, s)) return h;
    if (inCentreOfSmall(frame, point, s)) return std::nullopt;
    const double edge = (touch ? 44.0 / 3 : 8.0) / m;
    return resizeHandleAt(touch || small, point, frame, s, edge);
}

// The handle test: whether a press at the point grabs a handle of the annotation rather
// than the annotation itself.
bool CanvasController::hasHandleAtPoint(const ShapeAnnotation& annotation, Point point) const {
    const double s = (isTouchInput() ? 22.0 : 12.0) / effectiveMagnification();
    if (auto arrow = dynamic_cast<const ArrowAnnotation*>(&annotation))
        return distance(point, arrow->startPoint()) <= s || distance(point, arrow->endPoint()) <= s ||
               distance(point, arrow->curve().pointAt(0.5)) <= s;
    if (auto note = dynamic_cast<const CalloutAnnotation*>(&annotation))
        return textEdgeHandleAtPoint(point, note->bubbleRect()).has_value();
    if (auto pen = dynamic_cast<const PenAnnotation*>(&annotation); pen && pen->isStraightSegment())
        return lineEndAtPoint(*pen, point).has_value();
    return resizeHandleAtPoint(annotation, point).has_value();
}

} // namespace quillora::canvas
