// Each test program gets its own Xvfb (and its own private message bus where a test needs one);
// the compositing manager is started and stopped on that display only.
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/DialogFolders.h"
#include "quillora/platform/desktop/FileManager.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/desktop/PanelShade.h"
#include "quillora/platform/desktop/SettingsApplication.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include "quillora/platform/desktop/Workspace.h"
#include "quillora/testing/FakeFileManager.h"
#include "quillora/testing/FakeSettingsPortal.h"
#include "quillora/testing/PrivateSessionBus.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QFileInfo>
#include <QPalette>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using namespace quillora::platform::desktop;
using namespace std::chrono_literals;
namespace qt = quillora::testing;

std::string display() { return std::getenv("DISPLAY"); }

struct Picom {
    pid_t pid = -1;
    Picom() {
        pid = qt::startProcess({"picom", "--backend", "xrender", "--no-fading-openclose", "--config", "/dev/null"},
                               "/dev/null", {"DISPLAY=" + display()});
    }
    ~Picom() { qt::stopProcess(pid); }
};

// Dialogs start in the Pictures folder the user dirs name, else at home, and then where the user
// chose last; never in the process's working directory.
TEST(DialogFolders, StartInPicturesThenHomeThenTheLastChoice) {
    qt::TempHome home;
    forgetDialogChoice();
    const auto pictures = home.path() / "Bilder";
    std::filesystem::create_directories(pictures);
    {
        std::ofstream dirs(home.path() / ".config" / "user-dirs.dirs");
        dirs << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    }
    EXPECT_EQ(dialogStartFolder().toStdString(), pictures.string());
    std::filesystem::remove(pictures);
    EXPECT_EQ(dialogStartFolder().toStdString(), home.path().string());
    const auto chosen = home.path() / "Work";
    std::filesystem::create_directories(chosen);
    rememberDialogChoice(QString::fromStdString((chosen / "shot.png").string()));
    EXPECT_EQ(dialogStartFolder().toStdString(), chosen.string());
    forgetDialogChoice();
}

TEST(RenderMode, FollowsTheCompositor) {
    EXPECT_EQ(renderModeFor(true), (RenderMode{true, true}));
    EXPECT_EQ(renderModeFor(false), (RenderMode{false, false}));
}

TEST(Compositor, DetectedWhileTheManagerHoldsItsSelection) {
    CompositorDetector detector;
    EXPECT_FALSE(detector.isCompositing());
    {
        Picom picom;
        EXPECT_TRUE(qt::waitUntil([&] { return detector.isCompositing(); }, 10s));
        EXPECT_TRUE(detector.renderMode().glide);
    }
    EXPECT_TRUE(qt::waitUntil([&] { return !detector.isCompositing(); }, 10s));
}

TEST(Compositor, NoServerMeansNoCompositor) {
    CompositorDetector detector(":4095");
    EXPECT_FALSE(detector.isCompositing());
}

TEST(OverlayWindows, ClickThroughWindowHasNoInputShape) {
    QWidget overlay(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    overlay.resize(120, 80);
    makeClickThrough(&overlay);
    overlay.show();
    QWidget ordinary(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    ordinary.resize(120, 80);
    ordinary.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(passesClicksThrough(overlay.winId()));
    EXPECT_FALSE(passesClicksThrough(ordinary.winId()));
}

TEST(TrayGeometry, NoIconOrNoPlaceMeansFade) {
    EXPECT_FALSE(trayIconGeometry(nullptr));
    QSystemTrayIcon hidden;
    EXPECT_FALSE(trayIconGeometry(&hidden));
    EXPECT_TRUE(cardGlides(true, QRect(10, 0, 24, 24)));
    EXPECT_FALSE(cardGlides(true, std::nullopt));
    EXPECT_FALSE(cardGlides(false, QRect(10, 0, 24, 24)));
}

// ---- workspace events over a private message bus

// A bus of the test's own, its address file in the test's home.
struct PrivateBus : quillora::testing::PrivateSessionBus {
    PrivateBus() : PrivateSessionBus(std::getenv("HOME")) {}
};

// The listener learns who owns logind's name shortly after it subscribes; until then a signal may
// be dropped, so the first one is sent again until it arrives (within a deadline).
bool sendUntilReceived(QDBusConnection& sender, const QDBusMessage& message, QSignalSpy& spy) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        sender.send(message);
        if (spy.wait(100) || !spy.isEmpty()) return true;
    }
    return false;
}

QDBusMessage prepareForSleep(bool sleeping) {
    return QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep")
           << sleeping;
}

QDBusMessage screenSaverActive(bool active) {
    return QDBusMessage::createSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged")
           << active;
}

TEST(Workspace, WakeSleepAndScreenLockArriveFromTheirServices) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection listener = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "listener");
    QDBusConnection logind = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "logind");
    ASSERT_TRUE(listener.isConnected());
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    WorkspaceObservers observers({listener, listener});
    QSignalSpy wake(&observers, &WorkspaceObservers::didWake);
    QSignalSpy sleep(&observers, &WorkspaceObservers::willSleep);
    QSignalSpy lock(&observers, &WorkspaceObservers::screenLockChanged);
    // The rest of the app hears the sleep and the lock through the shared notices.
    QSignalSpy noticedSleep(&WorkspaceNotices::shared(), &WorkspaceNotices::willSleep);
    QSignalSpy noticedLock(&WorkspaceNotices::shared(), &WorkspaceNotices::screensDidSleep);

    ASSERT_TRUE(sendUntilReceived(logind, prepareForSleep(true), sleep));
    EXPECT_TRUE(wake.isEmpty());
    EXPECT_EQ(noticedSleep.count(), sleep.count());
    logind.send(prepareForSleep(false));
    ASSERT_TRUE(wake.wait(5000));
    EXPECT_EQ(noticedSleep.count(), sleep.count()) << "a wake is no sleep";

    ASSERT_TRUE(sendUntilReceived(logind, screenSaverActive(true), lock));
    EXPECT_TRUE(lock.at(0).at(0).toBool());
    EXPECT_EQ(noticedLock.count(), lock.count());
    lock.clear();
    const int locks = noticedLock.count();
    logind.send(screenSaverActive(false));
    ASSERT_TRUE(lock.wait(5000));
    EXPECT_FALSE(lock.at(0).at(0).toBool());
    EXPECT_EQ(noticedLock.count(), locks) << "unlocking is no lock";
    QDBusConnection::disconnectFromBus("listener");
    QDBusConnection::disconnectFromBus("logind");
}

TEST(Workspace, WakeFromAnotherSenderIsIgnored) {
    PrivateBus bus;
    QDBusConnection listener = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "listener2");
    QDBusConnection stranger = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "stranger");
    QDBusConnection logind = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "logind2");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    WorkspaceObservers observers({listener, listener});
    QSignalSpy sleep(&observers, &WorkspaceObservers::willSleep);
    QSignalSpy wake(&observers, &WorkspaceObservers::didWake);
    QSignalSpy lock(&observers, &WorkspaceObservers::screenLockChanged);
    ASSERT_TRUE(sendUntilReceived(logind, prepareForSleep(true), sleep)); // the listener is ready now
    // The stranger's screen-lock signal, sent after its fake wake on the same connection, arrives
    // after it: once it is here, the fake wake has been seen and dropped.
    stranger.send(prepareForSleep(false));
    stranger.send(screenSaverActive(true));
    ASSERT_TRUE(lock.wait(5000));
    EXPECT_TRUE(wake.isEmpty());
    QDBusConnection::disconnectFromBus("listener2");
    QDBusConnection::disconnectFromBus("stranger");
    QDBusConnection::disconnectFromBus("logind2");
}

// The stand-in portal on the private bus holding `contrast` (none: the key is unknown to it).
std::unique_ptr<quillora::testing::ServedSettingsPortal> contrastPortal(const std::string& address, const QString& name,
                                                                         const QVariant& contrast, bool silent = false) {
    auto served = std::make_unique<quillora::testing::ServedSettingsPortal>(QString::fromStdString(address), name);
    EXPECT_TRUE(served->registered);
    if (contrast.isValid()) served->portal->set("org.freedesktop.appearance", "contrast", contrast);
    served->portal->silent = silent;
    return served;
}

// Asks and waits (in the event loop) for the answer.
bool askedPreference(ContrastPreference& preference) {
    QSignalSpy answered(&preference, &ContrastPreference::answered);
    preference.ask();
    EXPECT_TRUE(answered.count() > 0 || answered.wait(5000));
    return preference.prefersIncreasedContrast();
}

TEST(DesktopPreferences, ContrastComesFromTheAppearancePortal) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection reader = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "contrastReader");
    ASSERT_TRUE(reader.isConnected());
    {
        ContrastPreference preference(reader);
        EXPECT_FALSE(askedPreference(preference)) << "no portal: off";
    }

    const struct {
        const char* name;
        QVariant contrast;
        bool expected;
    } rows[] = {{"higher contrast", QVariant::fromValue(1u), true},
                {"no preference", QVariant::fromValue(0u), false},
                {"key unknown to the portal", QVariant(), false}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto portal = contrastPortal(bus.address, QString("portal%1").arg(round++), row.contrast);
        ContrastPreference preference(reader);
        QSignalSpy changed(&preference, &ContrastPreference::changed);
        EXPECT_EQ(askedPreference(preference), row.expected);
        EXPECT_EQ(changed.count(), row.expected ? 1 : 0);
    }
    QDBusConnection::disconnectFromBus("contrastReader");
}

// A portal that takes the question and never answers: asking returns at once, the event loop
// keeps turning while the question is out (a timer due in 10 ms fires within a short deadline),
// and the preference reads off until the question gives up.
TEST(DesktopPreferences, ASilentPortalNeverHoldsTheCaller) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection reader = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "silentReader");
    ASSERT_TRUE(reader.isConnected());
    {
        const auto portal = contrastPortal(bus.address, "silentPortal", QVariant::fromValue(1u), true);
        ContrastPreference preference(reader);
        QElapsedTimer clock;
        clock.start();
        preference.ask();
        EXPECT_LT(clock.elapsed(), 200);
        EXPECT_TRUE(preference.isAsking());
        bool ticked = false;
        QTimer::singleShot(10, [&] { ticked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 300));
        EXPECT_TRUE(preference.isAsking()) << "the portal answered after all";
        EXPECT_TRUE(QTest::qWaitFor([&] { return portal->portal->questions.load() >= 1; }, 2000));
        EXPECT_FALSE(preference.prefersIncreasedContrast());
        // The question times out in the background; the preference stays off.
        QSignalSpy answered(&preference, &ContrastPreference::answered);
        EXPECT_TRUE(answered.wait(5000));
        EXPECT_FALSE(preference.isAsking());
        EXPECT_FALSE(preference.prefersIncreasedContrast());
    }
    QDBusConnection::disconnectFromBus("silentReader");
}

// Reduce motion as the desktop sets it: GNOME's switch where the portal has it, else KDE's speed
// factor, else off; and a change the portal signals is followed without asking again.
TEST(DesktopPreferences, ReduceMotionComesFromTheDesktopAndFollowsItsChanges) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection reader = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "motionReader");
    ASSERT_TRUE(reader.isConnected());
    auto asked = [](MotionPreference& preference) {
        QSignalSpy answered(&preference, &MotionPreference::answered);
        preference.ask();
        EXPECT_TRUE(answered.count() > 0 || answered.wait(5000));
        return preference.reducesMotion();
    };
    {
        MotionPreference preference(reader);
        EXPECT_FALSE(asked(preference)) << "no portal: off";
    }
    const QString gnome = "org.gnome.desktop.interface", kde = "org.kde.kdeglobals.KDE";
    const struct {
        const char* name;
        QVariant animations, factor;
        bool expected;
    } rows[] = {{"GNOME animations off", false, QVariant(), true},
                {"GNOME animations on", true, QVariant(), false},
                {"GNOME decides over KDE", true, QString("0"), false},
                {"KDE factor 0", QVariant(), QString("0"), true},
                {"KDE factor as a number", QVariant(), 0.0, true},
                {"KDE factor 1", QVariant(), QString("1.0"), false},
                {"neither key", QVariant(), QVariant(), false}};
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        quillora::testing::ServedSettingsPortal portal(QString::fromStdString(bus.address), QString("motionPortal%1").arg(round++));
        ASSERT_TRUE(portal.registered);
        if (row.animations.isValid()) portal.portal->set(gnome, "enable-animations", row.animations);
        if (row.factor.isValid()) portal.portal->set(kde, "AnimationDurationFactor", row.factor);
        MotionPreference preference(reader);
        EXPECT_EQ(asked(preference), row.expected);
    }

    // The desktop's switch turned while the app runs.
    quillora::testing::ServedSettingsPortal portal(QString::fromStdString(bus.address), "motionPortalChanges");
    portal.portal->set(gnome, "enable-animations", true);
    MotionPreference preference(reader);
    EXPECT_FALSE(asked(preference));
    QSignalSpy changed(&preference, &MotionPreference::changed);
    const int questions = portal.portal->questions.load();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The subscription reaches the bus a moment after the object is made: the change is sent again
    // until it arrives.
    while (changed.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        portal.change(gnome, "enable-animations", false);
        changed.wait(100);
    }
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_TRUE(changed.takeFirst().at(0).toBool());
    EXPECT_TRUE(preference.reducesMotion());
    portal.change(gnome, "enable-animations", true);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_FALSE(preference.reducesMotion());
    // Another desktop's key does not overrule the one that answered.
    portal.change(kde, "AnimationDurationFactor", QString("0"));
    EXPECT_FALSE(changed.wait(300));
    EXPECT_FALSE(preference.reducesMotion());
    EXPECT_EQ(portal.portal->questions.load(), questions) << "a change was read by asking again";
    QDBusConnection::disconnectFromBus("motionReader");
}

// Revealing a file never waits for the file manager: the call returns at once, the event loop
// turns while the file manager says nothing, and when it never answers the folder is opened
// instead; a file manager that answers shows the file and nothing else happens.
TEST(FileManager, RevealNeverWaitsForTheFileManager) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection caller = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "revealCaller");
    ASSERT_TRUE(caller.isConnected());
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent file manager" : "answering file manager");
        const QString name = silent ? "silentFiles" : "answeringFiles";
        QThread thread;
        auto* files = new qt::FakeFileManager(silent ? qt::FakeFileManager::Answer::never : qt::FakeFileManager::Answer::reply);
        files->moveToThread(&thread);
        thread.start();
        QDBusConnection served = QDBusConnection::connectToBus(QString::fromStdString(bus.address), name);
        ASSERT_TRUE(served.registerVirtualObject("/org/freedesktop/FileManager1", files));
        ASSERT_TRUE(served.registerService("org.freedesktop.FileManager1"));

        std::optional<QString> openedFolder;
        bool done = false;
        QElapsedTimer clock;
        clock.start();
        revealInFileManager("/tmp/quillora-reveal/Recording.mp4", caller,
                            [&](const QString& folder) { openedFolder = folder; }, 1500, [&] { done = true; });
        EXPECT_LT(clock.elapsed(), 200);
        bool ticked = false;
        QTimer::singleShot(10, [&] { ticked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 300));
        if (silent) {
            EXPECT_FALSE(done) << "the silent file manager answered";
            EXPECT_TRUE(QTest::qWaitFor([&] { return files->asked() == 1; }, 2000));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        EXPECT_EQ(files->asked(), 1);
        if (silent) {
            EXPECT_EQ(openedFolder, QString("/tmp/quillora-reveal"));
        } else {
            EXPECT_FALSE(openedFolder.has_value());
        }
        served.unregisterService("org.freedesktop.FileManager1");
        served.unregisterObject("/org/freedesktop/FileManager1");
        QDBusConnection::disconnectFromBus(name);
        thread.quit();
        thread.wait();
        delete files;
    }
    QDBusConnection::disconnectFromBus("revealCaller");
}

TEST(DesktopPreferences, TheTestDisplayHasNoTouchScreen) {
    // Xvfb offers a pointer and a keyboard only: nothing there is a direct-touch device.
    EXPECT_TRUE(touchOutputs().isEmpty());
}

// A screen takes touch when a touch screen is mapped onto it, whatever the mapping's form; a
// device spread over two screens, or over part of one, makes neither a touch screen.
TEST(DesktopPreferences, TouchBelongsToTheOutputATouchScreenIsMappedOnto) {
    const TouchMatrix identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const TouchMatrix right{0.5, 0, 0.5, 0, 1, 0, 0, 0, 1};
    const TouchMatrix left{0.5, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<DisplayOutput> one{{"eDP-1", QRect(0, 0, 1920, 1080)}};
    const std::vector<DisplayOutput> two{{"eDP-1", QRect(0, 0, 1920, 1080)}, {"HDMI-1", QRect(1920, 0, 1920, 1080)}};
    const QSize oneRoot(1920, 1080), twoRoot(3840, 1080);
    const struct {
        const char* name;
        std::vector<TouchMatrix> devices;
        std::vector<DisplayOutput> outputs;
        QSize root;
        QStringList expected;
    } rows[] = {
        {"no touch screen", {}, two, twoRoot, {}},
        {"one screen, device left unmapped", {identity}, one, oneRoot, {"eDP-1"}},
        {"two screens, device left unmapped", {identity}, two, twoRoot, {}},
        {"mapped to the right-hand screen", {right}, two, twoRoot, {"HDMI-1"}},
        {"mapped to the left-hand screen", {left}, two, twoRoot, {"eDP-1"}},
        {"float rounding of the mapping", {{0.5f, 0, 0.50000006f, 0, 0.99999994f, 0, 0, 0, 1}}, two, twoRoot, {"HDMI-1"}},
        {"rotated a quarter turn onto the right-hand screen", {{0, -0.5, 1, 1, 0, 0, 0, 0, 1}}, two, twoRoot, {"HDMI-1"}},
        {"one device on each screen", {left, right}, two, twoRoot, {"eDP-1", "HDMI-1"}},
        {"two devices on one screen", {right, right}, two, twoRoot, {"HDMI-1"}},
        {"mapped to half of a screen", {{0.25, 0, 0, 0, 1, 0, 0, 0, 1}}, two, twoRoot, {}},
        {"a mapping that sends the surface nowhere", {{1, 0, 0, 0, 1, 0, 0, 0, 0}}, one, oneRoot, {}},
        {"screen below the other", {{1, 0, 0, 0, 0.5, 0.5, 0, 0, 1}},
         {{"top", QRect(0, 0, 1920, 1080)}, {"bottom", QRect(0, 1080, 1920, 1080)}}, QSize(1920, 2160), {"bottom"}},
        {"no root window size", {identity}, one, QSize(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outputsTakingTouch(row.devices, row.outputs, row.root), row.expected);
    }
}

TEST(Workspace, ActiveWindowFollowsTheRootProperty) {
    WorkspaceObservers observers({QDBusConnection(QString()), QDBusConnection(QString())});
    QSignalSpy changed(&observers, &WorkspaceObservers::activeWindowChanged);
    QWidget window;
    window.show();
    const auto id = static_cast<std::uint32_t>(window.winId());
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &id);
    xcb_flush(c);
    std::free(atom);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(changed.last().at(0).toULongLong(), id);
    EXPECT_EQ(observers.activeWindow(), id);
    xcb_disconnect(c);
}

TEST(Workspace, DesktopSwitchFollowsTheRootPropertyAndIgnoresRewrites) {
    WorkspaceObservers observers({QDBusConnection(QString()), QDBusConnection(QString())});
    QSignalSpy changed(&observers, &WorkspaceObservers::currentDesktopChanged);
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 20, "_NET_CURRENT_DESKTOP"), nullptr);
    const auto setDesktop = [&](std::uint32_t desktop) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &desktop);
        xcb_flush(c);
    };
    const auto start = static_cast<std::uint32_t>(std::max(0L, observers.currentDesktop()));
    setDesktop(start + 2);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(changed.last().at(0).toLongLong(), start + 2);
    EXPECT_EQ(observers.currentDesktop(), long(start + 2));
    // The same value written again is no switch; the next real one is the only one reported.
    setDesktop(start + 2);
    setDesktop(start + 1);
    ASSERT_TRUE(qt::waitUntil([&] {
        QCoreApplication::processEvents();
        return changed.size() >= 2;
    }, 5s));
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(changed.last().at(0).toLongLong(), start + 1);
    std::free(atom);
    xcb_disconnect(c);
}

// ---- the panel behind the tray icon

TEST(PanelShade, LightAndDarkBackgroundsGiveTheReadableIconColour) {
    struct Row {
        QColor background;
        PanelShade shade;
    };
    for (const Row& row : {Row{Qt::white, PanelShade::light}, Row{QColor(0xed, 0xed, 0xed), PanelShade::light},
                           Row{QColor(0xc0, 0xc0, 0xc0), PanelShade::light}, Row{QColor(0x30, 0x30, 0x30), PanelShade::dark},
                           Row{Qt::black, PanelShade::dark}, Row{QColor(0x1e, 0x3a, 0x8a), PanelShade::dark},
                           Row{QColor(0xff, 0xd7, 0x00), PanelShade::light}}) {
        EXPECT_EQ(shadeOf(row.background), row.shade) << row.background.name().toStdString();
    }
    EXPECT_EQ(statusIconColour(PanelShade::dark), QColor(Qt::white));
    EXPECT_EQ(shadeOf(statusIconColour(PanelShade::light)), PanelShade::dark);
}

TEST(PanelShade, ReadsThePanelAroundTheIconNotTheIcon) {
    for (const QColor& panelColour : {QColor(Qt::white), QColor(0x22, 0x22, 0x22)}) {
        // A stand-in panel: a bar of the panel's colour with an "icon" of the opposite colour inside.
        QWidget panel(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        panel.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, panelColour);
        panel.setPalette(palette);
        panel.setGeometry(300, 0, 120, 30);
        QWidget icon(&panel);
        icon.setAutoFillBackground(true);
        QPalette iconPalette;
        iconPalette.setColor(QPalette::Window, shadeOf(panelColour) == PanelShade::light ? Qt::black : Qt::white);
        icon.setPalette(iconPalette);
        icon.setGeometry(40, 3, 24, 24);
        panel.show();
        const QRect iconRect(340, 3, 24, 24);
        ASSERT_TRUE(qt::waitUntil([&] {
            QCoreApplication::processEvents();
            const auto read = panelBackgroundAround(iconRect);
            return read && *read == panelColour;
        }, 5s)) << panelColour.name().toStdString();
    }
    EXPECT_FALSE(panelBackgroundAround(QRect(-500, -500, 24, 24)));
    EXPECT_FALSE(panelBackgroundAround(QRect()));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    qt::TempHome home;
    auto xvfb = std::make_unique<qt::Xvfb>();
    xvfb->exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

namespace {
// A stand-in settings program that writes the arguments it got into a file beside it.
void fakeProgram(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    std::ofstream(file) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}
} // namespace

TEST(SettingsApplication, TheRunningDesktopsOwnFirstThenAnyInstalledElseNone) {
    qt::TempHome home;
    const auto bin = home.path() / "bin";
    const QString path = QString::fromStdString(bin.string());
    EXPECT_FALSE(findSettingsApplication(QStringLiteral("GNOME"), path)) << "nothing installed";

    fakeProgram(bin, "systemsettings");
    fakeProgram(bin, "gnome-control-center");
    struct Case {
        const char* desktop;
        const char* program;
    };
    for (const Case& c : {Case{"GNOME", "gnome-control-center"}, Case{"ubuntu:GNOME", "gnome-control-center"},
                          Case{"KDE", "systemsettings"}, Case{"kde", "systemsettings"},
                          // A desktop without one of its own (openbox) takes the first installed.
                          Case{"", "gnome-control-center"}, Case{"XFCE", "gnome-control-center"}}) {
        const auto app = findSettingsApplication(QString::fromLatin1(c.desktop), path);
        ASSERT_TRUE(app) << c.desktop;
        EXPECT_EQ(QFileInfo(app->program).fileName(), QString::fromLatin1(c.program)) << c.desktop;
    }
    EXPECT_EQ(findSettingsApplication(QStringLiteral("KDE"), path)->name, QStringLiteral("System Settings"));
}

TEST(SettingsApplication, OpensThePageWithoutWaitingForTheProgram) {
    qt::TempHome home;
    const auto bin = home.path() / "bin";
    fakeProgram(bin, "gnome-control-center");
    const auto app = findSettingsApplication(QStringLiteral("GNOME"), QString::fromStdString(bin.string()));
    ASSERT_TRUE(app);
    const auto args = bin / "gnome-control-center.args";
    struct Case {
        SettingsPage page;
        const char* arguments;
    };
    for (const Case& c : {Case{SettingsPage::microphone, "sound"}, Case{SettingsPage::network, "network"},
                          Case{SettingsPage::screen, ""}, Case{SettingsPage::keyboardShortcuts, "keyboard"}}) {
        std::filesystem::remove(args);
        ASSERT_TRUE(openSettingsPage(*app, c.page));
        std::string line;
        ASSERT_TRUE(qt::waitUntil(
            [&] {
                std::ifstream in(args);
                return bool(std::getline(in, line));
            },
            10s));
        EXPECT_EQ(line, c.arguments);
    }
    SettingsApplication gone = *app;
    gone.program = QString::fromStdString((bin / "removed").string());
    EXPECT_FALSE(openSettingsPage(gone, SettingsPage::network));
}
