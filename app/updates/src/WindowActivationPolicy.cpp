#include "quillora/updates/WindowActivationPolicy.h"

#include <quillora/platform/Logger.h>

#include <QApplication>
#include <QMainWindow>

namespace quillora::updates::desktop {

void WindowActivationPolicy::syncActivationPolicyWithWindows() {
    bool wanted = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const bool counts = countsAsEditorWindow ? countsAsEditorWindow(w) : qobject_cast<QMainWindow*>(w) != nullptr;
        if (counts && (w->isVisible() || w->isMinimized())) {
            wanted = true;
            break;
        }
    }
    if (wanted == regular_) return;
    regular_ = wanted;
    static const platform::Logger log("com.quillora", "app");
    log.info(std::string("activation_policy regular=") + (regular_ ? "true" : "false"));
}

} // namespace quillora::updates::desktop
