#pragma once
// The composition root: owns every long-lived component for the life of the process, runs the
// launch sequence and the one-time full set-up, and runs the capture flows.
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/HotkeyManager.h"
#include "quillora/shell/StatusIconFeedback.h"
#include "quillora/shell/ThumbnailToast.h"
#include "shell/services/Neighbours.h"

#include <QObject>
#include <QPointer>
#include <QScreen>
#include <memory>
#include <optional>

#include "quillora/library/ImageStore.h"

namespace quillora::shell {

class StatusItem;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::optional<std::filesystem::path> imagesDir;
        platform::Settings* settings = nullptr; // default: the standard settings
        QString version = QStringLiteral(QUILLORA_VERSION);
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
    // The tray icon and its gallery panel; made at launch.
    std::unique_ptr<StatusItem> statusItem;
    Neighbours neighbours;
    // Made by the recording set-up in the full set-up.
    std::unique_ptr<recording::RecordingCoordinator> recordingCoordinator;
    std::unique_ptr<recording::RecordingWidget> recordingWidget;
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

    // ---- state
    bool isFullySetUp() const { return isFullySetUp_; }
    bool isCapturing() const { return isCapturing_; }
    void setIsCapturing(bool capturing);
    bool explicitQuitRequested = false;

    // ---- launch and set-up
    void didFinishLaunching();
    void finishSetUp();
    void onboardingFinished();
    void reopen();

    // ---- capture flows
    void startFullScreenCapture();
    void captureForAnnotation();
    void captureForOverlay();

    // ---- quit
    void quitApplication();
    void closeFrontWindow();
    void applicationWillTerminate();
    void showPermissionNeededAlert(const QString& name);

    // ---- full set-up steps (public so the wiring can be driven step by step)
    void wireComponents();
    void wireToast();
    void setUpRecording();
    void setUpNetworkManager();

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
    void announceCopy(const library::ImageEntry& entry);
    void announceDownload(const library::ImageEntry& entry, const library::Result<QString, library::DownloadError>& outcome);
    void openCapture(const std::filesystem::path& url, QScreen* screen);
    void annotateLatest();
    void openWhiteboard();
    void copyLatest();
    void editLatest();
    void openInEditor(const library::ImageEntry& entry);
    void hideGalleryPanel();

    // Stamps "firstInstallVersion" and "firstInstallDate" once.
    static void stampFirstInstall(platform::Settings& settings, const QString& version);

signals:
    // A capture flow ended (success or failure); tests and the status item listen.
    void captureFinished(bool succeeded);

private:
    void createStatusItem();
    void registerHotkeys();
    void runFullScreenCapture(QScreen* screen);
    QScreen* captureScreen() const;

    Options options_;
    platform::Settings& settings_;
    bool isFullySetUp_ = false;
    bool isCapturing_ = false;
    std::unique_ptr<ShortcutRecorderGuard> recorderGuard_;
    std::unique_ptr<StatusIconFeedback> iconFeedback_;
    std::optional<ShellClock::TimerId> disconnectNotice_;
};

} // namespace quillora::shell
