#include "quillora/library/gallery/UpdateBanner.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>

namespace quillora::library {

namespace {
// The brand's ink and accents (the same values as the brand kit's colours).
const QColor ink(13, 13, 15);
const QColor cyan(0, 229, 255);
const QColor pink(255, 96, 226);

QFont systemFont(double pixelSize, QFont::Weight weight) {
    QFont f;
    f.setPixelSize(static_cast<int>(pixelSize + 0.5));
    f.setWeight(weight);
    return f;
}
} // namespace

UpdateBanner::UpdateBanner(QWidget* parent) : QAbstractButton(parent) {
    setFixedHeight(60);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    animation_.setDuration(300);
    // A spring with some bounce (response 0.3 s, damping 0.7).
    animation_.setEasingCurve(QEasingCurve::OutBack);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        hover_ = v.toDouble();
        update();
    });
}

QString UpdateBanner::title() const { return tr("Version %1 is ready").arg(version_); }

void UpdateBanner::setUpdate(const QString& version, const QString& summary) {
    version_ = version;
    summary_ = summary;
    setAccessibleName(QStringLiteral("Update to version ") + version + (summary.isEmpty() ? QString() : QStringLiteral(". ") + summary));
    setText(title());
    update();
}

void UpdateBanner::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QAbstractButton::enterEvent(event);
}

void UpdateBanner::leaveEvent(QEvent* event) {
    setHovering(false);
    QAbstractButton::leaveEvent(event);
}

void UpdateBanner::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    animation_.stop();
    animation_.setStartValue(hover_);
    animation_.setEndValue(hovering ? 1.0 : 0.0);
    animation_.start();
}

void UpdateBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(box, 15, 15);
    p.fillPath(shape, QColor::fromRgbF(0.145f, 0.145f, 0.16f));
    QColor hairline(255, 255, 255);
    hairline.setAlphaF(static_cast<float>(0.1 + 0.06 * std::clamp(hover_, 0.0, 1.0)));
    p.setPen(QPen(hairline, 0.5));
    p.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), 14.75, 14.75);

    // The pill on the trailing side.
    const QFont pillFont = systemFont(12.5, QFont::DemiBold);
    const double pillWidth = QFontMetricsF(pillFont).horizontalAdvance(QStringLiteral("Update")) + 28;
    QRectF pill(box.right() - 11 - pillWidth, (box.height() - 30) / 2, pillWidth, 30);
    const double slide = 2.5 * hover_;
    pill.translate(0, -1 * hover_);
    p.setPen(Qt::NoPen);
    p.setBrush(cyan);
    p.drawRoundedRect(pill.translated(-slide, slide), 15, 15);
    p.setBrush(pink);
    p.drawRoundedRect(pill.translated(slide, slide), 15, 15);
    p.setBrush(Qt::white);
    p.drawRoundedRect(pill, 15, 15);
    p.setPen(ink);
    p.setFont(pillFont);
    p.drawText(pill, Qt::AlignCenter, QStringLiteral("Update"));

    // Title and summary, one line each, leading.
    const double textLeft = 15;
    const double textRight = pill.left() - 4 - 10;
    const QFont titleFont = systemFont(13, QFont::DemiBold);
    const QFont summaryFont = systemFont(11.5, QFont::Normal);
    const QFontMetricsF tm(titleFont), sm(summaryFont);
    const double width = std::max(0.0, textRight - textLeft);
    const double blockHeight = tm.height() + (summary_.isEmpty() ? 0 : 2 + sm.height());
    double y = (box.height() - blockHeight) / 2;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(textLeft, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(title(), Qt::ElideRight, width));
    if (!summary_.isEmpty()) {
        y += tm.height() + 2;
        QColor faded(255, 255, 255);
        faded.setAlphaF(0.6f);
        p.setFont(summaryFont);
        p.setPen(faded);
        p.drawText(QRectF(textLeft, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, sm.elidedText(summary_, Qt::ElideRight, width));
    }
}

} // namespace quillora::library
