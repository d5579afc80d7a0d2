#include "quillora/platform/desktop/PanelShade.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

namespace quillora::platform::desktop {
namespace {

// The frame of the topmost top-level window under a point of the screen (the tray host's panel
// for a point of an embedded icon); none without an X connection or a window there.
std::optional<QRect> topLevelWindowAt(QPoint point) {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* at = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, root, root, std::int16_t(point.x()), std::int16_t(point.y())), nullptr);
    if (!at) return std::nullopt;
    const xcb_window_t child = at->child;
    std::free(at);
    if (child == XCB_NONE) return std::nullopt;
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr);
    if (!g) return std::nullopt;
    const QRect frame(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    std::free(g);
    return frame;
}

double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

} // namespace

PanelShade shadeOf(const QColor& background) {
    // Half of the perceived lightness: mid grey (L* 50) has a relative luminance near 0.18.
    return luminance(background) < 0.18 ? PanelShade::dark : PanelShade::light;
}

QColor statusIconColour(PanelShade shade) { return shade == PanelShade::dark ? QColor(Qt::white) : QColor(0x20, 0x20, 0x20); }

std::optional<QColor> panelBackgroundAround(const QRect& trayIcon) {
    if (!trayIcon.isValid()) return std::nullopt;
    // One pixel outside the icon, and only where the tray host's own window is: a host sized to
    // its icons at the screen's edge has the desktop right beside it, which says nothing about
    // the panel behind the icon.
    const QRect ring = trayIcon.adjusted(-1, -1, 1, 1);
    const std::optional<QRect> host = topLevelWindowAt(trayIcon.center());
    std::vector<QColor> samples;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = ring.intersected(screen->geometry());
        if (area.isEmpty()) continue;
        // Screen coordinates of the root window; grabWindow(0) reads what is shown there.
        const QRect local = area.translated(-screen->geometry().topLeft());
        const QImage image = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
        if (image.isNull()) continue;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QPoint global = area.topLeft() + QPoint(x, y);
                // Only the ring: the icon's own pixels say nothing about the panel.
                if (global.x() != ring.left() && global.x() != ring.right() && global.y() != ring.top() &&
                    global.y() != ring.bottom())
                    continue;
                if (host && !host->contains(global)) continue;
                samples.push_back(image.pixelColor(x, y));
            }
    }
    if (samples.empty()) return std::nullopt;
    // The median by luminance: a neighbouring icon's edge or a panel border does not tip it.
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end(),
                     [](const QColor& a, const QColor& b) { return luminance(a) < luminance(b); });
    return samples[samples.size() / 2];
}

} // namespace quillora::platform::desktop
