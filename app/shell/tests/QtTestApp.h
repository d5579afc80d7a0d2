#pragma once
// One QApplication per test process, on the offscreen platform unless the test brings a display.
#include <QApplication>
#include <QTemporaryDir>

namespace quillora::shell::testing {

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "shell-tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace quillora::shell::testing
