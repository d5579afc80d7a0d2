/*
 * Draws known text rows with Qt and returns the pixels as an RgbaImage, so tests can compare what
 * was read with what was drawn.
 */
#include "quillora/ocr/testing/RenderedText.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstring>

namespace quillora::ocr::testing {

namespace {
QString family() {
    static int argc = 1;
    static char name[] = "platform_ocr_tests";
    static char* argv[] = {name, nullptr};
    // Qt's font classes need an application object, so one is made unless the process has one; it
    // keeps using argc and argv, which must therefore be static too.
    static QGuiApplication* app = QGuiApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
    (void)app;
    static QString registered = [] {
        int id = QFontDatabase::addApplicationFont(QUILLORA_FONT_DIR "/DejaVuSans.ttf");
        return QFontDatabase::applicationFontFamilies(id).value(0);
    }();
    return registered;
}
} // namespace

platform::RgbaImage renderText(int width, int height, const std::vector<TextRow>& rows, int pixelSize, bool inverted) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(inverted ? Qt::black : Qt::white);
    {
        // The inner block ends the painter before the pixels are copied out.
        QPainter painter(&image);
        QFont font(family());
        font.setPixelSize(pixelSize);
        painter.setFont(font);
        painter.setPen(inverted ? Qt::white : Qt::black);
        // The y given to drawText is the baseline, so descenders reach below it.
        for (const TextRow& row : rows) painter.drawText(row.x, row.baseline, QString::fromStdString(row.text));
    }
    platform::RgbaImage out(width, height);
    for (int y = 0; y < height; ++y) std::memcpy(out.row(y), image.constScanLine(y), out.stride());
    return out;
}

} // namespace quillora::ocr::testing
