#include "quillora/library/ImageStore.h"

#include "ImageStoreFileHelpers.h"
#include "quillora/common/FailureSentences.h"
#include "quillora/library/Companions.h"
#include "quillora/library/FreedesktopTrash.h"
#include "quillora/platform/desktop/DialogFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// Handing captures out as files: download into the Downloads folder, save-as, and moving captures
// with their companions to the freedesktop Trash.

namespace quillora::library {

using namespace storefiles;

// ---------------------------------------------------------------- errors

QString failureWording(int errorNumber) {
    if (errorNumber == ENOSPC || errorNumber == EDQUOT) return QString::fromUtf8(common::diskFullSentence);
    if (errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS)
        return QString::fromUtf8(common::noPermissionSentence);
    return QString::fromUtf8(common::tryAgainSentence);
}

QString DownloadError::message() const {
    if (kind == Case::downloadsDirectoryUnavailable) return QStringLiteral("Couldn't find your Downloads folder.");
    if (!exportMessage.isEmpty()) return exportMessage;
    return failureWording(errorNumber);
}

// ---------------------------------------------------------------- default panels

void ImageStore::installDefaultPanels() {
    presentAlert = [](const Alert& alert) {
        QMessageBox box;
        box.setText(alert.message);
        box.setInformativeText(alert.informativeText);
        QList<QAbstractButton*> buttons;
        for (int i = 0; i < alert.buttons.size(); ++i) {
            QMessageBox::ButtonRole role = QMessageBox::RejectRole;
            if (alert.destructiveButton == i) role = QMessageBox::DestructiveRole;
            else if (!alert.cancelButton && i == 0) role = QMessageBox::AcceptRole;
            buttons.append(box.addButton(alert.buttons[i], role));
        }
        const int defaultIndex = alert.cancelButton.value_or(0);
        if (defaultIndex >= 0 && defaultIndex < buttons.size()) {
            box.setDefaultButton(qobject_cast<QPushButton*>(buttons[defaultIndex]));
            if (alert.cancelButton) box.setEscapeButton(buttons[defaultIndex]);
        }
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
