#pragma once
// Whether the panel that hosts the tray icon is light or dark, so the icon can be drawn in the
// colour that stays readable on it. Qt 6.4 has no desktop colour scheme to ask, and a tray's
// background is its own anyway, so the panel is read from the screen around the icon.
#include <QColor>
#include <QRect>
#include <optional>

class QScreen;

namespace quillora::platform::desktop {

enum class PanelShade { light, dark };

// Dark when the colour is darker than mid grey (relative luminance below 0.18, lightness L* 50).
PanelShade shadeOf(const QColor& background);

// The icon's colour on a panel of that shade: white on dark panels, near-black on light ones.
QColor statusIconColour(PanelShade shade);

// The panel's colour around the tray icon: the median of the pixels on a ring one pixel outside
// `trayIcon` (global coordinates) that lie on the window under the icon (the tray host's panel),
// read from the screen. None when no such pixel is on a screen.
std::optional<QColor> panelBackgroundAround(const QRect& trayIcon);

} // namespace quillora::platform::desktop
