#include "quillora/onboarding/BrandKit.h"

#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QDir>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTextLayout>
#include <QParallelAnimationGroup>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <memory>

namespace quillora::onboarding {

void loadBrandFonts() {
    static const bool loaded = [] {
        // Bundled faces first, so the pages look the same on every desktop.
        QFontDatabase::addApplicationFont(QStringLiteral(":/brand/fonts/DejaVuSans.ttf"));
        QFontDatabase::addApplicationFont(QStringLiteral(":/brand/fonts/DejaVuSans-Bold.ttf"));
        // The brand typeface's static instances, one family per (size, weight, width).
        for (const QString& file : QDir(QStringLiteral(":/brand-instances")).entryList({QStringLiteral("*.ttf")}))
            QFontDatabase::addApplicationFont(QStringLiteral(":/brand-instances/") + file);
        return true;
    }();
    (void)loaded;
}

// ------------------------------------------------------------------ buttons

namespace {

// A spring of response 0.3 s and damping fraction 0.7 released from rest, as progress over time:
// it overshoots by about 5 % and has settled to within 0.1 % after 0.48 s.
qreal springProgress(qreal t) {
    constexpr double response = 0.3, damping = 0.7;
    const double omega = 2 * M_PI / response;
    const double damped = omega * std::sqrt(1 - damping * damping);
    const double seconds = t * BrandButton::springMilliseconds / 1000.0;
    const double decay = std::exp(-damping * omega * seconds);
    if (t >= 1) return 1;
    return 1 - decay * (std::cos(damped * seconds) + damping * omega / damped * std::sin(damped * seconds));
}

void settle(QVariantAnimation& animation, double target, int milliseconds, const QEasingCurve& curve) {
    const double now = animation.currentValue().toDouble();
    if (animation.endValue().toDouble() == target && (animation.state() == QAbstractAnimation::Running || now == target))
        return;
    animation.stop();
    animation.setStartValue(now);
    animation.setEndValue(target);
    animation.setDuration(milliseconds);
    animation.setEasingCurve(curve);
    animation.start();
}

} // namespace

QEasingCurve BrandButton::hoverSpring() {
    QEasingCurve curve;
    curve.setCustomType(springProgress);
    return curve;
}

BrandButton::BrandButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFont(brandFont(16, 600, 100));
    // The capsule is 50 tall; the 3 points below it (and beside it) are the accents' room on hover.
    setFixedHeight(50 + accentRoom);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFlat(true);
    for (QVariantAnimation* a : {&hover_, &press_}) {
        a->setStartValue(0.0);
        a->setEndValue(0.0);
        a->setDuration(1);
        connect(a, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    connect(this, &QPushButton::pressed, this, [this] { setPressed(true); });
    connect(this, &QPushButton::released, this, [this] { setPressed(false); });
}

bool BrandButton::isAnimating() const {
    return hover_.state() == QAbstractAnimation::Running || press_.state() == QAbstractAnimation::Running;
}

void BrandButton::setHovering(bool hovering) {
    // A disabled button never shows the hover state.
    hovering = hovering && isEnabled();
    if (hovering == hovering_) return;
    hovering_ = hovering;
    settle(hover_, hovering ? 1.0 : 0.0, springMilliseconds, hoverSpring());
}

void BrandButton::setPressed(bool pressed) {
    if (pressed == pressed_) return;
    pressed_ = pressed;
    settle(press_, pressed ? 1.0 : 0.0, pressMilliseconds, QEasingCurve(QEasingCurve::OutCubic));
}

void BrandButton::setBrandEnabled(bool enabled) {
    setEnabled(enabled);
    update();
}

void BrandButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) {
        if (!isEnabled()) {
            setHovering(false);
            setPressed(false);
        } else if (underMouse()) {
            setHovering(true);
        }
    }
    QPushButton::changeEvent(e);
}

void BrandButton::enterEvent(QEnterEvent* e) {
    setHovering(true);
    QPushButton::enterEvent(e);
}

void BrandButton::leaveEvent(QEvent* e) {
    setHovering(false);
    QPushButton::leaveEvent(e);
}

QRectF BrandButton::capsuleRect() const { return QRectF(rect()).adjusted(accentRoom, 0, -accentRoom, -accentRoom); }

bool BrandButton::hitButton(const QPoint& pos) const {
    // Clicks count on the capsule only, not on the corners around its round ends.
    const QRectF capsule = capsuleRect();
    QPainterPath shape;
    shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void BrandButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    QRectF capsule = capsuleRect();
    // Pressed: shrunk about the centre.
    const double scale = pressScale();
    const QPointF c = capsule.center();
    capsule = QRectF(0, 0, capsule.width() * scale, capsule.height() * scale);
    capsule.moveCenter(c);
    const double radius = capsule.height() / 2;
    p.setPen(Qt::NoPen);
    if (enabled) {
        const double shift = accentOffset();
        p.setBrush(BrandColor::cyan());
        p.drawRoundedRect(capsule.translated(-shift, shift), radius, radius);
        p.setBrush(BrandColor::pink());
        p.drawRoundedRect(capsule.translated(shift, shift), radius, radius);
    }
    p.setBrush(enabled ? BrandColor::ink() : BrandColor::withAlpha(BrandColor::ink(), 0.08));
    p.drawRoundedRect(capsule, radius, radius);
    p.setPen(enabled ? BrandColor::white() : BrandColor::inkMuted());
    p.setFont(font());
    p.drawText(capsule, Qt::AlignCenter, text());
}

LinkButton::LinkButton(const QString& title, const QFont& font, const QColor& color, QWidget* parent)
    : QPushButton(title, parent) {
    QFont f = font;
    f.setUnderline(true);
    setFont(f);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    QPalette pal = palette();
    pal.setColor(QPalette::ButtonText, color);
    setPalette(pal);
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; color: %1; }")
                      .arg(color.name(QColor::HexArgb)));
}

// ------------------------------------------------------------------ marks

namespace {

QPointF at(const QRectF& box, double fx, double fy) { return {box.left() + fx * box.width(), box.top() + fy * box.height()}; }

QPainterPath bandPath(const QRectF& rect, double seed, double slant) {
    const double amplitude = 0.045 * rect.height();
    const double inset = 0.32 * rect.height();
    const double phaseA = 2.1 * seed, phaseB = 5.3 * seed;
    auto wobble = [&](double t, double s) { return 0.6 * std::sin(phaseA + 9 * t + s) + 0.4 * std::sin(phaseB + 23 * t + s); };
    QPainterPath path;
    for (int i = 0; i <= 18; ++i) {
        const double t = i / 18.0;
        const QPointF pt(rect.left() + inset + t * (rect.width() - 2 * inset),
                         rect.top() + amplitude * wobble(t, 0) + t * slant * rect.width());
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.lineTo(rect.right(), rect.bottom() + amplitude * wobble(1, 1.7) + slant * rect.width());
    for (int i = 18; i >= 0; --i) {
        const double t = i / 18.0;
        path.lineTo(rect.left() + t * (rect.width() - 2 * inset), rect.bottom() + amplitude * wobble(t, 1.7) + t * slant * rect.width());
    }
    path.closeSubpath();
    return path;
}

} // namespace

void paintMark(QPainter& p, Mark mark, const QRectF& box) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double w = box.width(), h = box.height();
    if (mark == Mark::penStrike) {
        QPainterPath path(at(box, -0.03, 0.58));
        path.cubicTo(at(box, 0.35, 0.62), at(box, 0.70, 0.47), at(box, 1.03, 0.50));
        QPen pen(BrandColor::red(), std::max(0.085 * h, 3.0), Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    } else if (mark == Mark::penCircle) {
        QPainterPath path(at(box, 0.20, 0.12));
        path.cubicTo(at(box, 0.55, -0.04), at(box, 1.04, 0.08), at(box, 1.02, 0.45));
        path.cubicTo(at(box, 1.00, 0.86), at(box, 0.75, 1.04), at(box, 0.45, 1.02));
        path.cubicTo(at(box, 0.12, 1.00), at(box, -0.04, 0.80), at(box, -0.02, 0.52));
        path.cubicTo(at(box, 0.00, 0.22), at(box, 0.20, 0.06), at(box, 0.42, 0.05));
        p.setPen(QPen(BrandColor::red(), std::max(0.06 * h, 2.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    } else {
        const QPainterPath a = bandPath(QRectF(box.left() - 0.03 * w, box.top() + 0.32 * h, 0.68 * w, 0.58 * h), 1, -0.012);
        const QPainterPath b = bandPath(QRectF(box.left() + 0.40 * w, box.top() + 0.26 * h, 0.64 * w, 0.58 * h), 2, 0.01);
        p.setPen(Qt::NoPen);
        p.fillPath(a, BrandColor::cyan());
        p.fillPath(b, BrandColor::pink());
        p.fillPath(b.intersected(a), BrandColor::purple());
    }
    p.restore();
}

void paintBrandMark(QPainter& p, const QRectF& box) {
    const double s = std::min(box.width() / 131.0, box.height() / 151.0);
    const QPointF origin(box.left() + (box.width() - 131 * s) / 2, box.top() + (box.height() - 151 * s) / 2);
    auto poly = [&](std::initializer_list<QPointF> pts) {
        QPolygonF out;
        for (const QPointF& d : pts) out << origin + QPointF((d.x() - 26) * s, (d.y() - 15) * s);
        return out;
    };
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(BrandColor::cyan());
    p.drawPolygon(poly({{31.0, 36.6}, {108.3, 71.7}, {108.3, 126.6}, {31.0, 161.7}}), Qt::WindingFill);
    p.setBrush(BrandColor::pink());
    p.drawPolygon(poly({{71.7, 54.3}, {151.9, 19.7}, {151.9, 144.8}, {71.7, 109.7}}), Qt::WindingFill);
    p.setBrush(BrandColor::purple());
    p.drawPolygon(poly({{71.7, 55.1}, {108.3, 71.7}, {108.3, 125.7}, {71.7, 109.7}}), Qt::WindingFill);
    p.restore();
}

void BrandMarkView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintBrandMark(p, rect());
}

// ------------------------------------------------------------------ text

QLabel* makeText(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

namespace {

// What assistive technology meets of the lockup and the headline.
class LockupAccessible final : public QAccessibleWidget {
public:
    explicit LockupAccessible(QWidget* lockup) : QAccessibleWidget(lockup, QAccessible::StaticText) {}
    // The mark and the name inside are left out: the lockup is read once, by its name.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

class HeadlineAccessible final : public QAccessibleWidget {
public:
    explicit HeadlineAccessible(QLabel* headline) : QAccessibleWidget(headline, QAccessible::Heading) {}
};

QAccessibleInterface* brandAccessibleFactory(const QString&, QObject* object) {
    if (auto* lockup = dynamic_cast<BrandLockup*>(object)) return new LockupAccessible(lockup);
    if (auto* headline = dynamic_cast<BrandHeadline*>(object)) return new HeadlineAccessible(headline);
    return nullptr;
}

void installBrandAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(brandAccessibleFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

BrandLockup::BrandLockup(double size, double markRatio, QWidget* parent) : QWidget(parent) {
    installBrandAccessibleFactory();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(static_cast<int>(std::lround(0.42 * size)));
    auto* mark = new BrandMarkView(this);
    const double markHeight = size * markRatio;
    mark->setFixedSize(static_cast<int>(std::ceil(markHeight * 131.0 / 151.0)), static_cast<int>(std::ceil(markHeight)));
    layout->addWidget(mark);
    QFont f = brandFont(size, 800, 94);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.02 * size);
    layout->addWidget(makeText(QStringLiteral("Quillora"), f, BrandColor::ink(), this));
    layout->addStretch(1);
    setAccessibleName(QStringLiteral("Quillora"));
}

QWidget* makeBrandLockup(double size, double markRatio, QWidget* parent) { return new BrandLockup(size, markRatio, parent); }

BrandHeadline::BrandHeadline(const QStringList& lines, double size, QWidget* parent) : QLabel(parent) {
    installBrandAccessibleFactory();
    QFont f = brandFont(size, 800, 94);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.045 * size);
    // Lines pulled together: each one 0.14 of the size closer than the face's own line spacing.
    const int lineHeight = static_cast<int>(std::lround(QFontMetricsF(f).lineSpacing() - 0.14 * size));
    QString html;
    for (const QString& line : lines)
        html += QStringLiteral("<div style=\"line-height:%1px\">%2</div>").arg(lineHeight).arg(line.toHtmlEscaped());
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, BrandColor::ink());
    setPalette(pal);
    setTextFormat(Qt::RichText);
    setText(html);
    setAccessibleName(lines.join(QLatin1Char(' ')));
}

QLabel* makeBrandHeadline(const QStringList& lines, double size, QWidget* parent) {
    return new BrandHeadline(lines, size, parent);
}

namespace {

// The paragraph's lines broken at word boundaries within `width`, each placed 3 points below the
// last; returns the height of all of them.
double layOutParagraph(QTextLayout& layout, double width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    bool first = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        if (!first) y += BrandParagraph::lineSpacing;
        first = false;
        line.setLineWidth(std::max(0.0, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

} // namespace

BrandParagraph::BrandParagraph(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setFont(brandFont(16, 400, 100));
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, BrandColor::inkSecondary());
    setPalette(pal);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setMaximumWidth(420);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QList<double> BrandParagraph::lineTops(int width) const {
    QTextLayout layout(text(), font());
    const QMargins m = contentsMargins();
    layOutParagraph(layout, width - m.left() - m.right() - 2 * margin());
    QList<double> tops;
    for (int i = 0; i < layout.lineCount(); ++i) tops << m.top() + margin() + layout.lineAt(i).y();
    return tops;
}

int BrandParagraph::heightForWidth(int width) const {
    QTextLayout layout(text(), font());
    const QMargins m = contentsMargins();
    const double height = layOutParagraph(layout, width - m.left() - m.right() - 2 * margin());
    return static_cast<int>(std::ceil(height)) + m.top() + m.bottom() + 2 * margin();
}

QSize BrandParagraph::sizeHint() const {
    QSize size = QLabel::sizeHint();
    size.setHeight(heightForWidth(size.width()));
    return size;
}

void BrandParagraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout(text(), font());
    const double height = layOutParagraph(layout, room.width());
    double top = room.top();
    if (alignment() & Qt::AlignVCenter) top += std::max(0.0, (room.height() - height) / 2);
    else if (alignment() & Qt::AlignBottom) top += std::max(0.0, room.height() - height);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    layout.draw(&p, QPointF(room.left(), top));
}

QLabel* makeBrandParagraph(const QString& text, QWidget* parent) { return new BrandParagraph(text, parent); }

// ------------------------------------------------------------------ key cap

QFont keycapFont() {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    return f;
}

QSizeF keycapSize(const QString& key) {
    const double text = QFontMetricsF(keycapFont()).horizontalAdvance(key);
    const double padding = key.size() > 1 ? 10 : 0;
    return {std::max(24.0, text) + padding, 24};
}

void paintKeycap(QPainter& p, const QRectF& cap, const QString& key, bool dark) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // A hard shadow 2 points below the cap.
    p.setBrush(dark ? BrandColor::withAlpha(Qt::black, 0.6) : BrandColor::withAlpha(BrandColor::ink(), 0.22));
    p.drawRoundedRect(cap.translated(0, 2), 6, 6);
    p.setBrush(dark ? QColor(35, 35, 39) : QColor(Qt::white));
    p.drawRoundedRect(cap, 6, 6);
    // The border, drawn inside the cap's edge.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(dark ? BrandColor::withAlpha(Qt::white, 0.1) : BrandColor::withAlpha(BrandColor::ink(), 0.14), 1));
    p.drawRoundedRect(cap.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
    p.setPen(dark ? QColor(Qt::white) : BrandColor::ink());
    p.setFont(keycapFont());
    p.drawText(cap, Qt::AlignCenter, key);
    p.restore();
}

BrandKeycap::BrandKeycap(const QString& key, QWidget* parent) : QWidget(parent), key_(key) {
    setFont(keycapFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(key);
}

QSize BrandKeycap::sizeHint() const {
    const QSizeF cap = keycapSize(key_);
    // To the nearest pixel: the padding leaves room for a fraction of the text's width.
    return {static_cast<int>(std::lround(cap.width())), static_cast<int>(std::lround(cap.height())) + 2};
}

bool BrandKeycap::isDark() const { return palette().color(QPalette::Window).lightness() < 128; }

void BrandKeycap::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintKeycap(p, QRectF(0, 0, width(), height() - 2), key_, isDark());
}

// ------------------------------------------------------------------ page

OnboardingPage::OnboardingPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(48, 30, 48, 34);
    layout->setSpacing(0);
    layout->addWidget(makeBrandLockup(23, 1.5, this), 0, Qt::AlignLeft);
    layout->addSpacing(24);
    layout->addStretch(1);
    content_ = new QVBoxLayout;
    content_->setSpacing(0);
    layout->addLayout(content_);
    layout->addSpacing(24);
    layout->addStretch(1);
    footer_ = new QVBoxLayout;
    footer_->setSpacing(14);
    layout->addLayout(footer_);
}

// ------------------------------------------------------------------ window animations

void animateWindowPopIn(QWindow* window) {
    if (!window) return;
    // 97 % of the size about the same centre, to the nearest pixel.
    const QRect full = window->geometry();
    const QRect start(qRound(full.x() + full.width() * 0.015), qRound(full.y() + full.height() * 0.015),
                      qRound(full.width() * 0.97), qRound(full.height() * 0.97));
    window->setGeometry(start);
    // The window itself is animated (not a widget's idea of it): callers show and fade the window,
    // and it goes with the animation when it closes.
    auto* group = new QParallelAnimationGroup(window);
    auto* grow = new QVariantAnimation(group);
    grow->setDuration(320);
    grow->setStartValue(start);
    grow->setEndValue(full);
    grow->setEasingCurve(QEasingCurve::OutQuad);
    QObject::connect(grow, &QVariantAnimation::valueChanged, window, [window](const QVariant& value) { window->setGeometry(value.toRect()); });
    auto* fade = new QPropertyAnimation(window, "opacity", group);
    fade->setDuration(320);
    fade->setStartValue(window->opacity());
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutQuad);
    group->addAnimation(grow);
    group->addAnimation(fade);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void animateWindowPopIn(QWidget* window) {
    if (!window) return;
    if (QWindow* handle = window->windowHandle()) return animateWindowPopIn(handle);
    // Not shown yet: nothing on screen to grow; it shows at its full size and opacity.
    window->setWindowOpacity(1.0);
}

void fadeOutAndClose(QWidget* window, std::function<void()> completion) {
    if (!window) {
        if (completion) completion();
        return;
    }
    QPointer<QWidget> weak(window);
    auto ran = std::make_shared<bool>(false);
    auto finish = [weak, completion, ran] {
        if (*ran) return;
        *ran = true;
        if (weak) weak->close();
        if (completion) completion();
    };
    auto* fade = new QPropertyAnimation(window, "windowOpacity");
    fade->setDuration(220);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InQuad);
    QObject::connect(fade, &QPropertyAnimation::finished, finish);
    // A window destroyed during the fade stops the animation without its finished signal; nothing
    // is left to close, but the completion still runs.
    QObject::connect(window, &QObject::destroyed, fade, finish);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quillora::onboarding
