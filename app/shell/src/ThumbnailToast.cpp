/*
 * Runs one toast card in the lower right of a screen. The show methods write the card's text and
 * picture to state_, call present if no panel is up, and set a deadline on the shared clock.
 * Hovering pauses the dismiss timer; when it fires, the card slides out, fades, or flies to the
 * status item as a snapshot on a separate overlay. After a slide or fade, depart waits for the
 * animation before closePanel removes the panel. Delayed callbacks hold a QPointer, so they do
 * nothing once the toast is gone.
 */
#include "quillora/shell/ThumbnailToast.h"

#include "quillora/capture/OutOfCaptures.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/GlideHome.h"
#include "quillora/shell/ToastViews.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace quillora::shell {

// The full-screen, click-through layer on which the snapshot of a timed-out card flies home.
class GlideOverlay : public QWidget {
public:
    // Flight time runs from construction and is read from the clock, not counted in frames, so a
    // late repaint skips ahead and does not stretch the flight.
    GlideOverlay(const QRect& screenFrame, QPixmap snapshot, GlidePlan plan, ShellClock& clock)
        : snapshot_(std::move(snapshot)), plan_(plan), clock_(clock), started_(clock.now()) {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                       Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // close() also frees the overlay, which is why its users hold it in a QPointer.
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName("ToastGlideOverlay");
        setGeometry(screenFrame);
        frame_.setInterval(16);
        QObject::connect(&frame_, &QTimer::timeout, this, [this] { update(); });
        frame_.start();
    }
    const GlidePlan& plan() const { return plan_; }

protected:
    void paintEvent(QPaintEvent*) override {
        // Past the end the last position is held until the overlay closes: with a duration of 0.8,
        // an elapsed 0.9 counts as 0.8.
        const double elapsed = std::min(clock_.now() - started_, plan_.duration);
        QPainter p(this);
        // Source mode overwrites the old frame's pixels, alpha included. Filling with transparent
        // in SourceOver mode would change nothing and leave a trail.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setOpacity(plan_.opacity(elapsed));
        const QPointF centre = plan_.position(elapsed);
        const double s = plan_.scale(elapsed);
        // Pixels become logical units first: 600 pixels at ratio 2 are 300 units, and scale 0.5
        // draws 150.
        const QSizeF size = QSizeF(snapshot_.size()) / snapshot_.devicePixelRatio() * s;
        p.drawPixmap(QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size), snapshot_,
                     QRectF(snapshot_.rect()));
    }

private:
    QPixmap snapshot_;
    GlidePlan plan_;
    ShellClock& clock_;
    double started_;
    QTimer frame_;
};

namespace {

// The panel that hosts the root view. Without a compositing manager the margin cannot be
// transparent, so the panel is cut to the card's rounded shape instead of showing black corners.
class ToastPanel : public QWidget {
public:
    explicit ToastPanel(bool translucent) {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                       Qt::X11BypassWindowManagerHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
        // fitWindow reads this attribute back to decide whether the panel needs a mask.
        if (translucent) setAttribute(Qt::WA_TranslucentBackground);
        setObjectName("ThumbnailToast");
    }
};

} // namespace

ThumbnailToast::ThumbnailToast(ShellClock& clock, platform::Settings* settings, QObject* parent)
    : QObject(parent), clock_(clock), settings_(settings) {}

// The panels and the overlay have no Qt parent, so they are deleted here. QPointers to windows
// already freed are null, and deleting null does nothing.
ThumbnailToast::~ThumbnailToast() {
    if (dismissTimer_) clock_.cancel(*dismissTimer_);
    if (departure_) clock_.cancel(*departure_);
    delete window_.data();
    delete overlay_.data();
    for (const QPointer<QWidget>& panel : retired_) delete panel.data();
}

// Hides at once but leaves deletion to the event loop, because a tap or swipe handler of this very
// panel may still be running. retired_ lets the destructor free panels the loop has not reached;
// null entries are those it has.
void ThumbnailToast::retire(QWidget* panel) {
    panel->hide();
    panel->deleteLater();
    retired_.removeAll(nullptr);
    retired_.append(panel);
}

QWidget* ThumbnailToast::glideOverlay() const { return overlay_.data(); }


QPoint ThumbnailToast::pointerNow() const { return environment.pointer ? environment.pointer() : QCursor::pos(); }

// Drops what a content card left behind, so that a status card neither shows the old picture nor
// opens its file.
void ThumbnailToast::clearPictureAndTap() {
    state_.setThumbnail(std::nullopt);
    state_.setImageURL(std::nullopt);
    state_.setOnTap({});
}

void ThumbnailToast::showContent(const std::filesystem::path& imageURL, std::optional<QImage> image,
                                 const ToastWording::Words& words, bool isRecording, QScreen* screen,
                                 std::function<void(const std::filesystem::path&)> customAction) {
    // Set when the user swiped away the processing card: its result is swallowed once, and the
    // next content is shown again.
    if (wasDismissedByUser_) {
        wasDismissedByUser_ = false;
        return;
    }
    state_.setMode(ToastState::Mode::content);
    state_.setThumbnail(std::move(image));
    state_.setImageURL(imageURL);
    state_.setShowsPaste(words.showsPaste);
    state_.setIsRecording(isRecording);
    state_.setTitle(words.title);
    state_.setSubtitle(words.subtitle);
    state_.setHoverHint(words.hoverHint);
    state_.setShot(state_.shot() + 1);
    QPointer<ThumbnailToast> self(this);
    state_.setOnTap([self, imageURL, isRecording, customAction] {
        if (self) self->handleCardTap(imageURL, isRecording, customAction);
    });
    // A panel that is already up is reused and just changes its content.
    if (!panelUp()) present(screen);
    setDeadline(4.0);
}

void ThumbnailToast::showProcessing(QScreen* screen) {
    // A swipe on an earlier processing card must not swallow the result of this one.
    wasDismissedByUser_ = false;
    state_.setMode(ToastState::Mode::processing);
    state_.setTitle("Processing");
    state_.setSubtitle("Extracting context…");
    clearPictureAndTap();
    if (!panelUp()) present(screen);
    // Processing has no deadline. The card stays until another show method replaces it or the user
    // dismisses it, so a deadline left by an earlier card is dropped.
    cancelDismissTimer();
}

void ThumbnailToast::showError(const std::string& title, const std::string& subtitle, QScreen* screen) {
    state_.setMode(ToastState::Mode::error);
    state_.setTitle(title);
    state_.setSubtitle(subtitle);
    clearPictureAndTap();
    if (!panelUp()) present(screen);
    setDeadline(4.0);
}

void ThumbnailToast::showMovedToTrash(QScreen* screen) {
    state_.setMode(ToastState::Mode::confirmation);
    state_.setTitle("Moved to Trash");
    state_.setSubtitle("Recoverable from the Trash");
    clearPictureAndTap();
    state_.setHoverHint(std::nullopt);
    // The confirmation card's footer reads this flag, so a value left by a content card would show
    // the paste keys here.
    state_.setShowsPaste(false);
    if (!panelUp()) present(screen);
    setDeadline(2.5);
}

void ThumbnailToast::showCopyResult(bool succeeded, QScreen* screen) {
    state_.setMode(ToastState::Mode::confirmation);
    state_.setTitle(succeeded ? "Copied" : "Saved");
    state_.setSubtitle(succeeded ? "" : "Clipboard unavailable. Copy again from the gallery.");
    clearPictureAndTap();
    state_.setHoverHint(std::nullopt);
    state_.setShowsPaste(succeeded);
    if (!panelUp()) present(screen);
    setDeadline(succeeded ? 2.5 : 4.0);
}

void ThumbnailToast::showUpdateReady(const std::string& version, std::function<void()> action) {
    state_.setMode(ToastState::Mode::update);
    state_.setTitle("Quillora " + version);
    state_.setSubtitle("Ready to install. Click to update.");
    state_.setThumbnail(std::nullopt);
    state_.setImageURL(std::nullopt);
    QPointer<ThumbnailToast> self(this);
    state_.setOnTap([self, action] {
        // The action runs before self is tested, since it may destroy the toast.
        if (action) action();
        if (self) self->fadeOut();
    });
    if (!panelUp()) present(nullptr);
    setDeadline(7.0);
}

void ThumbnailToast::showUpdated(const std::string& version, const std::optional<std::string>& detail,
                                 std::function<void()> action) {
    state_.setMode(ToastState::Mode::update);
    state_.setTitle("Updated to " + version);
    // The default is for a missing detail; an empty string stays empty and the card then has no
    // second line.
    state_.setSubtitle(detail.value_or("Up to date"));
    state_.setThumbnail(std::nullopt);
    state_.setImageURL(std::nullopt);
    QPointer<ThumbnailToast> self(this);
    state_.setOnTap([self, action] {
        if (action) action();
        if (self) self->fadeOut();
    });
    if (!panelUp()) present(nullptr);
    setDeadline(7.0);
}

// Stores the deadline as an absolute clock time, so hovering pauses the timer but not the
// countdown. wasHovered_ starts afresh, or the new card would inherit the longer minimum wait of
// the last one.
void ThumbnailToast::setDeadline(double seconds) {
    dismissDeadline_ = clock_.now() + seconds;
    wasHovered_ = false;
    armDismissTimer();
}

// customAction takes the place of both general handlers; without it isRecording picks one. If the
// chosen handler is not set, the tap just closes the card.
void ThumbnailToast::handleCardTap(const std::filesystem::path& url, bool isRecording,
                                   const std::function<void(const std::filesystem::path&)>& customAction) {
    QScreen* screen = currentScreen_;
    if (customAction)
        customAction(url);
    else if (isRecording && onRecordingTap)
        onRecordingTap(url, screen);
    else if (!isRecording && onTap)
        onTap(url, screen);
    fadeOut();
}

void ThumbnailToast::closePanel() {
    // A pending departure belongs to the old panel. Left running, it would close the panel that
    // present is about to make.
    if (departure_) {
        clock_.cancel(*departure_);
        departure_.reset();
    }
    if (window_) retire(window_);
    window_ = nullptr;
    root_ = nullptr;
    departing_ = false;
}

void ThumbnailToast::present(QScreen* screen) {
    if (window_) {
        // A panel still leaving counts as gone: the new card gets a fresh panel.
        const bool wasLeaving = departing_;
        // The flag was read first because closePanel clears it. closePanel also cancels the timer
        // that would have reported the departure, so the report is made here.
        closePanel();
        if (wasLeaving && onGoneWithoutLanding) onGoneWithoutLanding();
    }
    // The new panel has had no hover yet; a leftover true would keep armDismissTimer from
    // starting.
    isHovering_ = false;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    // With no screen given, the one under the pointer is used, then the primary. With two
    // 1920-wide screens side by side, a pointer at x 2500 picks the second.
    if (!screen) {
        const QPoint at = pointerNow();
        for (QScreen* s : QGuiApplication::screens())
            if (s->geometry().contains(at)) {
                screen = s;
                break;
            }
    }
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    currentScreen_ = screen;

    const bool translucent = environment.compositing && environment.compositing();
    auto* panel = new ToastPanel(translucent);
    panel->setScreen(screen);
    panel->setGeometry(QRect(screen->geometry().topLeft(), QSize(100, 100)));
    capture::OutOfCaptures::shared().registerWindow(panel);

    auto* root = new ToastRootView(state_, environment.reduceMotion, translucent, panel);
    QPointer<ThumbnailToast> self(this);
    root->onSwipeDismiss = [self] {
        if (self) self->handleSwipeDismiss();
    };
    root->onSize = [self](int w, int h) {
        if (self) self->fitWindow(w, h);
    };
    state_.setOnHoverChange([self](bool hovering) {
        if (self) self->handleHoverChange(hovering);
    });
    // Remembered so that a card appearing under a resting pointer does not count as hovered.
    pointerAtPresent_ = pointerNow();
    // Both pointers must be set before fitWindow, which returns at once without a window.
    window_ = panel;
    root_ = root;
    const QSize fitting = root->sizeHint();
    fitWindow(fitting.width(), fitting.height());

    // Transparent before it is shown, so the card does not flash at full strength ahead of the
    // fade.
    panel->setWindowOpacity(0.0);
    capture::OutOfCaptures::shared().showWhenAllowed(panel);
    auto* fadeIn = new QPropertyAnimation(panel, "windowOpacity", panel);
    fadeIn->setDuration(180);
    fadeIn->setStartValue(0.0);
    fadeIn->setEndValue(1.0);
    fadeIn->setEasingCurve(QEasingCurve::OutQuad);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    Q_EMIT presented();
}

// Anchors the card by its lower right corner, so a growing card extends up and to the left. On a
// work area of 1920 by 1040 at the origin, the card ends at x 1904 and y 1024 whatever the margin.
// Empty sizes are ignored.
void ThumbnailToast::fitWindow(int width, int height) {
    if (!window_ || !currentScreen_ || width <= 0 || height <= 0) return;
    const QRect v = currentScreen_->availableGeometry();
    // The card ends 16 points inside the right and bottom edges; the margin reaches past them.
    const QRect frame(v.x() + v.width() - 16 - width + ToastRootView::margin,
                      v.y() + v.height() - 16 + ToastRootView::margin - height, width, height);
    if (frame != window_->geometry()) {
        window_->setGeometry(frame);
        if (root_) root_->setGeometry(0, 0, width, height);
    }
    if (root_ && !window_->testAttribute(Qt::WA_TranslucentBackground))
    {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(root_->cardRect()), 21, 21);
        // The mask follows the card's current size, so it is set on each call. Its radius of 21
        // must equal the painted cardRadius, or the cut and the drawn corners would differ.
        window_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
}

// Replaces the pending timer with one for the time left. While hovered it starts none and keeps
// the deadline for later.
void ThumbnailToast::armDismissTimer() {
    if (dismissTimer_) clock_.cancel(*dismissTimer_);
    dismissTimer_.reset();
    if (!dismissDeadline_) return;
    if (!panelUp() || isHovering_) return;
    const double t = *dismissDeadline_ - clock_.now();
    // With 0.4 seconds left, a card that was hovered gets 1.5 and one that was not gets 0.4. A
    // deadline already past still waits 0.05.
    const double wait = wasHovered_ ? std::max(t, 1.5) : std::max(t, 0.05);
    QPointer<ThumbnailToast> self(this);
    dismissTimer_ = clock_.schedule(wait, [self] {
        if (!self) return;
        // Cleared first, because the exit methods cancel dismissTimer_ and this one has already
        // fired.
        self->dismissTimer_.reset();
        self->dismissTimerFired();
    });
}

void ThumbnailToast::cancelDismissTimer() {
    if (dismissTimer_) clock_.cancel(*dismissTimer_);
    dismissTimer_.reset();
    dismissDeadline_.reset();
}

void ThumbnailToast::handleHoverChange(bool hovering) {
    if (hovering) {
        if (pointerAtPresent_) {
            const QPoint now = pointerNow();
            const double dx = now.x() - pointerAtPresent_->x(), dy = now.y() - pointerAtPresent_->y();
            // A move of one point sideways gives 1.0 and is still rest; one across and one down
            // gives 1.41 and counts. After the first real move the stored point is dropped, and
            // later hovers count at once.
            if (std::sqrt(dx * dx + dy * dy) <= 1.0) return;
            pointerAtPresent_.reset();
        }
        isHovering_ = true;
        wasHovered_ = true;
        // With isHovering_ set, this call just cancels the timer, which is the pause.
        armDismissTimer();
    } else {
        isHovering_ = false;
        // Restarts the timer, with at least 1.5 seconds to go if the card was really hovered.
        armDismissTimer();
    }
}

void ThumbnailToast::dismissTimerFired() {
    if (state_.mode() == ToastState::Mode::confirmation) {
        slideOut();
        return;
    }
    // The flight needs a compositor for its transparent overlay, and a status item on the card's
    // own screen, since the overlay covers that one screen. If a condition fails, the card fades
    // where it is.
    if (state_.mode() == ToastState::Mode::content && !environment.reduceMotion() && environment.menuBarVisible() &&
        environment.compositing && environment.compositing() && !isHovering_ && panelUp() && currentScreen_ &&
        statusItemFrame) {
        if (const std::optional<QRect> frame = statusItemFrame();
            frame && frame->isValid() && currentScreen_->geometry().intersects(*frame)) {
            glideHome(currentScreen_, *frame);
            return;
        }
    }
    fadeOut();
}

// Marks the panel as leaving and closes it after the given seconds. The callers pass the length of
// their own animation, 0.2 for 200 ms; a shorter time would cut the animation off.
void ThumbnailToast::depart(double seconds) {
    departing_ = true;
    QPointer<ThumbnailToast> self(this);
    departure_ = clock_.schedule(seconds, [self] {
        if (!self) return;
        self->departure_.reset();
        self->windowGone();
    });
}

void ThumbnailToast::fadeOut() {
    cancelDismissTimer();
    isHovering_ = false;
    if (!panelUp()) return;
    auto* fade = new QPropertyAnimation(window_, "windowOpacity", window_);
    fade->setDuration(200);
    // No start value is set, so the fade begins at the current opacity and a card still fading in
    // does not jump.
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InQuad);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    depart(0.2);
}

void ThumbnailToast::slideOut() {
    cancelDismissTimer();
    isHovering_ = false;
    if (!panelUp()) return;
    auto* slide = new QPropertyAnimation(window_, "pos", window_);
    slide->setDuration(250);
    // Moves 250 points right from wherever the panel stands, while the second animation fades it
    // over the same time.
    slide->setEndValue(window_->pos() + QPoint(250, 0));
    slide->setEasingCurve(QEasingCurve::InQuad);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    auto* fade = new QPropertyAnimation(window_, "windowOpacity", window_);
    fade->setDuration(250);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InQuad);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    depart(0.25);
}

void ThumbnailToast::windowGone() {
    // Close first: the callback may show a new card, and closing afterwards would take that one
    // down.
    closePanel();
    if (onGoneWithoutLanding) onGoneWithoutLanding();
}

void ThumbnailToast::handleSwipeDismiss() {
    // Just the processing card has a result still to come, so just its swipe is remembered for
    // showContent.
    if (state_.mode() == ToastState::Mode::processing) wasDismissedByUser_ = true;
    slideOut();
}

void ThumbnailToast::glideHome(QScreen* screen, const QRect& statusItem) {
    cancelDismissTimer();
    if (!window_ || !root_) {
        fadeOut();
        return;
    }
    // Jump to the end of the pop-in, so the snapshot shows the card at full size.
    root_->finishPopIn();
    const QPixmap snapshot = QPixmap::fromImage(root_->render());
    if (snapshot.isNull()) {
        fadeOut();
        return;
    }
    const QRect screenFrame = screen->geometry();
    // The overlay paints in its own coordinates, so global ones are shifted by the screen's
    // origin: on a screen starting at x 1920, an item at 3000 becomes 1080.
    const QRectF panel = QRectF(window_->geometry()).translated(-screenFrame.topLeft());
    const QRectF home = QRectF(statusItem).translated(-screenFrame.topLeft());
    long long seen = 0;
    if (settings_) {
        // The plan gets the count before this flight, so the first one sees 0. Without settings it
        // is 0 each time.
        seen = settings_->intValue("toast.glidesSeen", 0);
        settings_->setValue("toast.glidesSeen", seen + 1);
    }
    const GlidePlan plan = GlidePlan::make(panel, home, seen);
    if (overlay_) overlay_->close();
    auto* overlay = new GlideOverlay(screenFrame, snapshot, plan, clock_);
    platform::desktop::makeClickThrough(overlay); // the screen-wide overlay never takes a click
    capture::OutOfCaptures::shared().registerWindow(overlay);
    overlay_ = overlay;
    QPointer<GlideOverlay> weakOverlay(overlay);
    clock_.schedule(plan.duration, [weakOverlay] {
        if (weakOverlay) weakOverlay->close();
    });
    QPointer<ThumbnailToast> self(this);
    // Arrival is reported at 80 % of the flight, so after 0.8 of a 1-second plan, while the
    // overlay is still up.
    clock_.schedule(plan.duration * 0.8, [self] {
        if (self && self->onArrivedHome) self->onArrivedHome();
    });
    capture::OutOfCaptures::shared().showWhenAllowed(overlay);
    // The panel goes after the overlay is asked to show. windowGone is bypassed on purpose: this
    // card does land, so onGoneWithoutLanding must stay silent.
    retire(window_);
    window_ = nullptr;
    root_ = nullptr;
    Q_EMIT glideStarted();
}

} // namespace quillora::shell
