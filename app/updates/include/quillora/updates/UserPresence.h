#pragma once
// Whether the user is at the computer: seconds since the last keyboard or pointer input (the X
// server's screen-saver idle time) and whether the session's screen is locked
// (org.freedesktop.ScreenSaver on the session bus). Main thread.
#include <QObject>
#include <functional>
#include <memory>

namespace quillora::updates {

class UserPresence {
public:
    virtual ~UserPresence() = default;
    // 0 (active) when the X server cannot say.
    virtual double idleSeconds() = 0;
    // False (unlocked) when the screen saver service cannot say.
    virtual bool isScreenLocked() = 0;
    // Runs each time the screen gets locked (ActiveChanged(true) from the owner of the service name).
    std::function<void()> onScreenLocked;
};

// The X11 idle time through the MIT-SCREEN-SAVER extension, and the lock through D-Bus.
std::unique_ptr<UserPresence> makeDesktopUserPresence();

} // namespace quillora::updates
