#include "quillora/platform/desktop/PanelShade.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quillora::platform::desktop {
namespace {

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
    const QRect ring = trayIcon.adjusted(-2, -2, 2, 2);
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
