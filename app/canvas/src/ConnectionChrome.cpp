// The connection handle beside a selected note, the "Type here" placeholder at the start
// of a loose arrow, the hint beside them and the callout inspector; where each goes and what the
// handle and the inspector do on the canvas.
#include "quillora/canvas/CanvasChrome.h"
#include "quillora/canvas/CanvasController.h"

#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/editor/TextLayout.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

AnnotationPtr findByID(const AnnotationList& list, const Uuid& id) {
    for (auto& a : list)
        if (a->id() == id) return a;
    return nullptr;
}

bool isOtherArrowLabelTool(ToolType t) {
    return t == ToolType::pen || t == ToolType::rect || t == ToolType::ellipse || t == ToolType::counter ||
           t == ToolType::highlight;
}

} // namespace

// --- the handle's fades -------------------------------------------------------------------------------

void ConnectionHandleFade::show(View& view, bool reduceMotion) {
    ++*generation_;
    const double seconds = reduceMotion ? 0 : duration;
    if (view.isHidden()) {
        view.setHidden(false);
        view.updateCaretTimer();
        view.setAlpha(0);
        view.animateAlpha(1, seconds, {});
    } else if (view.alpha() > 0) {
        view.updateCaretTimer();
        view.setAlpha(1);
    } else {
        view.animateAlpha(1, seconds, {});
    }
}

void ConnectionHandleFade::hide(View& view, bool reduceMotion) {
    if (view.isHidden() || !(view.alpha() > 0)) return;
    const std::uint64_t mine = ++*generation_;
    std::weak_ptr<std::uint64_t> generation = generation_;
    View* target = &view;
    // Only the newest fade may hide: a show after this hide leaves the handle up.
    view.animateAlpha(0, reduceMotion ? 0 : duration, [generation, mine, target] {
        auto current = generation.lock();
        if (!current || *current != mine) return;
        target->setHidden(true);
        target->updateCaretTimer();
    });
}

// --- placement rules ------------------------------------------------------------------------------------

Point connectButtonPositionFor(const Rect& bubble, const Rect& visibleRect, double magnification) {
    const double m = std::max(magnification, 0.05);
    const double d = 18 / m;
    const Rect b = bubble.standardized();
    const Rect area = visibleRect.insetBy(14 / m, 14 / m);
    if (area.isNull() || area.isEmpty()) return {b.midX(), b.maxY() + d};
    const double x = std::clamp(b.midX(), area.minX(), area.maxX());
    const double y = std::clamp(b.midY(), area.minY(), area.maxY());
    for (Point p : {Point{x, b.maxY() + d}, Point{x, b.minY() - d}, Point{b.maxX() + d, y}, Point{b.minX() - d, y}})
        if (area.contains(p)) return p;
    return {area.maxX(), y};
}

std::optional<Rect> hintLabelFrameFor(const Rect& handle, double fittedWidth, const Rect& visibleBounds,
                                      const std::vector<Rect>& obstacles) {
    const Rect inner = visibleBounds.insetBy(8, 8);
    if (inner.isNull() || inner.isEmpty()) return std::nullopt;
    const double w = std::min(inner.width(), fittedWidth + 12), h = 20;
    const Rect f = handle.standardized();
    const double x = std::clamp(f.midX() - w / 2, inner.minX(), inner.maxX() - w);
    const Rect grownHandle = f.insetBy(-4, -4);
    const Rect candidates[] = {Rect(f.maxX() + 8, f.midY() - 10, w, h), Rect(f.minX() - w - 8, f.midY() - 10, w, h),
                               Rect(x, f.maxY() + 8, w, h), Rect(x, f.minY() - 28, w, h)};
    for (const Rect& c : candidates) {
        if (!inner.contains(c) || c.intersects(grownHandle)) continue;
        if (std::any_of(obstacles.begin(), obstacles.end(), [&](const Rect& o) { return c.intersects(o); })) continue;
        return c;
    }
    return std::nullopt;
}

std::optional<Rect> calloutInspectorFrameFor(const Rect& bubble, Point handle, Size size, const Rect& visibleBounds) {
    const Rect inner = visibleBounds.insetBy(10, 10);
    const Rect n = bubble.standardized();
    const double w = size.width, h = size.height;
    if (inner.isNull() || w > inner.width() || h > inner.height() || !n.intersects(visibleBounds)) return std::nullopt;
    double x = std::max(inner.minX(), std::min(n.midX() - w / 2, inner.maxX() - w));
    const Rect square(handle.x - 14, handle.y - 14, 28, 28);
    const Rect g = n.united(square).insetBy(-8, -8);
    for (double y : {g.minY() - h, g.maxY()})
        if (inner.contains(Rect(x, y, w, h))) return Rect(x, y, w, h);
    x = inner.midX() - w / 2;
    const Rect top(x, inner.minY(), w, h);
    if (top.intersects(square.insetBy(-6, -6))) return std::nullopt;
    return top;
}

std::shared_ptr<CalloutAnnotation> makeLabelPlaceholder(CalloutShape shape, double fontSize) {
    const Font font{fontSize, FontWeight::medium};
    const auto& engine = textLayoutEngine();
    const double textWidth = std::ceil(engine.advance(ChromeText::typeHere, font));
    const double width = std::max({textWidth, 1.2 * fontSize, 24.0}) + 2 * 0.9 * engine.metrics(font).capHeight;
    auto note = std::make_shared<CalloutAnnotation>(
        Point{0, 0}, Size{width, 1}, ChromeText::typeHere, fontSize, secondaryLabelColor, std::nullopt,
        std::vector<Point>{}, TailStyle::straight,
        shape == CalloutShape::plainLabel ? CalloutShape::plainLabel : CalloutShape::note);
    note->textAlignment = NoteAlignment::center;
    note->setStrokeWidth(0);
    note->fitHeightToText();
    return note;
}

// --- overlay coordinates ----------------------------------------------------------------------------------

Point CanvasController::toOverlay(Point p) const { return (p - visibleRect_.origin) * effectiveMagnification(); }

Rect CanvasController::toOverlay(const Rect& r) const {
    const Rect s = r.standardized();
    const double m = effectiveMagnification();
    return Rect(toOverlay(s.origin), Size{s.width() * m, s.height() * m});
}

Point CanvasController::fromOverlay(Point p) const { return p / effectiveMagnification() + visibleRect_.origin; }

Rect CanvasController::overlayVisibleBounds() const {
    const double m = effectiveMagnification();
    return Rect(0, 0, visibleRect_.width() * m, visibleRect_.height() * m);
}

Rect CanvasController::canvasVisibleRect() const {
    const Rect shown = visibleRect_.intersection(Rect(Point{}, canvasSize_));
    return shown.isNull() ? visibleRect_ : shown;
}

Point CanvasController::connectButtonPosition(const CalloutAnnotation& note) const {
    return connectButtonPositionFor(note.bubbleRect(), canvasVisibleRect(), effectiveMagnification());
}

// --- which arrow and which note ----------------------------------------------------------------------------

std::shared_ptr<ArrowAnnotation> CanvasController::justFinishedLabelArrow() const {
    if (currentToolType_ != ToolType::arrow && currentToolType_ != ToolType::pen) return nullptr;
    if (!completedArrowLabelID_ || !selectedAnnotations().empty()) return nullptr;
    for (auto& a : visibleAnnotations())
        if (a->id() == *completedArrowLabelID_) {
            auto arrow = as<ArrowAnnotation>(a);
            return arrow && !arrow->sourceNoteID() ? arrow : nullptr;
        }
    return nullptr;
}

std::shared_ptr<ArrowAnnotation> CanvasController::arrowNeedingConnectionChrome() const {
    if (textEditor_) return nullptr;
    const auto selection = selectedAnnotations();
    if (selection.size() > 1) return nullptr;
    const auto finished = justFinishedLabelArrow();
    auto selected = selection.size() == 1 ? as<ArrowAnnotation>(selection.front()) : nullptr;
    const bool otherTool = selected && isOtherArrowLabelTool(currentToolType_);
    if (currentToolType_ != ToolType::select && currentToolType_ != ToolType::arrow && !finished && !otherTool)
        return nullptr;
    auto arrow = selected ? selected : finished;
    if (!arrow || arrow->sourceNoteID() || !findByID(annotations_, arrow->id())) return nullptr;
    return arrow;
}

// The arrow under the pointer, as the hover tracking last found it.
std::shared_ptr<ArrowAnnotation> CanvasController::hoveredArrowForChrome() const { return hover_.hoveredArrow; }

std::optional<Rect> CanvasController::connectionButtonCanvasFrame() const {
    if (!chrome_.handle) return hover_.connectionButtonFrame;
    const Rect& f = chrome_.handle->frame;
    const double m = effectiveMagnification();
    return Rect(fromOverlay(f.origin), Size{f.width() / m, f.height() / m});
}

std::shared_ptr<CalloutAnnotation> CanvasController::chromeSubjectNote() const {
    if (!chrome_.subjectNoteID) return nullptr;
    return as<CalloutAnnotation>(findByID(annotations_, *chrome_.subjectNoteID));
}

// --- the connection handle -----------------------------------------------------------------------------------

void CanvasController::setChromeHost(CanvasChromeHost* host) {
    chrome_.host = host;
    chrome_.handle.reset();
    chrome_.subjectNoteID.reset();
    chrome_.freeArrow.reset();
    chrome_.cropBarContent.clear();
}

void CanvasController::hideConnectionChrome() {
    chrome_.handle.reset();
    chrome_.subjectNoteID.reset();
    chrome_.freeArrow.reset();
    if (chrome_.host) chrome_.host->hideConnectionChrome();
}

void CanvasController::updateConnectionChrome() {
    if (textEditor_) return hideConnectionChrome();
    const auto selection = selectedAnnotations();
    const bool selectOrArrow = currentToolType_ == ToolType::select || currentToolType_ == ToolType::arrow;
    if (!selectOrArrow) {
        const bool selectedArrow = selection.size() == 1 && as<ArrowAnnotation>(selection.front());
        if (!justFinishedLabelArrow() && !(selectedArrow && isOtherArrowLabelTool(currentToolType_)))
            return hideConnectionChrome();
    }
    if (currentToolType_ == ToolType::arrow && !directEditTool_ && connectionPreview_) return hideConnectionChrome();
    if (!chrome_.host || !chrome_.host->ensureOverlay()) return hideConnectionChrome();

    // The displayed arrow, the subject note and the free arrow.
    std::shared_ptr<ArrowAnnotation> displayed = selection.size() == 1 ? as<ArrowAnnotation>(selection.front()) : nullptr;
    if (!displayed) displayed = justFinishedLabelArrow();
    if (!displayed) displayed = hoveredArrowForChrome();
    if (displayed && connectionPreview_ && connectionPreview_->id() == displayed->id()) displayed = connectionPreview_;
    std::shared_ptr<CalloutAnnotation> subject = selection.size() == 1 ? as<CalloutAnnotation>(selection.front()) : nullptr;
    if (!subject && displayed && displayed->sourceNoteID())
        subject = as<CalloutAnnotation>(findByID(annotations_, *displayed->sourceNoteID()));
    std::shared_ptr<ArrowAnnotation> freeArrow = displayed && !displayed->sourceNoteID() ? displayed : nullptr;
    if (selection.size() > 1) return hideConnectionChrome();

    const double m = effectiveMagnification();
    Point anchor;
    if (subject) {
        if (!subject->bubbleRect().standardized().intersects(canvasVisibleRect())) return hideConnectionChrome();
        anchor = connectButtonPosition(*subject);
    } else if (freeArrow) {
        anchor = freeArrow->startPoint();
    } else {
        return hideConnectionChrome();
    }
    const Point p = toOverlay(anchor);
    const Rect visible = overlayVisibleBounds();

    ConnectionHandleModel model;
    std::shared_ptr<CalloutAnnotation> placeholder;
    if (subject) {
        model.frame = Rect(p.x - 12, p.y - 12, 24, 24);
    } else {
        // The placeholder note at the arrow's start, clear of the arrow; elsewhere when that spot is
        // taken or out of view.
        const CalloutShape shape = state_->calloutShape();
        const double fontSize = pointSize(state_->calloutFontTier());
        placeholder = makeLabelPlaceholder(shape, fontSize);
        const Size size = placeholder->bubbleSize;
        const Rect natural = toOverlay(Rect(makeNoteForArrow(shape, *freeArrow, size, fontSize), size));
        auto point = [&](std::optional<Point> q) { return q ? std::optional<Point>(toOverlay(*q)) : std::nullopt; };
        ArrowAnnotation onScreen(toOverlay(freeArrow->startPoint()), toOverlay(freeArrow->endPoint()),
                                 point(freeArrow->controlPoint()), point(freeArrow->controlPoint2()), freeArrow->color(),
                                 freeArrow->strokeWidth() * m);
        auto placed = placeNoteForArrow(onScreen, shape, natural, visible, Size{size.width * m, size.height * m},
                                        fontSize * m);
        if (!placed) return hideConnectionChrome();
        model.frame = *placed;
        model.labelAtNaturalPlace = *placed == natural;
    }
    if (!visible.contains(model.frame)) return hideConnectionChrome();

    model.hasSubjectNote = subject != nullptr;
    if (model.labelAtNaturalPlace) model.labelPreview = placeholder;
    const auto needing = arrowNeedingConnectionChrome();
    model.showsCaret = freeArrow && needing && needing->id() == freeArrow->id();
    if (freeArrow) model.tint = freeArrow->color();
    model.previewScale = m;
    if (!subject) model.excludedHandle = p - model.frame.origin;
    model.cornerRadius = subject ? 12 : 5;
    model.borderWidth = subject ? 1.5 : 0;
    model.background = subject ? (removingConnection_ ? ConnectionHandleModel::Background::removal
                                                      : ConnectionHandleModel::Background::accent)
                               : ConnectionHandleModel::Background::clear;
    if (subject) {
        model.title = removingConnection_ ? ChromeText::minus : ChromeText::plus;
        model.titleColor = ConnectionHandleModel::TitleColor::white;
        model.titleSize = 17;
        model.accessibilityLabel = ChromeText::addArrow;
        model.accessibilityHelp = ChromeText::addArrowHelp;
        model.toolTip = ChromeText::addArrow;
    } else {
        model.title = removingConnection_ ? ChromeText::minus
                                          : (model.labelAtNaturalPlace ? ChromeText::typeHere : ChromeText::addText);
        model.titleColor = ConnectionHandleModel::TitleColor::secondaryLabel;
        model.titleSize = 12;
        model.accessibilityLabel = ChromeText::typeToAddText;
        model.accessibilityHelp = ChromeText::typeToAddTextHelp;
        model.toolTip = ChromeText::typeToAddTextToolTip;
    }
    chrome_.handle = model;
    chrome_.subjectNoteID.reset();
    if (subject) chrome_.subjectNoteID = subject->id();
    chrome_.freeArrow = freeArrow;
    chrome_.host->showConnectionHandle(model);
    placeHintLabel();
}

void CanvasController::placeHintLabel() {
    auto* host = chrome_.host;
    if (!host) return;
    if (!connectionHint_ || !chrome_.handle) return host->hideHintLabel();
    std::vector<Rect> obstacles;
    const auto selection = selectedAnnotations();
    auto arrow = selection.size() == 1 ? as<ArrowAnnotation>(selection.front()) : nullptr;
    if (!arrow) arrow = hoveredArrowForChrome();
    if (arrow && !arrow->sourceNoteID()) {
        const double m = effectiveMagnification();
        auto point = [&](std::optional<Point> q) { return q ? std::optional<Point>(toOverlay(*q)) : std::nullopt; };
        ArrowAnnotation onScreen(toOverlay(arrow->startPoint()), toOverlay(arrow->endPoint()),
                                 point(arrow->controlPoint()), point(arrow->controlPoint2()), arrow->color(),
                                 arrow->strokeWidth() * m);
        for (const Rect& r : occupiedRects(onScreen)) obstacles.push_back(r);
    }
    if (auto inspector = host->calloutInspectorFrame()) obstacles.push_back(*inspector);
    const double fitted = host->hintLabelFittedWidth(*connectionHint_);
    if (auto frame = hintLabelFrameFor(chrome_.handle->frame, fitted, overlayVisibleBounds(), obstacles))
        host->showHintLabel(*connectionHint_, *frame);
    else
        host->hideHintLabel();
}

// --- the handle's callbacks ------------------------------------------------------------------------------------

SelectionToolAccess* CanvasController::directEditTarget() {
    if (currentToolType_ == ToolType::select) return currentTool_->selectionAccess();
    if (currentToolType_ == ToolType::arrow) {
        if (!directEditTool_) directEditTool_ = makeSelectionTool({});
        return directEditTool_->selectionAccess();
    }
    return nullptr;
}

void CanvasController::connectionHandleDown(Point point) {
    auto note = chromeSubjectNote();
    if (!note) return;
    auto* tool = directEditTarget();
    if (!tool) return;
    host_->becomeFirstResponder();
    beginArrowFromNote(note, *tool, point);
}

void CanvasController::connectionHandleDragged(Point point, ModifierFlags modifiers) {
    if (!chrome_.subjectNoteID) return;
    DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
    tool->mouseDragged(point, modifiers, *this);
}

void CanvasController::connectionHandleUp(Point point, bool handleAcceptsPoint) {
    if (chrome_.subjectNoteID) {
        DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
        tool->mouseUp(point, *this);
        releaseDirectEditTool();
        return;
    }
    if (chrome_.freeArrow && handleAcceptsPoint)
        if (auto arrow = as<ArrowAnnotation>(findByID(annotations_, chrome_.freeArrow->id()))) beginArrowLabelTyping(arrow);
}

void CanvasController::connectionHandlePressed() {
    if (auto note = chromeSubjectNote();
        note && (currentToolType_ == ToolType::select || currentToolType_ == ToolType::arrow)) {
        auto* tool = directEditTarget();
        if (!tool) return;
        host_->becomeFirstResponder();
        const Point anchor = connectButtonPosition(*note);
        beginArrowFromNote(note, *tool, anchor);
        // A press is a click without a drag: the arrow waits for its destination click.
        handleArrowPlacementClick(*tool, anchor);
        return;
    }
    if (chrome_.freeArrow)
        if (auto arrow = as<ArrowAnnotation>(findByID(annotations_, chrome_.freeArrow->id()))) beginArrowLabelTyping(arrow);
}

void CanvasController::beginArrowDragFromHandle(Point point) {
    if (isTouchNavigating_) return;
    auto note = chromeSubjectNote();
    // The finger's gesture is a touch gesture: wider slops, and a cancel takes it back whole.
    beginTouchInteraction();
    auto* tool = note ? directEditTarget() : nullptr;
    if (!tool) {
        rollBackInputTransaction();
        return;
    }
    beginArrowFromNote(note, *tool, canvasPoint(point));
}

void CanvasController::connectionHandleHovered(bool hovering) {
    if (!chrome_.handle) return;
    if (!connectionPreview_) {
        if (chrome_.handle->hasSubjectNote && hovering) connectionHint_ = ChromeText::addArrow;
        else connectionHint_.reset();
    }
    placeHintLabel();
}

void CanvasController::beginArrowLabelTyping(const std::shared_ptr<ArrowAnnotation>& arrow) {
    if (!arrow) return;
    clearCompletedArrowLabel();
    pendingLabelArrowID_ = arrow->id();
    beginTextEditing(nullptr, std::nullopt, arrow->startPoint());
}

// --- selection chrome and the callout inspector ----------------------------------------------------------------

void CanvasController::layoutSelectionChrome() {
    updateConnectionChrome();
    layoutCropBar();
    placeCalloutInspector();
}

void CanvasController::refreshSelectionChrome() {
    updateConnectionChrome();
    const auto selection = selectedAnnotations();
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!textEditor_ && selection.size() == 1 && currentToolType_ == ToolType::select && note)
        showCalloutInspector(note);
    else if (chrome_.host && chrome_.host->hasCalloutInspector())
        chrome_.host->hideCalloutInspector();
}

void CanvasController::showCalloutInspector(const std::shared_ptr<CalloutAnnotation>& note) {
    if (!note || !chrome_.host || !chrome_.host->ensureOverlay()) return;
    chrome_.host->showCalloutInspector(*note);
    layoutSelectionChrome();
    // Once more after the inspector has laid out its new content.
    std::weak_ptr<bool> alive = alive_;
    scheduler_->schedule(0, [this, alive] {
        if (!alive.expired()) layoutSelectionChrome();
    });
}

void CanvasController::placeCalloutInspector() {
    auto* host = chrome_.host;
    if (!host) return;
    if (currentToolType_ != ToolType::select) {
        if (host->hasCalloutInspector()) host->hideCalloutInspector();
        return;
    }
    if (!host->hasCalloutInspector() || textEditor_) return;
    const auto selection = selectedAnnotations();
    auto note = selection.size() == 1 ? as<CalloutAnnotation>(selection.front()) : nullptr;
    if (!note) return;
    const Rect visible = overlayVisibleBounds();
    const Size size = host->calloutInspectorPreferredSize(std::max(visible.width() - 20, 0.0));
    auto frame = calloutInspectorFrameFor(toOverlay(note->bubbleRect()), toOverlay(connectButtonPosition(*note)), size,
                                          visible);
    auto* access = currentTool_->selectionAccess();
    if (!frame || (access && access->hasArrowGesture())) return host->hideCalloutInspector();
    host->placeCalloutInspector(*frame);
}

void CanvasController::afterCalloutInspectorAction() {
    reattachNoteArrows(annotations_);
    publishSelectionState();
    setNeedsDisplay();
    layoutSelectionChrome();
}

void CanvasController::setSelectedCalloutFontTier(CalloutFontTier tier) {
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note) return;
    const double size = pointSize(tier);
    const bool sizeDiffers = std::abs(size - note->fontSize) > 0.01;
    if (!sizeDiffers && tier == state_->calloutFontTier()) return;
    if (sizeDiffers) pushUndoSnapshot();
    if (tier != state_->calloutFontTier()) {
        state_->setCalloutFontTier(tier);
        state_->saveModeDefaults();
    }
    if (sizeDiffers) {
        note->fontSize = size;
        note->fitHeightToText();
    }
    if (chrome_.host) chrome_.host->syncCalloutInspector(*note);
    afterCalloutInspectorAction();
}

void CanvasController::setSelectedCalloutMode(CalloutShape shape) {
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note || note->shape == shape) return;
    pushUndoSnapshot();
    note->shape = shape;
    syncNoteArrowColors(*note, annotations_);
    state_->setCalloutShape(shape);
    state_->saveModeDefaults();
    if (shape == CalloutShape::rounded && note->tailTargets.empty()) {
        // A callout needs something to point at: a tail to the left of the bubble.
        const Rect b = note->bubbleRect().standardized();
        note->tailTargets.push_back(Point{b.minX() - std::min(std::max(0.7 * b.height(), 20.0), 60.0), b.midY()});
    }
    if (chrome_.host) chrome_.host->syncCalloutInspector(*note);
    afterCalloutInspectorAction();
}

void CanvasController::setSelectedCalloutAlignment(NoteAlignment alignment) {
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note || note->textAlignment == alignment) return;
    pushUndoSnapshot();
    note->textAlignment = alignment;
    refreshSelectionChrome();
    afterCalloutInspectorAction();
}

} // namespace quillora::canvas
