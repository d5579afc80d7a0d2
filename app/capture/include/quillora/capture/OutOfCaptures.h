#pragma once
// Keeps the app's own floating windows (toasts above all) out of the app's screen captures.
// X11 has no per-window exclusion from a screen grab, so while a capture runs the registered
// windows that are on screen are hidden, and shown again when the last capture ends.
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "quillora/capture/ScreenSettle.h"

namespace quillora::capture {

class OutOfCaptures {
public:
    OutOfCaptures();
    ~OutOfCaptures();
    OutOfCaptures(const OutOfCaptures&) = delete;
    OutOfCaptures& operator=(const OutOfCaptures&) = delete;
    static OutOfCaptures& shared();

    void registerWindow(QWidget* window);
    void setCapturing(bool capturing);
    void setCapturingOnMainActor(bool capturing);
    QImage captureFullScreenHidden();
    QImage captureFullScreenHiddenAlt() { return captureFullScreenHidden(); }

    int captures() const { return captures_; }
    // After the app hid windows of its own: makes sure the X server has unmapped them and waits
    // until the screen was drawn again (deadline-bounded), so a grab that follows shows what is
    // beneath them and not our windows.
    static void settleScreen();
    // How the last wait for the screen ended (unavailable: no wait, e.g. not on X11).
    ScreenSettle::Outcome lastSettle() const { return lastSettle_; }
    // Whether `window` is kept out of captures now (hidden by us).
    bool isExcluded(const QWidget* window) const;
    // Shows a registered window now, or, while a capture runs, as soon as the last one ends (a
    // card announced just before its capture's end step still appears).
    void showWhenAllowed(QWidget* window);

private:
    void applyRule(QWidget* window);
    void applyRuleToAll();
    void hideAndSettle();
    ScreenSettle* screenWatch();

    QList<QPointer<QWidget>> windows_;
    QList<QPointer<QWidget>> hiddenByUs_;
    // The window that held the keyboard when the capture hid it: it gets it back when shown again.
    QPointer<QWidget> activeWhenHidden_;
    int captures_ = 0;
    std::unique_ptr<ScreenSettle> settle_; // its own X connection, opened at the first wait
    ScreenSettle::Outcome lastSettle_ = ScreenSettle::Outcome::unavailable;
};

} // namespace quillora::capture
