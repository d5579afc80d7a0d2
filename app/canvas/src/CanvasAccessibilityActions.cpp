// The custom actions of the annotation elements and the selected children.
#include "quillora/canvas/CanvasAccessibilityActions.h"

#include <algorithm>

namespace quillora::canvas {

using namespace editor;

namespace {

AnnotationPtr visibleSelectable(const CanvasController& canvas, const Uuid& id) {
    for (const auto& a : canvas.visibleAnnotations())
        if (a->id() == id) return a->isSelectable() ? a : nullptr;
    return nullptr;
}

bool isSelected(const CanvasController& canvas, const Uuid& id) {
    auto selection = canvas.selectedAnnotations();
    return std::any_of(selection.begin(), selection.end(), [&](const AnnotationPtr& a) { return a->id() == id; });
}

} // namespace

std::vector<std::string> accessibilityActionNames(const CanvasController& canvas, const Uuid& id) {
    auto annotation = visibleSelectable(canvas, id);
    if (!annotation) return {};
    std::vector<std::string> names;
    if (canvas.state().isSelectingMultiple())
        names.emplace_back(isSelected(canvas, id) ? AccessibilityAction::removeFromSelection
                                                  : AccessibilityAction::addToSelection);
    else
        names.emplace_back(AccessibilityAction::select);
    if (as<CalloutAnnotation>(annotation)) names.emplace_back(AccessibilityAction::editText);
    names.emplace_back(AccessibilityAction::duplicate);
    names.emplace_back(AccessibilityAction::remove);
    return names;
}

bool performAccessibilityAction(CanvasController& canvas, const Uuid& id, const std::string& name) {
    auto names = accessibilityActionNames(canvas, id);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    if (name == AccessibilityAction::select || name == AccessibilityAction::addToSelection ||
        name == AccessibilityAction::removeFromSelection)
        return canvas.selectAnnotationByID(id, false);
    if (!canvas.selectAnnotationByID(id, true)) return false;
    if (name == AccessibilityAction::editText) {
        canvas.rollBackInputTransaction();
        auto selection = canvas.selectedAnnotations();
        auto note = as<CalloutAnnotation>(canvas.selectedAnnotation());
        if (!canvas.isTextEditing() && selection.size() == 1 && note)
            canvas.beginTextEditing(note, std::nullopt, note->bubbleOrigin);
        return canvas.isTextEditing();
    }
    if (name == AccessibilityAction::duplicate) {
        canvas.duplicateActionTargets();
        return true;
    }
    canvas.deleteActionTargets();
    return true;
}

std::vector<Uuid> accessibilitySelectedChildren(const CanvasController& canvas) {
    std::vector<Uuid> out;
    for (const auto& child : canvas.accessibilityChildren())
        if (child.selected) out.push_back(child.id);
    return out;
}

} // namespace quillora::canvas
