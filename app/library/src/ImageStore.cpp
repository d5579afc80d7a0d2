#include "quillora/library/ImageStore.h"

#include "quillora/common/FailureSentences.h"

#include "quillora/library/ClipboardChangeCount.h"
#include "quillora/library/Companions.h"
#include "quillora/library/FolderWatch.h"
#include "quillora/platform/desktop/DialogFolders.h"
#include "quillora/library/FreedesktopTrash.h"
#include "quillora/library/GalleryImageTransfer.h"
#include "quillora/library/PasteableImage.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library {

namespace {

const QString pinnedKey = QStringLiteral("pinnedCaptureIDs");

QByteArray bytes(const QString& path) { return QFile::encodeName(path); }

bool existsFollowingLinks(const QString& path) {
    struct stat st{};
    return ::stat(bytes(path).constData(), &st) == 0;
}

bool lexists(const QString& path) {
    struct stat st{};
    return ::lstat(bytes(path).constData(), &st) == 0;
}

// Runs `work` on a worker thread and hands its value to `then` on the GUI thread while `guard` lives.
template <class Work, class Then>
void runInBackground(QObject* guard, Work work, Then then) {
    QPointer<QObject> target(guard);
    QThreadPool::globalInstance()->start([target, work = std::move(work), then = std::move(then)]() mutable {
        auto value = work();
        if (!target) return;
        QMetaObject::invokeMethod(
            target.data(),
            [target, then = std::move(then), value = std::move(value)]() mutable {
                if (target) then(std::move(value));
            },
            Qt::QueuedConnection);
    });
}

// Copies `source` into a new file beside `finalPath` (created 0600 with O_EXCL); answers its path or
// sets `err`. The caller renames or links it into place.
std::optional<QString> copyToTemporarySibling(const QString& source, const QString& finalPath, int* err) {
    const QString folder = QFileInfo(finalPath).absolutePath();
    const int in = ::open(bytes(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = errno;
        return std::nullopt;
    }
    QString temporary;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        temporary = folder + QStringLiteral("/.quillora-") + QUuid::createUuid().toString(QUuid::Id128) +
                    QStringLiteral(".part");
        out = ::open(bytes(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        *err = errno;
        ::close(in);
        return std::nullopt;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
            *err = errno ? errno : EIO;
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) {
        *err = errno;
        ok = false;
    }
    ::close(in);
    // A copy handed to the user gets ordinary permissions (what a new file of theirs would get).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out, 0666 & ~mask);
    if (::close(out) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(bytes(temporary).constData());
        return std::nullopt;
    }
    return temporary;
}

} // namespace

// ---------------------------------------------------------------- errors

QString failureWording(int errorNumber) {
    if (errorNumber == ENOSPC || errorNumber == EDQUOT) return QString::fromUtf8(common::diskFullSentence);
    if (errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS)
        return QString::fromUtf8(common::noPermissionSentence);
    return QString::fromUtf8(common::tryAgainSentence);
}

QString ServiceError::message() const {
    switch (kind) {
    case Case::clipboardChanged:
        return QStringLiteral("You copied something else while this image was preparing. Copy again when you are ready.");
    case Case::clipboardUnavailable: return QStringLiteral("The clipboard could not be updated. Please try copying again.");
    case Case::imageUnreadable:
        return QStringLiteral("The image could not be opened. Restore the original file and try again.");
    case Case::manifestUnreadable: return QStringLiteral("Couldn't read the recording's manifest.");
    case Case::render:
        if (underlying.isEmpty() || underlying == QString::fromUtf8(common::tryAgainSentence))
            return QStringLiteral("The recording could not be prepared. Your edits are saved. Please try again.");
        return underlying;
    }
    return {};
}

QString DownloadError::message() const {
    if (kind == Case::downloadsDirectoryUnavailable) return QStringLiteral("Couldn't find your Downloads folder.");
    if (!exportMessage.isEmpty()) return exportMessage;
    return failureWording(errorNumber);
}

// ---------------------------------------------------------------- construction

struct ImageStore::GalleryCopyTask {
    long long generation = 0;
    long long startChangeCount = 0;
    QStringList files;
    QList<QUrl> protectedURLs;
    QList<ImageEntry> entries;
    QStringList ids;
    GalleryImageTransfer::CancelFlag cancelled = std::make_shared<std::atomic_bool>(false);
    QTimer* wait = nullptr;
};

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
    presentAlert = [](const Alert& alert) {
        QMessageBox box;
        box.setText(alert.message);
        box.setInformativeText(alert.informativeText);
        QList<QAbstractButton*> buttons;
        for (const QString& title : alert.buttons)
            buttons.append(box.addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        if (!buttons.isEmpty()) box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
        box.exec();
        return static_cast<int>(buttons.indexOf(box.clickedButton()));
    };
    chooseSaveLocation = [](const QString& suggestedName) -> std::optional<QString> {
        QFileDialog dialog(nullptr, QStringLiteral("Save"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Save"));
        dialog.setDirectory(platform::desktop::dialogStartFolder());
        dialog.selectFile(suggestedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        platform::desktop::rememberDialogChoice(dialog.selectedFiles().first());
        return dialog.selectedFiles().first();
    };
    downloadsFolder = []() -> std::optional<QString> {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty() || folder == QDir::homePath()) return std::nullopt;
        if (!QDir().mkpath(folder)) return std::nullopt;
        return folder;
    };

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
    QDir dir(imagesDir_);
    if (!dir.exists() || !QFileInfo(imagesDir_).isReadable()) {
        publishImages({});
        return;
    }
    // A folder removed and made again (by the next capture) is a new folder: the watch follows it.
    if (directoryMonitor_) {
        struct stat st{};
        if (::stat(bytes(imagesDir_).constData(), &st) == 0 && watchedFolder_ != std::optional(std::pair(st.st_dev, st.st_ino)))
            startFolderMonitor();
    }
    const QStringList names = dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    QList<ImageEntry> entries;
    entries.reserve(names.size());
    for (const QString& name : names) {
        if (name.startsWith(u'.') || !isCaptureFileName(name)) continue;
        const QString path = imagesDir_ + u'/' + name;
        struct stat st{};
        if (::stat(bytes(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (auto entry = ImageEntry::fromFile(path)) entries.append(std::move(*entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [this](const ImageEntry& a, const ImageEntry& b) {
        const bool pa = pinnedIDs_.contains(a.id), pb = pinnedIDs_.contains(b.id);
        if (pa != pb) return pa;
        return a.modified > b.modified;
    });
    allImages_ = std::move(entries);
    totalCount_ = static_cast<int>(allImages_.size());
    publishImages(allImages_.mid(0, visibleLimit_));

    GallerySelection pruned = gallerySelection_;
    pruned.retainExisting(stillImageIDs());
    replaceGallerySelection(pruned);

    if (!knownImageIDs_.isEmpty()) {
        QSet<QString> announced;
        for (const ImageEntry& entry : allImages_) {
            if (knownImageIDs_.contains(entry.id) || announced.contains(entry.id)) continue;
            announced.insert(entry.id);
            if (iPadReceivedFilenames_.contains(entry.id)) continue;
            if (onNewImageDetected) onNewImageDetected(entry.path);
        }
    }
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

// ---------------------------------------------------------------- one capture to the clipboard

namespace {

struct DecodedCopy {
    QImage image;
    QByteArray png;          // PNG of the full image (for the image offer)
    std::optional<PasteableImage::Result> reduced; // long captures
};

} // namespace

void ImageStore::copyEntry(const ImageEntry& entry, CopyDone done) {
    cancelGalleryCopyTask();
    setIsCopyingImages(false);
    const long long startCount = ClipboardChangeCount::shared().value();
    const long long generation = ++clipboardGate_;
    setCopyingEntryID(entry.id);

    QPointer<ImageStore> self(this);
    auto finish = [self, generation, done](Result<QString, ServiceError> result) {
        if (!self) return;
        if (self->clipboardGate_ == generation) self->setCopyingEntryID(std::nullopt);
        if (done) done(std::move(result));
    };
    auto stale = [self, generation, startCount] {
        return self->clipboardGate_ != generation || ClipboardChangeCount::shared().value() != startCount;
    };
    auto succeeded = [self, entry](const QString& url) {
        if (entry.hasRecordingSidecar()) self->writeLatestRecording(entry);
        self->raiseCopyGeneration();
        if (self->onImageCopied) self->onImageCopied(entry.path);
        return url;
    };

    if (entry.hasRecordingSidecar()) {
        exportedFile(entry, [self, entry, finish, stale, succeeded](Result<QString, ServiceError> exported) {
            if (!self) return;
            if (std::holds_alternative<ServiceError>(exported)) return finish(std::get<ServiceError>(exported));
            const QString link = self->linkIntoClipboardFolder(std::get<QString>(exported), entry.suggestedFileName());
            if (stale()) return finish(ServiceError{ServiceError::Case::clipboardChanged, {}});
            auto* data = new QMimeData;
            data->setUrls({QUrl::fromLocalFile(link)});
            if (!platform::Clipboard::writeMimeData(data))
                return finish(ServiceError{ServiceError::Case::clipboardUnavailable, {}});
            finish(succeeded(link));
        });
        return;
    }

    const QString path = entry.path;
    runInBackground(
        this,
        [path]() -> std::optional<DecodedCopy> {
            QImageReader reader(path);
            reader.setAutoTransform(true);
            const QByteArray format = reader.format();
            DecodedCopy copy;
            copy.image = reader.read();
            if (copy.image.isNull()) return std::nullopt;
            copy.reduced = PasteableImage::make(copy.image);
            if (!copy.reduced) {
                if (format == "png") {
                    QFile f(path);
                    if (f.open(QIODevice::ReadOnly)) copy.png = f.readAll();
                }
                // Other formats: the clipboard layer encodes the image when asked.
            }
            return copy;
        },
        [self, path, finish, stale, succeeded](std::optional<DecodedCopy> decoded) {
            if (!decoded) return finish(ServiceError{ServiceError::Case::imageUnreadable, {}});
            if (stale()) return finish(ServiceError{ServiceError::Case::clipboardChanged, {}});
            bool written = false;
            if (decoded->reduced) {
                auto* data = new QMimeData;
                data->setData(QStringLiteral("image/png"), decoded->reduced->png);
                data->setUrls({QUrl::fromLocalFile(path)});
                written = platform::Clipboard::writeMimeData(data);
            } else {
                written = platform::Clipboard::writeImage(decoded->image, decoded->png);
            }
            if (!written) return finish(ServiceError{ServiceError::Case::clipboardUnavailable, {}});
            finish(succeeded(path));
        });
}

void ImageStore::copyEntryAndReport(const ImageEntry& entry, std::function<void()> onCopied) {
    QPointer<ImageStore> self(this);
    copyEntry(entry, [self, onCopied](Result<QString, ServiceError> result) {
        if (std::holds_alternative<QString>(result)) {
            if (onCopied) onCopied();
            return;
        }
        const ServiceError& error = std::get<ServiceError>(result);
        if (error.kind == ServiceError::Case::clipboardChanged) return;
        if (self && self->onCopyFailure) self->onCopyFailure(error.message());
    });
}

QString ImageStore::linkIntoClipboardFolder(const QString& source, const QString& name) {
    const QString folder = QString::fromStdString(platform::privateTemporaryFolder().string()) +
                           QStringLiteral("/quillora-clipboard-") +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        platform::createPrivateDirectory(folder.toStdString());
    } catch (const std::exception&) {
        return source;
    }
    const QString link = folder + u'/' + QFileInfo(name).fileName();
    if (::link(bytes(source).constData(), bytes(link).constData()) != 0) return source;
    QTimer::singleShot(clipboardFolderLifetimeSeconds * 1000, [folder] {
        QThreadPool::globalInstance()->start([folder] { QDir(folder).removeRecursively(); });
    });
    return link;
}

void ImageStore::writeLatestRecording(const ImageEntry& entry) {
    const QString target = QFileInfo(imagesDir_).absolutePath() + QStringLiteral("/latest_recording");
    try {
        platform::writeFileAtomically(target.toStdString(), stemOf(entry.filename).toStdString(), {0644, false});
    } catch (const std::exception&) {
    }
}

// ---------------------------------------------------------------- several captures to the clipboard

void ImageStore::cancelGalleryCopyTask() {
    if (!galleryCopyTask_) return;
    galleryCopyTask_->cancelled->store(true);
    if (galleryCopyTask_->wait) {
        galleryCopyTask_->wait->stop();
        galleryCopyTask_->wait->deleteLater();
        galleryCopyTask_->wait = nullptr;
    }
}

void ImageStore::copyGallerySelection() {
    if (!gallerySelection_.isSelecting) {
        if (auto entry = previewedEntry()) copyEntryAndReport(*entry);
        return;
    }
    const QList<ImageEntry> entries = selectedStillEntries();
    cancelGalleryCopyTask();
    const long long startCount = ClipboardChangeCount::shared().value();
    const long long generation = ++clipboardGate_;
    setCopyingEntryID(std::nullopt);
    setIsCopyingImages(false);
    if (entries.isEmpty()) return;

    auto task = std::make_shared<GalleryCopyTask>();
    task->generation = generation;
    task->startChangeCount = startCount;
    task->entries = entries;
    for (const ImageEntry& e : entries) {
        task->ids.append(e.id);
        task->files.append(e.path);
    }
    setCopiedSelectionIDs({});
    setIsCopyingImages(true);
    task->protectedURLs = GalleryImageTransfer::readClipboardReference();
    galleryCopyTask_ = task;

    // A burst of selection clicks becomes one snapshot: each newer request cancels this wait.
    task->wait = new QTimer(this);
    task->wait->setSingleShot(true);
    task->wait->setTimerType(Qt::PreciseTimer);
    connect(task->wait, &QTimer::timeout, this, [this, task] {
        task->wait->deleteLater();
        task->wait = nullptr;
        runGalleryCopy(task);
    });
    task->wait->start(60);
}

bool ImageStore::galleryRequestStillWanted(const GalleryCopyTask& task) const {
    return !task.cancelled->load() && gallerySelection_.isSelecting && selectedStillEntries() == task.entries &&
           clipboardGate_ == task.generation && ClipboardChangeCount::shared().value() == task.startChangeCount;
}

void ImageStore::runGalleryCopy(std::shared_ptr<GalleryCopyTask> task) {
    const QString root = GalleryImageTransfer::transferRoot();
    using Outcome = std::variant<GalleryImageTransfer::Snapshot, GalleryImageTransfer::Failure, bool /*cancelled*/>;
    runInBackground(
        this,
        [task, root]() -> Outcome {
            try {
                return GalleryImageTransfer::prepareSnapshot(task->files, task->protectedURLs, root, task->cancelled);
            } catch (const GalleryImageTransfer::Cancelled&) {
                return true;
            } catch (const GalleryImageTransfer::Error& e) {
                return e.failure;
            } catch (...) {
                return GalleryImageTransfer::Failure::storage;
            }
        },
        [this, task](Outcome outcome) {
            if (std::holds_alternative<bool>(outcome)) return finishGalleryCopy(task);
            if (std::holds_alternative<GalleryImageTransfer::Failure>(outcome)) {
                const bool wanted = !task->cancelled->load() && galleryRequestStillWanted(*task);
                if (wanted && onCopyFailure)
                    onCopyFailure(GalleryImageTransfer::message(std::get<GalleryImageTransfer::Failure>(outcome)));
                return finishGalleryCopy(task);
            }
            const auto& snapshot = std::get<GalleryImageTransfer::Snapshot>(outcome);
            if (!galleryRequestStillWanted(*task)) {
                QDir(snapshot.directory).removeRecursively();
                return finishGalleryCopy(task);
            }
            try {
                if (GalleryImageTransfer::writeToClipboard(snapshot, task->startChangeCount)) {
                    setCopiedSelectionIDs(task->ids);
                    copiedSelectionChangeCount_ = ClipboardChangeCount::shared().value();
                    raiseCopyGeneration();
                } else {
                    QDir(snapshot.directory).removeRecursively();
                }
            } catch (const GalleryImageTransfer::Error& e) {
                QDir(snapshot.directory).removeRecursively();
                if (onCopyFailure) onCopyFailure(GalleryImageTransfer::message(e.failure));
            }
            finishGalleryCopy(task);
        });
}

void ImageStore::finishGalleryCopy(std::shared_ptr<GalleryCopyTask> task) {
    if (clipboardGate_ == task->generation) setIsCopyingImages(false);
}

// ---------------------------------------------------------------- download and save-as

void ImageStore::download(const ImageEntry& entry, DownloadDone done) {
    const auto folder = downloadsFolder ? downloadsFolder() : std::nullopt;
    if (!folder) {
        done(DownloadError{DownloadError::Case::downloadsDirectoryUnavailable, 0, {}});
        return;
    }
    QPointer<ImageStore> self(this);
    exportedFile(entry, [self, entry, folder = *folder, done](Result<QString, ServiceError> exported) {
        if (std::holds_alternative<ServiceError>(exported)) {
            done(DownloadError{DownloadError::Case::copyFailed, 0, std::get<ServiceError>(exported).message()});
            return;
        }
        const QString source = std::get<QString>(exported);
        const QString name = entry.suggestedFileName();
        const QString stem = stemOf(entry.filename);
        const QString ext = extensionOf(name);
        QObject* guard = self ? static_cast<QObject*>(self.data()) : QCoreApplication::instance();
        runInBackground(
            guard,
            [source, folder, name, stem, ext]() -> Result<QString, DownloadError> {
                int err = 0;
                const QString first = folder + u'/' + name;
                const auto temporary = copyToTemporarySibling(source, first, &err);
                if (!temporary) return DownloadError{DownloadError::Case::copyFailed, err, {}};
                // The name is taken atomically: link() fails when another item already holds it.
                for (int n = 1; n < 100000; ++n) {
                    const QString candidate =
                        n == 1 ? first : folder + u'/' + stem + QStringLiteral(" (%1).").arg(n) + ext;
                    if (lexists(candidate)) continue;
                    if (::link(bytes(*temporary).constData(), bytes(candidate).constData()) == 0) {
                        ::unlink(bytes(*temporary).constData());
                        return candidate;
                    }
                    if (errno != EEXIST) {
                        err = errno;
                        break;
                    }
                }
                ::unlink(bytes(*temporary).constData());
                return DownloadError{DownloadError::Case::copyFailed, err ? err : EEXIST, {}};
            },
            [done](Result<QString, DownloadError> result) { done(std::move(result)); });
    });
}

void ImageStore::saveCopy(const ImageEntry& entry, const QString& target,
                          std::function<void(std::optional<QString> error)> done) {
    QPointer<ImageStore> self(this);
    exportedFile(entry, [self, target, done](Result<QString, ServiceError> exported) {
        if (std::holds_alternative<ServiceError>(exported)) {
            done(std::get<ServiceError>(exported).message());
            return;
        }
        const QString source = std::get<QString>(exported);
        QObject* guard = self ? static_cast<QObject*>(self.data()) : QCoreApplication::instance();
        runInBackground(
            guard,
            [source, target]() -> std::optional<QString> {
                struct stat s{}, t{};
                if (::stat(bytes(source).constData(), &s) == 0 && ::stat(bytes(target).constData(), &t) == 0 &&
                    s.st_dev == t.st_dev && s.st_ino == t.st_ino)
                    return std::nullopt; // saving a file onto itself: it already holds these bytes
                int err = 0;
                const auto temporary = copyToTemporarySibling(source, target, &err);
                if (!temporary) return failureWording(err);
                // Replaces the old item only now that the complete copy exists.
                if (::rename(bytes(*temporary).constData(), bytes(target).constData()) != 0) {
                    err = errno;
                    ::unlink(bytes(*temporary).constData());
                    return failureWording(err);
                }
                return std::nullopt;
            },
            [done](std::optional<QString> error) { done(std::move(error)); });
    });
}

void ImageStore::saveCopyAs(const ImageEntry& entry) {
    const auto target = chooseSaveLocation ? chooseSaveLocation(entry.suggestedFileName()) : std::nullopt;
    if (!target) return;
    QPointer<ImageStore> self(this);
    saveCopy(entry, *target, [self](std::optional<QString> error) {
        if (error && self && self->presentAlert) self->presentAlert(Alert{*error, {}, {QStringLiteral("OK")}});
    });
}

// ---------------------------------------------------------------- trash

QString ImageStore::trashConfirmationMessage(int count) {
    return QStringLiteral("Move %1 %2 to Trash?").arg(count).arg(count == 1 ? QStringLiteral("image") : QStringLiteral("images"));
}

QStringList ImageStore::trashURLs(const ImageEntry& entry) const {
    const QString file = entry.path;
    const QString folder = QFileInfo(file).absolutePath();
    const QString stem = stemOf(entry.filename);
    const QStringList candidates = {
        file,
        file + QStringLiteral(".annotations.json"),
        editableDocumentURL(editableDocumentsRoot_, file),
        folder + u'/' + stem + QStringLiteral(".mov"),
        folder + u'/' + stem + QStringLiteral(".recording.json"),
        folder + u'/' + stem + QStringLiteral(".manifest.txt"),
        folder + u'/' + stem + QStringLiteral("_keyframes"),
        folder + u'/' + stem + QStringLiteral("_storyboard"),
    };
    QStringList urls;
    for (const QString& candidate : candidates)
        if (existsFollowingLinks(candidate)) urls.append(candidate);
    if (auto bundle = recordingBundleDirectory(stem, folder, recordingsRoot_)) urls.append(*bundle);
    return urls;
}

QList<ImageEntry> ImageStore::unpinnedEntries() const {
    QList<ImageEntry> result;
    for (const ImageEntry& entry : allImages_)
        if (!pinnedIDs_.contains(entry.id)) result.append(entry);
    return result;
}

void ImageStore::moveToTrash(const QList<ImageEntry>& entries, const QStringList& extraURLs,
                             std::function<void(bool)> completion) {
    performTrash(entries, extraURLs, std::move(completion), true);
}

void ImageStore::performTrash(const QList<ImageEntry>& entries, const QStringList& extraURLs,
                              std::function<void(bool)> completion, bool reportRefusal) {
    auto refuse = [&] {
        if (reportRefusal && completion) completion(false);
    };
    if (trashInProgress_) return refuse();
    // Each capture leads its companions: when the capture itself cannot move, its companions stay
    // with it instead of leaving it behind without its sidecar or recording.
    QList<QStringList> groups;
    for (const ImageEntry& entry : entries) {
        const QStringList urls = trashURLs(entry);
        if (!urls.isEmpty()) groups.append(urls);
    }
    for (const QString& extra : extraURLs) groups.append(QStringList{extra});
    if (groups.isEmpty()) return refuse();

    trashInProgress_ = true;
    isSaving_ = true;
    const QString homeTrash = homeTrash_;
    runInBackground(
        this,
        [groups, homeTrash]() -> bool {
            const FreedesktopTrash trash(homeTrash);
            bool everything = true;
            for (const QStringList& group : groups) {
                for (qsizetype i = 0; i < group.size(); ++i) {
                    if (!trash.trash(group[i])) {
                        everything = false;
                        if (i == 0) break;
                    }
                }
            }
            return everything;
        },
        [this, completion](bool everything) {
            isSaving_ = false;
            trashInProgress_ = false;
            reload();
            if (selectedImageID_ && !previewedEntry()) setSelectedImageID(std::nullopt);
            if (completion) completion(everything);
            if (!everything && presentAlert)
                presentAlert(Alert{QStringLiteral("Could not move every capture to Trash"),
                                   QStringLiteral("The captures that could not be moved remain in your gallery. "
                                                  "Check folder access and try again."),
                                   {QStringLiteral("OK")}});
        });
}

void ImageStore::confirmTrash() {
    const QList<ImageEntry> entries = selectedStillEntries();
    if (entries.isEmpty()) return;
    setIsShowingConfirmation(true);
    const int choice =
        presentAlert ? presentAlert(Alert{trashConfirmationMessage(static_cast<int>(entries.size())),
                                          QStringLiteral("You can recover them from the Trash."),
                                          {QStringLiteral("Move to Trash"), QStringLiteral("Cancel")}})
                     : 1;
    if (choice == 0) {
        QPointer<ImageStore> self(this);
        performTrash(entries, {}, [self](bool everything) {
            if (self && everything) self->replaceGallerySelection(GallerySelection::cleared());
        }, false);
    }
    setIsShowingConfirmation(false);
}

void ImageStore::trashUnpinnedCaptures() {
    const QStringList stale = scanStaleRecordingBundles(imagesDir_, recordingsRoot_, 600);
    performTrash(unpinnedEntries(), stale, {}, false);
}

} // namespace quillora::library
