#pragma once
// The laser pointer outside recordings: while the trigger key is held (Right Control for "fn",
// or Left Control) the system pointer is hidden, a glowing red dot follows the mouse once it has
// really moved, and drags leave a glowing trail that fades over 2.5 s after release, on every
// screen. The key is polled 30 times a second; nothing is grabbed.
#include "quillora/policies/LaserActivationCore.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/recording/session/SessionPorts.h"

#include <recording/services/RecordingServices.h>

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QTimer;

class QPainter;

namespace quillora::platform::input {
class KeyState;
class KeyWatch;
}

namespace quillora::recording::session {

// Every laser panel carries this object name: the gallery does not count a click on one as a
// click outside itself.
inline constexpr const char* laserPanelName = "quillora.laser.panel";

class LaserCanvas final : public QWidget {
public:
    static constexpr double fadeDuration = 2.5;
    explicit LaserCanvas(QScreen* screen);
    void setLaserCursorActive(bool active);
    void finishInProgress();
    void reset();
    bool cursorShown() const { return active_ && cursor_ && ramp_.opacity(0) > 0.001; }
    const std::vector<Stroke>& committed() const { return committed_; }

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointF toView(QPointF local) const { return QPointF(local.x(), height() - local.y()); }
    void wake();
    void tick();
    void reshape();
    void paintContent(QPainter& painter);
    void holdPointerIfUnderIt();

    std::vector<Stroke> committed_;
    std::optional<Stroke> inProgress_;
    bool active_ = false;
    PointerHold pointer_{this};
    std::optional<QPointF> cursor_;
    policies::LaserActivationRamp ramp_;
    QTimer* redraw_;
};

class FnLaser final : public FnLaserController {
public:
    FnLaser();
    ~FnLaser() override;
    void setTrigger(LaserTrigger trigger) override;
    bool paused() const override { return paused_; }
    void setPaused(bool value) override { paused_ = value; }
    void reapplyActivation() override;

    void pollTrigger();
    const std::vector<QPointer<LaserCanvas>>& surfaces() const { return surfaces_; }
    // Whether the laser holds the pointer hidden right now.
    bool pointerHidden() const { return pointerHidden_; }

private:
    void startLaser();
    void stopLaser();
    void rebuildSurfaces();
    void setLaserActive(bool active);
    unsigned keysym() const;

    LaserTrigger trigger_ = LaserTrigger::off;
    bool paused_ = false;
    bool held_ = false;
    bool pointerHidden_ = false;
    std::vector<QPointer<LaserCanvas>> surfaces_;
    // The trigger's presses and releases come as events; the timer polls only where the display
    // cannot send them.
    std::unique_ptr<platform::input::KeyWatch> watch_;
    std::unique_ptr<QObject> watchContext_;
    std::unique_ptr<QTimer> pollTimer_;
    std::unique_ptr<platform::input::KeyState> keys_;
    std::vector<QMetaObject::Connection> screenWatch_;
    // Each screen's own geometry (a new resolution, a new place): rebuilt with the surfaces.
    std::vector<QMetaObject::Connection> geometryWatch_;
    // Receiver of every screen signal; gone while the laser is stopped, taking queued rebuilds along.
    std::unique_ptr<QObject> screenContext_;
};

} // namespace quillora::recording::session
