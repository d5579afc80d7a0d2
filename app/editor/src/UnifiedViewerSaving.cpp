// The unified viewer's edit sessions and save flow: an image's edits are kept as a session when the
// user pages on, and saving renders and writes every edited image, the shown one last.
#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/SaveRender.h"

#include <QScrollBar>

#include <cmath>

namespace quillora::editor {

namespace fs = std::filesystem;
using window::SaveUnavailable;

// --- sessions ----------------------------------------------------------------------------------

bool ViewerController::stashCurrentSession() {
    if (!canvas_ || !currentImageID_) return true;
    const double m = canvas_->magnification();
    const bool fitted = fittedMagnification_ && std::abs(m - *fittedMagnification_) < 0.0005;
    viewportCache_[*currentImageID_] =
        StoredViewport{m, QPoint(canvas_->horizontalScrollBar()->value(), canvas_->verticalScrollBar()->value()), fitted};
    EditableImageDocument document;
    try {
        document = canvas_->controller().makeEditableDocument(pagePixelScale(), originalData_);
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
        return !savedDocument_ || !(canvas_->controller().makeEditableDocument(pagePixelScale(), originalData_) == *savedDocument_);
    } catch (const std::exception&) {
        return true;
    }
}

bool ViewerController::hasUnsavedEdits() const {
    // Edits on their way to disk are not saved yet.
    if (saveInFlight_) return true;
    if (!window_ || !window_->isVisible()) return false;
    if (!sessionCache_.empty()) return true;
    if (canvas_ && currentHasUnsavedEdits()) return true;
    return window_->isWindowModified();
}

// --- saving ------------------------------------------------------------------------------------

double ViewerController::pagePixelScale() const {
    const bool hasImage = !(state_ && state_->isWhiteboard());
    return canvas_ ? window::pagePixelScale(canvas_->controller(), hasImage, window_.data()) : 1.0;
}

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
        const auto entry = currentEntry();
        full = readFullOriginal(originalData_, entry ? std::optional<fs::path>(entry->path.toStdString()) : std::nullopt);
        if (full.isNull()) {
            showSaveFailedAlert("The original image is unavailable. Restore it and try again. Your edits are still open.");
            return std::nullopt;
        }
    }
    const double scale = !full.isNull() && r.width() > 0 ? full.width() / r.width() : pagePixelScale();
    return renderFlattenedImage(c, full, scale, toQColor(c.canvasColor));
}

// --- the save thread ------------------------------------------------------------------------------

// One image of a save: everything its render and write need, copied on the GUI thread, so the save
// thread reads no canvas, window or widget.
struct ViewerController::SaveJob {
    struct RenderedNothing {};
    struct Item {
        QString id;
        std::optional<fs::path> file; // none: the capture left the library's list
        SaveRender render;
        bool shown = false; // the image on screen when the save began
        bool copy = false;
        QImage rendered;
    };
    std::vector<Item> items;
    std::function<void(const QImage&, const fs::path&, const EditableImageDocument&, bool)> write;
    // Put back on a failure: the sessions and viewports of the images not written, and the image
    // the window showed.
    std::map<QString, ImageEditState> sessions;
    std::map<QString, StoredViewport> viewports;
    std::optional<QString> shownID;
    QPointer<QScreen> screen;
    // Filled by the save thread, read on the GUI thread once it handed the job back.
    size_t written = 0;
    std::exception_ptr failure;

    void run() {
        for (auto& item : items) {
            try {
                if (!item.file) throw ImageWriteError(ImageWriteError::Case::originalUnavailable);
                item.rendered = render(item);
                write(item.rendered, *item.file, item.render.document, item.copy);
            } catch (...) {
                failure = std::current_exception();
                return;
            }
            ++written;
        }
    }

    // The shown image's failures keep their own words; an image paged away from fails as unsaved.
    static QImage render(Item& item) {
        std::optional<QImage> image;
        try {
            image = renderSaved(item.render);
        } catch (const OriginalUnavailable&) {
            if (item.shown) throw;
            throw SaveUnavailable();
        }
        // The shown image rendering to nothing ends the save without a further message; an image
        // paged away from fails as unsaved.
        if (!image) {
            if (item.shown) throw RenderedNothing();
            throw SaveUnavailable();
        }
        return *image;
    }
};

void ViewerController::saveCurrentImage() {
    // A second Save or a close while a save is under way: that save ends with the window closed.
    if (saveInFlight_) return;
    if (!imageStore_) {
        if (recording_) recording_->endTrim(true);
        closeViewer();
        return;
    }
    // A recording is saved by the shell (rendered with its edits, copied, announced) with the
    // trim being edited committed first; the window does not wait for it.
    if (recording_) {
        recording_->endTrim(true);
        if (auto entry = currentEntry(); entry && entry->hasRecordingSidecar() && onSaveRecording) onSaveRecording(*entry);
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
    if (!onSave) {
        showSaveFailedAlert(QString::fromStdString(imageSaveErrorMessage(SaveUnavailable())));
        return;
    }
    std::map<QString, QString> files;
    for (const auto& e : imageStore_->images()) files[e.id] = e.path;
    std::vector<QString> order;
    for (const auto& [id, session] : sessionCache_)
        if (id != currentImageID_) order.push_back(id);
    if (currentImageID_ && (sessionCache_.count(*currentImageID_) || cropFlag)) order.push_back(*currentImageID_);

    // What the renders need is copied here, cheaply (the pixels are shared, not copied); the
    // renders, the encodes and the writes happen on the save thread.
    auto job = std::make_shared<SaveJob>();
    job->write = onSave;
    for (size_t i = 0; i < order.size(); ++i) {
        const QString& id = order[i];
        SaveJob::Item item;
        item.id = id;
        item.copy = i + 1 == order.size();
        if (auto file = files.find(id); file != files.end()) item.file = fs::path(file->second.toStdString());
        const auto session = sessionCache_.find(id);
        SaveRender& render = item.render;
        if (id == currentImageID_ && canvas_) {
            item.shown = true;
            render.document = session != sessionCache_.end()
                                  ? session->second.document
                                  : canvas_->controller().makeEditableDocument(pagePixelScale(), originalData_);
            render.original = background_;
            render.needsOriginal = !background_.isNull() || sourcePixelSize_.isValid();
            render.originalFile = item.file;
        } else if (session != sessionCache_.end()) {
            render.document = session->second.document;
            render.needsOriginal = render.document.originalImageData.has_value();
        }
        render.whiteboard = !render.needsOriginal;
        job->items.push_back(std::move(item));
    }
    job->sessions = sessionCache_;
    job->viewports = viewportCache_;
    job->shownID = currentImageID_;
    job->screen = window_ && window_->windowHandle() ? window_->windowHandle()->screen() : nullptr;

    imageStore_->setIsSaving(true);
    saveInFlight_ = true;
    // The window stays up until the writes are done (it closes on success; a failure leaves it as it
    // is, with the edits); meanwhile it takes no edits, so nothing changes under the save.
    setSavingLook(true);
    saveThread_.start(this, alive_, [job] { job->run(); }, [this, job] { saveLanded(job); });
}

void ViewerController::whenSaveLands(std::function<void(bool saved)> done) {
    if (!saveInFlight_) return done(!hasUnsavedEdits());
    whenSaveLands_.push_back(std::move(done));
}

void ViewerController::setSavingLook(bool saving) {
    if (!window_) return;
    window_->setEnabled(!saving);
    if (saving) window_->setCursor(Qt::BusyCursor);
    else window_->unsetCursor();
}

void ViewerController::saveLanded(const std::shared_ptr<SaveJob>& job) {
    saveInFlight_ = false;
    setSavingLook(false);
    for (size_t i = 0; i < job->written; ++i) {
        const SaveJob::Item& item = job->items[i];
        sessionCache_.erase(item.id);
        if (onSaved) onSaved(item.rendered, *item.file, item.render.document, item.copy);
    }
    auto waiting = std::exchange(whenSaveLands_, {});
    if (!job->failure) {
        sessionCache_.clear();
        if (window_ && window_->isVisible()) closeViewer();
        if (imageStore_) imageStore_->setIsSaving(false);
        if (auto next = std::exchange(openAfterSave_, std::nullopt); next && next->library)
            open(next->entry, *next->library, next->screen);
        for (auto& done : waiting) done(true);
        return;
    }
    // The failing image and every one after it stay stored, and the window stays on the image it
    // shows, with the reason: nothing of the edits is lost.
    std::optional<QString> informative;
    try {
        std::rethrow_exception(job->failure);
    } catch (const SaveJob::RenderedNothing&) {
        // Nothing to say: an unreadable original was told when the render found it.
    } catch (const OriginalUnavailable&) {
        informative = "The original image is unavailable. Restore it and try again. Your edits are still open.";
    } catch (const std::exception& e) {
        informative = QString::fromStdString(imageSaveErrorMessage(e));
    }
    openAfterSave_.reset();
    if (imageStore_) imageStore_->setIsSaving(false);
    if (!window_ || !window_->isVisible()) {
        // The window went meanwhile (the shell closed it): it comes back on the image it showed,
        // with every session not written.
        for (size_t i = job->written; i < job->items.size(); ++i)
            if (auto s = job->sessions.find(job->items[i].id); s != job->sessions.end())
                sessionCache_.insert_or_assign(s->first, std::move(s->second));
        for (auto& [id, viewport] : job->viewports) viewportCache_.try_emplace(id, viewport);
        if (imageStore_ && job->shownID)
            for (const auto& entry : imageStore_->images())
                if (entry.id == *job->shownID) {
                    open(entry, *imageStore_, job->screen);
                    break;
                }
    } else if (canvas_) {
        canvas_->setFocus(Qt::OtherFocusReason);
    }
    if (window_) window_->setWindowModified(!sessionCache_.empty());
    if (informative) showSaveFailedAlert(*informative);
    for (auto& done : waiting) done(false);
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
