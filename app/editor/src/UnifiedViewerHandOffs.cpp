// The unified viewer's hand-offs: copy, Copy for AI, download, send to iPad and trash.
#include "quillora/editor/UnifiedViewerController.h"

#include "quillora/editor/FlattenedImage.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace quillora::editor {

void ViewerController::showEditsNotPreparedAlert(const QString& message) {
    options_.dialogs->alert(window_, {message, "The edited image could not be prepared. Your edits are still open.",
                                      {"OK"}, std::nullopt, AlertRequest::Style::warning});
}

void ViewerController::copyCurrent() {
    // A recording is copied by the app as a movie (rendered where it has edits); the trim being
    // made is kept first, so that the copy has it.
    if (recording_) {
        recording_->endTrim(true);
        if (auto entry = currentEntry(); entry && onCopyRecording) {
            onCopyRecording(*entry);
            return;
        }
    }
    if (canvas_) {
        if (auto image = renderCanvas()) {
            // The tick on the toolbar's Copy item says the clipboard took it.
            if (onCopy && onCopy(*image) && toolbar_) editorcontrols::ToolbarCopyConfirmation::show("copy", toolbar_);
            return;
        }
        // The unedited file is not a copy of what the user sees when there are edits.
        if (currentHasUnsavedEdits()) {
            showEditsNotPreparedAlert("Could not copy image");
            return;
        }
    }
    if (auto entry = currentEntry(); entry && imageStore_) imageStore_->copyEntry(*entry);
}

void ViewerController::downloadCurrent() {
    if (recording_) {
        if (auto entry = currentEntry(); entry && onDownloadRecording) onDownloadRecording(*entry);
        return;
    }
    if (!canvas_) return;
    if (auto image = renderCanvas(); image && onDownload) onDownload(*image);
}

void ViewerController::sendToIPad() {
    auto entry = currentEntry();
    if (!entry) return;
    if (canvas_) {
        if (auto image = renderCanvas()) {
            const QByteArray png = encodePNG(*image);
            if (!png.isEmpty()) {
                if (onSendToIPad) onSendToIPad(png);
                return;
            }
        }
        if (currentHasUnsavedEdits()) {
            showEditsNotPreparedAlert("Could not send image");
            return;
        }
    }
    QFile f(entry->path);
    if (!f.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = f.readAll();
    if (onSendToIPad) onSendToIPad(bytes);
}

void ViewerController::trashCurrent() {
    auto entry = currentEntry();
    if (!entry || !imageStore_) return;
    std::weak_ptr<bool> alive = alive_;
    imageStore_->moveToTrash({*entry}, {}, [this, alive, entry = *entry](bool ok) {
        if (!ok || alive.expired()) return;
        sessionCache_.erase(entry.id);
        viewportCache_.erase(entry.id);
        if (onTrash) onTrash(entry.id);
        if (!imageStore_) return;
        const int count = int(imageStore_->images().size());
        if (count == 0) {
            closeViewer();
            return;
        }
        currentIndex_ = std::min(count - 1, currentIndex_);
        imageStore_->setSelectedImageID(imageStore_->images()[currentIndex_].id);
        showEntry(currentIndex_);
        installToolbar();
    });
}

bool ViewerController::canCopyCurrentForAI() const {
    auto entry = currentEntry();
    if (!recording_ || !entry || !entry->hasRecordingSidecar() || !options_.handOffBundleExists) return false;
    return options_.handOffBundleExists(QFileInfo(entry->filename).completeBaseName());
}

void ViewerController::copyCurrentForAI() {
    auto entry = currentEntry();
    if (recording_ && entry && entry->hasRecordingSidecar() && onCopyForAI) onCopyForAI(*entry);
}

} // namespace quillora::editor
