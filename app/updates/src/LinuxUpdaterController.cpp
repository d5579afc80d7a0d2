#include "quillora/updates/LinuxUpdaterController.h"

#include <quillora/platform/Logger.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <utility>

namespace quillora::updates {

namespace upd = platform::update;

namespace {
const platform::Logger& log() {
    static const platform::Logger logger("com.quillora", "update");
    return logger;
}
UpdateItem toItem(const upd::Item& item) {
    return {QString::fromStdString(item.version), QString::fromStdString(item.descriptionHtml)};
}
} // namespace

LinuxUpdaterController::LinuxUpdaterController(platform::Settings& settings, Options options)
    : settings_(settings), options_(std::move(options)) {
    layout_ = upd::detectLayout(options_.executable);
    QPointer<LinuxUpdaterController> self(this);
    // The framework reports on its worker; everything reaches the delegate on the main thread.
    auto post = [self](std::function<void()> f) {
        QMetaObject::invokeMethod(qApp, [self, f = std::move(f)] { if (self) f(); }, Qt::QueuedConnection);
    };
    upd::Updater::Events events;
    events.found = [self, post](const upd::Item& item) {
        post([self, item] {
            UpdateItem found = toItem(item);
            if (!self->delegate_) return;
            self->delegate_->handleUpdateFound(found);
            if (!self->layout_ && self->runningKind_ == Kind::user && self->options_.showFoundUpdate)
                self->options_.showFoundUpdate(found.displayVersion, found.descriptionHtml);
            // A copy that cannot install (not run from an installation) only shows what it found:
            // the updater's own window would show it only when it has the user's eye.
            if (!self->layout_ && !self->delegate_->standardUIShowsScheduledUpdate(false))
                self->delegate_->standardUIWillShowUpdate(false, found);
        });
    };
    events.notFound = [self, post] {
        post([self] {
            if (self->delegate_) self->delegate_->handleNoUpdateFound();
        });
    };
    events.ready = [self, post](const upd::Item& item) {
        post([self, item] {
            self->staged_ = true;
            QPointer<LinuxUpdaterController> weak(self);
            const UpdateItem ready = toItem(item);
            const bool taken = self->delegate_ && self->delegate_->takeOverInstallOnQuit(ready, [weak] {
                if (weak) weak->installNowAndRelaunch();
            });
            (void)taken; // either way the waiting update is installed at quit
            // The user asked for it (the gallery's banner, the menu, the settings, --check-for-updates):
            // the updater's own window answers with the install and a restart now, whether or not
            // updates install themselves. Declined or left open, it stays held: it installs at quit,
            // and with automatic installs on also at the next quiet moment.
            if (self->runningKind_ == Kind::user && self->options_.offerInstall)
                self->options_.offerInstall(ready.displayVersion, ready.descriptionHtml, [weak] {
                    if (!weak) return;
                    // The host's install-now path asks about unsaved work before anything is
                    // switched; installing here would leave edited windows open beside the new copy.
                    if (weak->installAsked) return weak->installAsked();
                    log().notice("update_installing reason=asked");
                    weak->installNowAndRelaunch();
                });
        });
    };
    events.finished = [self, post](const upd::Error& error) {
        post([self, error] { self->onFinished(error); });
    };
    updater_ = std::make_unique<upd::Updater>(std::move(events));
    schedule_.setInterval(3600 * 1000);
    connect(&schedule_, &QTimer::timeout, this, [this] { scheduledTick(); });
    schedule_.start();
}

void LinuxUpdaterController::setDelegate(UpdaterDelegate* delegate) {
    delegate_ = delegate;
    if (!delegate_ || launchLookScheduled_) return;
    // The updater's own launch-time look, once the coordinator answers and the app has settled.
    launchLookScheduled_ = true;
    QTimer::singleShot(5000, this, [this] { scheduledTick(); });
}

LinuxUpdaterController::~LinuxUpdaterController() { updater_.reset(); }

bool LinuxUpdaterController::automaticallyDownloadsUpdates() const {
    return settings_.boolValue("Updater.automaticallyDownloadsUpdates", true);
}
void LinuxUpdaterController::setAutomaticallyDownloadsUpdates(bool value) {
    settings_.setValue("Updater.automaticallyDownloadsUpdates", value);
}
bool LinuxUpdaterController::automaticallyChecksForUpdates() const {
    return settings_.boolValue("Updater.automaticallyChecksForUpdates", true);
}
void LinuxUpdaterController::setAutomaticallyChecksForUpdates(bool value) {
    settings_.setValue("Updater.automaticallyChecksForUpdates", value);
}

std::optional<std::chrono::system_clock::time_point> LinuxUpdaterController::lastUpdateCheckDate() const {
    const qint64 seconds = settings_.intValue("Updater.lastCheckTime", 0);
    if (seconds <= 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

bool LinuxUpdaterController::canCheckForUpdates() const {
    return !running_ && !installing_ && !makeConfig().feedURL.empty();
}

bool LinuxUpdaterController::sessionInProgress() const { return running_ || staged_; }

void LinuxUpdaterController::checkForUpdates() { startCycle(Kind::user); }
void LinuxUpdaterController::checkForUpdatesInBackground() { startCycle(Kind::background); }
void LinuxUpdaterController::checkForUpdateInformation() { startCycle(Kind::informationOnly); }

void LinuxUpdaterController::scheduledTick() {
    if (!automaticallyChecksForUpdates() || running_ || staged_) return;
    const auto last = lastUpdateCheckDate();
    if (last && std::chrono::system_clock::now() - *last < std::chrono::seconds(scheduledCheckInterval)) return;
    if (!delegate_) return;
    startCycle(automaticallyDownloadsUpdates() ? Kind::background : Kind::informationOnly);
}

upd::Config LinuxUpdaterController::makeConfig() const {
    upd::Config c;
    c.feedURL = settings_.stringValue("Updater.feedURL", QStringLiteral(QUILLORA_UPDATE_FEED_URL)).trimmed().toStdString();
    c.trustedKeys = upd::parsePublicKeys(QUILLORA_UPDATE_PUBLIC_KEYS);
    for (auto& key : upd::parsePublicKeys(settings_.stringValue("Updater.publicKeys").toStdString())) c.trustedKeys.push_back(key);
    c.extraCAFile = settings_.stringValue("Network.extraCAFile").toStdString();
    c.selection.runningVersion = options_.runningVersion.toStdString();
    if (delegate_)
        for (const QString& channel : delegate_->allowedChannels()) c.selection.channels.insert(channel.toStdString());
    c.layout = layout_;
    for (auto it = headers_.begin(); it != headers_.end(); ++it) c.feedHeaders.emplace_back(it.key().toStdString(), it.value().toStdString());
    return c;
}

void LinuxUpdaterController::startCycle(Kind kind) {
    if (installing_) return;
    if (running_) {
        // The user asked while a look of the app's own runs. A look that downloads is the check
        // the user asked for: it becomes theirs and its outcome is shown to them. One that only
        // reads the feed would not fetch the update: the user's check follows once it ends.
        if (kind != Kind::user || runningKind_ == Kind::user) return;
        if (runningKind_ == Kind::background) {
            runningKind_ = Kind::user;
            log().notice("update_check_joined");
        } else {
            userCheckQueued_ = true;
        }
        return;
    }
    // The delegate sets the check-in header here, before the request is made from the headers.
    if (delegate_ && !delegate_->allowsCheck()) return;
    const upd::Config config = makeConfig();
    if (config.feedURL.empty()) {
        if (kind == Kind::user && options_.showUserCheckOutcome)
            options_.showUserCheckOutcome(QStringLiteral("Updates are not set up for this copy of Quillora."));
        return;
    }
    // A check the user asked for fetches what it finds when this copy can install it.
    const auto cycle = kind == Kind::informationOnly ? upd::CycleKind::informationOnly : upd::CycleKind::background;
    if (!updater_->start(config, cycle)) return;
    running_ = true;
    runningKind_ = kind;
}

void LinuxUpdaterController::onFinished(const upd::Error& error) {
    running_ = false;
    const bool userCheckFollows = std::exchange(userCheckQueued_, false);
    if (userCheckFollows) {
        // Its outcome is the queued check's to tell, once it ran.
        QPointer<LinuxUpdaterController> self(this);
        QMetaObject::invokeMethod(this, [self] { if (self) self->startCycle(Kind::user); }, Qt::QueuedConnection);
    }
    const bool reached = !error || error.code == upd::ErrorCode::noUpdate || error.code == upd::ErrorCode::signature ||
                         error.code == upd::ErrorCode::feedMalformed;
    if (reached) settings_.setValue("Updater.lastCheckTime", QDateTime::currentSecsSinceEpoch());
    if (error && error.code != upd::ErrorCode::noUpdate)
        log().error("update_error code=" + std::to_string(int(error.code)) + " " + platform::Logger::redact({error.message}));
    if (delegate_) delegate_->handleCycleFinished(error ? std::optional<int>(int(error.code)) : std::nullopt);
    if (runningKind_ == Kind::user && options_.showUserCheckOutcome) {
        if (error.code == upd::ErrorCode::noUpdate)
            options_.showUserCheckOutcome(QStringLiteral("Quillora ") + options_.runningVersion + QStringLiteral(" is the latest version."));
        else if (error)
            options_.showUserCheckOutcome(QStringLiteral("The update check did not succeed. Try again later."));
    }
}

void LinuxUpdaterController::installNowAndRelaunch() {
    if (installing_ || !layout_) return;
    installing_ = true;
    const upd::Error error = updater_->installStaged();
    if (error) {
        installing_ = false;
        log().error("update_install_failed " + platform::Logger::redact({error.message}));
        // The update stays staged and is tried again at quit; the user, who may be waiting for the
        // restart, is told it did not happen.
        if (options_.showInstallFailure)
            options_.showInstallFailure(QStringLiteral("The update could not be installed. Quillora tries again when you quit it."));
        return;
    }
    staged_ = false;
    const std::string installed = upd::currentVersion(layout_->root).value_or(std::string());
    log().notice("update_installed version=" + installed);
    if (options_.beforeRelaunch) options_.beforeRelaunch();
    if (beforeRelaunch) beforeRelaunch();
    const std::filesystem::path program = layout_->current() / "bin" / "quillora";
    if (upd::spawnDetached(program, {program.string()})) {
        log().notice("update_relaunched version=" + installed);
        return endAfterInstall();
    }
    log().error("update_relaunch_failed version=" + installed);
    // The new version is in place but did not start: ending now would make the app vanish without a
    // word. The user is told, and the app ends once they have read it (this copy gave up its claim
    // to be the one running for the new copy); the next start runs the new version.
    if (!options_.showRelaunchFailure) return endAfterInstall();
    QPointer<LinuxUpdaterController> self(this);
    options_.showRelaunchFailure(
        QStringLiteral("Quillora %1 is installed but could not be started. It starts the next time you open Quillora.")
            .arg(QString::fromStdString(installed)),
        [self] {
            if (self) self->endAfterInstall();
            else QCoreApplication::exit(0);
        });
}

void LinuxUpdaterController::endAfterInstall() {
    // The new copy is running (or will at the next start): this one always ends. Qt's quit asks
    // every window, and one that refuses its close (the setup window, an unsaved editor) would
    // cancel it and leave two copies running.
    if (endApplication) return endApplication();
    if (options_.quit) return options_.quit();
    QCoreApplication::exit(0);
}

void LinuxUpdaterController::applicationWillTerminate() {
    // A downloaded update is installed when the application quits; the next start runs it.
    if (!staged_ || installing_ || !layout_) return;
    installing_ = true;
    if (const upd::Error error = updater_->installStaged())
        log().error("update_install_failed " + platform::Logger::redact({error.message}));
    staged_ = false;
}

} // namespace quillora::updates
