#pragma once
// Motion of the gallery's views. Every hover, press and fade goes through `AnimatedValue`, so the
// reduce-motion setting (which the shell reads from the desktop) drops them all in one place.
#include <QEasingCurve>
#include <QObject>
#include <QVariantAnimation>
#include <functional>

namespace quillora::library {

struct GalleryMotion {
    // The accessibility reduce-motion setting; the shell installs its reader. Default: off.
    static void setReduceMotionSource(std::function<bool()> source);
    static bool reduceMotion();
};

// A number that moves to its target over a duration, or jumps there with reduce motion or a zero
// duration. `onChange` runs on every step (usually the owner's update()).
class AnimatedValue : public QObject {
    Q_OBJECT
public:
    explicit AnimatedValue(double initial, QObject* parent = nullptr);
    double value() const { return value_; }
    double target() const { return target_; }
    bool isRunning() const;
    // `evenWithReduceMotion`: a change that reduce motion shortens rather than drops (panel pushes).
    void moveTo(double target, int milliseconds, QEasingCurve curve = QEasingCurve::InOutQuad,
                bool evenWithReduceMotion = false);
    void jumpTo(double target);
    std::function<void()> onChange;

private:
    QVariantAnimation animation_;
    double value_;
    double target_;
};

} // namespace quillora::library
