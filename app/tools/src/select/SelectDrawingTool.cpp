// Selects, moves (Option copies), resizes and drags the handles of arrows, pen lines, note tails
// and text bubble widths; moves and resizes the pending crop; draws arrows out of notes.
// Snapping sessions live for one drag; a single moved note's centre also lines up
// with the ends of its straight arrows (the label magnets). Arrow handle drags edit a same-id copy
// (the canvas's connection preview) that the release copies back with one undo step.
#include "quillora/canvas/HandleHitTests.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/recognition/Snapping.h"
#include "support/ToolSupport.h"

namespace quillora::tools {

namespace {

using canvas::AlignmentGuide;
using canvas::SelectionToolAccess;
using editor::ArrowAnnotation;
using editor::CalloutAnnotation;
using editor::PenAnnotation;
using editor::ResizeHandle;
using canvas::TextHandleEdge;
using recognition::AlignmentSession;
using recognition::AngleSnapSession;

enum class ArrowHandle { start, end, bend };

canvas::AlignmentGuide toCanvas(const recognition::AlignmentGuide& g) { return {g.start, g.end, g.isAngular}; }

class SelectDrawingTool final : public DrawingTool, public SelectionToolAccess {
public:
    ToolCursor cursor() const override { return sharedSelectCursor(); }
    SelectionToolAccess* selectionAccess() override { return this; }

    // --- SelectionToolAccess ----------------------------------------------------------------
    editor::AnnotationList& selectedAnnotations() override { return selected_; }
    std::optional<size_t>& selectedPointerIndex() override { return selectedPointerIndex_; }
    bool hasArrowGesture() const override { return arrowSourceID_.has_value() || activeArrowHandle_.has_value(); }
    void resetArrowGesture() override {
        arrowSourceID_.reset();
        awaitingArrowDestination_ = false;
        arrowDragMoved_ = false;
        activeArrowHandle_.reset();
        resetSnapSessions();
    }
    std::optional<editor::Uuid> arrowSourceID() const override { return arrowSourceID_; }
    void setArrowSource(std::optional<editor::Uuid> noteID, bool awaiting) override {
        arrowSourceID_ = noteID;
        awaitingArrowDestination_ = noteID && awaiting;
    }
    bool awaitingArrowDestination() const override { return awaitingArrowDestination_; }
    void setDragStart(Point point) override {
        dragStart_ = point;
        arrowDragMoved_ = false;
    }
    void resetDragState() override {
        isDragging_ = isResizing_ = isDraggingTail_ = false;
        resizeResolver_.reset();
        pendingGeometryHistory_ = false;
        touchGrabOffset_ = {0, 0};
        activeLineEnd_.reset();
        activeHandle_.reset();
        activeTextEdge_.reset();
    }
    void setSelection(const editor::AnnotationList& list) override {
        selected_.clear();
        for (const auto& a : list)
            if (a->isSelectable()) selected_.push_back(a);
        selectedPointerIndex_.reset();
    }
    bool isDragging() const override { return isDragging_ || isResizing_ || activeArrowHandle_ || activeLineEnd_; }

    void selectAtPoint(Point point, ModifierFlags, AnnotationCanvasProtocol& canvas) override {
        auto hit = canvas.hitTestAnnotation(point, touchOr(canvas, 15, 22));
        if (!hit || !hit->isSelectable()) return;
        auto same = [&](const AnnotationPtr& a) { return a->id() == hit->id(); };
        if (std::any_of(selected_.begin(), selected_.end(), same))
            selected_.erase(std::remove_if(selected_.begin(), selected_.end(), same), selected_.end());
        else
            selected_.push_back(hit);
        canvas.setSelectedAnnotation(selected_.empty() ? nullptr : selected_.back());
        canvas.refreshAfterToolEdit();
    }

    void dragSelection(Point point, AnnotationCanvasProtocol& canvas) override { beginMove(canvas, point); }
    void beginMove(Point point, AnnotationCanvasProtocol& canvas) override { beginMove(canvas, point); }
    void setSingleSelection(AnnotationPtr annotation) override {
        selected_.clear();
        if (annotation) selected_.push_back(std::move(annotation));
        selectedPointerIndex_.reset();
    }
    void resetSnapSessions() override {
        magnet_.reset();
        labelXMagnet_.reset();
        labelYMagnet_.reset();
        angleMagnet_.lockedDirection.reset();
    }

    // The handles the canvas draws and hit-tests for an annotation.
    static std::vector<std::pair<ResizeHandle, Point>> resizeHandleLocations(const editor::ShapeAnnotation& annotation,
                                                                             double scale) {
        return canvas::resizeHandleLocations(annotation, scale);
    }

    void updateArrowPlacement(Point point, AnnotationCanvasProtocol& canvas) override {
        auto& preview = canvas.connectionPreview();
        if (!preview || !arrowSourceID_) return;
        auto note = noteWithID(canvas, *arrowSourceID_);
        if (!note) return;
        preview->setEndPoint(point);
        preview->setStartPoint(note->edgeAttachPoint(point));
        preview->setSourceLabelFrame(std::nullopt);
        canvas.connectionHint() = awaitingArrowDestination_ ? "Click to place · Esc to cancel" : "Release to add arrow";
        canvas.refreshAfterToolEdit();
    }

    // --- press --------------------------------------------------------------------------------
    void mouseDown(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        touchGrabOffset_ = {0, 0};
        resetSnapSessions();
        activeLineEnd_.reset();
        pendingGeometryHistory_ = false;
        if (awaitingArrowDestination_) {
            updateArrowPlacement(point, canvas);
            canvas.finishArrowFromNote(*this);
            return;
        }
        lastGroupTranslation_ = {0, 0};
        dragStart_ = point;
        isDragging_ = isResizing_ = isDraggingTail_ = false;
        selectedPointerIndex_.reset();
        activeArrowHandle_.reset();
        activeHandle_.reset();
        activeTextEdge_.reset();
        isCropResizing_ = isCropMoving_ = false;
        cropResizeResolver_.reset();
        const bool touch = canvas.isTouchInput();

        if (auto pending = canvas.pendingCropRect()) {
            const Rect r = pending->standardized();
            const double c = touchOr(canvas, 12, 22), e = touchOr(canvas, 8, 44.0 / 3);
            const bool small = r.width() < 2 * c || r.height() < 2 * c;
            if (!(small && r.insetBy(r.width() / 4, r.height() / 4).contains(point))) {
                if (auto h = editor::resizeHandleAt(touch || small, point, r, c, e)) {
                    canvas.setPendingCropRect(r);
                    selected_.clear();
                    isCropResizing_ = true;
                    cropResizeHandle_ = h;
                    if (touch) touchGrabOffset_ = handlePoint(*h, r) - point;
                    cropResizeOriginal_ = r;
                    cropResizeResolver_ = editor::ResizeResolver{};
                    cropResizeResolver_->begin(*h, hasOption(flags), r);
                    canvas.refreshAfterToolEdit();
                    return;
                }
            }
        }
        if (selected_.size() == 1) {
            const AnnotationPtr only = selected_.front();
            if (auto arrow = editor::as<ArrowAnnotation>(only)) {
                if (auto h = arrowHandleAtPoint(*arrow, touch, point, touchOr(canvas, 12, 22) / 12)) {
                    startArrowHandleDrag(arrow, *h, point, canvas);
                    return;
                }
            }
            if (auto note = editor::as<CalloutAnnotation>(only)) {
                if (editor::distance(point, canvas.connectButtonPosition(*note)) <= touchOr(canvas, 12, 22)) {
                    canvas.beginArrowFromNote(note, *this, point);
                    canvas.refreshAfterToolEdit();
                    return;
                }
                if (note->shape == editor::CalloutShape::rounded) {
                    const double slop = touchOr(canvas, 14, 77.0 / 3);
                    for (size_t i = 0; i < note->tailTargets.size(); ++i) {
                        if (editor::distance(note->tailTargets[i], point) > slop) continue;
                        pendingGeometryHistory_ = true;
                        selectedPointerIndex_ = i;
                        if (touch) touchGrabOffset_ = note->tailTargets[i] - point;
                        isDraggingTail_ = true;
                        canvas.refreshAfterToolEdit();
                        return;
                    }
                }
                const Rect bubble = note->bubbleRect();
                if (auto edge = canvas.textEdgeHandleAtPoint(point, bubble)) {
                    const ResizeHandle h = *edge == TextHandleEdge::left ? ResizeHandle::left : ResizeHandle::right;
                    pendingGeometryHistory_ = isResizing_ = true;
                    activeTextEdge_ = edge;
                    resizeResolver_ = editor::ResizeResolver{};
                    resizeResolver_->begin(h, hasOption(flags), bubble);
                    if (touch) touchGrabOffset_ = handlePoint(h, bubble) - point;
                    canvas.refreshAfterToolEdit();
                    return;
                }
            }
            if (auto pen = editor::as<PenAnnotation>(only)) {
                if (auto end = canvas.lineEndAtPoint(*pen, point)) {
                    const int i = *end == canvas::LineEnd::start ? 0 : 1;
                    activeLineEnd_ = i;
                    lineOption_ = hasOption(flags);
                    lineAnchor_ = computeLineAnchor(*pen, i, lineOption_);
                    if (touch) touchGrabOffset_ = pen->points()[static_cast<size_t>(i)] - point;
                    pendingGeometryHistory_ = true;
                    return;
                }
            }
            if (auto h = canvas.resizeHandleAtPoint(*only, point)) {
                pendingGeometryHistory_ = isResizing_ = true;
                activeHandle_ = h;
                resizeResolver_ = editor::ResizeResolver{};
                resizeResolver_->begin(*h, hasOption(flags), only->frame());
                if (touch) touchGrabOffset_ = handlePoint(*h, only->frame()) - point;
                canvas.refreshAfterToolEdit();
                return;
            }
        }
        if (hasCommand(flags) || (hasShift(flags) && !hasOption(flags))) {
            selectAtPoint(point, flags, canvas);
            return;
        }
        if (selected_.size() <= 1) {
            if (auto end = canvas.arrowEndAtPoint(point)) {
                selectedPointerIndex_.reset();
                selected_ = {end->first};
                canvas.setSelectedAnnotation(end->first);
                startArrowHandleDrag(end->first, end->second == canvas::ArrowEnd::start ? ArrowHandle::start : ArrowHandle::end,
                                     point, canvas);
                return;
            }
        }
        auto previous = std::move(selected_);
        selected_.clear();
        auto hit = canvas.hitTestAnnotation(point, touchOr(canvas, 15, 22));
        if (hit && hit->isSelectable()) {
            if (std::any_of(previous.begin(), previous.end(), [&](const AnnotationPtr& a) { return a->id() == hit->id(); }))
                selected_ = std::move(previous);
            else
                selected_ = {hit};
            beginMove(canvas, point);
        } else if (!hit) {
            if (auto pending = canvas.pendingCropRect(); pending && pending->standardized().contains(point)) {
                canvas.setPendingCropRect(pending->standardized());
                isCropMoving_ = true;
                cropMoveOriginalRect_ = pending->standardized();
                cropMoveStart_ = point;
            }
        }
        if (selected_.empty()) canvas.setSelectedAnnotation(nullptr);
        canvas.refreshAfterToolEdit();
    }

    // --- drag ---------------------------------------------------------------------------------
    void mouseDragged(Point raw, ModifierFlags flags, AnnotationCanvasProtocol& canvas) override {
        const Point point = raw + touchGrabOffset_;
        if (isCropResizing_ && cropResizeResolver_) return dragCropResize(point, flags, canvas);
        if (isCropMoving_) {
            canvas.setPendingCropRect(cropMoveOriginalRect_.offsetBy(point.x - cropMoveStart_.x, point.y - cropMoveStart_.y));
            canvas.refreshAfterToolEdit();
            return;
        }
        if (arrowSourceID_) {
            arrowDragMoved_ = editor::distance(dragStart_, point) > screen(canvas, 4);
            updateArrowPlacement(point, canvas);
            return;
        }
        if (activeArrowHandle_ && canvas.connectionPreview()) return dragArrowHandle(point, flags, canvas);
        if (activeLineEnd_ && !selected_.empty())
            if (auto pen = editor::as<PenAnnotation>(selected_.back()); pen && pen->isStraightSegment())
                return dragLineEnd(*pen, point, flags, canvas);
        if (isDraggingTail_ && !selected_.empty() && selectedPointerIndex_)
            if (auto note = editor::as<CalloutAnnotation>(selected_.back());
                note && *selectedPointerIndex_ < note->tailTargets.size()) {
                auto& target = note->tailTargets[*selectedPointerIndex_];
                if (target != point) payUndo(canvas);
                target = point;
                canvas.annotationsChangedInPlace();
                canvas.refreshAfterToolEdit();
                return;
            }
        if (isResizing_ && !selected_.empty() && resizeResolver_) return dragResize(point, flags, canvas);
        if (isDragging_ && dragOriginBounds_ && !selected_.empty()) return dragMove(point, flags, canvas);
    }

    // --- release ------------------------------------------------------------------------------
    void mouseUp(Point point, AnnotationCanvasProtocol& canvas) override {
        if (arrowSourceID_) {
            // A drag places the end at release; a click leaves the arrow waiting for its end.
            if (arrowDragMoved_) canvas.finishArrowFromNote(*this);
            else canvas.handleArrowPlacementClick(*this, point);
        } else if (activeArrowHandle_ && canvas.connectionPreview()) {
            finishArrowHandleDrag(canvas);
        } else {
            finishGeometryDrag(point, canvas);
        }
        touchGrabOffset_ = {0, 0};
        pendingGeometryHistory_ = false;
        activeLineEnd_.reset();
        activeHandle_.reset();
        activeTextEdge_.reset();
        resizeResolver_.reset();
        isCropResizing_ = isCropMoving_ = false;
        cropResizeResolver_.reset();
        isDragging_ = isResizing_ = isDraggingTail_ = false;
        resetSnapSessions();
        if (!canvas.alignmentGuides().empty()) {
            canvas.alignmentGuides().clear();
            canvas.setNeedsDisplay();
        }
    }

    void pointerMoved(Point point, AnnotationCanvasProtocol& canvas) override {
        if (awaitingArrowDestination_) updateArrowPlacement(point, canvas);
    }

    void cancel(AnnotationCanvasProtocol& canvas) override {
        canvas.resetConnectionState();
        resetArrowGesture();
        isDragging_ = isResizing_ = isDraggingTail_ = false;
        activeLineEnd_.reset();
    }

    // The handle of an arrow under a point: for the pointer the end wins when both ends are in
    // reach; a touch takes the nearer start.
    static std::optional<ArrowHandle> arrowHandleAtPoint(const ArrowAnnotation& arrow, bool prefersStart, Point p,
                                                         double scale) {
        const double t = 12 * scale;
        const double ds = editor::distance(p, arrow.startPoint()), de = editor::distance(p, arrow.endPoint());
        if (prefersStart && ds <= t && ds < de) return ArrowHandle::start;
        if (ds <= t || de <= t) return de <= t ? ArrowHandle::end : ArrowHandle::start;
        if (editor::distance(p, arrow.curve().pointAt(0.5)) <= t) return ArrowHandle::bend;
        return std::nullopt;
    }

private:
    static Point handlePoint(ResizeHandle h, const Rect& r) { return r.center() * 2 - editor::anchorPoint(h, r); }

    static Point computeLineAnchor(const PenAnnotation& pen, int i, bool option) {
        const auto& p = pen.points();
        return option ? (p[0] + p[1]) * 0.5 : p[static_cast<size_t>(1 - i)];
    }

    void payUndo(AnnotationCanvasProtocol& canvas) {
        if (!pendingGeometryHistory_) return;
        canvas.pushUndoSnapshot();
        pendingGeometryHistory_ = false;
    }

    bool snappingOn(AnnotationCanvasProtocol& canvas, ModifierFlags flags) const {
        return canvas.state().objectSnapping()->isEnabled() && !hasCommand(flags) && !hasCommand(canvas.dragModifiers());
    }

    // The canvas's alignment targets for a drag of the selection: by geometry for moves, resizes
    // and arrow handles, by stroke bounds for pen line ends.
    std::vector<Rect> alignmentCandidates(const AnnotationCanvasProtocol& canvas, bool byStrokeBounds) const {
        editor::UuidSet ids;
        for (const auto& a : selected_) ids.insert(a->id());
        return byStrokeBounds ? canvas.alignmentCandidatesByStrokeBounds(ids) : canvas.alignmentCandidatesByGeometry(ids);
    }

    std::shared_ptr<CalloutAnnotation> noteWithID(const AnnotationCanvasProtocol& canvas, const editor::Uuid& id) const {
        for (const auto& a : canvas.annotations())
            if (auto note = editor::as<CalloutAnnotation>(a); note && note->id() == id) return note;
        return nullptr;
    }

    void beginMove(AnnotationCanvasProtocol& canvas, Point point) {
        if (selected_.empty()) return;
        duplicatedDuringMove_ = false;
        copyMoveIsHorizontal_.reset();
        resetSnapSessions();
        touchGrabOffset_ = {0, 0};
        dragStart_ = point;
        lastGroupTranslation_ = {0, 0};
        pendingGeometryHistory_ = true;
        isDragging_ = true;
        Rect bounds = Rect::null();
        for (const auto& a : selected_) bounds = bounds.united(recognition::arrowOrPenGeometryBounds(*a));
        dragOriginBounds_ = bounds;
        canvas.setSelectedAnnotation(selected_.back());
        canvas.refreshAfterToolEdit();
    }

    void startArrowHandleDrag(const std::shared_ptr<ArrowAnnotation>& arrow, ArrowHandle h, Point point,
                              AnnotationCanvasProtocol& canvas) {
        auto preview = std::static_pointer_cast<ArrowAnnotation>(arrow->copy());
        preview->setSourceLabelFrame(std::nullopt);
        canvas.connectionPreview() = preview;
        activeArrowHandle_ = h;
        canvas.removingConnection() = false;
        wasAttached_ = arrow->sourceNoteID().has_value();
        if (canvas.isTouchInput()) {
            Point target = h == ArrowHandle::start ? arrow->startPoint()
                         : h == ArrowHandle::end   ? arrow->endPoint()
                                                   : arrow->curve().pointAt(0.5);
            touchGrabOffset_ = target - point;
        }
        canvas.refreshAfterToolEdit();
    }

    Point snapLineEnd(ModifierFlags flags, AnnotationCanvasProtocol& canvas, Point point, Point anchor) {
        if (hasShift(flags)) {
            angleMagnet_.lockedDirection.reset();
            return editor::snapToFortyFiveDegrees(anchor, point);
        }
        if (snappingOn(canvas, flags))
            return angleMagnet_.snap(canvas.isTouchInput(), point, anchor, 1 / canvas.effectiveMagnification());
        angleMagnet_.lockedDirection.reset();
        return point;
    }

    Point snapPointToAlignment(Point anchor, bool bothAxes, ModifierFlags flags, AnnotationCanvasProtocol& canvas,
                               Point point, bool byStrokeBounds = false) {
        bool snapX = true, snapY = true;
        if (!bothAxes) {
            const bool free = !angleMagnet_.lockedDirection && !hasShift(flags);
            snapX = free || point.x != anchor.x;
            snapY = free || point.y != anchor.y;
            if (!free && point.x != anchor.x && point.y != anchor.y) snapX = snapY = false;
        }
        if (snappingOn(canvas, flags) && (snapX || snapY)) {
            auto result = magnet_.snapPoint(alignmentCandidates(canvas, byStrokeBounds), snapX, snapY,
                                            point, touchOr(canvas, 6, 10));
            canvas.alignmentGuides().clear();
            for (const auto& g : result.guides) canvas.alignmentGuides().push_back(toCanvas(g));
            return result.point;
        }
        magnet_.reset();
        return point;
    }

    void appendAngleGuide(ModifierFlags flags, AnnotationCanvasProtocol& canvas, Point from, Point to) {
        if (!angleMagnet_.lockedDirection && !hasShift(flags)) return;
        Point d = to - from;
        double len = d.length();
        if (len <= 0) return;
        Point u = d * (screen(canvas, 18) / len);
        canvas.alignmentGuides().push_back({from - u, to + u, true});
    }

    void dragCropResize(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) {
        Rect r = cropResizeResolver_->rect(hasOption(flags), false, point);
        if (auto ratio = editor::ratio(canvas.cropAspect(), canvas.imageRect().size); ratio && cropResizeHandle_)
            r = editor::resizedRect(*cropResizeHandle_, r, cropResizeOriginal_, *ratio);
        const double min = screen(canvas, 5);
        if (std::abs(r.width()) > min && std::abs(r.height()) > min) {
            canvas.setPendingCropRect(r);
            canvas.refreshAfterToolEdit();
        }
    }

    void dragLineEnd(PenAnnotation& pen, Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) {
        const int i = *activeLineEnd_;
        if (hasOption(flags) != lineOption_) {
            lineOption_ = hasOption(flags);
            lineAnchor_ = computeLineAnchor(pen, i, lineOption_);
            resetSnapSessions();
        }
        Point u = snapLineEnd(flags, canvas, point, lineAnchor_);
        canvas.alignmentGuides().clear();
        const bool diagonalLock = angleMagnet_.lockedDirection && u.x != lineAnchor_.x && u.y != lineAnchor_.y;
        if (!snappingOn(canvas, flags) || hasShift(flags) || diagonalLock) {
            magnet_.reset();
        } else {
            auto result = magnet_.snapPoint(alignmentCandidates(canvas, true), u.x != lineAnchor_.x,
                                            u.y != lineAnchor_.y, u, touchOr(canvas, 6, 10));
            for (const auto& g : result.guides) canvas.alignmentGuides().push_back(toCanvas(g));
            u = result.point;
        }
        appendAngleGuide(flags, canvas, lineAnchor_, u);
        auto points = pen.points();
        if (editor::distance(u, lineAnchor_) > screen(canvas, 0.1)) {
            if (u != points[static_cast<size_t>(i)]) {
                payUndo(canvas);
                points[static_cast<size_t>(i)] = u;
                if (hasOption(flags)) points[static_cast<size_t>(1 - i)] = lineAnchor_ * 2 - u;
                pen.setPoints(points);
                pen.dropCaches();
                canvas.annotationsChangedInPlace();
            }
        } else {
            canvas.alignmentGuides().clear();
        }
        canvas.refreshAfterToolEdit();
    }

    void dragResize(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) {
        const AnnotationPtr a = selected_.back();
        canvas.alignmentGuides().clear();
        std::optional<ResizeHandle> handle = activeHandle_;
        if (activeTextEdge_) handle = *activeTextEdge_ == TextHandleEdge::left ? ResizeHandle::left : ResizeHandle::right;
        if (snappingOn(canvas, flags) && !hasShift(flags) && !editor::as<editor::CounterAnnotation>(a) && handle) {
            const ResizeHandle h = *handle;
            const bool snapX = h != ResizeHandle::top && h != ResizeHandle::bottom;
            const bool snapY = h != ResizeHandle::left && h != ResizeHandle::right;
            auto result = magnet_.snapPoint(alignmentCandidates(canvas, false), snapX, snapY, point, touchOr(canvas, 6, 10));
            for (const auto& g : result.guides) canvas.alignmentGuides().push_back(toCanvas(g));
            point = result.point;
        } else {
            resetSnapSessions();
        }
        Rect r = resizeResolver_->rect(hasOption(flags), hasShift(flags) && !activeTextEdge_, point);
        auto near = [](double v, double a, double b, double c) {
            return std::abs(v - a) <= 0.01 || std::abs(v - b) <= 0.01 || std::abs(v - c) <= 0.01;
        };
        auto& guides = canvas.alignmentGuides();
        guides.erase(std::remove_if(guides.begin(), guides.end(), [&](const AlignmentGuide& g) {
                         if (g.start.x == g.end.x) return !near(g.start.x, r.minX(), r.midX(), r.maxX());
                         return !near(g.start.y, r.minY(), r.midY(), r.maxY());
                     }), guides.end());
        if (activeTextEdge_) {
            // A text bubble's width handles: at least 60 points wide; the height follows the text.
            auto note = editor::as<CalloutAnnotation>(a);
            if (!note) return;
            const Rect target = r.standardized(), bubble = note->bubbleRect().standardized();
            if (target.width() < 60) return;
            if (bubble.minX() == target.minX() && bubble.width() == target.width()) return;
            payUndo(canvas);
            note->bubbleOrigin.x = target.minX();
            note->bubbleSize.width = target.width();
            note->fitHeightToText();
            canvas.annotationsChangedInPlace();
            canvas.refreshAfterToolEdit();
            return;
        }
        bool accepted;
        if (auto pen = editor::as<PenAnnotation>(a)) {
            accepted = r.width() > 0 && r.height() > 0 && pen->canResize(r);
        } else {
            const double m = screen(canvas, 5);
            Rect now = recognition::strokeAdjustedBounds(*a), next = recognition::strokeAdjustedBounds(*a, r);
            accepted = next.width() >= std::min(m, now.width()) && next.height() >= std::min(m, now.height());
        }
        if (!accepted) return;
        if (r != a->frame()) payUndo(canvas);
        a->resize(r);
        canvas.annotationsChangedInPlace();
        canvas.refreshAfterToolEdit();
    }

    // The straight arrows drawn out of a note whose ends the crop leaves visible: the label
    // magnets line the note's centre up with their ends.
    static std::vector<std::shared_ptr<ArrowAnnotation>> labelArrows(const AnnotationCanvasProtocol& canvas,
                                                                     const CalloutAnnotation& note) {
        std::vector<std::shared_ptr<ArrowAnnotation>> out;
        for (const auto& a : canvas.visibleAnnotations()) {
            auto arrow = editor::as<ArrowAnnotation>(a);
            if (!arrow || arrow->sourceNoteID() != note.id() || arrow->controlPoint()) continue;
            auto hittable = canvas.hittableAnnotations(arrow->endPoint());
            if (std::any_of(hittable.begin(), hittable.end(), [&](const AnnotationPtr& h) { return h->id() == arrow->id(); }))
                out.push_back(arrow);
        }
        return out;
    }

    void dragMove(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) {
        Point d = point - dragStart_;
        if (hasOption(flags) && !duplicatedDuringMove_) {
            if (d.length() <= touchOr(canvas, 4, 8)) return;
            payUndo(canvas);
            for (const auto& a : selected_) a->move(-lastGroupTranslation_.x, -lastGroupTranslation_.y);
            editor::reattachNoteArrows(canvas.annotations());
            auto copies = editor::duplicateAnnotations(selected_, Point{0, 0});
            for (const auto& c : copies) canvas.appendAnnotationRenumbering(c);
            setSelection(copies);
            if (!copies.empty()) canvas.setSelectedAnnotation(copies.back());
            lastGroupTranslation_ = {0, 0};
            duplicatedDuringMove_ = true;
            if (selected_.empty()) return;
        }
        bool axisLock = false;
        if ((hasOption(flags) || duplicatedDuringMove_) && hasShift(flags)) {
            if (!copyMoveIsHorizontal_) copyMoveIsHorizontal_ = std::abs(d.x) >= std::abs(d.y);
            if (*copyMoveIsHorizontal_) d.y = 0;
            else d.x = 0;
            axisLock = true;
        } else {
            copyMoveIsHorizontal_.reset();
        }
        Rect p = dragOriginBounds_->offsetBy(d.x, d.y);
        std::vector<AlignmentGuide> guides;
        std::vector<std::shared_ptr<ArrowAnnotation>> aligned;
        const double tolerance = touchOr(canvas, 6, 10);
        if (hasOption(flags) || !canvas.isObjectSnappingActive() || axisLock || hasCommand(flags)) {
            resetSnapSessions();
        } else {
            // Label magnets: a single note's centre lines up with the far ends of its arrows.
            std::shared_ptr<CalloutAnnotation> note;
            if (selected_.size() == 1) note = editor::as<CalloutAnnotation>(selected_.front());
            if (note) {
                auto arrows = labelArrows(canvas, *note);
                const Point c = p.center();
                const double margin = screen(canvas, 18);
                std::vector<Rect> xTargets, yTargets;
                for (const auto& arrow : arrows) {
                    const Point e = arrow->endPoint();
                    if (std::abs(e.y - c.y) > p.height() / 2 + margin) xTargets.emplace_back(e, Size{0, 0});
                    if (std::abs(e.x - c.x) > p.width() / 2 + margin) yTargets.emplace_back(e, Size{0, 0});
                }
                const Point sx = labelXMagnet_.snapPoint(xTargets, true, false, c, tolerance).point;
                const Point sy = labelYMagnet_.snapPoint(yTargets, false, true, c, tolerance).point;
                p = p.offsetBy(sx.x - c.x, sy.y - c.y);
                const Point moved = p.center();
                for (const auto& arrow : arrows) {
                    const Point e = arrow->endPoint();
                    if ((labelXMagnet_.xLock && std::abs(e.x - moved.x) <= 0.001) ||
                        (labelYMagnet_.yLock && std::abs(e.y - moved.y) <= 0.001))
                        aligned.push_back(arrow);
                }
            } else {
                labelXMagnet_.reset();
                labelYMagnet_.reset();
            }
            // General alignment on the axes the label magnets left free.
            auto result = magnet_.snapRect(alignmentCandidates(canvas, false), !labelXMagnet_.xLock, !labelYMagnet_.yLock,
                                           p, tolerance);
            p = result.rect;
            for (const auto& g : result.guides) guides.push_back(toCanvas(g));
        }
        const Point t{p.minX() - dragOriginBounds_->minX(), p.minY() - dragOriginBounds_->minY()};
        const Point step = t - lastGroupTranslation_;
        // An aligned arrow whose start is not yet where the note's edge meets the line to its end
        // is re-attached even when nothing moves.
        bool reattach = false;
        if (auto note = editor::as<CalloutAnnotation>(selected_.back()))
            for (const auto& arrow : aligned)
                if (editor::distance(arrow->startPoint(), note->edgeAttachPoint(arrow->endPoint())) > 0.0001) reattach = true;
        const bool changes = step.x != 0 || step.y != 0 || reattach;
        if (changes) payUndo(canvas);
        lastGroupTranslation_ = t;
        for (const auto& a : selected_) a->move(step.x, step.y);
        if (changes)
            for (const auto& arrow : aligned) arrow->setSourceLabelFrame(std::nullopt);
        editor::reattachNoteArrows(canvas.annotations());
        for (const auto& arrow : aligned) {
            const Point v = arrow->endPoint() - arrow->startPoint();
            if (v.length() > 0)
                guides.push_back({arrow->startPoint(), arrow->endPoint() + v * (screen(canvas, 18) / v.length()), true});
        }
        if (axisLock) guides.push_back({dragOriginBounds_->center(), p.center(), false});
        if (selected_.size() == 1)
            if (auto note = editor::as<CalloutAnnotation>(selected_.front())) {
                std::vector<AlignmentGuide> cut;
                const Rect grown = note->bubbleRect().standardized().insetBy(-screen(canvas, 2), -screen(canvas, 2));
                for (const auto& g : guides)
                    for (const auto& piece : recognition::AlignmentGuide{g.start, g.end, g.isAngular}.segmentsOutside(grown))
                        cut.push_back(toCanvas(piece));
                guides = std::move(cut);
            }
        canvas.alignmentGuides() = std::move(guides);
        if (changes) canvas.annotationsChangedInPlace();
        canvas.refreshAfterToolEdit();
    }

    void dragArrowHandle(Point point, ModifierFlags flags, AnnotationCanvasProtocol& canvas) {
        auto preview = canvas.connectionPreview();
        canvas.alignmentGuides().clear();
        bool wantsAngleGuide = false;
        switch (*activeArrowHandle_) {
        case ArrowHandle::bend: preview->setCurveGeometry(preview->curve().bendThrough(point)); break;
        case ArrowHandle::end: {
            auto note = preview->sourceNoteID() ? noteWithID(canvas, *preview->sourceNoteID()) : nullptr;
            const double grow = screen(canvas, 12);
            if (!preview->curve().isStraight() ||
                (note && note->bubbleRect().standardized().insetBy(-grow, -grow).contains(point))) {
                angleMagnet_.lockedDirection.reset();
                Point end = hasShift(flags) ? editor::snapToFortyFiveDegrees(preview->startPoint(), point)
                                            : snapPointToAlignment(preview->startPoint(), true, flags, canvas, point);
                preview->setCurveGeometry(preview->curve().movingEnd(end));
            } else {
                Point anchor = note ? note->bubbleRect().center() : preview->startPoint();
                Point end = snapLineEnd(flags, canvas, point, anchor);
                end = snapPointToAlignment(anchor, false, flags, canvas, end);
                if (end != preview->endPoint()) {
                    preview->setEndPoint(end);
                    preview->setSourceLabelFrame(std::nullopt);
                }
                if (!note) appendAngleGuide(flags, canvas, anchor, end);
                else if (angleMagnet_.lockedDirection || hasShift(flags)) {
                    preview->setSourceLabelFrame(std::nullopt);
                    wantsAngleGuide = true;
                }
            }
            if (note) {
                canvas.removingConnection() =
                    editor::distance(point, canvas.connectButtonPosition(*note)) <= screen(canvas, 14);
                canvas.connectionTargetID() = note->id();
                canvas.connectionHint() = canvas.removingConnection() ? std::optional<std::string>("Release to remove arrow")
                                                              : std::nullopt;
            }
            break;
        }
        case ArrowHandle::start: {
            const double slop = screen(canvas, preview->sourceNoteID() ? 22 : 12);
            std::shared_ptr<CalloutAnnotation> found;
            if (!hasOption(flags)) {
                auto hittable = canvas.hittableAnnotations(point);
                for (auto it = hittable.rbegin(); it != hittable.rend() && !found; ++it)
                    if (auto note = editor::as<CalloutAnnotation>(*it);
                        note && note->bubbleRect().standardized().insetBy(-slop, -slop).contains(point))
                        found = note;
            }
            if (found) {
                if (preview->sourceNoteID() != found->id()) preview->setSourceNoteID(found->id());
                preview->setColor(found->primaryColor());
                angleMagnet_.lockedDirection.reset();
                Point toward = preview->controlPoint().value_or(preview->endPoint());
                preview->setStartPoint(found->edgeAttachPoint(toward));
                magnet_.reset();
                canvas.connectionTargetID() = found->id();
                canvas.connectionHint() = "Release to attach";
            } else {
                preview->setSourceNoteID(std::nullopt);
                if (!selected_.empty()) preview->setColor(selected_.back()->color());
                Point start;
                if (preview->curve().isStraight()) {
                    start = snapLineEnd(flags, canvas, point, preview->endPoint());
                    start = snapPointToAlignment(preview->endPoint(), false, flags, canvas, start);
                    appendAngleGuide(flags, canvas, preview->endPoint(), start);
                } else {
                    angleMagnet_.lockedDirection.reset();
                    start = snapPointToAlignment(point, true, flags, canvas, point);
                }
                // Only the start moves: the bend points stay where the user left them (a changed
                // start forgets the remembered label frame through the setter).
                preview->setStartPoint(start);
                canvas.connectionTargetID().reset();
                canvas.connectionHint() = wasAttached_ ? "Release to detach" : "Release to place";
            }
            break;
        }
        }
        editor::AnnotationList list;
        for (const auto& a : canvas.annotations())
            if (a->id() != preview->id()) list.push_back(a);
        list.push_back(preview);
        editor::reattachNoteArrows(list);
        if (wantsAngleGuide && !canvas.removingConnection()) {
            Point d = preview->endPoint() - preview->startPoint();
            if (d.length() > 0)
                canvas.alignmentGuides().push_back(
                    {preview->startPoint(), preview->endPoint() + d * (screen(canvas, 18) / d.length()), true});
        }
        canvas.refreshAfterToolEdit();
    }

    // The preview's geometry goes into the arrow with one undo step, or the arrow is removed when
    // its end was dropped on its note's connect button.
    // The end of a move, resize or tail drag.
    void finishGeometryDrag(Point point, AnnotationCanvasProtocol& canvas) {
        canvas.alignmentGuides().clear();
        dragOriginBounds_.reset();
        bool changed = false;
        // A tail dropped back into its own bubble is taken away; a note left without tails is a
        // plain note again.
        if (isDraggingTail_ && selectedPointerIndex_ && !selected_.empty())
            if (auto note = editor::as<CalloutAnnotation>(selected_.back())) {
                const Point dropped = point + touchGrabOffset_;
                if (note->bubbleRect().standardized().contains(dropped) && *selectedPointerIndex_ < note->tailTargets.size()) {
                    note->tailTargets.erase(note->tailTargets.begin() + static_cast<std::ptrdiff_t>(*selectedPointerIndex_));
                    if (note->tailTargets.empty()) note->shape = editor::CalloutShape::note;
                    selectedPointerIndex_.reset();
                    changed = true;
                }
            }
        // The size a counter was given is the size of the next one.
        if (isResizing_ && !selected_.empty())
            if (auto counter = editor::as<editor::CounterAnnotation>(selected_.back()))
                canvas.nextCounterRadius() = counter->radius;
        isDragging_ = isResizing_ = isDraggingTail_ = false;
        isCropResizing_ = isCropMoving_ = false;
        activeArrowHandle_.reset();
        activeHandle_.reset();
        activeTextEdge_.reset();
        resizeResolver_.reset();
        cropResizeResolver_.reset();
        if (changed) canvas.annotationsChangedInPlace();
        canvas.refreshAfterToolEdit();
    }

    // The stored points compared as they are, absent bend points equal only to absent ones: an
    // arrow holding a lone second bend point differs from a preview that no longer has it.
    static bool sameArrowGeometry(const ArrowAnnotation& a, const ArrowAnnotation& b) {
        return a.startPoint() == b.startPoint() && a.endPoint() == b.endPoint() &&
               a.controlPoint() == b.controlPoint() && a.controlPoint2() == b.controlPoint2();
    }

    void finishArrowHandleDrag(AnnotationCanvasProtocol& canvas) {
        auto preview = canvas.connectionPreview();
        std::shared_ptr<ArrowAnnotation> arrow;
        if (preview)
            for (const auto& a : canvas.annotations())
                if (a->id() == preview->id()) arrow = editor::as<ArrowAnnotation>(a);
        if (arrow && preview) {
            if (canvas.removingConnection()) {
                canvas.pushUndoSnapshot();
                canvas.removeAnnotation(arrow);
                selected_.clear();
                selectedPointerIndex_.reset();
                canvas.clearSelection();
            } else if (!sameArrowGeometry(*arrow, *preview) || arrow->sourceNoteID() != preview->sourceNoteID() ||
                       arrow->color() != preview->color()) {
                canvas.pushUndoSnapshot();
                // The preview's curve carries a second bend only with a first: a lone second bend
                // point is dropped here, so the arrow is stored as it is drawn.
                arrow->setCurveGeometry(preview->curve());
                arrow->setSourceNoteID(preview->sourceNoteID());
                arrow->setColor(preview->color());
                canvas.annotationsChangedInPlace();
                // An end dropped on a note: the note shows the new connection.
                if (auto note = arrow->sourceNoteID()) canvas.flashConnectionConfirmation(*note);
            }
        }
        canvas.resetConnectionState();
        activeArrowHandle_.reset();
        canvas.removingConnection() = false;
        canvas.refreshAfterToolEdit();
    }

    editor::AnnotationList selected_;
    AlignmentSession magnet_;
    AngleSnapSession angleMagnet_;
    AlignmentSession labelXMagnet_;
    AlignmentSession labelYMagnet_;
    std::optional<int> activeLineEnd_;
    Point lineAnchor_{};
    bool lineOption_ = false;
    Point dragStart_{};
    bool isDragging_ = false;
    bool duplicatedDuringMove_ = false;
    std::optional<bool> copyMoveIsHorizontal_;
    std::optional<Rect> dragOriginBounds_;
    bool isResizing_ = false;
    bool isDraggingTail_ = false;
    std::optional<size_t> selectedPointerIndex_;
    std::optional<editor::Uuid> arrowSourceID_;
    bool awaitingArrowDestination_ = false;
    bool arrowDragMoved_ = false;
    Point lastGroupTranslation_{};
    std::optional<ArrowHandle> activeArrowHandle_;
    std::optional<ResizeHandle> activeHandle_;
    std::optional<TextHandleEdge> activeTextEdge_;
    std::optional<editor::ResizeResolver> resizeResolver_;
    bool isCropResizing_ = false;
    bool isCropMoving_ = false;
    std::optional<ResizeHandle> cropResizeHandle_;
    Rect cropResizeOriginal_{};
    std::optional<editor::ResizeResolver> cropResizeResolver_;
    Rect cropMoveOriginalRect_{};
    Point cropMoveStart_{};
    Point touchGrabOffset_{};
    bool pendingGeometryHistory_ = false;
    bool wasAttached_ = false;
};

} // namespace

std::unique_ptr<DrawingTool> makeSelectTool(AnnotationCanvasProtocol&, const ToolEnvironment&) {
    return std::make_unique<SelectDrawingTool>();
}

} // namespace quillora::tools
