#pragma once
// The application counts as a regular one (with its own task-bar presence) while one of its editor
// or viewer windows is shown or minimised, and as a tray-only one otherwise. X11 has no activation
// policy of its own: the state is kept here, logged when it changes, and read by the shell.
#include "updates/services/UpdatesServices.h"

#include <functional>

class QWidget;

namespace quillora::updates::desktop {

class WindowActivationPolicy final : public ActivationPolicy {
public:
    void syncActivationPolicyWithWindows() override;
    bool isRegular() const { return regular_; }
    // Which windows count; default: the top-level main windows (the editors and the viewer).
    std::function<bool(const QWidget*)> countsAsEditorWindow;

private:
    bool regular_ = false;
};

} // namespace quillora::updates::desktop
