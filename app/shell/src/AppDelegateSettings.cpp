// The gallery's settings panel: the shell builds it with its own states and callbacks, so rows
// never act on the application themselves.
#include "quillora/shell/AppDelegate.h"
#include "quillora/ai/AIConnection.h"

#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/SettingsApplication.h"
#include "quillora/settings/LoginItem.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/updates/AppUpdateState.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QTimer>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace quillora::shell {

namespace {
// The maker's privacy policy page.
constexpr char privacyPolicyURL[] = "https://quillora.app/privacy";

settings::SettingsSection sectionOf(library::GalleryView::SettingsSection section) {
    switch (section) {
    case library::GalleryView::SettingsSection::top: return settings::SettingsSection::top;
    case library::GalleryView::SettingsSection::iPad: return settings::SettingsSection::iPad;
    case library::GalleryView::SettingsSection::ai: return settings::SettingsSection::ai;
    case library::GalleryView::SettingsSection::privacy: return settings::SettingsSection::privacy;
    }
    return settings::SettingsSection::top;
}

bool updaterAvailable(const updates::UpdaterController& updater) {
    return dynamic_cast<const updates::NullUpdaterController*>(&updater) == nullptr;
}

// Where the gallery's gear sits in its panel each time the gallery shows, so a desktop test can
// open the settings like a person would.
class GearPosition final : public QObject {
public:
    explicit GearPosition(QWidget* gallery) : QObject(gallery), gallery_(gallery) { gallery->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show)
            QTimer::singleShot(0, this, [this] {
                for (QAbstractButton* b : gallery_->findChildren<QAbstractButton*>())
                    if (b->accessibleName() == u"Settings" && b->isVisible()) {
                        const QPoint c = b->mapTo(b->window(), b->rect().center());
                        static const platform::Logger log("com.quillora", "settings");
                        log.info("gallery_controls [Settings x=" + std::to_string(c.x()) + " y=" + std::to_string(c.y()) + "]");
                    }
            });
        return false;
    }

private:
    QWidget* gallery_;
};
} // namespace

void AppDelegate::configureSettingsPanel(library::GalleryView& view) {
    if (!loginItem_) {
        // The real path, so an installed copy is recognised by its versions folder.
        const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        loginItem_ = std::make_unique<settings::LoginItem>(
            std::filesystem::path((exe.isEmpty() ? QCoreApplication::applicationFilePath() : exe).toStdString()));
    }
    new GearPosition(&view);
    QPointer<AppDelegate> self(this);
    view.makeSettingsPanel = [self](const library::GalleryView::TopPanelHooks& hooks) -> QWidget* {
        if (!self) return nullptr;
        AppDelegate& d = *self;
        settings::SettingsHost h;
        h.settings = &d.settings_;
        h.onBack = hooks.onBack;
        h.onClearGallery = hooks.onClearGallery;
        h.onForgetIPad = hooks.onForgetIPad;
        h.imageStore = d.imageStore.get();
        h.initialSection = sectionOf(hooks.initialSection);
        h.connectionState = d.neighbours.connectionState.get();
        h.generatePairingToken = [self]() -> std::optional<QString> {
            return self ? self->generatePairingToken() : std::nullopt;
        };
        h.makeQRScreen = [self](const QString& token, std::function<void()> onBack) -> QWidget* {
            return self ? self->makeQRPairingSheet(token, std::move(onBack)) : nullptr;
        };

        // Updates: the row observes the shell's one update state.
        std::shared_ptr<updates::UpdateState> state = d.neighbours.updateState;
        h.updateState = [state] {
            settings::UpdateRows rows;
            if (auto pending = state->pendingUpdate()) rows.pendingVersion = pending->version;
            if (auto* app = dynamic_cast<updates::AppUpdateState*>(state.get()))
                if (const auto& ready = app->state().readyUpdate()) rows.readyVersion = QString::fromStdString(ready->version);
            return rows;
        };
        h.observeUpdateState = [state](std::function<void()> changed) -> std::function<void()> {
            auto connection = std::make_shared<services::ChangeSignal::Connection>(state->changed.connect(std::move(changed)));
            return [connection] { connection->disconnect(); };
        };
        h.onCheckForUpdates = [self] {
            if (!self) return;
            self->hideGalleryPanel();
            if (self->updateCoordinator) self->updateCoordinator->checkForUpdatesByUser();
        };
        std::shared_ptr<updates::UpdaterController> updater = d.neighbours.updaterController;
        h.installsUpdatesAutomatically = [updater] { return !updaterAvailable(*updater) || updater->automaticallyDownloadsUpdates(); };
        h.setInstallsUpdatesAutomatically = [self, updater](bool on) {
            if (!self || !updaterAvailable(*updater)) return;
            updater->setAutomaticallyDownloadsUpdates(on);
            if (self->updateCoordinator) {
                self->updateCoordinator->evaluateMode();
                self->updateCoordinator->lookForUpdate();
            }
        };
        h.onInstallReadyUpdate = [self] {
            if (self) self->installReadyUpdate();
        };
        // Offered only when the notes hold entries for the running version at build time.
        if (d.updateCoordinator &&
            !updates::ReleaseNotes::notesNewerThan(std::nullopt, d.options_.version, d.updateCoordinator->releaseNotes(), 3).empty())
            h.onShowWhatsNew = [self] {
                if (self) self->presentWhatsNew(std::nullopt);
            };
        h.onSilentUpdateCheck = [self] {
            if (self && self->updateCoordinator) self->updateCoordinator->lookForUpdate();
        };
        h.lastUpdateCheckDate = [updater] { return updater->lastUpdateCheckDate(); };

        h.onShowWelcome = [self] {
            if (!self) return;
            self->hideGalleryPanel();
            self->makeWelcomeCoordinator();
            self->welcomeCoordinator->present();
        };
        h.onShowAcknowledgements = [self] {
            if (!self) return;
            self->hideGalleryPanel();
            self->neighbours.settingsPanel->showAcknowledgementsWindow();
        };
        h.onQuit = [self] {
            if (self) self->quitApplication();
        };

        updates::UserDefaultsCheckInEnabledStore* optIn = d.neighbours.checkInEnabledStore.get();
        h.checkInEnabledStore = settings::CheckInEnabledStore{[optIn] { return optIn->isEnabled(); },
                                                              [optIn](bool on) { optIn->setEnabled(on); }};
        h.onCheckInChanged = [self] {
            if (self) self->handleCheckInToggle();
        };

        h.hotkeys = d.globalHotkeys.get();
        h.loginItem = d.loginItem_.get();
        // The rows show the states the onboarding reads. Accessibility turns on with the onboarding's
        // own switch; the others open the desktop's settings application where one is installed.
        h.screenRecording.granted = [self]() -> std::optional<bool> {
            if (!self) return std::nullopt;
            return self->hasScreenCaptureAccess() && self->neighbours.permissionsOnboarding->screenRecordingGranted();
        };
        h.microphone.granted = [] { return std::optional<bool>(true); }; // no microphone permission on Linux
        h.accessibility.granted = [self]() -> std::optional<bool> {
            if (!self) return std::nullopt;
            return self->accessibilityTrusted ? self->accessibilityTrusted()
                                              : self->neighbours.permissionsOnboarding->accessibilityTrusted();
        };
        h.accessibility.open = [self](std::function<void()> changed) {
            if (self) self->neighbours.permissionsOnboarding->turnOnAccessibility(std::move(changed));
        };
        h.accessibility.openTitle = QStringLiteral("Turn on accessibility");
        h.accessibility.opensOnlyToGrant = true;
        const auto desktopSettings = platform::desktop::findSettingsApplication();
        const auto page = [&desktopSettings](settings::PermissionRow& row, platform::desktop::SettingsPage which, QString instead) {
            if (!desktopSettings) {
                row.instead = std::move(instead);
                return;
            }
            row.open = [app = *desktopSettings, which](const std::function<void()>&) { platform::desktop::openSettingsPage(app, which); };
            row.openTitle = QStringLiteral("Open in ") + desktopSettings->name;
        };
        page(h.screenRecording, platform::desktop::SettingsPage::screen,
             QStringLiteral("Nothing to turn on: on X11 Quillora reads the screen directly."));
        page(h.microphone, platform::desktop::SettingsPage::microphone,
             QStringLiteral("Choose and unmute your input in your desktop's sound settings."));
        page(h.localNetwork, platform::desktop::SettingsPage::network,
             QStringLiteral("Let your firewall allow mDNS (UDP 5353) so your iPad can find this computer."));
        if (desktopSettings)
            h.openKeyboardSettings = [app = *desktopSettings] {
                platform::desktop::openSettingsPage(app, platform::desktop::SettingsPage::keyboardShortcuts);
            };
        h.makeAIPage = d.neighbours.makeAISettingsPage;
        // The same lookup as the gallery's AI pill, so the pill and the AI tab agree.
        h.isAIHelperPresent = [] { return ai::AIConnection::isHelperPresent(); };
        h.openPrivacyPolicy = [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(privacyPolicyURL))); };
        h.appVersion = d.options_.version;
        h.reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
        return new settings::SettingsView(std::move(h));
    };
}

} // namespace quillora::shell
