#pragma once
// Keeps the app's own floating windows (toasts above all) out of the app's screen captures.
// X11 has no per-window exclusion from a screen grab, so while a capture runs the registered
// windows that are on screen are hidden, and shown again when the last capture ends.
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

namespace quillora::capture {

class OutOfCaptures {
public:
    static OutOfCaptures& shared();

    void registerWindow(QWidget* window);
    void setCapturing(bool capturing);
    void setCapturingOnMainActor(bool capturing);
    QImage captureFullScreenHidden();
    QImage captureFullScreenHiddenAlt() { return captureFullScreenHidden(); }

    int captures() const { return captures_; }
    // After the app hid windows of its own: makes sure the X server has unmapped them and gives the
    // windows below a moment to repaint, so a grab that follows shows them and not our windows.
    static void settleScreen();
    // Whether `window` is kept out of captures now (hidden by us).
    bool isExcluded(const QWidget* window) const;
    // Shows a registered window now, or, while a capture runs, as soon as the last one ends (a
    // card announced just before its capture's end step still appears).
    void showWhenAllowed(QWidget* window);

private:
    void applyRule(QWidget* window);
    void applyRuleToAll();

    QList<QPointer<QWidget>> windows_;
    QList<QPointer<QWidget>> hiddenByUs_;
    int captures_ = 0;
};

} // namespace quillora::capture
