#pragma once
// The canvas's floating controls as real widgets: a transparent AnnotationChromeView over the
// canvas's viewport holding the connection handle, the hint label, the callout inspector, the crop
// bar and its lock badge (the editor controls' views). The canvas controller decides what shows
// and where (CanvasChrome.h); this host makes the views on first need, places them in viewport
// points, fades the handle and turns the views' callbacks into controller actions.
#include "quillora/canvas/CanvasChrome.h"

#include <QPointer>

#include <functional>
#include <memory>

#include "quillora/editorcontrols/CalloutInspector.h"
#include "quillora/editorcontrols/ChromeOverlay.h"
#include "quillora/editorcontrols/CropBar.h"

namespace quillora::canvas {

class AnnotationCanvasWidget;
class CanvasController;

class CanvasChromeView final : public CanvasChromeHost {
public:
    explicit CanvasChromeView(AnnotationCanvasWidget& canvas);
    ~CanvasChromeView() override;
    CanvasChromeView(const CanvasChromeView&) = delete;
    CanvasChromeView& operator=(const CanvasChromeView&) = delete;

    // The controls; null until first needed.
    editorcontrols::AnnotationChromeView* overlay() const { return overlay_; }
    editorcontrols::ConnectionHandleButton* connectionButton() const { return handle_; }
    editorcontrols::ConnectionHintLabel* hintLabel() const { return hint_; }
    editorcontrols::CalloutInspectorContainer* inspectorContainer() const { return inspector_; }
    editorcontrols::CropBarContainer* cropBar() const { return cropBar_; }
    editorcontrols::CropBarContainer* cropLock() const { return cropLock_; }
    editorcontrols::CropBarView* cropBarView() const;
    editorcontrols::CropBarState* cropBarState() const { return cropState_.get(); }
    const ConnectionHandleFade& handleFade() const { return fade_; }
    // Keeps the overlay on the viewport after a resize.
    void viewportResized();

    // CanvasChromeHost
    bool ensureOverlay() override;
    void showConnectionHandle(const ConnectionHandleModel& model) override;
    void hideConnectionChrome() override;
    double hintLabelFittedWidth(const std::string& text) override;
    void showHintLabel(const std::string& text, const Rect& frame) override;
    void hideHintLabel() override;
    bool hasCalloutInspector() const override;
    void showCalloutInspector(const editor::CalloutAnnotation& note) override;
    void syncCalloutInspector(const editor::CalloutAnnotation& note) override;
    void hideCalloutInspector() override;
    std::optional<Rect> calloutInspectorFrame() const override;
    Size calloutInspectorPreferredSize(double availableWidth) override;
    void placeCalloutInspector(const Rect& frame) override;
    void syncCropBarState(const CropBarModel& model) override;
    Size cropBarFittingSize() override;
    void placeCropBar(const Rect& frame, bool visible) override;
    void hideCropBar() override;
    Size cropLockFittingSize() override;
    void placeCropLock(const Rect& frame) override;
    void hideCropLock() override;
    void cursorRectsInvalidated() override;

private:
    class HandleView;
    void makeHandle(const Rect& frame);
    void makeCropBar();
    void applyCropBarState();
    // Runs a control's action on the canvas; the crop bar's model reaches its view afterwards, so
    // a button never rebuilds the bar under its own click.
    void runAction(const std::function<void(CanvasController&)>& action);

    QPointer<AnnotationCanvasWidget> canvas_;
    QPointer<editorcontrols::AnnotationChromeView> overlay_;
    QPointer<editorcontrols::ConnectionHandleButton> handle_;
    QPointer<editorcontrols::ConnectionHintLabel> hint_;
    QPointer<editorcontrols::CalloutInspectorContainer> inspector_;
    QPointer<editorcontrols::CropBarContainer> cropBar_, cropLock_;
    std::unique_ptr<editorcontrols::CalloutInspectorState> inspectorState_;
    std::unique_ptr<editorcontrols::CropBarState> cropState_;
    CropBarModel cropModel_;
    int actionDepth_ = 0;
    bool cropStateFlushQueued_ = false;
    bool applyingCropState_ = false;
    ConnectionHandleFade fade_;
    std::unique_ptr<HandleView> handleView_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quillora::canvas
