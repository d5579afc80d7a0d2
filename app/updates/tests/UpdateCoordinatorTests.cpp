// The update coordinator's decisions with a recording updater, a scripted presence and a fixed
// clock: when it looks, what it installs quietly, what it announces and logs.
#include "quillora/updates/AppUpdateState.h"
#include "quillora/updates/StandardUpdateCoordinator.h"
#include "quillora/testing/TempHome.h"

#include <quillora/platform/Logger.h>

#include <QCoreApplication>
#include <QDateTime>
#include <gtest/gtest.h>
#include <fstream>
#include <mutex>

using namespace quillora;
using namespace quillora::updates;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

struct QtEnvironment : ::testing::Environment {
    void SetUp() override {
        static int argc = 1;
        static char name[] = "updates_coordinator_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

struct ScriptedPresence final : UserPresence {
    double idle = 0;
    bool locked = false;
    double idleSeconds() override { return idle; }
    bool isScreenLocked() override { return locked; }
};

struct RecordingToast final : UpdateToast {
    std::vector<std::string> shown;
    std::function<void()> lastAction;
    void showUpdateReady(const QString& version, std::function<void()> action) override {
        shown.push_back("ready " + version.toStdString());
        lastAction = std::move(action);
    }
    void showUpdated(const QString& version, const std::optional<QString>& subtitle, std::function<void()> action) override {
        shown.push_back("updated " + version.toStdString() + " / " + (subtitle ? subtitle->toStdString() : "-"));
        lastAction = std::move(action);
    }
};

struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    LogLines() {
        platform::Logger::setSink([this](platform::LogLevel, const std::string&, const std::string& category, const std::string& line) {
            if (category != "update") return;
            std::lock_guard g(lock);
            lines.push_back(line);
        });
    }
    ~LogLines() { platform::Logger::setSink(nullptr); }
    bool has(const std::string& line) {
        std::lock_guard g(lock);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

const policies::Date t0 = std::chrono::system_clock::from_time_t(1780000000);

struct Coordinator : ::testing::Test {
    qt::TempHome home;
    platform::Settings settings{QString::fromStdString((home.path() / "quillora.ini").string())};
    AppUpdateState state;
    std::shared_ptr<RecordingToast> toast = std::make_shared<RecordingToast>();
    std::shared_ptr<RecordingUpdaterController> updater = std::make_shared<RecordingUpdaterController>();
    ScriptedPresence* presence = nullptr;
    policies::Date clock = t0;
    bool busy = false;
    int reachedServer = 0;
    std::unique_ptr<StandardUpdateCoordinator> coordinator;
    LogLines logs;

    void SetUp() override {
        const auto notes = home.path() / "CHANGELOG.md";
        std::ofstream(notes) << "# Changes\n\n## 1.10\n- **Faster saves.** Less waiting\n- **Better laser** Brighter\n\n## 1.9\n- Fixed a crash\n";
        StandardUpdateCoordinator::Options o;
        o.runningVersion = "1.10";
        o.releaseNotesFile = notes;
        o.now = [this] { return clock; };
        auto p = std::make_unique<ScriptedPresence>();
        presence = p.get();
        o.presence = std::move(p);
        coordinator = std::make_unique<StandardUpdateCoordinator>(toast, state, settings, std::move(o));
        coordinator->onCheckReachedServer = [this] { ++reachedServer; };
    }
    void start(bool automatic) {
        updater->automaticDownloads = automatic;
        coordinator->start(updater, [this] { return busy; });
    }
    void makeReady(const QString& version = "1.11") {
        coordinator->takeOverInstallOnQuit({version, "<p><strong>Quicker</strong></p>"}, [this] { installs++; });
    }
    int installs = 0;
    std::vector<std::string> updaterCalls() {
        std::vector<std::string> out;
        for (const auto& c : updater->log.calls())
            if (c.rfind("check", 0) == 0) out.push_back(c);
        return out;
    }
};

// ------------------------------------------------------------------ quiet install

struct QuietCase {
    const char* name;
    double idle;
    std::optional<bool> lockedByEvent;
    bool lockedQueried;
    bool busy;
    bool automatic;
    bool installs;
};
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

const QuietCase quietCases[] = {
    {"Idle600", 600, std::nullopt, false, false, true, true},
    {"Idle599_9", 599.9, std::nullopt, false, false, true, false},
    {"LockEventWhileActive", 0, true, false, false, true, true},
    {"LockedWhenAsked", 0, std::nullopt, true, false, true, true},
    {"BusyWhileLocked", 0, true, false, true, true, false},
    {"BusyAndIdle", 900, std::nullopt, false, true, true, false},
    {"ManualModeNeverQuietly", 900, true, false, false, false, false},
};

struct QuietInstall : Coordinator, ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietInstall, FollowsIdleLockBusyAndMode) {
    const auto& c = GetParam();
    start(c.automatic);
    makeReady();
    presence->idle = c.idle;
    presence->locked = c.lockedQueried;
    busy = c.busy;
    coordinator->quietInstallIfPossible(c.lockedByEvent);
    EXPECT_EQ(installs, c.installs ? 1 : 0);
    EXPECT_EQ(logs.has("update_installing reason=quiet"), c.installs);
    EXPECT_EQ(coordinator->hasQuietTimer(), !c.installs);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, QuietInstall, ::testing::ValuesIn(quietCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Coordinator, TheScreenLockSignalInstallsTheHeldUpdate) {
    start(true);
    makeReady();
    ASSERT_TRUE(coordinator->presence().onScreenLocked);
    coordinator->presence().onScreenLocked();
    EXPECT_EQ(installs, 1);
}

TEST_F(Coordinator, NothingInstallsBeforeStartOrWithoutAHeldUpdate) {
    presence->locked = true;
    coordinator->quietInstallIfPossible(true); // nothing held
    makeReady();
    coordinator->quietInstallIfPossible(true); // not started: busy
    EXPECT_EQ(installs, 0);
}

// ------------------------------------------------------------------ looks

struct LookCase {
    const char* name;
    std::optional<double> lastLookAgo;
    std::optional<double> lastCheckAgo;
    double interval;
    bool automatic;
    bool canCheck;
    bool inSession;
    const char* expected; // the updater call, or "" for none
};
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

const LookCase lookCases[] = {
    {"NeverLookedAutomatic", std::nullopt, std::nullopt, 14400, true, true, false, "checkForUpdatesInBackground()"},
    {"NeverLookedManual", std::nullopt, std::nullopt, 14400, false, true, false, "checkForUpdateInformation()"},
    {"LookedExactly4hAgo", 14400, std::nullopt, 14400, true, true, false, "checkForUpdatesInBackground()"},
    {"Looked14399sAgo", 14399, std::nullopt, 14400, true, true, false, ""},
    {"CheckedRecentlyLookedLongAgo", 90000, 100, 14400, true, true, false, ""},
    {"BackgroundIntervalNotDue", 20000, std::nullopt, 43200, false, true, false, ""},
    {"BackgroundIntervalDue", 43200, 50000, 43200, false, true, false, "checkForUpdateInformation()"},
    {"CannotCheck", std::nullopt, std::nullopt, 14400, true, false, false, ""},
    {"SessionInProgress", std::nullopt, std::nullopt, 14400, true, true, true, ""},
};

struct Looks : Coordinator, ::testing::WithParamInterface<LookCase> {};

TEST_P(Looks, RunOnlyWhenDueAndPossible) {
    const auto& c = GetParam();
    start(c.automatic);
    if (c.lastLookAgo)
        settings.setValue("UpdateNotifier.lastLook",
                          QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(t0) - qint64(*c.lastLookAgo), Qt::UTC));
    if (c.lastCheckAgo) updater->lastCheck = t0 - std::chrono::seconds(qint64(*c.lastCheckAgo));
    updater->canCheck = c.canCheck;
    updater->inSession = c.inSession;
    coordinator->lookIfDue(c.interval);
    const auto calls = updaterCalls();
    if (*c.expected) {
        EXPECT_EQ(calls, std::vector<std::string>{c.expected});
        EXPECT_EQ(settings.value("UpdateNotifier.lastLook").toDateTime().toSecsSinceEpoch(), std::chrono::system_clock::to_time_t(t0));
    } else {
        EXPECT_TRUE(calls.empty()) << calls.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Coordinator, Looks, ::testing::ValuesIn(lookCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Coordinator, TheModeSetsAutomaticChecksAndTheHourlyLookTimer) {
    start(true);
    EXPECT_TRUE(updater->automaticChecks);
    EXPECT_FALSE(coordinator->hasLookTimer());
    EXPECT_TRUE(logs.has("update_mode automatic=true"));
    updater->automaticDownloads = false;
    coordinator->evaluateMode();
    EXPECT_FALSE(updater->automaticChecks);
    EXPECT_TRUE(coordinator->hasLookTimer());
    EXPECT_TRUE(logs.has("update_mode automatic=false"));
}

// ------------------------------------------------------------------ the updater's reports

TEST_F(Coordinator, CycleEndsCountAsReachingTheServerUnlessTheyFailed) {
    start(true);
    struct Case {
        std::optional<int> code;
        int reached;
        const char* line;
    };
    for (const Case& c : {Case{std::nullopt, 1, "update_cycle_done held=false failed=false"},
                          Case{1001, 1, "update_cycle_done held=false failed=false"},
                          Case{2006, 0, "update_cycle_done held=false failed=true"},
                          Case{2003, 0, "update_cycle_done held=false failed=true"}}) {
        reachedServer = 0;
        coordinator->handleCycleFinished(c.code);
        EXPECT_EQ(reachedServer, c.reached) << (c.code ? *c.code : 0);
        EXPECT_TRUE(logs.has(c.line)) << c.line;
    }
}

TEST_F(Coordinator, AReadyUpdateReplacesThePendingOneAndBecomesOverdueAfterThreeDays) {
    start(true);
    coordinator->showPendingUpdate({"1.11", ""});
    ASSERT_TRUE(state.pendingUpdate());
    makeReady("1.11");
    EXPECT_TRUE(logs.has("update_ready version=1.11"));
    EXPECT_FALSE(state.pendingUpdate());
    ASSERT_TRUE(state.readyUpdate());
    EXPECT_EQ(state.readyUpdate()->summary, "Quicker");
    EXPECT_FALSE(state.visibleUpdate()) << "not overdue yet";
    busy = true; // keeps the tick from installing
    clock = t0 + std::chrono::seconds(259199);
    coordinator->quietTick();
    EXPECT_FALSE(state.state().readyIsOverdue());
    clock = t0 + std::chrono::seconds(259200);
    coordinator->quietTick();
    EXPECT_TRUE(state.state().readyIsOverdue());
    EXPECT_EQ(state.visibleUpdate()->version, "1.11");
}

TEST_F(Coordinator, AFoundUpdateIsToastedOncePerVersionAndOnlyWhileTheUserIsActive) {
    start(false);
    presence->idle = 300;
    coordinator->handleUpdateFound({"1.11", ""});
    EXPECT_TRUE(toast->shown.empty());
    EXPECT_FALSE(settings.contains(StandardUpdateCoordinator::lastToastedVersionKey));
    presence->idle = 299;
    coordinator->handleUpdateFound({"1.11", ""});
    coordinator->handleUpdateFound({"1.11", ""});
    EXPECT_EQ(toast->shown, std::vector<std::string>{"ready 1.11"});
    EXPECT_EQ(state.pendingUpdate()->version, "1.11");
    EXPECT_TRUE(logs.has("update_found version=1.11 automatic=false"));
    // A click on the toast is a check the user asked for.
    toast->lastAction();
    EXPECT_EQ(updater->log.calls().back(), "checkForUpdates()");
}

TEST_F(Coordinator, NoUpdateClearsThePendingOne) {
    start(false);
    coordinator->showPendingUpdate({"1.11", ""});
    coordinator->handleNoUpdateFound();
    EXPECT_FALSE(state.pendingUpdate());
    EXPECT_TRUE(logs.has("update_none"));
}

TEST_F(Coordinator, TheUserCheckInstallsAHeldUpdateElseAsksTheUpdater) {
    start(true);
    coordinator->checkForUpdatesByUser();
    EXPECT_EQ(updater->log.calls().back(), "checkForUpdates()");
    makeReady();
    busy = true; // asked: installs whatever the activity
    coordinator->checkForUpdatesByUser();
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(logs.has("update_installing reason=asked"));
    coordinator->installNow(); // the earlier name still installs
    EXPECT_EQ(installs, 2);
}

// With the host's install path set (the shell's, which asks about unsaved edits first), a user
// check of a held update - the menu's restart, the banner, the found-update toast - goes there and
// installs nothing by itself; the host then installs through installReadyUpdateNow.
TEST_F(Coordinator, TheUserCheckOfAHeldUpdateGoesThroughTheHostsInstallPath) {
    start(true);
    int asked = 0;
    coordinator->onInstallAsked = [&] { ++asked; };
    coordinator->checkForUpdatesByUser();
    EXPECT_EQ(asked, 0) << "nothing held: the updater checks";
    EXPECT_EQ(updater->log.calls().back(), "checkForUpdates()");
    makeReady();
    coordinator->checkForUpdatesByUser();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(installs, 0) << "installed before the host dealt with unsaved work";
    EXPECT_FALSE(logs.has("update_installing reason=asked"));
    coordinator->installReadyUpdateNow(); // the host, once nothing is left unsaved
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(logs.has("update_installing reason=asked"));
}

TEST_F(Coordinator, TheInternalChannelIsAllowedOnlyWhenSetByHand) {
    EXPECT_TRUE(coordinator->allowedChannels().isEmpty());
    settings.setValue("UpdateNotifier.internalChannel", true);
    EXPECT_EQ(coordinator->allowedChannels(), QStringList{"internal"});
}

// ------------------------------------------------------------------ after an update

struct LaunchCase {
    const char* name;
    std::optional<QString> lastRun;
    std::optional<QString> firstInstall;
    bool announces;
};
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

const LaunchCase launchCases[] = {
    {"FirstLaunch", std::nullopt, QString("1.10"), false},
    {"NothingStored", std::nullopt, std::nullopt, false},
    {"From1_9To1_10", QString("1.9"), std::nullopt, true},
    {"FirstInstallOlder", std::nullopt, QString("1.2"), true},
    {"SameVersion", QString("1.10"), std::nullopt, false},
    {"Downgrade", QString("1.11"), std::nullopt, false},
};

struct Launches : Coordinator, ::testing::WithParamInterface<LaunchCase> {};

TEST_P(Launches, AnnounceOnlyAfterAnUpdate) {
    const auto& c = GetParam();
    if (c.lastRun) settings.setValue("UpdateNotifier.lastRunVersion", *c.lastRun);
    if (c.firstInstall) settings.setValue("firstInstallVersion", *c.firstInstall);
    start(true);
    QString announced;
    coordinator->recordLaunchVersion([&](const QString& previous) { announced = previous; });
    EXPECT_EQ(coordinator->hasReturnTimer(), c.announces);
    if (!c.announces) {
        EXPECT_EQ(settings.stringValue("UpdateNotifier.lastRunVersion"), "1.10");
        return;
    }
    EXPECT_EQ(settings.stringValue("UpdateNotifier.lastRunVersion"), c.lastRun.value_or(""));
    presence->idle = 3; // away: not yet
    coordinator->announceIfReturned();
    EXPECT_TRUE(toast->shown.empty());
    presence->idle = 2.9;
    presence->locked = true;
    coordinator->announceIfReturned();
    EXPECT_TRUE(toast->shown.empty());
    presence->locked = false;
    coordinator->announceIfReturned();
    EXPECT_EQ(toast->shown, std::vector<std::string>{"updated 1.10 / Faster saves, better laser"});
    EXPECT_TRUE(logs.has("update_announced version=1.10"));
    EXPECT_EQ(settings.stringValue("UpdateNotifier.lastRunVersion"), "1.10");
    EXPECT_FALSE(coordinator->hasReturnTimer());
    toast->lastAction();
    EXPECT_EQ(announced, c.lastRun ? *c.lastRun : *c.firstInstall);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, Launches, ::testing::ValuesIn(launchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Coordinator, ReleaseNotesComeFromTheChangelogWithTheirLabels) {
    const auto& notes = coordinator->releaseNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].version, "1.10");
    EXPECT_EQ(notes[0].labels, (QStringList{"Faster saves.", "Better laser"}));
    EXPECT_EQ(notes[1].notes, QStringList{"Fixed a crash"});
}

} // namespace
