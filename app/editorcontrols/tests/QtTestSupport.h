#pragma once
// A QApplication made on first use (offscreen unless the runner chose a platform), so that listing
// the tests needs no display; and an offscreen render of a widget.
#include <QApplication>
#include <QImage>
#include <QWidget>

namespace quillora::editorcontrols::qttest {

inline QApplication& ensureApp() {
    if (!qApp) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "editorcontrols_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    return *static_cast<QApplication*>(QCoreApplication::instance());
}

inline QImage render(QWidget& widget) {
    widget.ensurePolished();
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// How many pixels of a region are close to a colour (each channel within `tolerance`).
inline int countNear(const QImage& image, const QRect& region, QColor color, int tolerance = 24) {
    int n = 0;
    const QRect r = region.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
                std::abs(c.blue() - color.blue()) <= tolerance && c.alpha() > 200)
                ++n;
        }
    return n;
}

} // namespace quillora::editorcontrols::qttest
