// The tool row on a real X server with a touch screen: the left of two screens takes touch, the
// right does not. Read through the X server as the app reads it, no stand-in for the screens.
#include "ToolbarTestSupport.h"
#include "quillora/editorcontrols/AnnotationToolbar.h"
#include "quillora/editorcontrols/DisplayTouchReader.h"
#include "quillora/editorcontrols/WidthControl.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/TouchDisplay.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace quillora::editorcontrols;
using quillora::testing::TouchDisplay;

namespace {

QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name) return screen;
    return nullptr;
}

TEST(TouchScreen, OnlyTheOutputTheTouchScreenIsMappedOntoTakesTouch) {
    EXPECT_EQ(quillora::platform::desktop::touchOutputs(), QStringList{"DUMMY0"});
    const struct {
        const char* screen;
        bool takesTouch;
    } rows[] = {{"DUMMY0", true}, {"DUMMY1", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screen);
        QScreen* screen = screenNamed(row.screen);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(DisplayTouchReader::screenTakesTouch(screen), row.takesTouch);
    }
}

// The row shows touch-sized controls (44 points) on the touch screen, pointer-sized ones (36) once
// its window is moved onto the other screen, and touch-sized ones again when it comes back.
TEST(TouchScreen, TheToolRowFollowsItsWindowBetweenTheScreens) {
    qttest::StateFixture f;
    auto state = f.make(false);
    QWidget window;
    window.resize(1100, 140);
    auto* bar = new AnnotationToolbar(state, std::nullopt, &window);
    bar->resize(1100, 140);
    window.move(60, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(window.windowHandle(), nullptr);
    const struct {
        const char* where;
        QPoint at;
        const char* screen;
        int side;
    } steps[] = {{"on the touch screen", {60, 100}, "DUMMY0", 44},
                 {"moved to the screen without touch", {TouchDisplay::outputWidth + 60, 100}, "DUMMY1", 36},
                 {"back on the touch screen", {60, 100}, "DUMMY0", 44}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.where);
        window.move(step.at);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.windowHandle()->screen()->name() == step.screen; }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return bar->controlSide() == step.side; }, 5000)) << "side " << bar->controlSide();
        EXPECT_EQ(bar->widthCell()->width(), step.side * 4);
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    auto display = std::make_unique<TouchDisplay>();
    display->exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
