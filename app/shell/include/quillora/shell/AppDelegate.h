#pragma once
// The composition root: owns every long-lived component for the life of the process, runs the
// launch sequence and the one-time full set-up, and runs the capture flows.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/desktop/Workspace.h"
#include "quillora/shell/HotkeyManager.h"
#include "quillora/shell/QuitSteps.h"
#include "quillora/shell/StatusIconFeedback.h"
#include "quillora/shell/ThumbnailToast.h"
#include "quillora/shell/TrayIconMotion.h"
#include "shell/services/Neighbours.h"

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <future>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "quillora/library/ImageStore.h"

namespace quillora::ipad::views {
struct ProbeBackends;
}

namespace quillora::library {
class GalleryView;
}
namespace quillora::settings {
class LoginItem;
}

namespace quillora::shell {

class StatusItem;
namespace region {
class RegionCaptureFlow;
}

// The X11 key that arms the laser for a trigger. The Fn key never reaches X11, so "fn" is Right
// Ctrl; "leftControl" stays Left Ctrl; "off" has no key (keysym 0).
struct LaserKey {
    std::uint32_t keysym = 0;
    QString name;
};
LaserKey laserTriggerKey(recording::LaserTrigger trigger);

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::optional<std::filesystem::path> imagesDir;
        platform::Settings* settings = nullptr; // default: the standard settings
        QString version = QStringLiteral(QUILLORA_VERSION);
        // The clock of the toast and the launch duties' delays; default: the system clock.
        ShellClock* clock = nullptr;
        // The folder whose writability the launch check tests; default: the executable's folder.
        std::optional<std::filesystem::path> installFolder;
    };

    explicit AppDelegate(Options options);
    AppDelegate() : AppDelegate(Options{}) {}
    ~AppDelegate() override;

    // ---- owned components, created in this order
    std::unique_ptr<library::ImageStore> imageStore;
    std::unique_ptr<capture::ScreenCaptureManager> captureManager;
    std::unique_ptr<platform::GlobalHotkeys> globalHotkeys;
    std::unique_ptr<HotkeyManager> hotkeyManager;
    std::unique_ptr<ThumbnailToast> toast;
    // Each stamp below notes in the log, at a quit, that the parts declared after it are gone.
    quitsteps::StepOnLeaving trayGone_{"tray_destroyed"};
    // The tray icon and its gallery panel; made at launch.
    std::unique_ptr<StatusItem> statusItem;
    quitsteps::StepOnLeaving neighboursGone_{"neighbours_destroyed"};
    Neighbours neighbours;
    quitsteps::StepOnLeaving recordingGone_{"recording_closed"};
    // Made by the recording set-up in the full set-up.
    std::unique_ptr<recording::RecordingCoordinator> recordingCoordinator;
    std::unique_ptr<recording::RecordingWidget> recordingWidget;
    quitsteps::StepOnLeaving laterPartsGone_{"later_parts_destroyed"};
    // Made in the full set-up; none until then.
    std::unique_ptr<updates::UpdateCoordinator> updateCoordinator;
    std::unique_ptr<ipad::NetworkManager> networkManager;
    // Made on first use.
    StatusIconFeedback& iconFeedback();

    // ---- edges to the desktop, replaced by tests
    std::function<bool(const QImage&)> copyImage;               // true when the clipboard took it
    std::function<std::optional<QString>()> downloadsFolder;    // none when there is none
    std::function<void(const QString& message, const QString& informative)> presentAlert;
    std::function<void(const QString& path)> revealInFileManager;
    std::function<void(const QString& folder)> openFolder;
    std::function<std::chrono::system_clock::time_point()> now;
    // Puts one clipboard item with PNG bytes and the file reference; true only when the app owns
    // the clipboard afterwards.
    std::function<bool(const QByteArray& png, const QString& file)> copyPngWithFile;
    // The window that has the keyboard focus (the key window); the menus ask it.
    std::function<QWindow*()> keyWindow;
    // Ends the process through the normal quit path.
    std::function<void()> terminate;
    std::function<void()> showAboutPanel;
    // Modal question with the given buttons; answers the index of the chosen one.
    std::function<int(const QString& message, const QString& informative, const QStringList& buttons)> askAlert;
    // Whether the process is trusted for accessibility; none: the onboarding's authorizer answers.
    std::function<bool()> accessibilityTrusted;
    // The area picker's flow, installed by the integrator with the region capture; none until then.
    std::function<void()> startRegionCapture;
    // Area, window and pane captures (Shift+Super+2); made with the delegate.
    std::unique_ptr<region::RegionCaptureFlow> regionFlow;
    std::function<bool()> isAreaSelectionRunning;
    // Whether screen pictures can be taken (an X display answers).
    std::function<bool()> hasScreenCaptureAccess;
    // The desktop's compositing manager; read each time a card is shown.
    std::function<bool()> compositing;

    // ---- state
    bool isFullySetUp() const { return isFullySetUp_; }
    bool isCapturing() const { return isCapturing_; }
    void setIsCapturing(bool capturing);
    bool explicitQuitRequested = false;

    // ---- launch and set-up
    void didFinishLaunching();
    // Decides, once the accessibility switch is known, between the full set-up and the onboarding.
    void passLaunchGate();
    void finishSetUp();
    void onboardingFinished();
    void reopen();
    // A second start of the app asked this copy to come forward: the gallery opens when the app is
    // set up with its permissions in place; otherwise the app only comes forward (the setup
    // window, if open, to the front).
    void applicationShouldHandleReopen();
    // Display access and accessibility trust, both read afresh.
    bool permissionsInPlace() const;
    void applicationDidBecomeActive();
    // A grant revoked while running: the panel goes and the onboarding comes back.
    void checkPermissionsStillInPlace();

    // ---- capture flows
    void startFullScreenCapture();
    void startScrollingCapture();
    void endScrollingCapture();
    void scrollingCaptureMessage(const QString& text, QScreen* screen);
    void scrollingCaptureFinished(const scrolling::ScrollingCaptureResult& result,
                                  scrolling::ScrollingCaptureController* controller, QScreen* screen);
    std::unique_ptr<scrolling::ScrollingCaptureController> scrollingCapture;
    void captureForAnnotation();
    void captureForOverlay();

    // ---- quit
    void quitApplication();
    // The system's quit (logout, shut-down, a termination signal): the signal is noted (the quit's
    // clock starts, its reason is logged) on whatever thread took it, at once, even while the GUI
    // thread is busy; the GUI thread then terminates.
    static void noteTerminationSignal(int signal, pid_t sender);
    void terminateWithReason(int signal, pid_t sender);
    void closeFrontWindow();
    void applicationWillTerminate();
    void showPermissionNeededAlert(const QString& name);

    // ---- full set-up steps (public so the wiring can be driven step by step)
    // The gallery's action callbacks; the status item calls it when it builds the gallery.
    void configureGalleryView(library::GalleryView& view);
    void configureAI(library::GalleryView& view);
    // The global shortcuts' callbacks (set before the shortcuts are registered).
    void installShortcutCallbacks();
    void wireComponents();
    void wireToast();
    void setUpRecording();
    void setUpNetworkManager();

    // ---- laser trigger (made by the recording set-up)
    std::unique_ptr<recording::FnLaserController> fnLaserController;
    void setUpLaser();

    // ---- menus
    // The app's menu bar (minimal before the full set-up, full after); windows of the app adopt it.
    QMenuBar* mainMenu() const { return mainMenu_.get(); }
    void buildMinimalMainMenu();
    void buildMainMenu();
    // A menu bar for one of the app's windows holding the main menu's menus (shared, so their
    // keys work while that window is in front); it follows later rebuilds of the main menu.
    QMenuBar* makeWindowMenuBar(QWidget* window);
    // Fills `menu` with the full status menu, or the minimal one before the full set-up.
    void buildStatusMenu(QMenu& menu);
    void buildMinimalStatusMenu(QMenu& menu);
    // Whether the item sending `action` (its object name) is enabled now.
    bool validateMenuItem(const QString& action) const;
    // Sets every item of the app's menus to its rule now. It runs when a menu opens, and soon after
    // the focus moves or a window says its commands changed, so the items read as they would act
    // (to the accessibility tree too) without their menu being opened.
    void validateMainMenu();
    void runMenuAction(const QString& action);

    // ---- launch duties
    void setUpUpdates();
    bool isUpdateBusy() const;
    bool hasUnsavedEdits() const;
    void refreshCheckInHeaders();
    void stampCheckInDay();
    void installReadyUpdate();
    // The update check the user asks for (settings row, `quillora --check-for-updates`).
    void checkForUpdatesByUser();
    // Whether the install folder is read-only (a read-only mount, or a folder this user cannot
    // write), so the app could not replace itself on update.
    static bool isInstallLocationReadOnly(const std::filesystem::path& folder);
    void checkInstallLocation();
    void prepareSpeech();
    void runShareMirrorLaunch();
    void handleCheckInToggle();
    void didWake();

    // ---- welcome and what's new
    std::unique_ptr<onboarding::WelcomeCoordinator> welcomeCoordinator;
    std::unique_ptr<onboarding::WelcomeView> welcomeView;
    std::unique_ptr<onboarding::WelcomeWindowController> welcomeWindowController;
    std::unique_ptr<updates::WhatsNewWindowController> whatsNewController;
    void makeWelcomeCoordinator();
    void decideWelcome();
    void showWelcomeWindow();
    void dismissWelcomeToCapture();
    void dismissWelcomeToGallery();
    void pulseStatusItem();
    void presentWhatsNew(const std::optional<QString>& sinceVersion);
    // The keycaps of the area shortcut joined without separator ("Shift+Super+2" glyph-free form).
    QString welcomeHotkeyDisplay() const;

    // ---- hand-offs
    void sendHandOffSignal();
    void trashCapture(const library::ImageEntry& entry, std::function<void()> continuation);
    void finishRecording(const std::filesystem::path& folder);
    void reportRecordingStartFailure(std::exception_ptr error);
    void copyRecordingForAI(const library::ImageEntry& entry);
    void runRecordingAction(const library::ImageEntry& entry, int action);
    void toggleRecording();
    void refreshConnectionState();
    void autoSendToIPad(const QString& path);
    void sendEntryToIPad(const library::ImageEntry& entry);
    void forgetIPad(const QString& deviceId);
    bool isIPadLinkLive() const;
    // A tablet is in the paired list (it may be away).
    bool isIPadPaired() const;
    // The gallery's add-iPad page is built by the tablet link's views.
    void configureAddIPadPanel(library::GalleryView& view);
    // The gallery's settings panel, built with the shell's callbacks and states.
    void configureSettingsPanel(library::GalleryView& view);
    // A new one-time pairing token from the link's pairing manager; none without one.
    std::optional<QString> generatePairingToken();
    // The QR pairing sheet for `token` (null without the real listeners or the link).
    QWidget* makeQRPairingSheet(const QString& token, std::function<void()> onBack);
    // Opens the add-iPad page on its QR sheet (or keeps the sheet already shown) and answers with
    // the sheet's pairing URL, or none when no sheet shows one within 10 s.
    void openPairingSheetForCommandLine(std::function<void(std::optional<QString> url)> reply);
    void announceCopy(const library::ImageEntry& entry);
    void announceDownload(const library::ImageEntry& entry, const library::Result<QString, library::DownloadError>& outcome);
    void openCapture(const std::filesystem::path& url, QScreen* screen);
    void annotateLatest();
    void openWhiteboard();
    void copyLatest();
    void editLatest();
    // The capture taken last (by its time, whatever the pins); none with an empty library.
    std::optional<library::ImageEntry> latestCapture() const;
    void openInEditor(const library::ImageEntry& entry);
    void hideGalleryPanel();
    // The gallery panel's click watch, taken away while a capture runs and put back after it
    // (only when the panel is still shown).
    void removeGalleryClickMonitors();
    void restoreGalleryClickMonitors();

    // Stamps "firstInstallVersion" and "firstInstallDate" once.
    static void stampFirstInstall(platform::Settings& settings, const QString& version);

Q_SIGNALS:
    // A capture flow ended (success or failure); tests and the status item listen.
    void captureFinished(bool succeeded);

private:
    void makeRegionFlow();
    static std::filesystem::path pickerProgram();
    void createStatusItem();
    void wireWorkspace();
    void wireActivation();
    void finishScrollingCapture(const scrolling::ScrollingCaptureResult& result,
                                scrolling::ScrollingCaptureController* controller, QScreen* screen);
    void leaveWelcome(bool toCapture);
    ShellClock& clock() const;
    void registerHotkeys();
    void runFullScreenCapture(QScreen* screen, std::shared_future<void> screenReady);
    QScreen* captureScreen() const;

    Options options_;
    platform::Settings& settings_;
    bool isFullySetUp_ = false;
    // The launch gate awaits the accessibility switch's first reading; a hand-over from a second
    // launch that comes meanwhile is answered after it.
    bool launchGateWaiting_ = false;
    bool reopenAfterGate_ = false;
    bool isCapturing_ = false;
    std::unique_ptr<ShortcutRecorderGuard> recorderGuard_;
    std::unique_ptr<StatusIconFeedback> iconFeedback_;
    QPointer<TrayIconMotion> trayIconMotion_; // owned by the tray icon
    std::optional<ShellClock::TimerId> disconnectNotice_;
    std::unique_ptr<QMenuBar> mainMenu_;
    QList<QPointer<QMenuBar>> windowMenuBars_;
    // True while an edit item hands its key to the focused widget.
    bool redispatching_ = false;
    // One validation of the menus waits for the event loop (changes come in bursts while drawing).
    bool menuValidationQueued_ = false;
    bool menuFollowsFocus_ = false;
    // The focused text field's selection and text, which decide its Cut, Copy and Select All.
    QList<QMetaObject::Connection> focusedTextWatch_;
    void watchFocusedText(QWidget* focus);
    void queueMenuValidation();
    void refillWindowMenuBars();
    std::unique_ptr<platform::desktop::WorkspaceObservers> workspace_;
    std::unique_ptr<QMenu> statusMenu_;
    services::ChangeSignal::Connection laserRecordingObserver_;
    services::ChangeSignal::Connection tabletMenuObserver_;
    // The tray icon is drawn again after each change of the tablet connection; the last value seen.
    services::ChangeSignal::Connection statusIconConnectionObserver_;
    bool isIPadConnected_ = false;
    QMetaObject::Connection laserDefaultsObserver_;
    bool launchDutiesDone_ = false;
    int welcomePulses_ = 0;
    QPointer<library::GalleryView> galleryView_;
    QPointer<QWidget> addIPadPage_;
    // The local-network probe's backends, made with the first pairing sheet and kept for the
    // app's life (their threads are joined when it goes).
    std::shared_ptr<ipad::views::ProbeBackends> probeBackends_;
    QPointer<QWidget> aboutPanel_; // one at a time; it deletes itself when closed
    std::unique_ptr<settings::LoginItem> loginItem_;
    // Scrolling captures that ended, until the call stack of their last callback has unwound.
    std::vector<std::unique_ptr<scrolling::ScrollingCaptureController>> endedScrollingCaptures_;
    // Last, so it is destroyed first: capture and save workers use the members above.
    platform::OwnedThreads backgroundWork_;
    void stopBackgroundWork();
};

} // namespace quillora::shell
