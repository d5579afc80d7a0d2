// The toast's root view: the swipe, the capture picture's sizes, the cards' accessibility, the
// view's answers to state changes (image loading, spinner, flash, pop-in) and the pointer. The
// cards are measured and painted in ToastCardPainting.cpp.
#include "quillora/shell/ToastViews.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/onboarding/BrandKit.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainterPath>
#include <QScreen>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <thread>

namespace quillora::shell {

// ---------------------------------------------------------------- swipe

void SwipeGesture::press(QPointF at) {
    pressed = true;
    dragging = false;
    pressAt = at;
}

void SwipeGesture::move(QPointF at) {
    if (!pressed) return;
    const QPointF d = at - pressAt;
    if (!dragging && std::hypot(d.x(), d.y()) >= 10) dragging = true;
    if (dragging) dragOffset = d.x();
}

SwipeGesture::Outcome SwipeGesture::release(QPointF at) {
    move(at);
    const bool wasDragging = dragging;
    pressed = false;
    dragging = false;
    if (!wasDragging) return Outcome::tap;
    if (at.x() - pressAt.x() > 50) return Outcome::dismiss; // keeps its offset: the panel leaves
    dragOffset = 0;
    return Outcome::springBack;
}

// ---------------------------------------------------------------- capture picture sizes

QSizeF CapturePicture::displaySize(std::optional<QSizeF> picture, std::optional<QSizeF> natural) {
    if (!picture || picture->width() <= 0) return QSizeF(244, 152.5);
    const double w = std::min(244.0, natural ? natural->width() : 244.0);
    return QSizeF(w, picture->height() / picture->width() * w);
}

double CapturePicture::areaHeight(const QSizeF& display) { return std::clamp(display.height(), 88.0, 170.0); }

double CapturePicture::sharpMaxPixelSize(std::optional<QSizeF> natural) {
    if (!natural) return 585.6;
    const double ratio = natural->width() > 1 ? natural->height() / natural->width() : natural->height();
    return ratio >= 1 ? std::min(ratio * 585.6, 12000.0) : 585.6;
}

namespace {
QString joined(const QStringList& parts) {
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty()) kept << p;
    return kept.join(QStringLiteral(". "));
}
QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

QString captureCardAccessibilityLabel(const ToastState& state) {
    return joined({q(state.title()), q(state.subtitle())});
}

QString confirmationCardAccessibilityLabel(const ToastState& state) {
    return joined({q(state.title()), state.showsPaste() ? QStringLiteral("Paste with Ctrl V") : QString(),
                   q(state.subtitle())});
}

ToastRootView::ToastRootView(ToastState& state, std::function<bool()> reduceMotion, bool translucent, QWidget* parent)
    : QWidget(parent), state_(state), reduceMotion_(std::move(reduceMotion)), translucent_(translucent),
      lastMode_(state.mode()) {
    if (!reduceMotion_) reduceMotion_ = [] { return false; };
    // The brand faces register with the first card shown, not at launch.
    onboarding::loadBrandFonts();
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground, translucent_);
    connect(&state_, &ToastState::changed, this, &ToastRootView::stateChanged);
    connect(&state_, &ToastState::shotChanged, this, &ToastRootView::startFlash);
    resize(sizeHint());
    updateAccessibility();
    if (state_.mode() == ToastState::Mode::content) loadImages();
}

void ToastRootView::reportSize() {
    const QSize size = sizeHint();
    if (size == reported_) return;
    reported_ = size;
    resize(size);
    if (onSize) onSize(size.width(), size.height());
}

void ToastRootView::updateAccessibility() {
    switch (state_.mode()) {
    case ToastState::Mode::content:
        setAccessibleName(captureCardAccessibilityLabel(state_));
        setAccessibleDescription(state_.hoverHint() ? q(*state_.hoverHint()) : QString());
        break;
    case ToastState::Mode::confirmation:
        setAccessibleName(confirmationCardAccessibilityLabel(state_));
        setAccessibleDescription({});
        break;
    default:
        setAccessibleName(joined({q(state_.title()), q(state_.subtitle())}));
        setAccessibleDescription({});
    }
}

void ToastRootView::stateChanged() {
    if (state_.mode() != lastMode_) {
        // A switch back to the capture card starts from its creation defaults.
        if (state_.mode() == ToastState::Mode::content) {
            hovered_ = false;
            loadedURL_.reset();
        }
        lastMode_ = state_.mode();
    }
    if (state_.mode() == ToastState::Mode::content && state_.imageURL() != loadedURL_) loadImages();
    if (state_.mode() == ToastState::Mode::processing && !spinAnimation_) {
        auto* spin = new QVariantAnimation(this);
        spin->setStartValue(0.0);
        spin->setEndValue(360.0);
        spin->setDuration(1000);
        spin->setLoopCount(-1);
        connect(spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            spinner_ = v.toDouble();
            update();
        });
        spinAnimation_ = spin;
        if (isVisible()) spin->start(QAbstractAnimation::DeleteWhenStopped);
    } else if (state_.mode() != ToastState::Mode::processing && spinAnimation_) {
        spinAnimation_->stop();
    }
    updateAccessibility();
    reportSize();
    update();
}

void ToastRootView::startFlash() {
    if (reduceMotion_()) return;
    flash_ = 0.55;
    if (flashAnimation_) flashAnimation_->stop();
    auto* anim = new QVariantAnimation(this);
    anim->setStartValue(0.55);
    anim->setEndValue(0.0);
    anim->setDuration(450);
    anim->setEasingCurve(QEasingCurve::OutQuad);
    connect(anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        flash_ = v.toDouble();
        update();
    });
    flashAnimation_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastRootView::loadImages() {
    sharper_.reset();
    natural_.reset();
    loadedURL_ = state_.imageURL();
    const int generation = ++loadGeneration_;
    if (!state_.imageURL()) return;
    const std::filesystem::path url = *state_.imageURL();
    QScreen* screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->devicePixelRatio() : 2.0;
    const bool needsThumbnail = !state_.thumbnail().has_value();
    QPointer<ToastRootView> self(this);
    // The file is read off the GUI thread; every result comes back only while the URL is unchanged.
    loaders_.emplace_back([self, url, scale, needsThumbnail, generation] {
        std::optional<QSizeF> size;
        {
            QImageReader reader(QString::fromStdString(url.string()));
            const QSize pixels = reader.size();
            if (pixels.isValid()) size = QSizeF(pixels.width() / scale, pixels.height() / scale);
        }
        std::optional<QImage> thumbnail;
        if (needsThumbnail) thumbnail = capture::loadThumbnail(url).get();
        const double t = CapturePicture::sharpMaxPixelSize(size);
        std::optional<QImage> sharp;
        {
            QImageReader reader(QString::fromStdString(url.string()));
            reader.setAutoTransform(true);
            const QSize full = reader.size();
            if (full.isValid() && full.width() > 0 && full.height() > 0) {
                const double longSide = std::max(full.width(), full.height());
                if (longSide > t) reader.setScaledSize((QSizeF(full) * (t / longSide)).toSize().expandedTo(QSize(1, 1)));
            }
            QImage image = reader.read();
            if (!image.isNull()) sharp = image;
        }
        QMetaObject::invokeMethod(qApp, [self, url, size, thumbnail, sharp, generation] {
            if (!self || self->loadGeneration_ != generation || self->state_.imageURL() != url) return;
            self->natural_ = size;
            if (thumbnail && !self->state_.thumbnail()) self->state_.setThumbnail(*thumbnail);
            if (sharp) self->sharper_ = sharp;
            self->reportSize();
            self->update();
        }, Qt::QueuedConnection);
    });
}

ToastRootView::~ToastRootView() {
    for (std::thread& loader : loaders_)
        if (loader.joinable()) loader.join();
}

void ToastRootView::finishPopIn() {
    if (popAnimation_) popAnimation_->stop();
    arrived_ = true;
    popProgress_ = 1;
    update();
}

void ToastRootView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reportSize();
    if (spinAnimation_ && spinAnimation_->state() != QAbstractAnimation::Running)
        spinAnimation_->start(QAbstractAnimation::DeleteWhenStopped);
    if (arrived_) return;
    arrived_ = true;
    if (reduceMotion_()) {
        popProgress_ = 1;
    } else {
        auto* pop = new QVariantAnimation(this);
        pop->setStartValue(0.0);
        pop->setEndValue(1.0);
        pop->setDuration(420);
        pop->setEasingCurve(QEasingCurve::OutBack);
        connect(pop, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            popProgress_ = v.toDouble();
            update();
        });
        popAnimation_ = pop;
        pop->start(QAbstractAnimation::DeleteWhenStopped);
    }
    if (state_.mode() == ToastState::Mode::content) startFlash();
}

void ToastRootView::setPointerInside(bool inside) {
    if (inside == pointerInside_) return;
    pointerInside_ = inside;
    if (state_.mode() == ToastState::Mode::content) hovered_ = inside;
    update();
    if (state_.onHoverChange()) state_.onHoverChange()(inside);
}

void ToastRootView::pointerPressed(QPointF at) { swipe_.press(at); }

void ToastRootView::pointerMoved(QPointF at) {
    if (swipe_.pressed) {
        swipe_.move(at);
        update();
    }
    setPointerInside(cardShape().contains(at));
}

void ToastRootView::pointerReleased(QPointF at) {
    const QPainterPath card = cardShape();
    const double before = swipe_.dragOffset;
    switch (swipe_.release(at)) {
    case SwipeGesture::Outcome::dismiss:
        if (onSwipeDismiss) onSwipeDismiss();
        return;
    case SwipeGesture::Outcome::springBack: {
        if (springAnimation_) springAnimation_->stop();
        auto* spring = new QVariantAnimation(this);
        spring->setStartValue(std::max(before, 0.0));
        spring->setEndValue(0.0);
        spring->setDuration(300);
        spring->setEasingCurve(QEasingCurve::OutBack);
        connect(spring, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            springShift_ = v.toDouble();
            update();
        });
        springAnimation_ = spring;
        spring->start(QAbstractAnimation::DeleteWhenStopped);
        return;
    }
    case SwipeGesture::Outcome::tap: {
        if (!card.contains(at)) return;
        const ToastState::Mode mode = state_.mode();
        // Confirmation and processing cards take no taps.
        if (mode == ToastState::Mode::content || mode == ToastState::Mode::error || mode == ToastState::Mode::update) {
            if (auto tap = state_.onTap()) tap();
        }
        return;
    }
    }
}

void ToastRootView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) pointerPressed(e->position());
}
void ToastRootView::mouseMoveEvent(QMouseEvent* e) { pointerMoved(e->position()); }
void ToastRootView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) pointerReleased(e->position());
}
void ToastRootView::leaveEvent(QEvent* e) {
    QWidget::leaveEvent(e);
    setPointerInside(false);
}

} // namespace quillora::shell
