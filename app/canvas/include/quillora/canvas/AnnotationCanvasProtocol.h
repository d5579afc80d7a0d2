#pragma once
// The canvas as the drawing tools see it. The canvas controller (CanvasController) is the one
// implementation; tools receive it in every call and never keep it beyond the call.
//
// Conventions every tool follows:
//  - a distance in screen points becomes canvas units by dividing by effectiveMagnification();
//  - a gesture is touch while isTouchInput() is true (wider slops: 22 instead of 12 or 15);
//  - an edit calls pushUndoSnapshot() once before its first change, appends through
//    appendAnnotation() and removes through removeAnnotation(), selects through
//    setSelectedAnnotation(), and finishes with refreshAfterToolEdit().
#include "quillora/canvas/Input.h"
#include "quillora/editor/AnnotationState.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/highlight/TextLines.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillora::tools::text {
class HighlightTextDetector;
}

namespace quillora::canvas {

class DrawingTool;
class SelectionToolAccess;
class HighlightToolAccess;

using editor::AnnotationList;
using editor::AnnotationPtr;
using editor::Uuid;

// One alignment guide drawn during a drag: a straight segment, dashed when angular.
struct AlignmentGuide {
    Point start;
    Point end;
    bool isAngular = false;
    bool operator==(const AlignmentGuide&) const = default;
};

// A highlighter stroke waiting for the image's text lines.
struct WaitingHighlightStroke {
    std::shared_ptr<editor::HighlightStrokeAnnotation> stroke;
    Point start;
    Point end;
};

// Which end of an arrow.
enum class ArrowEnd { start, end };
// Which end of a two-point pen line.
enum class LineEnd { start, end };
// Which width handle of a text bubble.
enum class TextHandleEdge { left, right };

class AnnotationCanvasProtocol {
public:
    virtual ~AnnotationCanvasProtocol() = default;

    // --- content and state ---------------------------------------------------------------
    virtual const AnnotationList& annotations() const = 0;
    virtual AnnotationPtr selectedAnnotation() const = 0;
    // Writing runs the selection change handling (accessibility notice, republish, redraw).
    virtual void setSelectedAnnotation(AnnotationPtr annotation) = 0;
    // The selection in order: the selection tool's list when not empty, else the single one.
    virtual AnnotationList selectedAnnotations() const = 0;
    // Ends every selection: the direct-edit tool, the current tool's gesture, the selection tool's
    // list and the canvas's selected annotation.
    virtual void clearSelection() = 0;
    virtual editor::AnnotationState& state() = 0;
    virtual Rect imageRect() const = 0; // empty on a whiteboard
    virtual Size canvasSize() const = 0;
    virtual Rect visibleRect() const = 0; // canvas points shown in the viewport
    virtual bool smartShapesEnabled() const = 0;
    virtual double effectiveMagnification() const = 0; // never below 0.05
    virtual bool isTouchInput() const = 0;              // a touch gesture is open
    virtual ModifierFlags touchModifiers() const = 0;
    virtual ModifierFlags dragModifiers() const = 0;
    virtual double now() const = 0; // seconds on the canvas's clock (a fake clock in tests)

    // --- edits -----------------------------------------------------------------------------
    virtual void pushUndoSnapshot() = 0;
    // Appends and renumbers the counters in list order.
    virtual void appendAnnotation(AnnotationPtr annotation) = 0;
    // The same append for copies made while moving, duplicates and committed notes:
    // an applied crop's cut set is fixed first, then the counters are renumbered.
    virtual void appendAnnotationRenumbering(AnnotationPtr annotation) { appendAnnotation(std::move(annotation)); }
    // Removes every entry with the annotation's id, detaching arrows from it, and renumbers counters.
    virtual void removeAnnotation(const AnnotationPtr& annotation) = 0;
    // Reports an in-place change of annotations (geometry, colour) for redraw and accessibility.
    virtual void annotationsChangedInPlace() = 0;
    // reattachNoteArrows, publishSelectionState, redraw, layoutSelectionChrome.
    virtual void refreshAfterToolEdit() = 0;
    virtual void publishSelectionState() = 0;
    virtual void layoutSelectionChrome() = 0;
    virtual void setNeedsDisplay() = 0;

    // --- hit tests -------------------------------------------------------------------------
    // The visible annotations, bottom to top, that may be hit at the point.
    virtual AnnotationList hittableAnnotations(Point point) const = 0;
    // The topmost annotation at the point: exact hits before hits within the tolerance.
    virtual AnnotationPtr hitTestAnnotation(Point point, double tolerance) const = 0;
    virtual AnnotationList visibleAnnotations() const = 0;
    virtual std::optional<editor::ResizeHandle> resizeHandleAtPoint(const editor::ShapeAnnotation& annotation,
                                                                    Point point) const = 0;
    virtual std::optional<std::pair<std::shared_ptr<editor::ArrowAnnotation>, ArrowEnd>>
    arrowEndAtPoint(Point point) const = 0;
    virtual std::optional<LineEnd> lineEndAtPoint(const editor::PenAnnotation& pen, Point point) const = 0;
    virtual bool hasHandleAtPoint(const editor::ShapeAnnotation& annotation, Point point) const = 0;
    // The width handle of a text bubble under the point: the pointer's left edge wins ties, a finger
    // takes the strictly nearer edge and leaves the middle of a small bubble for moving.
    virtual std::optional<TextHandleEdge> textEdgeHandleAtPoint(Point point, const Rect& bubble) const = 0;

    // --- previews (drawn by the canvas) -----------------------------------------------------
    virtual std::shared_ptr<editor::ArrowAnnotation>& connectionPreview() = 0;
    virtual std::optional<Uuid>& connectionTargetID() = 0;
    virtual std::optional<std::string>& connectionHint() = 0;
    virtual std::optional<Rect>& dragPreviewRect() = 0;
    virtual std::vector<Rect>& dragPreviewBands() = 0;
    virtual editor::HighlightBlendMode& dragPreviewBlendMode() = 0;
    virtual std::optional<editor::Color>& dragPreviewColor() = 0;
    virtual std::optional<editor::Color>& hoverPreviewColor() = 0;
    virtual std::optional<Rect>& hoverGhostFrame() = 0;
    virtual std::vector<AlignmentGuide>& alignmentGuides() = 0;
    virtual std::vector<WaitingHighlightStroke>& waitingHighlightStrokes() = 0;
    // Shows, moves or hides the highlighter's hover ghost after hoverGhostFrame or
    // hoverPreviewColor changed.
    virtual void updateHoverGhost() = 0;
    // An arrow-end drag has reached the note's connect button: releasing removes the arrow.
    virtual bool& removingConnection() = 0;

    // --- text highlighting (the highlighter follows the lines the canvas's reader found) -------
    // The canvas's text reader; null when the canvas reads no text (a whiteboard).
    virtual tools::text::HighlightTextDetector* highlightDetector() const = 0;
    // Starts the band preview on a line at a point: blend mode from the background around the
    // line, preview and hover colours from the tool; hides the ghost and drops the tool's stroke.
    virtual void updateHighlightPreview(const highlight::TextLine& line, HighlightToolAccess& tool, Point point) = 0;
    // The bands of a highlighter drag: along the text from the tool's anchor line, or one bar one
    // stroke width tall through the middle of the drag without one.
    virtual std::vector<Rect> highlightBandsForStroke(HighlightToolAccess& tool, Point start, Point end) = 0;

    // --- crop ------------------------------------------------------------------------------
    virtual std::optional<Rect> cropRect() const = 0;
    virtual void setCropRect(std::optional<Rect> rect) = 0;
    virtual std::optional<Rect> pendingCropRect() const = 0;
    virtual void setPendingCropRect(std::optional<Rect> rect) = 0;
    virtual editor::CropAspect cropAspect() const = 0;

    // --- counters, text, notes ---------------------------------------------------------------
    virtual double& nextCounterRadius() = 0;
    // Opens the in-place editor on a note (or on a new note when `note` is null) at `origin`, the
    // caret where a click went into the text (none: at its end); a new note dragged out to a width
    // opens with that bubble width.
    virtual void beginTextEditing(std::shared_ptr<editor::CalloutAnnotation> note, std::optional<Point> caretPoint,
                                  Point bubbleOrigin, std::optional<double> width = std::nullopt) = 0;
    virtual bool isTextEditing() const = 0;
    virtual void commitTextEditing(int mode) = 0;

    // --- arrows from notes and connections ---------------------------------------------------
    virtual void beginArrowFromNote(const std::shared_ptr<editor::CalloutAnnotation>& note,
                                    SelectionToolAccess& selectionTool, Point point) = 0;
    virtual void handleArrowPlacementClick(SelectionToolAccess& selectionTool, Point point) = 0;
    // Commits the arrow being drawn from a note (longer than 8 screen points, not ending inside its
    // own bubble: one undo step and the note's confirmation) or drops it; the gesture ends either way.
    virtual void finishArrowFromNote(SelectionToolAccess& selectionTool) = 0;
    virtual void resetConnectionState() = 0;
    virtual void flashConnectionConfirmation(const Uuid& noteID) = 0;
    virtual Point connectButtonPosition(const editor::CalloutAnnotation& note) const = 0;

    // --- selection actions -------------------------------------------------------------------
    virtual void deleteSelectedAnnotations(SelectionToolAccess& selectionTool) = 0;
    virtual void duplicateSelectedAnnotations(SelectionToolAccess& selectionTool) = 0;
    virtual void selectAllVisibleAnnotations(SelectionToolAccess& selectionTool) = 0;

    // --- pen strokes: smart-shape timing and divider snapping --------------------------------
    virtual void notePenStrokeStart(Point point) = 0;
    // A finished stroke: waits for recognition (or settles at once with `settleNow`).
    virtual void penStrokeEnded(const std::shared_ptr<editor::PenAnnotation>& stroke, bool settleNow) = 0;
    virtual void beginDividerSnapping(const std::shared_ptr<editor::PenAnnotation>& stroke) = 0;
    virtual void updateDividerSnapping(const std::shared_ptr<editor::PenAnnotation>& stroke) = 0;
    virtual void endDividerSnapping() = 0;
    virtual bool isObjectSnappingActive() const = 0;
    // Alignment targets of a drag that moves the annotations with these ids: the
    // visible selectable annotations that do not move (nor arrows drawn out of a moving note),
    // measured by their stroke centre line or by their geometry (arrow curves, two-point lines),
    // each kept only when it lies wholly inside the visible rect.
    virtual std::vector<Rect> alignmentCandidatesByStrokeBounds(const std::unordered_set<Uuid>& moving) const = 0;
    virtual std::vector<Rect> alignmentCandidatesByGeometry(const std::unordered_set<Uuid>& moving) const = 0;

    // --- image -------------------------------------------------------------------------------
    // 0.299 R + 0.587 G + 0.114 B of the average colour under the rect; 1 when not measurable.
    virtual double backgroundLuminance(const Rect& rect) const = 0;
    // Pixelates the canvas colour and the capture under the rect into a new blur and appends it;
    // nothing for a rect smaller than one device pixel or too large to allocate.
    virtual void renderPixelation(const Rect& rect) = 0;
};

} // namespace quillora::canvas
