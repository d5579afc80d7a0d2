// The store and the gallery need a GUI application (clipboard, images, timers) on the main thread.
// Each test process gets a home and runtime folder of its own: the private temporary folder holds
// clipboard snapshots that tests count, and tests run in parallel.
#include "quillora/testing/TempHome.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quillora::testing::TempHome home;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
