#pragma once
// The composition root: owns every long-lived component for the life of the process, runs the
// launch sequence and the one-time full set-up, and runs the capture flows.
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/HotkeyManager.h"
#include "quillora/shell/ThumbnailToast.h"
#include "shell/services/Neighbours.h"

#include <QObject>
#include <QPointer>
#include <QScreen>
#include <memory>
#include <optional>

namespace quillora::library {
class ImageStore;
}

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

    // Stamps "firstInstallVersion" and "firstInstallDate" once.
    static void stampFirstInstall(platform::Settings& settings, const QString& version);

signals:
    // A capture flow ended (success or failure); tests and the status item listen.
    void captureFinished(bool succeeded);

private:
    void createStatusItem();
    void registerHotkeys();
    void wireComponents();
    void wireToast();
    void runFullScreenCapture(QScreen* screen);
    QScreen* captureScreen() const;

    Options options_;
    platform::Settings& settings_;
    bool isFullySetUp_ = false;
    bool isCapturing_ = false;
    std::unique_ptr<ShortcutRecorderGuard> recorderGuard_;
};

} // namespace quillora::shell
