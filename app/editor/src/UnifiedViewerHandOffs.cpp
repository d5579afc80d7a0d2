// The unified viewer's hand-offs: copy, Copy for AI, download, send to iPad and trash.
#include "quillora/editor/UnifiedViewerController.h"

#include "quillora/editor/FlattenedImage.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/platform/Logger.h"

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

namespace {
const platform::Logger& viewerLog() {
    static const platform::Logger logger("com.quillora", "viewer");
    return logger;
}
} // namespace

void ViewerController::sendToIPad() {
    auto entry = currentEntry();
    if (!entry) {
        viewerLog().error("sendToIPad: no store or entry at index " + std::to_string(currentIndex_));
        return;
    }
    // A recording sends the picture at its playhead, not its poster.
    if (recording_) {
        if (auto frame = recording_->frameAtPlayhead()) sendVideoFrameToIPad(std::move(*frame));
        return;
    }
    if (canvas_) {
        if (auto image = renderCanvas()) {
            const QByteArray png = encodePNG(*image);
            if (!png.isEmpty()) {
                viewerLog().debug("sendToIPad: sending rendered canvas (" + std::to_string(png.size()) + " bytes)");
                if (onSendToIPad) onSendToIPad(png);
                return;
            }
            viewerLog().error("sendToIPad: PNG conversion failed, sending original file");
        }
        if (currentHasUnsavedEdits()) {
            showEditsNotPreparedAlert("Could not send image");
            return;
        }
    }
    viewerLog().debug("sendToIPad: no canvas or render failed, sending original file");
    QFile f(entry->path);
    if (!f.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = f.readAll();
    if (onSendToIPad) onSendToIPad(bytes);
}

void ViewerController::sendVideoFrameToIPad(QImage frame) {
    // One still at a time: a press while the last is being encoded adds nothing.
    if (frameInFlight_) return;
    frameInFlight_ = true;
    auto png = std::make_shared<QByteArray>();
    frameThread_.start(
        this, alive_, [frame = std::move(frame), png] { *png = encodePNG(frame); },
        [this, png] {
            frameInFlight_ = false;
            if (png->isEmpty()) {
                viewerLog().error("Failed to extract frame for iPad: " + platform::Logger::redact({"PNG conversion failed"}));
                return;
            }
            if (onSendToIPad) onSendToIPad(*png);
        });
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
