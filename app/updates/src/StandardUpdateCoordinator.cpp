#include "quillora/updates/StandardUpdateCoordinator.h"

#include "quillora/common/SettingsKeyValueStore.h"
#include "quillora/updates/AppUpdateState.h"

#include <quillora/platform/Logger.h>

#include <QCoreApplication>
#include <QDateTime>
#include <fstream>
#include <sstream>

namespace quillora::updates {

namespace fs = std::filesystem;
using policies::Date;

namespace {
const platform::Logger& log() {
    static const platform::Logger logger("com.quillora", "update");
    return logger;
}
const char* flag(bool b) { return b ? "true" : "false"; }
constexpr char lastLookKey[] = "UpdateNotifier.lastLook";
constexpr char internalChannelKey[] = "UpdateNotifier.internalChannel";

std::optional<std::string> summaryOf(const QString& html) {
    if (html.isEmpty()) return std::nullopt;
    return policies::UpdatedNotice::summary(html.toStdString(), 2);
}
} // namespace

fs::path defaultReleaseNotesFile() {
    const fs::path exe = QCoreApplication::applicationDirPath().toStdString();
    const fs::path installed = exe.parent_path() / "share" / "quillora" / "CHANGELOG.md";
    std::error_code ec;
    if (fs::exists(installed, ec)) return installed;
    return fs::path(QUILLORA_SOURCE_CHANGELOG);
}

StandardUpdateCoordinator::StandardUpdateCoordinator(std::shared_ptr<UpdateToast> toast, UpdateState& state,
                                                     platform::Settings& settings, Options options)
    : toast_(std::move(toast)), shared_(state), settings_(settings), options_(std::move(options)) {
    presence_ = options_.presence ? std::move(options_.presence) : makeDesktopUserPresence();
    isBusy = [] { return true; }; // until start hands over the shell's test
}

StandardUpdateCoordinator::~StandardUpdateCoordinator() {
    if (auto u = updater()) u->setDelegate(nullptr);
}

policies::UpdateState& StandardUpdateCoordinator::state() {
    if (auto* app = dynamic_cast<AppUpdateState*>(&shared_)) return app->state();
    return fallbackState_;
}

void StandardUpdateCoordinator::changed() {
    if (onChange) onChange();
}

// ------------------------------------------------------------------ start, mode, looks

void StandardUpdateCoordinator::start(std::weak_ptr<UpdaterController> updater, std::function<bool()> busyTest) {
    updater_ = std::move(updater);
    if (busyTest) isBusy = std::move(busyTest);
    if (auto u = this->updater()) u->setDelegate(this);
    evaluateMode();
    if (started_) return;
    started_ = true;
    QPointer<StandardUpdateCoordinator> self(this);
    presence_->onScreenLocked = [self] {
        if (self) self->quietInstallIfPossible(true);
    };
}

void StandardUpdateCoordinator::evaluateMode() {
    auto u = updater();
    if (!u) return;
    const bool automatic = u->automaticallyDownloadsUpdates();
    u->setAutomaticallyChecksForUpdates(automatic);
    log().notice(std::string("update_mode automatic=") + flag(automatic));
    lookTimer_.reset();
    if (automatic) return;
    lookTimer_ = std::make_unique<QTimer>();
    lookTimer_->setInterval(3600 * 1000);
    connect(lookTimer_.get(), &QTimer::timeout, this, [this] { lookIfDue(policies::UpdateCheckPolicy::backgroundInterval); });
    lookTimer_->start();
    QPointer<StandardUpdateCoordinator> self(this);
    QTimer::singleShot(30 * 1000, this, [self] {
        if (self) self->lookIfDue(policies::UpdateCheckPolicy::backgroundInterval);
    });
}

void StandardUpdateCoordinator::scheduleCheck(double delaySeconds) {
    QPointer<StandardUpdateCoordinator> self(this);
    QTimer::singleShot(static_cast<int>(delaySeconds * 1000), this, [self] {
        if (self) self->lookIfDue(policies::UpdateCheckPolicy::eventInterval);
    });
}

void StandardUpdateCoordinator::lookIfDue(double interval) {
    std::optional<Date> latest;
    if (settings_.contains(lastLookKey)) {
        const QVariant stored = settings_.value(lastLookKey);
        const QDateTime when = stored.toDateTime();
        if (stored.canConvert<QDateTime>() && when.isValid())
            latest = Date(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
    }
    if (auto u = updater())
        if (auto checked = u->lastUpdateCheckDate(); checked && (!latest || *checked > *latest)) latest = checked;
    if (!latest || policies::UpdateCheckPolicy::isDue(latest, now(), interval)) lookForUpdate();
}

void StandardUpdateCoordinator::lookForUpdate() {
    auto u = updater();
    if (!u || !u->canCheckForUpdates() || u->sessionInProgress()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    settings_.setValue(lastLookKey, QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    if (u->automaticallyDownloadsUpdates())
        u->checkForUpdatesInBackground();
    else
        u->checkForUpdateInformation();
}

// ------------------------------------------------------------------ the updater's questions

bool StandardUpdateCoordinator::allowsCheck() {
    if (onWillCheck) onWillCheck();
    return true;
}

QStringList StandardUpdateCoordinator::allowedChannels() {
    if (settings_.boolValue(internalChannelKey, false)) return {QStringLiteral("internal")};
    return {};
}

void StandardUpdateCoordinator::handleUpdateFound(const UpdateItem& item) {
    auto u = updater();
    const bool automatic = u && u->automaticallyDownloadsUpdates();
    log().notice("update_found version=" + item.displayVersion.toStdString() + " automatic=" + flag(automatic));
    if (onCheckReachedServer) onCheckReachedServer();
    if (!automatic) showPendingUpdate(item);
}

void StandardUpdateCoordinator::handleNoUpdateFound() {
    log().notice("update_none");
    state().setPendingUpdate(std::nullopt);
    changed();
}

void StandardUpdateCoordinator::handleCycleFinished(std::optional<int> errorCode) {
    auto u = updater();
    const bool held = u && u->sessionInProgress();
    log().notice(std::string("update_cycle_done held=") + flag(held) + " failed=" +
                 flag(errorCode.has_value() && *errorCode != noUpdateErrorCode));
    if (errorCode && *errorCode != noUpdateErrorCode) return;
    if (onCheckReachedServer) onCheckReachedServer();
}

bool StandardUpdateCoordinator::takeOverInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) {
    log().notice("update_ready version=" + item.displayVersion.toStdString());
    installAction_ = std::move(installNow);
    readySince_ = now();
    state().setPendingUpdate(std::nullopt);
    state().setReadyIsOverdue(false);
    state().setReadyUpdate(policies::PendingUpdate{item.displayVersion.toStdString(), summaryOf(item.descriptionHtml)});
    changed();
    quietTimer_ = std::make_unique<QTimer>();
    quietTimer_->setInterval(60 * 1000);
    connect(quietTimer_.get(), &QTimer::timeout, this, [this] { quietTick(); });
    quietTimer_->start();
    return true;
}

void StandardUpdateCoordinator::standardUIWillShowUpdate(bool willShow, const UpdateItem& item) {
    if (!willShow) showPendingUpdate(item);
}

// ------------------------------------------------------------------ installing

void StandardUpdateCoordinator::quietInstallIfPossible(std::optional<bool> screenLocked) {
    if (!installAction_) return;
    auto u = updater();
    if (u && !u->automaticallyDownloadsUpdates()) return;
    const double idle = presence_->idleSeconds();
    const bool locked = screenLocked ? *screenLocked : presence_->isScreenLocked();
    const bool busy = isBusy ? isBusy() : true;
    // Each look says what it saw, so an install that did not happen can be explained.
    log().info("update_quiet_check idle=" + std::to_string(static_cast<long long>(idle)) + " locked=" + flag(locked) +
               " busy=" + flag(busy));
    if (!policies::QuietInstallPolicy::shouldInstall(idle, locked, busy, policies::QuietInstallPolicy::idleThreshold)) return;
    log().notice("update_installing reason=quiet");
    quietTimer_.reset();
    auto action = installAction_;
    action();
}

void StandardUpdateCoordinator::quietTick() {
    if (readySince_ && !state().readyIsOverdue() && policies::ReadyUpdatePolicy::isOverdue(*readySince_, now())) {
        state().setReadyIsOverdue(true);
        changed();
    }
    quietInstallIfPossible(std::nullopt);
}

void StandardUpdateCoordinator::installReadyUpdateNow() {
    log().notice("update_installing reason=asked");
    if (installAction_) {
        auto action = installAction_;
        action();
    }
}

void StandardUpdateCoordinator::checkForUpdatesByUser() {
    if (installAction_) {
        // Installing switches the version and restarts: edits still open are asked about first, so
        // the host's own install path runs when it has one.
        if (onInstallAsked) return onInstallAsked();
        return installReadyUpdateNow();
    }
    if (options_.activate) options_.activate();
    if (auto u = updater()) u->checkForUpdates();
}

void StandardUpdateCoordinator::showPendingUpdate(const UpdateItem& item) {
    const std::string version = item.displayVersion.toStdString();
    state().setPendingUpdate(policies::PendingUpdate{version, summaryOf(item.descriptionHtml)});
    changed();
    const double idle = presence_->idleSeconds();
    common::SettingsKeyValueStore store(settings_);
    policies::ToastedVersionStore toasted(store, lastToastedVersionKey);
    if (!policies::UpdateAnnouncementPolicy::shouldAnnounce(version, toasted.lastToastedVersion(), false, idle, 300)) return;
    if (toast_) {
        QPointer<StandardUpdateCoordinator> self(this);
        toast_->showUpdateReady(item.displayVersion, [self] {
            if (self) self->checkForUpdatesByUser();
        });
    }
    toasted.setLastToastedVersion(version);
}

// ------------------------------------------------------------------ after an update

void StandardUpdateCoordinator::recordLaunchVersion(std::function<void(const QString&)> announce) {
    const QString current = options_.runningVersion;
    std::optional<QString> previous;
    if (settings_.contains(lastRunVersionKey) && settings_.value(lastRunVersionKey).typeId() == QMetaType::QString)
        previous = settings_.stringValue(lastRunVersionKey);
    else if (const QString first = settings_.stringValue("firstInstallVersion"); !first.isEmpty() && first != current)
        previous = first;
    if (!policies::UpdatedNotice::isDue(previous ? std::optional<std::string>(previous->toStdString()) : std::nullopt,
                                        current.toStdString())) {
        settings_.setValue(lastRunVersionKey, current);
        return;
    }
    announce_ = std::move(announce);
    previousVersion_ = *previous;
    QPointer<StandardUpdateCoordinator> self(this);
    QTimer::singleShot(60 * 1000, this, [self] {
        if (self) self->lookForUpdate();
    });
    returnTimer_ = std::make_unique<QTimer>();
    returnTimer_->setInterval(2000);
    connect(returnTimer_.get(), &QTimer::timeout, this, [this] { announceIfReturned(); });
    returnTimer_->start();
}

void StandardUpdateCoordinator::announceIfReturned() {
    if (!returnTimer_) return;
    const double idle = presence_->idleSeconds();
    const bool locked = presence_->isScreenLocked();
    const bool busy = isBusy ? isBusy() : true;
    if (!policies::ReturnPolicy::hasReturned(idle, locked, busy)) return;
    returnTimer_.reset();
    const QString current = options_.runningVersion;
    log().notice("update_announced version=" + current.toStdString());
    settings_.setValue(lastRunVersionKey, current);
    std::optional<QString> subtitle;
    for (const auto& entry : releaseNotes()) {
        if (entry.version != current) continue;
        std::vector<policies::ReleaseNote> notes;
        for (int i = 0; i < entry.notes.size(); ++i) {
            const QString label = i < entry.labels.size() ? entry.labels[i] : QString();
            notes.push_back({label.isEmpty() ? std::nullopt : std::optional<std::string>(label.toStdString()), entry.notes[i].toStdString()});
        }
        if (auto s = policies::UpdatedNotice::subtitle(notes, 2)) subtitle = QString::fromStdString(*s);
        break;
    }
    if (toast_) {
        auto announce = announce_;
        const QString previous = previousVersion_;
        toast_->showUpdated(current, subtitle, [announce, previous] {
            if (announce) announce(previous);
        });
    }
}

// ------------------------------------------------------------------ release notes

const std::vector<ReleaseNotesEntry>& StandardUpdateCoordinator::releaseNotes() const {
    if (releaseNotes_) return *releaseNotes_;
    releaseNotes_.emplace();
    std::ifstream in(options_.releaseNotesFile, std::ios::binary);
    if (!in) return *releaseNotes_;
    std::ostringstream text;
    text << in.rdbuf();
    for (const auto& version : policies::ReleaseNotes::parse(text.str())) {
        ReleaseNotesEntry entry;
        entry.version = QString::fromStdString(version.version);
        for (const auto& note : version.notes) {
            entry.notes << QString::fromStdString(note.text);
            entry.labels << (note.label ? QString::fromStdString(*note.label) : QString());
        }
        releaseNotes_->push_back(std::move(entry));
    }
    return *releaseNotes_;
}

} // namespace quillora::updates
