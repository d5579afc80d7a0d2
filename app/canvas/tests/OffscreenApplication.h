#pragma once
// The one Qt application of a canvas test program, offscreen unless the runner chose a platform,
// made on first use. Several test files of one program share it: a second application object
// would be an error.
#include <QApplication>
#include <QGuiApplication>

namespace quillora::canvas::testing {

// `widgets`: a QApplication (for widget tests) rather than a QGuiApplication (painting only).
inline void ensureOffscreenApplication(bool widgets) {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "canvas_tests";
    static char* argv[] = {name, nullptr};
    if (widgets)
        new QApplication(argc, argv);
    else
        new QGuiApplication(argc, argv);
}

} // namespace quillora::canvas::testing
