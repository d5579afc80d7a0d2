#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/ViewerDisplay.h"
#include "quillora/editor/CanvasEditCommands.h"
#include "quillora/editorcontrols/ScreenColorSampler.h"
#include "WindowCommon.h"

#include <QMenuBar>

#include "quillora/editor/CapturePhase.h"
#include "quillora/editor/DocumentLoading.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/editor/SaveRender.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/platform/RgbaImage.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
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

using window::isLongCapture;
using window::lower;
using window::SaveUnavailable;
using window::toolForLetter;
const QColor& editorBackgroundColor = window::backgroundColor;

QScreen* screenUnderMouse() {
    if (QScreen* s = QGuiApplication::screenAt(QCursor::pos())) return s;
    return QGuiApplication::primaryScreen();
}

} // namespace

bool anyEditorWindowShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<EditorWindow*>(w) && (w->isVisible() || w->isMinimized())) return true;
    return false;
}

AnnotationWindow::AnnotationWindow(QWidget* parent) : QMainWindow(parent) {}

void AnnotationWindow::closeEvent(QCloseEvent* event) {
    // The controller closes the window itself once nothing unsaved would be lost.
    event->ignore();
    if (onCloseRequest) onCloseRequest();
}

AnnotationContainerView::AnnotationContainerView(QWidget* canvas, QWidget* toolRow, QWidget* parent)
    : QWidget(parent), canvas_(canvas), toolRow_(toolRow) {
    setObjectName("annotationContainer");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(canvas_, 1);
    layout->addWidget(toolRow_, 0);
}

EditorWindowOptions completedOptions(EditorWindowOptions o) {
    if (!o.dialogs) o.dialogs = std::make_shared<QtEditorDialogs>();
    if (!o.defaults) o.defaults = std::make_shared<MemoryDefaultsStore>();
    if (!o.smartShapes) o.smartShapes = std::make_shared<SmartShapePreferences>(true);
    if (!o.objectSnapping) o.objectSnapping = std::make_shared<ObjectSnapPreferences>(true);
    if (!o.makeToolRow)
        o.makeToolRow = [](std::shared_ptr<AnnotationState> state, QWidget* parent) -> QWidget* {
            // Touch-sized controls follow the screen the window is on.
            return new editorcontrols::AnnotationToolbar(std::move(state), std::nullopt, parent);
        };
    if (!o.makeZoomControl)
        o.makeZoomControl = [](editorcontrols::ZoomBinding& binding, QWidget*) -> QWidget* {
            return editorcontrols::ZoomControlPill::makeToolbarItem("zoom", &binding);
        };
    if (!o.loadDocument)
        o.loadDocument = [](const fs::path& image) { return EditableDocumentStore::shared().load(image); };
    if (!o.documentLoadIsHeavy)
        o.documentLoadIsHeavy = [](const fs::path& image) {
            return documentLoadIsHeavy(EditableDocumentStore::shared(), image);
        };
    return o;
}

std::shared_ptr<AnnotationState> makeWindowState(const EditorWindowOptions& options, bool whiteboard) {
    auto state = AnnotationState::make(whiteboard, options.smartShapes, options.objectSnapping, options.defaults);
    state->screenColorSampler = editorcontrols::pickScreenColor;
    return state;
}

EditorWindowController::EditorWindowController(EditorWindowOptions options)
    : options_(completedOptions(std::move(options))),
      zoomAnimator_(std::make_unique<ZoomAnimator>([reduce = options_.reduceMotion] { return reduce && reduce(); })) {
    qApp->installEventFilter(this);
}

EditorWindowController::~EditorWindowController() {
    // A save in hand is finished before anything it was copied from goes (at quit, its write).
    saveThread_.join();
    *alive_ = false;
    tearDown();
}

QWindow* EditorWindowController::window() const {
    QWidget* w = windowWidget();
    return w ? w->windowHandle() : nullptr;
}

QWidget* EditorWindowController::windowWidget() const {
    if (window_) return window_;
    return capturePanel_.data();
}

editorcontrols::ZoomBinding& EditorWindowController::zoomControlBinding() {
    if (!zoomBinding_) {
        zoomBinding_ = window::makeZoomBinding(
            alive_, [this](const ZoomAction& action) { performZoomAction(action); }, [this] { return fitWouldMove(); },
            [this] {
                if (onCommandsChanged) onCommandsChanged();
            });
    }
    return *zoomBinding_;
}

// --- opening -----------------------------------------------------------------------------------

bool EditorWindowController::askBeforeReplacing(std::function<void()> proceed) {
    if (!(window_ && window_->isVisible() && canvas_ && canvas_->hasUnsavedChanges())) return false;
    // The caller may already have pointed the controller at the next image; a Save in the
    // question must still write the open image to its own file.
    auto requestedURL = sourceURL_;
    const bool requestedHasSource = hasSourceImage_;
    sourceURL_ = windowSourceURL_;
    hasSourceImage_ = windowHasSourceImage_;
    window::orderFront(*window_);
    std::weak_ptr<bool> alive = alive_;
    confirmClose([this, alive, requestedURL, requestedHasSource, proceed = std::move(proceed)](bool go) {
        if (alive.expired() || !go) return;
        sourceURL_ = requestedURL;
        hasSourceImage_ = requestedHasSource;
        proceed();
    });
    return true;
}

void EditorWindowController::showAnnotationWindow(const QImage& image) {
    if (deferWhileSaving([this, image] { showAnnotationWindow(image); })) return;
    if (askBeforeReplacing([this, image] { showAnnotationWindow(image); })) return;
    tearDown(); // also drops a document read still running for an earlier request
    std::optional<EditableImageDocument> document;
    if (hasSourceImage_ && sourceURL_) {
        // A library image opens with its stored annotations. A document that cannot be read (or
        // holds a record that cannot be turned into an annotation) is not opened at all, so a
        // later save can never overwrite the stored annotations with none.
        if (options_.documentLoadIsHeavy(*sourceURL_)) {
            loadDocumentInBackground(image);
            return;
        }
        try {
            document = loadCheckedDocument(options_.loadDocument, *sourceURL_);
        } catch (const std::exception&) {
            showDocumentUnreadable();
            return;
        }
    }
    openWindow(Kind::image, image, std::move(document));
}

void EditorWindowController::showDocumentUnreadable() {
    showError("Could not open image",
              "The editable version could not be opened. Your saved image has not been changed.", "OK");
}

void EditorWindowController::loadDocumentInBackground(const QImage& image) {
    const std::uint64_t generation = documentLoadGeneration_;
    // Until the document is read there is nothing to edit: a dark placeholder stands where the
    // window will open, and the GUI thread stays free. Closing it abandons the opening.
    auto* waiting = new QWidget(nullptr, Qt::Window);
    waiting->setObjectName("annotationLoadingWindow");
    waiting->setWindowTitle("Annotation");
    waiting->setAttribute(Qt::WA_DeleteOnClose, true);
    window::applyDarkPalette(*waiting);
    waiting->setAutoFillBackground(true);
    if (QScreen* screen = screenUnderMouse()) {
        const QRect visible = screen->availableGeometry();
        const QSize size(640, 400);
        waiting->resize(size);
        waiting->move(visible.center().x() - size.width() / 2, visible.center().y() - size.height() / 2);
    }
    loadingWindow_ = waiting;
    std::weak_ptr<bool> alive = alive_;
    connect(waiting, &QObject::destroyed, this, [this, alive, generation] {
        // Closed by the user before the document arrived: the opening is abandoned.
        if (!alive.expired() && generation == documentLoadGeneration_) ++documentLoadGeneration_;
    });
    waiting->show();

    // The task gets copies of the loader, the path and the image: it touches nothing of the
    // controller.
    window::readOffGuiThread(
        [load = options_.loadDocument, file = *sourceURL_, image] {
            std::pair<std::optional<EditableImageDocument>, QImage> read{loadCheckedDocument(load, file), image};
            if (read.first && read.first->originalImageData)
                if (auto decoded = decodeImage(*read.first->originalImageData)) read.second = toQImage(*decoded);
            return read;
        },
        [this, alive, generation](auto read) {
            // Dropped when the controller went away or moved on meanwhile.
            if (alive.expired() || generation != documentLoadGeneration_) return;
            closeLoadingWindow();
            if (!read) {
                showDocumentUnreadable();
                return;
            }
            openWindow(Kind::image, read->second, std::move(read->first), true);
        });
}

void EditorWindowController::closeLoadingWindow() {
    if (!loadingWindow_) return;
    QWidget* waiting = loadingWindow_;
    loadingWindow_ = nullptr;
    // Not the user's close: the opening goes on.
    waiting->disconnect(this);
    waiting->hide();
    waiting->deleteLater();
}

void EditorWindowController::showWhiteboard(const std::optional<QImage>&) {
    if (isShowingSheet_) return;
    if (deferWhileSaving([this] { showWhiteboard(std::nullopt); })) return;
    if (window_ && window_->isVisible() && canvas_ && canvas_->hasUnsavedChanges()) {
        window::orderFront(*window_);
        std::weak_ptr<bool> alive = alive_;
        confirmClose([this, alive](bool proceed) {
            if (proceed && !alive.expired()) showWhiteboard(std::nullopt);
        });
        return;
    }
    sourceURL_.reset();
    tearDown();
    hasSourceImage_ = false;
    openWindow(Kind::whiteboard, QImage(), std::nullopt);
}

bool EditorWindowController::openWindow(Kind kind, const QImage& image, std::optional<EditableImageDocument> document,
                                        bool shownIsDecoded) {
    QScreen* screen = screenUnderMouse();
    if (!screen) return false;
    const QRect visible = screen->availableGeometry();
    auto* window = new AnnotationWindow();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setObjectName(kind == Kind::whiteboard ? "whiteboardWindow" : "annotationWindow");
    window->setWindowTitle(kind == Kind::whiteboard ? "Whiteboard" : "Annotation");
    window->setMinimumSize(400, 300);
    // The whole window is dark, its text light (menu bar and controls take their colours from here).
    window::applyDarkPalette(*window);
    window->setAutoFillBackground(true);
    if (options_.makeMenuBar)
        if (QMenuBar* bar = options_.makeMenuBar(window)) {
            window::applyDarkPalette(*bar);
            window->setMenuBar(bar);
        }
    std::weak_ptr<bool> alive = alive_;
    window->onCloseRequest = [this, alive] {
        if (alive.expired()) return;
        // A save under way closes the window itself when its write lands.
        if (saveInFlight_) return;
        if (canvas_ && canvas_->hasUnsavedChanges()) confirmClose(nullptr);
        else closeWindow();
    };
    window_ = window;
    windowSourceURL_ = sourceURL_;
    windowHasSourceImage_ = hasSourceImage_;

    QImage shown = image;
    if (!shownIsDecoded && document && document->originalImageData) {
        if (auto decoded = decodeImage(*document->originalImageData)) shown = toQImage(*decoded);
    }
    installWindowToolbar();
    buildEditorContent(shown, kind == Kind::whiteboard, document);

    QSize content;
    if (kind == Kind::whiteboard) {
        content = QSize(int(std::lround(visible.width() * 0.8)), int(std::lround(visible.height() * 0.8)));
    } else {
        const double maxW = std::floor(visible.width() * 0.9), maxH = std::floor(visible.height() * 0.9);
        const double toolRow = canvas_ ? static_cast<AnnotationContainerView*>(window->centralWidget())->toolRow()->sizeHint().height() : 0;
        const double toolbarHeight = toolbar_ ? toolbar_->sizeHint().height() : 0;
        Size s = editorContentSize(Size{double(shown.width()), double(shown.height())}, std::max(0.0, toolRow), 24, 24,
                                   Size{640, 400}, Size{maxW, maxH});
        content = QSize(int(std::lround(s.width)), int(std::lround(s.height + toolbarHeight)));
    }
    window->resize(content);
    window->move(visible.center().x() - content.width() / 2, visible.center().y() - content.height() / 2);
    window->show();
    window->raise();
    window->activateWindow();
    if (canvas_) canvas_->setFocus(Qt::OtherFocusReason);

    // The first fit uses the laid-out viewport; centring waits one more turn.
    QTimer::singleShot(0, this, [this, alive] {
        if (alive.expired() || !canvas_) return;
        const Rect r = canvas_->controller().imageRect();
        const QSize v = canvas_->viewport()->size();
        const bool whiteboard = state_ && state_->isWhiteboard();
        double m = 1;
        if (!whiteboard && r.width() > 0 && r.height() > 0) {
            m = initialFitMagnification(false, isLongCapture(r.width(), r.height()), r.size,
                                        Size{double(v.width()), double(v.height())});
        }
        canvas_->updateMagnificationLimits();
        m = clampToCanvasLimits(m);
        canvas_->setMagnification(m);
        zoomControlBinding().setMinMagnification(canvas_->minimumMagnification());
        zoomControlBinding().setMagnification(m);
        QTimer::singleShot(0, this, [this, alive] {
            if (!alive.expired()) centerImage();
        });
    });
    return true;
}

void EditorWindowController::buildEditorContent(const QImage& image, bool whiteboard,
                                                const std::optional<EditableImageDocument>& document) {
    state_ = makeWindowState(options_, whiteboard);
    auto* toolRow = options_.makeToolRow ? options_.makeToolRow(state_, nullptr) : nullptr;
    if (!toolRow) {
        toolRow = new QWidget();
        toolRow->setFixedHeight(0);
    }
    toolRow->setObjectName(toolRow->objectName().isEmpty() ? "toolRow" : toolRow->objectName());

    canvas_ = new canvas::AnnotationCanvasWidget(
        state_, nullptr, !whiteboard && options_.makeHighlightDetector ? options_.makeHighlightDetector() : nullptr);
    background_ = image;
    originalImageData_.reset();
    if (whiteboard || image.isNull()) {
        canvas_->setImage(nullptr);
        canvas_->controller().canvasColor = Color::white();
    } else {
        canvas_->setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(image)));
    }
    if (document) {
        originalImageData_ = document->originalImageData;
        canvas_->controller().restore(*document); // checked before the window opened
    } else {
        canvas_->controller().markSaved();
    }
    auto* container = new AnnotationContainerView(canvas_, toolRow);
    window_->setCentralWidget(container);
    installDrawingTools(*canvas_);
    std::weak_ptr<bool> alive = alive_;
    // A crop applied or given up fits the window to it; removing the crop shows the whole image.
    canvas_->onApplyCrop = [this, alive] {
        if (!alive.expired()) fitToCrop();
    };
    canvas_->onShowWholeImage = [this, alive] {
        if (!alive.expired()) zoomControlBinding().action(editorcontrols::ZoomControlBinding::Action::fit);
    };

    // A pinch on the canvas moves the zoom control with it.
    canvas_->onTouchMagnificationChanged = [this, alive](double m) {
        if (!alive.expired()) zoomControlBinding().setMagnification(m);
    };
    auto& binding = zoomControlBinding();
    binding.setMinMagnification(0.25);
    binding.setMaxMagnification(5);
    // A resized window may fit the whole canvas at a smaller magnification: the zoom control's
    // lower end follows the canvas's.
    canvas_->onViewportResize = [this, alive] {
        if (alive.expired() || !canvas_) return;
        canvas_->updateMagnificationLimits();
        zoomControlBinding().setMinMagnification(canvas_->minimumMagnification());
        // Whether a fit would move the view follows the viewport's size.
        if (onCommandsChanged) onCommandsChanged();
    };
    stateObserver_ = state_->objectWillChange.subscribe([this] { validateToolbarItems(); });
    // Typing a whiteboard's first note gives it content before anything is committed.
    canvas_->onValidateToolbar = [this, alive] {
        if (!alive.expired()) validateToolbarItems();
    };
    validateToolbarItems();
}

void EditorWindowController::installWindowToolbar() {
    toolbar_ = window::makeWindowToolbar(*window_, "AnnotationToolbar");
    auto add = [this](const char* id, const char* symbol, const QString& label, const QString& tip,
                      std::function<void()> run) {
        window::addToolbarAction(*toolbar_, this, alive_, id, symbol, label, tip, std::move(run));
    };
    add("openImage", "folder", "Open Image", "Open Image… (Ctrl+O)", [this] { chooseImage(); });
    add("copy", "doc.on.doc", "Copy", "Copy to clipboard (Ctrl+C)", [this] { copyToClipboard(); });
    add("download", "arrow.down.circle", "Download", "Save As… (Ctrl+Shift+S)", [this] { saveAs(); });
    if (connectionState_ && connectionState_->isIPadConnected())
        add("sendToIPad", "paperplane.fill", "Send to iPad", "Send to iPad (Ctrl+Shift+I)", [this] { sendToIPad(); });
    auto* spacer = new QWidget();
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    window::addZoomAndHistory(*toolbar_, this, alive_,
                              options_.makeZoomControl ? options_.makeZoomControl(zoomControlBinding(), nullptr) : nullptr,
                              [this] { return canvas_; });
    if (hasSourceImage_) {
        add("trash", "trash", "Delete", "Delete from gallery (Ctrl+Backspace)", [this] {
            if (onDelete) onDelete();
        });
    } else {
        add("clearCanvas", "square.and.pencil", "New", "Clear canvas and start fresh", [this] {
            if (!canvas_) return;
            canvas_->controller().clearCanvas();
            canvas_->viewport()->update();
            validateToolbarItems();
        });
    }
    window_->addToolBar(Qt::TopToolBarArea, toolbar_);
}

QAction* EditorWindowController::toolbarAction(const QString& identifier) const {
    return window::findToolbarAction(toolbar_, identifier);
}

void EditorWindowController::validateToolbarItems() {
    // The app's menus follow the same state as the toolbar.
    if (onCommandsChanged) onCommandsChanged();
    if (!toolbar_) return;
    const bool content = hasContent();
    for (const char* id : {"copy", "download", "sendToIPad", "clearCanvas"})
        if (QAction* a = toolbarAction(id)) a->setEnabled(content);
    if (QAction* a = toolbarAction("undo")) a->setEnabled(state_ && state_->canUndo());
    if (QAction* a = toolbarAction("redo")) a->setEnabled(state_ && state_->canRedo());
}

bool EditorWindowController::hasContent() const { return canvas_ && canvasHasContent(canvas_->controller()); }

bool EditorWindowController::takesEditCommand(const QString& action) const {
    // Nothing here cuts; Ctrl+C copies the flattened image, which an empty board does not have;
    // Duplicate, Paste and Select All are the canvas's to answer.
    if (action == QLatin1String("menuUndo:")) return state_ && state_->canUndo();
    if (action == QLatin1String("menuRedo:")) return state_ && state_->canRedo();
    if (action == QLatin1String("cut:")) return false;
    if (action == QLatin1String("copy:")) return hasContent();
    if (action == QLatin1String("duplicate:") || action == QLatin1String("paste:") || action == QLatin1String("selectAll:"))
        return canvas_ && canvasTakesEditCommand(canvas_->controller(), action).value_or(false);
    return true;
}

// --- closing -----------------------------------------------------------------------------------

void EditorWindowController::tearDown() {
    ++documentLoadGeneration_; // a document still being read opens nothing any more
    closeLoadingWindow();
    stateObserver_.reset();
    if (canvas_) stopTextReading(canvas_->controller());
    canvas_ = nullptr;
    toolbar_ = nullptr;
    if (window_) {
        window_->hide();
        window_->deleteLater();
    }
    window_ = nullptr;
    if (capturePanel_) {
        capturePanel_->hide();
        capturePanel_->deleteLater();
    }
    capturePanel_ = nullptr;
    capturePhase_ = nullptr;
    state_.reset();
    background_ = QImage();
    originalImageData_.reset();
}

void EditorWindowController::closeWindow() {
    tearDown();
    if (options_.onWindowsChanged) options_.onWindowsChanged();
}

void EditorWindowController::confirmClose(std::function<void(bool)> completion) {
    // The window went with a save still on its way: the answer is that save's.
    if (saveInFlight_) return whenSaveLands(std::move(completion));
    if (!window_) {
        closeWindow();
        if (completion) completion(true);
        return;
    }
    isShowingSheet_ = true;
    const int answer = options_.dialogs->alert(
        window_, {"Save your work?", "Your changes will be lost unless you save them.", {"Save", "Don't Save", "Cancel"},
                  2, AlertRequest::Style::warning});
    isShowingSheet_ = false;
    bool proceed = false;
    if (answer == 0) {
        // The completion follows the write: true once it landed, false when it failed.
        if (trySave()) return whenSaveLands(std::move(completion));
    } else if (answer == 1) {
        closeWindow();
        proceed = true;
    }
    if (completion) completion(proceed);
}

void EditorWindowController::showError(const QString& message, const QString& informative, const QString& button) {
    options_.dialogs->alert(window_ && window_->isVisible() ? window_.data() : nullptr,
                            {message, informative, {button}, std::nullopt, AlertRequest::Style::warning});
}

// --- hand-offs ---------------------------------------------------------------------------------

std::optional<QImage> EditorWindowController::renderFlattenedImage() const {
    if (!canvas_) return std::nullopt;
    auto& c = canvas_->controller();
    c.commitTextEditing(0);
    c.settlePendingShape();
    // Canvas points are the image's pixels, so the image keeps its own density; a whiteboard
    // renders at its page's density.
    const QColor fill = c.canvasColor == Color::white() ? QColor(Qt::white) : editorBackgroundColor;
    return editor::renderFlattenedImage(c, background_, window::pagePixelScale(c, !background_.isNull(), window_.data()),
                                        fill);
}

// --- saving ------------------------------------------------------------------------------------

// A save: what its render and write need, copied on the GUI thread (the pixels shared, not copied),
// and what the save thread hands back.
struct EditorWindowController::SaveJob {
    SaveRender render;
    std::optional<fs::path> file; // the library file the window shows; none: a new capture
    std::function<fs::path(const QImage&, const EditableImageDocument&, const std::optional<fs::path>&)> write;
    // Filled by the save thread, read on the GUI thread once it handed the job back.
    QImage rendered;
    fs::path written;
    std::exception_ptr failure;

    void run() {
        try {
            auto image = renderSaved(render);
            if (!image) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
            rendered = std::move(*image);
            written = write(rendered, render.document, file);
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

bool EditorWindowController::trySave() {
    // A save is under way (the window takes no edits meanwhile): its outcome answers.
    if (saveInFlight_) return true;
    auto job = std::make_shared<SaveJob>();
    try {
        if (!canvas_ || !window_) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
        auto& c = canvas_->controller();
        window::settleCanvasForSave(c);
        // Nothing to render is told at once; the render itself happens on the save thread.
        if (!canvasContentBounds(c)) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
        if (!onSave) throw SaveUnavailable();
        SaveRender& render = job->render;
        render.document = c.makeEditableDocument(window::pagePixelScale(c, !background_.isNull(), window_.data()),
                                                  originalImageData_);
        render.original = background_;
        render.whiteboard = state_ && state_->isWhiteboard();
        // Canvas points are the image's pixels, so the image keeps its own density.
        render.fill = c.canvasColor == Color::white() ? QColor(Qt::white) : editorBackgroundColor;
        render.storeOriginalInDocument = true;
        job->file = sourceURL_;
        job->write = onSave;
    } catch (const std::exception& e) {
        showError("Could not save image", QString::fromStdString(imageSaveErrorMessage(e)), "Keep Editing");
        return false;
    }
    saveInFlight_ = true;
    if (onSavingChanged) onSavingChanged(true);
    // The window stays up until the write lands and closes then; a failed write leaves it as it
    // was (edits, history and view) under the alert. Meanwhile it takes no edits.
    setSavingLook(true);
    saveThread_.start(this, alive_, [job] { job->run(); }, [this, job] { saveLanded(job); });
    return true;
}

void EditorWindowController::setSavingLook(bool saving) {
    if (!window_) return;
    window_->setEnabled(!saving);
    if (saving) window_->setCursor(Qt::BusyCursor);
    else window_->unsetCursor();
}

void EditorWindowController::saveLanded(const std::shared_ptr<SaveJob>& job) {
    saveInFlight_ = false;
    setSavingLook(false);
    auto waiting = std::exchange(whenSaveLands_, {});
    auto next = std::exchange(openAfterSave_, nullptr);
    if (!job->failure) {
        closeWindow();
        if (onSaved) onSaved(job->rendered, job->render.document, job->written, !job->file);
        if (onSavingChanged) onSavingChanged(false);
        for (auto& done : waiting)
            if (done) done(true);
        if (next) next();
        return;
    }
    QString informative;
    try {
        std::rethrow_exception(job->failure);
    } catch (const std::exception& e) {
        informative = QString::fromStdString(imageSaveErrorMessage(e));
    }
    if (onSavingChanged) onSavingChanged(false);
    sourceURL_ = windowSourceURL_;
    hasSourceImage_ = windowHasSourceImage_;
    if (window_ && canvas_) {
        // The original's bytes the save thread encoded are kept for the next try.
        if (!originalImageData_) originalImageData_ = job->render.document.originalImageData;
        if (!window_->isVisible()) window_->show();
        window_->raise();
        window_->activateWindow();
        canvas_->setFocus(Qt::OtherFocusReason);
    } else {
        // Torn down meanwhile: the window is made again from what the save held.
        openWindow(job->render.whiteboard ? Kind::whiteboard : Kind::image, job->render.original,
                   job->render.document, true);
    }
    if (options_.onWindowsChanged) options_.onWindowsChanged();
    showError("Could not save image", informative, "Keep Editing");
    for (auto& done : waiting)
        if (done) done(false);
}

void EditorWindowController::whenSaveLands(std::function<void(bool saved)> done) {
    if (!saveInFlight_) {
        if (done) done(!(window_ && window_->isVisible() && canvas_ && canvas_->hasUnsavedChanges()));
        return;
    }
    whenSaveLands_.push_back(std::move(done));
}

bool EditorWindowController::deferWhileSaving(std::function<void()> open) {
    if (!saveInFlight_) return false;
    // The open keeps the file it was asked for; the landing may point the controller elsewhere.
    openAfterSave_ = [this, open = std::move(open), url = sourceURL_, hasSource = hasSourceImage_] {
        sourceURL_ = url;
        hasSourceImage_ = hasSource;
        open();
    };
    return true;
}

void EditorWindowController::saveAs() {
    if (!window_) return;
    auto image = renderFlattenedImage();
    if (!image) return;
    isShowingSheet_ = true;
    auto url = options_.dialogs->chooseSaveLocation(window_, proposedSaveAsName());
    isShowingSheet_ = false;
    if (url) writeImageToSavePanelURL(*url, *image, *options_.dialogs, window_);
}

void EditorWindowController::copyToClipboard() {
    auto image = renderFlattenedImage();
    if (!image || !onCopy) return;
    // The tick on the toolbar's Copy item says the clipboard took it.
    if (onCopy(*image) && toolbar_) editorcontrols::ToolbarCopyConfirmation::show("copy", toolbar_);
}

void EditorWindowController::sendToIPad() {
    auto image = renderFlattenedImage();
    if (!image) return;
    const QByteArray png = encodePNG(*image);
    if (png.isEmpty()) return;
    if (onSendToIPad) onSendToIPad(png);
}

void EditorWindowController::chooseImage() {
    if (isShowingSheet_) return;
    isShowingSheet_ = true;
    auto file = options_.dialogs->chooseImage(window_ && window_->isVisible() ? window_.data() : nullptr);
    isShowingSheet_ = false;
    if (file) openChosenImage(*file);
}

void EditorWindowController::openChosenImage(const fs::path& file) {
    if (isShowingSheet_) return;
    const QImage image = readChosenImage(file);
    if (image.isNull()) {
        isShowingSheet_ = true;
        showError("Could not open image", "Choose a readable image file, such as a PNG or JPEG.", "OK");
        isShowingSheet_ = false;
        return;
    }
    auto open = [this, image] {
        sourceURL_.reset();
        hasSourceImage_ = false;
        showAnnotationWindow(image);
    };
    if (window_ && window_->isVisible() && canvas_ && canvas_->hasUnsavedChanges()) {
        window::orderFront(*window_);
        std::weak_ptr<bool> alive = alive_;
        confirmClose([alive, open](bool proceed) {
            if (proceed && !alive.expired()) open();
        });
        return;
    }
    open();
}

// --- viewport ----------------------------------------------------------------------------------

window::ZoomPlace EditorWindowController::centredPlace(double m) const {
    const auto& c = canvas_->controller();
    Rect target = c.imageRect();
    const Size canvasSize = c.canvasSize();
    if (!(target.width() > 0 && target.height() > 0))
        target = Rect(canvasSize.width / 2 - 100, canvasSize.height / 2 - 100, 200, 200);
    const QSize v = canvas_->viewport()->size();
    double x = target.midX() * m - v.width() / 2.0;
    double y = target.midY() * m - v.height() / 2.0;
    if (target.height() > target.width() && isLongCapture(target.width(), target.height()))
        y = target.minY() * m - 16;
    // The usual limits: the image's edges stay on the viewport's, and an axis where it fits
    // is centred (free panning would allow more, but opening shows the image where it belongs).
    const auto limit = [](double wanted, double content, int view) {
        const auto range = canvas::canvasScrollRange(content, view, true);
        return std::clamp(int(std::lround(wanted)), range.minimum, range.maximum);
    };
    return window::ZoomPlace{m, double(limit(x, canvasSize.width * m, v.width())), double(limit(y, canvasSize.height * m, v.height()))};
}

void EditorWindowController::centerImage() {
    if (!canvas_) return;
    const window::ZoomPlace place = centredPlace(canvas_->magnification());
    canvas_->horizontalScrollBar()->setValue(int(place.x));
    canvas_->verticalScrollBar()->setValue(int(place.y));
}

bool EditorWindowController::fitsToCrop() const {
    const auto& c = canvas_->controller();
    return c.cropRect() && !c.pendingCropRect() && c.state().currentToolType() != ToolType::crop;
}

double EditorWindowController::clampToCanvasLimits(double m) const {
    if (!canvas_) return std::clamp(m, 0.25, 5.0);
    const double low = canvas_->minimumMagnification(), high = canvas_->maximumMagnification();
    return std::clamp(m, std::min(low, high), high);
}

std::optional<window::ZoomPlace> EditorWindowController::cropFitPlace() const {
    const auto crop = canvas_->controller().cropRect();
    if (!crop) return std::nullopt;
    const Rect r = crop->standardized();
    if (r.width() <= 10 || r.height() <= 10) return std::nullopt;
    // What the export holds: the crop and every annotation drawn beyond it.
    const Rect target = canvasContentBounds(canvas_->controller()).value_or(r);
    if (!(target.width() > 0 && target.height() > 0)) return std::nullopt;
    const QSize v = canvas_->viewport()->size();
    const double m = clampToCanvasLimits(std::min(v.width() / target.width(), v.height() / target.height()));
    return window::ZoomPlace{m, target.midX() * m - v.width() / 2.0, target.midY() * m - v.height() / 2.0};
}

double EditorWindowController::fitMagnification() const {
    const auto& c = canvas_->controller();
    Rect r = c.imageRect();
    Size size = r.width() > 0 && r.height() > 0 ? r.size : c.canvasSize();
    const QSize v = canvas_->viewport()->size();
    const bool whiteboard = state_ && state_->isWhiteboard();
    const double m = initialFitMagnification(whiteboard, isLongCapture(size.width, size.height), size,
                                             Size{double(v.width()), double(v.height())});
    return clampToCanvasLimits(m);
}

bool EditorWindowController::fitWouldMove() const {
    if (!window_ || !canvas_) return false;
    if (fitsToCrop()) {
        const auto place = cropFitPlace();
        return place && window::placeWouldMove(*canvas_, *place);
    }
    const double m = fitMagnification();
    return window::placeWouldMove(*canvas_, centredPlace(m));
}

void EditorWindowController::performZoomAction(const ZoomAction& action) {
    if (!window_ || !canvas_) return;
    if (std::holds_alternative<ZoomAction::Fit>(action.value)) {
        if (fitsToCrop()) {
            fitToCrop();
            return;
        }
        animateFit();
        return;
    }
    // An animated zoom about the centre of the visible area (at once with reduce motion).
    const double m = clampToCanvasLimits(std::get<ZoomAction::ToMagnification>(action.value).value);
    std::weak_ptr<bool> alive = alive_;
    zoomAnimator_->zoom(canvas_, m, [this, alive] {
        if (alive.expired() || !canvas_) return;
        zoomControlBinding().setMagnification(canvas_->magnification());
    });
}

void EditorWindowController::animateFit() {
    if (!canvas_) return;
    canvas_->updateMagnificationLimits();
    zoomControlBinding().setMinMagnification(canvas_->minimumMagnification());
    const double m = fitMagnification();
    std::weak_ptr<bool> alive = alive_;
    zoomAnimator_->zoom(canvas_, m, [this, alive] {
        if (alive.expired() || !canvas_) return;
        centerImage();
        zoomControlBinding().setMagnification(canvas_->magnification());
    });
}

void EditorWindowController::fitToCrop() {
    if (!canvas_) return;
    auto& c = canvas_->controller();
    const auto crop = c.cropRect();
    if (!crop) return;
    const Rect standard = crop->standardized();
    if (standard.width() <= 10 || standard.height() <= 10) return;
    // The crop is kept standardised; notes' arrows follow what the crop left of them.
    if (!(standard == *crop)) c.setCropRect(standard);
    c.clearSelection();
    c.refreshAfterToolEdit();
    zoomAnimator_->stop();
    const auto place = cropFitPlace();
    if (!place) return;
    canvas_->setMagnification(place->magnification);
    canvas_->horizontalScrollBar()->setValue(int(std::lround(place->x)));
    canvas_->verticalScrollBar()->setValue(int(std::lround(place->y)));
    zoomControlBinding().setMagnification(place->magnification);
}

// --- keys --------------------------------------------------------------------------------------

bool EditorWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !window_ || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Once per key: at its first receiver, the focus widget of the active editor window.
    if (widget->window() != window_ || QApplication::activeWindow() != window_) return false;
    if (QApplication::focusWidget() && widget != QApplication::focusWidget()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    return handleKeyDown(key->key(), key->modifiers(), key->text(), key->nativeScanCode(), canvas::capsLockHeld(*key));
}

bool EditorWindowController::handleKeyDown(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text,
                                           quint32 nativeScanCode, bool capsLock) {
    if (!window_ || isShowingSheet_ || !canvas_) return false;
    auto& c = canvas_->controller();
    // Caps Lock counts among the modifiers: a rule that asks for exactly Ctrl does not match it.
    const KeyEvent e = canvas::translateKey(qtKey, modifiers, text, capsLock);
    const std::uint32_t flags = e.modifiers.deviceIndependent().raw & ~ModifierFlags::function;
    const bool command = e.modifiers.has(ModifierFlags::command);
    const bool shift = e.modifiers.has(ModifierFlags::shift);
    const std::string chars = lower(e.charactersIgnoringModifiers);
    auto close = [this] {
        if (canvas_ && canvas_->hasUnsavedChanges()) confirmClose(nullptr);
        else closeWindow();
    };

    if (c.textEditor()) {
        if (e.keyCode == KeyCode::escape || (e.keyCode == KeyCode::returnKey && !shift)) {
            c.commitTextEditing(0);
            canvas_->viewport()->update();
            return true;
        }
        if (!command) return false;
        if (chars == "s") {
            c.commitTextEditing(0);
            trySave();
            return true;
        }
        if (chars == "w") {
            c.commitTextEditing(0);
            close();
            return true;
        }
        if (chars == "z") {
            shift ? canvas_->redo() : canvas_->undo();
            return true;
        }
        return false;
    }
    if (c.handleEditorKeyEvent(e)) {
        canvas_->viewport()->update();
        return true;
    }
    if (e.keyCode == KeyCode::escape) {
        if (!c.cancelPendingArrowPlacement() && !c.discardPendingCrop() && !c.cancelSelectionOnEscape()) {
            c.setToolType(ToolType::select);
            c.resetInteractionState();
        }
        canvas_->viewport()->update();
        return true;
    }
    if (flags == (ModifierFlags::command | ModifierFlags::shift)) {
        if (chars == "s") return saveAs(), true;
        if (chars == "i") return sendToIPad(), true;
    }
    if (flags == ModifierFlags::command) {
        if (chars == "c") return copyToClipboard(), true;
        if (chars == "s") return trySave(), true;
        if (chars == "w") return close(), true;
        if (chars == "o") return chooseImage(), true;
        if (e.keyCode == KeyCode::deleteKey) {
            if (hasSourceImage_ && onDelete) onDelete();
            return true;
        }
    }
    if (command && chars == "z") {
        shift ? canvas_->redo() : canvas_->undo();
        return true;
    }
    if (command && e.keyCode == KeyCode::returnKey) return trySave(), true;
    if (flags == (ModifierFlags::command | ModifierFlags::control) && chars == "f") {
        window_->isFullScreen() ? window_->showNormal() : window_->showFullScreen();
        return true;
    }
    // Zoom by key position: Ctrl or Shift with 0 is actual size and with 1 fits (main row or
    // keypad); Ctrl with + or = zooms in and with - zooms out. Bare 1...6 are the colour slots.
    const auto zoom = editorcontrols::zoomShortcutAction(
        {qtKey, modifiers, nativeScanCode,
         e.charactersIgnoringModifiers.empty() ? std::nullopt
                                               : std::optional<QString>(QString::fromStdString(e.charactersIgnoringModifiers))});
    if (zoom && std::holds_alternative<editorcontrols::ZoomKeyCommand>(zoom->value)) {
        editorcontrols::performZoomShortcut(*zoom, &zoomControlBinding());
        return true;
    }
    if (e.keyCode == KeyCode::returnKey && flags == 0) {
        if (c.applyPendingCrop()) {
            fitToCrop();
        } else if (c.selectedAnnotations().size() < 2 &&
                   (as<SpotlightAnnotation>(c.selectedAnnotation()) || as<BlurAnnotation>(c.selectedAnnotation()))) {
            c.clearSelection();
        }
        canvas_->viewport()->update();
        return true;
    }
    // The selected note's own keys ("[", "]", "b") come before colours and tool letters.
    if (c.handleCalloutShortcutKey(e)) {
        canvas_->viewport()->update();
        return true;
    }
    if (zoom && std::holds_alternative<int>(zoom->value) && c.selectPinnedColor(std::get<int>(zoom->value))) return true;
    if (!command && chars.size() == 1) {
        if (auto tool = toolForLetter(chars[0], state_ && state_->isWhiteboard())) {
            c.setToolType(*tool);
            c.resetInteractionState();
            canvas_->viewport()->update();
            return true;
        }
    }
    return false;
}

// --- capture phase -----------------------------------------------------------------------------

void EditorWindowController::showCapturePhase(const QImage& image) {
    if (deferWhileSaving([this, image] { showCapturePhase(image); })) return;
    if (askBeforeReplacing([this, image] { showCapturePhase(image); })) return;
    tearDown();
    QScreen* screen = screenUnderMouse();
    if (!screen) return;
    const QRect frame = screen->geometry();
    auto* panel = new CapturePhasePanel();
    auto* view = new CapturePhaseView(image, panel);
    panel->setView(view);
    std::weak_ptr<bool> alive = alive_;
    view->onRegionSelected = [this, alive, image, frame](const QRect& rect) {
        if (!alive.expired()) openSelectedRegion(rect, image, frame);
    };
    view->onCancel = [this, alive] {
        if (!alive.expired()) cancelCapturePhase();
    };
    panel->setGeometry(frame);
    capturePanel_ = panel;
    capturePhase_ = view;
    panel->show();
    panel->raise();
    panel->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
}

void EditorWindowController::openSelectedRegion(const QRect& selection, const QImage& screenshot, const QRect& screenFrame) {
    if (screenFrame.width() <= 0) return;
    const double scale = double(screenshot.width()) / screenFrame.width();
    const QRect pixels(int(std::lround(selection.x() * scale)), int(std::lround(selection.y() * scale)),
                       int(std::lround(selection.width() * scale)), int(std::lround(selection.height() * scale)));
    const QRect inside = pixels.intersected(screenshot.rect());
    if (inside.isEmpty()) return; // the overlay stays up; Escape still cancels
    const QImage crop = screenshot.copy(inside);
    if (crop.isNull()) return;
    if (capturePanel_) {
        capturePanel_->hide();
        capturePanel_->deleteLater();
    }
    capturePanel_ = nullptr;
    capturePhase_ = nullptr;
    sourceURL_.reset();
    hasSourceImage_ = false;
    openWindow(Kind::image, crop, std::nullopt);
}

void EditorWindowController::cancelCapturePhase() {
    closeWindow();
    if (onCancel) onCancel();
}

} // namespace quillora::editor
