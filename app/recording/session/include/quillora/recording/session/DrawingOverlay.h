#pragma once
// Drawing on the screen while a recording runs: holding the trigger key (Right Control, the
// "fn" key here) turns the pointer into a glowing dot and drags into glowing red strokes that fade
// 2.5 s after release; P, A and R pick the pen, arrow or rectangle meanwhile, and while the trigger
// is held they are taken from the application in front (with Control down they would print,
// select all or reload there). With the key up the overlay passes every click and key on.
#include "quillora/recording/session/SessionPorts.h"

#include <QPointer>

#include <memory>
#include <mutex>

class QTimer;
class QWidget;

namespace quillora::platform::input {
class KeyState;
class KeyWatch;
class RootKeyGrab;
}

namespace quillora::recording::session {

class DrawingCanvas;

class DrawingOverlay final : public SessionOverlay {
public:
    static constexpr double fadeDuration = 2.5;

    DrawingOverlay();
    ~DrawingOverlay() override;

    void start(double referenceTime) override;
    void stop() override;
    void setReferenceTime(double referenceTime) override;
    std::vector<Stroke> strokesSnapshot() const override;
    QRectF screenFrame() const override;

    // One poll of the trigger key (the timer calls it 60 times a second).
    void poll();
    bool held() const { return held_; }
    QWidget* panel() const;

    // Seconds since 1 January 2001, UTC.
    static double now();

private:
    friend class DrawingCanvas;
    void strokeCommitted(const Stroke& stroke);
    void publish();
    void chooseTool(recordingcore::RecordingAnnotationOverlay::Tool tool);
    // The tool keys are grabbed from the moment the trigger goes down until it comes up: the
    // trigger's presses come as events on the watch's thread, which takes and lets go of the keys.
    void takeToolKeysWhileTheTriggerIsHeld();

    QPointer<DrawingCanvas> canvas_;
    std::unique_ptr<QTimer> pollTimer_;
    std::unique_ptr<platform::input::KeyState> keys_;
    std::optional<double> referenceTime_;
    bool held_ = false;
    // Polls since the key came up with a stroke still open.
    int keyUpPolls_ = 0;
    recordingcore::RecordingAnnotationOverlay::Tool tool_ = recordingcore::RecordingAnnotationOverlay::Tool::pen;
    bool toolKeyDown_[3] = {false, false, false};
    std::unique_ptr<QObject> toolContext_;
    std::unique_ptr<platform::input::RootKeyGrab> toolKeys_; // started and stopped on the watch's thread
    std::unique_ptr<platform::input::KeyWatch> triggerWatch_;

    mutable std::mutex snapshotLock_;
    std::vector<Stroke> snapshot_;
};

} // namespace quillora::recording::session
