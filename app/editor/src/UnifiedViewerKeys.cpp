// The unified viewer's keys, wheel zoom and the re-check of Copy for AI when the window comes back:
// an application-wide event filter routes what reaches the viewer's window here.
#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/RegionAnnotations.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quillora::editor {

using canvas::KeyEvent;
using canvas::ModifierFlags;
namespace KeyCode = canvas::KeyCode;
using window::lower;
using window::toolForLetter;

bool ViewerController::shouldSuppressArrowNavigation() const {
    if (!canvas_) return false;
    const auto& c = canvas_->controller();
    return c.textEditor().has_value() || c.selectedAnnotation() != nullptr || c.justDrawnAnnotation() != nullptr ||
           c.pendingCropRect().has_value();
}

bool ViewerController::handleRecordingKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                          quint32 nativeScanCode, quint32 nativeModifiers) {
    const Qt::KeyboardModifiers mods = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    QWidget* focus = QApplication::focusWidget();
    const bool typing = focus && (focus->inherits("QLineEdit") || (focus->inherits("QTextEdit") && !focus->property("readOnly").toBool()));
    // Escape first leaves the window's full screen, however it got there (Ctrl+Super+F, the app's
    // menu, the recording's own keys); only a window that is not full screen hands it on.
    if (qtKey == Qt::Key_Escape && window_->isFullScreen()) {
        window_->showNormal();
        return true;
    }
    if (qtKey == Qt::Key_F && mods == (Qt::ControlModifier | Qt::MetaModifier)) {
        window_->isFullScreen() ? window_->showNormal() : window_->showFullScreen();
        return true;
    }
    if (qtKey == Qt::Key_Space && mods == Qt::NoModifier && !typing) {
        recording_->togglePlayback();
        return true;
    }
    if (qtKey == Qt::Key_Backslash && mods == Qt::ControlModifier && recording_->hasTranscript()) {
        recording_->setScriptVisible(!recording_->isScriptVisible());
        return true;
    }
    if (qtKey == Qt::Key_S && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        recording_->endTrim(true);
        saveRecordingAs();
        return true;
    }
    // Ctrl+C copies the recording (rendered with its edits), unless a text field holds the focus:
    // the transcript copies its own selection.
    const bool inText = focus && (focus->inherits("QLineEdit") || focus->inherits("QTextEdit"));
    if (qtKey == Qt::Key_C && mods == Qt::ControlModifier && !inText) {
        copyCurrent(); // ends trim mode with its commit first
        return true;
    }
    if ((qtKey == Qt::Key_S || qtKey == Qt::Key_W) && mods == Qt::ControlModifier) {
        saveCurrentImage(); // ends trim mode with its commit, then closes
        return true;
    }
    // The key as it came, its native state (Caps Lock) included.
    QKeyEvent event(QEvent::KeyPress, qtKey, modifiers, nativeScanCode, 0, nativeModifiers, text);
    return recording_->handleKey(event);
}

bool ViewerController::eventFilter(QObject* watched, QEvent* event) {
    if (!window_ || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->window() != window_) return false;
    // A recording's hand-off bundle is written after it stops; Copy for AI follows when the user
    // comes back to the window.
    if (event->type() == QEvent::WindowActivate && widget == window_)
        if (QAction* a = toolbarAction("copyForAI")) a->setEnabled(canCopyCurrentForAI());
    // Ctrl with the wheel zooms about the pointer instead of scrolling.
    if (event->type() == QEvent::Wheel && canvas_ && widget == canvas_->viewport()) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
        // A wheel's notch is one line (120 eighths of a degree); a touchpad gives pixels.
        const bool precise = !wheel->pixelDelta().isNull();
        const double dy = precise ? wheel->pixelDelta().y() : wheel->angleDelta().y() / 120.0;
        if (dy == 0) return true;
        const double factor = std::exp(dy * (precise ? 0.01 : 0.04));
        const double now = canvas_->magnification();
        const double next = clampToCanvasLimits(now * factor);
        // The canvas point under the pointer stays under it.
        const Point anchor = canvas_->toCanvas(wheel->position());
        canvas_->setMagnification(next);
        const QPointF drift = canvas_->toViewport(anchor) - wheel->position();
        canvas_->horizontalScrollBar()->setValue(canvas_->horizontalScrollBar()->value() + int(std::lround(drift.x())));
        canvas_->verticalScrollBar()->setValue(canvas_->verticalScrollBar()->value() + int(std::lround(drift.y())));
        makeZoomBinding().setMagnification(canvas_->magnification());
        return true;
    }
    if (event->type() != QEvent::KeyPress || QApplication::activeWindow() != window_) return false;
    if (QApplication::focusWidget() && widget != QApplication::focusWidget()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    return handleKeyDown(key->key(), key->modifiers(), key->text(), key->nativeScanCode(), key->nativeModifiers());
}

bool ViewerController::handleKeyDown(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                     quint32 nativeScanCode, quint32 nativeModifiers) {
    if (!window_) return false;
    if (recording_) return handleRecordingKey(qtKey, modifiers, text, nativeScanCode, nativeModifiers);
    // Caps Lock counts among the modifiers: a rule that asks for exactly Ctrl does not match it.
    constexpr quint32 x11LockMask = 0x2;
    const KeyEvent e = canvas::translateKey(qtKey, modifiers, text, (nativeModifiers & x11LockMask) != 0);
    const std::uint32_t flags =
        e.modifiers.deviceIndependent().raw & ~(ModifierFlags::function | ModifierFlags::numericPad);
    const bool command = e.modifiers.has(ModifierFlags::command);
    const bool shift = e.modifiers.has(ModifierFlags::shift);
    const std::string chars = lower(e.charactersIgnoringModifiers);
    auto* c = canvas_ ? &canvas_->controller() : nullptr;
    auto redraw = [this] {
        if (canvas_) canvas_->viewport()->update();
    };

    // The canvas's own keys come first (Escape there clears a selection, even in full screen).
    if (c && c->handleEditorKeyEvent(e)) {
        redraw();
        return true;
    }
    if (c && c->textEditor()) {
        if (e.keyCode == KeyCode::escape || (e.keyCode == KeyCode::returnKey && !shift)) {
            c->commitTextEditing(0);
            redraw();
            return true;
        }
        if (!command) return false;
        // Ctrl+W finishes the text first; Ctrl+S leaves that to the save, which settles the canvas.
        if (chars == "s" || chars == "w") {
            if (chars == "w") c->commitTextEditing(0);
            saveCurrentImage();
            return true;
        }
        if (chars == "z") {
            shift ? canvas_->redo() : canvas_->undo();
            return true;
        }
        return false;
    }
    if (e.keyCode == KeyCode::returnKey && flags == 0) {
        if (!c) return false;
        if (c->applyPendingCrop()) {
            fitToContent();
            redraw();
            return true;
        }
        const AnnotationPtr selected = c->selectedAnnotation();
        if (!selected) return false;
        if (c->selectedAnnotations().size() <= 1 && (as<SpotlightAnnotation>(selected) || as<BlurAnnotation>(selected))) {
            c->clearSelection();
            redraw();
            return true;
        }
        // Return on a selected note opens its text.
        if (auto note = as<CalloutAnnotation>(selected)) {
            c->beginTextEditing(note, std::nullopt, note->bubbleOrigin);
            redraw();
            return true;
        }
        return false;
    }
    const bool arrow = qtKey == Qt::Key_Left || qtKey == Qt::Key_Right || qtKey == Qt::Key_Up || qtKey == Qt::Key_Down;
    if (arrow && (flags & ~ModifierFlags::shift) == 0 && shouldSuppressArrowNavigation()) return false;
    if (e.keyCode == KeyCode::escape) {
        if (c && c->cancelPendingArrowPlacement()) return redraw(), true;
        if (window_->isFullScreen()) return window_->showNormal(), true;
        if (!c) return false;
        if (!c->discardPendingCrop()) c->cancelSelectionOnEscape();
        redraw();
        return true;
    }
    if (flags == 0 && qtKey == Qt::Key_Left) return showPrevious(), true;
    if (flags == 0 && qtKey == Qt::Key_Right) return showNext(), true;
    if (flags == (ModifierFlags::command | ModifierFlags::control) && chars == "f") {
        window_->isFullScreen() ? window_->showNormal() : window_->showFullScreen();
        return true;
    }
    if (flags == ModifierFlags::command) {
        if (chars == "c") return copyCurrent(), true;
        if (chars == "s" || chars == "w") return saveCurrentImage(), true;
    }
    if (flags == (ModifierFlags::command | ModifierFlags::shift) && chars == "s") return saveImageAs(), true;
    if (command && chars == "z") {
        if (canvas_) shift ? canvas_->redo() : canvas_->undo();
        return true;
    }
    // Zoom and colour-slot digits by key position: Shift+0 and the keypad count as well as Ctrl+0.
    const auto zoom = editorcontrols::zoomShortcutAction(
        {qtKey, modifiers, nativeScanCode,
         e.charactersIgnoringModifiers.empty() ? std::nullopt
                                               : std::optional<QString>(QString::fromStdString(e.charactersIgnoringModifiers))});
    if (zoom && canvas_ && std::holds_alternative<editorcontrols::ZoomKeyCommand>(zoom->value)) {
        editorcontrols::performZoomShortcut(*zoom, &makeZoomBinding());
        return true;
    }
    if (!command && c) {
        if (zoom && std::holds_alternative<int>(zoom->value) && c->selectPinnedColor(std::get<int>(zoom->value)))
            return true;
        if (chars.size() == 1) {
            if (auto tool = toolForLetter(chars[0], state_->isWhiteboard())) {
                c->setToolType(*tool);
                c->resetInteractionState();
                redraw();
                return true;
            }
        }
    }
    return false;
}

} // namespace quillora::editor
