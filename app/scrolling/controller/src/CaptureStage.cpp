#include "quillora/scrolling/controller/CaptureStage.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/scrolling/ScrollLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>

namespace quillora::scrolling::controller {
namespace {

constexpr double fadeSeconds = 0.2;

double nowSeconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

// A value easing out from where it stands to a new one over a while (at once for a while of 0).
struct Ease {
    double from = 0, to = 0, start = -1e9, duration = 0;
    double at(double now) const {
        if (duration <= 0 || now >= start + duration) return to;
        const double t = std::clamp((now - start) / duration, 0.0, 1.0);
        return from + (to - from) * (1 - (1 - t) * (1 - t) * (1 - t));
    }
    bool runningAt(double now) const { return duration > 0 && now < start + duration; }
    void go(double target, double seconds, double now) {
        from = at(now);
        to = target;
        start = now;
        duration = seconds;
    }
    void jump(double value) {
        from = to = value;
        duration = 0;
    }
};

QColor mix(const QColor& a, const QColor& b, double t) {
    const auto m = [t](double x, double y) { return float(x + (y - x) * t); };
    return QColor::fromRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()), m(a.blueF(), b.blueF()), m(a.alphaF(), b.alphaF()));
}

QRect pixels(const cr::GRect& r) {
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

QRegion regionOf(const QPainterPath& path) { return QRegion(path.toFillPolygon().toPolygon()); }

QPainterPath roundedRect(const QRectF& r, double radius) {
    QPainterPath p;
    if (radius > 0) p.addRoundedRect(r, radius, radius);
    else p.addRect(r);
    return p;
}

QFont pillFont(bool semibold) {
    QFont f(annotation::bundledFontFamily());
    f.setPixelSize(13);
    f.setWeight(semibold ? QFont::DemiBold : QFont::Medium);
    return f;
}

// A panel of the stage: a top-level window that bypasses the window manager, stays on top and
// never takes focus; translucent with a compositing manager, click-through unless it is the pill.
void preparePanel(QWidget* w, bool compositing, bool clickThrough) {
    w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                      Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint);
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setFocusPolicy(Qt::NoFocus);
    if (compositing) {
        w->setAttribute(Qt::WA_TranslucentBackground);
        w->setAttribute(Qt::WA_NoSystemBackground);
    }
    if (clickThrough) platform::desktop::makeClickThrough(w);
}

void fadeIn(QWidget* w, bool compositing) {
    if (!compositing) {
        w->show();
        return;
    }
    w->setWindowOpacity(0);
    w->show();
    auto* a = new QPropertyAnimation(w, "windowOpacity", w);
    a->setDuration(int(fadeSeconds * 1000));
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// Takes a panel off the screen: faded with a compositing manager, at once without one; the
// widget goes once it is hidden.
void fadeOutAndDrop(QWidget* w, bool compositing) {
    if (!w) return;
    if (!compositing || !w->isVisible()) {
        w->hide();
        w->deleteLater();
        return;
    }
    auto* a = new QPropertyAnimation(w, "windowOpacity", w);
    a->setDuration(int(fadeSeconds * 1000));
    a->setStartValue(w->windowOpacity());
    a->setEndValue(0.0);
    QObject::connect(a, &QPropertyAnimation::finished, w, [w] {
        w->hide();
        w->deleteLater();
    });
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// ------------------------------------------------------------------ frame

class FrameView final : public QWidget {
public:
    FrameView(QRectF hole, double radius, QColor ring, bool compositing)
        : hole_(hole), radius_(radius), ring_(ring), compositing_(compositing) {}

    // The ring: 2 points wide from the hole's edge outward, kept 1 point inside the screen.
    QPainterPath ringPath() const {
        QPainterPath outer = roundedRect(hole_.adjusted(-2, -2, 2, 2), radius_ > 0 ? radius_ + 2 : 0);
        QPainterPath clip;
        clip.addRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        return outer.subtracted(roundedRect(hole_, radius_)).intersected(clip);
    }

    // Without a compositing manager the window is only its ring: no dimming, nothing over the page.
    void shapeToRing() { setMask(regionOf(ringPath())); }

    void setRadius(double radius) {
        if (radius == radius_) return;
        radius_ = radius;
        if (!compositing_) shapeToRing();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (compositing_) {
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.fillRect(rect(), stageCoverColorInit());
            p.setRenderHint(QPainter::Antialiasing, radius_ > 0);
            p.fillPath(roundedRect(hole_, radius_), Qt::transparent);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.fillPath(ringPath(), ring_);
        } else {
            p.fillRect(rect(), ring_);
        }
    }

private:
    QRectF hole_;
    double radius_;
    QColor ring_;
    bool compositing_;
};

// ------------------------------------------------------------------ live stack

class StackView final : public QWidget {
public:
    explicit StackView(bool compositing) : compositing_(compositing) {
        timer_.setInterval(16);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    }
    stage::LiveStack stack;

    void changed() {
        appearStart_ = appearStart_ < 0 ? nowSeconds() : appearStart_;
        tick(true);
        if (!timer_.isActive()) timer_.start();
    }
    void restartAppearance() { appearStart_ = nowSeconds(); }

protected:
    void paintEvent(QPaintEvent* event) override {
        const double now = nowSeconds();
        if (stack.visibleHeightAt(now) <= 0) return;
        QPainter p(this);
        const double opacity = compositing_ ? stage::cardAppearOpacity(now - appearStart_) : 1.0;
        card_.paint(p, stack, now, opacity, compositing_, event->rect());
    }

private:
    void tick(bool newStrip = false) {
        const double now = nowSeconds();
        const double visible = stack.visibleHeightAt(now);
        if (!compositing_) {
            // Opaque and shaped to the card; nothing at all while the card is empty.
            if (visible <= 0) {
                if (isVisible()) hide();
            } else {
                setMask(regionOf(roundedRect(QRectF(stage::cardMargin, stage::cardMargin, stage::cardWidth, visible), 16)));
                if (!isVisible()) show();
            }
        }
        // Repaint only what changed: the whole panel while the card's height (and its shadow)
        // moves or it fades in, the card while its content glides, else the new strip alone.
        const bool fading = compositing_ && now - appearStart_ <= 0.3;
        const bool moving = stack.animatingAt(now);
        // The tick that ends a fade or a glide paints its last state as well.
        if (fading || wasFading_ || visible != paintedHeight_ || (moving && visible != stack.placedHeight())) {
            update();
        } else if (moving || wasMoving_) {
            update(QRectF(stage::cardMargin, stage::cardMargin, stage::cardWidth, visible).toAlignedRect());
        } else if (newStrip) {
            update(stack.newestStripRect(now).toAlignedRect());
        }
        paintedHeight_ = visible;
        wasMoving_ = moving;
        wasFading_ = fading;
        if (!moving && !fading) timer_.stop();
    }
    stage::CardPainter card_;
    double paintedHeight_ = 0;
    bool wasMoving_ = false;
    bool wasFading_ = false;
    bool compositing_;
    double appearStart_ = -1;
    QTimer timer_;
};

// ------------------------------------------------------------------ pill

class PillButton final : public QAbstractButton {
public:
    PillButton(const QString& title, const QString& help, bool primary, std::function<bool()> reduceMotion, QWidget* parent)
        : QAbstractButton(parent), primary_(primary), reduceMotion_(std::move(reduceMotion)) {
        setText(title);
        setToolTip(help);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
        setFont(pillFont(primary));
        resize(sizeHint());
        enabled_.jump(1);
        // Hover and enabled changes ease out (0.12 s and 0.15 s): repainted until they are done.
        motionTimer_->setObjectName(QStringLiteral("buttonMotion"));
        motionTimer_->setInterval(16);
        QObject::connect(motionTimer_, &QTimer::timeout, this, [this] {
            update();
            const double now = nowSeconds();
            if (!hover_.runningAt(now) && !enabled_.runningAt(now)) motionTimer_->stop();
        });
        // One connection for the button's life: the spring repaints until it settles, then stops.
        pressTimer_->setObjectName(QStringLiteral("pressSpring"));
        pressTimer_->setInterval(16);
        QObject::connect(pressTimer_, &QTimer::timeout, this, [this] {
            update();
            if (stage::springSettled(nowSeconds() - pressSince_, stage::pressResponse, stage::pressDamping)) pressTimer_->stop();
        });
    }
    QSize sizeHint() const override { return QSize(QFontMetrics(font()).horizontalAdvance(text()) + 26, 30); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double now = nowSeconds();
        const double hovered = hover_.at(now), enabled = enabled_.at(now);
        const QColor disabledFill = QColor::fromRgbF(0.2f, 0.2f, 0.2f), disabledInk(255, 255, 255, int(0.4 * 255));
        const QColor enabledFill = primary_ ? mix(Qt::white, QColor::fromRgbF(0.86f, 0.86f, 0.86f), hovered)
                                            : mix(QColor::fromRgbF(0.2f, 0.2f, 0.2f), QColor::fromRgbF(0.28f, 0.28f, 0.28f), hovered);
        const QColor enabledInk = primary_ ? QColor(Qt::black) : QColor(Qt::white);
        const QColor fill = mix(disabledFill, enabledFill, enabled), ink = mix(disabledInk, enabledInk, enabled);
        // Pressed, the capsule springs to 95 % about its centre, and back when let go.
        const double scale = pressScale();
        if (scale != 1.0) {
            p.translate(width() / 2.0, height() / 2.0);
            p.scale(scale, scale);
            p.translate(-width() / 2.0, -height() / 2.0);
        }
        const QRectF r = QRectF(rect());
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        p.setPen(ink);
        p.setFont(font());
        p.drawText(r, Qt::AlignCenter, text());
    }
    void enterEvent(QEnterEvent* e) override {
        ease(hover_, 1, 0.12);
        QAbstractButton::enterEvent(e);
    }
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::EnabledChange) ease(enabled_, isEnabled() ? 1 : 0, 0.15);
        QAbstractButton::changeEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override {
        QAbstractButton::mousePressEvent(e);
        pressChanged();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        QAbstractButton::mouseReleaseEvent(e);
        pressChanged();
    }
    void leaveEvent(QEvent* e) override {
        ease(hover_, 0, 0.12);
        QAbstractButton::leaveEvent(e);
    }

public:
    // How far the button shows hovered and enabled now (0 to 1), as it eases between them.
    double hoveredShown() const { return hover_.at(nowSeconds()); }
    double enabledShown() const { return enabled_.at(nowSeconds()); }

private:
    bool reducingMotion() const { return reduceMotion_ && reduceMotion_(); }
    void ease(Ease& value, double target, double seconds) {
        if (reducingMotion()) value.jump(target);
        else value.go(target, seconds, nowSeconds());
        if (!motionTimer_->isActive()) motionTimer_->start();
        update();
    }
    double pressScale() const {
        if (reducingMotion()) return pressedShown_ ? 0.95 : 1.0;
        const double x = stage::springValue(nowSeconds() - pressSince_, stage::pressResponse, stage::pressDamping);
        return pressFrom_ + ((pressedShown_ ? 0.95 : 1.0) - pressFrom_) * x;
    }
    void pressChanged() {
        if (isDown() == pressedShown_) return;
        pressFrom_ = pressScale(); // a change mid-swing starts from where the capsule is
        pressedShown_ = isDown();
        pressSince_ = nowSeconds();
        if (!pressTimer_->isActive()) pressTimer_->start();
        update();
    }
    bool primary_;
    std::function<bool()> reduceMotion_;
    bool pressedShown_ = false;
    double pressFrom_ = 1;
    double pressSince_ = -1e9;
    QTimer* pressTimer_ = new QTimer(this);
    Ease hover_, enabled_;
    QTimer* motionTimer_ = new QTimer(this);
};

class PillView final : public QWidget {
public:
    PillView(stage::CapturePillModel& model, bool compositing, std::function<bool()> reduceMotion)
        : model_(&model), compositing_(compositing), reduceMotion_(std::move(reduceMotion)) {
        setFixedSize(int(stage::pillWidth), int(stage::pillHeight));
        cancel_ = new PillButton(QStringLiteral("Cancel"), QStringLiteral("Discard this capture (Esc)"), false, reduceMotion_, this);
        save_ = new PillButton(QStringLiteral("Save image"), QStringLiteral("Stop here and save what was captured (Return)"), true, reduceMotion_, this);
        const int right = width() - 7;
        save_->move(right - save_->width(), 7);
        cancel_->move(save_->x() - 6 - cancel_->width(), 7);
        // Each action runs from a copy of its own: Cancel ends the capture, which closes the stage
        // and lets its model (and the model's actions) go while the action still runs.
        QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
            const std::function<void()> action = model_->onCancel;
            if (action) action();
        });
        QObject::connect(save_, &QAbstractButton::clicked, this, [this] {
            const std::function<void()> action = model_->onSave;
            if (action) action();
        });
        timer_.setInterval(33);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            // Only a moving indicator or a running spring needs new frames (and the one that ends
            // it); a progress ring or a still dot is repainted when its status changes.
            const bool moving = animating();
            if (moving || wasAnimating_) update();
            wasAnimating_ = moving;
        });
        timer_.start();
        if (!compositing_) setMask(regionOf(capsule()));
        refresh();
    }
    void refresh() {
        save_->setEnabled(model_->saveEnabled());
        if (model_->isShown() != shown_) {
            shown_ = model_->isShown();
            shownSince_ = nowSeconds();
            // A pill that comes back shows its dot afresh.
            if (shown_) dotSince_ = shownSince_;
        }
        // The progress ring eases to a new value over 0.3 s; a ring that just appeared starts there.
        if (const auto progress = model_->status().progress) {
            const double p = std::clamp(*progress, 0.0, 1.0);
            if (shownStatus_.progress && !reducingMotion()) ring_.go(p, 0.3, nowSeconds());
            else ring_.jump(p);
        }
        const auto indicator = stage::CapturePillModel::indicatorFor(model_->status());
        if (indicator != indicator_) {
            // The indicator of a new kind springs in over the old one, which fades away.
            if (indicator_) {
                previous_ = shownStatus_;
                statusSince_ = nowSeconds();
            }
            indicator_ = indicator;
            // The dot breathes from full with each appearance.
            if (indicator == stage::Indicator::pulsingDot) dotSince_ = nowSeconds();
        }
        shownStatus_ = model_->status();
        update();
    }
    // The stage is going: from now on the pill paints from a copy of its last state.
    void detach() {
        kept_.updateStatus(model_->status());
        kept_.setShown(model_->isShown());
        model_ = &kept_;
    }
    PillButton* saveButton() const { return save_; }
    PillButton* cancelButton() const { return cancel_; }
    // The share of the ring drawn now (it eases to the status's progress).
    double ringShown() const { return ring_.at(nowSeconds()); }
    // Seconds the pulsing dot has breathed since it last appeared; none while it is not shown.
    std::optional<double> dotAge() const {
        if (indicator_ != stage::Indicator::pulsingDot) return std::nullopt;
        return nowSeconds() - dotSince_;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pill springs from 96 % to full size once shown, and back when it goes.
        const double sprung = reducingMotion() ? 1.0 : stage::springValue(nowSeconds() - shownSince_, stage::shownResponse, stage::shownDamping);
        const double scale = compositing_ ? (shown_ ? 0.96 + 0.04 * sprung : 1 - 0.04 * sprung) : 1.0;
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        p.translate(-width() / 2.0, -height() / 2.0);
        const QPainterPath shape = capsule();
        p.fillPath(shape, Qt::black);
        p.setPen(QPen(QColor(255, 255, 255, int(0.1 * 255)), 1));
        p.drawPath(roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0 - 0.5));
        const QRectF box(16, (height() - 16) / 2.0, 16, 16);
        const double change = reducingMotion() ? 1.0 : stage::springValue(nowSeconds() - statusSince_, stage::statusResponse, stage::statusDamping);
        if (previous_ && change < 1 && compositing_) {
            p.save();
            p.setOpacity(std::clamp(1 - change, 0.0, 1.0));
            paintIndicator(p, box, *previous_, previous_->progress.value_or(0));
            p.restore();
        }
        p.save();
        if (compositing_) {
            // Grows from 60 % into place with the spring (a small overshoot shows as a bounce).
            const double grow = 0.6 + 0.4 * change;
            p.setOpacity(std::clamp(change, 0.0, 1.0));
            p.translate(box.center());
            p.scale(grow, grow);
            p.translate(-box.center());
        }
        paintIndicator(p, box, model_->status(), ring_.at(nowSeconds()));
        p.restore();
        p.setPen(Qt::white);
        p.setFont(wordsFont());
        p.drawText(wordsRect(), Qt::AlignVCenter | Qt::AlignLeft, shownWords());
    }

public:
    // The status words as drawn: cut short with an ellipsis only when they do not fit even in
    // the smallest size.
    QString shownWords() const {
        return QFontMetrics(wordsFont()).elidedText(QString::fromStdString(model_->status().words), Qt::ElideRight, wordsRect().width());
    }
    // The words' font: 13 pixels, or down to 10 where the bundled face (wider than the one the
    // pill was drawn for) would not fit them beside the buttons.
    QFont wordsFont() const {
        const QString words = QString::fromStdString(model_->status().words);
        QFont f = pillFont(true);
        for (int size = 13; size >= 10; --size) {
            f.setPixelSize(size);
            if (QFontMetrics(f).elidedText(words, Qt::ElideRight, wordsRect().width()) == words) return f;
        }
        return f;
    }

protected:
    // The words and the indicator are a handle: dragging them moves the pill.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && e->position().x() < cancel_->x()) dragFrom_ = e->globalPosition().toPoint() - pos();
        else dragFrom_.reset();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (dragFrom_ && (e->buttons() & Qt::LeftButton)) move(e->globalPosition().toPoint() - *dragFrom_);
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragFrom_.reset(); }

private:
    QPainterPath capsule() const { return roundedRect(QRectF(rect()), height() / 2.0); }
    // The words take everything between the indicator (16 in, 16 wide, 9 apart) and the buttons.
    QRect wordsRect() const {
        const int left = 16 + 16 + 9;
        return QRect(left, 0, cancel_->x() - left, height());
    }

    bool reducingMotion() const { return reduceMotion_ && reduceMotion_(); }

    bool animating() const {
        const auto indicator = stage::CapturePillModel::indicatorFor(model_->status());
        if (indicator == stage::Indicator::turningArc || indicator == stage::Indicator::pulsingDot) return true;
        const double now = nowSeconds();
        if (ring_.runningAt(now)) return true;
        if (!compositing_ || reducingMotion()) return false; // without a compositor nothing springs
        return !stage::springSettled(now - shownSince_, stage::shownResponse, stage::shownDamping) ||
               !stage::springSettled(now - statusSince_, stage::statusResponse, stage::statusDamping);
    }

    void paintIndicator(QPainter& p, const QRectF& box, const CaptureStatus& s, double ring) {
        const QColor green = QColor::fromRgbF(0.2f, 0.84f, 0.42f);
        const QColor track(255, 255, 255, int(0.18 * 255));
        const QRectF circle = box.adjusted(1.25, 1.25, -1.25, -1.25);
        const double now = nowSeconds();
        switch (stage::CapturePillModel::indicatorFor(s)) {
        case stage::Indicator::progressRing: {
            p.setPen(QPen(track, 2.5, Qt::SolidLine, Qt::FlatCap));
            p.drawEllipse(circle);
            p.setPen(QPen(green, 2.5, Qt::SolidLine, Qt::RoundCap));
            const int span = -int(std::lround(std::clamp(ring, 0.0, 1.0) * 360 * 16));
            if (span != 0) p.drawArc(circle, 90 * 16, span);
            break;
        }
        case stage::Indicator::turningArc: {
            p.setPen(QPen(track, 2.5, Qt::SolidLine, Qt::FlatCap));
            p.drawEllipse(circle);
            p.setPen(QPen(QColor(255, 255, 255, int(0.85 * 255)), 2.5, Qt::SolidLine, Qt::RoundCap));
            const double turn = std::fmod(now, 0.9) / 0.9;
            p.drawArc(circle, int(90 * 16 - turn * 360 * 16), -int(0.28 * 360 * 16));
            break;
        }
        case stage::Indicator::pulsingDot: {
            QColor c = green;
            c.setAlphaF(float(stage::pulsingDotOpacity(now - dotSince_)));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QRectF(box.center().x() - 4, box.center().y() - 4, 8, 8));
            break;
        }
        case stage::Indicator::amberDot:
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgbF(1.0f, 0.72f, 0.2f));
            p.drawEllipse(QRectF(box.center().x() - 4, box.center().y() - 4, 8, 8));
            break;
        }
    }

    // The stage's model while the stage lives; once it closes, a copy the fading pill keeps
    // painting from (its buttons then do nothing).
    stage::CapturePillModel* model_;
    stage::CapturePillModel kept_;
    bool compositing_;
    std::function<bool()> reduceMotion_;
    Ease ring_;
    PillButton* cancel_ = nullptr;
    PillButton* save_ = nullptr;
    QTimer timer_;
    bool wasAnimating_ = true;
    bool shown_ = false;
    double shownSince_ = 0;
    std::optional<stage::Indicator> indicator_;
    // When the pulsing dot last appeared (its breath starts there).
    double dotSince_ = 0;
    CaptureStatus shownStatus_;
    std::optional<CaptureStatus> previous_;
    double statusSince_ = -1e9;
    std::optional<QPoint> dragFrom_;
};

class CoverView final : public QWidget {
public:
    explicit CoverView(QImage image) : image_(std::move(image)) {}
    bool drawn() const { return drawn_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QRectF(rect()), image_);
        drawn_ = true;
    }

private:
    QImage image_;
    bool drawn_ = false;
};

} // namespace

struct QtCaptureStage::Impl {
    StageOptions options;
    cr::GRect hole; // the capture area on the stage's screen
    stage::CapturePillModel pill;
    QPointer<FrameView> frame;
    QPointer<StackView> stack;
    QPointer<PillView> hud;
    QPointer<CoverView> cover;
    bool closed = false;
    QObject context; // steps of the stage's own that die with it
};

QtCaptureStage::QtCaptureStage(cr::GRect area, StageOptions options, std::function<void()> save, std::function<void()> cancel)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.options = options;
    const bool comp = options.compositing;
    const QRect screen = pixels(options.screen);
    const cr::GRect hole{area.x - options.screen.x, area.y - options.screen.y, area.width, area.height};
    d.hole = hole;
    const double radius = stage::holeRadius(hole, options.cornerRadius);

    auto* frame = new FrameView(QRectF(hole.x, hole.y, hole.width, hole.height), radius, options.ring, comp);
    preparePanel(frame, comp, true);
    frame->setGeometry(screen);
    if (!comp) frame->shapeToRing();
    fadeIn(frame, comp);
    d.frame = frame;

    auto* stackView = new StackView(comp);
    preparePanel(stackView, comp, true);
    stackView->setGeometry(pixels(stage::cardPanelRect(stage::cardRect(area, options.workArea))));
    stackView->stack.begin(false, stackView->height() - 2 * stage::cardMargin, 1);
    if (comp) stackView->show(); // empty and invisible until its first strip
    d.stack = stackView;

    d.pill.onSave = std::move(save);
    d.pill.onCancel = std::move(cancel);
    auto* hud = new PillView(d.pill, comp, options.reduceMotion);
    preparePanel(hud, comp, false);
    hud->move(pixels(stage::pillRect(options.workArea)).topLeft());
    fadeIn(hud, comp);
    d.hud = hud;
    d.pill.changed = [this] {
        if (impl_->hud) impl_->hud->refresh();
    };
    d.pill.updateStatus(status());
    // Shown on the next turn, so the pill springs to full size once its panel is up.
    // The stage's own context: a stage closed and gone before then leaves nothing to run.
    QTimer::singleShot(0, &d.context, [this] {
        if (impl_->hud) impl_->pill.setShown(true);
    });
}

QtCaptureStage::~QtCaptureStage() { close(); }

void QtCaptureStage::close() {
    Impl& d = *impl_;
    removeCover();
    if (d.closed) return;
    d.closed = true;
    d.pill.setShown(false);
    const bool comp = d.options.compositing;
    fadeOutAndDrop(d.frame, comp);
    fadeOutAndDrop(d.stack, comp);
    if (d.hud) d.hud->detach();
    fadeOutAndDrop(d.hud, comp);
    d.frame = nullptr;
    d.stack = nullptr;
    d.hud = nullptr;
    d.pill.changed = nullptr;
}

void QtCaptureStage::setCornerRadius(double radius) {
    Impl& d = *impl_;
    d.options.cornerRadius = radius;
    if (d.frame) d.frame->setRadius(stage::holeRadius(d.hole, radius));
}

std::optional<cr::GRect> QtCaptureStage::pillRect() const {
    if (!impl_->hud) return std::nullopt;
    const QRect r = impl_->hud->geometry();
    return cr::GRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

void QtCaptureStage::showCover(const QImage& image, cr::GRect rect) {
    Impl& d = *impl_;
    if (d.closed || image.isNull()) return;
    if (d.cover) {
        d.cover->hide();
        d.cover->deleteLater();
    }
    auto* cover = new CoverView(image);
    preparePanel(cover, false, true);
    cover->setGeometry(pixels(rect));
    cover->show();
    d.cover = cover;
    // The cover lies under the dimming and its ring, the card and the pill.
    for (QWidget* w : {static_cast<QWidget*>(d.frame.data()), static_cast<QWidget*>(d.stack.data()), static_cast<QWidget*>(d.hud.data())})
        if (w) w->raise();
}

bool QtCaptureStage::coverDrawn() const { return !impl_->cover || impl_->cover->drawn(); }

void QtCaptureStage::removeCover() {
    Impl& d = *impl_;
    if (!d.cover) return;
    QPointer<CoverView> cover = d.cover;
    d.cover = nullptr;
    fadeOutAndDrop(cover, d.options.compositing);
}

bool QtCaptureStage::hasStack() const { return impl_->stack != nullptr; }

void QtCaptureStage::beginStack(bool growsUp) {
    if (!impl_->stack) return;
    StackView& v = *impl_->stack;
    v.stack.begin(growsUp, v.height() - 2 * stage::cardMargin, v.devicePixelRatioF());
    v.restartAppearance();
    v.changed();
}

void QtCaptureStage::addPiece(const QImage& image, std::int64_t top, std::int64_t bottom, bool eased) {
    if (!impl_->stack || image.isNull()) return;
    StackView& v = *impl_->stack;
    v.stack.addPiece(image, top, bottom, eased, nowSeconds());
    v.changed();
}

stage::CapturePillModel& QtCaptureStage::pill() { return impl_->pill; }

std::optional<cr::GRect> QtCaptureStage::buttonRect(bool save) const {
    if (!impl_->hud) return std::nullopt;
    const QAbstractButton* b = save ? impl_->hud->saveButton() : impl_->hud->cancelButton();
    const QRect r(b->mapToGlobal(QPoint(0, 0)), b->size());
    return cr::GRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

double QtCaptureStage::ringShown() const { return impl_->hud ? impl_->hud->ringShown() : 0; }

std::optional<double> QtCaptureStage::dotAge() const { return impl_->hud ? impl_->hud->dotAge() : std::nullopt; }

double QtCaptureStage::buttonHoverShown(bool save) const {
    if (!impl_->hud) return 0;
    return (save ? impl_->hud->saveButton() : impl_->hud->cancelButton())->hoveredShown();
}

double QtCaptureStage::buttonEnabledShown(bool save) const {
    if (!impl_->hud) return 0;
    return (save ? impl_->hud->saveButton() : impl_->hud->cancelButton())->enabledShown();
}

unsigned long QtCaptureStage::framePanelId() const { return impl_->frame ? impl_->frame->winId() : 0; }
QString QtCaptureStage::pillWords() const { return impl_->hud ? impl_->hud->shownWords() : QString(); }

unsigned long QtCaptureStage::pillPanelId() const { return impl_->hud ? impl_->hud->winId() : 0; }

void QtCaptureStage::statusChanged() { impl_->pill.updateStatus(status()); }

namespace {
// Asked on Qt's own connection: a connection of the stage's own would open on the GUI thread at
// every capture, a wait on the display.
bool compositingNow() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return false;
    char* host = nullptr;
    int display = 0, screen = 0;
    if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
    std::free(host);
    return platform::desktop::CompositorDetector(x11->connection(), screen).isCompositing();
}
} // namespace

std::unique_ptr<ScrollStage> makeScreenStage(cr::GRect area, double cornerRadius, std::function<void()> save, std::function<void()> cancel) {
    QScreen* on = QGuiApplication::screenAt(QPoint(int(area.midX()), int(area.midY())));
    if (!on) on = QGuiApplication::primaryScreen();
    const QRect g = on ? on->geometry() : QRect(0, 0, 1, 1);
    const QRect work = on ? on->availableGeometry() : g;
    StageOptions o;
    o.screen = cr::GRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    o.workArea = cr::GRect{double(work.x()), double(work.y()), double(work.width()), double(work.height())};
    o.compositing = compositingNow();
    o.ring = QGuiApplication::palette().color(QPalette::Highlight);
    o.cornerRadius = cornerRadius;
    o.reduceMotion = [] { return platform::desktop::MotionPreference::shared().reducesMotion(); };
    auto made = std::make_unique<QtCaptureStage>(area, o, std::move(save), std::move(cancel));
    const cr::GRect pill = made->pillRect().value_or(cr::GRect{});
    const cr::GRect card = stage::cardRect(area, o.workArea);
    const cr::GRect saveAt = made->buttonRect(true).value_or(cr::GRect{});
    const cr::GRect cancelAt = made->buttonRect(false).value_or(cr::GRect{});
    char line[320];
    std::snprintf(line, sizeof line, "stage_shown compositing=%s ring=%s pill=%d,%d,%d,%d card=%d,%d,%d,%d save=%d,%d,%d,%d cancel=%d,%d,%d,%d",
                  o.compositing ? "true" : "false", o.ring.name().toLatin1().constData(), int(pill.x), int(pill.y), int(pill.width),
                  int(pill.height), int(card.x), int(card.y), int(card.width), int(card.height), int(saveAt.x), int(saveAt.y), int(saveAt.width),
                  int(saveAt.height), int(cancelAt.x), int(cancelAt.y), int(cancelAt.width), int(cancelAt.height));
    logDefault(line);
    return made;
}

} // namespace quillora::scrolling::controller
