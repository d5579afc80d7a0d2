#pragma once
// The unified viewer: one window that shows a capture of the library on an editable canvas and
// pages through the others. Edits of each image stay in memory as an edit session while the user
// pages on; saving closes the window at once and renders and writes every edited image (the one on
// screen last) on a thread of the viewer's own, and closing saves first. A failed save reopens the
// window on the image it showed, with every unsaved session.
#include "editor/services/EditorServices.h"
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/EditorDialogs.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/editor/LibraryStore.h"
#include "quillora/editor/ViewerDisplay.h"
#include "quillora/editor/ViewerWindows.h"
#include "quillora/editor/SaveThread.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QToolBar>
#include <map>

namespace quillora::editor {

// A stored edit session: the canvas's document as it was when the user left the image, with the
// undo history that led there (copies, so the session never shares objects with a live canvas).
struct ImageEditState {
    EditableImageDocument document;
    std::vector<AnnotationList> undoStack;
    std::vector<AnnotationList> redoStack;
    CropHistory cropUndo; // parallel to undoStack
    CropHistory cropRedo; // parallel to redoStack
};

struct StoredViewport {
    double magnification = 1;
    QPoint scrollOrigin;
    bool fitted = false;
};

// The editor defaults key under which the viewer keeps its window frame as [x, y, width, height].
inline constexpr const char* viewerFrameAutosaveName = "QuilloraUnifiedViewerFrame";

class ViewerController final : public QObject, public UnifiedViewer {
public:
    // The cross-fade from one capture to the next.
    static constexpr int navigateFadeMilliseconds = 150;
    explicit ViewerController(EditorWindowOptions options = {});
    ~ViewerController() override;

    // UnifiedViewer
    QWindow* window() const override;
    canvas::AnnotationCanvasView* canvasView() const override { return canvas_; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return zoomBinding_.get(); }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override;
    void open(const library::ImageEntry& entry, library::ImageStore& library, QScreen* screen) override;
    void saveCurrentImage() override;
    void copyCurrent() override;
    void saveRecordingAs() override;
    void sendToIPad() override;
    bool hasUnsavedEdits() const override;
    void whenSaveLands(std::function<void(bool saved)> done) override;
    bool takesEditCommand(const QString& action) const override;

    // Beyond the shell's interface.
    // Whether a save's renders and writes are still under way after its window went.
    bool isSavingInBackground() const { return saveInFlight_; }
    ViewerWindow* viewerWindow() const { return window_; }
    canvas::AnnotationCanvasWidget* canvas() const { return canvas_; }
    std::shared_ptr<AnnotationState> annotationState() const { return state_; }
    int currentIndex() const { return currentIndex_; }
    const std::optional<QString>& currentImageID() const { return currentImageID_; }
    const std::map<QString, ImageEditState>& sessionCache() const { return sessionCache_; }
    const std::map<QString, StoredViewport>& viewportCache() const { return viewportCache_; }
    QToolBar* windowToolbar() const { return toolbar_; }
    QAction* toolbarAction(const QString& identifier) const;
    QLabel* pageCounterLabel() const { return pageCounter_; }
    editorcontrols::ZoomBinding& makeZoomBinding();
    QLabel* brandTitleLabel() const { return brandTitle_ ? brandTitle_->label() : nullptr; }
    // The desktop's reduce-motion setting; the zoom control's zooms are immediate while it is on.
    void setReduceMotionSource(std::function<bool()> source) { reduceMotion_ = std::move(source); }
    const ZoomAnimator& zoomAnimator() const { return zoomAnimator_; }
    // The player of the shown recording; none while a still image is shown.
    RecordingContent* recordingContent() const { return recording_.get(); }
    bool undoRecordingEdit(bool redo) override {
        if (!recording_) return false;
        recording_->undoEdit(redo);
        return true;
    }
    void pauseForSleep() override;
    void noteWake() override;
    // Whether a recording played when the computer went to sleep (it is not resumed on waking).
    bool wasPlaying() const { return wasPlaying_; }
    // A still frame of a recording on its way to the tablet (encoded off the GUI thread).
    bool isSendingFrame() const { return frameInFlight_; }

    void showEntry(int index);
    void showPrevious();
    void showNext();
    bool stashCurrentSession();
    void saveImageAs() override;
    void downloadCurrent();
    void trashCurrent();
    // Copy for AI: the shown recording's reference for AI apps, through the shell.
    void copyCurrentForAI();
    // Copy for AI is enabled only for a recording whose hand-off bundle exists.
    bool canCopyCurrentForAI() const;
    void closeViewer();
    std::optional<QImage> renderCanvas();
    // Pixels per canvas point of the shown page: 1 for an image, a whiteboard's own density.
    double pagePixelScale() const;
    void fitToContent();
    // Whether Zoom to Fit would change the view now.
    bool fitWouldMove() const;
    // `nativeModifiers`: the X11 state of the key (its Lock bit is Caps Lock), handed on to the
    // recording, whose Ctrl-only keys do not act with Caps Lock on; Caps Lock counts among the
    // modifiers of the viewer's own key rules too.
    bool handleKeyDown(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text, quint32 nativeScanCode = 0,
                       quint32 nativeModifiers = 0);
    // The keys of the unified viewer while it plays a recording (Space, Ctrl+backslash, Ctrl+Shift+S),
    // then the recording's own.
    bool handleRecordingKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text, quint32 nativeScanCode = 0,
                            quint32 nativeModifiers = 0);
    bool shouldSuppressArrowNavigation() const;
    void handleZoomAction(const ZoomAction& action);
    // Called when the library's list changed: the shown capture keeps its place.
    void imagesDidChange();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The rest of the members are grouped by the file that holds them.
    // UnifiedViewerController.cpp: the shown capture and paging.
    std::optional<library::ImageEntry> currentEntry() const;
    EditableDocumentStore& documentStore();
    void applyStoredViewport(const QString& id);
    // The canvas's zoom limits worked out again (they follow the window and the content) and
    // copied into the zoom control.
    void syncZoomLimits();
    double clampToCanvasLimits(double magnification) const;
    // After a resize or a change of full screen: a fitted image is fitted again.
    void refitAfterFullScreen();

    // UnifiedViewerWindow.cpp: the window's frame and its toolbar.
    ViewerWindow* makeWindow(QScreen* screen);
    std::optional<QRect> storedWindowFrame() const;
    void storeWindowFrame();
    void windowResized();
    void installToolbar();
    void refreshNavigationButtons();
    void refreshHistoryButtons();
    void updateBrandTitleVisibility();
    // The zoom control shows only for an image, and only while the window is wide enough for it
    // (wider with the tablet's Send item beside it).
    void updateZoomHostVisibility();
    QAction* toolbarZoomAction() const;

    // UnifiedViewerContent.cpp: reading a capture and its document and putting them on screen.
    void tearDownContent();
    // In place of a capture that does not decode: nothing of the previous one stays on screen.
    void showUnreadable();
    void showImage(const library::ImageEntry& entry);
    // The rest of showing an image once its stored document (if any) is read and checked.
    void showImageWithDocument(const library::ImageEntry& entry, std::optional<EditableImageDocument> document);
    // Reads and checks the document of a large image or a large document on the global thread
    // pool, then shows the image if it is still the one asked for.
    void loadDocumentInBackground(const library::ImageEntry& entry);

    // UnifiedViewerSaving.cpp: edit sessions and the save flow.
    void showSaveFailedAlert(const QString& informative);
    struct SaveJob;
    // GUI thread, once the save thread is done with `job`: hands what was written to the shell,
    // and on a failure leaves the window open with what was not (reopened if the shell closed it).
    void saveLanded(const std::shared_ptr<SaveJob>& job);
    // While a save is under way the window stays up, takes no input and shows it is busy.
    void setSavingLook(bool saving);
    // The window's own background: black behind a recording, the viewer's grey behind a capture.
    void setWindowBackground(const QColor& colour);
    bool currentHasUnsavedEdits() const;

    // The Send to iPad item comes and goes with the tablet's connection; the width rules of the
    // brand title and the zoom control follow it.
    void updateSendToIPadItem();
    void subscribeToConnection();
    // The content just put in the window fades in over what it replaced (not with reduce motion).
    void fadeInNewContent(const QPixmap& previous);
    QPixmap grabContentForFade() const;
    // The picture taken as a page change began, else what shows now.
    QPixmap takeFadePicture();
    QWidget* wrapWithNavigationArrows(QWidget* content);

    // UnifiedViewerHandOffs.cpp: copy, send, download and trash.
    void sendVideoFrameToIPad(QImage frame);
    // The alert when the edited image cannot be rendered for a hand-off (the edits stay open).
    void showEditsNotPreparedAlert(const QString& message);

    EditorWindowOptions options_;
    QPointer<ViewerWindow> window_;
    QPointer<library::ImageStore> imageStore_;
    int currentIndex_ = 0;
    std::optional<QString> currentImageID_;
    std::map<QString, ImageEditState> sessionCache_;
    std::map<QString, StoredViewport> viewportCache_;
    canvas::AnnotationCanvasWidget* canvas_ = nullptr;
    std::shared_ptr<AnnotationState> state_;
    std::unique_ptr<editorcontrols::ZoomBinding> zoomBinding_;
    std::optional<double> fittedMagnification_;
    // Where fitToContent puts the view: the image (or its applied crop) and every annotation.
    std::optional<window::ZoomPlace> contentFitPlace() const;
    std::shared_ptr<ipad::ConnectionState> connectionState_;
    services::ChangeSignal::Connection connectionObserver_;
    bool lastIPadConnected_ = false;
    // The sleep and wake notes are listened to only while the viewer is open.
    bool observesSleep_ = false;
    bool wasPlaying_ = false;
    bool frameInFlight_ = false;
    QToolBar* toolbar_ = nullptr;
    QLabel* pageCounter_ = nullptr;
    QPointer<BrandTitle> brandTitle_;
    std::function<bool()> reduceMotion_;
    ZoomAnimator zoomAnimator_{[this] { return reduceMotion_ && reduceMotion_(); }};
    QImage background_;           // the shown image's original pixels; null when only a reduced copy is shown
    QSize sourcePixelSize_;       // the shown image's full pixel size
    std::optional<Bytes> originalData_; // the bytes the document keeps as its original
    std::optional<EditableImageDocument> savedDocument_; // the state on disk, made canonical
    std::unique_ptr<EditableDocumentStore> documentStore_;
    QString documentStoreRoot_;
    QMetaObject::Connection imagesConnection_;
    Signal<>::Subscription stateObserver_;
    std::uint64_t documentLoadGeneration_ = 0; // the newest background document load
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // What showed as a page change began, for the next content to fade in over.
    QPixmap fadeFrom_;
    std::unique_ptr<RecordingContent> recording_;
    // An open asked for while a save is under way, made once the save lands, so that it shows
    // what was written.
    struct DeferredOpen {
        library::ImageEntry entry;
        QPointer<library::ImageStore> library;
        QPointer<QScreen> screen;
    };
    std::optional<DeferredOpen> openAfterSave_;
    bool saveInFlight_ = false;
    std::vector<std::function<void(bool saved)>> whenSaveLands_;
    // The save thread; joined when the viewer goes (at quit), so a save in hand is finished.
    SaveThread saveThread_{"quillora-vsave"};
    // Encodes a recording's still frame for the tablet; joined when the viewer goes.
    SaveThread frameThread_{"quillora-vframe"};
};

} // namespace quillora::editor
