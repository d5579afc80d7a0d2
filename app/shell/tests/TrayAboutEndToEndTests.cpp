// The tray menu's About item in the running app: its panel is a window beside the others.
#include "RunningAppFixture.h"

using namespace keystest;

namespace {

class TrayMenu : public RunningApp {
protected:
    // Opens the tray icon's menu with a right click and chooses `item` with the pointer.
    void choose(const std::string& item) {
        const std::optional<QPoint> icon = trayIcon();
        ASSERT_TRUE(icon) << "no tray";
        xdotool({"mousemove", "--sync", std::to_string(icon->x()), std::to_string(icon->y())});
        xdotool({"click", "3"});
        std::optional<QPoint> entry;
        ASSERT_TRUE(qt::waitUntil([&] { return (entry = accessibleCentre(item, ATSPI_ROLE_MENU_ITEM)).has_value(); }, 30s, 200ms))
            << "no tray menu item " << item;
        xdotool({"mousemove", "--sync", std::to_string(entry->x()), std::to_string(entry->y())});
        // The menu follows the pointer: the item is chosen once it is highlighted under it.
        xdotool({"mousemove", "--sync", std::to_string(entry->x() + 2), std::to_string(entry->y())});
        xdotool({"click", "1"});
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
    ASSERT_NO_FATAL_FAILURE(choose("About Quillora"));
    ASSERT_FALSE(waitForWindow("About Quillora").empty()) << readText(log);

    ASSERT_NO_FATAL_FAILURE(choose("New Canvas"));
    EXPECT_FALSE(waitForWindow("Whiteboard").empty()) << "the about panel held the app";
    EXPECT_EQ(windowsNamed("About Quillora"), 1);

    ASSERT_NO_FATAL_FAILURE(choose("About Quillora"));
    EXPECT_TRUE(qt::waitUntil([&] { return xdotool({"getactivewindow", "getwindowname"}).rfind("About Quillora", 0) == 0; }, 30s, 100ms));
    EXPECT_EQ(windowsNamed("About Quillora"), 1);
    EXPECT_TRUE(qt::processRunning(app));
}
