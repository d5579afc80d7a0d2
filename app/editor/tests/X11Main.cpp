// Real windows on a private X display (its own Xvfb with a window manager), never the shared
// one. Listing the tests needs no display.
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return RUN_ALL_TESTS();
    quillora::testing::TempHome home;
    quillora::testing::Xvfb::Options options;
    options.windowManager = true;
    quillora::testing::Xvfb display(options);
    display.exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
