#include "quillora/settings/SettingsRowKit.h"
#include "quillora/library/gallery/CaptureGlyph.h"

#include <QWheelEvent>

#include <QAccessible>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <array>
#include <algorithm>
#include <cmath>

namespace quillora::settings {

namespace style {
QColor primary(double opacity) { return QColor(255, 255, 255, int(std::lround(255 * opacity))); }
QColor secondary() { return QColor(255, 255, 255, 160); }
QColor tertiary() { return QColor(255, 255, 255, 95); }
QColor accent() { return QColor(96, 156, 255); }
QColor separator() { return QColor(255, 255, 255, 38); }
QColor red() { return QColor(255, 95, 87); }
QColor green() { return QColor(52, 199, 89); }

QFont font(double pointSize, int weight) {
    QFont f;
    f.setPixelSize(int(std::lround(pointSize)));
    f.setWeight(QFont::Weight(weight));
    return f;
}

// A palette colour rather than a style sheet: a sheet per label makes every row slow to show.
// Set for every colour group, so a disabled row's text keeps its colour (the row fades as a whole).
// The role is fixed too: inside a row button a label would otherwise draw in the button's text
// colour.
static void applyColour(QLabel* l, QColor colour) {
    QPalette palette;
    palette.setColor(QPalette::WindowText, colour);
    l->setPalette(palette);
    l->setForegroundRole(QPalette::WindowText);
}

QLabel* text(const QString& value, double pointSize, QColor colour, QWidget* parent, int weight) {
    auto* l = new QLabel(value, parent);
    l->setFont(font(pointSize, weight));
    applyColour(l, colour);
    l->setTextFormat(Qt::PlainText);
    return l;
}

namespace {
// A wrapping label that remembers its height for the last few widths: the layouts ask the same
// question many times while a page is laid out, and each answer lays the text out afresh.
class Paragraph final : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override {
        const QString current = text();
        for (const auto& entry : cache_)
            if (entry.width == width && entry.text == current) return entry.height;
        const int height = QLabel::heightForWidth(width);
        cache_[next_] = {width, current, height};
        next_ = (next_ + 1) % cache_.size();
        return height;
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::ContentsRectChange ||
            event->type() == QEvent::StyleChange)
            cache_ = {};
        QLabel::changeEvent(event);
    }

private:
    struct Entry {
        int width = -1;
        QString text;
        int height = 0;
    };
    mutable std::array<Entry, 4> cache_;
    mutable std::size_t next_ = 0;
};
} // namespace

QLabel* paragraph(const QString& value, double pointSize, QColor colour, QWidget* parent) {
    auto* l = new Paragraph(value, parent);
    l->setFont(font(pointSize));
    applyColour(l, colour);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    return l;
}

namespace {
// Line drawings of the few symbols the panel uses, on a 20 x 20 grid scaled to the point size and
// centred in `box`.
void paintSymbol(QPainter& p, const QString& name, double size, QColor c, QRectF box) {
    if (name == u"scrolling") {
        // The gallery's own scrolling-capture picture, 1.4 lines, scaled by size/18 about the
        // box's centre (14/18 for the rows' 14-point symbols).
        const double side = library::ScrollingCaptureIcon::boxSize * size / 18.0;
        library::ScrollingCaptureIcon::draw(p, QRectF(box.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), c, 1.4);
        return;
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 20.0;
    p.translate(box.center().x() - 10 * s, box.center().y() - 10 * s);
    p.scale(s, s);
    QPen pen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QString& n = name;
    if (n == u"chevron.right") {
        p.drawPolyline(QPolygonF({{7, 3}, {14, 10}, {7, 17}}));
    } else if (n == u"chevron.left") {
        p.drawPolyline(QPolygonF({{13, 3}, {6, 10}, {13, 17}}));
    } else if (n == u"checkmark") {
        p.drawPolyline(QPolygonF({{3, 11}, {8, 16}, {17, 4}}));
    } else if (n == u"arrow.up.right") {
        p.drawLine(QPointF(5, 15), QPointF(15, 5));
        p.drawPolyline(QPolygonF({{7, 5}, {15, 5}, {15, 13}}));
    } else if (n == u"arrow.uturn.backward.circle.fill") {
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(1, 1, 18, 18));
        p.setPen(QPen(QColor(30, 30, 34), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(7, 8);
        path.lineTo(12, 8);
        path.arcTo(QRectF(9, 8, 6, 6), 90, -180);
        path.lineTo(8, 14);
        p.drawPath(path);
        p.drawPolyline(QPolygonF({{9, 5.5}, {6.5, 8}, {9, 10.5}}));
    } else if (n == u"info.circle") {
        p.drawEllipse(QRectF(2, 2, 16, 16));
        p.drawLine(QPointF(10, 9), QPointF(10, 14));
        p.drawPoint(QPointF(10, 6));
    } else if (n == u"trash") {
        p.drawLine(QPointF(3, 5), QPointF(17, 5));
        p.drawRect(QRectF(5, 5, 10, 12));
        p.drawLine(QPointF(8, 3), QPointF(12, 3));
    } else if (n == u"power") {
        p.drawArc(QRectF(3, 4, 14, 14), 120 * 16, 300 * 16);
        p.drawLine(QPointF(10, 2), QPointF(10, 10));
    } else if (n == u"ipad" || n == u"ipad.landscape") {
        if (n == u"ipad") p.drawRoundedRect(QRectF(4, 2, 12, 16), 2, 2);
        else p.drawRoundedRect(QRectF(2, 4, 16, 12), 2, 2);
    } else if (n == u"display") {
        p.drawRoundedRect(QRectF(2, 3, 16, 11), 1.5, 1.5);
        p.drawLine(QPointF(7, 17), QPointF(13, 17));
    } else if (n == u"rectangle.dashed") {
        p.setPen(QPen(c, 1.6, Qt::DashLine));
        p.drawRect(QRectF(2, 4, 16, 12));
    } else if (n == u"mic") {
        p.drawRoundedRect(QRectF(7, 2, 6, 10), 3, 3);
        p.drawArc(QRectF(4, 6, 12, 9), 180 * 16, 180 * 16);
        p.drawLine(QPointF(10, 15), QPointF(10, 18));
    } else if (n == u"network") {
        p.drawEllipse(QRectF(2, 2, 16, 16));
        p.drawEllipse(QRectF(6.5, 2, 7, 16));
        p.drawLine(QPointF(2, 10), QPointF(18, 10));
    } else {
        // A neutral mark for the rest: a circle with the symbol's first letter.
        p.drawEllipse(QRectF(2, 2, 16, 16));
        QFont f = style::font(10, 600);
        p.setFont(f);
        p.drawText(QRectF(2, 2, 16, 16), Qt::AlignCenter, n.left(1).toUpper());
    }
    p.restore();
}

class Symbol final : public QWidget {
public:
    Symbol(QString name, double size, QColor colour, QWidget* parent) : QWidget(parent), name_(std::move(name)), size_(size), colour_(colour) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor c = colour_;
        if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.6);
        paintSymbol(p, name_, size_, c, QRectF(rect()));
    }

private:
    QString name_;
    double size_;
    QColor colour_;
};

// A row's symbol and title drawn by one widget: the switch rows are the most common rows, and one
// widget instead of a holder, a symbol and a label each makes them quicker to show.
class RowTitle final : public QWidget {
public:
    RowTitle(QString symbolName, QString title, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbolName)), title_(std::move(title)) {
        setFont(style::font(13));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {20 + 10 + metrics.horizontalAdvance(title_), std::max(17, metrics.height())};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor symbolColour = style::secondary();
        if (!isEnabled()) symbolColour.setAlphaF(symbolColour.alphaF() * 0.6);
        paintSymbol(p, symbol_, 14, symbolColour, QRectF(0, (height() - 17) / 2.0, 20, 17));
        p.setPen(style::primary());
        p.setFont(font());
        p.drawText(QRect(30, 0, width() - 30, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
    }

private:
    QString symbol_, title_;
};
} // namespace

QWidget* symbol(const QString& name, double pointSize, QColor colour, int boxWidth, int boxHeight, QWidget* parent) {
    auto* s = new Symbol(name, pointSize, colour, parent);
    s->setFixedSize(boxWidth, std::max(boxHeight, int(std::ceil(pointSize))));
    s->setObjectName(name);
    return s;
}
QPalette panelPalette(QPalette palette) {
    const QColor glass(28, 28, 32);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, glass);
        palette.setColor(group, QPalette::Base, QColor(40, 40, 46));
        palette.setColor(group, QPalette::AlternateBase, QColor(46, 46, 52));
        palette.setColor(group, QPalette::Button, QColor(58, 58, 64));
        palette.setColor(group, QPalette::Light, QColor(80, 80, 88));
        palette.setColor(group, QPalette::Midlight, QColor(66, 66, 74));
        palette.setColor(group, QPalette::Mid, QColor(50, 50, 56));
        palette.setColor(group, QPalette::Dark, QColor(20, 20, 24));
        palette.setColor(group, QPalette::Shadow, Qt::black);
        const QColor text = disabled ? QColor(255, 255, 255, 90) : QColor(Qt::white);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::PlaceholderText, QColor(255, 255, 255, disabled ? 70 : 160));
        palette.setColor(group, QPalette::Highlight, style::accent());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, style::accent());
        palette.setColor(group, QPalette::ToolTipBase, QColor(40, 40, 46));
        palette.setColor(group, QPalette::ToolTipText, Qt::white);
    }
    return palette;
}

} // namespace style

// ---------------------------------------------------------------- row button

SettingsRowButton::SettingsRowButton(QWidget* parent) : QAbstractButton(parent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(0);
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
}

QSize SettingsRowButton::sizeHint() const {
    QSize s = content_->sizeHint();
    return {s.width(), std::max(44, s.height())};
}
QSize SettingsRowButton::minimumSizeHint() const {
    QSize s = content_->minimumSize();
    return {s.width(), std::max(44, s.height())};
}

double SettingsRowButton::fillOpacity() const {
    if (!isEnabled()) return 0;
    if (isDown()) return 0.07;
    if (hovered_) return 0.04;
    return 0;
}

void SettingsRowButton::paintEvent(QPaintEvent*) {
    const double fill = fillOpacity();
    if (fill <= 0) return;
    QPainter p(this);
    p.fillRect(rect(), style::primary(fill));
}

void SettingsRowButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}
void SettingsRowButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}
void SettingsRowButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) {
        // The label fades to 40 % while the row is disabled.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
        if (!isEnabled()) {
            if (!effect) setGraphicsEffect(effect = new QGraphicsOpacityEffect(this));
            effect->setOpacity(0.4);
        } else if (effect) {
            setGraphicsEffect(nullptr);
        }
    }
    QAbstractButton::changeEvent(e);
}

// ---------------------------------------------------------------- plain button

PlainButton::PlainButton(const QString& title, Look look, QWidget* parent) : QPushButton(title, parent), look_(look) {
    setAttribute(Qt::WA_Hover);
    setFlat(true);
}

QSize PlainButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * look_.paddingX, metrics.height() + 2 * look_.paddingY};
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor fill = isEnabled() && underMouse() ? look_.hoverFill : look_.fill;
    if (fill.alpha() > 0) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), look_.radius, look_.radius);
    }
    p.setPen(isEnabled() ? look_.text : look_.disabledText);
    p.setFont(font());
    p.drawText(rect().adjusted(look_.paddingX, 0, -look_.paddingX, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---------------------------------------------------------------- switch

SwitchMark::SwitchMark(QWidget* parent) : QWidget(parent) {
    setFixedSize(32, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents); // the row takes the click
}

void SwitchMark::setOn(bool on) {
    if (on_ == on) return;
    on_ = on;
    update();
}

void SwitchMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0.5, 0.5, width() - 1, height() - 1);
    p.setPen(Qt::NoPen);
    p.setBrush(on_ ? QColor(38, 102, 224) : QColor(255, 255, 255, 50));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    const double x = on_ ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

SettingsSwitchRow::SettingsSwitchRow(QWidget* label, bool isOn, QWidget* parent) : SettingsRowButton(parent), on_(isOn) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->setContentsMargins(0, 0, 0, 0);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setParent(this);
    row->addWidget(label, 1);
    row->addSpacing(8);
    mark_ = new SwitchMark(this);
    mark_->setOn(on_);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    content()->addLayout(row);
    setCheckable(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        on_ = !on_;
        mark_->setOn(on_);
        if (onToggled) onToggled(on_);
    });
}

void SettingsSwitchRow::setOn(bool on) {
    on_ = on;
    mark_->setOn(on);
}

AutoInstallRow::AutoInstallRow(bool isOn, QWidget* parent)
    : SettingsSwitchRow(new QWidget, isOn, parent) {
    auto* label = findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    auto* column = new QVBoxLayout(label);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(style::text(QStringLiteral("Install updates automatically"), 13, style::primary(), label));
    subtitle_ = style::paragraph(subtitle(isOn), 11, style::secondary(), label);
    column->addWidget(subtitle_);
    content()->setContentsMargins(14, 10, 14, 10);
    setAccessibleName(QStringLiteral("Install updates automatically"));
    connect(this, &QAbstractButton::clicked, this, [this] { subtitle_->setText(subtitle(this->isOn())); });
}

QString AutoInstallRow::subtitle(bool on) {
    return on ? QStringLiteral("When you step away, never in the middle of anything.")
              : QStringLiteral("You’ll install updates yourself. A dot on the tray icon shows when one is ready.");
}

// ---------------------------------------------------------------- disclosure

namespace {
// A push button (so pages that look for their buttons by kind find it) drawn entirely by hand.
class DisclosureHeader final : public QPushButton {
public:
    DisclosureHeader(const QString& title, double pointSize, QWidget* parent) : QPushButton(parent), title_(title), size_(pointSize) {
        setMinimumHeight(44);
        // Hover entering and leaving repaint the header, so the chevron takes the primary colour
        // while the pointer is over it.
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFlat(true);
        setAutoDefault(false);
        // A single "&" would make a shortcut letter of the next character ("Access & privacy" would
        // take Alt+Space): the button's text doubles it; the title is drawn as it stands.
        setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
    double angle = 0; // the chevron's turn, 0 pointing right, 90 pointing down
    QSize sizeHint() const override {
        return {16 + QFontMetrics(style::font(size_)).horizontalAdvance(title_), 44};
    }
    QSize minimumSizeHint() const override { return {16, 44}; }

protected:
    // The whole rectangle takes clicks, whatever the desktop style's bevel.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse();
        p.setPen(QPen(hovered ? style::primary() : style::secondary(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.save();
        p.translate(5, height() / 2.0);
        p.rotate(angle);
        p.drawPolyline(QPolygonF({{-2, -4}, {2, 0}, {-2, 4}}));
        p.restore();
        p.setPen(style::primary());
        p.setFont(style::font(size_));
        p.drawText(QRect(16, 0, width() - 16, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
    }

private:
    QString title_;
    double size_;
};

// Holds the group's content at its full height and shows only the top `reveal` part of it, so the
// content unrolls without being squeezed by the layout while the group opens.
class DisclosureBody final : public QWidget {
public:
    DisclosureBody(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
        content_->setParent(this);
        content_->installEventFilter(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void setReveal(double reveal) {
        reveal_ = reveal;
        updateGeometry();
        placeContent();
    }
    int fullHeight(int width) const {
        return content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    }
    int shownHeight(int width) const { return int(std::lround(reveal_ * fullHeight(width))); }
    QSize sizeHint() const override { return {content_->sizeHint().width(), shownHeight(width())}; }
    QSize minimumSizeHint() const override { return {content_->minimumSizeHint().width(), shownHeight(width())}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return shownHeight(w); }

protected:
    void resizeEvent(QResizeEvent*) override { placeContent(); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_ && event->type() == QEvent::LayoutRequest) updateGeometry();
        return false;
    }

private:
    void placeContent() { content_->setGeometry(0, 0, width(), fullHeight(width())); }
    QWidget* content_;
    double reveal_ = 0;
};

// Ease-out as the desktop's toolkits draw it: quick at first, settling into its end.
QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}
} // namespace

SettingsDisclosure::SettingsDisclosure(const QString& title, double pointSize, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new DisclosureHeader(title, pointSize, this);
    header_ = header;
    header_->setAccessibleName(title);
    header_->setAccessibleDescription(accessibilityValue());
    column->addWidget(header_);
    body_ = new DisclosureBody(content_, this);
    column->addWidget(body_);
    body_->hide();
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(150);
    animation_->setEasingCurve(easeOut());
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { applyOpenness(value.toDouble()); });
    connect(animation_, &QVariantAnimation::finished, this, [this] { settle(); });
    connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

int SettingsDisclosure::revealedHeight() const {
    return body_->isVisible() ? static_cast<DisclosureBody*>(body_)->shownHeight(body_->width()) : 0;
}

void SettingsDisclosure::setExpanded(bool expanded) {
    expanded_ = expanded;
    header_->setAccessibleDescription(accessibilityValue());
    animation_->stop();
    if (reduceMotion_ && reduceMotion_()) {
        applyOpenness(expanded ? 1 : 0);
        settle();
    } else {
        // From wherever a running turn had got to, so a second click midway turns it back smoothly.
        animateFrom(openness_, duration_);
    }
    emit expandedChanged(expanded_);
}

void SettingsDisclosure::animateFrom(double openness, int duration) {
    body_->show();
    if (!body_->graphicsEffect()) body_->setGraphicsEffect(new QGraphicsOpacityEffect(body_));
    animation_->setDuration(std::max(1, duration));
    animation_->setStartValue(openness);
    animation_->setEndValue(expanded_ ? 1.0 : 0.0);
    applyOpenness(openness);
    animation_->start();
}

void SettingsDisclosure::showExpanded(bool expanded, double from) {
    expanded_ = expanded;
    header_->setAccessibleDescription(accessibilityValue());
    animation_->stop();
    const double end = expanded ? 1 : 0;
    if (from < 0 || from > 1 || from == end || (reduceMotion_ && reduceMotion_())) {
        applyOpenness(end);
        settle();
        return;
    }
    // The rest of a turn a page's rebuild interrupted: the remaining distance at the same pace.
    animateFrom(from, int(std::lround(duration_ * std::abs(end - from))));
}

void SettingsDisclosure::setMotion(int durationMs, const QEasingCurve& curve) {
    duration_ = std::max(1, durationMs);
    animation_->setEasingCurve(curve);
}

void SettingsDisclosure::applyOpenness(double value) {
    openness_ = value;
    const double shown = std::clamp(value, 0.0, 1.0);
    static_cast<DisclosureHeader*>(header_)->angle = chevronAngle();
    static_cast<DisclosureBody*>(body_)->setReveal(shown);
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(body_->graphicsEffect())) fade->setOpacity(shown);
    header_->update();
}

// At rest: the content shown plainly (not through an opacity effect) while open, hidden while closed.
void SettingsDisclosure::settle() {
    applyOpenness(expanded_ ? 1 : 0);
    body_->setGraphicsEffect(nullptr);
    body_->setVisible(expanded_);
}

// ---------------------------------------------------------------- section layout

SectionCard::SectionCard(QWidget* parent, double radius) : QFrame(parent), radius_(radius) {
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void SectionCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setPen(QPen(style::separator(), 0.5));
    p.setBrush(QColor(255, 255, 255, 13)); // the quinary fill on dark glass
    p.drawRoundedRect(r, radius_, radius_);
}

QLabel* sectionHeader(const QString& title, QWidget* parent) {
    auto* l = style::text(title.toUpper(), 11, style::secondary(), parent, 600);
    QFont f = l->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    l->setFont(f);
    return l;
}

QLabel* footnote(const QString& value, QWidget* parent) {
    auto* l = style::paragraph(value, 11, style::secondary(), parent);
    l->setContentsMargins(4, 0, 4, 0);
    return l;
}

Section makeSection(const QString& title, QWidget* parent) {
    Section s;
    s.widget = new QWidget(parent);
    auto* column = new QVBoxLayout(s.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(sectionHeader(title, s.widget));
    s.card = new SectionCard(s.widget);
    column->addWidget(s.card);
    return s;
}

namespace {
// One widget per divider, drawn, rather than a holder around a styled frame.
class RowDivider final : public QWidget {
public:
    RowDivider(int leading, int trailing, QWidget* parent) : QWidget(parent), leading_(leading), trailing_(trailing) {
        setFixedHeight(1);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(leading_, 0, std::max(0, width() - leading_ - trailing_), 1), style::separator());
    }

private:
    int leading_, trailing_;
};
} // namespace

QWidget* rowDivider(QWidget* parent, int leading, int trailing) {
    auto* line = new RowDivider(leading, trailing, parent);
    line->setObjectName(QStringLiteral("rowDivider"));
    return line;
}

QWidget* rowLabel(const QString& symbolName, const QString& title, QWidget* parent) {
    return new style::RowTitle(symbolName, title, parent);
}

SettingsSwitchRow* switchRow(const QString& symbolName, const QString& title, bool on, QWidget* parent) {
    auto* r = new SettingsSwitchRow(rowLabel(symbolName, title), on, parent);
    r->content()->setContentsMargins(14, 4, 14, 4);
    r->setAccessibleName(title);
    return r;
}

SettingsPicker::SettingsPicker(QWidget* parent) : QComboBox(parent) {
    // Focus by click or Tab, never by the wheel: the wheel only reaches a picker that has it.
    setFocusPolicy(Qt::StrongFocus);
}

void SettingsPicker::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        // Left for the scroll area around the page.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

} // namespace quillora::settings
