// Keys of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- keys --------------------------------------------------------------------------------------------

bool CanvasController::isTypedText(const std::string& text) {
    // Decode UTF-8 and look for one character that is neither a control character nor in the
    // private-use range where special keys live.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0) { cp = c & 0x07; len = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
        for (size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        bool special = cp >= 0xF700 && cp <= 0xF8FF;
        if (!control && !special) return true;
    }
    return false;
}

bool CanvasController::selectPinnedColor(long n) {
    if (textEditor_) return false;
    if (n < 1 || n > static_cast<long>(state_->pinnedSlots().size())) return false;
    state_->setCurrentColor(state_->pinnedSlots()[static_cast<size_t>(n - 1)]);
    state_->saveModeDefaults();
    return true;
}

bool CanvasController::cancelPendingArrowPlacement() {
    auto access = selectionToolInUse();
    if (!access || !access->hasArrowGesture()) return false;
    resetConnectionState();
    directEditTool_.reset();
    return true;
}

bool CanvasController::cancelSelectionOnEscape() {
    if (textEditor_ || pendingCropRect_) return false;
    if (auto access = selectionToolInUse(); access && access->hasArrowGesture()) return false;
    bool selected = selectedAnnotation_ || !selectedAnnotations().empty();
    if (selected) {
        clearSelection();
        if (currentToolType_ == ToolType::select) {
            setNeedsDisplay();
            return true;
        }
    } else if (currentToolType_ == ToolType::select) {
        return false;
    } else {
        clearSelection();
    }
    state_->selectTool(ToolType::select);
    resetInteractionState();
    setNeedsDisplay();
    return true;
}

bool CanvasController::handleEditorKeyEvent(const KeyEvent& event) {
    if (handleTypingOrPaste(event, [this] { return host_->pasteboardString(); })) return true;
    if (event.keyCode == KeyCode::escape) {
        if (cancelPendingArrowPlacement()) return true;
        return cancelSelectionOnEscape();
    }
    auto access = selectionToolInUse();
    if (!access) return false;
    if (access->hasArrowGesture() && connectionPreview_) {
        if (isArrowKey(event.keyCode) && (event.modifiers.raw & maskA) == 0) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            if (access->awaitingArrowDestination())
                access->updateArrowPlacement(connectionPreview_->endPoint() +
                                                 arrowVector(event.keyCode, step) / effectiveMagnification(),
                                             *this);
            return true;
        }
        if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
            DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
            tool->mouseDown(connectionPreview_->endPoint(), ModifierFlags{}, *this);
            releaseDirectEditTool();
            return true;
        }
    }
    return false;
}

bool CanvasController::keyDown(const KeyEvent& event) {
    // A key that comes before the queued tool delivery acts with the tool the state names.
    deliverPendingTool();
    settlePendingShape();
    if (textEditor_) {
        // The editor's text field has focus in the widget; Escape there keeps the text: the
        // editor's own commit, which decides what is selected afterwards.
        if (event.keyCode == KeyCode::escape) {
            commitTextEditing(2);
            return true;
        }
        return false;
    }
    const auto flags = event.modifiers.raw;
    if (event.keyCode == KeyCode::tab && (flags & 0x1C0000) == 0) return true;
    if (handleEditorKeyEvent(event)) return true;
    // A pending crop: arrows move it, Return applies it, anything else drops it.
    if (pendingCropRect_) {
        if (isArrowKey(event.keyCode) && (flags & maskA) == 0) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            Point v = arrowVector(event.keyCode, step);
            setPendingCropRect(pendingCropRect_->offsetBy(v.x, v.y));
            refreshAfterToolEdit();
            return true;
        }
        if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
            applyPendingCrop();
            return true;
        }
        discardPendingCrop();
        return true;
    }
    if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
        auto selection = selectedAnnotations();
        if (selection.size() <= 1 && (as<SpotlightAnnotation>(selectedAnnotation_) || as<BlurAnnotation>(selectedAnnotation_))) {
            clearSelection();
            setNeedsDisplay();
            return true;
        }
    }
    if (event.keyCode == KeyCode::deleteKey || event.keyCode == KeyCode::forwardDelete) {
        if (!actionTargets().empty() && (flags & 0x1C0000) == 0) deleteActionTargets();
        return true;
    }
    if (isArrowKey(event.keyCode) && (flags & maskA) == 0) {
        AnnotationPtr target = selectedAnnotation_ ? selectedAnnotation_ : justDrawnAnnotation();
        if (target && target->isSelectable()) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            Point v = arrowVector(event.keyCode, step);
            nudgeSelection(v.x, v.y);
            return true;
        }
    }
    if ((flags & maskD) == 0 && event.charactersIgnoringModifiers.size() == 1) {
        char c = event.charactersIgnoringModifiers[0];
        if (c >= '1' && c <= '9' && selectPinnedColor(c - '0')) return true;
    }
    if ((flags & maskI) == 0 && event.charactersIgnoringModifiers.size() == 1 &&
        (event.charactersIgnoringModifiers[0] == 'i' || event.charactersIgnoringModifiers[0] == 'I')) {
        state_->sampleScreenColor();
        return true;
    }
    if ((flags & maskD) == 0 && !as<CalloutAnnotation>(selectedAnnotation_) &&
        (event.charactersIgnoringModifiers == "[" || event.charactersIgnoringModifiers == "]") &&
        handleSizeStepKey(event.charactersIgnoringModifiers))
        return true;
    return false;
}

void CanvasController::nudgeSelection(double dx, double dy) {
    auto targets = selectedAnnotations();
    if (targets.empty())
        if (auto a = justDrawnAnnotation()) targets = {a};
    if (targets.empty()) return;
    double t = now();
    if (t - lastNudgeTimestamp_ > 0.5) pushUndoSnapshot();
    lastNudgeTimestamp_ = t;
    for (auto& a : targets) a->move(dx, dy);
    refreshAfterToolEdit();
}

} // namespace quillora::canvas
