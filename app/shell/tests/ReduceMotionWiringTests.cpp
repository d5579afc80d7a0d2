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

#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editorcontrols/ChromeOverlay.h"

namespace quillora::shell {
namespace {

// The note label preview's caret on the editor's connection handle blinks only while the desktop
// allows animations, and follows the desktop's switch while it is on screen.
TEST(ReduceMotionWiring, TheConnectionHandlesCaretFollowsTheDesktop) {
    PortalBusApp desk;
    ASSERT_TRUE(desk.serve("motionHandlePortal")) << "no private session bus or portal";
    auto& portal = *desk.portal;
    const QString gnome = "org.gnome.desktop.interface";
    portal.portal->set(gnome, "enable-animations", false);
    desk.launch();

    QWidget parent;
    auto* handle = new editorcontrols::ConnectionHandleButton(&parent);
    handle->resize(80, 40);
    handle->labelPreview = std::make_shared<editor::CalloutAnnotation>(
        editor::Point{4, 4}, editor::Size{60, 28}, "", 18, editor::Color::srgb(0, 0.478, 1), std::nullopt,
        std::vector<editor::Point>{}, editor::TailStyle::straight, editor::CalloutShape::rounded);
    handle->showsCaret = true;
    parent.show();
    handle->updateCaretTimer();
    ASSERT_TRUE(QTest::qWaitFor([] { return editorcontrols::ConnectionHandleButton::reduceMotion(); }, 5000));
    EXPECT_FALSE(handle->caretTimerRunning()) << "the caret blinks while the desktop reduces motion";
    EXPECT_TRUE(handle->caretVisible());

    // Animations back on: the caret on screen blinks again, without the handle being remade.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (editorcontrols::ConnectionHandleButton::reduceMotion() && std::chrono::steady_clock::now() < deadline) {
        portal.change(gnome, "enable-animations", true);
        QTest::qWait(100);
    }
    EXPECT_FALSE(editorcontrols::ConnectionHandleButton::reduceMotion());
    EXPECT_TRUE(handle->caretTimerRunning());
    desk.app.reset();
}

} // namespace
} // namespace quillora::shell
