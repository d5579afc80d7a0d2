#pragma once
// The update coordinator: decides when the updater looks for updates, turns what it finds into the
// update state and a toast, holds a downloaded update and installs it when the user is away or the
// screen locks (or at once on request), and after a relaunch into a newer version announces it
// once the user is back. Main thread; timers on the main event loop.
#include "quillora/updates/UserPresence.h"
#include "updates/services/UpdatesServices.h"

#include <quillora/platform/Settings.h>
#include <quillora/policies/UpdateNotifierCore.h>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <filesystem>
#include <memory>

namespace quillora::updates {

// The two toasts the coordinator shows; the shell's thumbnail toast behind them.
class UpdateToast {
public:
    virtual ~UpdateToast() = default;
    virtual void showUpdateReady(const QString& version, std::function<void()> action) = 0;
    virtual void showUpdated(const QString& version, const std::optional<QString>& subtitle, std::function<void()> action) = 0;
};

class StandardUpdateCoordinator final : public QObject, public UpdateCoordinator, public UpdaterDelegate {
    Q_OBJECT
public:
    struct Options {
        QString runningVersion;
        std::filesystem::path releaseNotesFile;
        std::function<policies::Date()> now; // default: the system clock
        std::unique_ptr<UserPresence> presence; // default: the desktop's
        // Brings the application forward before a check the user asked for.
        std::function<void()> activate;
    };
    // `toast` may be null (toasts are skipped); `state` is the shell's one update state.
    StandardUpdateCoordinator(std::shared_ptr<UpdateToast> toast, UpdateState& state, platform::Settings& settings,
                              Options options);
    ~StandardUpdateCoordinator() override;

    // UpdateCoordinator
    void start(std::weak_ptr<UpdaterController> updater, std::function<bool()> busyTest) override;
    void scheduleCheck(double delaySeconds) override;
    void recordLaunchVersion(std::function<void(const QString& previousVersion)> announce) override;
    void checkForUpdatesByUser() override;
    void installReadyUpdateNow() override;
    void lookForUpdate() override;
    const std::vector<ReleaseNotesEntry>& releaseNotes() const override;
    void evaluateMode() override;

    // UpdaterDelegate
    bool allowsCheck() override;
    QStringList allowedChannels() override;
    void handleUpdateFound(const UpdateItem& item) override;
    void handleNoUpdateFound() override;
    void handleCycleFinished(std::optional<int> errorCode) override;
    bool takeOverInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
    bool standardUIShowsScheduledUpdate(bool immediateFocus) override { return immediateFocus; }
    void standardUIWillShowUpdate(bool willShow, const UpdateItem& item) override;

    // The steps the timers run, callable directly.
    void lookIfDue(double interval);
    void quietInstallIfPossible(std::optional<bool> screenLocked);
    void quietTick();
    void announceIfReturned();
    void showPendingUpdate(const UpdateItem& item);

    // What the timers hold (for tests and the shell's status).
    bool hasLookTimer() const { return lookTimer_ != nullptr; }
    bool hasQuietTimer() const { return quietTimer_ != nullptr; }
    bool hasReturnTimer() const { return returnTimer_ != nullptr; }
    bool holdsInstall() const { return static_cast<bool>(installAction_); }
    UserPresence& presence() { return *presence_; }

private:
    policies::UpdateState& state();
    std::shared_ptr<UpdaterController> updater() const { return updater_.lock(); }
    policies::Date now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }
    void changed();

    std::shared_ptr<UpdateToast> toast_;
    UpdateState& shared_;
    policies::UpdateState fallbackState_;
    platform::Settings& settings_;
    Options options_;
    std::unique_ptr<UserPresence> presence_;
    std::weak_ptr<UpdaterController> updater_;
    std::function<void()> installAction_;
    std::optional<policies::Date> readySince_;
    std::unique_ptr<QTimer> quietTimer_;
    std::unique_ptr<QTimer> lookTimer_;
    std::unique_ptr<QTimer> returnTimer_;
    std::function<void(const QString&)> announce_;
    QString previousVersion_;
    mutable std::optional<std::vector<ReleaseNotesEntry>> releaseNotes_;
    bool started_ = false;
};

// Where the application's CHANGELOG.md is: beside the installed tree (share/quillora), else the
// source tree of a build.
std::filesystem::path defaultReleaseNotesFile();

} // namespace quillora::updates
