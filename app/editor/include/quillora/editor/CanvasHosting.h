#pragma once
// What both windows add to each canvas they build: the drawing tools and the crop bar with its
// lock badge floating over the canvas. The canvas widget has no chrome overlay of its own yet, so
// the crop chrome lives here: the bar and the badge are children of the canvas's viewport and are
// placed again whenever the viewport repaints or resizes (every change of the pending crop, the
// aspect, the scroll position or the magnification repaints it).
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editorcontrols/CropBar.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>

namespace quillora::tools::text {
class HighlightTextDetector;
}

namespace quillora::editor {

// Installs the drawing tools on the canvas (blur pixelates the canvas's own image; the highlighter
// follows the canvas's own text reader) and the inspector's "[" / "]" size-step keys.
void installDrawingTools(canvas::AnnotationCanvasWidget& canvas);

// A text reader for one canvas: the application's shared reading queue and recognisers, lines
// delivered on the Qt main thread.
std::shared_ptr<tools::text::HighlightTextDetector> makeApplicationHighlightDetector();

// When a window closes or leaves an image: the strokes waiting for text stay freehand and the
// canvas's reader stops.
void stopTextReading(canvas::CanvasController& canvas);

// Where the crop bar goes: 10 pt below the crop, else above it, else inside its bottom; centred on
// the crop and kept inside the visible area (already inset by 8 pt). All in viewport points.
QRect cropBarFrame(const QRectF& crop, const QSizeF& bar, const QRectF& visibleInset);
// Where the lock badge goes: 6 pt right of and above the crop's top right corner, kept inside.
QRect cropLockFrame(const QRectF& crop, const QSizeF& badge, const QRectF& visibleInset);

class CanvasCropChrome final : public QObject {
public:
    // `onApplyCrop` runs after the bar applied the crop (the window fits to it); `onShowWholeImage`
    // after Reset removed it (the window fits the whole image).
    CanvasCropChrome(canvas::AnnotationCanvasWidget* canvas, std::function<void()> onApplyCrop,
                     std::function<void()> onShowWholeImage);
    ~CanvasCropChrome() override;

    editorcontrols::CropBarState* state() { return &state_; }
    editorcontrols::CropBarContainer* cropBar() const { return cropBar_; }
    editorcontrols::CropBarContainer* cropLock() const { return cropLock_; }
    editorcontrols::CropBarView* cropBarView() const;
    // Places or hides the bar and the badge for the canvas as it is now.
    void update();
    // The crop bar's actions, also reachable for keys and tests.
    void setCropAspect(CropAspect aspect);
    void apply();
    void cancel();
    void reset();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleUpdate();
    void makeCropBar();
    void placeLockBadge(const QRectF& crop, const QRectF& visibleInset);
    double imagePixelScale() const;

    QPointer<canvas::AnnotationCanvasWidget> canvas_;
    std::function<void()> onApplyCrop_, onShowWholeImage_;
    editorcontrols::CropBarState state_;
    QPointer<editorcontrols::CropBarContainer> cropBar_, cropLock_;
    QString content_;
    bool updateScheduled_ = false;
    bool updating_ = false;
};

} // namespace quillora::editor
