// Each test program gets its own Xvfb (and its own private message bus where a test needs one);
// the compositing manager is started and stopped on that display only.
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/DialogFolders.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/desktop/PanelShade.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include "quillora/platform/desktop/Workspace.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QPalette>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <memory>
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

int counter = 0;

struct PrivateBus {
    pid_t pid = -1;
    std::string address;
    PrivateBus() {
        const std::string log = std::string(std::getenv("HOME")) + "/dbus-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".address";
        pid = qt::startProcess({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, log);
        qt::waitUntil([&] {
            FILE* f = std::fopen(log.c_str(), "r");
            if (!f) return false;
            char line[512] = {};
            const bool got = std::fgets(line, sizeof line, f) && std::strchr(line, '\n');
            std::fclose(f);
            if (got) {
                address = line;
                address.pop_back();
            }
            return got;
        }, 10s);
    }
    ~PrivateBus() { qt::stopProcess(pid); }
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

    ASSERT_TRUE(sendUntilReceived(logind, prepareForSleep(true), sleep));
    EXPECT_TRUE(wake.isEmpty());
    logind.send(prepareForSleep(false));
    ASSERT_TRUE(wake.wait(5000));

    ASSERT_TRUE(sendUntilReceived(logind, screenSaverActive(true), lock));
    EXPECT_TRUE(lock.at(0).at(0).toBool());
    lock.clear();
    logind.send(screenSaverActive(false));
    ASSERT_TRUE(lock.wait(5000));
    EXPECT_FALSE(lock.at(0).at(0).toBool());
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

// A stand-in for the desktop portal's settings, served from a thread of its own so the blocking
// read of the code under test gets its answer.
class FakePortalSettings : public QDBusVirtualObject {
public:
    explicit FakePortalSettings(QVariant contrast) : contrast_(std::move(contrast)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.portal.Settings") return false;
        if (message.member() != "ReadOne" && message.member() != "Read") return false;
        const QStringList args{message.arguments().value(0).toString(), message.arguments().value(1).toString()};
        if (args != QStringList{"org.freedesktop.appearance", "contrast"} || !contrast_.isValid()) {
            connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such key"));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(contrast_))));
        return true;
    }

private:
    QVariant contrast_;
};

TEST(DesktopPreferences, ContrastComesFromTheAppearancePortal) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    QDBusConnection reader = QDBusConnection::connectToBus(QString::fromStdString(bus.address), "contrastReader");
    ASSERT_TRUE(reader.isConnected());
    EXPECT_FALSE(prefersIncreasedContrast(reader)) << "no portal: off";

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
        const QString name = QString("portal%1").arg(round++);
        QThread thread;
        auto* portal = new FakePortalSettings(row.contrast);
        portal->moveToThread(&thread);
        thread.start();
        QDBusConnection served = QDBusConnection::connectToBus(QString::fromStdString(bus.address), name);
        ASSERT_TRUE(served.registerVirtualObject("/org/freedesktop/portal/desktop", portal));
        ASSERT_TRUE(served.registerService("org.freedesktop.portal.Desktop"));
        EXPECT_EQ(prefersIncreasedContrast(reader), row.expected);
        served.unregisterService("org.freedesktop.portal.Desktop");
        served.unregisterObject("/org/freedesktop/portal/desktop");
        QDBusConnection::disconnectFromBus(name);
        thread.quit();
        thread.wait();
        delete portal;
    }
    QDBusConnection::disconnectFromBus("contrastReader");
}

TEST(DesktopPreferences, TheTestDisplayHasNoTouchScreen) {
    // Xvfb offers a pointer and a keyboard only: nothing there is a direct-touch device.
    EXPECT_FALSE(touchScreenAttached());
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
