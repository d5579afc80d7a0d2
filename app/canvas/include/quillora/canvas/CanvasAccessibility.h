#pragma once
// Accessibility of the canvas widget: a group named "Annotation canvas" (or "Whiteboard canvas")
// whose children are one element per visible annotation, followed by the widget's own children.
// Qt 6.4 has no identifier text role, so each element carries its identifier
// ("annotation-" and the upper-case id) as the object name of the QObject it reports. Each
// element offers the press action and the custom actions ("Select" or "Add to/Remove
// from selection", "Edit text" for notes, "Duplicate", "Delete"); selected annotations report the
// selected state.
#include "quillora/canvas/CanvasController.h"

namespace quillora::canvas {

class AnnotationCanvasWidget;

// Installs the accessibility factory for AnnotationCanvasWidget (once per process).
void installCanvasAccessibility();

// Posts the canvas's accessibility notice (selected children changed, layout changed) once an
// assistive client has asked for its children.
void postCanvasAccessibilityNotice(AnnotationCanvasWidget* canvas, CanvasHost::Notice notice);

} // namespace quillora::canvas
