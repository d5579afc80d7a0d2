#pragma once
// One offscreen application for a test program of widgets that need no desktop. It ends with the
// tests, before the program's static objects (Qt's among them).
#include <QApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include <memory>

namespace viewertest {

inline std::unique_ptr<QApplication>& offscreenAppSlot() {
    static std::unique_ptr<QApplication> instance;
    return instance;
}

inline QApplication& app() {
    if (!offscreenAppSlot()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "viewer-tests";
        static char* argv[] = {name, nullptr};
        offscreenAppSlot() = std::make_unique<QApplication>(argc, argv);
    }
    return *offscreenAppSlot();
}

struct OffscreenAppEnd : ::testing::Environment {
    void TearDown() override {
        if (!offscreenAppSlot()) return;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        offscreenAppSlot().reset();
    }
};
inline ::testing::Environment* const offscreenAppEnd = ::testing::AddGlobalTestEnvironment(new OffscreenAppEnd);

} // namespace viewertest
