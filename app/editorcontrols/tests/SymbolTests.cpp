// The toolbar symbols: each is drawn in the one colour it is given, so it reads on any toolbar.
#include "QtTestSupport.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QPainter>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;

namespace {

// Every pixel a symbol covers has the colour it was drawn in, whatever its coverage: a part drawn
// in another colour (black from a cleared brush, say) vanishes on a dark toolbar.
TEST(Symbols, EverySymbolIsDrawnInItsOneColourOnly) {
    qttest::ensureApp();
    const QColor ink(40, 200, 90);
    const QStringList names = symbolNames();
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        QImage image(44, 44, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            ASSERT_TRUE(paintSymbol(p, name, QRectF(0, 0, 44, 44), 36, ink)) << name.toStdString();
        }
        const QImage plain = image.convertToFormat(QImage::Format_ARGB32);
        int covered = 0, foreign = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const QColor c = plain.pixelColor(x, y);
                if (c.alpha() < 64) continue;
                ++covered;
                if (std::abs(c.red() - ink.red()) > 24 || std::abs(c.green() - ink.green()) > 24 ||
                    std::abs(c.blue() - ink.blue()) > 24)
                    ++foreign;
            }
        EXPECT_GT(covered, 20) << name.toStdString() << " draws next to nothing";
        EXPECT_EQ(foreign, 0) << name.toStdString() << " draws " << foreign << " pixels in another colour";
    }
}

} // namespace
