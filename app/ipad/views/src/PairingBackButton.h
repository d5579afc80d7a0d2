#pragma once
// The back button of the tablet pages: the drawn left chevron (12, semibold) and the title (13,
// medium), both in the secondary colour (the palette's Mid), padded 6 above and below and 8 at the
// sides; the whole padded rectangle takes clicks.
#include "quillora/editorcontrols/ControlStyles.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace quillora::ipad::views {

class PairingBackButton final : public QAbstractButton {
public:
    explicit PairingBackButton(const QString& title, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(title);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        setFont(f);
    }
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        return {8 + 12 + 4 + m.horizontalAdvance(text()) + 8, 6 + std::max(12, m.height()) + 6};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor colour = palette().color(QPalette::Mid);
        // Semibold: the chevron's strokes a little heavier than the text's.
        editorcontrols::paintSymbol(p, QStringLiteral("chevron.left"), QRectF(8, (height() - 12) / 2.0, 12, 12), 13, colour);
        p.setPen(colour);
        p.setFont(font());
        p.drawText(QRectF(8 + 12 + 4, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

} // namespace quillora::ipad::views
