#pragma once
// Top-level windows of other clients, front to back, from the window manager's
// _NET_CLIENT_LIST_STACKING; without a window manager, the mapped children of the root window.
#include "quillora/platform/x11/Displays.h"

#include <optional>
#include <string>
#include <vector>

namespace quillora::platform::x11 {

// The window's kind as it says in _NET_WM_WINDOW_TYPE (its first kind this layer knows); a window
// without the property is `normal`, as the window manager treats it.
enum class WindowType { normal, dialog, desktop, dock, toolbar, menu, utility, splash, dropdownMenu, popupMenu, tooltip,
                        notification, combo, dnd };

struct WindowInfo {
    unsigned id = 0;          // the client window
    unsigned frameId = 0;     // the window manager's frame, or the client itself
    Rect frame;               // outer frame in root coordinates (decorations included)
    Rect content;             // the client area in root coordinates
    std::string title;
    std::string className;
    int pid = 0;              // _NET_WM_PID, 0 when unknown
    bool mapped = false;
    WindowType type = WindowType::normal;
};

class X11Connection;

std::vector<WindowInfo> listWindows(const X11Connection& connection);
std::optional<WindowInfo> findWindow(const X11Connection& connection, unsigned id);
// One client window as it stands now, shown or not (`mapped` tells); none once it is destroyed.
std::optional<WindowInfo> describeWindow(const X11Connection& connection, unsigned id);
// The window with the keyboard focus as the window manager says (_NET_ACTIVE_WINDOW), 0 when none.
unsigned activeWindow(const X11Connection& connection);
// The process a window says it belongs to (_NET_WM_PID), 0 when it does not say.
int windowProcess(const X11Connection& connection, unsigned id);

} // namespace quillora::platform::x11
