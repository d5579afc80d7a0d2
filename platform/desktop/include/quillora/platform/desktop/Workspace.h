#pragma once
// Workspace events the shell reacts to: the computer woke from sleep (logind's PrepareForSleep
// with false, system bus), the screen locked or unlocked (org.freedesktop.ScreenSaver's
// ActiveChanged, session bus), the active window changed (_NET_ACTIVE_WINDOW on the root window)
// and the user switched to another desktop (_NET_CURRENT_DESKTOP on the root window); both root
// properties are watched on an X connection of its own.
#include <QDBusConnection>
#include <QObject>
#include <memory>
#include <string>

namespace quillora::platform::desktop {

// The same workspace events for every part of the app that must drop what it is doing (a gesture
// in progress) without owning the observers: the app's WorkspaceObservers post here.
class WorkspaceNotices : public QObject {
    Q_OBJECT
public:
    static WorkspaceNotices& shared();

Q_SIGNALS:
    void willSleep();
    // The screen locked (the screen saver came on): the user's session is out of reach.
    void screensDidSleep();
};

class WorkspaceObservers : public QObject {
    Q_OBJECT
public:
    struct Buses {
        QDBusConnection system;
        QDBusConnection session;
        static Buses standard() { return {QDBusConnection::systemBus(), QDBusConnection::sessionBus()}; }
    };
    // `display` empty: $DISPLAY; without a server the active-window events never come.
    explicit WorkspaceObservers(Buses buses, const std::string& display = {}, QObject* parent = nullptr);
    WorkspaceObservers() : WorkspaceObservers(Buses::standard()) {}
    ~WorkspaceObservers() override;

    // The active window now (0 when none or unknown).
    unsigned long activeWindow() const;
    // The current desktop's number (-1 when the window manager publishes none).
    long currentDesktop() const;

Q_SIGNALS:
    void didWake();
    void willSleep();
    void screenLockChanged(bool locked);
    void activeWindowChanged(unsigned long window);
    void currentDesktopChanged(long desktop);

private Q_SLOTS:
    void prepareForSleep(bool sleeping);
    void screenSaverActiveChanged(bool active);

private:
    void readX11Events();
    struct X11;
    std::unique_ptr<X11> x11_;
};

} // namespace quillora::platform::desktop
