// The one table that names every tool and how it is made.
#include "support/ToolSupport.h"

namespace quillora::tools {

using Make = std::unique_ptr<DrawingTool> (*)(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeSelectTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makePenTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeRectTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeEllipseTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeArrowTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeTextTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeCounterTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeBlurTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeSpotlightTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeHighlightTool(AnnotationCanvasProtocol&, const ToolEnvironment&);
std::unique_ptr<DrawingTool> makeCropTool(AnnotationCanvasProtocol&, const ToolEnvironment&);

const std::vector<ToolRegistration>& toolRegistrations() {
    using editor::ToolType;
    static const std::vector<ToolRegistration> table{
        {ToolType::select, "select", makeSelectTool},          {ToolType::pen, "pen", makePenTool},
        {ToolType::rect, "rect", makeRectTool},                {ToolType::ellipse, "ellipse", makeEllipseTool},
        {ToolType::arrow, "arrow", makeArrowTool},             {ToolType::text, "text", makeTextTool},
        {ToolType::counter, "counter", makeCounterTool},       {ToolType::blur, "blur", makeBlurTool},
        {ToolType::spotlight, "spotlight", makeSpotlightTool}, {ToolType::highlight, "highlight", makeHighlightTool},
        {ToolType::crop, "crop", makeCropTool},
    };
    return table;
}

canvas::DrawingToolFactory makeDrawingToolFactory(ToolEnvironment environment) {
    auto env = std::make_shared<const ToolEnvironment>(std::move(environment));
    return [env](editor::ToolType type, AnnotationCanvasProtocol& canvas) -> std::unique_ptr<DrawingTool> {
        for (const auto& r : toolRegistrations())
            if (r.type == type) return r.make(canvas, *env);
        return nullptr;
    };
}

} // namespace quillora::tools
