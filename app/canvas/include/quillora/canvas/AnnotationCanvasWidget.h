#pragma once
// The thin Qt view of the annotation canvas. It never grows to the size of the capture: it is a
// scroll area whose viewport paints the visible part of the canvas through a transform
// (magnification and scroll offset), and it forwards translated mouse, key and context-menu input
// to the CanvasController. It is also the shell's AnnotationCanvasView.
#include "canvas/services/CanvasServices.h"
#include "quillora/canvas/CanvasChromeView.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/CanvasRendering.h"
#include "quillora/canvas/CanvasScrolling.h"
#include "quillora/canvas/ImageDetail.h"

#include <QAbstractScrollArea>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QTextEdit;
class QTimer;
class QVariantAnimation;
class QWindow;

namespace quillora::canvas {

class BubbleTextEdit;

// Qt's modifiers as the canvas's flags: Ctrl -> command, Alt -> option, Meta -> control.
ModifierFlags translateModifiers(Qt::KeyboardModifiers modifiers);
// Qt's key event as the canvas's key event (Backspace -> delete, Delete -> forward delete).
// `capsLock`: Caps Lock is on for this key; it counts as a modifier where the editor's rules ask
// for exact modifier sets.
KeyEvent translateKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text, bool capsLock = false);
// Whether Caps Lock was on for a key event: Qt leaves it out of its modifiers; the X server's
// state field (the event's native modifiers) carries it as the lock bit.
bool capsLockHeld(const QKeyEvent& event);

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
    AnnotationCanvasCore(std::shared_ptr<editor::AnnotationState> state,
                         std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector);
    std::shared_ptr<QtScheduler> scheduler_;
    std::unique_ptr<CanvasController> controller_;
};

// The widget is also the canvas's scroll view: two fingers pan and zoom it.
class AnnotationCanvasWidget final : private AnnotationCanvasCore,
                                     public QAbstractScrollArea,
                                     public AnnotationCanvasView,
                                     private CanvasHost,
                                     private TouchInputHost,
                                     private CanvasScrollView {
public:
    // `highlightDetector` reads the text of every image the canvas is given (the highlighter
    // follows its lines); null reads none.
    explicit AnnotationCanvasWidget(std::shared_ptr<editor::AnnotationState> state, QWidget* parent = nullptr,
                                    std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector = nullptr);
    ~AnnotationCanvasWidget() override;

    CanvasController& controller() { return *controller_; }
    // The floating controls over the viewport: connection handle, hint, callout inspector, crop bar.
    CanvasChromeView& chrome() { return *chrome_; }
    // The window's answers to a crop applied or given up, and to the crop removed.
    std::function<void()> onApplyCrop, onShowWholeImage;
    // Asks the window to check its toolbar items again: after every change of the undo history and
    // every relayout of the open text editor.
    std::function<void()> onValidateToolbar;
    // Sets the cursor of the canvas's cursor rectangle, when it has one.
    void applyCursorRect();
    // Shows an image (its pixels are canvas points at scale 1) or, with null, a whiteboard.
    void setImage(std::shared_ptr<const platform::RgbaImage> image, editor::Size whiteboardSize = {3000, 3000});
    // Shows an image laid out at `points` (a reduced preview keeps its original's size), centred
    // in a working area that reaches 1000 points or more beyond each of its edges.
    void showImage(std::shared_ptr<const platform::RgbaImage> image, editor::Size points);
    double magnification() const override { return magnification_; }
    void setMagnification(double magnification) override;
    // The range two-finger zooming keeps to: down to the fit of the whole canvas when that is
    // below 25 % (never above the current magnification), up to 500 %.
    double minimumMagnification() const override { return minimumMagnification_; }
    double maximumMagnification() const override { return maximumMagnification_; }
    void updateMagnificationLimits();
    // Zooms to `magnification` (kept within that range) keeping the canvas point `centre` where it
    // is on screen, animated unless the desktop reduces motion; the canvas's own zoom to 100 % before
    // typing comes here too (CanvasWidgetTouch.cpp).
    void animateZoom(Point centre, double magnification) override;
    // Told when the canvas changed its own magnification, by a pinch or by the zoom before typing
    // (the zoom control follows it).
    std::function<void(double)> onTouchMagnificationChanged;

    // Image detail: the owner sets the source facts on it; zooms and backing changes
    // ask it for sharper pixels.
    ImageDetailLoader& imageDetail() { return *detail_; }
    // `startTextDetection`: a new background for the same image rectangle (a sharper detail or
    // the preview); the owner's hook reads it for text.
    void startTextDetection(DetailImage image);
    std::function<void(const DetailImage&)> onBackgroundImageChanged;
    // After every zoom change: the image is sampled anew and sharper detail asked for.
    void zoomDidChange();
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

    // Viewport and canvas points.
    editor::Point toCanvas(QPointF viewportPoint) const;
    QPointF toViewport(editor::Point canvasPoint) const;
    // Scrolls so the canvas point is in the middle of the viewport, as far as the limits allow.
    void centreOn(editor::Point canvasPoint);
    // The window stopped being active, the machine sleeps or the screen locked: a gesture in
    // progress is taken back and navigation ends.
    void cancelInteraction();
    // Called after the viewport really changed size (not at the first layout), once per change.
    std::function<void()> onViewportResize;
    // Whether the short classic limits after a notched wheel turn are in force.
    bool wheelLimitInForce() const;
    // A zoom chosen by the user (the window's zoom controls) ends those limits at once.
    void endWheelLimitForZoom() { clearWheelLimit(); }
    // The timing of every animated zoom: ease-out, control points (0, 0), (0.58, 1).
    static QEasingCurve zoomEasingCurve();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // CanvasHost
    void needsDisplay() override;
    void cursorChanged(const ToolCursor& cursor) override;
    void becomeFirstResponder() override;
    void textEditorOpened() override;
    void textEditorClosed() override;
    void accessibilityNotice(Notice notice) override; // CanvasAccessibility.cpp
    void scrollRectToVisible(const editor::Rect& rect) override;

    // TouchInputHost and CanvasScrollView: window points are the top-level window's.
    Point canvasPointFromWindow(Point windowPoint) const override;
    ModifierFlags currentModifierFlags() const override;
    CanvasScrollView* scrollView() override { return this; }
    void magnificationDidChange() override;
    // The desktop's reduce-motion setting, read whenever something is about to move.
    bool reducesMotion() const override;
    bool isOnScreen() const override;
    Point clipPointFromWindow(Point windowPoint) const override { return canvasPointFromWindow(windowPoint); }
    Point clipBoundsOrigin() const override;
    void scrollClipTo(Point origin) override;
    void discardPreviousMomentum() override;
    void clearWheelLimit() override;
    // A touchpad pinch: zooms about the pointer unless a finger on the glass owns the view.
    bool handleNativeGesture(QEvent* event);
    bool touchOwnsView() const;
    // Touch events of the viewport in the recognisers' terms; false for events that are not touch.
    bool handleTouch(QEvent* event);
    bool isTouchMouseEvent(const QMouseEvent* event) const;
    std::optional<std::string> pasteboardString() const override;
    bool isFirstResponder() const override;
    bool hasAttachedSheet() const override;
    void textEditorTextInserted() override;
    void cropApplied() override;
    void showWholeImage() override;
    std::optional<double> sourcePixelsPerPoint() const override;
    void toolbarNeedsValidation() override;

    // Scroll ranges for the current magnification, viewport and wheel limit (CanvasWidgetScrolling.cpp).
    void updateScrollBars();
    // The viewport pixel (0, 0) in magnified canvas pixels: the scroll position.
    QPoint canvasOrigin() const;
    void reportViewport();
    void placeEditor();
    // The caret where the click that opened the editor went, else at the end of the text.
    void placeCaret();
    // The editor's font and line spacing for the note's size at the current magnification.
    void styleEditorText(bool opening);
    void syncEditorFromModel();
    void setBackground(const platform::RgbaImage* image);
    std::optional<double> windowBackingScale() const;
    void watchScreen();

    std::unique_ptr<CanvasChromeView> chrome_;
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
    BubbleTextEdit* editor_ = nullptr;
    bool syncingEditor_ = false;
    double editorTextSize_ = 0; // the editor font's size on screen as last styled
    std::string editorModelText_; // the editor's text as the canvas last saw it
    int clickCount_ = 1;
    // Since the window became active, with no pointer move or key in between (a click that brings
    // the window forward arrives right after the activation it caused).
    QElapsedTimer activatedForPress_;
    // The press that brought the window forward went to no tool; its drags and release neither.
    bool swallowingClick_ = false;
    bool pressBringsWindowForward() const;
    double minimumMagnification_ = 0.25;
    double maximumMagnification_ = 5;
    QPointer<QVariantAnimation> zoomAnimation_;
    CanvasScrollState scrollState_;
    QTimer* wheelLimitTimer_ = nullptr; // widens the ranges again when the wheel limit lapses
    QSize laidOutViewport_;             // the viewport size the scroll position was last laid out for
};

} // namespace quillora::canvas
