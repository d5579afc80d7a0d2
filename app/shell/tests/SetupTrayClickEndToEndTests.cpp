// The first run of the app: a click on the tray icon while the setup window shows its privacy page.
#include "RunningAppFixture.h"

#include <regex>

using namespace keystest;

// A click on the tray icon while the setup window shows its privacy page brings the window forward
// and leaves the setup to the page: Continue then records the introduction as seen and ends it.
TEST_F(RunningApp, TrayClickDuringTheSetupKeepsTheSetupWindowUntilContinue) {
    writeSettings("[General]\n");
    app = qt::startProcess({QUILLORA_APP}, log.string(), env);
    ASSERT_TRUE(waitForLog("onboarding_screen step=privacy")) << readText(log);
    ASSERT_TRUE(waitForLog("status_icon shade=")) << readText(log);
    std::string setup;
    ASSERT_TRUE(qt::waitUntil([&] { return !(setup = windowNamed("Quillora Setup")).empty(); }, 30s));
    const std::optional<QPoint> icon = trayIcon();
    ASSERT_TRUE(icon) << "no tray";
    clickAt(*icon);
    ASSERT_TRUE(waitForLog("onboarding_brought_forward", 30s)) << readText(log);
    EXPECT_EQ(readText(log).find("setup_finished"), std::string::npos) << "the click ended the setup";
    EXPECT_FALSE(windowNamed("Quillora Setup").empty());
    EXPECT_EQ(readText(ini).find("hasSeenUsageIntro"), std::string::npos);

    // Continue.
    std::smatch m;
    std::string said;
    ASSERT_TRUE(qt::waitUntil([&] {
        said = readText(log);
        return std::regex_search(said.cbegin() + long(said.find("step=privacy")), said.cend(), m,
                                 std::regex(R"(onboarding_button name=continue x=(\d+) y=(\d+) enabled=1)"));
    }, 30s));
    const QRect frame = frameOf(setup);
    clickAt(frame.topLeft() + QPoint(std::stoi(m[1]), std::stoi(m[2])));
    ASSERT_TRUE(waitForLog("setup_finished")) << readText(log);
    EXPECT_TRUE(qt::waitUntil([&] { return windowNamed("Quillora Setup").empty(); }, 30s));
    EXPECT_NE(readText(ini).find("com.quillora.privacy.hasSeenUsageIntro.v2=true"), std::string::npos) << readText(ini);
}

