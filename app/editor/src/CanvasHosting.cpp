#include "quillora/editor/CanvasHosting.h"

#include "quillora/tools/DrawingTools.h"

#include <QWindow>


namespace quillora::editor {

void installDrawingTools(canvas::AnnotationCanvasWidget& canvas,
                         std::shared_ptr<tools::text::HighlightTextDetector> detector) {
    tools::ToolEnvironment environment;
    environment.highlightDetector = std::move(detector);
    // The tools outlive no canvas: the controller that owns the factory belongs to the widget.
    auto* controller = &canvas.controller();
    environment.backgroundImage = [controller] { return controller->backgroundImage(); };
    environment.canvasColor = controller->canvasColor;
    const QWindow* window = canvas.window() ? canvas.window()->windowHandle() : nullptr;
    environment.backingScale = window ? window->devicePixelRatio() : 2;
    controller->setToolFactory(tools::makeDrawingToolFactory(std::move(environment)));
}

} // namespace quillora::editor
