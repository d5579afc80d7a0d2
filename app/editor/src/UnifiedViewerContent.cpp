// Showing a capture in the unified viewer: its stored document read and checked (on the thread
// pool when it is large), the picture decoded at the size it is shown at, the canvas and tool row
// built, and the image's edit session restored.
#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include "quillora/editor/DocumentLoading.h"

#include <QFile>
#include <QTimer>

namespace quillora::editor {

namespace fs = std::filesystem;

void ViewerController::tearDownContent() {
    // The recording's player stops with it; its content widget goes with the next content. That
    // widget draws from the player's state, so it is hidden first: nothing may paint it (a repaint,
    // or the picture a page change fades from) once the player is gone.
    if (recording_ && window_ && window_->centralWidget()) window_->centralWidget()->hide();
    recording_.reset();
    zoomAnimator_.stop();
    if (canvas_) stopTextReading(canvas_->controller());
    canvas_ = nullptr;
    background_ = QImage();
    sourcePixelSize_ = QSize();
    originalData_.reset();
    savedDocument_.reset();
}

namespace {
constexpr const char* documentUnreadableText =
    "The editable version could not be opened. Your saved image has not been changed.";
} // namespace

void ViewerController::showUnreadable() {
    auto* placeholder = new QLabel("This image could not be opened.");
    placeholder->setObjectName("unreadableImage");
    placeholder->setAlignment(Qt::AlignCenter);
    window_->setCentralWidget(placeholder); // deletes the previous content
    window_->setWindowModified(false);
}

void ViewerController::showImage(const library::ImageEntry& entry) {
    if (!window_) return;
    const fs::path file = entry.path.toStdString();
    ++documentLoadGeneration_; // a load still running for an earlier image is dropped
    if (documentLoadIsHeavy(documentStore(), file)) {
        loadDocumentInBackground(entry);
        return;
    }
    std::optional<EditableImageDocument> document;
    try {
        document = loadCheckedDocument(documentStore(), file);
    } catch (const std::exception&) {
        showSaveFailedAlert(documentUnreadableText);
        return;
    }
    showImageWithDocument(entry, std::move(document));
}

void ViewerController::loadDocumentInBackground(const library::ImageEntry& entry) {
    const std::uint64_t generation = documentLoadGeneration_;
    // Until the document is read the window shows nothing to edit: the previous image's canvas
    // is gone already, and an edit made meanwhile would belong to no image.
    auto* waiting = new QWidget();
    window::applyDarkPalette(*waiting);
    waiting->setAutoFillBackground(true);
    window_->setCentralWidget(waiting);
    std::weak_ptr<bool> alive = alive_;
    // The task gets its own copy of the store (a folder and two writers) and the path: it
    // touches nothing of the viewer.
    window::readOffGuiThread(
        [store = documentStore(), file = fs::path(entry.path.toStdString())] { return loadCheckedDocument(store, file); },
        [this, alive, generation, entry](auto document) {
            // Dropped when the viewer went away or moved on to another image meanwhile.
            if (alive.expired() || generation != documentLoadGeneration_ || currentImageID_ != entry.id) return;
            if (!document) {
                showSaveFailedAlert(documentUnreadableText);
                return;
            }
            showImageWithDocument(entry, std::move(*document));
        });
}

void ViewerController::showImageWithDocument(const library::ImageEntry& entry,
                                             std::optional<EditableImageDocument> document) {
    if (!window_) return;
    const fs::path file = entry.path.toStdString();
    std::optional<Bytes> original;
    if (document && document->originalImageData) original = document->originalImageData;
    // Large captures are decoded at the size they are shown at; their full pixels are read again
    // only when a save renders them.
    std::optional<DecodedCapture> decoded;
    if (original) decoded = decodeCaptureForDisplay(*original);
    if (!decoded) {
        QFile f(entry.path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            Bytes fileBytes(bytes.begin(), bytes.end());
            decoded = decodeCaptureForDisplay(fileBytes);
            if (!document) original = std::move(fileBytes);
        }
    }
    const bool whiteboard = document && !document->originalImageData;
    if (!decoded && !whiteboard) {
        // Nothing of the previous capture may stay on screen to be edited in this one's name.
        showUnreadable();
        return;
    }
    const QImage image = decoded ? decoded->display : QImage();
    const QSize pixels = decoded ? decoded->pixels : QSize();

    if (state_->isWhiteboard() != whiteboard) {
        state_ = makeWindowState(options_, whiteboard);
    }
    if (whiteboard && (state_->currentToolType() == ToolType::blur || state_->currentToolType() == ToolType::spotlight ||
                       state_->currentToolType() == ToolType::crop))
        state_->selectTool(ToolType::select);
    state_->set(state_->selectedAnnotationID, std::optional<Uuid>{});
    state_->set(state_->hasSelection, false);
    state_->set(state_->previewDetailLimited, false);
    state_->set(state_->imageDetailError, std::optional<std::string>{});
    state_->set(state_->canUndo, false);
    state_->set(state_->canRedo, false);

    auto* canvas = new canvas::AnnotationCanvasWidget(
        state_, nullptr, !whiteboard && options_.makeHighlightDetector ? options_.makeHighlightDetector() : nullptr);
    if (whiteboard) {
        canvas->setImage(nullptr, document->canvasSize);
    } else {
        showCaptureOnCanvas(*canvas, pixels, image);
        // Beyond the image the canvas shows the viewer's background; a document brings its own.
        canvas->controller().canvasColor = viewerCanvasColor;
        // A reduced preview gets sharper detail from the document's bytes or the file.
        auto& detail = canvas->imageDetail();
        if (document) detail.originalImageData = document->originalImageData;
        else detail.sourceImageURL = file;
        detail.sourcePixelSize = Size{double(pixels.width()), double(pixels.height())};
    }
    if (document) canvas->controller().restore(*document);
    background_ = whiteboard ? QImage() : decoded->full;
    sourcePixelSize_ = pixels;
    originalData_ = original;
    try {
        savedDocument_ = canvas->controller().makeEditableDocument(
            window::pagePixelScale(canvas->controller(), !whiteboard, window_.data()), originalData_);
    } catch (const std::exception&) {
        savedDocument_.reset();
    }
    if (auto it = sessionCache_.find(entry.id); it != sessionCache_.end()) {
        const ImageEditState& session = it->second;
        canvas->controller().restore(session.document);
        restoreUndoHistory(canvas->controller(), session.undoStack, session.redoStack, session.cropUndo,
                           session.cropRedo);
    }
    canvas_ = canvas;

    QWidget* toolRow = options_.makeToolRow ? options_.makeToolRow(state_, nullptr) : nullptr;
    if (!toolRow) {
        toolRow = new QWidget();
        toolRow->setFixedHeight(0);
    }
    auto* container = new ViewerContainerView(canvas, toolRow);
    std::weak_ptr<bool> alive = alive_;
    container->addNavigationArrows(
        [this, alive] {
            if (!alive.expired()) showPrevious();
        },
        [this, alive] {
            if (!alive.expired()) showNext();
        });
    const QPixmap previous = takeFadePicture();
    window_->setCentralWidget(container); // deletes the previous content
    fadeInNewContent(previous);
    installDrawingTools(*canvas);
    canvas->onApplyCrop = [this, alive] {
        if (!alive.expired()) fitToContent();
    };
    canvas->onShowWholeImage = [this, alive] {
        if (!alive.expired()) fitToContent();
    };
    canvas->onTouchMagnificationChanged = [this, alive](double m) {
        if (alive.expired()) return;
        fittedMagnification_.reset();
        makeZoomBinding().setMagnification(m);
    };
    canvas->setFocus(Qt::OtherFocusReason);
    window_->setWindowModified(sessionCache_.count(entry.id) > 0);
    updateZoomHostVisibility();
    const QString id = entry.id;
    QTimer::singleShot(0, this, [this, alive, id] {
        if (!alive.expired() && currentImageID_ == id) applyStoredViewport(id);
    });
}

} // namespace quillora::editor
