#pragma once
// The one model of the capture library: scans and watches ~/.quillora/images, orders the captures
// (pinned first, then newest first), publishes a page of them, keeps pins, the previewed capture
// and the multi-selection, announces new files, and carries out copying, downloading, saving and
// moving to the Trash. Lives on the GUI thread; slow work runs on worker threads and comes back.
#include "quillora/library/GallerySelection.h"
#include "quillora/library/ImageEntry.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QMimeData;

namespace quillora::platform {
class Settings;
}

namespace quillora::library {

class FolderWatch;

// Failure of handing out a capture (the recording export service's error cases).
struct ServiceError {
    enum class Case { render, clipboardChanged, clipboardUnavailable, imageUnreadable, manifestUnreadable };
    Case kind = Case::render;
    QString underlying; // the render error's own text, when there is one
    // Text that may be shown as it is.
    QString message() const;
};

// Failure of a download.
struct DownloadError {
    enum class Case { copyFailed, downloadsDirectoryUnavailable };
    Case kind = Case::copyFailed;
    int errorNumber = 0;   // POSIX error of the copy, 0 when none
    QString exportMessage; // an export failure's own text
    QString message() const;
};

// "Your disk is full...", "Quillora isn't allowed to save there." or "Please try again." for an errno.
QString failureWording(int errorNumber);

template <class Value, class Error>
using Result = std::variant<Value, Error>;

// A message box the store shows (trash confirmation and failures, save failures).
struct Alert {
    QString message;
    QString informativeText;
    QStringList buttons; // the first is the default unless a cancel button is named
    // A confirmation of something destructive names its "Cancel" here: that button takes Return
    // and Escape, so no key press alone confirms; the destructive one must be clicked.
    std::optional<int> cancelButton;
    std::optional<int> destructiveButton;
};

// Where the store works; the shell passes nothing and gets the standard places.
struct ImageStoreOptions {
    std::optional<QString> imagesDir;             // default ~/.quillora/images
    std::optional<QString> recordingsRoot;        // default ~/.quillora/recordings
    std::optional<QString> editableDocumentsRoot; // default ~/.quillora/editable
    platform::Settings* settings = nullptr;       // default Settings::standard()
    std::optional<QString> homeTrash;             // default $XDG_DATA_HOME/Trash
};

class ImageStore : public QObject {
    Q_OBJECT
public:
    using Options = ImageStoreOptions;
    static constexpr int pageSize = 285;

    explicit ImageStore(Options options = {}, QObject* parent = nullptr);
    ~ImageStore() override;

    // ---- published state
    const QList<ImageEntry>& images() const { return images_; }
    const std::optional<QString>& selectedImageID() const { return selectedImageID_; }
    void setSelectedImageID(std::optional<QString> id);
    int copyGeneration() const { return copyGeneration_; }
    const std::optional<QString>& copyingEntryID() const { return copyingEntryID_; }
    const GallerySelection& gallerySelection() const { return gallerySelection_; }
    bool galleryActionsEnabled() const { return galleryActionsEnabled_; }
    void setGalleryActionsEnabled(bool enabled);
    bool isCopyingImages() const { return isCopyingImages_; }
    const QStringList& copiedSelectionIDs() const { return copiedSelectionIDs_; }
    void setCopiedSelectionIDs(QStringList ids);
    std::optional<long long> copiedSelectionChangeCount() const { return copiedSelectionChangeCount_; }
    void setCopiedSelectionChangeCount(std::optional<long long> count) { copiedSelectionChangeCount_ = count; }
    bool isShowingConfirmation() const { return isShowingConfirmation_; }
    void setIsShowingConfirmation(bool showing);
    int totalCount() const { return totalCount_; }
    const QSet<QString>& pinnedIDs() const { return pinnedIDs_; }

    // ---- plain state
    const QList<ImageEntry>& allImages() const { return allImages_; }
    const QSet<QString>& knownImageIDs() const { return knownImageIDs_; }
    QSet<QString>& iPadReceivedFilenames() { return iPadReceivedFilenames_; }
    int visibleLimit() const { return visibleLimit_; }
    const QString& imagesDir() const { return imagesDir_; }
    const QString& recordingsRoot() const { return recordingsRoot_; }
    const QString& editableDocumentsRoot() const { return editableDocumentsRoot_; }
    bool trashInProgress() const { return trashInProgress_; }
    bool isSaving() const { return isSaving_; }
    void setIsSaving(bool saving) { isSaving_ = saving; }
    bool isWatchingFolder() const;
    // The preferences the store and the gallery read ("pinnedCaptureIDs", "showShortcutHints", ...).
    platform::Settings& settings() const { return *settings_; }

    // ---- callbacks the shell installs (all called on the GUI thread)
    std::function<void(const QString& path)> onNewImageDetected;
    std::function<void(const QString& path)> onImageCopied;
    std::function<void(const QString& message)> onCopyFailure;

    // ---- neighbours, replaceable until their own modules exist
    // The file that stands for a capture when it is handed out; a recording's movie with its saved
    // edits once the export service is there. Default: `ImageEntry::mediaURL`.
    using ExportDone = std::function<void(Result<QString, ServiceError>)>;
    std::function<void(const ImageEntry&, ExportDone)> exportedFile;
    // The data a drag of a recording carries (its rendered movie, made when dropped); none: the
    // movie file is copied like any other capture.
    std::function<QMimeData*(const ImageEntry&)> recordingDragData;
    // Shows an alert modally and answers the index of the chosen button. Default: a QMessageBox.
    std::function<int(const Alert&)> presentAlert;
    // Runs the save panel; none when cancelled. Default: a QFileDialog.
    std::function<std::optional<QString>(const QString& suggestedName)> chooseSaveLocation;
    // The Downloads folder; default from the XDG user directories.
    std::function<std::optional<QString>()> downloadsFolder;

    // ---- scan, pins, paging
    void reload();
    void togglePin(const ImageEntry& entry);
    void showOlderCaptures();
    QStringList stillImageIDs() const;
    QList<ImageEntry> selectedStillEntries() const;
    void replaceGallerySelection(const GallerySelection& selection);
    void replaceGallerySelection(const QStringList& ids, std::optional<QString> anchor, bool isSelecting);
    std::optional<ImageEntry> previewedEntry() const;

    // ---- one capture to the clipboard
    using CopyDone = std::function<void(Result<QString, ServiceError>)>;
    void copyEntry(const ImageEntry& entry, CopyDone done = {});
    void copyEntryAndReport(const ImageEntry& entry, std::function<void()> onCopied = {});
    void copyEntryThen(const ImageEntry& entry, std::function<void()> completion = {}) {
        copyEntryAndReport(entry, std::move(completion));
    }
    // Hard-links a recording's movie under a readable name into a private folder removed after 300 s.
    QString linkIntoClipboardFolder(const QString& source, const QString& name);
    static constexpr int clipboardFolderLifetimeSeconds = 300;

    // ---- several captures to the clipboard
    void copyGallerySelection();

    // ---- download, save-as, trash
    using DownloadDone = std::function<void(Result<QString, DownloadError>)>;
    void download(const ImageEntry& entry, DownloadDone done);
    void saveCopyAs(const ImageEntry& entry);
    // The copy behind save-as: never removes what is at `target` before the new bytes are complete.
    void saveCopy(const ImageEntry& entry, const QString& target, std::function<void(std::optional<QString> error)> done);
    void confirmTrash();
    void moveToTrash(const QList<ImageEntry>& entries, const QStringList& extraURLs,
                     std::function<void(bool)> completion = {});
    QStringList trashURLs(const ImageEntry& entry) const;
    QList<ImageEntry> unpinnedEntries() const;
    void trashUnpinnedCaptures();

    static QString trashConfirmationMessage(int count);

Q_SIGNALS:
    void imagesChanged();
    void selectedImageIDChanged();
    void gallerySelectionChanged();
    void copyStateChanged(); // copyGeneration, copyingEntryID, isCopyingImages, copiedSelectionIDs
    void pinnedIDsChanged();
    void galleryActionsEnabledChanged();
    void isShowingConfirmationChanged();

private:
    // ---- the model and published state (ImageStore.cpp)
    void startFolderMonitor();
    void publishImages(QList<ImageEntry> list);
    void setCopyingEntryID(std::optional<QString> id);
    void setIsCopyingImages(bool copying);
    void raiseCopyGeneration();

    QList<ImageEntry> images_;
    std::optional<QString> selectedImageID_;
    int copyGeneration_ = 0;
    std::optional<QString> copyingEntryID_;
    GallerySelection gallerySelection_;
    bool galleryActionsEnabled_ = true;
    bool isCopyingImages_ = false;
    QStringList copiedSelectionIDs_;
    std::optional<long long> copiedSelectionChangeCount_;
    bool isShowingConfirmation_ = false;
    QSet<QString> knownImageIDs_;
    // Set by the first successful scan: what that scan finds was there before this run.
    bool hasScanned_ = false;
    QSet<QString> iPadReceivedFilenames_;
    int visibleLimit_ = pageSize;
    QList<ImageEntry> allImages_;
    int totalCount_ = 0;
    QSet<QString> pinnedIDs_;
    QString imagesDir_;
    QString editableDocumentsRoot_;
    QString recordingsRoot_;
    QString homeTrash_;
    platform::Settings* settings_;
    FolderWatch* directoryMonitor_ = nullptr;
    std::optional<std::pair<unsigned long, unsigned long>> watchedFolder_; // device and inode the watch follows
    // Lets work finishing on other threads find out whether the store still exists.
    std::shared_ptr<std::atomic_bool> alive_ = std::make_shared<std::atomic_bool>(true);

    // ---- clipboard copies, one capture or the selection (ImageStoreClipboard.cpp)
    struct GalleryCopyTask;
    void cancelGalleryCopyTask();
    void runGalleryCopy(std::shared_ptr<GalleryCopyTask> task);
    void finishGalleryCopy(std::shared_ptr<GalleryCopyTask> task);
    bool galleryRequestStillWanted(const GalleryCopyTask& task) const;
    void writeLatestRecording(const ImageEntry& entry);

    std::shared_ptr<GalleryCopyTask> galleryCopyTask_;
    long long clipboardGate_ = 0; // generation of the newest clipboard request

    // ---- download, save-as and the Trash (ImageStoreFiles.cpp)
    void installDefaultPanels(); // the message box, the save panel and the Downloads folder
    void performTrash(const QList<ImageEntry>& entries, const QStringList& extraURLs,
                      std::function<void(bool)> completion, bool reportRefusal);

    bool trashInProgress_ = false;
    bool isSaving_ = false;
};

} // namespace quillora::library
