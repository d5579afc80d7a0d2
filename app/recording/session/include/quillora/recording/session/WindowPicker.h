#pragma once
// The window a window recording follows, chosen by a click: every screen is dimmed, the window
// under the pointer outlined, a chip beside the pointer names it (its icon and title), and a click
// flashes the window and answers it. Esc, or the owner, ends the pick with nothing.
#include "quillora/platform/x11/WindowList.h"
#include "quillora/recording/session/SessionPorts.h"

#include <QImage>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillora::recording::session {

std::unique_ptr<SessionWindowPicker> makeWindowPicker();

// The layer a window stands on, read from its kind: ordinary windows and dialogs on 0, the only
// layer the picker offers; the desktop below them; panels, docks, notifications, palettes, menus
// and tooltips above them.
inline constexpr int kDesktopWindowLayer = -2147483623;
inline constexpr int kFloatingWindowLayer = 3;
inline constexpr int kDockWindowLayer = 20;
inline constexpr int kNotificationWindowLayer = 23;
inline constexpr int kPopUpWindowLayer = 101;
inline constexpr int kDraggingWindowLayer = 500;
int pickerWindowLayer(platform::x11::WindowType type);

// The chip's size for a title measured `textSize`: the icon's place (18), the spacing (8) and the
// insets (10 left and right, 6 top and bottom) around it; the icon's place also without an icon.
QSizeF pickerChipSize(QSizeF textSize);

// The image of a _NET_WM_ICON property (width, height, then ARGB pixels, repeated per size) that
// suits an icon drawn `side` pixels wide: the smallest at least that large, else the largest.
// Null for a malformed or empty property.
QImage pickWindowIcon(const std::vector<std::uint32_t>& property, int side);

} // namespace quillora::recording::session
