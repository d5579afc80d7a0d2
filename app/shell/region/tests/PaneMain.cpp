// The pane pick test program gets its own Xvfb with a window manager, its own session bus and
// accessibility bus before Qt connects to any of them.
#include "quillora/platform/atspi/TestBus.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    auto xvfb = std::make_unique<quillora::testing::Xvfb>(quillora::testing::Xvfb::Options{.windowManager = true});
    xvfb->exportDisplay();
    auto bus = std::make_unique<quillora::platform::atspi::testing::TestBus>();
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 1;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    bus.reset();
    xvfb.reset();
    return result;
}
