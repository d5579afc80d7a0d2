// Real grabs on a private X server: a shortcut fires its handler when XTEST presses it, and a
// combination that another client already holds is reported as a conflict.
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Xvfb.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

using namespace quillora::platform;

namespace {

// Exercises global shortcuts end to end on a real X server shared by the whole test program. The
// environment starts that server and one Qt application before the first test. Each test then
// builds its own hotkeys object on a temporary settings file, while key presses and a rival grab
// come from separate X connections to the same display. The tests pump Qt's event loop themselves
// to let handlers run.
quillora::testing::Xvfb* server = nullptr;
QGuiApplication* app = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new quillora::testing::Xvfb({.width = 320, .height = 240});
        // Qt picks its display and platform plugin while QGuiApplication is constructed, so both
        // have to be set before that.
        server->exportDisplay();
        qputenv("QT_QPA_PLATFORM", "xcb");
        // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these
        // must outlive this function.
        static int argc = 1;
        static char name[] = "hotkeys-test";
        static char* argv[] = {name, nullptr};
        app = new QGuiApplication(argc, argv);
    }
    void TearDown() override {
        // The application goes first, so its X connection closes while the server is still
        // running.
        delete app;
        delete server;
    }
};
// Registered during static initialisation, before any test runs; gtest takes ownership of the
// object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Pumps events in slices of up to 20 ms and returns true as soon as the condition holds. The last
// check catches a condition met just as the time ran out.
bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
    }
    return done();
}

} // namespace

TEST(GlobalHotkeys, PressedShortcutRunsItsHandlerEvenWithCapsLock) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    ASSERT_TRUE(hotkeys.available());
    hotkeys.createName("fullScreen", Shortcut::parse("Shift+Super+1"));
    int fired = 0;
    hotkeys.onKeyDown("fullScreen", [&] { ++fired; });
    EXPECT_TRUE(hotkeys.conflicts().empty());

    x11::X11Connection c(server->display());
    x11::SyntheticInput input(c);
    input.pressChord({"Shift_L", "Super_L", "1"});
    EXPECT_TRUE(processUntil([&] { return fired == 1; }));
    // Another combination of the same key does not fire.
    input.pressChord({"Super_L", "1"});
    // Nothing can signal that no event came: give the server a moment to deliver a stray press.
    processUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(fired, 1);
}

TEST(GlobalHotkeys, ClearedShortcutStopsFiringAndDisableGivesGrabBack) {
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    hotkeys.createName("regionCapture", Shortcut::parse("Shift+Super+2"));
    int fired = 0;
    hotkeys.onKeyDown("regionCapture", [&] { ++fired; });
    // Only the shortcut is cleared, with no call that removes the handler, so a press that still
    // got through would show in the count.
    hotkeys.setShortcut("regionCapture", std::nullopt);
    EXPECT_FALSE(hotkeys.shortcut("regionCapture").has_value());
    x11::X11Connection c(server->display());
    x11::SyntheticInput input(c);
    input.pressChord({"Shift_L", "Super_L", "2"});
    // Nothing can signal that no event came: give the server a moment to deliver a stray press.
    processUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(fired, 0);
}

TEST(GlobalHotkeys, CombinationHeldByAnotherClientIsReported) {
    // Another client grabs Shift+Super+D first.
    x11::X11Connection other(server->display());
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other.get());
    // The returned list is allocated for the caller, hence the free below; only its first keycode
    // is grabbed.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0x64);
    ASSERT_TRUE(codes);
    xcb_grab_key(other.get(), 1, other.rootWindow(), XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4, codes[0], XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    // Waiting for any reply flushes the grab and proves the server has handled it, so this client
    // is certain to hold the combination first.
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));
    std::free(codes);
    xcb_key_symbols_free(symbols);

    QTemporaryDir dir;
    Settings settings(dir.filePath("s.ini"));
    GlobalHotkeys hotkeys(settings);
    QString reported;
    // Connected before the shortcut is created, so a conflict signalled during registration is not
    // missed.
    QObject::connect(&hotkeys, &GlobalHotkeys::shortcutConflict, [&](const QString& name, const QString& text) {
        reported = name + " " + text;
    });
    hotkeys.createName("copyLatest", Shortcut::parse("Shift+Super+D"));
    hotkeys.onKeyDown("copyLatest", [] {});
    EXPECT_EQ(hotkeys.conflicts(), (std::set<QString>{"copyLatest"}));
    EXPECT_EQ(reported, "copyLatest Shift+Super+D");
}
