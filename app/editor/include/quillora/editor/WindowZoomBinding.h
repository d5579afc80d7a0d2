#pragma once
// The zoom model a window shares with its zoom control and its keys: magnification and limits
// copied from the canvas, and zoom requests handed to the window through `dispatch`. Values are
// stored only when they differ, so observers hear of real changes only.
#include "editorcontrols/services/EditorControlsServices.h"
#include "quillora/editor/ZoomRules.h"

#include <functional>

namespace quillora::editor {

class WindowZoomBinding final : public editorcontrols::ZoomControlBinding {
public:
    double magnification() const { return magnification_; }
    double minMagnification() const { return minMagnification_; }
    double maxMagnification() const { return maxMagnification_; }
    void setMagnification(double value);
    void setMinMagnification(double value);
    void setMaxMagnification(double value);

    // Runs the window's zoom; set by the window's owner.
    std::function<void(const ZoomAction&)> dispatch;
    // Told after any of the three values changed.
    std::function<void()> onChange;

    void zoomIn() override;
    void zoomOut() override;
    void zoomToPercent(double percent) override;
    void action(Action action) override;

private:
    void send(const ZoomAction& action) {
        if (dispatch) dispatch(action);
    }
    double magnification_ = 1, minMagnification_ = 0.25, maxMagnification_ = 5;
};

} // namespace quillora::editor
