// The tray menu's About item in the running app: its panel is a window beside the others.
#include "RunningAppFixture.h"

using namespace keystest;

namespace {

// Places in the tray menu: New Canvas, Full Screen, Area Capture, Scrolling Capture, Copy Latest,
// Settings, About Quillora, Show Welcome….
constexpr int kNewCanvas = 0, kAbout = 6, kShowWelcome = 7;

class TrayMenu : public RunningApp {
protected:
    // The app's tray icon: its small window inside the tray host.
    std::string iconWindow() {
        for (const auto& id : appWindows()) {
            const QRect r = frameOf(id);
            if (r.width() >= 8 && r.width() <= 48 && r.height() <= 48) return id;
        }
        return {};
    }
    // Opens the tray icon's menu with a right click and chooses the item at `index` (separators
    // skipped) with the keyboard.
    void choose(int index) {
        std::string icon;
        ASSERT_TRUE(qt::waitUntil([&] { return !(icon = iconWindow()).empty(); }, 30s, 200ms)) << "no tray icon";
        const auto before = appWindows();
        xdotool({"mousemove", "--window", icon, "6", "6"});
        xdotool({"click", "3"});
        // The menu is a window of its own: the keys wait for it.
        ASSERT_TRUE(qt::waitUntil([&] { return appWindows().size() > before.size(); }, 30s, 100ms)) << "no tray menu";
        for (int i = 0; i <= index; ++i) key("Down");
        key("Return");
    }
    int windowsNamed(const std::string& name) {
        int n = 0;
        for (const auto& id : appWindows())
            if (xdotool({"getwindowname", id}).rfind(name, 0) == 0) ++n;
        return n;
    }
};

} // namespace

// About shows its panel and leaves the app usable: with the panel up, the tray menu still opens and
// New Canvas still opens a whiteboard; About chosen again brings forward the same single panel.
TEST_F(TrayMenu, AboutShowsAPanelThatHoldsNothingElse) {
    launch();
    ASSERT_NO_FATAL_FAILURE(choose(kAbout));
    ASSERT_FALSE(waitForWindow("About Quillora").empty()) << readText(log);

    ASSERT_NO_FATAL_FAILURE(choose(kNewCanvas));
    EXPECT_FALSE(waitForWindow("Whiteboard").empty()) << "the about panel held the app";
    EXPECT_EQ(windowsNamed("About Quillora"), 1);

    ASSERT_NO_FATAL_FAILURE(choose(kAbout));
    EXPECT_TRUE(qt::waitUntil([&] { return xdotool({"getactivewindow", "getwindowname"}).rfind("About Quillora", 0) == 0; }, 30s, 100ms));
    EXPECT_EQ(windowsNamed("About Quillora"), 1);
    EXPECT_TRUE(qt::processRunning(app));
}

// Show Welcome… brings the card back. It has no frame to close it by: Escape ends it as closing its
// window does, and the gallery panel opens, as after "Get started".
TEST_F(TrayMenu, EscapeClosesTheWelcomeCardAndOpensThePanel) {
    launch();
    ASSERT_NO_FATAL_FAILURE(choose(kShowWelcome));
    ASSERT_FALSE(waitForWindow("Welcome to Quillora").empty()) << readText(log);
    ASSERT_TRUE(waitForLog("welcome_shown")) << readText(log);
    const std::size_t before = readText(log).size();
    key("Escape");
    EXPECT_TRUE(qt::waitUntil([&] { return windowNamed("Welcome to Quillora").empty(); }, 10s, 100ms))
        << "Escape left the welcome card open";
    EXPECT_TRUE(qt::waitUntil([&] { return readText(log).find("info [com.quillora:app] reopen", before) != std::string::npos; }, 10s, 100ms))
        << "the panel did not open";
}

// The gallery panel is hidden while a full-screen capture grabs the screen, and the window manager
// hands the focus to another window meanwhile. Shown again, the panel is the active window as it
// was, so a click in another application still closes it.
TEST_F(TrayMenu, TheGalleryPanelStillClosesOnAClickElsewhereAfterAFullScreenCapture) {
    launch();
    auto foreign = qt::startProcess({"xlogo", "-geometry", "300x200+40+300"}, (home->path() / "xlogo.log").string(), env);
    std::string other;
    ASSERT_TRUE(qt::waitUntil([&] {
        std::istringstream in(xdotool({"search", "--onlyvisible", "--class", "xlogo"}));
        in >> other;
        return !other.empty();
    }, 30s, 100ms)) << "no other application's window";
    const auto tray = trayIcon();
    ASSERT_TRUE(tray);
    // The panel: the app's window 380 points wide (the toast's card is narrower).
    auto panelShown = [&] {
        for (const auto& id : appWindows())
            if (frameOf(id).width() == 380 && xdotool({"getwindowname", id}).rfind("Quillora", 0) == 0) return true;
        return false;
    };
    clickAt(*tray);
    ASSERT_TRUE(qt::waitUntil(panelShown, 30s, 100ms)) << "the panel did not open";
    ASSERT_TRUE(qt::waitUntil([&] { return xdotool({"getactivewindow", "getwindowname"}).rfind("Quillora", 0) == 0; }, 10s, 100ms));

    const std::size_t before = readText(log).size();
    key("shift+super+1");
    ASSERT_TRUE(qt::waitUntil([&] { return readText(log).find("capture_saved kind=fullScreen", before) != std::string::npos; }, 60s, 100ms))
        << readText(log);
    ASSERT_TRUE(qt::waitUntil(panelShown, 30s, 100ms)) << "the panel did not come back after the capture";

    clickAt(frameOf(other).center());
    EXPECT_TRUE(qt::waitUntil([&] { return !panelShown(); }, 10s, 100ms)) << "a click in another application left the panel open";
    qt::stopProcess(foreign);
}
