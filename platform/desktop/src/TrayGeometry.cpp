#include "quillora/platform/desktop/TrayGeometry.h"

#include <QSystemTrayIcon>

namespace quillora::platform::desktop {

std::optional<QRect> trayIconGeometry(const QSystemTrayIcon* icon) {
    if (!icon || !icon->isVisible()) return std::nullopt;
    const QRect g = icon->geometry();
    // Trays without a place for the icon answer an empty or null rectangle.
    if (!g.isValid() || g.isEmpty()) return std::nullopt;
    return g;
}

bool cardGlides(bool compositing, const std::optional<QRect>& trayIcon) { return compositing && trayIcon.has_value(); }

} // namespace quillora::platform::desktop
