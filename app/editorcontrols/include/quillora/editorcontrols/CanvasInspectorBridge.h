#pragma once
// The canvas as the inspector sees it (no Qt): the current selection, or the current tool when
// nothing is selected, as an InspectorContext; the mutation sink that writes a resolved change into
// the editor state or into every selected annotation; and the "[" / "]" size-step keys.
// It works on any AnnotationCanvasProtocol (the CanvasController in the application).
#include "quillora/canvas/AnnotationCanvasProtocol.h"
#include "quillora/inspector/InspectorCore.h"

namespace quillora::editorcontrols {

inspector::ShapeKind inspectorShapeKind(const editor::ShapeAnnotation& annotation);
inspector::ShapeKind toolTypeShapeKind(editor::ToolType tool);
inspector::RGBColor toRGBColor(const editor::Color& color);
editor::Color fromRGBColor(const inspector::RGBColor& color);
inspector::RGBColor calloutAutoTextColor(const editor::Color& bubble);
inspector::ShapeProperties inspectorShapeProperties(const editor::ShapeAnnotation& annotation);
inspector::ToolDefaults inspectorToolDefaults(const editor::AnnotationState& state);

class CanvasInspectorBridge final : public inspector::CanvasMutationSink {
public:
    static constexpr double sizePresets[] = {3, 6, 12, 20};
    explicit CanvasInspectorBridge(canvas::AnnotationCanvasProtocol& canvas) : canvas_(canvas) {}

    inspector::InspectorContext inspectorSelectionProperties() const;
    void applyToolDefaultsChange(const inspector::ToolDefaultsChange& change) override;
    // No undo step and no republishing: the canvas is only marked for redrawing.
    void applySelectionChange(const inspector::SelectionChange& change) override;

    // "]" steps larger, "[" smaller; only for one typed character without Shift, Ctrl, Alt or Meta
    // while the selected annotation, if any, is not a note. Returns whether the key was used.
    bool handleSizeStepKey(const std::string& characters, canvas::ModifierFlags modifiers);

private:
    canvas::AnnotationCanvasProtocol& canvas_;
};

} // namespace quillora::editorcontrols
