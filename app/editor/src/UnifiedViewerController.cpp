#include "quillora/editor/UnifiedViewerController.h"
#include "WindowCommon.h"

#include <QMenuBar>

#include "quillora/editor/DocumentLoading.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/platform/RgbaImage.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace quillora::editor {

namespace fs = std::filesystem;
using canvas::KeyEvent;
using canvas::ModifierFlags;
namespace KeyCode = canvas::KeyCode;

namespace {

using window::lower;
using window::SaveUnavailable;
using window::toolForLetter;

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

// The 16:9 frame of at most 75 % of the screen's visible area, centred.
QRect defaultWindowFrame(QScreen* screen) {
    const QRect v = screen->availableGeometry();
    const double w = std::min(0.75 * v.height() * 16 / 9, 0.75 * v.width());
    const double h = w * 9 / 16;
    const int rw = int(std::lround(w)), rh = int(std::lround(h));
    return QRect(int(std::lround(v.center().x() - rw / 2.0)), int(std::lround(v.center().y() - rh / 2.0)), rw, rh);
}

} // namespace

// --- window classes ----------------------------------------------------------------------------

ViewerWindow::ViewerWindow() {
    setObjectName("viewerWindow");
    setMinimumSize(720, 420);
}

void ViewerWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (onMove) onMove();
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    // Closing runs the save flow, which closes the window when everything was written.
    event->ignore();
    if (onCloseRequest) onCloseRequest();
}

void ViewerWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (onResize) onResize();
}

NavigationArrowView::NavigationArrowView(Direction direction, std::function<void()> action, QWidget* parent)
    : QToolButton(parent), direction_(direction) {
    setObjectName(direction == Direction::left ? "navigatePrevious" : "navigateNext");
    setArrowType(direction == Direction::left ? Qt::LeftArrow : Qt::RightArrow);
    setAutoRaise(true);
    setFixedSize(36, 56);
    setFocusPolicy(Qt::NoFocus);
    setToolTip(direction == Direction::left ? "Previous (←)" : "Next (→)");
    QObject::connect(this, &QToolButton::clicked, this, [action] { action(); });
}

ViewerContainerView::ViewerContainerView(QWidget* content, QWidget* toolRow, QWidget* parent)
    : QWidget(parent), content_(content) {
    setObjectName("viewerContainer");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content, 1);
    layout->addWidget(toolRow, 0);
}

void ViewerContainerView::addNavigationArrows(std::function<void()> previous, std::function<void()> next) {
    left_ = new NavigationArrowView(NavigationArrowView::Direction::left, std::move(previous), this);
    right_ = new NavigationArrowView(NavigationArrowView::Direction::right, std::move(next), this);
    placeArrows();
}

void ViewerContainerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeArrows();
}

void ViewerContainerView::placeArrows() {
    if (!left_ || !right_) return;
    const QRect c = content_->geometry();
    left_->move(c.left() + 8, c.center().y() - left_->height() / 2);
    right_->move(c.right() - 8 - right_->width(), c.center().y() - right_->height() / 2);
    left_->raise();
    right_->raise();
}

// --- viewer ------------------------------------------------------------------------------------

ViewerController::ViewerController(EditorWindowOptions options) : options_(completedOptions(std::move(options))) {
    state_ = AnnotationState::make(false, options_.smartShapes, options_.objectSnapping, options_.defaults);
    qApp->installEventFilter(this);
}

ViewerController::~ViewerController() {
    *alive_ = false;
    QObject::disconnect(imagesConnection_);
    tearDownContent();
    delete window_.data();
}

QWindow* ViewerController::window() const { return window_ ? window_->windowHandle() : nullptr; }

void ViewerController::setConnectionState(std::shared_ptr<ipad::ConnectionState> state) {
    connectionState_ = std::move(state);
    if (window_ && toolbar_) installToolbar();
}

editorcontrols::ZoomBinding& ViewerController::makeZoomBinding() {
    if (!zoomBinding_) {
        std::weak_ptr<bool> alive = alive_;
        zoomBinding_ = std::make_unique<editorcontrols::ZoomBinding>([this, alive](const ZoomAction& action) {
            if (!alive.expired()) handleZoomAction(action);
        });
    }
    return *zoomBinding_;
}

EditableDocumentStore& ViewerController::documentStore() {
    const QString root = imageStore_ ? imageStore_->editableDocumentsRoot() : QString();
    if (root.isEmpty()) return EditableDocumentStore::shared();
    if (!documentStore_ || documentStoreRoot_ != root) {
        documentStore_ = std::make_unique<EditableDocumentStore>(
            fs::path(root.toStdString()), [](const Bytes& bytes, const fs::path& url) { writeOwnerOnlyFileAtomically(url, bytes); });
        documentStoreRoot_ = root;
    }
    return *documentStore_;
}

std::optional<library::ImageEntry> ViewerController::currentEntry() const {
    if (!imageStore_) return std::nullopt;
    const auto& images = imageStore_->images();
    if (currentIndex_ < 0 || currentIndex_ >= images.size()) return std::nullopt;
    return images[currentIndex_];
}

void ViewerController::open(const library::ImageEntry& entry, library::ImageStore& library, QScreen* screen) {
    if (!stashCurrentSession()) return;
    if (imageStore_ != &library) {
        QObject::disconnect(imagesConnection_);
        imageStore_ = &library;
        std::weak_ptr<bool> alive = alive_;
        imagesConnection_ = QObject::connect(&library, &library::ImageStore::imagesChanged, this, [this, alive] {
            if (!alive.expired()) imagesDidChange();
        });
    }
    const auto& images = library.images();
    int index = -1;
    for (int i = 0; i < images.size(); ++i)
        if (images[i].id == entry.id) {
            index = i;
            break;
        }
    if (index < 0) return;
    currentIndex_ = index;
    currentImageID_ = entry.id;
    makeWindow(screen);
    showEntry(currentIndex_);
    installToolbar();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

std::optional<QRect> ViewerController::storedWindowFrame() const {
    const auto value = options_.defaults->value(viewerFrameAutosaveName);
    if (!value || !value->is_array() || value->size() != 4) return std::nullopt;
    for (const auto& v : *value)
        if (!v.is_number_integer()) return std::nullopt;
    const QRect frame((*value)[0].get<int>(), (*value)[1].get<int>(), (*value)[2].get<int>(), (*value)[3].get<int>());
    if (frame.width() < 720 || frame.height() < 420) return std::nullopt;
    // A frame saved on a screen that is gone would open the window out of sight.
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(frame)) return frame;
    return std::nullopt;
}

void ViewerController::storeWindowFrame() {
    if (!window_ || !window_->isVisible() || window_->isFullScreen() || window_->isMinimized()) return;
    const QRect g = window_->geometry();
    options_.defaults->setValue(viewerFrameAutosaveName, nlohmann::json::array({g.x(), g.y(), g.width(), g.height()}));
}

void ViewerController::windowResized() {
    // A stored position means nothing at another window size: images are fitted anew.
    updateBrandTitleVisibility();
    viewportCache_.clear();
    storeWindowFrame();
}

void ViewerController::updateBrandTitleVisibility() {
    if (window_ && brandTitle_)
        brandTitle_->updateVisibility(window_->width(), connectionState_ && connectionState_->isIPadConnected());
}

ViewerWindow* ViewerController::makeWindow(QScreen* screen) {
    if (window_) {
        if (screen && window_->screen() != screen) window_->setGeometry(defaultWindowFrame(screen));
        return window_;
    }
    if (!screen) screen = QGuiApplication::primaryScreen();
    auto* w = new ViewerWindow();
    // The whole window is dark, its text light: the menu bar, the toolbar's title and page counter
    // and everything inside take their colours from here.
    window::applyDarkPalette(*w);
    w->setAutoFillBackground(true);
    if (options_.makeMenuBar)
        if (QMenuBar* bar = options_.makeMenuBar(w)) {
            window::applyDarkPalette(*bar);
            w->setMenuBar(bar);
        }
    if (screen) w->setGeometry(defaultWindowFrame(screen));
    if (auto frame = storedWindowFrame()) w->setGeometry(*frame);
    std::weak_ptr<bool> alive = alive_;
    w->onCloseRequest = [this, alive] {
        if (!alive.expired()) saveCurrentImage();
    };
    w->onResize = [this, alive] {
        if (!alive.expired()) windowResized();
    };
    w->onMove = [this, alive] {
        if (!alive.expired()) storeWindowFrame();
    };
    window_ = w;
    return w;
}

void ViewerController::installToolbar() {
    if (!imageStore_ || !window_) return;
    const auto entry = currentEntry();
    // The title carries the edited mark ("[*]") that Qt shows while the window is modified.
    window_->setWindowTitle((entry ? QFileInfo(entry->filename).completeBaseName() : QString()) + "[*]");
    if (!toolbar_) {
        toolbar_ = new QToolBar("ViewerToolbar", window_);
        toolbar_->setObjectName("ViewerToolbar");
        toolbar_->setMovable(false);
        toolbar_->setFloatable(false);
        toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
        QStyle* style = window_->style();
        std::weak_ptr<bool> alive = alive_;
        auto add = [&](const char* id, QStyle::StandardPixmap icon, const QString& label, const QString& tip,
                       std::function<void()> run) {
            auto* a = toolbar_->addAction(style->standardIcon(icon), label);
            a->setObjectName(id);
            a->setToolTip(tip);
            QObject::connect(a, &QAction::triggered, this, [alive, run] {
                if (!alive.expired()) run();
            });
            return a;
        };
        brandTitle_ = new BrandTitle();
        toolbar_->addWidget(brandTitle_);
        auto* spacer = new QWidget();
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        toolbar_->addWidget(spacer);
        add("copy", QStyle::SP_FileDialogContentsView, "Copy", "Copy to clipboard (Ctrl+C)", [this] { copyCurrent(); });
        add("download", QStyle::SP_DialogSaveButton, "Download", "Save to Downloads (Ctrl+Shift+S)",
            [this] { downloadCurrent(); });
        add("trash", QStyle::SP_TrashIcon, "Trash", "Move to Trash", [this] { trashCurrent(); });
        auto* ai = add("copyForAI", QStyle::SP_FileDialogInfoView, "Copy for AI",
                       "Copy a reference for AI consumers (paste into Corvel, Cursor, etc.)", [this] { copyCurrentForAI(); });
        ai->setIconText("Copy for AI");
        toolbar_->addSeparator();
        QWidget* zoom = options_.makeZoomControl ? options_.makeZoomControl(makeZoomBinding(), nullptr) : nullptr;
        if (!zoom) zoom = new QWidget();
        zoom->setObjectName("zoom");
        toolbar_->addWidget(zoom);
        add("undo", QStyle::SP_ArrowBack, "Undo", "Undo (Ctrl+Z)", [this] {
            if (canvas_) canvas_->undo();
        });
        add("redo", QStyle::SP_ArrowForward, "Redo", "Redo (Ctrl+Shift+Z)", [this] {
            if (canvas_) canvas_->redo();
        });
        add("previous", QStyle::SP_MediaSeekBackward, "Previous", "Previous (←)", [this] { showPrevious(); });
        pageCounter_ = new QLabel();
        pageCounter_->setObjectName("pageCounter");
        QPalette counterPalette = pageCounter_->palette();
        counterPalette.setColor(QPalette::WindowText, window::secondaryTextColor);
        pageCounter_->setPalette(counterPalette);
        pageCounter_->setAlignment(Qt::AlignCenter);
        pageCounter_->setFixedWidth(64);
        toolbar_->addWidget(pageCounter_);
        add("next", QStyle::SP_MediaSeekForward, "Next", "Next (→)", [this] { showNext(); });
        window_->addToolBar(Qt::TopToolBarArea, toolbar_);
        stateObserver_ = state_->objectWillChange.subscribe([this] {
            if (QAction* a = toolbarAction("undo")) a->setEnabled(state_->canUndo());
            if (QAction* a = toolbarAction("redo")) a->setEnabled(state_->canRedo());
        });
    }
    const bool connected = connectionState_ && connectionState_->isIPadConnected();
    QAction* send = toolbarAction("sendToIPad");
    if (connected && !send) {
        send = toolbar_->addAction(window_->style()->standardIcon(QStyle::SP_ArrowUp), "Send");
        send->setObjectName("sendToIPad");
        send->setToolTip("Send to iPad");
        std::weak_ptr<bool> alive = alive_;
        QObject::connect(send, &QAction::triggered, this, [this, alive] {
            if (!alive.expired()) sendToIPad();
        });
    } else if (!connected && send) {
        toolbar_->removeAction(send);
        send->deleteLater();
    }
    const int count = int(imageStore_->images().size());
    pageCounter_->setText(entry ? QString("%1 of %2").arg(currentIndex_ + 1).arg(count) : QString());
    if (QAction* a = toolbarAction("undo")) a->setEnabled(state_->canUndo());
    if (QAction* a = toolbarAction("redo")) a->setEnabled(state_->canRedo());
    if (QAction* a = toolbarAction("copyForAI")) a->setEnabled(canCopyCurrentForAI());
    refreshNavigationButtons();
    updateBrandTitleVisibility();
}

QAction* ViewerController::toolbarAction(const QString& identifier) const {
    if (!toolbar_) return nullptr;
    for (QAction* a : toolbar_->actions())
        if (a->objectName() == identifier) return a;
    return nullptr;
}

void ViewerController::refreshNavigationButtons() {
    const int count = imageStore_ ? int(imageStore_->images().size()) : 0;
    if (QAction* a = toolbarAction("previous")) a->setEnabled(currentIndex_ > 0);
    if (QAction* a = toolbarAction("next")) a->setEnabled(currentIndex_ + 1 < count);
}

void ViewerController::imagesDidChange() {
    if (!imageStore_ || !currentImageID_) return;
    const auto& images = imageStore_->images();
    for (int i = 0; i < images.size(); ++i)
        if (images[i].id == *currentImageID_) {
            currentIndex_ = i;
            break;
        }
    installToolbar();
}

void ViewerController::showEntry(int index) {
    if (!imageStore_ || index < 0 || index >= imageStore_->images().size()) return;
    const library::ImageEntry entry = imageStore_->images()[index];
    currentImageID_ = entry.id;
    tearDownContent();
    if (entry.hasRecordingSidecar() && options_.makeRecordingContent && window_) {
        if (auto recording = options_.makeRecordingContent(entry)) {
            recording_ = std::move(recording);
            recording_->onNavigatePrevious = [this] { showPrevious(); };
            recording_->onNavigateNext = [this] { showNext(); };
            window_->setCentralWidget(recording_->buildContent()); // deletes the previous content
            window_->setWindowModified(false);
            return;
        }
    }
    showImage(entry);
}

void ViewerController::showPrevious() {
    if (!imageStore_ || currentIndex_ - 1 < 0) return;
    if (!stashCurrentSession()) return;
    currentIndex_ -= 1;
    imageStore_->setSelectedImageID(imageStore_->images()[currentIndex_].id);
    showEntry(currentIndex_);
    installToolbar();
}

void ViewerController::showNext() {
    if (!imageStore_ || currentIndex_ + 1 >= imageStore_->images().size()) return;
    if (!stashCurrentSession()) return;
    currentIndex_ += 1;
    imageStore_->setSelectedImageID(imageStore_->images()[currentIndex_].id);
    showEntry(currentIndex_);
    installToolbar();
}

void ViewerController::tearDownContent() {
    // The recording's player stops with it; its content widget goes with the next content.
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
    QThreadPool::globalInstance()->start([store = documentStore(), entry, generation, alive, this]() mutable {
        std::optional<EditableImageDocument> document;
        bool failed = false;
        try {
            document = loadCheckedDocument(store, fs::path(entry.path.toStdString()));
        } catch (const std::exception&) {
            failed = true;
        }
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [this, alive, generation, entry, failed, document = std::move(document)]() mutable {
                // Dropped when the viewer went away or moved on to another image meanwhile.
                if (alive.expired() || generation != documentLoadGeneration_ || currentImageID_ != entry.id) return;
                if (failed) {
                    showSaveFailedAlert(documentUnreadableText);
                    return;
                }
                showImageWithDocument(entry, std::move(document));
            },
            Qt::QueuedConnection);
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

    if (state_->isWhiteboard() != whiteboard)
        state_ = AnnotationState::make(whiteboard, options_.smartShapes, options_.objectSnapping, options_.defaults);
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
        savedDocument_ = canvas->controller().makeEditableDocument(1.0, originalData_);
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
    window_->setCentralWidget(container); // deletes the previous content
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
    const QString id = entry.id;
    QTimer::singleShot(0, this, [this, alive, id] {
        if (!alive.expired() && currentImageID_ == id) applyStoredViewport(id);
    });
}

void ViewerController::applyStoredViewport(const QString& id) {
    if (!canvas_) return;
    zoomAnimator_.stop();
    auto it = viewportCache_.find(id);
    if (it == viewportCache_.end()) {
        fitToContent();
        return;
    }
    const double m = std::clamp(it->second.magnification, 0.25, 5.0);
    canvas_->setMagnification(m);
    fittedMagnification_ = it->second.fitted ? std::optional(m) : std::nullopt;
    canvas_->horizontalScrollBar()->setValue(it->second.scrollOrigin.x());
    canvas_->verticalScrollBar()->setValue(it->second.scrollOrigin.y());
    makeZoomBinding().setMagnification(m);
}

void ViewerController::fitToContent() {
    if (!canvas_) return;
    zoomAnimator_.stop();
    auto& c = canvas_->controller();
    Rect base = c.imageRect();
    if (c.cropRect() && !c.pendingCropRect() && c.state().currentToolType() != ToolType::crop)
        base = c.cropRect()->standardized();
    Rect r = base.isEmpty() ? Rect::null() : base;
    for (const auto& a : c.visibleAnnotations()) {
        if (as<SpotlightAnnotation>(a)) continue;
        Rect b = a->bounds().standardized();
        if (b.width() > 0 && b.height() > 0) r = r.united(b);
    }
    if (r.isNull() || r.isEmpty()) return;
    const QSize v = canvas_->viewport()->size();
    const Size padded{r.width() * 1.2, r.height() * 1.2};
    const double longer = std::max(r.width(), r.height()), shorter = std::min(r.width(), r.height());
    const bool longCapture = longer >= 4000 && 4 * shorter <= longer;
    double m = initialFitMagnification(c.imageRect().isEmpty(), longCapture, padded, Size{double(v.width()), double(v.height())});
    m = std::clamp(m, 0.25, 5.0);
    fittedMagnification_ = m;
    canvas_->setMagnification(m);
    const Point origin = zoomScrollOriginForRect(r, Size{double(v.width()), double(v.height())}, m, c.canvasSize(), 36);
    canvas_->horizontalScrollBar()->setValue(int(std::lround(origin.x * m)));
    canvas_->verticalScrollBar()->setValue(int(std::lround(origin.y * m)));
    makeZoomBinding().setMagnification(m);
}

void ViewerController::handleZoomAction(const ZoomAction& action) {
    if (std::holds_alternative<ZoomAction::Fit>(action.value)) {
        fitToContent();
        return;
    }
    if (!canvas_) return;
    const double m = std::clamp(std::get<ZoomAction::ToMagnification>(action.value).value, 0.25, 5.0);
    std::weak_ptr<bool> alive = alive_;
    zoomAnimator_.zoom(canvas_, m, [this, alive, m] {
        if (!alive.expired()) makeZoomBinding().setMagnification(m);
    });
}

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
    if (canvas_) {
        auto& c = canvas_->controller();
        c.settlePendingShape();
        c.commitTextEditing(0);
        if (c.pendingCropRect()) c.applyPendingCrop();
    }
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

bool ViewerController::canCopyCurrentForAI() const {
    auto entry = currentEntry();
    if (!recording_ || !entry || !entry->hasRecordingSidecar() || !options_.handOffBundleExists) return false;
    return options_.handOffBundleExists(QFileInfo(entry->filename).completeBaseName());
}

void ViewerController::copyCurrentForAI() {
    auto entry = currentEntry();
    if (recording_ && entry && entry->hasRecordingSidecar() && onCopyForAI) onCopyForAI(*entry);
}

void ViewerController::closeViewer() {
    tearDownContent();
    sessionCache_.clear();
    viewportCache_.clear();
    if (window_) {
        window_->setWindowModified(false);
        window_->hide();
        // The window is kept for the next open; the closed capture's canvas, picture and
        // highlighter are not (later: the close may come from inside the canvas's own key press).
        if (QWidget* content = window_->takeCentralWidget()) content->deleteLater();
    }
    if (options_.onWindowsChanged) options_.onWindowsChanged();
}

// --- hand-offs ---------------------------------------------------------------------------------

void ViewerController::copyCurrent() {
    if (recording_) recording_->endTrim(true);
    if (canvas_) {
        if (auto image = renderCanvas()) {
            // The tick on the toolbar's Copy item says the clipboard took it.
            if (onCopy && onCopy(*image) && toolbar_) editorcontrols::ToolbarCopyConfirmation::show("copy", toolbar_);
            return;
        }
        // The unedited file is not a copy of what the user sees when there are edits.
        if (currentHasUnsavedEdits()) {
            options_.dialogs->alert(window_, {"Could not copy image",
                                              "The edited image could not be prepared. Your edits are still open.",
                                              {"OK"}, std::nullopt, AlertRequest::Style::warning});
            return;
        }
    }
    if (auto entry = currentEntry(); entry && imageStore_) imageStore_->copyEntry(*entry);
}

void ViewerController::downloadCurrent() {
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
            options_.dialogs->alert(window_, {"Could not send image",
                                              "The edited image could not be prepared. Your edits are still open.",
                                              {"OK"}, std::nullopt, AlertRequest::Style::warning});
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

// --- keys --------------------------------------------------------------------------------------

bool ViewerController::shouldSuppressArrowNavigation() const {
    if (!canvas_) return false;
    const auto& c = canvas_->controller();
    return c.textEditor().has_value() || c.selectedAnnotation() != nullptr || c.justDrawnAnnotation() != nullptr ||
           c.pendingCropRect().has_value();
}

bool ViewerController::handleRecordingKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text) {
    const Qt::KeyboardModifiers mods = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    QWidget* focus = QApplication::focusWidget();
    const bool typing = focus && (focus->inherits("QLineEdit") || (focus->inherits("QTextEdit") && !focus->property("readOnly").toBool()));
    if (qtKey == Qt::Key_Space && mods == Qt::NoModifier && !typing) {
        recording_->togglePlayback();
        return true;
    }
    if (qtKey == Qt::Key_Backslash && mods == Qt::ControlModifier) {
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
    QKeyEvent event(QEvent::KeyPress, qtKey, modifiers, text);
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
        const bool precise = !wheel->pixelDelta().isNull();
        const double dy = precise ? wheel->pixelDelta().y() : wheel->angleDelta().y() / 8.0;
        if (dy == 0) return true;
        const double factor = std::exp(dy * (precise ? 0.01 : 0.04));
        const double now = canvas_->magnification();
        const double next = std::clamp(now * factor, canvas_->minimumMagnification(), canvas_->maximumMagnification());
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
    return handleKeyDown(key->key(), key->modifiers(), key->text(), key->nativeScanCode());
}

bool ViewerController::handleKeyDown(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                     quint32 nativeScanCode) {
    if (!window_) return false;
    if (recording_) return handleRecordingKey(qtKey, modifiers, text);
    const KeyEvent e = canvas::translateKey(qtKey, modifiers, text);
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
        if (chars == "s" || chars == "w") {
            c->commitTextEditing(0);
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
            c->beginTextEditing(note, note->bubbleOrigin, note->bubbleOrigin);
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
            if (auto tool = toolForLetter(chars[0]);
                tool && !(state_->isWhiteboard() && (*tool == ToolType::blur || *tool == ToolType::spotlight ||
                                                     *tool == ToolType::crop))) {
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
