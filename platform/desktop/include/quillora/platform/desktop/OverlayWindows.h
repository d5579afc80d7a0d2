#pragma once
// Overlay windows that show something over other applications without taking their clicks: the
// pointer goes through them to whatever lies below (an empty input shape on X11).
class QWidget;

namespace quillora::platform::desktop {

// Call before the window is first shown.
void makeClickThrough(QWidget* window);

// Switches an overlay between passing every click through (an empty input shape) and taking the
// pointer (the window's whole area), at run time.
void setClickThrough(QWidget* window, bool clickThrough);

// Hides the pointer on every screen, or shows it again (XFixes). Calls must be balanced: each
// hide is undone by one show.
void setPointerHidden(QWidget* window, bool hidden);

// Sends what the app asked of the X server so far and waits until the server has handled it, so
// a log line written afterwards describes what is on screen.
void syncWithServer();

// Whether the X server passes every click through the window (its input shape is empty). For
// tests and diagnostics; false for a window that does not exist on the server.
bool passesClicksThrough(unsigned long window);

} // namespace quillora::platform::desktop
