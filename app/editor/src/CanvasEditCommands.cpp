#include "quillora/editor/CanvasEditCommands.h"

#include "quillora/canvas/CanvasController.h"

#include <algorithm>

namespace quillora::editor {

std::optional<bool> canvasTakesEditCommand(const canvas::CanvasController& c, const QString& action) {
    if (action == QLatin1String("duplicate:")) return !c.textEditor() && !c.actionTargets().empty();
    if (action == QLatin1String("paste:")) return c.textEditor() || c.arrowNeedingConnectionChrome() != nullptr;
    if (action == QLatin1String("selectAll:")) {
        if (c.textEditor()) return true;
        const auto visible = c.visibleAnnotations();
        return std::any_of(visible.begin(), visible.end(), [](const auto& a) { return a && a->isSelectable(); });
    }
    return std::nullopt;
}

} // namespace quillora::editor
