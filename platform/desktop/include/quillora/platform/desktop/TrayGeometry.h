#pragma once
// Where the tray icon is on screen. Trays may report nothing (a StatusNotifierItem host, or none
// at all); the toast's glide then falls back to its fade.
#include <QRect>
#include <optional>

class QSystemTrayIcon;

namespace quillora::platform::desktop {

// The icon's rectangle in global screen coordinates, or none when the tray gives no usable one.
std::optional<QRect> trayIconGeometry(const QSystemTrayIcon* icon);

// A capture card glides home only with a compositing manager and a known icon place.
bool cardGlides(bool compositing, const std::optional<QRect>& trayIcon);

} // namespace quillora::platform::desktop
