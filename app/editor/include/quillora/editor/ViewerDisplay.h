#pragma once
// What the unified viewer shows and how it moves: the reduced copy a very long capture is shown
// as, the viewer's canvas colour, the brand title in the window's toolbar, the animated zoom of
// the zoom control, and the undo history an edit session carries while the user pages on.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/Color.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QVariantAnimation>

#include <functional>
#include <optional>
#include <vector>

class QPainter;
class QRectF;

namespace quillora::editor {

// The viewer's background: window, scroll area and the canvas beyond the image.
inline constexpr Color viewerCanvasColor = Color::srgb(30 / 255.0, 30 / 255.0, 32 / 255.0);

// The pixel size the viewer decodes a capture of `pixels` at for display: the capture's own size,
// or a proportional reduction whose longer side is the long-capture display length.
// The viewer's first frame on a screen whose usable area is `available`: 16:9, at most 75 % of
// the area's height and width, centred on it.
QRect defaultViewerFrame(const QRect& available);

QSize longCaptureDisplaySize(QSize pixels);
// The image the canvas shows: `image` itself, or a smoothly scaled copy of the display size.
QImage longCaptureDisplayImage(const QImage& image);

// The canvas widget stretches its background over the image rectangle at every magnification, so
// the viewer can hand it the reduced copy of a very large capture (the display rule above).
inline constexpr bool canvasScalesReducedBackground = true;

// Shows `image` on the canvas. With `display` smaller than `image`, the canvas holds the reduced
// copy while its image rectangle (and so every annotation and document) keeps the original's
// points, one point per original pixel.
void showCaptureOnCanvas(canvas::AnnotationCanvasWidget& canvas, const QImage& image, const QImage& display);
// The same for a capture of `pixels` whose full pixels are not held.
void showCaptureOnCanvas(canvas::AnnotationCanvasWidget& canvas, QSize pixels, const QImage& display);

// A capture decoded for the viewer: `display` is what the canvas shows (the display size above),
// `pixels` the capture's full size, and `full` its full pixels when they are the same picture as
// `display` (a reduced capture is never decoded at full size just to be shown: large captures
// would not fit the memory a picture may take).
struct DecodedCapture {
    QImage display;
    QSize pixels;
    QImage full; // null when `display` is reduced
};
// PNG and JPEG go through the platform's reduced-size decoder, whatever their size; other
// formats through Qt. None when the bytes are no picture.
std::optional<DecodedCapture> decodeCaptureForDisplay(const std::vector<std::uint8_t>& bytes);
// The full pixels of encoded capture bytes (for rendering a save), whatever their size; a null
// image when they do not decode.
QImage decodeFullCapture(const std::vector<std::uint8_t>& bytes);

// The product name with the brand's mark at the leading end of the viewer's toolbar. The title
// bar itself is drawn by the window manager on this desktop and takes no widgets, so the toolbar
// just below it is where the name goes.
class BrandTitle final : public QWidget {
public:
    // Draws the brand's mark into a box; installed once by the app (the mark belongs to the brand
    // kit, which the editor does not depend on). Without it the application's window icon shows.
    static void setMarkPainter(std::function<void(QPainter&, const QRectF& box)> paint);

    explicit BrandTitle(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    // Hides the name when the window is narrower than 800 points (880 with an iPad connected,
    // which adds the Send item to the toolbar).
    void updateVisibility(int windowWidth, bool iPadConnected);

private:
    QLabel* label_;
};

// Zooms a canvas to a magnification about the centre of its visible area over a short ease-out,
// or at once when the desktop asks to reduce motion.
class ZoomAnimator final {
public:
    static constexpr int durationMs = 120;
    explicit ZoomAnimator(std::function<bool()> reduceMotion);
    ~ZoomAnimator();
    // `done` runs once the canvas reached `magnification` (not when the zoom was stopped).
    void zoom(canvas::AnnotationCanvasWidget* canvas, double magnification, std::function<void()> done);
    // Stops a running zoom where it is (a fit, a stored viewport or new content takes over).
    void stop();
    QVariantAnimation* animation() const { return animation_; }
    bool running() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

private:
    std::function<bool()> reduceMotion_;
    QPointer<QVariantAnimation> animation_;
};

// Sets the canvas's magnification keeping the canvas point `centre` at the viewport's centre.
void zoomCanvasAbout(canvas::AnnotationCanvasWidget& canvas, double magnification, Point centre);

// Copies of undo snapshots: the stored session must not share annotation objects with a canvas
// that keeps editing them.
std::vector<AnnotationList> copiedSnapshots(const std::vector<AnnotationList>& snapshots);

using CropHistory = std::vector<std::optional<canvas::CropSnapshot>>;

// Whether the canvas can take an undo history back (undo and redo snapshots with their parallel
// crop entries) without touching its saved baseline.
template <class Canvas>
inline constexpr bool restoresHistory = requires(Canvas& c, std::vector<AnnotationList> stack, CropHistory crops) {
    c.restoreHistory(stack, stack, crops, crops);
};
inline constexpr bool canvasRestoresUndoHistory = restoresHistory<canvas::CanvasController>;

// Puts a stored undo history back on a canvas that was just filled from the session's document
// (which emptied its stacks). Answers false, leaving the canvas as it is, while the canvas cannot.
template <class Canvas>
bool restoreUndoHistory(Canvas& canvas, const std::vector<AnnotationList>& undoStack,
                        const std::vector<AnnotationList>& redoStack, const CropHistory& cropUndo,
                        const CropHistory& cropRedo) {
    if constexpr (restoresHistory<Canvas>) {
        canvas.restoreHistory(copiedSnapshots(undoStack), copiedSnapshots(redoStack), cropUndo, cropRedo);
        return true;
    } else {
        (void)canvas, (void)undoStack, (void)redoStack, (void)cropUndo, (void)cropRedo;
        return false;
    }
}

} // namespace quillora::editor
