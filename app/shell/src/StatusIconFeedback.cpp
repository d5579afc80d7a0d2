/*
 * Puts the active picture on the status button and later calls restore_ to end it. showActive
 * swaps the image, then leaves the length of the wait to a zero-delay timer: 15 seconds if
 * cardHeadingHome_ says so, otherwise 3. cardArrived and cardGone cut the long wait short.
 * scheduleRevert cancels the previous revert first, so one at most is pending.
 */
#include "quillora/shell/StatusIconFeedback.h"

#include "quillora/onboarding/BrandKit.h"

#include <QPainter>
#include <QPixmap>

namespace quillora::shell {

StatusIconFeedback::StatusIconFeedback(std::function<std::optional<Button>()> button, std::function<void()> restore,
                                       std::function<bool()> cardHeadingHome, std::function<bool()> reduceMotion,
                                       ShellClock& clock)
    : button_(std::move(button)), restore_(std::move(restore)), cardHeadingHome_(std::move(cardHeadingHome)),
      reduceMotion_(std::move(reduceMotion)), clock_(clock) {}

StatusIconFeedback::~StatusIconFeedback() {
    // Both timers capture this, so they are cancelled before the members go.
    cancelRevert();
    if (planTimer_) clock_.cancel(*planTimer_);
}

QIcon StatusIconFeedback::activeImage() {
    QIcon icon;
    for (int px : {18, 36}) {
        QPixmap pixmap(px, px);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        onboarding::paintBrandMark(p, QRectF(0, 0, px, px));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void StatusIconFeedback::cancelRevert() {
    if (revertTimer_) clock_.cancel(*revertTimer_);
    revertTimer_.reset();
    revertDue_.reset();
}

void StatusIconFeedback::showActive() {
    // With no button the timers still run, so restore_ is called all the same.
    if (auto b = button_ ? button_() : std::nullopt) {
        cancelRevert();
        const QIcon active = activeImage();
        if (!active.isNull() && b->setImage) b->setImage(active);
    }
    // Decided on the next turn, after the caller has presented its toast.
    if (planTimer_) clock_.cancel(*planTimer_);
    // The callback holds a raw this and may touch it only while this token lives.
    std::weak_ptr<bool> alive = alive_;
    planTimer_ = clock_.schedule(0, [this, alive] {
        if (alive.expired()) return;
        planTimer_.reset();
        planRevert();
    });
}

void StatusIconFeedback::planRevert() {
    waitsForLanding_ = cardHeadingHome_ && cardHeadingHome_();
    // 15 seconds is the fallback for when neither cardArrived nor cardGone comes.
    scheduleRevert(waitsForLanding_ ? 15.0 : 3.0);
}

void StatusIconFeedback::scheduleRevert(double seconds) {
    cancelRevert();
    std::weak_ptr<bool> alive = alive_;
    revertDue_ = clock_.now() + seconds;
    revertTimer_ = clock_.schedule(seconds, [this, alive] {
        if (alive.expired()) return;
        // The timer has fired, so forget its handle before anything tries to cancel it.
        revertTimer_.reset();
        revertDue_.reset();
        revert();
    });
}

void StatusIconFeedback::revert() {
    if (auto b = button_ ? button_() : std::nullopt)
        if (b->crossFade) b->crossFade();
    if (restore_) restore_();
}

void StatusIconFeedback::bump() {
    if (reduceMotion_ && reduceMotion_()) return;
    if (auto b = button_ ? button_() : std::nullopt)
        if (b->bump) b->bump();
}

void StatusIconFeedback::cardArrived() {
    bump();
    if (waitsForLanding_) {
        // Clearing the flag lets the first of arrival or departure set the delay; a later one
        // changes nothing.
        waitsForLanding_ = false;
        scheduleRevert(0.5);
    }
}

void StatusIconFeedback::cardGone() {
    if (waitsForLanding_) {
        waitsForLanding_ = false;
        scheduleRevert(0.3);
    }
}

} // namespace quillora::shell
