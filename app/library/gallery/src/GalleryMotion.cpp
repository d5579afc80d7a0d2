#include "quillora/library/gallery/GalleryMotion.h"

namespace quillora::library {

namespace {
std::function<bool()>& source() {
    static std::function<bool()> reader;
    return reader;
}
} // namespace

void GalleryMotion::setReduceMotionSource(std::function<bool()> reader) { source() = std::move(reader); }

bool GalleryMotion::reduceMotion() { return source() && source()(); }

AnimatedValue::AnimatedValue(double initial, QObject* parent) : QObject(parent), value_(initial), target_(initial) {
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        value_ = v.toDouble();
        if (onChange) onChange();
    });
}

bool AnimatedValue::isRunning() const { return animation_.state() == QAbstractAnimation::Running; }

void AnimatedValue::jumpTo(double target) {
    animation_.stop();
    target_ = target;
    if (value_ == target) return;
    value_ = target;
    if (onChange) onChange();
}

void AnimatedValue::moveTo(double target, int milliseconds, QEasingCurve curve, bool evenWithReduceMotion) {
    if (target == target_ && (isRunning() || value_ == target)) return;
    if (milliseconds <= 0 || (GalleryMotion::reduceMotion() && !evenWithReduceMotion)) {
        jumpTo(target);
        return;
    }
    animation_.stop();
    target_ = target;
    animation_.setStartValue(value_);
    animation_.setEndValue(target);
    animation_.setDuration(milliseconds);
    animation_.setEasingCurve(curve);
    animation_.start();
}

} // namespace quillora::library
