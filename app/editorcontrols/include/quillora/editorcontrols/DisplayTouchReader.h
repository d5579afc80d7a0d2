#pragma once
// Tells a control row whether the screen its window is on takes touch input, so that the row can
// switch to touch-sized controls by itself: read when the row gets a window, and again each time
// that window moves to another screen.
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>

class QScreen;
class QWidget;


namespace quillora::editorcontrols {

class DisplayTouchReader final : public QObject {
    Q_OBJECT
public:
    // Whether a screen takes touch input; the default asks the X display which of its outputs a
    // touch screen is mapped onto.
    using Probe = std::function<bool(const QScreen*)>;
    static bool screenTakesTouch(const QScreen* screen);

    // Watches `view`, which owns it.
    explicit DisplayTouchReader(QWidget* view, Probe probe = screenTakesTouch);
    void setProbe(Probe probe) { probe_ = std::move(probe); }

    // Gets each reading one event-loop turn after it was taken, never in the middle of a layout or
    // a paint; the receiver keeps what it has when the reading is the same.
    std::function<void(bool takesTouch)> onChange;

    // The window whose screen changes are followed now; null while the view has none.
    QWindow* observedWindow() const { return window_; }
    // Reads the capability of the observed window's screen (false without a window or a screen)
    // and hands it to onChange on the next turn.
    void reportTouch();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attach();

    QWidget* view_;
    Probe probe_;
    QPointer<QWindow> window_;
    QMetaObject::Connection screenChange_;
};

} // namespace quillora::editorcontrols
