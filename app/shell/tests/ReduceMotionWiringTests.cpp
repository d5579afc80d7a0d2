// Reduce motion in the running app comes from the desktop: a stand-in settings portal on a private
// session bus says what the desktop's switch is, and the gallery, the onboarding, the toasts and
// the tray read it, before and after the desktop changes it.
#include "QtTestApp.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/platform/Settings.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/ThumbnailToast.h"
#include "quillora/testing/FakeSettingsPortal.h"
#include "quillora/testing/PrivateSessionBus.h"
#include "quillora/testing/Process.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace quillora::shell {
namespace {

using namespace std::chrono_literals;


TEST(ReduceMotionWiring, TheAppFollowsTheDesktopsSwitch) {
    quillora::testing::PrivateSessionBus bus(QDir::tempPath().toStdString());
    ASSERT_FALSE(bus.address.empty());
    // Before anything in this process talks to the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
    testing::qtApp();
    quillora::testing::ServedSettingsPortal portal(QString::fromStdString(bus.address), "motionPortal");
    ASSERT_TRUE(portal.registered);
    const QString gnome = "org.gnome.desktop.interface";
    portal.portal->set(gnome, "enable-animations", false);

    QTemporaryDir dir;
    platform::Settings settings(dir.filePath("settings.ini"));
    AppDelegate::Options options;
    options.imagesDir = std::filesystem::path(dir.filePath("images").toStdString());
    options.settings = &settings;
    auto app = std::make_unique<AppDelegate>(options);

    // The desktop says animations are off: everything that moves reads reduce motion.
    EXPECT_TRUE(QTest::qWaitFor([] { return library::GalleryMotion::reduceMotion(); }, 5000));
    EXPECT_TRUE(app->toast->environment.reduceMotion());
    EXPECT_GE(portal.portal->questions.load(), 1);

    // The user turns animations back on: the app follows without being restarted.
    auto& preference = platform::desktop::MotionPreference::shared();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (library::GalleryMotion::reduceMotion() && std::chrono::steady_clock::now() < deadline) {
        portal.change(gnome, "enable-animations", true);
        QTest::qWait(100);
    }
    EXPECT_FALSE(library::GalleryMotion::reduceMotion());
    EXPECT_FALSE(app->toast->environment.reduceMotion());
    EXPECT_FALSE(preference.reducesMotion());
    app.reset();
}

} // namespace
} // namespace quillora::shell
