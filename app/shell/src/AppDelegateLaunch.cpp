// What the full set-up hands to other components and the glue the delegate keeps: update checks
// and the install guard, the check-in header, the read-only install location, speech and share
// mirror at launch, and the welcome and what's-new cards.
#include "quillora/shell/AppDelegate.h"

#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/platform/Logger.h"
#include "quillora/shell/QuitSteps.h"
#include "quillora/shell/StatusItem.h"

#include <QApplication>
#include <QDate>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

bool visible(const QWindow* window) { return window && window->isVisible(); }

// The check-in day is the UTC calendar day, like the usage days.
QString todayISO() { return updates::CheckInHeaders::dayStamp(); }

} // namespace

// ------------------------------------------------------------------ updates

void AppDelegate::setUpUpdates() {
    if (!updateCoordinator) updateCoordinator = neighbours.makeUpdateCoordinator(toast.get(), *neighbours.updateState, settings_);
    QPointer<AppDelegate> self(this);
    updateCoordinator->start(neighbours.updaterController, [self] { return !self || self->isUpdateBusy(); });
    updateCoordinator->onChange = [self] {
        if (self && self->statusItem) self->statusItem->refreshStatusItemIcon();
    };
    updateCoordinator->onWillCheck = [self] {
        if (self) self->refreshCheckInHeaders();
    };
    updateCoordinator->onCheckReachedServer = [self] {
        if (self) self->stampCheckInDay();
    };
    // Every install the user asks for goes the way "Restart now" does, unsaved work first: the
    // updater's own offer, and the restart from the menu, the banner, the toast or
    // --check-for-updates while an update waits.
    updateCoordinator->onInstallAsked = [self] {
        if (self) self->installReadyUpdate();
    };
    if (neighbours.updaterController) {
        neighbours.updaterController->installAsked = [self] {
            if (self) self->installReadyUpdate();
        };
        // Once the new copy is started this one ends, whatever window is open.
        neighbours.updaterController->endApplication = [self] {
            if (!self) return QCoreApplication::exit(0);
            quitsteps::asked();
            appLog().info("terminate reason=update");
            self->explicitQuitRequested = true;
            self->terminate();
        };
    }
}

bool AppDelegate::isUpdateBusy() const {
    if (isCapturing_) return true;
    if (recordingCoordinator && recordingCoordinator->state() != recording::RecordingCoordinator::CoordinatorState::idle)
        return true;
    if (statusItem && statusItem->isGalleryShown()) return true;
    if (scrollingCapture) return true;
    // The onboarding window makes the application a regular one while it is open.
    if (neighbours.permissionsOnboarding->isRegularApplication()) return true;
    if (isAreaSelectionRunning && isAreaSelectionRunning()) return true;
    // A window of the app in use (the app is then a regular application).
    if (visible(neighbours.editorWindow->window()) || visible(neighbours.whiteboardWindow->window()) ||
        visible(neighbours.unifiedViewer->window()))
        return true;
    if (hasUnsavedEdits()) return true;
    return neighbours.connectionState->isIPadConnected();
}

bool AppDelegate::hasUnsavedEdits() const {
    // Edits on their way to disk are not saved yet.
    auto dirty = [](const editor::OverlayWindowController& c) {
        return (visible(c.window()) && c.canvasView() && c.canvasView()->hasUnsavedChanges()) || c.isSavingInBackground();
    };
    return dirty(*neighbours.whiteboardWindow) || dirty(*neighbours.editorWindow) ||
           neighbours.unifiedViewer->hasUnsavedEdits();
}

void AppDelegate::refreshCheckInHeaders() {
    updates::UpdaterController& updater = *neighbours.updaterController;
    updates::HeaderDictionary headers = updater.httpHeaders();
    if (neighbours.checkInEnabledStore->isEnabled() && settings_.boolValue("com.quillora.privacy.hasSeenUsageIntro.v2")) {
        if (settings_.stringValue("CheckIn.lastCountedDay") == todayISO())
            headers = updates::CheckInHeaders::withoutInstallID(headers);
        else
            headers = updates::CheckInHeaders::withInstallID(headers, neighbours.installIDStore->installID());
    } else {
        headers = updates::CheckInHeaders::optedOut(headers);
    }
    updater.setHttpHeaders(headers);
}

void AppDelegate::stampCheckInDay() {
    if (neighbours.checkInEnabledStore->isEnabled() && settings_.boolValue("com.quillora.privacy.hasSeenUsageIntro.v2"))
        settings_.setValue("CheckIn.lastCountedDay", todayISO());
}

void AppDelegate::installReadyUpdate() {
    QPointer<AppDelegate> self(this);
    if (neighbours.unifiedViewer->hasUnsavedEdits()) {
        neighbours.unifiedViewer->saveCurrentImage();
        // The viewer writes in the background: the install goes on once everything is written; a
        // failed save (the viewer back with its edits and the alert) holds it, as it always did.
        if (neighbours.unifiedViewer->hasUnsavedEdits()) {
            neighbours.unifiedViewer->whenSaveLands([self](bool saved) {
                if (self && saved) self->installReadyUpdate();
            });
            return;
        }
    }
    // An editor's or whiteboard's save under way: the install goes on once it landed; a failed
    // write (the window back with its edits and the alert) holds it.
    for (editor::OverlayWindowController* c : {neighbours.whiteboardWindow.get(), neighbours.editorWindow.get()}) {
        if (!c->isSavingInBackground()) continue;
        c->whenSaveLands([self](bool saved) {
            if (self && saved) self->installReadyUpdate();
        });
        return;
    }
    for (editor::OverlayWindowController* c : {neighbours.whiteboardWindow.get(), neighbours.editorWindow.get()}) {
        if (!visible(c->window()) || !c->canvasView() || !c->canvasView()->hasUnsavedChanges()) continue;
        hideGalleryPanel();
        if (!c->isShowingSheet()) {
            if (QWindow* w = c->window()) {
                // A minimised window would ask where no one sees it.
                w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
                w->raise();
                w->requestActivate();
            }
            c->confirmClose([self](bool closed) {
                if (self && closed) self->installReadyUpdate();
            });
        }
        return;
    }
    if (hasUnsavedEdits()) return;
    if (updateCoordinator) updateCoordinator->installReadyUpdateNow();
}

void AppDelegate::checkForUpdatesByUser() {
    hideGalleryPanel();
    if (updateCoordinator) updateCoordinator->checkForUpdatesByUser();
}

void AppDelegate::didWake() {
    if (updateCoordinator) updateCoordinator->scheduleCheck(30);
}

// The privacy switch of the settings: the change is applied, nothing is sent because of it.
void AppDelegate::handleCheckInToggle() {
    neighbours.usageReporter->enabledDidChange();
    refreshCheckInHeaders();
}

// ------------------------------------------------------------------ install location

bool AppDelegate::isInstallLocationReadOnly(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return true;
    // A writable mount can still hold a folder this user may not change (a system-wide install).
    return ::access(folder.c_str(), W_OK) != 0;
}

void AppDelegate::checkInstallLocation() {
    fs::path folder = options_.installFolder ? *options_.installFolder
                                             : fs::path(QCoreApplication::applicationDirPath().toStdString());
    if (folder.empty() || !isInstallLocationReadOnly(folder)) return;
    QPointer<AppDelegate> self(this);
    clock().schedule(2.0, [self] {
        if (!self) return;
        const int choice = self->askAlert(
            QStringLiteral("Move Quillora to a writable folder"),
            QStringLiteral("It’s running from a read-only location, so it can’t update itself. Quit, move Quillora "
                           "to a folder you can write to, and open it from there."),
            {QStringLiteral("Quit"), QStringLiteral("Not Now")});
        if (choice == 0) self->quitApplication();
    });
}

// ------------------------------------------------------------------ background launch tasks

void AppDelegate::prepareSpeech() {
    // The on-device speech assets are asked for once; the answer is kept for the narration transcriber.
    std::shared_ptr<recording::SpeechAnalyzerTranscriber> speech = neighbours.speechTranscriber;
    speech->areAssetsInstalled([speech](bool installed) {
        if (installed) {
            recording::speechAssetsReady = true;
            return;
        }
        speech->prewarmAssets([speech] {
            speech->areAssetsInstalled([](bool now) {
                if (now) recording::speechAssetsReady = true;
            });
        });
    });
}

void AppDelegate::runShareMirrorLaunch() {
    std::shared_ptr<exporting::RecordingShareMirror> mirror = neighbours.recordingShareMirror;
    const fs::path library = fs::path(imageStore->imagesDir().toStdString());
    backgroundWork_.start("quillora-mirror", [mirror, library] {
        const int carried = mirror->mirrorAll(library, exporting::RecordingFolder::root());
        appLog().info("share_mirror_launch carried=" + std::to_string(carried));
    });
}

// ------------------------------------------------------------------ welcome card

void AppDelegate::makeWelcomeCoordinator() {
    if (welcomeCoordinator) return;
    QPointer<AppDelegate> self(this);
    welcomeCoordinator = std::make_unique<onboarding::WelcomeCoordinator>(
        settings_,
        [self] {
            if (self) self->showWelcomeWindow();
        },
        [self] {
            if (self) self->dismissWelcomeToCapture();
        },
        [self] {
            if (self) self->dismissWelcomeToGallery();
        });
}

void AppDelegate::decideWelcome() {
    makeWelcomeCoordinator();
    welcomeCoordinator->presentIfNeeded(permissionsInPlace());
}

QString AppDelegate::welcomeHotkeyDisplay() const {
    const std::optional<platform::Shortcut> shortcut = globalHotkeys->shortcut(QStringLiteral("regionCapture"));
    // Linux keycaps are words, so they are joined with "+" where glyphs would stand side by side.
    if (!shortcut) return QStringLiteral("Shift+Super+2");
    QStringList caps;
    for (const std::string& cap : shortcutKeycaps(*shortcut)) caps << QString::fromStdString(cap);
    return caps.join(QLatin1Char('+'));
}

void AppDelegate::showWelcomeWindow() {
    if (welcomeWindowController && visible(welcomeWindowController->window())) {
        welcomeWindowController->window()->raise();
        welcomeWindowController->window()->requestActivate();
        return;
    }
    welcomeView = neighbours.makeWelcomeView();
    welcomeView->setHotkeyDisplay(welcomeHotkeyDisplay());
    auto keysOf = [this](const char* name) -> std::optional<QString> {
        const std::optional<platform::Shortcut> shortcut = globalHotkeys->shortcut(QString::fromLatin1(name));
        if (!shortcut) return std::nullopt;
        QStringList caps;
        for (const std::string& cap : shortcutKeycaps(*shortcut)) caps << QString::fromStdString(cap);
        return caps.join(QLatin1Char('+'));
    };
    welcomeView->setShortcutKeys(keysOf("fullScreen"), keysOf("scrollingCapture"), keysOf("recordToggle"));
    const QString laser = laserTriggerKey(recording::laserTriggerFromRawValue(settings_.stringValue(QStringLiteral("laserTrigger")))
                                              .value_or(recording::LaserTrigger::fn))
                              .name;
    welcomeView->setLaserKey(laser.isEmpty() ? std::nullopt : std::optional<QString>(laser));
    QPointer<AppDelegate> self(this);
    auto toGallery = [self] {
        if (self && self->welcomeCoordinator) self->welcomeCoordinator->dismissWithPopover();
    };
    welcomeView->onGetStarted = toGallery;
    welcomeWindowController = neighbours.makeWelcomeWindowController(*welcomeView);
    welcomeWindowController->onPassiveDismiss = toGallery;
    onboarding::WelcomeWindowController* controller = welcomeWindowController.get();
    clock().schedule(0.18, [self, controller] {
        if (!self || self->welcomeWindowController.get() != controller) return;
        if (QWindow* w = controller->window()) {
            w->setOpacity(0);
            if (QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
                QRect frame = w->geometry();
                frame.moveCenter(s->availableGeometry().center());
                w->setGeometry(frame);
            }
            w->show();
            w->raise();
            w->requestActivate();
            self->neighbours.windowPopIn->animateWindowPopIn(w);
        }
        self->pulseStatusItem();
    });
}

void AppDelegate::pulseStatusItem() {
    // A tray icon has no layer to animate: the icon blinks between its full and a dimmed picture,
    // 0.6 s each way, four times.
    if (!statusItem || !statusItem->trayIcon()) return;
    ++welcomePulses_;
    QSystemTrayIcon* tray = statusItem->trayIcon();
    const QIcon full = tray->icon();
    QPixmap dimmedPixmap(full.pixmap(36, 36).size());
    dimmedPixmap.fill(Qt::transparent);
    {
        QPainter p(&dimmedPixmap);
        p.setOpacity(0.55);
        p.drawPixmap(0, 0, full.pixmap(36, 36));
    }
    const QIcon dimmed(dimmedPixmap);
    QPointer<QSystemTrayIcon> weakTray(tray);
    for (int step = 0; step < 8; ++step)
        clock().schedule(0.6 * (step + 1), [weakTray, step, full, dimmed] {
            if (weakTray) weakTray->setIcon(step % 2 == 0 ? dimmed : full);
        });
}

void AppDelegate::leaveWelcome(bool toCapture) {
    if (!welcomeWindowController) return;
    QPointer<AppDelegate> self(this);
    auto followUp = [self, toCapture] {
        if (!self) return;
        if (toCapture) {
            if (self->startRegionCapture) self->startRegionCapture();
        } else {
            self->reopen();
        }
    };
    QWindow* w = welcomeWindowController->window();
    if (!w) {
        welcomeWindowController.reset();
        followUp();
        return;
    }
    auto* fade = new QPropertyAnimation(w, "opacity", w);
    fade->setDuration(static_cast<int>(0.22 * 1000));
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InQuad);
    QObject::connect(fade, &QPropertyAnimation::finished, this, [self, followUp] {
        if (!self) return;
        if (self->welcomeWindowController && self->welcomeWindowController->window())
            self->welcomeWindowController->window()->close();
        self->welcomeWindowController.reset();
        followUp();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppDelegate::dismissWelcomeToCapture() { leaveWelcome(true); }
void AppDelegate::dismissWelcomeToGallery() { leaveWelcome(false); }

// ------------------------------------------------------------------ what's new

void AppDelegate::presentWhatsNew(const std::optional<QString>& sinceVersion) {
    std::vector<updates::ReleaseNotesEntry> notes;
    if (updateCoordinator)
        notes = updates::ReleaseNotes::notesNewerThan(sinceVersion, options_.version, updateCoordinator->releaseNotes(), 3);
    if (notes.empty()) {
        reopen();
        return;
    }
    hideGalleryPanel();
    if (whatsNewController) whatsNewController->dismiss();
    whatsNewController = neighbours.makeWhatsNewWindowController();
    updates::WhatsNewWindowController* controller = whatsNewController.get();
    controller->view().setNotes(notes);
    QPointer<AppDelegate> self(this);
    auto dismiss = [self, controller] {
        if (self && self->whatsNewController.get() == controller) controller->dismiss();
    };
    controller->cardWindow().onCancel = dismiss;
    controller->view().onDismiss = dismiss;
    controller->show();
    if (QWindow* w = controller->cardWindow().window()) {
        w->setOpacity(0);
        w->show();
        w->raise();
        w->requestActivate();
        neighbours.windowPopIn->animateWindowPopIn(w);
    }
}

} // namespace quillora::shell
