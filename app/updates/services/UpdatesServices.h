#pragma once
// What the shell uses of updates, what's new and usage statistics: the update state shown in the
// gallery and the toast, the coordinator that schedules checks and installs, the updater underneath
// it, the release notes behind the what's-new card, the usage reporter with its opt-in and install
// identifier, and the check-in header that goes with every update request.
#include "quillora/common/SettingsKeyValueStore.h"
#include "quillora/common/ServiceSupport.h"

#include <quillora/platform/Settings.h>
#include <quillora/policies/PrivacyCheckInCore.h>
#include <quillora/policies/UpdateNotifierCore.h>

#include <QCoreApplication>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::updates {

// ---------------------------------------------------------------------------------------------
// Update state

class UpdateState {
public:
    struct Update {
        QString version;
        QString summary;
        bool operator==(const Update&) const = default;
    };

    virtual ~UpdateState() = default;
    // The pending update, else the ready update once it is overdue, else none.
    virtual std::optional<Update> visibleUpdate() const = 0;
    virtual std::optional<Update> pendingUpdate() const = 0;
    // The downloaded update waiting to be installed (the settings row shows it at once).
    virtual std::optional<Update> readyUpdate() const { return std::nullopt; }
    services::ChangeSignal changed;
};

// No pending or ready update.
class NullUpdateState final : public UpdateState {
public:
    std::optional<Update> visibleUpdate() const override { return std::nullopt; }
    std::optional<Update> pendingUpdate() const override { return std::nullopt; }
};

class RecordingUpdateState final : public UpdateState {
public:
    std::optional<Update> visible;
    std::optional<Update> pending;
    std::optional<Update> ready;
    std::optional<Update> visibleUpdate() const override { return visible; }
    std::optional<Update> pendingUpdate() const override { return pending; }
    std::optional<Update> readyUpdate() const override { return ready; }
};

// ---------------------------------------------------------------------------------------------
// Updater: the update framework underneath the coordinator (feed, request headers, automatic
// download, last check date, interactive check).

using HeaderDictionary = QMap<QString, QString>;

// What the updater reports of an update it found: its display version and its release notes as
// HTML (shown only as text, never loaded from elsewhere).
struct UpdateItem {
    QString displayVersion;
    QString descriptionHtml;
};

// The updater's error code for "there is no update"; any other code is a failure.
constexpr int noUpdateErrorCode = 1001;

// What the updater asks and reports; the update coordinator answers. Main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // May a check be performed now (runs just before each check).
    virtual bool allowsCheck() { return true; }
    // Extra channels beside the default one.
    virtual QStringList allowedChannels() { return {}; }
    virtual void handleUpdateFound(const UpdateItem&) {}
    virtual void handleNoUpdateFound() {}
    // `errorCode`: none when the cycle succeeded; noUpdateErrorCode when there was no update.
    virtual void handleCycleFinished(std::optional<int> /*errorCode*/) {}
    // A downloaded update will be installed at quit; `installNow` installs it at once and
    // relaunches. True: the delegate takes over the timing.
    virtual bool takeOverInstallOnQuit(const UpdateItem&, std::function<void()> /*installNow*/) { return false; }
    // Whether the updater's own window should show a found update (given that it would have the
    // user's attention at once); when it will not, `standardUIWillShowUpdate(false, item)` follows.
    virtual bool standardUIShowsScheduledUpdate(bool immediateFocus) { return immediateFocus; }
    virtual void standardUIWillShowUpdate(bool /*willShow*/, const UpdateItem&) {}
};

class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual HeaderDictionary httpHeaders() const = 0;
    virtual void setHttpHeaders(const HeaderDictionary& headers) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
    virtual std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const = 0;
    // The interactive check the user asked for.
    virtual void checkForUpdates() = 0;

    // Whether the updater checks on its own schedule.
    virtual bool automaticallyChecksForUpdates() const { return false; }
    virtual void setAutomaticallyChecksForUpdates(bool) {}
    // Whether a check may start now (a feed is configured and none runs).
    virtual bool canCheckForUpdates() const { return false; }
    // Whether an update session is under way (a check running, or an update waiting to install).
    virtual bool sessionInProgress() const { return false; }
    // A check that downloads and stages what it finds (when this copy can install).
    virtual void checkForUpdatesInBackground() {}
    // A check that only reports what it finds.
    virtual void checkForUpdateInformation() {}
    // The coordinator; held weakly by the caller's promise to outlive the updater's use of it.
    virtual void setDelegate(UpdaterDelegate*) {}
    // The application is quitting: installs a waiting update, without relaunching.
    virtual void applicationWillTerminate() {}
    // Runs before the relaunch that follows an install now (the shell gives up its
    // single-instance claim so the new copy starts as the running one).
    std::function<void()> beforeRelaunch;
    // The user accepted the updater's own install offer: the host runs its install-now path
    // (which first deals with unsaved work and installs only when the app may quit). Unset, the
    // updater installs by itself.
    std::function<void()> installAsked;
    // Ends the application once an install now has started the new copy: the host's own way out,
    // which no window can refuse (a window refusing its close would otherwise keep the old copy
    // running beside the new one). Unset, the updater ends the event loop itself.
    std::function<void()> endApplication;
};

class NullUpdaterController final : public UpdaterController {
public:
    HeaderDictionary httpHeaders() const override { return headers_; }
    void setHttpHeaders(const HeaderDictionary& headers) override { headers_ = headers; }
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override { return std::nullopt; }
    void checkForUpdates() override {}

private:
    HeaderDictionary headers_;
};

class RecordingUpdaterController final : public UpdaterController {
public:
    services::CallLog log;
    HeaderDictionary headers;
    bool automaticDownloads = false;
    std::optional<std::chrono::system_clock::time_point> lastCheck;

    // Header values are not logged: one of them carries the install identifier.
    HeaderDictionary httpHeaders() const override { return headers; }
    void setHttpHeaders(const HeaderDictionary& value) override {
        log.record("setHttpHeaders", value.size());
        headers = value;
    }
    bool automaticallyDownloadsUpdates() const override { return automaticDownloads; }
    void setAutomaticallyDownloadsUpdates(bool value) override {
        log.record("setAutomaticallyDownloadsUpdates", value);
        automaticDownloads = value;
    }
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override { return lastCheck; }
    void checkForUpdates() override { log.record("checkForUpdates"); }

    bool automaticChecks = false;
    bool canCheck = true;
    bool inSession = false;
    UpdaterDelegate* delegate = nullptr;
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        log.record("setAutomaticallyChecksForUpdates", value);
        automaticChecks = value;
    }
    bool canCheckForUpdates() const override { return canCheck; }
    bool sessionInProgress() const override { return inSession; }
    void checkForUpdatesInBackground() override { log.record("checkForUpdatesInBackground"); }
    void checkForUpdateInformation() override { log.record("checkForUpdateInformation"); }
    void setDelegate(UpdaterDelegate* value) override { delegate = value; }
    void applicationWillTerminate() override { log.record("applicationWillTerminate"); }
};

// ---------------------------------------------------------------------------------------------
// Release notes

struct ReleaseNotesEntry {
    QString version;
    QStringList notes;
    // The bold lead-in of each note, empty where a note has none (parallel to `notes`; may be
    // empty altogether).
    QStringList labels;
    bool operator==(const ReleaseNotesEntry&) const = default;
};

struct ReleaseNotes {
    // The entries no newer than the running version, in the notes' own order; with `sinceVersion`,
    // those newer than it (all of them: `limit` does not apply), without it the first `limit`.
    // Versions compare as numeric strings, so 1.10 is newer than 1.9.
    static std::vector<ReleaseNotesEntry> notesNewerThan(const std::optional<QString>& sinceVersion,
                                                         const QString& runningVersion,
                                                         const std::vector<ReleaseNotesEntry>& notes, int limit) {
        auto newer = [](const QString& a, const QString& b) {
            return policies::compareVersions(a.toStdString(), b.toStdString()) > 0;
        };
        std::vector<ReleaseNotesEntry> released;
        for (const auto& entry : notes)
            if (!newer(entry.version, runningVersion)) released.push_back(entry);
        if (sinceVersion) {
            std::vector<ReleaseNotesEntry> since;
            for (const auto& entry : released)
                if (newer(entry.version, *sinceVersion)) since.push_back(entry);
            return since;
        }
        if (limit < 0) limit = 0;
        if (released.size() > static_cast<std::size_t>(limit)) released.resize(static_cast<std::size_t>(limit));
        return released;
    }
};

// The application's version ("1.4.2"), or none when it has none.
inline std::optional<QString> appShortVersionString() {
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) return std::nullopt;
    return version;
}

// ---------------------------------------------------------------------------------------------
// Update coordinator

// Created by the shell with the toast (held weakly), the update state, the store of the last
// toasted version (standard settings, `lastToastedVersionKey`) and the standard settings.
class UpdateCoordinator {
public:
    static constexpr char lastToastedVersionKey[] = "UpdateNotifier.lastToastedVersion";
    static constexpr char lastRunVersionKey[] = "UpdateNotifier.lastRunVersion";

    virtual ~UpdateCoordinator() = default;

    // Set by the shell; setting one replaces the previous one.
    std::function<bool()> isBusy;
    std::function<void()> onChange;
    std::function<void()> onWillCheck;
    std::function<void()> onCheckReachedServer;
    // The user asked to install the held update now (the menu's or the banner's restart, the
    // found-update toast, --check-for-updates): the host deals with unsaved work first and then
    // runs installReadyUpdateNow. Unset, the held update installs at once.
    std::function<void()> onInstallAsked;

    // Evaluates the update mode and follows screen locking. The updater is held weakly.
    virtual void start(std::weak_ptr<UpdaterController> updater, std::function<bool()> busyTest) = 0;
    // An update check on the main thread after `delaySeconds`; the capture flows pass 0.
    virtual void scheduleCheck(double delaySeconds) = 0;
    // Stores the running version; after a version increase calls `announce` with the previous
    // version, 60 s later on the main thread.
    virtual void recordLaunchVersion(std::function<void(const QString& previousVersion)> announce) = 0;
    // Installs a ready update (through `onInstallAsked` when set), else brings the application
    // forward and checks interactively.
    virtual void checkForUpdatesByUser() = 0;
    // Installs the held update at once and relaunches.
    virtual void installReadyUpdateNow() {}
    // The earlier name of installReadyUpdateNow.
    virtual void installNow() { installReadyUpdateNow(); }
    // A background check when automatic checks are on, the updater can check and none runs.
    virtual void lookForUpdate() = 0;
    virtual const std::vector<ReleaseNotesEntry>& releaseNotes() const = 0;
    // Applies the automatic-download setting to the updater and (re)schedules the hourly look.
    virtual void evaluateMode() = 0;
};

class NullUpdateCoordinator final : public UpdateCoordinator {
public:
    void start(std::weak_ptr<UpdaterController>, std::function<bool()>) override {}
    void scheduleCheck(double) override {}
    void recordLaunchVersion(std::function<void(const QString&)>) override {}
    void checkForUpdatesByUser() override {}
    void installReadyUpdateNow() override {}
    void lookForUpdate() override {}
    const std::vector<ReleaseNotesEntry>& releaseNotes() const override { return notes_; }
    void evaluateMode() override {}

private:
    std::vector<ReleaseNotesEntry> notes_;
};

class RecordingUpdateCoordinator final : public UpdateCoordinator {
public:
    services::CallLog log;
    std::vector<ReleaseNotesEntry> notes;
    std::weak_ptr<UpdaterController> updater;

    void start(std::weak_ptr<UpdaterController> value, std::function<bool()> busyTest) override {
        log.record("start", value.expired() ? "no updater" : "updater", busyTest ? "busy test" : "none");
        updater = std::move(value);
    }
    void scheduleCheck(double delaySeconds) override { log.record("scheduleCheck", delaySeconds); }
    void recordLaunchVersion(std::function<void(const QString&)>) override { log.record("recordLaunchVersion"); }
    void checkForUpdatesByUser() override { log.record("checkForUpdatesByUser"); }
    void installReadyUpdateNow() override { log.record("installReadyUpdateNow"); }
    // Callers of the earlier name keep seeing it in the log.
    void installNow() override { log.record("installNow"); }
    void lookForUpdate() override { log.record("lookForUpdate"); }
    const std::vector<ReleaseNotesEntry>& releaseNotes() const override { return notes; }
    void evaluateMode() override { log.record("evaluateMode"); }
};

// ---------------------------------------------------------------------------------------------
// What's-new card

// The card's borderless window.
class WhatsNewCardWindow {
public:
    virtual ~WhatsNewCardWindow() = default;
    virtual QWindow* window() const = 0;
    // Escape.
    std::function<void()> onCancel;
};

// The card's content: the notes and a dismiss action.
class WhatsNewView {
public:
    virtual ~WhatsNewView() = default;
    virtual void setNotes(const std::vector<ReleaseNotesEntry>& notes) = 0;
    std::function<void()> onDismiss;
};

class WhatsNewWindowController {
public:
    virtual ~WhatsNewWindowController() = default;
    virtual WhatsNewCardWindow& cardWindow() = 0;
    virtual WhatsNewView& view() = 0;
    virtual void show() = 0;
    // Fades the card out and closes it.
    virtual void dismiss() = 0;
    virtual bool isDismissing() const = 0;
};

class NullWhatsNewWindowController final : public WhatsNewWindowController {
    struct Window final : WhatsNewCardWindow {
        QWindow* window() const override { return nullptr; }
    };
    struct View final : WhatsNewView {
        void setNotes(const std::vector<ReleaseNotesEntry>&) override {}
    };

public:
    WhatsNewCardWindow& cardWindow() override { return window_; }
    WhatsNewView& view() override { return view_; }
    void show() override {}
    void dismiss() override {}
    bool isDismissing() const override { return false; }

private:
    Window window_;
    View view_;
};

class RecordingWhatsNewWindowController final : public WhatsNewWindowController {
    struct Window final : WhatsNewCardWindow {
        QWindow* window() const override { return nullptr; }
    };
    struct View final : WhatsNewView {
        services::CallLog* log = nullptr;
        void setNotes(const std::vector<ReleaseNotesEntry>& notes) override { log->record("setNotes", notes.size()); }
    };

public:
    services::CallLog log;
    bool dismissing = false;

    RecordingWhatsNewWindowController() { view_.log = &log; }
    RecordingWhatsNewWindowController(const RecordingWhatsNewWindowController&) = delete;
    RecordingWhatsNewWindowController& operator=(const RecordingWhatsNewWindowController&) = delete;

    WhatsNewCardWindow& cardWindow() override { return window_; }
    WhatsNewView& view() override { return view_; }
    void show() override { log.record("show"); }
    void dismiss() override {
        log.record("dismiss");
        dismissing = true;
    }
    bool isDismissing() const override { return dismissing; }

private:
    Window window_;
    View view_;
};

// ---------------------------------------------------------------------------------------------
// Window-dependent application presence

class ActivationPolicy {
public:
    virtual ~ActivationPolicy() = default;
    // A regular application while one of its own windows is visible, an accessory one otherwise.
    virtual void syncActivationPolicyWithWindows() = 0;
};

class NullActivationPolicy final : public ActivationPolicy {
public:
    void syncActivationPolicyWithWindows() override {}
};

class RecordingActivationPolicy final : public ActivationPolicy {
public:
    services::CallLog log;
    void syncActivationPolicyWithWindows() override { log.record("syncActivationPolicyWithWindows"); }
};

// ---------------------------------------------------------------------------------------------
// Usage statistics

enum class UsageEvent { captures, annotationSaves, aiConnectionDays, iPadTransfers };

inline const char* usageEventName(UsageEvent event) {
    switch (event) {
    case UsageEvent::captures: return "captures";
    case UsageEvent::annotationSaves: return "annotationSaves";
    case UsageEvent::aiConnectionDays: return "aiConnectionDays";
    case UsageEvent::iPadTransfers: return "iPadTransfers";
    }
    return "captures";
}

// The process-wide usage reporter, created once.
class UsageReporter {
public:
    virtual ~UsageReporter() = default;
    // Counts one event for today when reporting is enabled and the usage introduction was seen
    // ("com.quillora.privacy.hasSeenUsageIntro.v2"); otherwise nothing. Never throws.
    virtual void record(UsageEvent event) = 0;
    // Applies a change of the opt-in; when off, cancels the upload in flight and clears the days.
    virtual void enabledDidChange() = 0;
    // First check after 30 s, then every 3600 s.
    virtual void start() = 0;
    // Uploads the days not yet acknowledged, when reporting is on and the introduction was seen.
    virtual void checkAndUpload() = 0;
};

class NullUsageReporter final : public UsageReporter {
public:
    void record(UsageEvent) override {}
    void enabledDidChange() override {}
    void start() override {}
    void checkAndUpload() override {}
};

class RecordingUsageReporter final : public UsageReporter {
public:
    services::CallLog log;
    void record(UsageEvent event) override { log.record("record", usageEventName(event)); }
    void enabledDidChange() override { log.record("enabledDidChange"); }
    void start() override { log.record("start"); }
    void checkAndUpload() override { log.record("checkAndUpload"); }
};

namespace detail {
inline policies::HeaderMap toHeaderMap(const HeaderDictionary& headers) {
    policies::HeaderMap out;
    for (auto it = headers.begin(); it != headers.end(); ++it) out[it.key().toStdString()] = it.value().toStdString();
    return out;
}
inline HeaderDictionary fromHeaderMap(const policies::HeaderMap& headers) {
    HeaderDictionary out;
    for (const auto& [k, v] : headers) out.insert(QString::fromStdString(k), QString::fromStdString(v));
    return out;
}

// The application's settings as the policies' key-value store.
using SettingsStore = common::SettingsKeyValueStore;
} // namespace detail

// The header that tells the update server which installation checks in, or that it opted out.
struct CheckInHeaders {
    static constexpr char headerName[] = "X-Quillora-Install";

    static HeaderDictionary withInstallID(const HeaderDictionary& headers, const QString& installID) {
        return detail::fromHeaderMap(policies::CheckInHeaders::withInstallID(detail::toHeaderMap(headers), installID.toStdString()));
    }
    static HeaderDictionary withoutInstallID(const HeaderDictionary& headers) {
        return detail::fromHeaderMap(policies::CheckInHeaders::withoutInstallID(detail::toHeaderMap(headers)));
    }
    static HeaderDictionary optedOut(const HeaderDictionary& headers) {
        return detail::fromHeaderMap(policies::CheckInHeaders::optedOut(detail::toHeaderMap(headers)));
    }
    // The UTC day "yyyy-MM-dd" of now.
    static QString dayStamp() {
        return QString::fromStdString(policies::CheckInHeaders::dayStamp(std::chrono::system_clock::now()));
    }
};

// The random identifier of this installation, made on first use and kept in the settings as
// upper-case UUID text. It is personal data: it goes only into the check-in header and the usage
// reports, never into a log.
class UserDefaultsInstallIDStore {
public:
    static constexpr char defaultKey[] = "com.quillora.privacy.installID";

    explicit UserDefaultsInstallIDStore(platform::Settings& settings, QString key = QString::fromLatin1(defaultKey))
        : store_(settings), ids_(store_, key.toStdString()) {}

    QString installID() { return QString::fromStdString(ids_.installID()); }

private:
    detail::SettingsStore store_;
    policies::KeyValueInstallIDStore ids_;
};

// The usage opt-in: on while the key was never set and while what is stored is not a Boolean.
class UserDefaultsCheckInEnabledStore {
public:
    static constexpr char defaultKey[] = "com.quillora.privacy.checkInEnabled";

    explicit UserDefaultsCheckInEnabledStore(platform::Settings& settings,
                                             QString key = QString::fromLatin1(defaultKey))
        : store_(settings), optIn_(store_, key.toStdString()) {}

    bool isEnabled() const { return optIn_.isEnabled(); }
    void setEnabled(bool enabled) { optIn_.setEnabled(enabled); }

private:
    detail::SettingsStore store_;
    policies::KeyValueCheckInEnabledStore optIn_;
};

} // namespace quillora::updates
