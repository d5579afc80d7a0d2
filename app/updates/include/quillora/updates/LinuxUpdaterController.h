#pragma once
// The updater underneath the update coordinator: our own update framework (platform/update) with
// its settings, the three kinds of check, the extra request headers and the delegate callbacks,
// all reported on the main thread.
//
// Settings: "Updater.feedURL" (https; default fixed at build time, empty: no checks),
// "Updater.publicKeys" (base64 raw Ed25519 keys, comma separated, trusted beside the built-in
// ones), "Updater.automaticallyDownloadsUpdates" (default true),
// "Updater.automaticallyChecksForUpdates" (default true), "Network.extraCAFile",
// "Updater.lastCheckTime" (written after each check that reached the server).
#include "updates/services/UpdatesServices.h"

#include <quillora/platform/Settings.h>
#include <quillora/platform/update/Updater.h>

#include <QObject>
#include <QTimer>
#include <filesystem>
#include <memory>

namespace quillora::updates {

class LinuxUpdaterController final : public QObject, public UpdaterController {
    Q_OBJECT
public:
    struct Options {
        QString runningVersion;
        // The running executable; its real path decides whether this copy is installed.
        std::filesystem::path executable = "/proc/self/exe";
        // Before the relaunch after an install now (the shell gives up its single-instance claim).
        std::function<void()> beforeRelaunch;
        // Ends the application after an install now when the host set no `endApplication`;
        // default: QCoreApplication::exit, which no window can refuse.
        std::function<void()> quit;
        // Tells the user the outcome of a check they asked for (no update, or a failure).
        std::function<void(const QString& message)> showUserCheckOutcome;
        // Shows an update the user's check found that this copy cannot install itself, with the
        // feed's HTML notes.
        std::function<void(const QString& version, const QString& descriptionHtml)> showFoundUpdate;
        // Offers to install, at once with a restart, an update the user asked for that has been
        // downloaded while updates do not install themselves; `install` installs and restarts.
        std::function<void(const QString& version, const QString& descriptionHtml, std::function<void()> install)> offerInstall;
        // Tells the user an install now (the restart they asked for) failed.
        std::function<void(const QString& message)> showInstallFailure;
        // Tells the user the new version was installed but could not be started; `done` (run once
        // the message is dismissed) ends the application. Unset, the application ends at once.
        std::function<void(const QString& message, std::function<void()> done)> showRelaunchFailure;
    };
    LinuxUpdaterController(platform::Settings& settings, Options options);
    ~LinuxUpdaterController() override;

    HeaderDictionary httpHeaders() const override { return headers_; }
    void setHttpHeaders(const HeaderDictionary& headers) override { headers_ = headers; }
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool value) override;
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override;
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    bool canCheckForUpdates() const override;
    bool sessionInProgress() const override;
    void checkForUpdatesInBackground() override;
    void checkForUpdateInformation() override;
    void setDelegate(UpdaterDelegate* delegate) override;
    void applicationWillTerminate() override;

    // The installation this copy runs from, if any.
    const std::optional<platform::update::Layout>& layout() const { return layout_; }
    // How often the updater's own schedule looks, when automatic checks are on.
    static constexpr int scheduledCheckInterval = 86400;

private:
    enum class Kind { background, informationOnly, user };
    void startCycle(Kind kind);
    platform::update::Config makeConfig() const;
    void onFinished(const platform::update::Error& error);
    void installNowAndRelaunch();
    void endAfterInstall();
    void scheduledTick();

    platform::Settings& settings_;
    Options options_;
    std::optional<platform::update::Layout> layout_;
    HeaderDictionary headers_;
    UpdaterDelegate* delegate_ = nullptr;
    Kind runningKind_ = Kind::background;
    bool running_ = false;
    bool staged_ = false;
    bool installing_ = false;
    bool launchLookScheduled_ = false;
    // A check the user asked for while an information-only look ran: it starts when that ends.
    bool userCheckQueued_ = false;
    QTimer schedule_;
    std::unique_ptr<platform::update::Updater> updater_;
};

} // namespace quillora::updates
