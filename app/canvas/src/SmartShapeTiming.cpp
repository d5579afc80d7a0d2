// Smart-shape timing around the recogniser: the beat after pen-up, quick strokes that
// count as handwriting and stay ink, applying a waiting conversion while keeping it out of the
// way of undo, dropping it, the morph from stroke to shape and Keep as Drawing; and divider
// snapping while a stroke is drawn across a rectangle.
#include "quillora/canvas/CanvasController.h"

#include "quillora/platform/Logger.h"
#include "quillora/recognition/SmartShape.h"
#include "quillora/recognition/SmartShapeAnnotation.h"
#include "quillora/recognition/Snapping.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillora::canvas {

using namespace editor;

namespace {

const platform::Logger& smartShapesLogger() {
    static const platform::Logger logger("com.quillora.mac", "SmartShapes");
    return logger;
}

template <typename... Args>
void debugLine(const char* format, Args... args) {
    char line[200];
    std::snprintf(line, sizeof line, format, args...);
    smartShapesLogger().debug(line);
}

double largerSide(const Rect& r) { return std::max(r.width(), r.height()); }

// The type name of a recognised shape, as the log lines give it.
const char* shapeTypeName(const ShapeAnnotation& shape) {
    if (dynamic_cast<const RectAnnotation*>(&shape)) return "RectAnnotation";
    if (dynamic_cast<const EllipseAnnotation*>(&shape)) return "EllipseAnnotation";
    if (dynamic_cast<const ArrowAnnotation*>(&shape)) return "ArrowAnnotation";
    if (dynamic_cast<const PenAnnotation*>(&shape)) return "PenAnnotation";
    return "ShapeAnnotation";
}

} // namespace

// --- pen-down and pen-up -----------------------------------------------------------------------------

void CanvasController::notePenStrokeStart(Point point) {
    strokeFollowsLast_ = false;
    if (lastPenStroke_) {
        Rect b = lastPenStroke_->bounds;
        double side = largerSide(b);
        Rect grown(b.minX() - side, b.minY() - side, b.width() + 2 * side, b.height() + 2 * side);
        if (side * effectiveMagnification() <= 120 && now() - lastPenStroke_->end < std::max(lastPenStroke_->wait, 0.001) &&
            grown.contains(point)) {
            // The pending conversion now waits for this stroke.
            strokeFollowsLast_ = true;
            if (pendingShape_) {
                if (pendingShapeTimer_) scheduler_->cancel(*pendingShapeTimer_);
                pendingShapeTimer_.reset();
                pendingShape_->heldByNextStroke = true;
            }
            return;
        }
    }
    settlePendingShape();
}

void CanvasController::penStrokeEnded(const std::shared_ptr<PenAnnotation>& pen, bool settleNow) {
    const double m = effectiveMagnification();
    const Rect b = pen->bounds();
    const double s = largerSide(b) * m;
    const double wait = s <= 120 ? smartShapeBeat * 1.5 : smartShapeBeat;
    Rect pointBox = Rect::null();
    for (Point q : pen->points()) pointBox = pointBox.united(Rect(q, Size{}));
    const double e = pointBox.isNull() ? 0 : largerSide(pointBox) * m;
    const long count = static_cast<long>(pen->points().size());
    const long size = static_cast<long>(s);

    // Handwriting: a small stroke that follows the last one closely, at a similar size.
    if (strokeFollowsLast_ && lastPenStroke_ && (s <= 120 || e < 8)) {
        double f = largerSide(b);
        double g = largerSide(lastPenStroke_->bounds);
        double r = std::max(f, g) < 1 ? std::min(f, g) : std::min(f, g) / std::max(f, g);
        if (r >= 0.4 || e < 8) {
            debugLine("stroke points=%ld size=%ld result=writing", count, size);
            discardPendingShape();
            strokeFollowsLast_ = false;
            lastPenStroke_ = LastPenStroke{b, now(), wait};
            return;
        }
    }
    strokeFollowsLast_ = false;
    settlePendingShape(); // a held conversion of the previous stroke is applied now

    auto candidate = recognizePendingStroke(pen);
    if (!candidate) {
        debugLine("stroke points=%ld size=%ld result=ink", count, size);
        lastPenStroke_ = LastPenStroke{b, now(), wait};
        return;
    }
    auto arrow = as<ArrowAnnotation>(candidate);
    debugLine("stroke points=%ld size=%ld result=%s curved=%s", count, size, shapeTypeName(*candidate),
              arrow && arrow->controlPoint() ? "true" : "false");
    pendingShape_ = PendingShape{pen, pen->points(), candidate, false};
    if (smartShapeBeat <= 0 || settleNow) {
        settlePendingShape();
    } else {
        std::weak_ptr<bool> alive = alive_;
        pendingShapeTimer_ = scheduler_->schedule(wait, [this, alive] {
            if (alive.expired()) return;
            pendingShapeTimer_.reset();
            settlePendingShape();
        });
    }
    lastPenStroke_ = LastPenStroke{b, now(), wait};
}

// --- the replacement candidate ---------------------------------------------------------------------

AnnotationPtr CanvasController::recognizePendingStroke(const std::shared_ptr<PenAnnotation>& pen) {
    const double m = effectiveMagnification();
    const auto& points = pen->points();
    // A divider shown while drawing wins over recognition.
    if (isObjectSnappingActive() && dividerStrokeID_ == pen->id() && dividerSession_)
        if (auto placement = dividerSession_->finalPlacement(points)) {
            auto line = std::make_shared<PenAnnotation>(std::vector<Point>{placement->start, placement->end},
                                                        pen->color(), pen->strokeWidth());
            line->setId(pen->id());
            line->usesLegacyCurve = false;
            return line;
        }

    AnnotationPtr candidate;
    if (points.size() == 2 && points[0] != points[1]) {
        recognition::SmartShape line{recognition::SmartShapeKind::line, {points[0], points[1], Point{}, Point{}}};
        candidate = recognition::makeSmartShapeAnnotation(line, *pen);
    } else if (recognizer_) {
        candidate = recognizer_(*pen, 1 / m);
    } else if (auto shape = recognition::recognizeSmartShape(points, 1 / m)) {
        candidate = recognition::makeSmartShapeAnnotation(*shape, *pen);
    }
    if (!candidate) return nullptr;

    // Straight lines are straightened (within 3 degrees) and their ends aligned to objects.
    auto line = as<PenAnnotation>(candidate);
    if (!line || line->points().size() != 2 || line->points()[0] == line->points()[1]) return candidate;
    Point a = line->points()[0], b = line->points()[1];
    std::vector<Rect> targets;
    if (isObjectSnappingActive()) targets = alignmentCandidatesByStrokeBounds(UuidSet{line->id()});
    const double t = (isTouchInput() ? 10.0 : 6.0) / m;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const bool horizontal = std::abs(dy) < 0.0524 * std::abs(dx) || a.y == b.y;
    const bool vertical = !horizontal && (std::abs(dx) < 0.0524 * std::abs(dy) || a.x == b.x);
    if (horizontal) a.y = b.y = (a.y + b.y) / 2;
    if (vertical) a.x = b.x = (a.x + b.x) / 2;
    if (horizontal || vertical) {
        Point mid = (a + b) / 2;
        recognition::AlignmentSession whole;
        Point snapped = whole.snapPoint(recognition::rectsNearPoint(targets, mid, t), vertical, horizontal, mid, t).point;
        if (horizontal) a.y = b.y = snapped.y;
        else a.x = b.x = snapped.x;
    }
    for (Point* end : {&a, &b}) {
        recognition::AlignmentSession session;
        *end = session.snapPoint(recognition::rectsNearPoint(targets, *end, t), !vertical, !horizontal, *end, t).point;
    }
    line->setPoints({a, b});
    line->dropCaches();
    if (line->points() == points) return nullptr; // nothing would change
    return line;
}

// --- settling and discarding -----------------------------------------------------------------------

void CanvasController::discardPendingShape() {
    if (pendingShapeTimer_) scheduler_->cancel(*pendingShapeTimer_);
    pendingShapeTimer_.reset();
    pendingShape_.reset();
}

void CanvasController::settlePendingShape() {
    if (pendingShapeTimer_) scheduler_->cancel(*pendingShapeTimer_);
    pendingShapeTimer_.reset();
    if (!pendingShape_) return;
    auto pending = std::move(*pendingShape_);
    pendingShape_.reset();
    const Uuid id = pending.pen->id();
    auto matches = [&](const AnnotationPtr& a) {
        auto p = as<PenAnnotation>(a);
        return p && p->id() == id && p->points() == pending.points;
    };
    auto it = std::find_if(annotations_.begin(), annotations_.end(), matches);
    if (it == annotations_.end()) {
        bool found = std::any_of(annotations_.begin(), annotations_.end(), [&](auto& a) { return a->id() == id; });
        debugLine("settle skipped found=%s", found ? "true" : "false");
        return;
    }
    debugLine("settle converted");
    auto replacement = pending.replacement;
    replacement->setColor((*it)->color());
    replacement->setStrokeWidth((*it)->strokeWidth());

    // Undo never brings the raw stroke back in the shape's place.
    auto rewriteList = [&](AnnotationList& list) {
        for (auto& entry : list)
            if (matches(entry)) {
                auto c = replacement->copy();
                c->setColor(entry->color());
                c->setStrokeWidth(entry->strokeWidth());
                entry = c;
            }
    };
    auto rewrite = [&](std::vector<AnnotationList>& stack) {
        for (auto& list : stack) rewriteList(list);
    };
    rewrite(undoStack_);
    rewrite(redoStack_);
    alignUndoStacks();
    for (auto* t : {&touchTransaction_, &pointerHistoryTransaction_})
        if (*t) {
            rewrite((*t)->undo);
            rewrite((*t)->redo);
            rewriteList((*t)->annotations);
        }

    auto stroke = as<PenAnnotation>(*it);
    auto list = annotations_;
    list[static_cast<size_t>(it - annotations_.begin())] = replacement;
    setAnnotations(std::move(list));
    convertedOriginals_[replacement->id()] = {stroke, replacement->bounds()};
    if (selectedAnnotation_ && selectedAnnotation_->id() == replacement->id()) {
        if (auto access = selectionToolInUse()) {
            access->setSelection({replacement});
            access->selectedPointerIndex().reset();
        }
        setSelectedAnnotation(replacement);
    }
    // A pen arrow just drawn may get a connected note by typing.
    if (auto arrow = as<ArrowAnnotation>(replacement);
        arrow && !arrow->sourceNoteID() && justDrawnID_ == arrow->id() && currentToolType_ == ToolType::pen && !textEditor_) {
        completedArrowLabelID_ = arrow->id();
        if (host_->isFirstResponder()) host_->becomeFirstResponder(); // so that typing reaches the canvas
    }
    startMorph(replacement->id(), stroke);
    publishActionTargetFlags();
    refreshAfterToolEdit();
}

void CanvasController::endMotion() {
    if (!morph_ && !hoverGhostAnimation_) return;
    morph_.reset();
    morphTick_.reset();
    hoverGhostAnimation_.reset();
    hoverGhostTick_.reset();
    setNeedsDisplay();
}

void CanvasController::startMorph(const Uuid& id, std::shared_ptr<PenAnnotation> ghost) {
    if (host_->reducesMotion() || !host_->isOnScreen()) return;
    morph_ = Morph{id, std::move(ghost), now()};
    std::weak_ptr<bool> alive = alive_;
    auto tickHolder = std::make_shared<std::function<void()>>();
    *tickHolder = [this, alive, weakTick = std::weak_ptr<std::function<void()>>(tickHolder)] {
        if (alive.expired() || !morph_) return;
        if (now() - morph_->start >= 0.15) morph_.reset();
        setNeedsDisplay();
        if (morph_)
            if (auto t = weakTick.lock()) scheduler_->schedule(1.0 / 60, *t);
    };
    morphTick_ = tickHolder;
    scheduler_->schedule(1.0 / 60, *tickHolder);
}

// --- Keep as Drawing ---------------------------------------------------------------------------------

AnnotationPtr CanvasController::convertedShapeTarget() const {
    auto targets = actionTargets();
    if (targets.size() != 1) return nullptr;
    auto it = convertedOriginals_.find(targets.front()->id());
    if (it == convertedOriginals_.end()) return nullptr;
    if (!(it->second.second == targets.front()->bounds())) return nullptr; // moved or resized
    return targets.front();
}

bool CanvasController::keepAsDrawing() {
    settlePendingShape();
    auto target = convertedShapeTarget();
    if (!target) return false;
    auto original = convertedOriginals_[target->id()].first;
    pushUndoSnapshot();
    auto stroke = original->copy();
    stroke->setColor(target->color());
    stroke->setStrokeWidth(target->strokeWidth());
    auto list = annotations_;
    for (auto& a : list)
        if (a->id() == target->id()) a = stroke;
    convertedOriginals_.erase(target->id());
    bool wasSelected = selectedAnnotation_ && selectedAnnotation_->id() == target->id();
    setAnnotations(std::move(list));
    if (wasSelected) selectAnnotations({stroke});
    publishActionTargetFlags();
    refreshAfterToolEdit();
    return true;
}

std::vector<std::string> CanvasController::contextMenuItems(Point point) {
    settlePendingShape();
    auto target = convertedShapeTarget();
    if (target && target->hitTest(canvasPoint(point), slop())) return {"Keep as Drawing"};
    return {};
}

// --- divider snapping ---------------------------------------------------------------------------------

void CanvasController::beginDividerSnapping(const std::shared_ptr<PenAnnotation>& stroke) {
    endDividerSnapping();
    if (!stroke || !smartShapesEnabled() || !isObjectSnappingActive()) return;
    const Rect area = visibleRect_.isEmpty() ? Rect(Point{}, canvasSize_) : visibleRect_;
    // A rectangle the applied crop cuts away is no target, unless the crop is being edited or
    // wholly contains it.
    std::optional<UuidSet> cut;
    if (cropRect_) cut = cropSetFor(annotations_, cropRect_, croppedAnnotationIDs_);
    const bool cropEdited = pendingCropRect_.has_value() || currentToolType_ == ToolType::crop;
    std::vector<recognition::DividerTarget> targets;
    for (const auto& a : visibleAnnotations()) {
        auto rect = as<RectAnnotation>(a);
        if (!rect) continue;
        const Rect frame = Rect(rect->origin, rect->size).standardized();
        if (!frame.intersects(area)) continue;
        if (cut && cut->count(a->id()) && !cropEdited && !cropRect_->standardized().contains(frame)) continue;
        targets.push_back({a->id(), frame});
    }
    dividerStrokeID_ = stroke->id();
    dividerSession_.emplace(std::move(targets), 1 / effectiveMagnification(), isTouchInput());
}

void CanvasController::updateDividerSnapping(const std::shared_ptr<PenAnnotation>& stroke) {
    if (!stroke || dividerStrokeID_ != stroke->id()) return;
    if (!smartShapesEnabled() || !isObjectSnappingActive()) {
        endDividerSnapping();
        return;
    }
    std::optional<recognition::DividerPlacement> preview;
    if (dividerSession_) preview = dividerSession_->update(stroke->points());
    if (preview != dividerPreview_) {
        dividerPreview_ = preview;
        setNeedsDisplay();
    }
}

void CanvasController::endDividerSnapping() {
    if (dividerPreview_) {
        dividerPreview_.reset();
        setNeedsDisplay();
    }
    dividerSession_.reset();
    dividerStrokeID_.reset();
}

void CanvasController::drawDividerPreview(Painter& painter) const {
    if (!dividerPreview_ || !dividerStrokeID_) return;
    AnnotationPtr stroke;
    for (const auto& a : annotations_)
        if (a->id() == *dividerStrokeID_) stroke = a;
    if (!stroke) return;
    Path line;
    line.moveTo(dividerPreview_->start);
    line.lineTo(dividerPreview_->end);
    StrokeStyle style{stroke->strokeWidth()};
    style.cap = LineCap::round;
    painter.strokePath(line, stroke->color(), style);
    const double m = effectiveMagnification();
    for (Point end : {dividerPreview_->start, dividerPreview_->end}) {
        Path dot;
        dot.addEllipse(Rect(end.x - 4 / m, end.y - 4 / m, 8 / m, 8 / m));
        painter.fillPath(dot, Color::white());
        painter.strokePath(dot, Color::srgb(1, 45.0 / 255.0, 85.0 / 255.0), StrokeStyle{1.5 / m});
    }
}

} // namespace quillora::canvas
