#pragma once
// The thin Qt view of the annotation canvas. It never grows to the size of the capture: it is a
// scroll area whose viewport paints the visible part of the canvas through a transform
// (magnification and scroll offset), and it forwards translated mouse, key and context-menu input
// to the CanvasController. It is also the shell's AnnotationCanvasView.
#include "canvas/services/CanvasServices.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/CanvasRendering.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>

#include <memory>

class QPlainTextEdit;

namespace quillora::canvas {

// Qt's modifiers as the canvas's flags: Ctrl -> command, Alt -> option, Meta -> control.
ModifierFlags translateModifiers(Qt::KeyboardModifiers modifiers);
// Qt's key event as the canvas's key event (Backspace -> delete, Delete -> forward delete).
KeyEvent translateKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text);

class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    double now() const override;
    TimerID schedule(double delaySeconds, std::function<void()> action) override;
    void cancel(TimerID id) override;

private:
    QElapsedTimer clock_;
    TimerID next_ = 0;
    std::map<TimerID, QPointer<QObject>> timers_;
};

class AnnotationCanvasWidget final : public QAbstractScrollArea, public AnnotationCanvasView, private CanvasHost {
public:
    // `highlightDetector` reads the text of every image the canvas is given (the highlighter
    // follows its lines); null reads none.
    explicit AnnotationCanvasWidget(std::shared_ptr<editor::AnnotationState> state, QWidget* parent = nullptr,
                                    std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector = nullptr);
    ~AnnotationCanvasWidget() override;

    CanvasController& controller() { return *controller_; }
    // Shows an image (its pixels are canvas points at scale 1) or, with null, a whiteboard.
    void setImage(std::shared_ptr<const platform::RgbaImage> image, editor::Size whiteboardSize = {3000, 3000});
    double magnification() const { return magnification_; }
    void setMagnification(double magnification);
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
    std::optional<std::string> pasteboardString() const override;
    bool isFirstResponder() const override;
    bool hasAttachedSheet() const override;
    void textEditorTextInserted() override;

    void updateScrollBars();
    // The viewport pixel (0, 0) in magnified canvas pixels: the scroll position, or minus the
    // centring margin along an axis where the canvas fits.
    QPoint canvasOrigin() const;
    void reportViewport();
    void placeEditor();

    std::shared_ptr<QtScheduler> scheduler_;
    std::unique_ptr<CanvasController> controller_;
    std::shared_ptr<const platform::RgbaImage> image_;
    QImage background_; // the image as Qt sees it
    double magnification_ = 1;
    QImage buffer_;
    ViewportCaches caches_;
    QPlainTextEdit* editor_ = nullptr;
    bool syncingEditor_ = false;
    int clickCount_ = 1;
};

} // namespace quillora::canvas
