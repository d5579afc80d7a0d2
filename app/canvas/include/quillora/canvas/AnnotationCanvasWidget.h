#pragma once
// The thin Qt view of the annotation canvas. It never grows to the size of the capture: it is a
// scroll area whose viewport paints the visible part of the canvas through a transform
// (magnification and scroll offset), and it forwards translated mouse, key and context-menu input
// to the CanvasController. It is also the shell's AnnotationCanvasView.
#include "canvas/services/CanvasServices.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/CanvasRendering.h"
#include "quillora/canvas/ImageDetail.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>

#include <memory>
#include <optional>

class QPlainTextEdit;
class QWindow;

namespace quillora::canvas {

// Qt's modifiers as the canvas's flags: Ctrl -> command, Alt -> option, Meta -> control.
ModifierFlags translateModifiers(Qt::KeyboardModifiers modifiers);
// Qt's key event as the canvas's key event (Backspace -> delete, Delete -> forward delete).
KeyEvent translateKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text);

// One-shot timers on the Qt event loop. The timers belong to the scheduler: destroying it (or
// cancelAll) stops every one, so no action runs after its owner is gone.
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    double now() const override;
    TimerID schedule(double delaySeconds, std::function<void()> action) override;
    void cancel(TimerID id) override;
    void cancelAll();
    size_t pendingCount() const { return timers_.size(); }

private:
    QElapsedTimer clock_;
    TimerID next_ = 0;
    std::unique_ptr<QObject> owner_; // parent of every pending timer
    std::map<TimerID, QPointer<QObject>> timers_;
};

// Decodes on Qt's global thread pool and hands results to the GUI thread's event loop.
class QtBackgroundRunner final : public BackgroundRunner {
public:
    void run(std::function<DetailImage()> work, std::function<void(DetailImage)> done) override;
};

// What the widget's parts need for as long as anything can still reach them: it is a base class
// listed before the QWidget, so it outlives the QWidget's own teardown (children deleted,
// accessibility and focus notices sent) and the controller is never gone while Qt still calls in.
struct AnnotationCanvasCore {
    explicit AnnotationCanvasCore(std::shared_ptr<editor::AnnotationState> state);
    std::shared_ptr<QtScheduler> scheduler_;
    std::unique_ptr<CanvasController> controller_;
};

class AnnotationCanvasWidget final : private AnnotationCanvasCore,
                                     public QAbstractScrollArea,
                                     public AnnotationCanvasView,
                                     private CanvasHost {
public:
    explicit AnnotationCanvasWidget(std::shared_ptr<editor::AnnotationState> state, QWidget* parent = nullptr);
    ~AnnotationCanvasWidget() override;

    CanvasController& controller() { return *controller_; }
    // Shows an image (its pixels are canvas points at scale 1) or, with null, a whiteboard.
    void setImage(std::shared_ptr<const platform::RgbaImage> image, editor::Size whiteboardSize = {3000, 3000});
    double magnification() const { return magnification_; }
    void setMagnification(double magnification);

    // Image detail (Part 5.104): the owner sets the source facts on it; zooms and backing changes
    // ask it for sharper pixels.
    ImageDetailLoader& imageDetail() { return *detail_; }
    // `startTextDetection`: a new background for the same image rectangle (a sharper detail or
    // the preview); the owner's hook reads it for text.
    void startTextDetection(DetailImage image);
    std::function<void(const DetailImage&)> onBackgroundImageChanged;
    // After every zoom change: the image is sampled anew and sharper detail asked for.
    void magnificationDidChange();
    // The window's backing scale (device pixels per point), 1 without a window.
    double backingScale() const { return backingScale_; }
    // Reads the backing scale again (the window moved to a screen with another ratio): the
    // canvas paints at it, makes blur pixels at it and asks for detail for it.
    void viewDidChangeBackingProperties();
    // The background as drawn, with its reductions once they are built (off the GUI thread).
    std::shared_ptr<const BackgroundPyramid> background() const { return background_; }
    // The canvas flattened: image plus annotations (for export), at scale 1.
    QImage renderImage() const;

    // The shell's view of the canvas.
    void undo() override { controller_->undo(); viewport()->update(); }
    void redo() override { controller_->redo(); viewport()->update(); }
    bool hasUnsavedChanges() const override { return controller_->hasUnsavedChanges(); }

    // Viewport and canvas points; a canvas smaller than the viewport is centred in it.
    editor::Point toCanvas(QPointF viewportPoint) const;
    QPointF toViewport(editor::Point canvasPoint) const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // CanvasHost
    void needsDisplay() override;
    void cursorChanged(const ToolCursor& cursor) override;
    void becomeFirstResponder() override;
    void textEditorOpened() override;
    void textEditorClosed() override;

    void updateScrollBars();
    // The viewport pixel (0, 0) in magnified canvas pixels: the scroll position, or minus the
    // centring margin along an axis where the canvas fits.
    QPoint canvasOrigin() const;
    void reportViewport();
    void placeEditor();
    void setBackground(const platform::RgbaImage* image);
    std::optional<double> windowBackingScale() const;
    void watchScreen();

    std::unique_ptr<ImageDetailLoader> detail_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // held weakly by work off the GUI thread
    std::shared_ptr<const platform::RgbaImage> image_;
    std::shared_ptr<const BackgroundPyramid> background_; // the image as Qt draws it
    std::uint64_t backgroundGeneration_ = 0;
    double magnification_ = 1;
    double backingScale_ = 1;
    QPointer<QWindow> watchedWindow_;
    QImage buffer_;
    ViewportCaches caches_;
    QPlainTextEdit* editor_ = nullptr;
    bool syncingEditor_ = false;
    int clickCount_ = 1;
};

} // namespace quillora::canvas
