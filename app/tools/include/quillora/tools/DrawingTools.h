#pragma once
// The drawing tools of the annotation canvas, built through one registration table. The canvas
// installs the factory with CanvasController::setToolFactory and asks it for the tool of every
// tool type; what the tools need beyond the canvas interface comes in the environment.
#include "quillora/canvas/DrawingTool.h"
#include "quillora/platform/RgbaImage.h"

#include <functional>
#include <memory>
#include <vector>

namespace quillora::tools {

// The highlighter follows the lines of the canvas's own text reader (highlightDetector()).
struct ToolEnvironment {
    // The capture under the canvas, for blur pixelation; null on a whiteboard.
    std::function<std::shared_ptr<const platform::RgbaImage>()> backgroundImage;
    editor::Color canvasColor = editor::Color::white();
    // Device pixels per canvas point of the pixelated blur bitmap.
    double backingScale = 2;
};

struct ToolRegistration {
    editor::ToolType type;
    const char* name;
    std::unique_ptr<canvas::DrawingTool> (*make)(canvas::AnnotationCanvasProtocol& canvas, const ToolEnvironment& env);
};

// The one table of tools, in tool-type order.
const std::vector<ToolRegistration>& toolRegistrations();

canvas::DrawingToolFactory makeDrawingToolFactory(ToolEnvironment environment);

} // namespace quillora::tools
