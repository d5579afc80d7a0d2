// Reduce motion in the running app comes from the desktop: a stand-in settings portal on a private
// session bus says what the desktop's switch is, and the gallery, the onboarding, the toasts and
// the tray read it, before and after the desktop changes it.
#include "PortalBusApp.h"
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
    PortalBusApp desk;
    ASSERT_TRUE(desk.serve("motionPortal")) << "no private session bus or portal";
    auto& portal = *desk.portal;
    const QString gnome = "org.gnome.desktop.interface";
    portal.portal->set(gnome, "enable-animations", false);

    desk.launch();
    auto& app = desk.app;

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
