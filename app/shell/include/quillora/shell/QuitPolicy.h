#pragma once
// What a quit request means. A quit the app starts itself, one sent at logout or shut-down, and
// any quit not sent by a dock terminate; a dock's quit closes or hides the front window instead,
// and when that was the last window the app terminates and starts afresh in the background.
// Linux desktops send no dock quit, but the rule is kept whole so the behaviour does not depend
// on where the request came from.
#include <vector>

namespace quillora::shell {

struct QuitPolicy {
    enum class Reply { terminateNow, terminateCancel };

    struct WindowInfo {
        bool isGalleryPanel = false;
        bool visible = false;
        bool miniaturised = false;
        bool closable = true;
        bool isPanel = false;
        bool canBecomeMain = true;
        int level = 0;
    };

    struct Request {
        bool explicitQuitRequested = false;
        bool hasReason = false; // logout, restart or shut-down
        bool sentByDock = false;
    };

    // The windows in front-to-back order; the key and main windows first when they exist.
    struct Actions {
        bool hideGallery = false;
        int closeWindowIndex = -1; // send close to this window
        bool relaunch = false;
        bool becomeAccessory = false;
    };

    // First step: the decision before closing anything. When the answer depends on the close,
    // `closeIndex` says which window to close and `afterClose` decides from what is then left.
    static int frontmostCloseableWindow(const std::vector<WindowInfo>& windows);
    static bool isLastVisibleWindow(const std::vector<WindowInfo>& windows, int index);
    static Reply decide(const Request& request, const std::vector<WindowInfo>& windows, Actions& actions);
    // After the close was sent: whether the window went away, and so whether to terminate.
    static Reply afterClose(bool wasLast, bool isGalleryPanel, bool stillVisible, bool miniaturised, Actions& actions);
};

} // namespace quillora::shell
