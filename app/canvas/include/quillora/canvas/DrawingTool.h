#pragma once
// The drawing-tool interface. The canvas holds one current tool and hands it every press, drag,
// release and hover of the pointer or of a touch that it does not consume itself.
//
// Protocol:
//  - mouseDown, then mouseDragged for every drag sample, then mouseUp. When the gesture dragged,
//    the canvas delivers one more mouseDragged at the release point (with the drag's modifiers)
//    before mouseUp, so a tool may take its final geometry from the last drag.
//  - mouseUp carries no modifiers: keep what the drag saw.
//  - Touch gestures use the same calls; canvas.isTouchInput() tells them apart and
//    canvas.touchModifiers() gives their modifier flags.
//  - pointerMoved: every move without a button, after the canvas set the cursor.
//  - pointerExited: the pointer left the canvas.
//  - cancel: the canvas abandons the gesture (selection cleared, tool switch, reset, rollback);
//    the tool returns to idle and removes its previews. May arrive at any time.
//  - A tool's colour and width are fixed when it is made; a change in the state reaches tools only
//    through a new tool.
#include "quillora/canvas/AnnotationCanvasProtocol.h"
#include "quillora/canvas/Input.h"
#include "quillora/canvas/ToolCursor.h"

#include <functional>
#include <memory>

namespace quillora::canvas {

// What the canvas needs of the selection tool beyond the plain tool calls.
class SelectionToolAccess {
public:
    virtual ~SelectionToolAccess() = default;
    virtual AnnotationList& selectedAnnotations() = 0;
    // The selected tail of a note (index into its tailTargets), when one is selected.
    virtual std::optional<size_t>& selectedPointerIndex() = 0;
    // An arrow being drawn from a note (dragging or waiting for the destination click).
    virtual bool hasArrowGesture() const = 0;
    // Clears the arrow-from-note fields (source, awaiting destination, preview geometry).
    virtual void resetArrowGesture() = 0;
    // The source note of an arrow being drawn from a note, when there is one.
    virtual std::optional<Uuid> arrowSourceID() const = 0;
    virtual void setArrowSource(std::optional<Uuid> noteID, bool awaitingDestination) = 0;
    virtual bool awaitingArrowDestination() const = 0;
    // Where the gesture under way began: an arrow started from the note's handle measures its
    // drag from the handle press, not from the tool's last press.
    virtual void setDragStart(Point) {}
    // Ends any drag of the selection or of a handle (move, resize, line end, touch grab) without
    // applying it.
    virtual void resetDragState() {}
    // Replaces the selection (the canvas keeps `selectedAnnotation` in step afterwards).
    virtual void setSelection(const AnnotationList& selection) = 0;
    // Toggles the annotation under the point in the selection (Shift/Command clicks, multi-select).
    virtual void selectAtPoint(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) = 0;
    // Starts moving the whole selection from the point; the following drags move it.
    virtual void dragSelection(Point point, AnnotationCanvasProtocol& canvas) = 0;
    // A drag of the selection or of a handle is under way.
    virtual bool isDragging() const = 0;
    // Moves the end of an arrow being placed from a note (keyboard placement).
    virtual void updateArrowPlacement(Point point, AnnotationCanvasProtocol& canvas) = 0;
    // Makes the selection exactly this annotation (no selectable filter), or empty.
    virtual void setSingleSelection(AnnotationPtr annotation) {
        selectedAnnotations().clear();
        if (annotation) selectedAnnotations().push_back(std::move(annotation));
        selectedPointerIndex().reset();
    }
    // Drops the alignment and angle locks of the snapping sessions.
    virtual void resetSnapSessions() {}
    // Prepares a move of the selection from the point (the canvas's own direct moves).
    virtual void beginMove(Point point, AnnotationCanvasProtocol& canvas) { dragSelection(point, canvas); }
};

// What the canvas needs of the highlighter: when text lines arrive during a drag begun before
// them, the canvas anchors the drag on the line under its start.
class HighlightToolAccess {
public:
    virtual ~HighlightToolAccess() = default;
    virtual const editor::Color& color() const = 0;
    virtual double strokeWidth() const = 0;
    virtual std::optional<Point>& dragStart() = 0;
    virtual std::optional<highlight::TextLine>& anchorLine() = 0;
    virtual std::shared_ptr<editor::HighlightStrokeAnnotation>& activeStroke() = 0;
    virtual std::optional<highlight::TextLine>& cachedHoverLine() = 0;
    virtual bool& strokeBeforeText() = 0;
};

class DrawingTool {
public:
    virtual ~DrawingTool() = default;

    virtual ToolCursor cursor() const = 0;
    virtual void mouseDown(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) = 0;
    virtual void mouseDragged(Point point, ModifierFlags modifiers, AnnotationCanvasProtocol& canvas) = 0;
    virtual void mouseUp(Point point, AnnotationCanvasProtocol& canvas) = 0;
    virtual void pointerMoved(Point, AnnotationCanvasProtocol&) {}
    virtual void pointerExited(AnnotationCanvasProtocol&) {}
    virtual void cancel(AnnotationCanvasProtocol&) {}

    // The selection tool answers with itself; every other tool with null.
    virtual SelectionToolAccess* selectionAccess() { return nullptr; }
    // The highlighter answers with itself; every other tool with null.
    virtual HighlightToolAccess* highlightAccess() { return nullptr; }
};

// Builds the tool for a tool type with the construction values of the current state (colour,
// scaled width, ...). The canvas asks it in makeTool; a factory that returns null for a type lets
// the canvas fall back to its own minimal tool for that type.
using DrawingToolFactory =
    std::function<std::unique_ptr<DrawingTool>(editor::ToolType type, AnnotationCanvasProtocol& canvas)>;

} // namespace quillora::canvas
