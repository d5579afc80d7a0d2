// A real capture on a private display with a window manager and a tray, with and without a
// compositing manager (picom, started on that display only): the card shows, and when it times out
// (on a fake clock) it glides into the tray icon with a compositor and fades where it is without.
#include "quillora/platform/Settings.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quillora::shell {
namespace {

using namespace std::chrono_literals;
namespace qt = quillora::testing;

bool waitWithEvents(const std::function<bool()>& condition) {
    return qt::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        15s);
}

struct Desktop {
    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<platform::Settings> settings;
    std::unique_ptr<AppDelegate> app;
    pid_t picom = -1;

    explicit Desktop(bool compositor) {
        if (compositor) {
            picom = qt::startProcess({"picom", "--backend", "xrender", "--config", "/dev/null"}, "/dev/null",
                                     {std::string("DISPLAY=") + std::getenv("DISPLAY")});
        }
        settings = std::make_unique<platform::Settings>(dir.filePath("settings.ini"));
        AppDelegate::Options options;
        options.imagesDir = std::filesystem::path(dir.filePath("images").toStdString());
        options.settings = settings.get();
        options.clock = &clock;
        options.installFolder = std::filesystem::path(dir.path().toStdString());
        app = std::make_unique<AppDelegate>(options);
        app->askAlert = [](const QString&, const QString&, const QStringList&) { return 1; };
        app->didFinishLaunching();
    }
    ~Desktop() {
        app.reset();
        if (picom > 0) qt::stopProcess(picom);
    }
    bool trayPlaced() {
        return platform::desktop::trayIconGeometry(app->statusItem->trayIcon()).has_value();
    }
};

void captureAndShowTheCard(Desktop& d) {
    QSignalSpy done(d.app.get(), &AppDelegate::captureFinished);
    d.app->startFullScreenCapture();
    ASSERT_TRUE(done.wait(15000));
    ASSERT_TRUE(done.at(0).at(0).toBool());
    ASSERT_NE(d.app->toast->window(), nullptr);
    EXPECT_TRUE(d.app->toast->window()->isVisible());
    EXPECT_EQ(d.app->toast->state().mode(), ToastState::Mode::content);
    EXPECT_EQ(d.app->toast->state().title(), "Copied");
    // The tray icon answers the capture: active now, back to normal when the card lands or later.
    // The way back is planned on the turn after the card.
    StatusIconFeedback& icon = d.app->iconFeedback();
    EXPECT_TRUE(waitWithEvents([&] { return icon.waitsForLanding() || icon.revertDue().has_value(); }));
}

TEST(ToastOnTheDesktop, GlidesToTheTrayIconWithACompositor) {
    Desktop d(true);
    ASSERT_TRUE(waitWithEvents([&] { return d.app->compositing && d.app->compositing(); }));
    ASSERT_TRUE(waitWithEvents([&] { return d.trayPlaced(); }));
    captureAndShowTheCard(d);
    EXPECT_TRUE(d.app->toast->window()->testAttribute(Qt::WA_TranslucentBackground));
    QSignalSpy glide(d.app->toast.get(), &ThumbnailToast::glideStarted);
    d.clock.advance(4.0);
    ASSERT_EQ(glide.count(), 1);
    QWidget* overlay = d.app->toast->glideOverlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    // The glide is drawn over other applications without taking their clicks.
    EXPECT_TRUE(waitWithEvents([&] { return platform::desktop::passesClicksThrough(overlay->winId()); }));
    EXPECT_EQ(d.app->toast->window(), nullptr); // the card itself has left for the overlay
}

TEST(ToastOnTheDesktop, FadesWhereItIsWithoutACompositor) {
    Desktop d(false);
    ASSERT_FALSE(d.app->compositing());
    ASSERT_TRUE(waitWithEvents([&] { return d.trayPlaced(); }));
    captureAndShowTheCard(d);
    QWidget* card = d.app->toast->window();
    EXPECT_FALSE(card->testAttribute(Qt::WA_TranslucentBackground)); // shaped, never black margins
    QSignalSpy glide(d.app->toast.get(), &ThumbnailToast::glideStarted);
    QPointer<QWidget> fading(card);
    d.clock.advance(4.0);
    EXPECT_EQ(glide.count(), 0);
    EXPECT_EQ(d.app->toast->glideOverlay(), nullptr);
    // The card fades where it stood: its opacity goes down on screen, and 0.2 s later it is gone.
    const QRect stood = card->geometry();
    EXPECT_TRUE(waitWithEvents([&] { return !fading || fading->windowOpacity() < 0.5; }));
    if (fading) {
        EXPECT_EQ(fading->geometry(), stood);
    }
    d.clock.advance(0.2);
    EXPECT_EQ(d.app->toast->window(), nullptr);
    EXPECT_TRUE(waitWithEvents([&] { return !fading || !fading->isVisible(); }));
}

} // namespace
} // namespace quillora::shell

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    auto xvfb = std::make_unique<quillora::testing::Xvfb>(
        quillora::testing::Xvfb::Options{.windowManager = true, .trayHost = true});
    xvfb->exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
