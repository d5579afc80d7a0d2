// The toast's cards measured and painted: the capture card (picture, hover hint, flash), the
// confirmation card and the brand cards (update, processing, error), in the chrome they share.
#include "quillora/shell/ToastViews.h"

#include "quillora/onboarding/BrandKit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace quillora::shell {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

using onboarding::BrandColor;

// The picture area sits 8 points further in with radius 13, which is 21 - 8, so the two curves run
// parallel.
constexpr double cardRadius = 21;
// The card's dark fill.
const QColor cardFill(12, 12, 14);

QFont titleFont() { return ToastFonts::footerTitle(); }
QFont smallFont() { return ToastFonts::footerDetail(); }

// The paste hint's two key caps, in their dark look, shrunk together to 84 %.
constexpr double keycapScale = 0.84;
const QString pasteModifier = QStringLiteral("Ctrl");
const QString pasteKey = QStringLiteral("V");

// Lays the text out without drawing it and adds up the line heights. maxLines 0 means no limit;
// with a limit of 2, three lines of 15 points give 30.
double wrappedHeight(const QFont& font, const QString& text, double width, int maxLines) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    double height = 0;
    int lines = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid() || (maxLines > 0 && lines == maxLines)) break;
        line.setLineWidth(width);
        height += line.height();
        ++lines;
    }
    layout.endLayout();
    return height;
}

// Breaks lines just as wrappedHeight does. Font, width and line limit must be those used for
// measuring, or the clip to rect cuts text off.
void drawWrapped(QPainter& p, const QFont& font, const QString& text, const QRectF& rect, int maxLines) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    QList<QTextLine> made;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid() || (maxLines > 0 && lines == maxLines)) break;
        line.setLineWidth(rect.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    p.save();
    p.setClipRect(rect);
    layout.draw(&p, rect.topLeft());
    p.restore();
}

QPainterPath rounded(const QRectF& r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}
} // namespace

QFont ToastFonts::footerTitle() { return onboarding::brandFont(14.5, 650, 100); }
QFont ToastFonts::footerDetail() { return onboarding::brandFont(12.5, 400, 100); }
QFont ToastFonts::hoverHint() { return onboarding::brandFont(13.5, 650, 100); }
QFont ToastFonts::brandTitle() {
    QFont f = onboarding::brandFont(19, 800, 94);
    // Absolute spacing does not follow the font size, so a new size needs a new value; here it is
    // 2.25 % of 19.
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.4275);
    return f;
}
QFont ToastFonts::brandDetail() { return onboarding::brandFont(13, 400, 100); }
QFont ToastFonts::versionTitle() {
    // The bundled sans (registered with the brand faces), semibold: every digit in it has one
    // width, so two versions of one length take the same room.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(16);
    f.setWeight(QFont::DemiBold);
    return f;
}

// A sharper picture, once there, wins over the thumbnail. Measuring and painting both ask here, so
// the card's size fits the picture it shows.
std::optional<QImage> ToastRootView::picture() const {
    if (sharper_) return sharper_;
    return state_.thumbnail();
}

// Measures what paintFooter draws, so the two must change together: 9 points above and below, 6 on
// either side (the 12), and 22 for the check mark column. A row of 18 without a subtitle gives 36
// and is raised to 40; one subtitle line of 15 makes it 18 + 18 + 2 + 15 = 53.
double ToastRootView::footerHeight(double width) const {
    const QFontMetricsF title(titleFont());
    const double row = std::max(title.height(), state_.showsPaste() ? onboarding::keycapSize(pasteKey).height() * keycapScale : 0.0);
    double h = 9 + row + 9;
    if (!state_.subtitle().empty())
        h += 2 + wrappedHeight(smallFont(), q(state_.subtitle()), width - 12 - (state_.showsPaste() ? 22 : 0), 2);
    return std::max(40.0, h);
}

double ToastRootView::brandCardHeight() const {
    const bool version = state_.mode() == ToastState::Mode::update;
    const QFontMetricsF title(version ? ToastFonts::versionTitle() : ToastFonts::brandTitle());
    double text = title.height();
    // The 180 must match the text width paintBrandCard arrives at. A 260-point card gives it: 260
    // less 32 of padding, the 34-point slot and a gap of 14. A different width here would wrap the
    // detail into another number of lines than is drawn.
    if (!state_.subtitle().empty()) text += 2 + wrappedHeight(ToastFonts::brandDetail(), q(state_.subtitle()), 180, 0);
    // The height of the symbol at the left: the brand mark 34, the ring 16, the disc 32. The
    // taller of symbol and text sets the card, so a lone 19-point title in update mode gives 14 +
    // 34 + 14 = 62.
    double leading = 34;
    if (state_.mode() == ToastState::Mode::processing) leading = 16;
    if (state_.mode() == ToastState::Mode::error) leading = 32;
    return 14 + std::max(leading, text) + 14;
}

QSize ToastRootView::cardSize() const {
    double h = 0;
    switch (state_.mode()) {
    case ToastState::Mode::content: {
        std::optional<QSizeF> pic;
        if (auto image = picture()) pic = QSizeF(image->size());
        const double area = CapturePicture::areaHeight(CapturePicture::displaySize(pic, natural_));
        // The same stack as in paintCaptureCard: 8 points, the picture area, the footer, 8 points.
        h = 8 + area + footerHeight(244) + 8;
        break;
    }
    case ToastState::Mode::confirmation: h = 4 + footerHeight(244) + 4; break;
    default: h = brandCardHeight(); break;
    }
    // Rounded up, so that 151.2 becomes 152 and no part of a row is lost.
    return QSize(cardWidth, static_cast<int>(std::ceil(h)));
}

// The card starts one margin in from the view's corner, which leaves room for the shadow.
// fitWindow relies on that offset when it places the panel.
QRect ToastRootView::cardRect() const { return QRect(QPoint(margin, margin), cardSize()); }

QSize ToastRootView::sizeHint() const { return cardSize() + QSize(2 * margin, 2 * margin); }

QPainterPath ToastRootView::cardShape() const {
    return rounded(QRectF(cardRect()).translated(swipe_.shift(), 0), cardRadius);
}

// Paints the view, margin included, into an image through the same paintAll as on screen.
// glideHome uses it as the snapshot, whose size therefore corresponds to the whole panel and not
// just the card.
QImage ToastRootView::render(const QColor& background) {
    const QSize size = sizeHint();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    QPainter p(&image);
    paintAll(p);
    return image;
}

void ToastRootView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // An opaque panel has no transparent margin to clear; its mask cuts it to the card.
    if (translucent_) {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    paintAll(p);
}

void ToastRootView::paintAll(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF card(cardRect());
    // Pop-in: 94 % about the bottom-right corner and 14 points lower, growing to full size.
    const double progress = reduceMotion_() ? 1.0 : popProgress_;
    // Halfway through, the scale is 0.97 and the card sits 7 points low. With reduced motion
    // progress is 1 from the start, so neither applies.
    const double scale = 0.94 + 0.06 * progress;
    const double drop = 14 * (1 - progress);
    p.save();
    // Applied outside the scaling, so a swipe moves the card by its full distance even during the
    // pop-in.
    p.translate(swipe_.shift() + springShift_, drop);
    // The corner is moved to the origin, scaled there and moved back, which keeps it in place
    // while the rest grows up and to the left.
    p.translate(card.bottomRight());
    p.scale(scale, scale);
    p.translate(-card.bottomRight());
    if (translucent_) {
        // Shadow: black 0.32, blur 18, 8 points down, drawn as soft rings.
        for (int i = 0; i < 9; ++i) {
            const double grow = 18.0 * (i + 1) / 9.0;
            // The rings overlap and add up towards the card. The first reaches 1 point out on each
            // side with alpha 9, the last 9 points out with alpha 1.
            QColor c(0, 0, 0, static_cast<int>(255 * 0.32 / 9.0 * (1.0 - i / 10.0)));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            // The radius grows by as much as the edge moves out, so the rings keep the card's
            // corner shape.
            p.drawPath(rounded(card.translated(0, 8).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2),
                               cardRadius + grow / 2));
        }
    }
    switch (state_.mode()) {
    case ToastState::Mode::content: paintCaptureCard(p, card); break;
    case ToastState::Mode::confirmation: paintConfirmationCard(p, card); break;
    default: paintBrandCard(p, card); break;
    }
    p.restore();
}

void ToastRootView::paintChrome(QPainter& p, const QRectF& card) const {
    QColor fill = cardFill;
    fill.setAlphaF(0.97);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(rounded(card, cardRadius));
    QPen border(QColor(255, 255, 255, static_cast<int>(255 * 0.10)), 0.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    p.setPen(border);
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(card.adjusted(0.25, 0.25, -0.25, -0.25), cardRadius - 0.25));
}

// Works inwards from both ends: the check mark from the left, the key caps and their words from
// the right. The title is shortened to what is left between them.
void ToastRootView::paintFooter(QPainter& p, const QRectF& rect) const {
    const QRectF inner = rect.adjusted(6, 9, -6, -9);
    const QFontMetricsF titleMetrics(titleFont());
    // The same row height as in footerHeight; a taller row here would push the subtitle out of the
    // space measured for it.
    const double rowH =
        std::max(titleMetrics.height(), state_.showsPaste() ? onboarding::keycapSize(pasteKey).height() * keycapScale : 0.0);
    double contentH = rowH;
    double subH = 0;
    if (!state_.subtitle().empty()) {
        subH = wrappedHeight(smallFont(), q(state_.subtitle()), inner.width() - (state_.showsPaste() ? 22 : 0), 2);
        contentH += 2 + subH;
    }
    // Centres the text when the 40-point minimum leaves room to spare: inner height 22 and content
    // 18 start 2 points down. Content that is too tall starts at the top instead of above it.
    const double top = inner.top() + std::max(0.0, (inner.height() - contentH) / 2);
    const QRectF row(inner.left(), top, inner.width(), rowH);
    double x = row.left();
    if (state_.showsPaste()) {
        // The check mark, bold, green, in a 14-point column.
        QPainterPath check;
        const QPointF c(x + 7, row.center().y());
        check.moveTo(c + QPointF(-5, 0));
        check.lineTo(c + QPointF(-1.5, 3.5));
        check.lineTo(c + QPointF(5, -4));
        p.setPen(QPen(QColor::fromRgbF(0.19f, 0.82f, 0.35f), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
        // These 22 points are also the subtitle's indent below, which lines it up with the title.
        x += 14 + 8;
    }
    double right = row.right();
    if (state_.showsPaste()) {
        // Laid out at full size two points apart, then scaled about their common centre.
        const QSizeF ctrl = onboarding::keycapSize(pasteModifier), v = onboarding::keycapSize(pasteKey);
        const double fullW = ctrl.width() + 2 + v.width();
        // Caps 40 and 20 wide make 62 with their gap and 52.08 once scaled, so they start 52.08
        // from the right edge.
        const double capsW = fullW * keycapScale;
        const double cx = right - capsW;
        p.save();
        p.translate(cx + capsW / 2, row.center().y());
        p.scale(keycapScale, keycapScale);
        // This shift comes after the scale, so it is in unscaled units and takes the full width,
        // not capsW.
        p.translate(-fullW / 2, 0);
        onboarding::paintKeycap(p, QRectF(QPointF(0, -ctrl.height() / 2), ctrl), pasteModifier, true);
        onboarding::paintKeycap(p, QRectF(QPointF(ctrl.width() + 2, -v.height() / 2), v), pasteKey, true);
        p.restore();
        const QFont hintFont = smallFont();
        const double hintW = QFontMetricsF(hintFont).horizontalAdvance("Paste with");
        right = cx - 8 - hintW;
        p.setFont(hintFont);
        p.setPen(QColor(255, 255, 255, static_cast<int>(255 * 0.55)));
        // The spare point keeps a measure rounded down from clipping the last letter.
        p.drawText(QRectF(right, row.top(), hintW + 1, row.height()), Qt::AlignVCenter | Qt::AlignLeft, "Paste with");
        right -= 8;
    }
    p.setFont(titleFont());
    p.setPen(Qt::white);
    // If the hint leaves no room, x passes right; the width then stops at zero and does not turn
    // negative.
    const QString title = titleMetrics.elidedText(q(state_.title()), Qt::ElideRight, std::max(0.0, right - x));
    p.drawText(QRectF(x, row.top(), std::max(0.0, right - x), row.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
    if (subH > 0) {
        p.setPen(QColor(255, 255, 255, static_cast<int>(255 * 0.60)));
        const double lead = state_.showsPaste() ? 22 : 0;
        drawWrapped(p, smallFont(), q(state_.subtitle()),
                    QRectF(inner.left() + lead, row.bottom() + 2, inner.width() - lead, subH), 2);
    }
}

// Paints from back to front: card, picture, hover veil with its hint, flash, then the outline and
// the footer. The size comes from the same calls as in cardSize, so the parts fill the card
// exactly.
void ToastRootView::paintCaptureCard(QPainter& p, const QRectF& card) const {
    paintChrome(p, card);
    std::optional<QImage> pic = picture();
    std::optional<QSizeF> picSize;
    if (pic) picSize = QSizeF(pic->size());
    const QSizeF display = CapturePicture::displaySize(picSize, natural_);
    const double areaH = CapturePicture::areaHeight(display);
    const QRectF area(card.left() + 8, card.top() + 8, 244, areaH);
    const QPainterPath clip = rounded(area, 13);
    p.save();
    // Holds the picture, the veil and the flash inside the rounded area until the matching
    // restore.
    p.setClipPath(clip);
    p.fillRect(area, QColor(255, 255, 255, static_cast<int>(255 * (pic ? 0.05 : 0.06))));
    if (pic && !pic->isNull()) {
        // A picture shown taller than the area keeps its width and loses its lower end. With
        // display 244 by 300 and an area 180 high, a 488 by 600 image is scaled by 0.5, the larger
        // of 0.5 and 0.3, and the bottom 120 points are cut.
        const QSizeF frame(display.width(), std::min(areaH, display.height()));
        const QRectF frameRect(area.center().x() - frame.width() / 2, area.center().y() - frame.height() / 2,
                               frame.width(), frame.height());
        // Scaled to fill the frame, top-aligned, cut to it.
        const double s = std::max(frame.width() / pic->width(), frame.height() / pic->height());
        const QSizeF drawn(pic->width() * s, pic->height() * s);
        p.save();
        // Intersecting keeps the rounded corners; replacing the clip would let the picture paint
        // over them.
        p.setClipRect(frameRect, Qt::IntersectClip);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(frameRect.center().x() - drawn.width() / 2, frameRect.top(), drawn.width(), drawn.height()),
                    *pic);
        p.restore();
    }
    if (hovered_ && state_.hoverHint()) {
        p.fillRect(area, QColor(0, 0, 0, static_cast<int>(255 * 0.38)));
        const QFont hintFont = ToastFonts::hoverHint();
        const QString hint = q(*state_.hoverHint());
        const double textW = QFontMetricsF(hintFont).horizontalAdvance(hint);
        // Padding 13, symbol 14, gap 6, the text and padding 13 again: text 80 wide makes a pill
        // of 126.
        const double pillW = 13 + 14 + 6 + textW + 13;
        const QRectF pill(area.center().x() - pillW / 2, area.center().y() - 16, pillW, 32);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(pill, 16, 16);
        const QRectF symbol(pill.left() + 13, pill.center().y() - 7, 14, 14);
        p.setBrush(BrandColor::ink());
        // A play triangle marks a recording, the pencil a still picture.
        if (state_.isRecording()) {
            QPolygonF play;
            play << symbol.topLeft() + QPointF(2, 1) << symbol.bottomLeft() + QPointF(2, -1)
                 << QPointF(symbol.right() - 1, symbol.center().y());
            p.drawPolygon(play);
        } else {
            // Pencil tip: a slanted body ending in a point.
            QPolygonF pencil;
            pencil << QPointF(symbol.left() + 1, symbol.bottom() - 1) << QPointF(symbol.left() + 3, symbol.bottom() - 6)
                   << QPointF(symbol.right() - 3, symbol.top() + 1) << QPointF(symbol.right(), symbol.top() + 4)
                   << QPointF(symbol.left() + 6, symbol.bottom() - 3);
            p.drawPolygon(pencil);
        }
        p.setFont(hintFont);
        p.setPen(BrandColor::ink());
        p.drawText(QRectF(symbol.right() + 6, pill.top(), textW + 1, pill.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   hint);
    }
    // Comes last inside the clip, so it whitens the hover hint as well. flash_ is a share of full
    // white: 0.5 gives alpha 127.
    if (flash_ > 0) p.fillRect(area, QColor(255, 255, 255, static_cast<int>(255 * flash_)));
    p.restore();
    // Drawn after the clip is lifted, which would otherwise trim the outline's soft edge.
    p.setPen(QPen(QColor(255, 255, 255, static_cast<int>(255 * 0.12)), 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(area.adjusted(0.25, 0.25, -0.25, -0.25), 12.75));
    paintFooter(p, QRectF(card.left() + 8, area.bottom(), 244, footerHeight(244)));
}

void ToastRootView::paintConfirmationCard(QPainter& p, const QRectF& card) const {
    paintChrome(p, card);
    // The 4 points above, and the 4 left below, are those cardSize adds around the footer.
    paintFooter(p, QRectF(card.left() + 8, card.top() + 4, 244, footerHeight(244)));
}

void ToastRootView::paintBrandCard(QPainter& p, const QRectF& card) const {
    paintChrome(p, card);
    const QRectF inner = card.adjusted(16, 14, -16, -14);
    const ToastState::Mode mode = state_.mode();
    // The slot is 34 wide in all modes, so the text starts at the same x when a card changes from
    // processing to error. Smaller symbols are centred in it.
    const QRectF slot(inner.left(), inner.top(), 34, inner.height());
    if (mode == ToastState::Mode::update) {
        // The brand mark, 34 points high, its width following its proportion.
        onboarding::paintBrandMark(p, QRectF(slot.left(), slot.center().y() - 17, 34, 34));
    } else if (mode == ToastState::Mode::processing) {
        const QRectF ring(slot.center().x() - 8, slot.center().y() - 8, 16, 16);
        p.setPen(QPen(QColor(255, 255, 255, 60), 2));
        p.drawEllipse(ring);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counter-clockwise. The minus sign makes a
        // growing spinner_ turn clockwise: 90 starts at -1440, and the arc spans 100 degrees.
        p.drawArc(ring, static_cast<int>(-spinner_ * 16), 100 * 16);
    } else {
        const QRectF disc(slot.center().x() - 16, slot.center().y() - 16, 32, 32);
        p.setPen(Qt::NoPen);
        p.setBrush(BrandColor::red());
        p.drawEllipse(disc);
        p.setBrush(Qt::white);
        // The bar and the dot below it form an exclamation mark. In the 32-point disc the bar runs
        // from 7 to 19 and the dot from 21.4 to 25.6.
        p.drawRoundedRect(QRectF(disc.center().x() - 1.75, disc.top() + 7, 3.5, 12), 1.75, 1.75);
        p.drawEllipse(QPointF(disc.center().x(), disc.bottom() - 8.5), 2.1, 2.1);
    }
    const double textX = slot.right() + 14;
    const double textW = inner.right() - textX;
    const bool version = mode == ToastState::Mode::update;
    const QFont title = version ? ToastFonts::versionTitle() : ToastFonts::brandTitle();
    const QFontMetricsF tm(title);
    double textH = tm.height();
    double detailH = 0;
    if (!state_.subtitle().empty()) {
        // Limit 0 shows the whole detail, however many lines it takes, as brandCardHeight assumed
        // when it sized the card.
        detailH = wrappedHeight(ToastFonts::brandDetail(), q(state_.subtitle()), textW, 0);
        textH += 2 + detailH;
    }
    // Title and detail are centred as one block, which keeps them level with the symbol when it is
    // the taller of the two.
    const double top = inner.center().y() - textH / 2;
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(textX, top, textW, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(q(state_.title()), Qt::ElideRight, textW));
    if (detailH > 0) {
        p.setPen(QColor(255, 255, 255, static_cast<int>(255 * 0.62)));
        drawWrapped(p, ToastFonts::brandDetail(), q(state_.subtitle()), QRectF(textX, top + tm.height() + 2, textW, detailH),
                    0);
    }
}

} // namespace quillora::shell
