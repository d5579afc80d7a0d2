// Keyboard paths that act on what is selected rather than on the current tool:
// typing or pasting onto a loose arrow gives it a connected note, the single-key note shortcuts,
// the inspector's size-step keys for everything else and the toolbar's clear action.
// Keys arrive already translated (KeyEvent): Ctrl is command, Alt option, Meta control.
#include "quillora/canvas/CanvasController.h"

#include <algorithm>

namespace quillora::canvas {

using namespace editor;

namespace {

constexpr std::uint32_t commandOptionControl = ModifierFlags::command | ModifierFlags::option | ModifierFlags::control;

std::string lowerCased(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmedOf(const std::string& text, const char* blank) {
    auto b = text.find_first_not_of(blank);
    if (b == std::string::npos) return {};
    auto e = text.find_last_not_of(blank);
    return text.substr(b, e - b + 1);
}

} // namespace

bool CanvasController::handleTypingOrPaste(const KeyEvent& event,
                                           const std::function<std::optional<std::string>()>& pasteboard) {
    deliverPendingTool(); // a key before the queued tool delivery acts with the chosen tool
    auto arrow = arrowNeedingConnectionChrome();
    if (!arrow || !host_->isFirstResponder() || host_->hasAttachedSheet()) return false;
    const auto flags = event.modifiers;
    const bool control = flags.has(ModifierFlags::control), option = flags.has(ModifierFlags::option);

    if (flags.has(ModifierFlags::command)) {
        // Command-Shift-V is "paste and match style", which a new note does not take either.
        if (lowerCased(event.charactersIgnoringModifiers) != "v" || control || option ||
            flags.has(ModifierFlags::shift))
            return false;
        auto text = pasteboard ? pasteboard() : std::nullopt;
        if (!text || trimmedOf(*text, " \t\n\r\f\v").empty()) return false; // other paste handling runs
        beginArrowLabelTyping(arrow);
        if (!textEditor_) return false;
        setEditorText(*text + textEditor_->text); // at location 0, untrimmed
        host_->textEditorTextInserted();
        return true;
    }

    if (event.keyCode == KeyCode::escape) {
        SelectionToolAccess* tool = directEditTool_ ? directEditTool_->selectionAccess()
                                                    : (currentTool_ ? currentTool_->selectionAccess() : nullptr);
        if (tool && tool->hasArrowGesture()) return false; // the gesture's own Escape handling runs later
        return cancelSelectionOnEscape();
    }

    const std::string& c = event.characters;
    const bool typesText = isTypedText(c);
    if (option && c.empty()) {
        if (control || (event.charactersIgnoringModifiers.empty() && !typesText)) return false;
    } else if (!control && typesText) {
        if (trimmedOf(c, " \t").empty()) return true; // a space alone starts no note
    } else {
        return false;
    }
    beginArrowLabelTyping(arrow);
    if (!textEditor_) return false;
    // The key types into the new editor: its character is the note's first.
    setEditorText(textEditor_->text + (c.empty() ? event.charactersIgnoringModifiers : c));
    host_->textEditorTextInserted();
    return true;
}

bool CanvasController::handleCalloutShortcutKey(const KeyEvent& event) {
    deliverPendingTool(); // a key before the queued tool delivery acts with the chosen tool
    if (textEditor_ || currentToolType_ != ToolType::select || !currentTool_ || !currentTool_->selectionAccess())
        return false;
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note || (event.modifiers.raw & commandOptionControl) != 0) return false;
    const std::string& c = event.charactersIgnoringModifiers;
    const CalloutFontTier tier = state_->calloutFontTier(); // steps start from the state's tier
    if (c == "[") {
        setSelectedCalloutFontTier(tier == CalloutFontTier::large ? CalloutFontTier::medium : CalloutFontTier::small);
        return true;
    }
    if (c == "]") {
        setSelectedCalloutFontTier(tier == CalloutFontTier::small ? CalloutFontTier::medium : CalloutFontTier::large);
        return true;
    }
    if (c == "b" || c == "B") {
        setSelectedCalloutMode(note->shape == CalloutShape::plainLabel ? CalloutShape::rounded : CalloutShape::plainLabel);
        return true;
    }
    return false;
}

bool CanvasController::handleSizeStepKey(const std::string& character) {
    deliverPendingTool(); // a key before the queued tool delivery acts with the chosen tool
    if ((character != "[" && character != "]") || !sizeStepKeyHandler) return false;
    if (!selectedAnnotation_) return sizeStepKeyHandler(character); // the tool's width: no undo step here
    // A change of the selection is one undo step; a step that changes nothing leaves none.
    auto before = makeInputTransaction(copyAnnotations(annotations_));
    pushUndoSnapshot();
    const bool used = sizeStepKeyHandler(character);
    finishInputTransaction(before);
    if (used) {
        annotationsChangedInPlace();
        refreshAfterToolEdit();
    }
    return used;
}

void CanvasController::clearCanvas() {
    rollBackInputTransaction();
    commitTextEditing(0);
    cancelPendingArrowPlacement();
    if (currentTool_) currentTool_->cancel(*this);
    if (annotations_.empty() && !cropRect_ && !pendingCropRect_) return; // nothing to clear: no undo step
    pushUndoSnapshot();
    setAnnotations({});
    clearSelection();
    setCropRect(std::nullopt);
    croppedAnnotationIDs_.reset();
    setPendingCropRect(std::nullopt);
    refreshAfterToolEdit();
    publishUndoAvailability();
}

} // namespace quillora::canvas
