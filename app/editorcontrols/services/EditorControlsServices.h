#pragma once
// What the shell's View menu uses of the editor controls: the zoom binding of the front editor.
#include "quillora/common/ServiceSupport.h"

namespace quillora::editorcontrols {

class ZoomControlBinding {
public:
    // The actions the binding's action closure understands beyond the plain zoom steps.
    enum class Action {
        // Fit the content to the view.
        fit,
    };

    virtual ~ZoomControlBinding() = default;
    // Next or previous quarter step of the magnification, clamped to the binding's limits.
    virtual void zoomIn() = 0;
    virtual void zoomOut() = 0;
    // Magnification percent/100, clamped; the shell passes 100 for "Actual Size".
    virtual void zoomToPercent(double percent) = 0;
    virtual void action(Action action) = 0;
    // Whether a step or Actual Size would change the magnification now: a menu item that would
    // not is shown disabled. A binding that does not know says it would.
    virtual bool canZoomIn() const { return true; }
    virtual bool canZoomOut() const { return true; }
    virtual bool atActualSize() const { return false; }
    // Whether Zoom to Fit would move the view now (a view already fitted stays as it is).
    virtual bool canFit() const { return true; }
};

class NullZoomControlBinding final : public ZoomControlBinding {
public:
    void zoomIn() override {}
    void zoomOut() override {}
    void zoomToPercent(double) override {}
    void action(Action) override {}
};

class RecordingZoomControlBinding final : public ZoomControlBinding {
public:
    services::CallLog log;
    void zoomIn() override { log.record("zoomIn"); }
    void zoomOut() override { log.record("zoomOut"); }
    void zoomToPercent(double percent) override { log.record("zoomToPercent", percent); }
    void action(Action action) override {
        switch (action) {
        case Action::fit: log.record("action", "fit"); break;
        }
    }
};

} // namespace quillora::editorcontrols
