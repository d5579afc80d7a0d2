// The unified viewer's edit sessions and save flow: an image's edits are kept as a session when the
// user pages on, and saving renders and writes every edited image, the shown one last.
#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/platform/RgbaImage.h"

#include <QFile>
#include <QScrollBar>

#include <cmath>

namespace quillora::editor {

namespace fs = std::filesystem;
using window::SaveUnavailable;

namespace {

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

} // namespace

// --- sessions ----------------------------------------------------------------------------------

bool ViewerController::stashCurrentSession() {
    if (!canvas_ || !currentImageID_) return true;
    const double m = canvas_->magnification();
    const bool fitted = fittedMagnification_ && std::abs(m - *fittedMagnification_) < 0.0005;
    viewportCache_[*currentImageID_] =
        StoredViewport{m, QPoint(canvas_->horizontalScrollBar()->value(), canvas_->verticalScrollBar()->value()), fitted};
    EditableImageDocument document;
    try {
        document = canvas_->controller().makeEditableDocument(1.0, originalData_);
    } catch (const std::exception&) {
        showSaveFailedAlert("The original image could not be read. Your edits are still open.");
        return false;
    }
    if (savedDocument_ && document == *savedDocument_) {
        sessionCache_.erase(*currentImageID_);
    } else {
        const auto& c = canvas_->controller();
        sessionCache_[*currentImageID_] = ImageEditState{std::move(document), copiedSnapshots(c.undoStack()),
                                                         copiedSnapshots(c.redoStack()), c.cropUndo(), c.cropRedo()};
    }
    if (window_) window_->setWindowModified(!sessionCache_.empty());
    return true;
}

bool ViewerController::currentHasUnsavedEdits() const {
    if (currentImageID_ && sessionCache_.count(*currentImageID_)) return true;
    if (!canvas_) return false;
    try {
        return !savedDocument_ || !(canvas_->controller().makeEditableDocument(1.0, originalData_) == *savedDocument_);
    } catch (const std::exception&) {
        return true;
    }
}

bool ViewerController::hasUnsavedEdits() const {
    if (!window_ || !window_->isVisible()) return false;
    if (!sessionCache_.empty()) return true;
    if (canvas_ && currentHasUnsavedEdits()) return true;
    return window_->isWindowModified();
}

// --- saving ------------------------------------------------------------------------------------

void ViewerController::showSaveFailedAlert(const QString& informative) {
    options_.dialogs->alert(window_ && window_->isVisible() ? window_.data() : nullptr,
                            {"Could not save image", informative, {"Keep Editing"}, std::nullopt,
                             AlertRequest::Style::warning});
}

std::optional<QImage> ViewerController::renderCanvas() {
    if (!canvas_) return std::nullopt;
    auto& c = canvas_->controller();
    c.commitTextEditing(0);
    c.settlePendingShape();
    const Rect r = c.imageRect();
    // A reduced capture's full pixels are read for the render only and let go after it.
    QImage full = background_;
    if (full.isNull() && sourcePixelSize_.isValid()) {
        if (originalData_) full = decodeFullCapture(*originalData_);
        if (full.isNull() && currentEntry()) {
            QFile f(currentEntry()->path);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = f.readAll();
                full = decodeFullCapture(Bytes(bytes.begin(), bytes.end()));
            }
        }
        if (full.isNull()) {
            showSaveFailedAlert("The original image is unavailable. Restore it and try again. Your edits are still open.");
            return std::nullopt;
        }
    }
    const double scale = !full.isNull() && r.width() > 0 ? full.width() / r.width() : 1.0;
    return renderFlattenedImage(c, full, scale, toQColor(c.canvasColor));
}

void ViewerController::saveStoredSession(const fs::path& file, const ImageEditState& session, bool copy) {
    if (!onSave) throw SaveUnavailable();
    // An off-screen canvas renders the session from its document and the stored original.
    auto state = AnnotationState::make(!session.document.originalImageData, options_.smartShapes, options_.objectSnapping,
                                       options_.defaults);
    canvas::CanvasController offscreen(state, std::make_shared<canvas::QtScheduler>());
    QImage original;
    if (session.document.originalImageData) {
        const Bytes& b = *session.document.originalImageData;
        original = decodeFullCapture(b);
        if (original.isNull()) throw SaveUnavailable();
        offscreen.setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(original)), session.document.canvasSize,
                           session.document.imageRect);
    } else {
        offscreen.setImage(nullptr, session.document.canvasSize, Rect());
    }
    offscreen.restore(session.document);
    const Rect r = offscreen.imageRect();
    const double scale = !original.isNull() && r.width() > 0 ? original.width() / r.width() : 1.0;
    auto image = renderFlattenedImage(offscreen, original, scale, toQColor(offscreen.canvasColor));
    if (!image) throw SaveUnavailable();
    onSave(*image, file, session.document, copy);
}

void ViewerController::saveCurrentImage() {
    if (recording_) recording_->endTrim(true);
    if (!imageStore_) {
        closeViewer();
        return;
    }
    if (canvas_) window::settleCanvasForSave(canvas_->controller());
    if (!stashCurrentSession()) return;
    const bool cropFlag = canvas_ && canvas_->controller().cropRect().has_value();
    if (sessionCache_.empty() && !cropFlag) {
        closeViewer();
        return;
    }
    std::map<QString, QString> files;
    for (const auto& e : imageStore_->images()) files[e.id] = e.path;
    std::vector<QString> order;
    for (const auto& [id, session] : sessionCache_)
        if (id != currentImageID_) order.push_back(id);
    if (currentImageID_ && (sessionCache_.count(*currentImageID_) || cropFlag)) order.push_back(*currentImageID_);

    imageStore_->setIsSaving(true);
    try {
        if (!onSave) throw SaveUnavailable();
        for (size_t i = 0; i < order.size(); ++i) {
            const QString& id = order[i];
            const bool copy = i + 1 == order.size();
            auto file = files.find(id);
            if (file == files.end()) throw ImageWriteError(ImageWriteError::Case::originalUnavailable);
            const fs::path path = file->second.toStdString();
            if (id == currentImageID_ && canvas_) {
                auto image = renderCanvas();
                // A render that yields nothing is a failed save and is reported as one.
                if (!image) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
                const EditableImageDocument document = canvas_->controller().makeEditableDocument(1.0, originalData_);
                onSave(*image, path, document, copy);
            } else if (auto s = sessionCache_.find(id); s != sessionCache_.end()) {
                saveStoredSession(path, s->second, copy);
            }
            sessionCache_.erase(id);
        }
    } catch (const std::exception& e) {
        if (window_) window_->setWindowModified(!sessionCache_.empty());
        imageStore_->setIsSaving(false);
        showSaveFailedAlert(QString::fromStdString(imageSaveErrorMessage(e)));
        return;
    }
    sessionCache_.clear();
    closeViewer();
    if (imageStore_) imageStore_->setIsSaving(false);
}

void ViewerController::saveImageAs() {
    // A recording shown as its still image is saved as a recording.
    if (auto entry = currentEntry(); entry && entry->hasRecordingSidecar()) return saveRecordingAs();
    if (!window_ || !canvas_) return;
    auto image = renderCanvas();
    if (!image) return;
    auto url = options_.dialogs->chooseSaveLocation(window_, proposedSaveAsName());
    if (url) writeImageToSavePanelURL(*url, *image, *options_.dialogs, window_);
}

void ViewerController::saveRecordingAs() {
    auto entry = currentEntry();
    if (!entry || !entry->hasRecordingSidecar()) return;
    // The export dialog and the exporter where the recording viewer is installed.
    if (options_.exportRecording) return options_.exportRecording(window_, *entry);
    if (onSaveRecording) onSaveRecording(*entry);
}

} // namespace quillora::editor
