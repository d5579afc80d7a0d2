#include "quillora/editor/CanvasHosting.h"

#include "quillora/editor/DrawingConstraints.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/editorcontrols/CanvasInspectorBridge.h"
#include "quillora/tools/DrawingTools.h"
#include "quillora/tools/TextReading.h"

#include <QCoreApplication>

#include <QWindow>


namespace quillora::editor {

void installDrawingTools(canvas::AnnotationCanvasWidget& canvas) {
    tools::ToolEnvironment environment;
    // The tools outlive no canvas: the controller that owns the factory belongs to the widget.
    auto* controller = &canvas.controller();
    environment.backgroundImage = [controller] { return controller->backgroundImage(); };
    environment.canvasColor = controller->canvasColor;
    const QWindow* window = canvas.window() ? canvas.window()->windowHandle() : nullptr;
    environment.backingScale = window ? window->devicePixelRatio() : 2;
    controller->setToolFactory(tools::makeDrawingToolFactory(std::move(environment)));
    auto bridge = std::make_shared<editorcontrols::CanvasInspectorBridge>(*controller);
    controller->sizeStepKeyHandler = [bridge](const std::string& character) {
        return bridge->handleSizeStepKey(character, canvas::ModifierFlags{});
    };
}

std::shared_ptr<tools::text::HighlightTextDetector> makeApplicationHighlightDetector() {
    auto recognise = [](const platform::RgbaImage& image, ocr::RecognitionLevel level, tools::text::TextRead& read) {
        return tools::text::recognizeTextLines(image, level, read);
    };
    auto mainQueue = [](std::function<void()> delivery) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(delivery), Qt::QueuedConnection);
    };
    return std::make_shared<tools::text::HighlightTextDetector>(tools::text::TextReadQueue::shared(), recognise,
                                                                mainQueue);
}

void stopTextReading(canvas::CanvasController& canvas) {
    canvas.waitingHighlightStrokes().clear();
    if (auto* detector = canvas.highlightDetector()) detector->stop();
}

} // namespace quillora::editor
