#pragma once
// The eyedropper's screen colour picker: the screen under the pointer is shown still, full size and
// above everything; a click takes the colour of the pixel under it, Escape (or a right click)
// cancels. The completion runs once, on the GUI thread, after the picker has gone.
#include "quillora/editor/Color.h"

#include <functional>
#include <optional>

namespace quillora::editorcontrols {

void pickScreenColor(std::function<void(std::optional<editor::Color>)> completion);

} // namespace quillora::editorcontrols
