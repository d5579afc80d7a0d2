#pragma once
#include "quillora/editor/RecordingContent.h"
#include "quillora/library/ImageEntry.h"
// The editor: one window in which a single image (a capture, a library image, an opened file or a
// selected screen region) or a blank whiteboard is annotated, with its title-bar toolbar, its
// key handling, its zoom and its hand-offs through the callbacks of OverlayWindowController.
#include "editor/services/EditorServices.h"
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/AnnotationState.h"
#include "quillora/editor/EditorDialogs.h"
#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/SaveThread.h"
#include "quillora/editorcontrols/ZoomControl.h"

#include <optional>
#include <QMainWindow>
#include <QPointer>
#include <QToolBar>
#include <QWidget>

namespace quillora::editor::window {
struct ZoomPlace;
}

namespace quillora::editor {

class CapturePhaseView;

// Marks the windows that host a canvas (the editor window and the viewer window): while one of
// them is visible the application keeps its regular presence.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;
};

// Whether any top-level window that hosts a canvas is visible or minimised.
bool anyEditorWindowShown();

// The editor window: closing it asks its controller, which decides (the window never closes by
// itself).
class AnnotationWindow final : public QMainWindow, public EditorWindow {
public:
    explicit AnnotationWindow(QWidget* parent = nullptr);
    std::function<void()> onCloseRequest;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The window's content: the canvas above the tool row.
class AnnotationContainerView final : public QWidget {
public:
    AnnotationContainerView(QWidget* canvas, QWidget* toolRow, QWidget* parent = nullptr);
    QWidget* canvas() const { return canvas_; }
    QWidget* toolRow() const { return toolRow_; }

private:
    QWidget* canvas_;
    QWidget* toolRow_;
};

// What the windows get from their neighbours; every field has a working default.
struct EditorWindowOptions {
    std::shared_ptr<EditorDialogs> dialogs;             // default: QtEditorDialogs
    std::shared_ptr<DefaultsStore> defaults;            // default: a memory store
    std::shared_ptr<SmartShapePreferences> smartShapes; // default: on
    std::shared_ptr<ObjectSnapPreferences> objectSnapping;
    // The tool row under the canvas. Default: the controls' AnnotationToolbar on the window's state.
    std::function<QWidget*(std::shared_ptr<AnnotationState> state, QWidget* parent)> makeToolRow;
    // The zoom control placed in the title-bar toolbar. Default: the controls' percentage pill on
    // the window's binding.
    std::function<QWidget*(editorcontrols::ZoomBinding& binding, QWidget* parent)> makeZoomControl;
    // The text reader the highlighter follows, one per image canvas; none: free highlighter bands.
    std::function<std::shared_ptr<tools::text::HighlightTextDetector>()> makeHighlightDetector;
    // Loads a library image's editable document; throws when it cannot be read. Default: the
    // shared store of the editor core.
    std::function<std::optional<EditableImageDocument>(const std::filesystem::path& image)> loadDocument;
    // Whether reading an image's document would hold the GUI thread (a large image or document):
    // such a document is read on the thread pool while a placeholder window shows. Default: the
    // sizes in the shared store.
    std::function<bool(const std::filesystem::path& image)> documentLoadIsHeavy;
    // Told after a window of this controller closed (the shell lowers its presence when no
    // editor window is left).
    std::function<void()> onWindowsChanged;
    // The menu bar of each new editor, whiteboard or viewer window, so the app's menu keys reach
    // it; the window takes ownership. None (or a null answer): no menu bar.
    std::function<QMenuBar*(QMainWindow* window)> makeMenuBar;
    // The player of a recording shown by the unified viewer; none: recordings show their poster.
    std::function<std::unique_ptr<RecordingContent>(const library::ImageEntry& entry)> makeRecordingContent;
    // The export of the recording the unified viewer shows (Ctrl+Shift+S), on its window; none:
    // the shell's recording save.
    std::function<void(QWidget* window, const library::ImageEntry& entry)> exportRecording;
    // Whether the hand-off bundle for AI apps of the recording with this stem exists; it enables
    // the viewer's Copy for AI. None: never.
    std::function<bool(const QString& stem)> handOffBundleExists;
    // Whether the desktop asks to reduce motion (zooms and fits then happen at once). None: off.
    std::function<bool()> reduceMotion;
};

EditorWindowOptions completedOptions(EditorWindowOptions options);
// An editing window's annotation state from its options, its eyedropper (and "i" key) picking from
// the screen.
std::shared_ptr<AnnotationState> makeWindowState(const EditorWindowOptions& options, bool whiteboard);

class ZoomAnimator;

class EditorWindowController final : public QObject, public OverlayWindowController {
public:
    explicit EditorWindowController(EditorWindowOptions options = {});
    ~EditorWindowController() override;

    // OverlayWindowController
    QWindow* window() const override;
    canvas::AnnotationCanvasView* canvasView() const override { return canvas_; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return zoomBinding_.get(); }
    bool isShowingSheet() const override { return isShowingSheet_; }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override { connectionState_ = std::move(state); }
    std::optional<std::filesystem::path> sourceURL() const override { return sourceURL_; }
    void setSourceURL(std::optional<std::filesystem::path> url) override { sourceURL_ = std::move(url); }
    bool hasSourceImage() const override { return hasSourceImage_; }
    void setHasSourceImage(bool value) override { hasSourceImage_ = value; }
    bool hasContent() const override;
    bool takesEditCommand(const QString& action) const override;
    void save() override { trySave(); }
    void copyToClipboard() override;
    void saveAs() override;
    void sendToIPad() override;
    void chooseImage() override;
    void showWhiteboard(const std::optional<QImage>& initialImage) override;
    void confirmClose(std::function<void(bool closed)> completion) override;
    bool isSavingInBackground() const override { return saveInFlight_; }
    void whenSaveLands(std::function<void(bool saved)> done) override;
    void showAnnotationWindow(const QImage& image) override;
    void showCapturePhase(const QImage& image) override;
    void tearDown() override;

    // Beyond the shell's interface.
    QWidget* windowWidget() const;
    AnnotationWindow* annotationWindow() const { return window_; }
    // The placeholder shown while a document is read in the background; null otherwise.
    QWidget* loadingWindow() const { return loadingWindow_; }
    canvas::AnnotationCanvasWidget* canvas() const { return canvas_; }
    std::shared_ptr<AnnotationState> annotationState() const { return state_; }
    CapturePhaseView* capturePhaseView() const { return capturePhase_; }
    QToolBar* windowToolbar() const { return toolbar_; }
    editorcontrols::ZoomBinding& zoomControlBinding();
    // True when the edits are on their way to disk (the window is hidden at once, and closes when
    // the write lands or comes back with the alert when it fails); false when an error was shown.
    bool trySave();
    std::optional<QImage> renderFlattenedImage() const;
    void openChosenImage(const std::filesystem::path& file);
    // The window's key handling; true when the key was used.
    bool handleKeyDown(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text, quint32 nativeScanCode = 0,
                       bool capsLock = false);
    void performZoomAction(const ZoomAction& action);
    void fitToCrop();
    void centerImage();
    void openSelectedRegion(const QRect& selection, const QImage& screenshot, const QRect& screenFrame);
    void cancelCapturePhase();
    // The action of a toolbar item by identifier ("copy", "undo", ...); null when absent.
    QAction* toolbarAction(const QString& identifier) const;
    void validateToolbarItems();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Kind { image, whiteboard };
    // Zoom to Fit's target: the crop, when one is applied and not being edited, else the image.
    bool fitsToCrop() const;
    std::optional<window::ZoomPlace> cropFitPlace() const;
    double fitMagnification() const;
    // Within the canvas's limits (its minimum follows what fits the window, below 25 % if need be).
    double clampToCanvasLimits(double magnification) const;
    // The whole image fitted over 0.12 s with an ease-out (at once with reduce motion), then centred.
    void animateFit();
    // The image where centerImage puts it at magnification `m`.
    window::ZoomPlace centredPlace(double m) const;
    // Whether Zoom to Fit would change the view now.
    bool fitWouldMove() const;
    // With unsaved edits in the open window: asks first and runs `proceed` when the user saved or
    // discarded them; answers whether it asked.
    bool askBeforeReplacing(std::function<void()> proceed);
    // `shown` is the image to show when `shownIsDecoded`; otherwise the document's own image is
    // decoded first.
    bool openWindow(Kind kind, const QImage& image, std::optional<EditableImageDocument> document,
                    bool shownIsDecoded = false);
    void loadDocumentInBackground(const QImage& image);
    void closeLoadingWindow();
    void showDocumentUnreadable();
    void buildEditorContent(const QImage& image, bool whiteboard, const std::optional<EditableImageDocument>& doc);
    void installWindowToolbar();
    void closeWindow();
    void showError(const QString& message, const QString& informative, const QString& button);
    struct SaveJob;
    // GUI thread, once the save thread is done with `job`: closes the window and hands the write to
    // the shell, or on a failure shows the window again with its edits and the reason.
    void saveLanded(const std::shared_ptr<SaveJob>& job);
    // While a save is under way the window stays up, takes no input and shows it is busy.
    void setSavingLook(bool saving);
    // While a save is under way an open waits for it to land: answers whether `open` was kept for
    // then (a failed save drops it, since the window comes back with its edits).
    bool deferWhileSaving(std::function<void()> open);

    EditorWindowOptions options_;
    QPointer<AnnotationWindow> window_;
    QPointer<QWidget> capturePanel_;
    CapturePhaseView* capturePhase_ = nullptr;
    std::shared_ptr<AnnotationState> state_;
    canvas::AnnotationCanvasWidget* canvas_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    std::unique_ptr<editorcontrols::ZoomBinding> zoomBinding_;
    std::shared_ptr<ipad::ConnectionState> connectionState_;
    std::optional<std::filesystem::path> sourceURL_;
    bool hasSourceImage_ = false;
    std::optional<std::filesystem::path> windowSourceURL_; // the file of the open window
    bool windowHasSourceImage_ = false;
    bool isShowingSheet_ = false;
    QImage background_;
    std::optional<Bytes> originalImageData_;
    Signal<>::Subscription stateObserver_;
    // A document read still running for an earlier request is dropped when this has moved on.
    std::uint64_t documentLoadGeneration_ = 0;
    QPointer<QWidget> loadingWindow_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool saveInFlight_ = false;
    std::vector<std::function<void(bool saved)>> whenSaveLands_;
    std::function<void()> openAfterSave_;
    // The save thread; joined when the controller goes (at quit), so a save in hand is finished.
    SaveThread saveThread_{"quillora-esave"};
    std::unique_ptr<ZoomAnimator> zoomAnimator_;
};

} // namespace quillora::editor
