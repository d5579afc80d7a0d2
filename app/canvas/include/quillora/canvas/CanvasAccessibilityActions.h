#pragma once
// The actions and selected children of the canvas's annotation elements,
// without widgets: the Qt accessibility layer and the tests ask these. Every answer is computed
// from the canvas at the moment it is asked, by the annotation's id.
#include "quillora/canvas/CanvasController.h"

#include <string>
#include <vector>

namespace quillora::canvas {

// Accessibility action names (fixed English literals).
namespace AccessibilityAction {
inline constexpr const char* select = "Select";
inline constexpr const char* addToSelection = "Add to selection";
inline constexpr const char* removeFromSelection = "Remove from selection";
inline constexpr const char* editText = "Edit text";
inline constexpr const char* duplicate = "Duplicate";
inline constexpr const char* remove = "Delete";
} // namespace AccessibilityAction

// The custom actions of the element of an annotation, in order: the selection action ("Select";
// with multiple selection on "Add to selection" or "Remove from selection"), "Edit text" for a
// note, "Duplicate" and "Delete". None when no visible annotation has the id or it is not
// selectable.
std::vector<std::string> accessibilityActionNames(const CanvasController& canvas, const Uuid& id);

// Performs a custom action by name and returns its result: the selection action selects (toggles
// with multiple selection on); "Edit text" selects the note alone and opens the text editor on it
// (true when an editor is open afterwards); "Duplicate" and "Delete" select the annotation alone
// and run the canvas's duplicate or delete command. False for an unknown name or when the
// annotation cannot be selected.
bool performAccessibilityAction(CanvasController& canvas, const Uuid& id, const std::string& name);

// The ids of the annotation elements that are selected, in children order (the visible
// annotations in drawing order).
std::vector<Uuid> accessibilitySelectedChildren(const CanvasController& canvas);

} // namespace quillora::canvas
