#pragma once
// Whether a window's annotation canvas would act on an Edit command, so its menu item and key are
// enabled only then (the editor, the whiteboard and the viewer on an image answer alike).
#include <QString>
#include <optional>

namespace quillora::canvas {
class CanvasController;
}

namespace quillora::editor {

// Duplicate needs action targets and no note being typed; Paste goes into a note being typed or
// as an arrow's first label; Select All needs a note being typed or something it can select.
// Nothing for other commands, which the window answers itself.
std::optional<bool> canvasTakesEditCommand(const canvas::CanvasController& canvas, const QString& action);

} // namespace quillora::editor
