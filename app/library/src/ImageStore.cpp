#include "quillora/library/ImageStore.h"

#include "ImageStoreFileHelpers.h"
#include "quillora/library/ClipboardChangeCount.h"
#include "quillora/library/Companions.h"
#include "quillora/library/FolderWatch.h"
#include "quillora/library/FreedesktopTrash.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>

// The store's model and published state: scan, order, paging, pins, the previewed capture and the
// multi-selection. Copies live in ImageStoreClipboard.cpp, downloads, save-as and the Trash in
// ImageStoreFiles.cpp.

namespace quillora::library {

using namespace storefiles;

namespace {

const QString pinnedKey = QStringLiteral("pinnedCaptureIDs");

} // namespace

// ---------------------------------------------------------------- construction

ImageStore::ImageStore(Options options, QObject* parent)
    : QObject(parent), settings_(options.settings ? options.settings : &platform::Settings::standard()) {
    const QVariant stored = settings_->value(pinnedKey);
    if (stored.typeId() == QMetaType::QStringList || stored.typeId() == QMetaType::QVariantList ||
        stored.typeId() == QMetaType::QString) {
        const QStringList pins = stored.toStringList();
        pinnedIDs_ = QSet<QString>(pins.begin(), pins.end());
    }
    imagesDir_ = options.imagesDir.value_or(QString::fromStdString(platform::captureLibraryFolder().string()));
    recordingsRoot_ = options.recordingsRoot.value_or(defaultRecordingsRoot());
    editableDocumentsRoot_ = options.editableDocumentsRoot.value_or(defaultEditableDocumentsRoot());
    homeTrash_ = options.homeTrash.value_or(FreedesktopTrash::defaultHomeTrash());

    exportedFile = [](const ImageEntry& entry, ExportDone done) { done(entry.mediaURL()); };
    installDefaultPanels();

    try {
        platform::createPrivateDirectory(imagesDir_.toStdString());
    } catch (const std::exception&) {
        // The first scan finds nothing and the watch cannot open it; the library stays empty.
    }
    ClipboardChangeCount::shared();
    reload();
    startFolderMonitor();
}

ImageStore::~ImageStore() {
    alive_->store(false);
    cancelGalleryCopyTask();
}

bool ImageStore::isWatchingFolder() const { return directoryMonitor_ && directoryMonitor_->isWatching(); }

void ImageStore::startFolderMonitor() {
    delete directoryMonitor_;
    struct stat st{};
    watchedFolder_ = ::stat(bytes(imagesDir_).constData(), &st) == 0 ? std::optional(std::pair(st.st_dev, st.st_ino)) : std::nullopt;
    directoryMonitor_ = new FolderWatch(imagesDir_, [this] {
        if (!isSaving_) reload();
    }, this);
}

// ---------------------------------------------------------------- published setters

void ImageStore::setSelectedImageID(std::optional<QString> id) {
    selectedImageID_ = std::move(id);
    emit selectedImageIDChanged();
}

void ImageStore::setGalleryActionsEnabled(bool enabled) {
    galleryActionsEnabled_ = enabled;
    emit galleryActionsEnabledChanged();
}

void ImageStore::setCopiedSelectionIDs(QStringList ids) {
    copiedSelectionIDs_ = std::move(ids);
    emit copyStateChanged();
}

void ImageStore::setIsShowingConfirmation(bool showing) {
    isShowingConfirmation_ = showing;
    emit isShowingConfirmationChanged();
}

void ImageStore::setCopyingEntryID(std::optional<QString> id) {
    copyingEntryID_ = std::move(id);
    emit copyStateChanged();
}

void ImageStore::setIsCopyingImages(bool copying) {
    isCopyingImages_ = copying;
    emit copyStateChanged();
}

void ImageStore::raiseCopyGeneration() {
    ++copyGeneration_;
    emit copyStateChanged();
}

// ---------------------------------------------------------------- scan, pins, paging

void ImageStore::publishImages(QList<ImageEntry> list) {
    images_ = std::move(list);
    emit imagesChanged();
}

void ImageStore::reload() {
    // A folder removed and made again (by the next capture) is a new folder: the watch follows it.
    if (directoryMonitor_) {
        struct stat st{};
        if (::stat(bytes(imagesDir_).constData(), &st) == 0 && watchedFolder_ != std::optional(std::pair(st.st_dev, st.st_ino)))
            startFolderMonitor();
    }
    std::optional<QList<ImageEntry>> listed = listCaptureFolder(imagesDir_);
    if (!listed) {
        // Missing, not a folder or unreadable: nothing shows, and everything else keeps its value.
        publishImages({});
        return;
    }
    QList<ImageEntry> entries = std::move(*listed);
    // Pinned captures first, each group newest first; ties keep the listing's order. The pin test
    // is made once per entry, not once per comparison.
    const auto pinnedEnd = std::stable_partition(entries.begin(), entries.end(),
                                                 [this](const ImageEntry& e) { return pinnedIDs_.contains(e.id); });
    const auto newestFirst = [](const ImageEntry& a, const ImageEntry& b) { return a.modified > b.modified; };
    std::stable_sort(entries.begin(), pinnedEnd, newestFirst);
    std::stable_sort(pinnedEnd, entries.end(), newestFirst);
    allImages_ = std::move(entries);
    totalCount_ = static_cast<int>(allImages_.size());
    publishImages(allImages_.mid(0, visibleLimit_));

    GallerySelection pruned = gallerySelection_;
    pruned.retainExisting(stillImageIDs());
    replaceGallerySelection(pruned);

    // Everything but the first scan announces what is new, also when the previous scan found the
    // library empty: the first capture after a start with no captures, or after the library was
    // emptied, goes out like every later one. Keyed on an empty known set instead, the first
    // capture into an empty library would never reach a tablet that takes every new capture.
    if (hasScanned_) {
        QSet<QString> announced;
        for (const ImageEntry& entry : allImages_) {
            if (knownImageIDs_.contains(entry.id) || announced.contains(entry.id)) continue;
            announced.insert(entry.id);
            if (iPadReceivedFilenames_.contains(entry.id)) continue;
            if (onNewImageDetected) onNewImageDetected(entry.path);
        }
    }
    hasScanned_ = true;
    knownImageIDs_.clear();
    for (const ImageEntry& entry : allImages_) knownImageIDs_.insert(entry.id);
}

void ImageStore::togglePin(const ImageEntry& entry) {
    if (pinnedIDs_.contains(entry.id)) pinnedIDs_.remove(entry.id);
    else pinnedIDs_.insert(entry.id);
    emit pinnedIDsChanged();
    settings_->setValue(pinnedKey, QStringList(pinnedIDs_.begin(), pinnedIDs_.end()));
    reload();
}

void ImageStore::showOlderCaptures() {
    visibleLimit_ += pageSize;
    publishImages(allImages_.mid(0, visibleLimit_));
}

QStringList ImageStore::stillImageIDs() const {
    QStringList ids;
    for (const ImageEntry& entry : images_)
        if (!entry.hasRecordingSidecar()) ids.append(entry.id);
    return ids;
}

QList<ImageEntry> ImageStore::selectedStillEntries() const {
    const QStringList ordered = GallerySelection::orderedIDs(stillImageIDs(), gallerySelection_.selectionOrder);
    QList<ImageEntry> result;
    for (const QString& id : ordered) {
        auto it = std::find_if(images_.begin(), images_.end(), [&](const ImageEntry& e) { return e.id == id; });
        if (it != images_.end()) result.append(*it);
    }
    return result;
}

void ImageStore::replaceGallerySelection(const GallerySelection& selection) {
    const GallerySelection previous = gallerySelection_;
    gallerySelection_ = selection;
    emit gallerySelectionChanged();
    if (!(selection == previous)) setCopiedSelectionIDs({});
}

void ImageStore::replaceGallerySelection(const QStringList& ids, std::optional<QString> anchor, bool isSelecting) {
    replaceGallerySelection(GallerySelection{ids, std::move(anchor), isSelecting});
}

std::optional<ImageEntry> ImageStore::previewedEntry() const {
    if (!selectedImageID_) return std::nullopt;
    for (const ImageEntry& entry : images_)
        if (entry.id == *selectedImageID_) return entry;
    return std::nullopt;
}

} // namespace quillora::library
