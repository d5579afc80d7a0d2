#include "quillora/shell/QuitPolicy.h"

#include <cstddef>
using std::size_t;

namespace quillora::shell {

int QuitPolicy::frontmostCloseableWindow(const std::vector<WindowInfo>& windows) {
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        if (w.isGalleryPanel ? w.visible : ((w.visible || w.miniaturised) && w.closable)) return static_cast<int>(i);
    }
    return -1;
}

bool QuitPolicy::isLastVisibleWindow(const std::vector<WindowInfo>& windows, int index) {
    if (index < 0 || windows[static_cast<size_t>(index)].isGalleryPanel) return false;
    for (size_t i = 0; i < windows.size(); ++i) {
        if (static_cast<int>(i) == index) continue;
        const auto& w = windows[i];
        if (w.isGalleryPanel ? w.visible : ((w.visible || w.miniaturised) && w.closable)) return false;
    }
    return true;
}

QuitPolicy::Reply QuitPolicy::decide(const Request& request, const std::vector<WindowInfo>& windows, Actions& actions) {
    actions = {};
    if (request.explicitQuitRequested || request.hasReason || !request.sentByDock) return Reply::terminateNow;
    const int front = frontmostCloseableWindow(windows);
    if (front < 0) {
        constexpr int statusLevel = 25;
        for (const auto& w : windows) {
            if (w.isGalleryPanel || !(w.visible || w.miniaturised) || w.isPanel) continue;
            if ((w.level < statusLevel || w.canBecomeMain) && !w.closable) return Reply::terminateNow;
        }
        actions.becomeAccessory = true;
        return Reply::terminateCancel;
    }
    if (windows[static_cast<size_t>(front)].isGalleryPanel) {
        actions.hideGallery = true;
        return Reply::terminateCancel;
    }
    actions.closeWindowIndex = front;
    return Reply::terminateCancel; // final answer comes from afterClose
}

QuitPolicy::Reply QuitPolicy::afterClose(bool wasLast, bool isGalleryPanel, bool stillVisible, bool miniaturised,
                                         Actions& actions) {
    if (!wasLast || isGalleryPanel || stillVisible || miniaturised) return Reply::terminateCancel;
    actions.relaunch = true;
    return Reply::terminateNow;
}

} // namespace quillora::shell
