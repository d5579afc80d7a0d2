#include "quillora/library/gallery/CaptureBar.h"

#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/library/gallery/GalleryMotion.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace quillora::library {

namespace {

QFont keycapFont() {
    QFont f(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(10);
    f.setWeight(QFont::Medium);
    return f;
}

QFont textFont(double pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    f.setWeight(weight);
    return f;
}

} // namespace

// ---------------------------------------------------------------- keycap

QSizeF Keycap::size(const QString& key) {
    const double text = QFontMetricsF(keycapFont()).horizontalAdvance(key);
    const double extra = key.size() >= 2 ? 6 : 0;
    return {std::max(17.0, text + 6) + extra, 16};
}

void Keycap::draw(QPainter& p, const QPointF& topLeft, const QString& key) {
    const QRectF face(topLeft, size(key));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 153)); // hard shadow, 1.5 down
    p.drawRoundedRect(face.translated(0, 1.5), 4, 4);
    p.setBrush(QColor::fromRgbF(0.137f, 0.137f, 0.153f));
    p.drawRoundedRect(face, 4, 4);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 26), 1));
    p.drawRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
    p.setFont(keycapFont());
    p.setPen(Qt::white);
    p.drawText(face, Qt::AlignCenter, key);
    p.restore();
}

double Keycap::rowWidth(const QStringList& keys, double spacing) {
    double w = 0;
    for (const QString& k : keys) w += size(k).width();
    return w + spacing * std::max<qsizetype>(0, keys.size() - 1);
}

void Keycap::drawRow(QPainter& p, QPointF topLeft, const QStringList& keys, double spacing) {
    for (const QString& k : keys) {
        draw(p, topLeft, k);
        topLeft.rx() += size(k).width() + spacing;
    }
}

// ---------------------------------------------------------------- hint bubble

CaptureBarHint::CaptureBarHint(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    fade_ = new AnimatedValue(0, this);
    fade_->onChange = [this] {
        setVisible(fade_->value() > 0);
        update();
    };
    hide();
}

void CaptureBarHint::setButton(const std::optional<QStringList>& keys, const QString& hint) {
    keys_ = keys;
    hint_ = hint;
    resize(sizeHint());
    update();
}

double CaptureBarHint::opacity() const { return fade_->value(); }

QSize CaptureBarHint::sizeHint() const {
    const double text = QFontMetricsF(textFont(11.5, QFont::Medium)).horizontalAdvance(hint_);
    const double keys = keys_ ? Keycap::rowWidth(*keys_, 2) + 8 : 0;
    const double leading = keys_ ? 5 : 10;
    return QSize(static_cast<int>(std::ceil(leading + keys + text + 10)) + 16, 26 + 16); // + room for the shadow
}

void CaptureBarHint::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(fade_->value());
    const QRectF bubble = QRectF(rect()).adjusted(8, 5, -8, -11);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 102));
    p.drawRoundedRect(bubble.translated(0, 3), 9, 9);
    p.setBrush(QColor(44, 44, 48, 245));
    p.drawRoundedRect(bubble, 9, 9);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 26), 0.5));
    p.drawRoundedRect(bubble.adjusted(0.25, 0.25, -0.25, -0.25), 9, 9);
    double x = bubble.left() + (keys_ ? 5 : 10);
    if (keys_) {
        Keycap::drawRow(p, QPointF(x, bubble.center().y() - 8), *keys_, 2);
        x += Keycap::rowWidth(*keys_, 2) + 8;
    }
    p.setFont(textFont(11.5, QFont::Medium));
    p.setPen(QColor(255, 255, 255, 199));
    p.drawText(QRectF(x, bubble.top(), bubble.right() - x, bubble.height()), Qt::AlignVCenter | Qt::AlignLeft, hint_);
}

// ---------------------------------------------------------------- capture bar

CaptureBar::CaptureBar(QList<Button> buttons, QWidget* parent) : QWidget(parent), buttons_(std::move(buttons)) {
    setFixedHeight(barHeight);
    setMouseTracking(true);
    for (qsizetype i = 0; i < buttons_.size(); ++i) {
        auto* lift = new AnimatedValue(0, this);
        lift->onChange = [this] { update(); };
        lift_.append(lift);
    }
    hint_ = new CaptureBarHint(parent ? parent : this);
}

void CaptureBar::setKeys(int index, std::optional<QStringList> keys) {
    if (index < 0 || index >= buttons_.size()) return;
    buttons_[index].keys = std::move(keys);
    refreshHint();
}

void CaptureBar::setShowsKeys(bool showsKeys) {
    showsKeys_ = showsKeys;
    refreshHint();
}

bool CaptureBar::hasHintBubble() const { return showsKeys_ && shown_ && *shown_ >= 0 && *shown_ < buttons_.size(); }

QRectF CaptureBar::buttonRect(int index) const {
    const double w = (width() - 12.0) / std::max<qsizetype>(1, buttons_.size());
    return QRectF(6 + index * w, 8, w, height() - 18);
}

QRectF CaptureBar::glyphRect(int index) const {
    const QRectF r = buttonRect(index);
    return QRectF(r.center().x() - 11, r.top() + 2, 22, 22);
}

std::optional<int> CaptureBar::indexAt(const QPointF& point) const {
    for (int i = 0; i < buttons_.size(); ++i)
        if (buttonRect(i).contains(point)) return i;
    return std::nullopt;
}

void CaptureBar::itemHovered(int index, bool hovered) {
    if (index < 0 || index >= buttons_.size()) return;
    // The glyph's lift: a quick spring in, a slower settle out.
    lift_[index]->moveTo(hovered ? 1 : 0, hovered ? 380 : 500, hovered ? QEasingCurve::OutBack : QEasingCurve::OutCubic);
    const bool wasHovering = hovered_.has_value();
    if (hovered) hovered_ = index;
    else if (hovered_ == index) hovered_.reset(); // another item may already have taken the pointer
    if (hovered_) shown_ = hovered_;
    if (wasHovering != hovered_.has_value() || hovered) refreshHint();
}

void CaptureBar::refreshHint() {
    if (!hasHintBubble()) {
        hint_->fade()->jumpTo(0);
        return;
    }
    const Button& b = buttons_[*shown_];
    hint_->setButton(b.keys, b.hint);
    placeHint();
    hint_->raise();
    // Fades in and out over 0.18 s; leaving keeps the last text while it fades.
    hint_->fade()->moveTo(hovered_ ? 1 : 0, 180, QEasingCurve::OutQuad);
}

void CaptureBar::placeHint() {
    if (!hint_->parentWidget()) return;
    const QPoint barTop = hint_->parentWidget() == this ? QPoint(0, 0) : geometry().topLeft();
    const QSize s = hint_->sizeHint();
    hint_->setGeometry(barTop.x() + (width() - s.width()) / 2, barTop.y() - 30 - (s.height() - 26) / 2 + 3, s.width(),
                       s.height());
}

void CaptureBar::moveEvent(QMoveEvent*) { placeHint(); }
void CaptureBar::resizeEvent(QResizeEvent*) { placeHint(); }

void CaptureBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 50));
    const QFont label = textFont(11, QFont::DemiBold);
    for (int i = 0; i < buttons_.size(); ++i) {
        const QRectF r = buttonRect(i);
        const double lift = lift_[i]->value();
        p.save();
        if (pressed_ == i) {
            // Pressed: dimmed, and shrunk unless motion is reduced.
            p.setOpacity(0.75);
            if (!GalleryMotion::reduceMotion()) {
                p.translate(r.center());
                p.scale(0.94, 0.94);
                p.translate(-r.center());
            }
        }
        // The glyph's own hover look (grow, drop, tilt) follows the lift; with reduce motion it
        // keeps its resting look and only brightens.
        const QRectF glyph = glyphRect(i);
        QColor ink(255, 255, 255, static_cast<int>(255 * std::clamp(0.8 + 0.2 * lift, 0.0, 1.0)));
        CaptureGlyph::draw(p, CaptureGlyph::Kind(buttons_[i].glyph), glyph, ink,
                           GalleryMotion::reduceMotion() ? 0.0 : lift, 1.5);
        p.setFont(label);
        p.setPen(QColor(255, 255, 255, static_cast<int>(255 * (0.6 + 0.35 * lift))));
        p.drawText(QRectF(r.left(), r.top() + 28, r.width(), 17), Qt::AlignHCenter | Qt::AlignTop, buttons_[i].label);
        p.restore();
    }
}

void CaptureBar::mouseMoveEvent(QMouseEvent* event) {
    const std::optional<int> now = indexAt(event->position());
    if (now == hovered_) return;
    // Enter reports before leave, as when the pointer moves straight between items.
    const std::optional<int> before = hovered_;
    if (now) itemHovered(*now, true);
    if (before) itemHovered(*before, false);
    setToolTip({});
}

void CaptureBar::leaveEvent(QEvent*) {
    if (hovered_) itemHovered(*hovered_, false);
}

void CaptureBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = indexAt(event->position());
    update();
}

void CaptureBar::mouseReleaseEvent(QMouseEvent* event) {
    const std::optional<int> pressed = pressed_;
    pressed_.reset();
    update();
    if (event->button() != Qt::LeftButton || !pressed || indexAt(event->position()) != pressed) return;
    if (buttons_[*pressed].action) buttons_[*pressed].action();
}

// ---------------------------------------------------------------- preview action button

PreviewActionButton::PreviewActionButton(int icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), label_(label) {
    setText(label);
    setAccessibleName(label);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action) action();
    });
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    hover_ = new AnimatedValue(0, this);
    hover_->onChange = [this] { update(); };
}

double PreviewActionButton::hoverAmount() const { return hover_->value(); }

QSize PreviewActionButton::sizeHint() const {
    QFont f = textFont(13, QFont::Medium);
    return {int(std::ceil(QFontMetricsF(f).horizontalAdvance(label_))) + 13 + 10 + 24, 34 + 10};
}

void PreviewActionButton::setHovered(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    hover_->moveTo(hovered ? 1 : 0, 120, QEasingCurve::InOutQuad);
    // Only a button with a shortcut writes the shared hint: passing over one without leaves the
    // last value as it was.
    if (shortcut_ && onHoveredShortcut) onHoveredShortcut(hovered ? shortcut_ : std::nullopt);
}

void PreviewActionButton::enterEvent(QEnterEvent*) { setHovered(true); }
void PreviewActionButton::leaveEvent(QEvent*) { setHovered(false); }


void PreviewActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double h = hover_->value();
    // The capsule, 34 points high with 5 of margin above and below.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 5.5, -0.5, -5.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, int(std::lround(255 * (0.05 + 0.05 * h)))));
    p.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    const QColor content(255, 255, 255, int(std::lround(255 * (0.85 + 0.15 * h))));
    const QFont f = textFont(13, QFont::Medium);
    const double textWidth = QFontMetricsF(f).horizontalAdvance(label_);
    const double total = 13 + 10 + textWidth;
    const double x = capsule.center().x() - total / 2;
    GalleryIcon::draw(p, static_cast<GalleryIcon::Kind>(icon_), QRectF(x, capsule.center().y() - 6.5, 13, 13), content);
    p.setFont(f);
    p.setPen(content);
    p.drawText(QRectF(x + 23, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
}

// ---------------------------------------------------------------- empty state

namespace {
GalleryEmptyState::BrandLook& installedBrandLook() {
    static GalleryEmptyState::BrandLook look;
    return look;
}

// The empty state's type: the brand's at a size, weight and width, else the interface font.
QFont emptyStateFont(double size, double weight) {
    const auto& look = GalleryEmptyState::brandLook();
    if (look.font) return look.font(size, weight, 100);
    return textFont(size, weight >= 700 ? QFont::Bold : QFont::Normal);
}

QSizeF emptyStateKeycapSize(const QString& key) {
    const auto& look = GalleryEmptyState::brandLook();
    return look.keycapSize && look.paintKeycap ? look.keycapSize(key) : Keycap::size(key);
}

double emptyStateKeysWidth(const QStringList& keys, double spacing) {
    double w = 0;
    for (const QString& k : keys) w += emptyStateKeycapSize(k).width();
    return w + spacing * std::max<qsizetype>(0, keys.size() - 1);
}

// The caps in a row from `topLeft`, on the panel's dark glass.
void drawEmptyStateKeys(QPainter& p, QPointF topLeft, const QStringList& keys, double spacing) {
    const auto& look = GalleryEmptyState::brandLook();
    if (!(look.keycapSize && look.paintKeycap)) return Keycap::drawRow(p, topLeft, keys, spacing);
    for (const QString& k : keys) {
        const QSizeF cap = look.keycapSize(k);
        look.paintKeycap(p, QRectF(topLeft, cap), k, true);
        topLeft.rx() += cap.width() + spacing;
    }
}
} // namespace

void GalleryEmptyState::setBrandLook(BrandLook look) { installedBrandLook() = std::move(look); }

const GalleryEmptyState::BrandLook& GalleryEmptyState::brandLook() { return installedBrandLook(); }

double GalleryEmptyState::keyRowHeight() const {
    // The words' line, or a key cap with its hard shadow when that is taller.
    const double words = QFontMetricsF(emptyStateFont(14, 400)).height();
    return std::max({20.0, words, emptyStateKeycapSize(QStringLiteral("2")).height() + 2});
}

GalleryEmptyState::GalleryEmptyState(QWidget* parent) : QWidget(parent) {
    fade_ = new AnimatedValue(0, this);
    fade_->onChange = [this] { update(); };
}

void GalleryEmptyState::setContent(std::optional<QStringList> captureKeys, std::optional<QString> laserGlyph,
                                   bool offersPairing) {
    captureKeys_ = std::move(captureKeys);
    laserGlyph_ = std::move(laserGlyph);
    offersPairing_ = offersPairing;
    update();
}

double GalleryEmptyState::opacity() const { return fade_->value(); }

void GalleryEmptyState::showEvent(QShowEvent*) { fade_->moveTo(1, 700, QEasingCurve::OutQuad); }

void GalleryEmptyState::hideEvent(QHideEvent*) { fade_->jumpTo(0); } // fades in again each time it returns

double GalleryEmptyState::blockHeight() const {
    double h = 52 + 40 + 44;
    if (laserGlyph_) h += 14 + keyRowHeight();
    if (offersPairing_) h += 34 + 44;
    return h;
}

double GalleryEmptyState::blockTop() const { return (height() - blockHeight()) / 2; }

QRectF GalleryEmptyState::setShortcutLinkRect() const {
    if (captureKeys_) return {};
    const double w = QFontMetricsF(emptyStateFont(14, 400)).horizontalAdvance(setShortcutText()) + 16;
    return QRectF((width() - w) / 2, blockTop() + 52 + 40, w, 44);
}

QRectF GalleryEmptyState::pairLinkRect() const {
    if (!offersPairing_) return {};
    const double w = QFontMetricsF(emptyStateFont(13, 400)).horizontalAdvance(pairText()) + 16;
    double y = blockTop() + 52 + 40 + 44 + (laserGlyph_ ? 14 + keyRowHeight() : 0) + 34;
    return QRectF((width() - w) / 2, y, w, 44);
}

void GalleryEmptyState::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(fade_->value());
    double y = blockTop();
    // The product mark: the brand kit's, 52 points high.
    const QRectF markBox(width() / 2.0 - 26, y, 52, 52);
    if (const auto& look = brandLook(); look.paintMark)
        look.paintMark(p, markBox);
    else
        GalleryIcon::draw(p, GalleryIcon::Kind::statusBar, markBox, QColor(255, 255, 255, 220));
    y += 52 + 40;
    const double rowHeight = keyRowHeight();
    const auto keyRow = [&](const QString& before, const QStringList& keys, const QString& after, double top) {
        const QFont f = emptyStateFont(14, 400);
        const QFontMetricsF m(f);
        const double w = m.horizontalAdvance(before) + 8 + emptyStateKeysWidth(keys, 3) + 8 + m.horizontalAdvance(after);
        double x = (width() - w) / 2;
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 140));
        p.drawText(QRectF(x, top, m.horizontalAdvance(before) + 1, rowHeight), Qt::AlignVCenter, before);
        x += m.horizontalAdvance(before) + 8;
        // The caps sit in the row's middle, their shadow below them.
        const double capHeight = emptyStateKeycapSize(keys.value(0)).height();
        drawEmptyStateKeys(p, QPointF(x, top + (rowHeight - capHeight - 2) / 2), keys, 3);
        x += emptyStateKeysWidth(keys, 3) + 8;
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 140));
        p.drawText(QRectF(x, top, m.horizontalAdvance(after) + 1, rowHeight), Qt::AlignVCenter, after);
    };
    if (captureKeys_) {
        keyRow(QStringLiteral("Press"), *captureKeys_, QStringLiteral("to take a screenshot"), y + (44 - rowHeight) / 2);
    } else {
        QFont f = emptyStateFont(14, 400);
        f.setUnderline(true);
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 230));
        p.drawText(setShortcutLinkRect(), Qt::AlignCenter, setShortcutText());
    }
    y += 44;
    if (laserGlyph_) {
        keyRow(QStringLiteral("Hold"), {*laserGlyph_}, QStringLiteral("to draw a laser pointer"), y + 14);
        y += 14 + rowHeight;
    }
    if (offersPairing_) {
        QFont f = emptyStateFont(13, 400);
        f.setUnderline(true);
        p.setFont(f);
        p.setPen(QColor(255, 255, 255, 140));
        p.drawText(pairLinkRect(), Qt::AlignCenter, pairText());
    }
}

void GalleryEmptyState::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (setShortcutLinkRect().contains(event->position())) {
        if (onSetShortcut) onSetShortcut();
    } else if (pairLinkRect().contains(event->position())) {
        if (onPair) onPair();
    }
}

} // namespace quillora::library
