// The unified viewer's core: opening a capture of the library, paging through the others, the
// viewport of the shown capture and closing. The window and its toolbar, showing a capture, the
// edit sessions and saving, the hand-offs and the keys live in the UnifiedViewer*.cpp files beside
// this one.
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editor/SaveRender.h"
#include "WindowCommon.h"

#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/RegionAnnotations.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillora::editor {

namespace fs = std::filesystem;

ViewerController::ViewerController(EditorWindowOptions options) : options_(completedOptions(std::move(options))) {
    state_ = makeWindowState(options_, false);
    qApp->installEventFilter(this);
}

ViewerController::~ViewerController() {
    // A save in hand is finished before anything it was copied from goes (at quit, its last write).
    saveThread_.join();
    frameThread_.join();
    *alive_ = false;
    QObject::disconnect(imagesConnection_);
    tearDownContent();
    delete window_.data();
}

QWindow* ViewerController::window() const { return window_ ? window_->windowHandle() : nullptr; }

void ViewerController::setConnectionState(std::shared_ptr<ipad::ConnectionState> state) {
    connectionState_ = std::move(state);
    subscribeToConnection();
    if (window_ && toolbar_) installToolbar();
}

void ViewerController::subscribeToConnection() {
    connectionObserver_ = {};
    lastIPadConnected_ = connectionState_ && connectionState_->isIPadConnected();
    if (!connectionState_) return;
    std::weak_ptr<bool> alive = alive_;
    connectionObserver_ = connectionState_->changed.connect([this, alive] {
        if (alive.expired() || !connectionState_) return;
        const bool connected = connectionState_->isIPadConnected();
        if (connected == lastIPadConnected_) return; // another field of the state changed
        lastIPadConnected_ = connected;
        // The toolbar changes on the next turn, never inside the state's own notification.
        QMetaObject::invokeMethod(
            this, [this, alive] {
                if (!alive.expired()) updateSendToIPadItem();
            },
            Qt::QueuedConnection);
    });
}

void ViewerController::pauseForSleep() {
    if (!observesSleep_ || !recording_ || !recording_->isPlaying()) return;
    wasPlaying_ = true;
    recording_->pause();
}

void ViewerController::noteWake() {
    // Playback is not resumed: the user comes back to a paused recording.
}

editorcontrols::ZoomBinding& ViewerController::makeZoomBinding() {
    if (!zoomBinding_) {
        zoomBinding_ = window::makeZoomBinding(
            alive_, [this](const ZoomAction& action) { handleZoomAction(action); }, [this] { return fitWouldMove(); },
            [this] {
                if (onCommandsChanged) onCommandsChanged();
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
    // While a save is under way the window opens once it lands, and shows what was written (the
    // last open asked for wins; a failed save reopens its own image instead).
    if (saveInFlight_) {
        openAfterSave_ = DeferredOpen{entry, &library, screen};
        return;
    }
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
    subscribeToConnection();
    showEntry(currentIndex_);
    installToolbar();
    window::orderFront(*window_);
    // The app's window presence (taskbar entry, activation) follows the window now shown.
    if (options_.onWindowsChanged) options_.onWindowsChanged();
    observesSleep_ = true;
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
    // The picture the next content fades in over is taken while what shows is still whole.
    fadeFrom_ = grabContentForFade();
    tearDownContent();
    if (entry.hasRecordingSidecar() && options_.makeRecordingContent && window_) {
        if (auto recording = options_.makeRecordingContent(entry)) {
            const QPixmap previous = takeFadePicture();
            // A movie plays on black; a capture on the viewer's dark grey.
            setWindowBackground(Qt::black);
            recording_ = std::move(recording);
            std::weak_ptr<bool> alive = alive_;
            recording_->onNavigatePrevious = [this, alive] {
                if (!alive.expired()) showPrevious();
            };
            recording_->onNavigateNext = [this, alive] {
                if (!alive.expired()) showNext();
            };
            recording_->onUndoStateChanged = [this] { refreshHistoryButtons(); };
            // The recording's own content, with the previous/next plates at its edges.
            window_->setCentralWidget(wrapWithNavigationArrows(recording_->buildContent())); // deletes the previous content
            window_->setWindowModified(false);
            fadeInNewContent(previous);
            updateZoomHostVisibility();
            return;
        }
    }
    setWindowBackground(toQColor(viewerCanvasColor));
    showImage(entry);
}

void ViewerController::setWindowBackground(const QColor& colour) {
    if (!window_) return;
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, colour);
    window_->setPalette(palette);
}

QWidget* ViewerController::wrapWithNavigationArrows(QWidget* content) {
    auto* noToolRow = new QWidget();
    noToolRow->setFixedHeight(0);
    auto* container = new ViewerContainerView(content, noToolRow);
    std::weak_ptr<bool> alive = alive_;
    container->addNavigationArrows(
        [this, alive] {
            if (!alive.expired()) showPrevious();
        },
        [this, alive] {
            if (!alive.expired()) showNext();
        });
    return container;
}

QPixmap ViewerController::grabContentForFade() const {
    if (!window_ || !window_->isVisible() || (reduceMotion_ && reduceMotion_())) return {};
    QWidget* content = window_->centralWidget();
    return content && content->isVisible() ? content->grab() : QPixmap();
}

QPixmap ViewerController::takeFadePicture() {
    if (!fadeFrom_.isNull()) return std::exchange(fadeFrom_, QPixmap());
    return grabContentForFade();
}

void ViewerController::fadeInNewContent(const QPixmap& previous) {
    if (previous.isNull() || !window_ || !window_->centralWidget()) return;
    // What was shown lies over the new content and fades away: a cross-fade of 0.15 s.
    QWidget* content = window_->centralWidget();
    auto* veil = new QLabel(content);
    veil->setObjectName("navigateFade");
    veil->setAttribute(Qt::WA_TransparentForMouseEvents);
    veil->setPixmap(previous);
    veil->setGeometry(QRect(QPoint(0, 0), previous.deviceIndependentSize().toSize()));
    auto* effect = new QGraphicsOpacityEffect(veil);
    veil->setGraphicsEffect(effect);
    veil->show();
    veil->raise();
    auto* fade = new QPropertyAnimation(effect, "opacity", veil);
    fade->setDuration(navigateFadeMilliseconds);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QObject::connect(fade, &QPropertyAnimation::finished, veil, &QObject::deleteLater);
    fade->start();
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

void ViewerController::syncZoomLimits() {
    if (!canvas_) return;
    canvas_->updateMagnificationLimits();
    // The zoom control offers exactly the range the canvas takes: a capture that only fits below
    // 25 % can still be zoomed out to where it is shown whole.
    auto& binding = makeZoomBinding();
    binding.setMinMagnification(canvas_->minimumMagnification());
    binding.setMaxMagnification(canvas_->maximumMagnification());
}

double ViewerController::clampToCanvasLimits(double m) const {
    if (!canvas_) return std::clamp(m, 0.25, 5.0);
    const double low = canvas_->minimumMagnification(), high = canvas_->maximumMagnification();
    return std::clamp(m, std::min(low, high), high);
}

void ViewerController::applyStoredViewport(const QString& id) {
    if (!canvas_) return;
    zoomAnimator_.stop();
    syncZoomLimits();
    auto it = viewportCache_.find(id);
    if (it == viewportCache_.end()) {
        fitToContent();
        return;
    }
    const double m = clampToCanvasLimits(it->second.magnification);
    canvas_->setMagnification(m);
    fittedMagnification_ = it->second.fitted ? std::optional(m) : std::nullopt;
    canvas_->horizontalScrollBar()->setValue(it->second.scrollOrigin.x());
    canvas_->verticalScrollBar()->setValue(it->second.scrollOrigin.y());
    makeZoomBinding().setMagnification(m);
}

std::optional<window::ZoomPlace> ViewerController::contentFitPlace() const {
    if (!canvas_) return std::nullopt;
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
    if (r.isNull() || r.isEmpty()) return std::nullopt;
    const QSize v = canvas_->viewport()->size();
    const Size padded{r.width() * 1.2, r.height() * 1.2};
    double m = initialFitMagnification(c.imageRect().isEmpty(), window::isLongCapture(r.width(), r.height()), padded,
                                       Size{double(v.width()), double(v.height())});
    m = clampToCanvasLimits(m);
    const Point origin = zoomScrollOriginForRect(r, Size{double(v.width()), double(v.height())}, m, c.canvasSize(), 36);
    return window::ZoomPlace{m, origin.x * m, origin.y * m};
}

bool ViewerController::fitWouldMove() const {
    if (!canvas_) return false;
    if (zoomAnimator_.running()) return true; // the fit stops the zoom where it is
    const auto place = contentFitPlace();
    return place && window::placeWouldMove(*canvas_, *place);
}

void ViewerController::fitToContent() {
    if (!canvas_) return;
    zoomAnimator_.stop();
    // The limits follow the content and the window before the fit is chosen within them.
    syncZoomLimits();
    const auto place = contentFitPlace();
    if (!place) return;
    fittedMagnification_ = place->magnification;
    canvas_->setMagnification(place->magnification);
    canvas_->horizontalScrollBar()->setValue(int(std::lround(place->x)));
    canvas_->verticalScrollBar()->setValue(int(std::lround(place->y)));
    makeZoomBinding().setMagnification(place->magnification);
}

void ViewerController::handleZoomAction(const ZoomAction& action) {
    if (std::holds_alternative<ZoomAction::Fit>(action.value)) {
        fitToContent();
        return;
    }
    if (!canvas_) return;
    const double m = clampToCanvasLimits(std::get<ZoomAction::ToMagnification>(action.value).value);
    std::weak_ptr<bool> alive = alive_;
    zoomAnimator_.zoom(canvas_, m, [this, alive, m] {
        if (!alive.expired()) makeZoomBinding().setMagnification(m);
    });
}

void ViewerController::closeViewer() {
    observesSleep_ = false;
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

} // namespace quillora::editor
