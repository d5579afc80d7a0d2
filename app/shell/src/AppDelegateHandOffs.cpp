// What the editor, whiteboard, viewer, recording coordinator, iPad link, gallery and toast hand to
// the delegate, and how each outcome is announced. Every callback holds the delegate weakly.
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/TrayIconMotion.h"
#include "quillora/library/gallery/GalleryMotion.h"

#include "quillora/capture/CaptureFileName.h"
#include "quillora/pairing/TrustRecords.h"
#include "quillora/capture/ImageEncoding.h"
#include "quillora/platform/Logger.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/ipad/views/AddIPadView.h"
#include "quillora/settings/SettingsRowKit.h"
#include "quillora/ipad/views/QRPairingView.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/pairing/PairSession.h"

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QSystemTrayIcon>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

QString qs(const fs::path& p) { return QString::fromStdString(p.string()); }
fs::path fp(const QString& p) { return fs::path(p.toStdString()); }

ToastWording::Words words(const std::string& title, const std::optional<std::string>& subtitle,
                          const std::optional<std::string>& copiedSubtitle, bool isRecording, bool withoutHint) {
    return ToastWording::words(title, subtitle, copiedSubtitle, isRecording, withoutHint);
}

// Writes bytes under a name nobody holds: created exclusively, owner-only, retried on a clash.
std::optional<fs::path> writeNewFile(const fs::path& folder, const std::string& prefix, const std::string& extension,
                                     const std::vector<std::uint8_t>& bytes) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fs::path target = folder / capture::uniqueCaptureFileName(folder, prefix, extension);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        std::size_t done = 0;
        bool ok = true;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok && ::fsync(fd) != 0) ok = false;
        ::close(fd);
        if (!ok) {
            ::unlink(target.c_str());
            return std::nullopt;
        }
        return target;
    }
    return std::nullopt;
}

QByteArray pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return bytes;
}

} // namespace

StatusIconFeedback& AppDelegate::iconFeedback() {
    if (!iconFeedback_) {
        QPointer<AppDelegate> self(this);
        iconFeedback_ = std::make_unique<StatusIconFeedback>(
            [self]() -> std::optional<StatusIconFeedback::Button> {
                if (!self || !self->statusItem || !self->statusItem->trayIcon()) return std::nullopt;
                QSystemTrayIcon* tray = self->statusItem->trayIcon();
                // The landing bump and the fade back are drawn as short runs of pictures.
                if (!self->trayIconMotion_ || self->trayIconMotion_->parent() != tray)
                    self->trayIconMotion_ = new TrayIconMotion([tray] { return tray->icon(); },
                                                               [tray](const QIcon& icon) { tray->setIcon(icon); }, tray);
                QPointer<TrayIconMotion> motion = self->trayIconMotion_;
                return StatusIconFeedback::Button{[tray](const QIcon& icon) { tray->setIcon(icon); },
                                                  [motion] {
                                                      if (motion) motion->crossFade();
                                                  },
                                                  [motion] {
                                                      if (motion) motion->bump();
                                                  }};
            },
            [self] {
                if (self && self->statusItem) self->statusItem->refreshStatusItemIcon();
            },
            [self] {
                if (!self) return false;
                const ThumbnailToast& t = *self->toast;
                return t.window() && t.state().mode() == ToastState::Mode::content && !t.environment.reduceMotion() &&
                       t.environment.menuBarVisible();
            },
            [self] { return self && self->toast->environment.reduceMotion(); });
    }
    return *iconFeedback_;
}

void AppDelegate::sendHandOffSignal() {
    iconFeedback().showActive();
    if (updateCoordinator) updateCoordinator->scheduleCheck(0);
}

void AppDelegate::hideGalleryPanel() {
    if (statusItem) statusItem->hideGalleryPanel();
}

void AppDelegate::removeGalleryClickMonitors() {
    if (statusItem) statusItem->removeGalleryClickMonitors();
}

void AppDelegate::restoreGalleryClickMonitors() {
    if (statusItem) statusItem->restoreGalleryClickMonitors();
}

// ------------------------------------------------------------------ wiring

void AppDelegate::wireComponents() {
    QPointer<AppDelegate> self(this);
    if (!copyImage) copyImage = [](const QImage& image) { return capture::copyImageToPasteboard(image); };
    if (!downloadsFolder)
        downloadsFolder = []() -> std::optional<QString> {
            const QString d = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
            if (d.isEmpty() || !QFileInfo(d).isDir()) return std::nullopt;
            return d;
        };
    if (!presentAlert)
        presentAlert = [](const QString& message, const QString& informative) {
            QMessageBox box;
            box.setIcon(QMessageBox::Warning);
            box.setText(message);
            box.setInformativeText(informative);
            box.setStandardButtons(QMessageBox::Ok);
            box.exec();
        };
    if (!revealInFileManager)
        revealInFileManager = [](const QString& path) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        };
    if (!openFolder) openFolder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    if (!now) now = [] { return std::chrono::system_clock::now(); };

    auto& editor = *neighbours.editorWindow;
    auto& whiteboard = *neighbours.whiteboardWindow;
    auto& viewer = *neighbours.unifiedViewer;

    // The editor and the whiteboard write on their save threads: this part touches only the capture
    // folder's naming and writing and the document store (atomic writes of their own files), never
    // the delegate. The capture manager outlives both windows, which join their threads as they go.
    auto writeNew = [manager = captureManager.get(), store = neighbours.editableDocumentStore](
                        const QImage& flattened, const annotation::EditableImageDocument& document) {
        return manager->writeToImages(
            flattened, [&store, &document](const QImage& image, const fs::path& file) { store->save(document, image, file); });
    };
    editor.onSave = [writeNew, store = neighbours.editableDocumentStore](
                        const QImage& flattened, const annotation::EditableImageDocument& document,
                        const std::optional<fs::path>& source) -> fs::path {
        if (!source) return writeNew(flattened, document);
        store->save(document, flattened, *source);
        return *source;
    };
    whiteboard.onSave = [writeNew](const QImage& flattened, const annotation::EditableImageDocument& document,
                                   const std::optional<fs::path>&) { return writeNew(flattened, document); };
    // Back on the GUI thread once the write landed: the usage count, the clipboard, the library and
    // the toast.
    auto saved = [self](editor::OverlayWindowController& window, const QImage& flattened,
                        const annotation::EditableImageDocument& document, const fs::path& url, bool newCapture) {
        if (!self) return;
        AppDelegate& d = *self;
        if (newCapture) {
            d.captureManager->countSavedCapture(true, !document.annotations.empty());
        } else {
            if (!document.annotations.empty()) d.neighbours.usageReporter->record(updates::UsageEvent::annotationSaves);
            window.setSourceURL(url);
        }
        const bool copied = d.copyImage(flattened);
        d.imageStore->setSelectedImageID(QString::fromStdString(url.filename().string()));
        d.imageStore->reload();
        if (copied) d.sendHandOffSignal();
        d.toast->showCopyResult(copied, nullptr);
    };
    // The library's saving state spans the write: set as it starts, cleared once it landed or failed.
    for (editor::OverlayWindowController* window : {&editor, &whiteboard}) {
        window->onSaved = [saved, window](const QImage& flattened, const annotation::EditableImageDocument& document,
                                          const fs::path& url, bool newCapture) {
            saved(*window, flattened, document, url, newCapture);
        };
        window->onSavingChanged = [self](bool saving) {
            if (self) self->imageStore->setIsSaving(saving);
        };
    }
    // The viewer writes on its save thread: this part touches only the document store (atomic
    // writes of its own files), never the delegate.
    viewer.onSave = [store = neighbours.editableDocumentStore](const QImage& image, const fs::path& file,
                                                               const annotation::EditableImageDocument& document, bool) {
        std::error_code ec;
        const auto modified = fs::last_write_time(file, ec);
        const bool haveDate = !ec;
        store->save(document, image, file);
        if (haveDate) fs::last_write_time(file, modified, ec); // keeps the capture's place in the gallery
    };
    viewer.onSaved = [self](const QImage& image, const fs::path& file, const annotation::EditableImageDocument& document,
                            bool copy) {
        if (!self) return;
        AppDelegate& d = *self;
        if (!document.annotations.empty()) d.neighbours.usageReporter->record(updates::UsageEvent::annotationSaves);
        if (!copy) return;
        const bool copied = d.copyImage(image);
        d.imageStore->setSelectedImageID(QString::fromStdString(file.filename().string()));
        d.imageStore->reload();
        if (copied) d.sendHandOffSignal();
        d.toast->showCopyResult(copied, nullptr);
    };

    editor.onCopy = [self](const QImage& image) -> bool {
        if (!self) return false;
        AppDelegate& d = *self;
        if (!d.copyImage(image)) {
            d.toast->showError("Could not copy", "The clipboard is unavailable. Your edits are still open.", nullptr);
            return false;
        }
        d.sendHandOffSignal();
        d.toast->showCopyResult(true, nullptr);
        // A copy goes to the tablet only while automatic sending is on.
        if (d.neighbours.connectionState->isIPadConnected() && d.settings_.boolValue("autoSendToIPad")) {
            const QByteArray bytes = pngBytes(image);
            if (!bytes.isEmpty())
                QTimer::singleShot(0, &d, [self, bytes] {
                    if (self && self->networkManager) self->networkManager->queueImageForIPad(bytes);
                });
        }
        return true;
    };
    editor.onDownload = [self](const QImage& image) {
        if (!self) return;
        AppDelegate& d = *self;
        const std::optional<QString> folder = d.downloadsFolder();
        if (!folder) {
            // Said as the gallery says it: nothing was written, and the user learns why.
            d.presentAlert("Download failed",
                           library::DownloadError{library::DownloadError::Case::downloadsDirectoryUnavailable}.message());
            return;
        }
        const std::optional<fs::path> written = writeNewFile(fp(*folder), "Quillora", "png", capture::encodePngImage(image));
        if (!written) {
            d.presentAlert("Could not download image",
                           "Your image is still open. Check available storage and access to Downloads, then try again.");
            return;
        }
        d.neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
        d.toast->showContent(*written, std::nullopt,
                             words("Downloaded", "Click to reveal in file manager", std::nullopt, false, true), false,
                             nullptr, [self](const fs::path& url) {
                                 if (self) self->revealInFileManager(qs(url));
                             });
    };
    editor.onSendToIPad = [self](const QByteArray& bytes) {
        QTimer::singleShot(0, qApp, [self, bytes] {
            if (self && self->networkManager) self->networkManager->queueImageForIPad(bytes);
        });
    };
    editor.onDelete = [self] {
        if (!self) return;
        const std::optional<fs::path> source = self->neighbours.editorWindow->sourceURL();
        if (!source) return;
        for (const library::ImageEntry& entry : self->imageStore->images())
            if (fp(entry.path) == *source) {
                self->trashCapture(entry, [self] {
                    if (!self) return;
                    self->neighbours.editorWindow->setSourceURL(std::nullopt);
                    self->neighbours.editorWindow->tearDown();
                    self->neighbours.activationPolicy->syncActivationPolicyWithWindows();
                });
                return;
            }
    };
    editor.onCancel = [self] {
        if (self) self->neighbours.editorWindow->setSourceURL(std::nullopt);
    };
    // The app's menus follow what the windows can do now.
    editor.onCommandsChanged = [self] {
        if (self) self->queueMenuValidation();
    };
    whiteboard.onCommandsChanged = editor.onCommandsChanged;
    viewer.onCommandsChanged = editor.onCommandsChanged;
    whiteboard.onCopy = editor.onCopy;
    whiteboard.onDownload = editor.onDownload;
    whiteboard.onSendToIPad = editor.onSendToIPad;
    viewer.onCopy = editor.onCopy;
    viewer.onDownload = editor.onDownload;
    viewer.onSendToIPad = editor.onSendToIPad;
    viewer.onTrash = [self](const QString&) {
        if (self) self->toast->showMovedToTrash(nullptr);
    };
    viewer.onSaveRecording = [self](const library::ImageEntry& e) {
        if (self) self->runRecordingAction(e, 0);
    };
    viewer.onCopyRecording = [self](const library::ImageEntry& e) {
        if (self) self->runRecordingAction(e, 1);
    };
    viewer.onDownloadRecording = [self](const library::ImageEntry& e) {
        if (self) self->runRecordingAction(e, 2);
    };
    viewer.onCopyForAI = [self](const library::ImageEntry& e) {
        if (self) self->copyRecordingForAI(e);
    };
    editor.setConnectionState(neighbours.connectionState);
    whiteboard.setConnectionState(neighbours.connectionState);
    viewer.setConnectionState(neighbours.connectionState);

    imageStore->onCopyFailure = [self](const QString& message) {
        if (self) self->toast->showError("Could not copy", message.toStdString(), nullptr);
    };
}

void AppDelegate::wireToast() {
    QPointer<AppDelegate> self(this);
    toast->statusItemFrame = [self]() -> std::optional<QRect> {
        if (!self || !self->statusItem) return std::nullopt;
        return platform::desktop::trayIconGeometry(self->statusItem->trayIcon()); // none: the card fades
    };
    toast->onArrivedHome = [self] {
        if (self) self->iconFeedback().cardArrived();
    };
    toast->onGoneWithoutLanding = [self] {
        if (self) self->iconFeedback().cardGone();
    };
    auto open = [self](const fs::path& url, QScreen* screen) {
        if (self) self->openCapture(url, screen);
    };
    toast->onTap = open;
    toast->onRecordingTap = open;
}

// ------------------------------------------------------------------ library

void AppDelegate::trashCapture(const library::ImageEntry& entry, std::function<void()> continuation) {
    QPointer<AppDelegate> self(this);
    imageStore->moveToTrash({entry}, {}, [self, entry, continuation](bool ok) {
        if (!self || !ok) return;
        if (self->imageStore->selectedImageID() == entry.id) self->imageStore->setSelectedImageID(std::nullopt);
        self->toast->showMovedToTrash(nullptr);
        if (continuation) continuation();
    });
}

void AppDelegate::announceCopy(const library::ImageEntry& entry) {
    sendHandOffSignal();
    if (toast->wasDismissedByUser()) {
        toast->showContent(fp(entry.path), std::nullopt, {}, false, nullptr); // clears the flag, shows nothing
        return;
    }
    neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
    toast->showContent(fp(entry.path), std::nullopt, words("Copied to clipboard", std::nullopt, std::nullopt, false, false),
                       false, nullptr);
}

void AppDelegate::announceDownload(const library::ImageEntry& entry,
                                   const library::Result<QString, library::DownloadError>& outcome) {
    if (const auto* error = std::get_if<library::DownloadError>(&outcome)) {
        presentAlert("Download failed", error->message());
        return;
    }
    const QString downloaded = std::get<QString>(outcome);
    if (updateCoordinator) updateCoordinator->scheduleCheck(0);
    if (toast->wasDismissedByUser()) {
        toast->showContent(fp(entry.path), std::nullopt, {}, false, nullptr);
        return;
    }
    neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
    QPointer<AppDelegate> self(this);
    toast->showContent(fp(entry.path), std::nullopt,
                       words("Downloaded", "Click to reveal in file manager", std::nullopt, false, true), false, nullptr,
                       [self, downloaded](const fs::path&) {
                           if (!self) return;
                           self->hideGalleryPanel();
                           if (QFileInfo::exists(downloaded))
                               self->revealInFileManager(downloaded);
                           else if (auto folder = self->downloadsFolder())
                               self->openFolder(*folder);
                       });
}

void AppDelegate::openCapture(const fs::path& url, QScreen* screen) {
    const QString id = QString::fromStdString(url.filename().string());
    for (const library::ImageEntry& entry : imageStore->images())
        if (entry.id == id) {
            neighbours.unifiedViewer->open(entry, *imageStore, screen);
            return;
        }
}

std::optional<library::ImageEntry> AppDelegate::latestCapture() const {
    // Pinned captures lead the gallery's order; the latest is the one taken last, pinned or not.
    const auto& images = imageStore->images();
    if (images.isEmpty()) return std::nullopt;
    auto latest = std::max_element(images.begin(), images.end(),
                                   [](const library::ImageEntry& a, const library::ImageEntry& b) { return a.modified < b.modified; });
    return *latest;
}

void AppDelegate::annotateLatest() {
    hideGalleryPanel();
    if (auto latest = latestCapture()) neighbours.unifiedViewer->open(*latest, *imageStore, nullptr);
}

void AppDelegate::openWhiteboard() {
    hideGalleryPanel();
    neighbours.whiteboardWindow->showWhiteboard(std::nullopt);
}

void AppDelegate::copyLatest() {
    const auto latest = latestCapture();
    if (!latest) return;
    const library::ImageEntry entry = *latest;
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, entry] {
        if (!self) return;
        self->imageStore->copyEntryThen(entry, [self, entry] {
            if (self) self->announceCopy(entry);
        });
    });
}

void AppDelegate::editLatest() {
    const auto latest = latestCapture();
    if (!latest) return;
    openInEditor(*latest);
    hideGalleryPanel();
}

void AppDelegate::openInEditor(const library::ImageEntry& entry) {
    QImageReader reader(entry.path);
    const QImage image = reader.read();
    if (image.isNull()) return;
    neighbours.editorWindow->setSourceURL(fp(entry.path));
    neighbours.editorWindow->setHasSourceImage(true);
    neighbours.editorWindow->showAnnotationWindow(image);
}

// ------------------------------------------------------------------ recordings

void AppDelegate::setUpRecording() {
    recordingCoordinator = neighbours.makeRecordingCoordinator();
    recordingWidget = neighbours.makeRecordingWidget(*recordingCoordinator);
    recordingWidget->observeCoordinator();
    QPointer<AppDelegate> self(this);
    recordingCoordinator->onRecordingFinished = [self](const fs::path& folder) {
        if (self) self->finishRecording(folder);
    };
    recordingCoordinator->onStartFailed = [self](std::exception_ptr error) {
        if (self) self->reportRecordingStartFailure(error);
    };
    setUpLaser();
}

void AppDelegate::toggleRecording() {
    hideGalleryPanel();
    const QPointF at = QCursor::pos();
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, at] {
        if (!self || !self->recordingCoordinator) return;
        if (self->recordingCoordinator->state() != recording::RecordingCoordinator::CoordinatorState::idle)
            self->recordingCoordinator->stopRecording();
        else
            self->recordingCoordinator->startRecording(at, false);
    });
}

void AppDelegate::finishRecording(const fs::path& folder) {
    sendHandOffSignal();
    const fs::path poster = fp(imageStore->imagesDir()) / (folder.filename().string() + ".jpg");
    QScreen* screen = recordingCoordinator ? recordingCoordinator->recordingScreen() : nullptr;
    const bool bySystem = recordingCoordinator && recordingCoordinator->lastRecordingEndedBySystem();
    toast->showContent(poster, std::nullopt,
                       words("Recording saved", "Video copied · Click to watch",
                             bySystem ? std::optional<std::string>("Stopped by the system") : std::nullopt, true, false),
                       true, screen);
    static const platform::Logger recordingLog("com.quillora", "app");
    recordingLog.info("recording_announced toast=" + std::string(toast->window() && toast->window()->isVisible() ? "shown" : "hidden") + " title=" + toast->state().title());
}

void AppDelegate::reportRecordingStartFailure(std::exception_ptr error) {
    toast->showError("Recording didn't start", FailureWording::message(error), nullptr);
}

void AppDelegate::runRecordingAction(const library::ImageEntry& entry, int action) {
    toast->showProcessing(nullptr);
    QPointer<AppDelegate> self(this);
    if (action == 2) {
        imageStore->download(entry, [self, entry](library::Result<QString, library::DownloadError> outcome) {
            if (!self) return;
            if (auto* error = std::get_if<library::DownloadError>(&outcome)) {
                self->toast->showError("Download failed", error->message().toStdString(), nullptr);
                return;
            }
            const QString downloaded = std::get<QString>(outcome);
            if (self->updateCoordinator) self->updateCoordinator->scheduleCheck(0);
            self->toast->showContent(fp(entry.path), std::nullopt,
                                     words("Downloaded", "Click to reveal in file manager", std::nullopt, true, true), true,
                                     nullptr, [self, downloaded](const fs::path&) {
                                         if (!self) return;
                                         if (QFileInfo::exists(downloaded))
                                             self->revealInFileManager(downloaded);
                                         else if (auto folder = self->downloadsFolder())
                                             self->revealInFileManager(*folder);
                                     });
        });
        return;
    }
    imageStore->copyEntry(entry, [self, entry, action](library::Result<QString, library::ServiceError> outcome) {
        if (!self) return;
        if (auto* error = std::get_if<library::ServiceError>(&outcome)) {
            self->toast->showError(action == 0 ? "Save failed" : "Copy failed", error->message().toStdString(), nullptr);
            return;
        }
        self->sendHandOffSignal();
        self->toast->showContent(fp(entry.path), std::nullopt,
                                 action == 0 ? words("Recording saved", "Video copied · Click to watch", std::nullopt, true, false)
                                             : words("Copied to clipboard", "Click to watch", std::nullopt, true, false),
                                 true, nullptr);
    });
}

void AppDelegate::copyRecordingForAI(const library::ImageEntry& entry) {
    const QString id = QFileInfo(entry.filename).completeBaseName();
    if (!neighbours.recordingHandOff->copyQShowReferenceToClipboard(id)) {
        toast->showError("AI copy failed", "Recording bundle not ready yet", nullptr);
        return;
    }
    sendHandOffSignal();
    toast->showContent(fp(entry.path), std::nullopt, words("Copied for AI", "Paste in Corvel or Cursor", std::nullopt, true, false),
                       true, nullptr);
}

// ------------------------------------------------------------------ iPad link

void AppDelegate::setUpNetworkManager() {
    if (networkManager) return;
    std::unique_ptr<ipad::NetworkManager> manager = neighbours.makeNetworkManager(*imageStore, *captureManager);
    QPointer<AppDelegate> self(this);
    manager->onImageReceived = [self](const fs::path& file) {
        if (!self) return;
        self->sendHandOffSignal();
        if (self->toast->wasDismissedByUser()) {
            self->toast->showContent(file, std::nullopt, {}, false, nullptr);
            return;
        }
        self->neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
        self->toast->showContent(file, std::nullopt, words("Received from iPad", "Copied to clipboard", std::nullopt, false, false),
                                 false, nullptr);
    };
    // The short notice that the tablet went away: for 3 s after a connected tablet is lost.
    auto noticeChange = [self](bool was, bool connected) {
        if (!self) return;
        ipad::ConnectionState& state = *self->neighbours.connectionState;
        ShellClock& clock = ShellClock::system();
        if (was && !connected) {
            state.setShowDisconnectNotice(true);
            if (self->disconnectNotice_) clock.cancel(*self->disconnectNotice_);
            self->disconnectNotice_ = clock.schedule(3.0, [self] {
                if (!self) return;
                self->disconnectNotice_.reset();
                self->neighbours.connectionState->setShowDisconnectNotice(false);
            });
        } else if (connected) {
            state.setShowDisconnectNotice(false);
        }
    };
    manager->onConnectionStateChanged = [self, noticeChange](bool connected, const std::optional<QString>& name) {
        if (!self) return;
        ipad::ConnectionState& state = *self->neighbours.connectionState;
        const bool was = state.isIPadConnected();
        state.setIPadConnected(connected);
        state.setConnectedIPadName(name);
        self->refreshConnectionState();
        noticeChange(was, connected);
    };
    ipad::NetworkManager* raw = manager.get();
    manager->onPairingSucceeded = [self, raw] {
        if (!self) return;
        const auto trusted = raw->pairingManager().trustedIPads();
        if (!trusted.empty()) self->neighbours.qrPairingState->setPairedIPadName(trusted.back().deviceName);
        self->refreshConnectionState();
    };
    auto& listener = *neighbours.listenerCoordinator;
    auto& reconnect = *neighbours.reconnectListener;
    auto recordTrust = [self](const pairing::TrustedIPadV6& trusted, bool showName) {
        if (!self || !self->networkManager) return;
        ipad::PairingManager& pm = self->networkManager->pairingManager();
        pm.upsertTrustedIPad(QString::fromStdString(trusted.iPadAppDeviceId),
                             QString::fromStdString(trusted.iPadDisplayName),
                             QByteArray::fromStdString(trusted.iPadSigningPublicKey), std::nullopt);
        if (showName) {
            const auto list = pm.trustedIPads();
            if (!list.empty()) self->neighbours.qrPairingState->setPairedIPadName(list.back().deviceName);
        }
        self->refreshConnectionState();
        self->neighbours.connectionState->setIPadConnected(true);
        self->neighbours.connectionState->setConnectedIPadName(QString::fromStdString(trusted.iPadDisplayName));
        self->neighbours.connectionState->setShowDisconnectNotice(false);
        // Captures queued while the tablet was away (or left from the last run) go out now.
        self->networkManager->drainQueue();
    };
    listener.onPairSuccess = [self, recordTrust](const pairing::TrustedIPadV6& trusted) {
        recordTrust(trusted, true);
        if (self && self->networkManager) self->neighbours.reconnectListener->start();
    };
    auto incoming = [self](const QByteArray& bytes) {
        if (self && self->networkManager) self->networkManager->handleIncomingImageFromIPad(bytes);
    };
    listener.onTransferReceived = incoming;
    reconnect.onReconnectSuccess = [recordTrust](const pairing::TrustedIPadV6& trusted) { recordTrust(trusted, false); };
    reconnect.onTransferReceived = incoming;
    if (!manager->pairingManager().trustedIPads().empty()) reconnect.start();
    // A revocation or a lost session ends one tablet's session; another tablet may still be
    // connected through the other listener, and the state follows the sessions that remain.
    listener.onPairRevoked = [self, noticeChange](const QString& deviceId) {
        if (!self || !self->networkManager) return;
        const bool was = self->neighbours.connectionState->isIPadConnected();
        self->networkManager->pairingManager().removeTrustedIPad(deviceId);
        self->refreshConnectionState();
        noticeChange(was, self->neighbours.connectionState->isIPadConnected());
    };
    listener.onSessionLost = [self, noticeChange] {
        if (!self) return;
        const bool was = self->neighbours.connectionState->isIPadConnected();
        self->refreshConnectionState();
        noticeChange(was, self->neighbours.connectionState->isIPadConnected());
    };
    if (auto* link = dynamic_cast<ipad::link::NetworkManager*>(manager.get())) {
        std::weak_ptr<updates::UsageReporter> usage = neighbours.usageReporter;
        link->onTransferAcknowledged = [usage] {
            if (auto reporter = usage.lock()) reporter->record(updates::UsageEvent::iPadTransfers);
        };
    }
    manager->startHeartbeat();
    manager->drainQueue();
    std::vector<ipad::ConnectionState::PairedIPad> paired;
    for (const auto& t : manager->pairingManager().trustedIPads()) paired.push_back({t.deviceId, t.deviceName});
    ipad::PairingManager* pairing = &manager->pairingManager();
    QTimer::singleShot(0, this, [self, paired, pairing] {
        if (!self) return;
        self->neighbours.connectionState->setPairedIPads(paired);
        self->neighbours.connectionState->setPairingManager(pairing);
        self->neighbours.connectionState->setLocalIP(self->neighbours.localNetwork->localIPv4Address());
    });
    networkManager = std::move(manager);
    imageStore->onNewImageDetected = [self](const QString& path) {
        if (self) self->autoSendToIPad(path);
    };
    imageStore->onImageCopied = imageStore->onNewImageDetected;
    if (!settings_.boolValue("autoSendToIPadSet")) {
        settings_.setValue("autoSendToIPad", true);
        settings_.setValue("autoSendToIPadSet", true);
    }
}

void AppDelegate::refreshConnectionState() {
    if (!networkManager) return;
    ipad::PairingManager& pm = networkManager->pairingManager();
    std::vector<ipad::ConnectionState::PairedIPad> paired;
    for (const auto& t : pm.trustedIPads()) paired.push_back({t.deviceId, t.deviceName});
    neighbours.connectionState->setPairedIPads(paired);
    // Connected while a tablet's session is open: the reconnect listener's (the one captures go
    // over), else the pairing listener's.
    std::optional<QString> name = ipad::PairingManager::connectedDeviceName(pm.activeSession(), now());
    if (!name) name = neighbours.reconnectListener->activeTabletName();
    if (!name) name = neighbours.listenerCoordinator->activeTabletName();
    neighbours.connectionState->setIPadConnected(name.has_value());
    neighbours.connectionState->setConnectedIPadName(name);
}

bool AppDelegate::isIPadLinkLive() const {
    if (networkManager &&
        ipad::PairingManager::connectedDeviceName(networkManager->pairingManager().activeSession(), now()))
        return true;
    return neighbours.listenerCoordinator->hasActiveTransferSession() ||
           neighbours.reconnectListener->hasActiveTransferSession();
}

bool AppDelegate::isIPadPaired() const {
    return networkManager && !networkManager->pairingManager().trustedIPads().empty();
}

void AppDelegate::autoSendToIPad(const QString& path) {
    if (!settings_.boolValue("autoSendToIPad")) return;
    // A paired tablet that is away gets the capture when it reconnects: the queue holds it.
    if (!isIPadLinkLive() && !isIPadPaired()) return;
    const QFileInfo info(path);
    const QString ext = info.suffix().toLower();
    if (ext != "jpg" && ext != "jpeg" && ext != "png") return;
    QImageReader reader(path);
    const QSize size = reader.size();
    if (size.isValid()) {
        if (static_cast<qint64>(size.width()) * size.height() > 32'000'000) return;
        if (std::max(size.width(), size.height()) > 8000) return;
    }
    if (QFileInfo::exists(info.dir().filePath(info.completeBaseName() + ".mov"))) return;
    if (!networkManager || (!isIPadLinkLive() && !isIPadPaired())) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    networkManager->queueImageForIPad(file.readAll());
}

void AppDelegate::sendEntryToIPad(const library::ImageEntry& entry) {
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, entry] {
        if (!self || !self->networkManager || !self->isIPadLinkLive()) return;
        QFile file(entry.path);
        if (!file.open(QIODevice::ReadOnly)) return;
        self->networkManager->queueImageForIPad(file.readAll());
    });
}

void AppDelegate::forgetIPad(const QString& deviceId) {
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, deviceId] {
        if (!self) return;
        if (self->networkManager) self->networkManager->forgetIPad(deviceId);
        self->refreshConnectionState();
    });
}

std::optional<QString> AppDelegate::generatePairingToken() {
    if (!networkManager) return std::nullopt;
    auto* list = dynamic_cast<ipad::link::PairingManager*>(&networkManager->pairingManager());
    return list ? list->generatePairingToken() : std::nullopt;
}

QWidget* AppDelegate::makeQRPairingSheet(const QString& token, std::function<void()> onBack) {
    auto coordinator = std::dynamic_pointer_cast<ipad::listeners::V6ListenerCoordinator>(neighbours.listenerCoordinator);
    auto reconnect = std::dynamic_pointer_cast<ipad::listeners::V6ReconnectListener>(neighbours.reconnectListener);
    if (!coordinator || !reconnect || !networkManager) return nullptr;
    auto* list = dynamic_cast<ipad::link::PairingManager*>(&networkManager->pairingManager());
    if (!list) return nullptr;
    ipad::views::QRPairingDependencies deps;
    deps.coordinator = coordinator.get();
    deps.reconnect = reconnect.get();
    deps.pairingManager = list;
    deps.state = neighbours.qrPairingState.get();
    deps.settings = &settings_;
    // One set of probe backends for the app's life: their threads (which may wait on the mDNS
    // daemon) are joined when the app goes, never when a sheet closes.
    if (!probeBackends_) probeBackends_ = std::make_shared<ipad::views::ProbeBackends>(ipad::views::ProbeBackends::avahi());
    deps.probeBackends = *probeBackends_;
    return new ipad::views::QRPairingView(deps, neighbours.connectionState->localIP(), token, std::move(onBack));
}

namespace {

// The Add iPad page when the tablet link could not start: the way back and what went wrong.
QWidget* makeLinkProblemPage(const QString& problem, std::function<void()> onBack) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("linkProblemPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 12, 16, 16);
    auto* back = new QPushButton(QStringLiteral("‹ Back"), page);
    back->setFlat(true);
    back->setAccessibleName(QStringLiteral("Back"));
    QObject::connect(back, &QPushButton::clicked, page, [onBack] {
        if (onBack) onBack();
    });
    column->addWidget(back, 0, Qt::AlignLeft);
    column->addStretch(1);
    auto* note = new QLabel(problem, page);
    note->setObjectName(QStringLiteral("linkProblem"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(note);
    column->addStretch(2);
    return page;
}

} // namespace

void AppDelegate::configureAddIPadPanel(library::GalleryView& view) {
    galleryView_ = &view;
    QPointer<AppDelegate> self(this);
    view.makeAddIPadPanel = [self](const library::GalleryView::TopPanelHooks& hooks) -> QWidget* {
        if (!self) return nullptr;
        // Without the real listeners (they could not be built) the page says why, or the gallery
        // shows its plain page.
        if (!std::dynamic_pointer_cast<ipad::listeners::V6ListenerCoordinator>(self->neighbours.listenerCoordinator) ||
            !std::dynamic_pointer_cast<ipad::listeners::V6ReconnectListener>(self->neighbours.reconnectListener)) {
            const auto problem = self->neighbours.connectionState->linkProblem();
            return problem ? makeLinkProblemPage(*problem, hooks.onBack) : nullptr;
        }
        ipad::views::AddIPadView::Hooks pageHooks;
        pageHooks.onBack = hooks.onBack;
        pageHooks.generatePairingToken = [self]() -> std::optional<QString> {
            return self ? self->generatePairingToken() : std::nullopt;
        };
        pageHooks.reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
        pageHooks.makeQRSheet = [self](const QString& token, std::function<void()> onBack) -> ipad::views::QRPairingView* {
            return self ? static_cast<ipad::views::QRPairingView*>(self->makeQRPairingSheet(token, std::move(onBack))) : nullptr;
        };
        auto* page = new ipad::views::AddIPadView(self->neighbours.connectionState.get(), *self->neighbours.qrPairingState,
                                                  std::move(pageHooks));
        // The tablet pages (and the QR sheet pushed over them) name their colours by palette role:
        // on the gallery's dark glass their text is the panel's light text and their "mid" text
        // the panel's secondary grey, whatever the desktop's own palette is.
        QPalette colours = settings::style::panelPalette(page->palette());
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            colours.setColor(group, QPalette::Mid, settings::style::secondary());
        page->setPalette(colours);
        self->addIPadPage_ = page;
        return page;
    };
}

void AppDelegate::openPairingSheetForCommandLine(std::function<void(std::optional<QString> url)> reply) {
    reopen();
    auto* timer = new QTimer(this);
    auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    QPointer<AppDelegate> self(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, [self, timer, started, reply] {
        auto finish = [&](std::optional<QString> url) {
            timer->stop();
            timer->deleteLater();
            reply(std::move(url));
        };
        if (!self) return finish(std::nullopt);
        if (std::chrono::steady_clock::now() - *started > std::chrono::seconds(20)) return finish(std::nullopt);
        if (!self->galleryView_) {
            self->reopen();
            return;
        }
        // The celebration of the tablet that paired last is still leaving (its name is cleared a
        // moment after it is dismissed): a sheet opened now would show it again over the new code.
        if (self->neighbours.qrPairingState && self->neighbours.qrPairingState->pairedIPadName()) return;
        library::GalleryView& gallery = *self->galleryView_;
        const auto& top = gallery.topPanel();
        if (!top || top->kind != library::GalleryView::TopPanel::Kind::addIPad) {
            gallery.switchTopPanel(library::GalleryView::Direction::forward,
                                   library::GalleryView::TopPanel{library::GalleryView::TopPanel::Kind::addIPad, {}});
            return;
        }
        auto* page = qobject_cast<ipad::views::AddIPadView*>(self->addIPadPage_.data());
        if (!page) return;
        if (page->detailScreen() == ipad::views::AddIPadView::DetailScreen::sell) {
            page->beginPairing();
            return;
        }
        auto* sheet = page->qrSheet();
        // A sheet celebrating a tablet that has just paired still holds its code, but its window
        // is about to close: the answer is the next window's code, once the sheet is back.
        if (!sheet || !sheet->isVisible() || sheet->isCelebrating()) return;
        if (const auto url = sheet->currentURL()) finish(url);
    });
    timer->start();
}

} // namespace quillora::shell
