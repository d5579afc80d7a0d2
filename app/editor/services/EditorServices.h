#pragma once
// What the shell uses of the editor windows and the unified viewer: the two overlay window
// controllers (editor and whiteboard) and the viewer, the callbacks through which they hand their
// saves, copies, downloads and iPad sends to the shell, and the actions of the shell's menus.
// The thumbnail cache is the real `ImageCache` (quillora/editor/ImageCache.h).
#include "annotation/services/AnnotationServices.h"
#include "canvas/services/CanvasServices.h"
#include "editorcontrols/services/EditorControlsServices.h"
#include "ipad/services/IPadServices.h"
#include "quillora/common/ServiceSupport.h"

#include <QByteArray>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::library {
struct ImageEntry;
class ImageStore;
} // namespace quillora::library

namespace quillora::editor {

// The editor, the whiteboard and the capture-phase overlay. The delegate makes two at its creation.
class OverlayWindowController {
public:
    virtual ~OverlayWindowController() = default;

    // Fields the shell reads.
    virtual QWindow* window() const = 0;
    virtual canvas::AnnotationCanvasView* canvasView() const = 0;
    virtual editorcontrols::ZoomControlBinding* zoomBinding() const = 0;
    virtual bool isShowingSheet() const = 0;
    virtual std::shared_ptr<ipad::ConnectionState> connectionState() const = 0;
    virtual void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) = 0;
    // The capture file the editor shows.
    virtual std::optional<std::filesystem::path> sourceURL() const = 0;
    virtual void setSourceURL(std::optional<std::filesystem::path> url) = 0;
    // Set to true by the shell when it opens a capture file in the editor.
    virtual bool hasSourceImage() const = 0;
    virtual void setHasSourceImage(bool value) = 0;
    // Whether the window holds something to copy, save as or send: a whiteboard with nothing on it
    // holds nothing, and the menu items that would act on it are disabled.
    virtual bool hasContent() const { return true; }
    // Whether the window acts on the Edit menu's key of `action` ("cut:", "copy:", "paste:",
    // "duplicate:", "selectAll:", and its Undo and Redo, "menuUndo:" and "menuRedo:") while no text
    // field holds the focus; the item is disabled where it would do nothing.
    virtual bool takesEditCommand(const QString& /*action*/) const { return true; }

    // Callbacks set by the shell; setting one replaces the previous one.
    // Told when what `hasContent` or `takesEditCommand` answers may have changed.
    std::function<void()> onCommandsChanged;
    // `onSave` writes a save: the flattened image and its document, over `file` (the library file
    // the window shows) or, with none, as a new capture; it answers the file written. The window
    // calls it on its save thread, never on the GUI thread, so it reads no window or other GUI
    // object, only what it is given. It may throw; the window then comes back with its edits.
    std::function<std::filesystem::path(const QImage& flattened, const annotation::EditableImageDocument& document,
                                        const std::optional<std::filesystem::path>& file)>
        onSave;
    // On the GUI thread once that write landed: the clipboard, the library and the toast. `newCapture`
    // is true when the save made a new capture (no file was given).
    std::function<void(const QImage& flattened, const annotation::EditableImageDocument& document,
                       const std::filesystem::path& file, bool newCapture)>
        onSaved;
    // On the GUI thread: true when a save's write was handed to the save thread, false once it
    // landed or failed.
    std::function<void(bool saving)> onSavingChanged;
    std::function<bool(const QImage& image)> onCopy;
    std::function<void(const QImage& image)> onDownload;
    std::function<void(const QByteArray& encodedImage)> onSendToIPad;
    std::function<void()> onDelete;
    std::function<void()> onCancel;

    // Act on the window's current image and report through the callbacks.
    virtual void save() = 0;
    virtual void copyToClipboard() = 0;
    virtual void saveAs() = 0;
    virtual void sendToIPad() = 0;
    // Open panel ("Choose an image to annotate.") that loads the chosen image into the window.
    virtual void chooseImage() = 0;
    // Opens the whiteboard on a blank canvas; the shell never passes an initial image.
    virtual void showWhiteboard(const std::optional<QImage>& initialImage) = 0;
    // The unsaved-changes sheet (Save, "Don't Save", "Cancel"); the completion gets true when the
    // window was saved or discarded and closed. After Save it is called once the write landed (true)
    // or failed (false: the window is back with its edits and the reason).
    virtual void confirmClose(std::function<void(bool closed)> completion) = 0;
    // Whether a save's render and write are still under way after its window went.
    virtual bool isSavingInBackground() const { return false; }
    // Runs `done` once the save under way landed (true) or failed (false); with no save under way,
    // at once, with whether nothing unsaved is left.
    virtual void whenSaveLands(std::function<void(bool saved)> done) { done(true); }
    // Opens the annotation editor for the image on the screen under the pointer.
    virtual void showAnnotationWindow(const QImage& image) = 0;
    // The full-screen overlay with the frozen screenshot in which the user selects a region.
    virtual void showCapturePhase(const QImage& image) = 0;
    // Closes the editor window and releases its canvas and editor state.
    virtual void tearDown() = 0;
};

// No window: nothing to save or close. `confirmClose` answers true at once, so that a quit or a
// window switch that waits for it goes on.
class NullOverlayWindowController final : public OverlayWindowController {
public:
    QWindow* window() const override { return nullptr; }
    canvas::AnnotationCanvasView* canvasView() const override { return nullptr; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return nullptr; }
    bool isShowingSheet() const override { return false; }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override {
        connectionState_ = std::move(state);
    }
    std::optional<std::filesystem::path> sourceURL() const override { return std::nullopt; }
    void setSourceURL(std::optional<std::filesystem::path>) override {}
    bool hasSourceImage() const override { return false; }
    void setHasSourceImage(bool) override {}
    void save() override {}
    void copyToClipboard() override {}
    void saveAs() override {}
    void sendToIPad() override {}
    void chooseImage() override {}
    void showWhiteboard(const std::optional<QImage>&) override {}
    void confirmClose(std::function<void(bool)> completion) override {
        if (completion) completion(true);
    }
    void showAnnotationWindow(const QImage&) override {}
    void showCapturePhase(const QImage&) override {}
    void tearDown() override {}

private:
    std::shared_ptr<ipad::ConnectionState> connectionState_;
};

class RecordingOverlayWindowController final : public OverlayWindowController {
public:
    mutable services::CallLog log;
    QWindow* presetWindow = nullptr;
    canvas::AnnotationCanvasView* presetCanvasView = nullptr;
    editorcontrols::ZoomControlBinding* presetZoomBinding = nullptr;
    bool showingSheet = false;
    // What `confirmClose` answers; none leaves the completion uncalled (the sheet is still open).
    std::optional<bool> confirmCloseAnswer = true;
    bool content = true;
    std::vector<QString> refusedEditCommands;

    QWindow* window() const override { return presetWindow; }
    canvas::AnnotationCanvasView* canvasView() const override { return presetCanvasView; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return presetZoomBinding; }
    bool isShowingSheet() const override { return showingSheet; }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override {
        log.record("setConnectionState", state ? "state" : "none");
        connectionState_ = std::move(state);
    }
    std::optional<std::filesystem::path> sourceURL() const override { return sourceURL_; }
    void setSourceURL(std::optional<std::filesystem::path> url) override {
        log.record("setSourceURL", url);
        sourceURL_ = std::move(url);
    }
    bool hasSourceImage() const override { return hasSourceImage_; }
    void setHasSourceImage(bool value) override {
        log.record("setHasSourceImage", value);
        hasSourceImage_ = value;
    }
    bool hasContent() const override { return content; }
    bool takesEditCommand(const QString& action) const override {
        return std::find(refusedEditCommands.begin(), refusedEditCommands.end(), action) == refusedEditCommands.end();
    }
    void save() override { log.record("save"); }
    void copyToClipboard() override { log.record("copyToClipboard"); }
    void saveAs() override { log.record("saveAs"); }
    void sendToIPad() override { log.record("sendToIPad"); }
    void chooseImage() override { log.record("chooseImage"); }
    void showWhiteboard(const std::optional<QImage>& initialImage) override {
        log.record("showWhiteboard", initialImage);
    }
    void confirmClose(std::function<void(bool)> completion) override {
        log.record("confirmClose");
        if (completion && confirmCloseAnswer) completion(*confirmCloseAnswer);
    }
    void showAnnotationWindow(const QImage& image) override { log.record("showAnnotationWindow", image); }
    void showCapturePhase(const QImage& image) override { log.record("showCapturePhase", image); }
    void tearDown() override { log.record("tearDown"); }

private:
    std::shared_ptr<ipad::ConnectionState> connectionState_;
    std::optional<std::filesystem::path> sourceURL_;
    bool hasSourceImage_ = false;
};

// The viewer of one capture or recording of the library.
class UnifiedViewer {
public:
    virtual ~UnifiedViewer() = default;

    virtual QWindow* window() const = 0;
    virtual canvas::AnnotationCanvasView* canvasView() const = 0;
    virtual editorcontrols::ZoomControlBinding* zoomBinding() const = 0;
    virtual std::shared_ptr<ipad::ConnectionState> connectionState() const = 0;
    virtual void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) = 0;
    // Whether the viewer acts on the Edit menu's key of `action` ("cut:", "copy:", "paste:",
    // "duplicate:", "selectAll:", and its Undo and Redo, "menuUndo:" and "menuRedo:") while no text
    // field holds the focus; the item is disabled where it would do nothing.
    virtual bool takesEditCommand(const QString& /*action*/) const { return true; }

    // Callbacks set by the shell; setting one replaces the previous one.
    // Told when what `takesEditCommand` answers may have changed.
    std::function<void()> onCommandsChanged;
    // `onSave` writes one rendered image and its document over the capture file. The viewer calls
    // it on its save thread, never on the GUI thread, so it reads no window or other GUI object. It
    // may throw; the viewer then reopens with the edits. The copy flag marks the last image.
    std::function<void(const QImage& image, const std::filesystem::path& file,
                       const annotation::EditableImageDocument& document, bool copy)>
        onSave;
    // On the GUI thread after a save's writes ended, once per written image in the order written:
    // the clipboard, the library and the toast. The copy flag is true for the last image of a save
    // whose every write succeeded.
    std::function<void(const QImage& image, const std::filesystem::path& file,
                       const annotation::EditableImageDocument& document, bool copy)>
        onSaved;
    std::function<bool(const QImage& image)> onCopy;
    std::function<void(const QImage& image)> onDownload;
    // Called after the viewer moved the capture with this identifier to the Trash.
    std::function<void(const QString& trashedID)> onTrash;
    std::function<void(const QByteArray& encodedImage)> onSendToIPad;
    std::function<void(const library::ImageEntry& entry)> onSaveRecording;
    std::function<void(const library::ImageEntry& entry)> onCopyRecording;
    std::function<void(const library::ImageEntry& entry)> onDownloadRecording;
    std::function<void(const library::ImageEntry& entry)> onCopyForAI;

    // Opens the viewer on the entry (on the given screen, when there is one) and brings the
    // application forward; nothing when the entry is not in the library's published list.
    virtual void open(const library::ImageEntry& entry, library::ImageStore& library, QScreen* screen) = 0;
    virtual void saveCurrentImage() = 0;
    virtual void copyCurrent() = 0;
    // Save As of the shown capture: a PNG of the rendered image where the user chooses.
    virtual void saveImageAs() = 0;
    virtual void saveRecordingAs() = 0;
    virtual void sendToIPad() = 0;
    // True when the viewer window is visible and holds edits not yet saved, or a save of them is
    // still writing.
    virtual bool hasUnsavedEdits() const = 0;
    // Runs `done` once no save of the viewer is under way, with whether everything is written
    // (false: the viewer holds edits, as after a failed save): at once when no save runs.
    virtual void whenSaveLands(std::function<void(bool saved)> done) { done(!hasUnsavedEdits()); }
    // When the window shows a recording: its last edit undone (or redone) and true. False for an
    // image, whose canvas takes Undo and Redo.
    virtual bool undoRecordingEdit(bool /*redo*/) { return false; }
    // The computer is about to sleep (a playing recording pauses) or woke (playback stays paused).
    // Only an open viewer listens.
    virtual void pauseForSleep() {}
    virtual void noteWake() {}
};

class NullUnifiedViewer final : public UnifiedViewer {
public:
    QWindow* window() const override { return nullptr; }
    canvas::AnnotationCanvasView* canvasView() const override { return nullptr; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return nullptr; }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override {
        connectionState_ = std::move(state);
    }
    void open(const library::ImageEntry&, library::ImageStore&, QScreen*) override {}
    void saveCurrentImage() override {}
    void copyCurrent() override {}
    void saveImageAs() override {}
    void saveRecordingAs() override {}
    void sendToIPad() override {}
    bool hasUnsavedEdits() const override { return false; }

private:
    std::shared_ptr<ipad::ConnectionState> connectionState_;
};

class RecordingUnifiedViewer final : public UnifiedViewer {
public:
    mutable services::CallLog log;
    QWindow* presetWindow = nullptr;
    canvas::AnnotationCanvasView* presetCanvasView = nullptr;
    editorcontrols::ZoomControlBinding* presetZoomBinding = nullptr;
    bool unsavedEdits = false;
    bool showsRecording = false;
    std::vector<QString> refusedEditCommands;

    QWindow* window() const override { return presetWindow; }
    canvas::AnnotationCanvasView* canvasView() const override { return presetCanvasView; }
    editorcontrols::ZoomControlBinding* zoomBinding() const override { return presetZoomBinding; }
    std::shared_ptr<ipad::ConnectionState> connectionState() const override { return connectionState_; }
    void setConnectionState(std::shared_ptr<ipad::ConnectionState> state) override {
        log.record("setConnectionState", state ? "state" : "none");
        connectionState_ = std::move(state);
    }
    // The entry is a library type this header only names, so the call is logged with its screen.
    void open(const library::ImageEntry&, library::ImageStore&, QScreen* screen) override {
        log.record("open", screen ? screen->name() : QString("no screen"));
    }
    bool takesEditCommand(const QString& action) const override {
        return std::find(refusedEditCommands.begin(), refusedEditCommands.end(), action) == refusedEditCommands.end();
    }
    void saveCurrentImage() override { log.record("saveCurrentImage"); }
    void copyCurrent() override { log.record("copyCurrent"); }
    void saveImageAs() override { log.record("saveImageAs"); }
    void saveRecordingAs() override { log.record("saveRecordingAs"); }
    void sendToIPad() override { log.record("sendToIPad"); }
    bool hasUnsavedEdits() const override {
        log.record("hasUnsavedEdits");
        return unsavedEdits;
    }
    bool undoRecordingEdit(bool redo) override {
        if (showsRecording) log.record(redo ? "redoRecordingEdit" : "undoRecordingEdit");
        return showsRecording;
    }

private:
    std::shared_ptr<ipad::ConnectionState> connectionState_;
};

} // namespace quillora::editor
