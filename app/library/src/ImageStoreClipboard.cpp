#include "quillora/library/ImageStore.h"

#include "ImageStoreFileHelpers.h"
#include "quillora/common/FailureSentences.h"
#include "quillora/library/ClipboardChangeCount.h"
#include "quillora/library/Companions.h"
#include "quillora/library/GalleryImageTransfer.h"
#include "quillora/library/PasteableImage.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Paths.h"
#include "quillora/recordingcore/RenderFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUuid>

// Handing captures out through the clipboard: one capture (a recording as its movie linked into a
// private folder, with the latest-recording note), or the gallery's multi-selection.

namespace quillora::library {

using namespace storefiles;

// ---------------------------------------------------------------- errors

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
    // The movie is linked, not copied, so the folder must sit on the file system the library and
    // the rendered exports live on: the owner-only scratch folder in the cache, not the runtime
    // folder (a small memory file system a hard link cannot reach).
    QString folder;
    try {
        folder = QString::fromStdString(recordingcore::RenderFolder::ensure().string()) +
                 QStringLiteral("/quillora-clipboard-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        platform::createPrivateDirectory(folder.toStdString());
    } catch (const std::exception&) {
        return source;
    }
    const QString link = folder + u'/' + QFileInfo(name).fileName();
    if (::link(bytes(source).constData(), bytes(link).constData()) != 0) {
        QDir().rmdir(folder);
        return source;
    }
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

} // namespace quillora::library
