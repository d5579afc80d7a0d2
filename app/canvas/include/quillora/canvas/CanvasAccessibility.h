#pragma once
// Accessibility of the canvas widget: a group named "Annotation canvas" (or "Whiteboard canvas")
// whose children are one element per visible annotation, followed by the widget's own children.
// Qt 6.4 has no identifier text role, so each element carries its identifier
// ("annotation-" and the upper-case id) as the object name of the QObject it reports.
namespace quillora::canvas {

// Installs the accessibility factory for AnnotationCanvasWidget (once per process).
void installCanvasAccessibility();

} // namespace quillora::canvas
