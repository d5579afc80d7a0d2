#pragma once
// The annotation canvas without widgets: annotations over an image, selection, undo and redo with
// gesture transactions, pointer/touch/key routing to the current drawing tool, crop, the in-place
// text editor's model and commit, note-arrow connections, smart-shape timing and the
// accessibility model. The Qt view (AnnotationCanvasView) forwards translated input here and
// paints what this holds; tests drive it with scripted input.
#include "quillora/canvas/AnnotationCanvasProtocol.h"
#include "quillora/canvas/CanvasHover.h"
#include "quillora/canvas/CanvasTouch.h"
#include "quillora/canvas/BubbleGeometry.h"
#include "quillora/canvas/CanvasChrome.h"
#include "quillora/canvas/DrawingTool.h"
#include "quillora/canvas/Scheduler.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/EditableImageDocument.h"
#include "quillora/recognition/DividerSnapping.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillora::platform {
struct RgbaImage;
}

namespace quillora::canvas {

using editor::UuidSet;

struct CropSnapshot {
    std::optional<Rect> rect;
    std::optional<UuidSet> annotationIDs;
    bool operator==(const CropSnapshot& other) const;
};

// Everything undo touches, taken before a gesture's first undo step.
struct InputTransaction {
    AnnotationList annotations;
    std::vector<AnnotationList> undo;
    std::vector<AnnotationList> redo;
    std::vector<std::optional<CropSnapshot>> cropUndo;
    std::vector<std::optional<CropSnapshot>> cropRedo;
    CropSnapshot crop;
    std::optional<Rect> pendingCrop;
    std::vector<Uuid> selection;
};

struct PendingDrawingClick {
    std::optional<Uuid> annotationID;
    Point start;
    ModifierFlags modifiers;
    std::vector<std::pair<Point, ModifierFlags>> samples;
};

struct PendingShape {
    std::shared_ptr<editor::PenAnnotation> pen;
    std::vector<Point> points;
    AnnotationPtr replacement;
    bool heldByNextStroke = false;
};

// The model of the in-place text editor: what the widget's text field shows and edits.
struct TextEditorModel {
    std::string text;
    Point origin;
    Size size;
    double fontSize = 18;
    editor::Color textColor{};
    editor::Color bubbleColor{};
    std::optional<Uuid> anchorArrowID;
    bool createsAnnotation = false;
    std::shared_ptr<editor::CalloutAnnotation> backgroundAnnotation;
    // Where a click put the caret (canvas points); none puts it at the end of the text.
    std::optional<Point> caretPoint;
    // Paddings, width rules and the text view's frame; origin and size above are the
    // container's frame.
    BubbleEditorGeometry geometry;
    // The editor's own typing history (undo and redo while it is open).
    std::vector<std::string> undoTexts;
    std::vector<std::string> redoTexts;
};

// What the canvas tells its view: redraws, cursor, focus, editor and accessibility notices.
class CanvasHost {
public:
    enum class Notice { selectedChildrenChanged, layoutChanged };
    virtual ~CanvasHost() = default;
    virtual void needsDisplay() {}
    virtual void cursorChanged(const ToolCursor&) {}
    virtual void becomeFirstResponder() {}
    virtual void textEditorOpened() {}
    virtual void textEditorClosed() {}
    virtual void accessibilityNotice(Notice) {}
    virtual void cropApplied() {}       // onApplyCrop
    virtual void showWholeImage() {}    // onShowWholeImage
    // Undo and redo became available or not: the window's toolbar is validated again.
    virtual void undoAvailabilityChanged() { toolbarNeedsValidation(); }
    // The window's toolbar should check its items again (the open editor's text changed).
    virtual void toolbarNeedsValidation() {}
    // Scrolls the view so that the canvas rect is visible (an accessibility selection).
    virtual void scrollRectToVisible(const Rect&) {}
    // The general pasteboard's plain text, when it holds one.
    virtual std::optional<std::string> pasteboardString() const { return std::nullopt; }
    // Whether the canvas takes its window's keys (first responder) and no sheet covers the window.
    virtual bool isFirstResponder() const { return true; }
    virtual bool hasAttachedSheet() const { return false; }
    // Text was put into the open editor by the canvas (a typed first key, a paste): show it.
    virtual void textEditorTextInserted() {}
    // The user asked the system to reduce motion (no stroke-to-shape morph).
    virtual bool reducesMotion() const { return false; }
    // The canvas is shown in a window (a hidden canvas draws no morph nobody would see).
    virtual bool isOnScreen() const { return true; }
    // Zooms the enclosing scroll view to `magnification`, keeping the canvas point where it is on
    // screen (animated unless motion is reduced); nothing without a scroll view.
    virtual void animateZoom(Point, double /*magnification*/) {}
    // Image pixels per canvas point as the view knows them (the source's full size, which a
    // reduced preview does not show); none leaves the canvas to its own image.
    virtual std::optional<double> sourcePixelsPerPoint() const { return std::nullopt; }
};

// Paints one annotation for the on-screen view, possibly from a copy rasterised earlier; calls
// `paint` when it has none that is current. Never used for export.
class AnnotationPaintCache {
public:
    virtual ~AnnotationPaintCache() = default;
    virtual void paint(const editor::ShapeAnnotation& annotation, editor::Painter& painter,
                       const std::function<void(editor::Painter&)>& paint) = 0;
};

// A smart-shape recogniser: the replacement for a finished stroke (carrying its id), or null.
using SmartShapeRecognizer =
    std::function<AnnotationPtr(const editor::PenAnnotation& stroke, double scale)>;

// Accessible description of one annotation.
struct AnnotationAccessibility {
    Uuid id;
    std::string role;  // "button" for selectable annotations, "image" otherwise
    std::string label; // e.g. "Rectangle", "Note: Hello"
    Rect frame;        // canvas points
    bool selected = false;
    std::string identifier; // "annotation-" and the id in upper-case hexadecimal with hyphens
    std::string help;
};

class CanvasController final : public AnnotationCanvasProtocol {
public:
    static constexpr size_t undoLimit = 50;

    // `highlightDetector` reads the text of the background image for the highlighter; null for a
    // canvas that reads none.
    CanvasController(std::shared_ptr<editor::AnnotationState> state, std::shared_ptr<Scheduler> scheduler,
                     std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector = nullptr);
    ~CanvasController() override;
    CanvasController(const CanvasController&) = delete;
    CanvasController& operator=(const CanvasController&) = delete;

    // --- set-up ----------------------------------------------------------------------------
    // The view that hears the canvas's notices; null hands them to a host that ignores them (a
    // view going away), never to nothing.
    void setHost(CanvasHost* host) { host_ = host ? host : &defaultHost_; }
    void setToolFactory(DrawingToolFactory factory);
    void setSmartShapeRecognizer(SmartShapeRecognizer recognizer) { recognizer_ = std::move(recognizer); }
    // Lays the canvas out for an image (pixels at the given scale) or as a whiteboard (null image).
    void setImage(std::shared_ptr<const platform::RgbaImage> image, Size canvasSize, Rect imageRect);
    // Lays the canvas out around an image of this size in points: a working area of 2000 points
    // beyond the image on each axis (at least 3000 points in all) with the image centred on whole
    // points, so annotations can reach well past its edges. The content scale that sizes default
    // strokes for the image is published on a later turn.
    void setImageSize(Size imageSize);
    const std::shared_ptr<const platform::RgbaImage>& backgroundImage() const { return image_; }
    // Around and behind the image: a dark grey until the window chooses another.
    editor::Color canvasColor = editor::Color::srgb(30.0 / 255, 30.0 / 255, 32.0 / 255, 1);
    // The view reports its viewport: magnification and the canvas rect it shows.
    void setViewport(double magnification, Rect visibleRect);
    double smartShapeBeat = 0.4;

    // --- input (already translated to canvas points and modifier flags) ---------------------
    void mouseDown(Point point, ModifierFlags modifiers, int clickCount, bool firstMouse = false);
    void mouseDragged(Point point, ModifierFlags modifiers);
    void mouseUp(Point point);
    void mouseMoved(Point point);
    // The pointer left the canvas, at the location when the view knows it.
    void mouseExited(std::optional<Point> location = std::nullopt);
    void flagsChanged(ModifierFlags modifiers);
    // Returns whether the key was used.
    bool keyDown(const KeyEvent& event);
    // Touch: one-finger strokes; the view's recogniser feeds these.
    void touchBegan(Point point, ModifierFlags modifiers);
    void touchMoved(Point point, ModifierFlags modifiers);
    void touchEnded(Point point);
    void touchCancelled();
    // Two-finger navigation started: a running one-finger gesture is rolled back.
    void beginTouchNavigation();
    void endTouchNavigation();
    bool isTouchNavigating() const { return isTouchNavigating_; }
    // The window stopped being key, the machine sleeps, the canvas left its window.
    void cancelTouchInput();
    Point canvasPoint(Point point) const; // clamped into the canvas bounds
    // Direct touch through the canvas's recognisers: the view feeds every touch event (window
    // points) and its cancellation; the recognisers' actions drive drawing and navigation.
    void setTouchHost(TouchInputHost* host);
    void handleTouchEvent(const TouchEvent& event);
    void handleTouchCancel();
    TouchStrokeRecognizer& touchStrokeRecognizer();
    TouchViewportRecognizer& viewportTouchRecognizer();
    void trackTouch(TouchStrokeRecognizer& recognizer);
    void trackViewportTouch(TouchViewportRecognizer& recognizer);
    std::optional<TouchViewportRecognizer::Frame> previousViewportTouch() const;
    // Hover: the arrow near the pointer, the chrome's hooks, and the cursor of the current tool.
    std::shared_ptr<editor::ArrowAnnotation> hoveredArrow() const { return hover_.hoveredArrow; }
    std::optional<Point> hoveredArrowEnd() const { return hover_.hoveredArrowEnd; }
    void setConnectionButtonFrame(std::optional<Rect> frame) { hover_.connectionButtonFrame = frame; }
    void setChromeControlHitTest(std::function<bool(Point)> test) { hover_.isPointOverChromeControl = std::move(test); }
    ToolCursor toolCursor() const;
    void updateCursor(Point point);

    // --- undo ---------------------------------------------------------------------------------
    void undo();
    void redo();
    const std::vector<AnnotationList>& undoStack() const { return undoStack_; }
    const std::vector<AnnotationList>& redoStack() const { return redoStack_; }
    const std::vector<std::optional<CropSnapshot>>& cropUndo() const { return cropUndo_; }
    const std::vector<std::optional<CropSnapshot>>& cropRedo() const { return cropRedo_; }
    // Puts back an undo history kept outside the canvas (a viewer paging between captures); the
    // saved baseline is left alone, so restoring history is not an edit.
    void restoreHistory(std::vector<AnnotationList> undoStack, std::vector<AnnotationList> redoStack,
                        std::vector<std::optional<CropSnapshot>> cropUndo, std::vector<std::optional<CropSnapshot>> cropRedo);
    void rollBackInputTransaction();
    bool hasTouchTransaction() const { return touchTransaction_.has_value(); }
    static bool annotationsMatch(const AnnotationPtr& a, const AnnotationPtr& b);

    // --- selection and actions --------------------------------------------------------------
    void selectAnnotation(AnnotationPtr annotation) { setSelectedAnnotation(std::move(annotation)); }
    void selectAnnotations(const AnnotationList& list);
    void clearSelection() override;
    AnnotationList actionTargets() const;
    AnnotationPtr justDrawnAnnotation() const;
    // What a stroke-width change of these annotations affects: their pens, rectangles, ellipses
    // and arrows, then the arrows drawn out of their notes; each once, notes themselves excluded.
    AnnotationList strokeWidthTargets(const AnnotationList& selection) const;
    // The editor state's colour or width reaches the action targets one turn after it changed
    // (scheduled on the canvas scheduler); these run that delivery.
    void applyStateColorToTargets();
    void applyStateWidthToTargets();
    std::optional<Uuid> justDrawnID() const { return justDrawnID_; }
    void selectAll();
    void duplicateActionTargets();
    void deleteActionTargets();
    void nudgeSelection(double dx, double dy);
    bool selectAnnotationByID(const Uuid& id, bool exclusive);
    void resetInteractionState();
    void setToolType(editor::ToolType type); // through the state; the canvas switches tools
    DrawingTool* currentTool() const { return currentTool_.get(); }
    // The tool the canvas works with (the state's, once its change has been delivered).
    editor::ToolType currentToolType() const { return currentToolType_; }
    DrawingTool* directEditTool() const { return directEditTool_.get(); }
    std::optional<Uuid> hoveredOutlineID() const { return hoveredOutlineID_; }
    ToolCursor currentCursor() const { return cursor_; }

    // --- crop ---------------------------------------------------------------------------------
    bool applyPendingCrop();
    bool discardPendingCrop();
    void removeCrop();
    const std::optional<UuidSet>& croppedAnnotationIDs() const { return croppedAnnotationIDs_; }
    // The crop bar's aspect choice and the badge's unlock: reshapes a pending crop.
    void setCropAspect(editor::CropAspect aspect);
    std::optional<Rect> cropClipRect(const editor::ShapeAnnotation& annotation, bool forExport) const;
    bool cancelPendingArrowPlacement();
    bool cancelSelectionOnEscape();
    bool handleEditorKeyEvent(const KeyEvent& event);
    // Typing or pasting onto a loose arrow gives it a connected note (CanvasKeys.cpp).
    bool handleTypingOrPaste(const KeyEvent& event, const std::function<std::optional<std::string>()>& pasteboard);
    // "[" / "]" step a selected note's size tier, "b" switches bubble and plain text.
    bool handleCalloutShortcutKey(const KeyEvent& event);
    // "[" / "]" on anything but a note: the inspector's size step (installed by the windows).
    bool handleSizeStepKey(const std::string& character);
    std::function<bool(const std::string& character)> sizeStepKeyHandler;
    // The toolbar's clear action: everything, crop included, in one undo step.
    void clearCanvas();
    bool selectPinnedColor(long n);
    static bool isTypedText(const std::string& text);

    // --- text editing ---------------------------------------------------------------------------
    const std::optional<TextEditorModel>& textEditor() const { return textEditor_; }
    // The widget reports edits of the editor's text; tests type through it as well.
    void setEditorText(const std::string& text);
    void typeIntoEditor(const std::string& text) { setEditorText(textEditor_ ? textEditor_->text + text : text); }
    void discardTextEditor();
    AnnotationPtr editingAnnotation() const { return editingAnnotation_; }
    std::shared_ptr<editor::CalloutAnnotation> layoutCallout(const AnnotationPtr& previous, const std::string& text,
                                                             const editor::Color& textColor,
                                                             const editor::Color& bubbleColor, Point origin,
                                                             Size size, double fontSize) const;
    void editSelectedText();
    // On a capture shown below 100 %, zooms to 100 % around the point before typing.
    void zoomForTextEditing(Point point);
    std::optional<Uuid> pendingLabelArrowID() const { return pendingLabelArrowID_; }
    std::optional<Uuid> completedArrowLabelID() const { return completedArrowLabelID_; }

    // --- text highlighting (HighlightWaiting.cpp) -------------------------------------------------
    const std::shared_ptr<tools::text::HighlightTextDetector>& sharedHighlightDetector() const { return highlightDetector_; }
    tools::text::HighlightTextDetector* highlightDetector() const override { return highlightDetector_.get(); }
    // Hands the background image to the text reader; its lines then drive textDetectionUpdate.
    void startTextDetection();
    // What the reader's update does when lines arrive: anchor a highlighter drag begun before
    // them, convert the strokes waiting for text, redraw.
    void textDetectionUpdate();
    void anchorHighlightStrokeToText(HighlightToolAccess& tool);
    void snapWaitingHighlightStrokes();
    void updateHighlightPreview(const highlight::TextLine& line, HighlightToolAccess& tool, Point point) override;
    std::vector<Rect> highlightBandsForStroke(HighlightToolAccess& tool, Point start, Point end) override;
    double lineBackgroundLuminance(const highlight::TextLine& line) const;
    // Replaces a freehand highlighter stroke by band highlights in the list and in all history.
    void replaceHighlightStroke(const editor::HighlightStrokeAnnotation& stroke, const editor::HighlightAnnotation& highlight);

    // --- smart shapes ---------------------------------------------------------------------------
    AnnotationPtr recognizePendingStroke(const std::shared_ptr<editor::PenAnnotation>& pen);
    const std::optional<recognition::DividerPlacement>& dividerPreview() const { return dividerPreview_; }
    const std::optional<recognition::DividerSnapSession>& dividerSession() const { return dividerSession_; }
    std::optional<Uuid> dividerStrokeID() const { return dividerStrokeID_; }
    void settlePendingShape();
    void discardPendingShape();
    const std::optional<PendingShape>& pendingShape() const { return pendingShape_; }
    AnnotationPtr convertedShapeTarget() const;
    bool keepAsDrawing();
    // The context menu: its item titles at a point ("Keep as Drawing" or nothing).
    std::vector<std::string> contextMenuItems(Point point);
    struct Morph {
        Uuid id;
        std::shared_ptr<editor::PenAnnotation> ghost;
        double start = 0;
    };
    const std::optional<Morph>& morph() const { return morph_; }
    // The user asked for less motion while something moves: the morph and the hover ghost's
    // height animation jump to their ends.
    void endMotion();

    // --- documents -------------------------------------------------------------------------------
    editor::EditableImageDocument makeEditableDocument(double pixelScale, std::optional<editor::Bytes> originalImageData);
    // Restores annotations and crop from a document; throws EditableImageError for a bad one.
    void restore(const editor::EditableImageDocument& document);
    // Whether the canvas changed since the last markSaved (the shell's unsaved-changes question).
    bool hasUnsavedChanges() const;
    void markSaved();

    // --- drawing --------------------------------------------------------------------------------
    // Draws annotations and previews (not the image) for canvas points inside `dirty`.
    // `cache` (on-screen only) may repaint unchanged annotations from rasterised copies.
    void drawAnnotations(editor::Painter& painter, const Rect& dirty, bool forExport,
                         AnnotationPaintCache* cache = nullptr) const;
    void drawAnnotation(const editor::ShapeAnnotation& annotation, editor::Painter& painter, bool forExport,
                        AnnotationPaintCache* cache = nullptr) const;
    editor::Path annotationOutlinePath(const editor::ShapeAnnotation& annotation) const;
    // The hovered arrow's line, the hover outline and the hovered arrow end, each drawn at its
    // place among the chrome over the annotations.
    enum class HoverChromePart { arrowLine, outline, arrowEnd };
    void drawHoverChrome(editor::Painter& painter, HoverChromePart part) const;
    // The chrome over the annotations on screen (CanvasChromeDrawing.cpp).
    void drawCanvasChrome(editor::Painter& painter) const;
    void drawSelectionChrome(const editor::ShapeAnnotation& annotation, editor::Painter& painter) const;
    void drawWhiteboardFrame(editor::Painter& painter) const;
    // Where the image is clipped on screen: the applied crop while it is not being edited.
    std::optional<Rect> imageClipRect() const;
    std::optional<Rect> selectionChromeRect() const; // the frame around the selection

    // --- accessibility ---------------------------------------------------------------------------
    std::string accessibilityLabel() const; // "Annotation canvas" or "Whiteboard canvas"
    std::vector<AnnotationAccessibility> accessibilityChildren() const;
    bool accessibilityPress(const Uuid& id);

    // --- AnnotationCanvasProtocol ---------------------------------------------------------------
    const AnnotationList& annotations() const override { return annotations_; }
    void setAnnotations(AnnotationList list); // runs the list change handling
    AnnotationPtr selectedAnnotation() const override { return selectedAnnotation_; }
    void setSelectedAnnotation(AnnotationPtr annotation) override;
    AnnotationList selectedAnnotations() const override;
    editor::AnnotationState& state() override { return *state_; }
    const editor::AnnotationState& state() const { return *state_; }
    Rect imageRect() const override { return imageRect_; }
    Size canvasSize() const override { return canvasSize_; }
    Rect visibleRect() const override { return visibleRect_; }
    bool smartShapesEnabled() const override;
    double effectiveMagnification() const override { return std::max(magnification_, 0.05); }
    bool isTouchInput() const override { return touchTransaction_.has_value(); }
    ModifierFlags touchModifiers() const override { return touchModifiers_; }
    ModifierFlags dragModifiers() const override { return dragModifiers_; }
    double now() const override { return scheduler_->now(); }
    void pushUndoSnapshot() override;
    void appendAnnotation(AnnotationPtr annotation) override;
    void removeAnnotation(const AnnotationPtr& annotation) override;
    void annotationsChangedInPlace() override;
    void refreshAfterToolEdit() override;
    void publishSelectionState() override;
    void layoutSelectionChrome() override;
    void setNeedsDisplay() override;
    AnnotationList hittableAnnotations(Point point) const override;
    AnnotationPtr hitTestAnnotation(Point point, double tolerance) const override;
    AnnotationList visibleAnnotations() const override;
    std::optional<editor::ResizeHandle> resizeHandleAtPoint(const editor::ShapeAnnotation& annotation,
                                                            Point point) const override;
    std::optional<std::pair<std::shared_ptr<editor::ArrowAnnotation>, ArrowEnd>>
    arrowEndAtPoint(Point point) const override;
    std::optional<LineEnd> lineEndAtPoint(const editor::PenAnnotation& pen, Point point) const override;
    bool hasHandleAtPoint(const editor::ShapeAnnotation& annotation, Point point) const override;
    std::optional<TextHandleEdge> textEdgeHandleAtPoint(Point point, const Rect& bubble) const override;
    std::shared_ptr<editor::ArrowAnnotation>& connectionPreview() override { return connectionPreview_; }
    std::optional<Uuid>& connectionTargetID() override { return connectionTargetID_; }
    std::optional<std::string>& connectionHint() override { return connectionHint_; }
    std::optional<Rect>& dragPreviewRect() override { return dragPreviewRect_; }
    std::vector<Rect>& dragPreviewBands() override { return dragPreviewBands_; }
    editor::HighlightBlendMode& dragPreviewBlendMode() override { return dragPreviewBlendMode_; }
    std::optional<editor::Color>& dragPreviewColor() override { return dragPreviewColor_; }
    std::optional<editor::Color>& hoverPreviewColor() override { return hoverPreviewColor_; }
    std::optional<Rect>& hoverGhostFrame() override { return hoverGhostFrame_; }
    std::vector<AlignmentGuide>& alignmentGuides() override { return alignmentGuides_; }
    std::vector<WaitingHighlightStroke>& waitingHighlightStrokes() override { return waitingHighlightStrokes_; }
    // Shows, moves or hides the hover ghost; a visible ghost moving to a line of another height
    // grows or shrinks to it in 0.14 s (ease-out), at once when motion is reduced.
    void updateHoverGhost() override;
    // The ghost's height as drawn now (its animation running or not); none while it is hidden.
    std::optional<double> hoverGhostDrawnHeight() const;
    bool& removingConnection() override { return removingConnection_; }
    std::optional<Rect> cropRect() const override { return cropRect_; }
    void setCropRect(std::optional<Rect> rect) override;
    std::optional<Rect> pendingCropRect() const override { return pendingCropRect_; }
    void setPendingCropRect(std::optional<Rect> rect) override;
    editor::CropAspect cropAspect() const override { return cropAspect_; }
    double& nextCounterRadius() override { return nextCounterRadius_; }
    void beginTextEditing(std::shared_ptr<editor::CalloutAnnotation> note, std::optional<Point> caretPoint,
                          Point bubbleOrigin, std::optional<double> width = std::nullopt) override;
    bool isTextEditing() const override { return textEditor_.has_value(); }
    void commitTextEditing(int mode) override;
    void beginArrowFromNote(const std::shared_ptr<editor::CalloutAnnotation>& note, SelectionToolAccess& tool,
                            Point point) override;
    void handleArrowPlacementClick(SelectionToolAccess& tool, Point point) override;
    void finishArrowFromNote(SelectionToolAccess& tool) override;
    void resetConnectionState() override;
    void flashConnectionConfirmation(const Uuid& noteID) override;
    Point connectButtonPosition(const editor::CalloutAnnotation& note) const override;
    void deleteSelectedAnnotations(SelectionToolAccess& tool) override;
    void duplicateSelectedAnnotations(SelectionToolAccess& tool) override;
    void selectAllVisibleAnnotations(SelectionToolAccess& tool) override;
    void notePenStrokeStart(Point point) override;
    void penStrokeEnded(const std::shared_ptr<editor::PenAnnotation>& stroke, bool settleNow) override;
    void beginDividerSnapping(const std::shared_ptr<editor::PenAnnotation>& stroke) override;
    void updateDividerSnapping(const std::shared_ptr<editor::PenAnnotation>& stroke) override;
    void endDividerSnapping() override;
    bool isObjectSnappingActive() const override;
    std::vector<Rect> alignmentCandidatesByStrokeBounds(const UuidSet& moving) const override; // CanvasAlignment.cpp
    std::vector<Rect> alignmentCandidatesByGeometry(const UuidSet& moving) const override;
    double backgroundLuminance(const Rect& rect) const override;
    void renderPixelation(const Rect& rect) override;
    // Device pixels per canvas point of new blur pixels (the window's backing scale; 2 without one).
    double backingScale = 2;

    std::optional<Uuid> confirmedConnectionID() const { return confirmedConnectionID_; }

    // --- floating chrome (ConnectionChrome.cpp, CropChrome.cpp) ------------------------------------
    void setChromeHost(CanvasChromeHost* host);
    // The connection handle and hint for the current selection, or hidden.
    void updateConnectionChrome();
    void hideConnectionChrome();
    // The connection chrome, then the note inspector for a single selected note (or hidden).
    void refreshSelectionChrome();
    void showCalloutInspector(const std::shared_ptr<editor::CalloutAnnotation>& note);
    // The inspector's actions on the selected note (mode given as the note shape it maps to).
    void setSelectedCalloutFontTier(editor::CalloutFontTier tier);
    void setSelectedCalloutMode(editor::CalloutShape shape);
    void setSelectedCalloutAlignment(editor::NoteAlignment alignment);
    // Opens the editor for a connected note at a loose arrow's start.
    void beginArrowLabelTyping(const std::shared_ptr<editor::ArrowAnnotation>& arrow);
    // The connection handle's callbacks; points in canvas coordinates.
    void connectionHandleDown(Point point);
    void connectionHandleDragged(Point point, ModifierFlags modifiers);
    void connectionHandleUp(Point point, bool handleAcceptsPoint);
    void connectionHandlePressed();
    // A finger on the handle: the arrow from the selected note is dragged out inside a touch
    // gesture (touchEnded releases it, touchCancelled takes it back).
    void beginArrowDragFromHandle(Point point);
    void connectionHandleHovered(bool hovering);
    // The handle as last shown (none while hidden).
    const std::optional<ConnectionHandleModel>& connectionHandle() const { return chrome_.handle; }
    std::shared_ptr<editor::ArrowAnnotation> justFinishedLabelArrow() const;
    std::shared_ptr<editor::ArrowAnnotation> arrowNeedingConnectionChrome() const;
    // The crop bar: shown, filled and placed beside the pending crop, or hidden.
    void layoutCropBar();
    const CropBarModel& cropBarState() const { return chrome_.cropBar; }
    // The bar's shape button; the host reports the picker closing by itself.
    void showCropAspectPicker();
    void cropAspectPickerClosed();
    void cancelCropFromBar();
    void leaveCropToolAfterCrop();
    void dropPendingCropEqualToApplied();
    // Image pixels per canvas point.
    double sourcePixelsPerPoint() const;
    // The pixel scale of the document the canvas was restored from, when it was.
    std::optional<double> savedDocumentPixelScale() const { return savedPixelScale_; }
    // The cursor of the canvas's cursor rectangle; none while a crop is edited with the crop or
    // selection tool (those tools set the cursor as the pointer moves).
    std::optional<ToolCursor> cursorRectCursor() const;
    // Overlay (viewport) coordinates of the floating chrome.
    Point toOverlay(Point canvasPoint) const;
    Rect toOverlay(const Rect& canvasRect) const;
    Point fromOverlay(Point overlayPoint) const;
    Rect overlayVisibleBounds() const;
    // The part of the canvas shown in the viewport.
    Rect canvasVisibleRect() const;

private:
    // internals
    std::unique_ptr<DrawingTool> makeTool(editor::ToolType type);
    void switchTool();
    // A tool change that arrived while a touch gesture was open, handed on once the gesture closed.
    void deliverPendingTool();
    void rebuildToolAfterStyleChange();
    void installStateActions();
    void finishPointerHistory();
    static bool pressKeepsUndoStep(editor::ToolType type);
    void handOverSelection(const AnnotationList& kept);
    SelectionToolAccess* selectionToolInUse() const;
    std::unique_ptr<DrawingTool> makeSelectionTool(const AnnotationList& selection);
    void syncSelectedAnnotation();
    void releaseDirectEditTool();
    bool isCurrentTool(editor::ToolType type) const { return currentToolType_ == type; }
    double slop() const;
    void handlePress(ModifierFlags flags, int clickCount, Point point);
    void handleDrag(ModifierFlags flags, Point point);
    void handleMouseUp(Point point);
    bool handleToggleSelectionPress(ModifierFlags toggle, ModifierFlags flags, Point point);
    bool advancePendingDrawingClick(ModifierFlags flags, Point point);
    AnnotationPtr hitTestForPress(Point point) const;
    std::shared_ptr<editor::CalloutAnnotation> calloutAtPoint(Point point) const;
    void startGroupMove(const AnnotationList& selection, Point point, ModifierFlags flags);
    void removeDotStroke();
    void annotationsDidChange(const AnnotationList& old);
    void selectionDidChange(const AnnotationPtr& old);
    void publishActionTargetFlags();
    void publishUndoAvailability();
    void alignUndoStacks();
    InputTransaction makeInputTransaction(AnnotationList annotations) const;
    void finishInputTransaction(const InputTransaction& transaction);
    void applyCropSnapshot(const CropSnapshot& snapshot);
    CropSnapshot currentCropSnapshot() const { return CropSnapshot{cropRect_, croppedAnnotationIDs_}; }
    std::optional<UuidSet> cropSetFor(const AnnotationList& list, const std::optional<Rect>& crop,
                                      const std::optional<UuidSet>& stored) const;
    bool cropInForce() const;
    void stepHistory(bool isUndo);
    void clearCompletedArrowLabel();
    void setJustDrawnID(std::optional<Uuid> id);
    void beginTouchInteraction();
    void endTouchInteraction();
    CanvasTouchInput& touchInput();
    void setHoveredOutlineID(std::optional<Uuid> id);
    bool isNearAnyPoint(Point point, const std::vector<Point>& points) const;
    void setCursor(ToolCursor cursor);
    void notify(CanvasHost::Notice notice) const;
    void insertAt(size_t index, AnnotationPtr annotation);
    void leaveCropTool();
    std::vector<Uuid> idsOf(const AnnotationList& list) const;
    void startMorph(const Uuid& id, std::shared_ptr<editor::PenAnnotation> ghost);
    void requestTextDetectionForHighlighter();
    void drawHighlightPreviews(editor::Painter& painter) const;
    void drawDividerPreview(editor::Painter& painter) const;
    std::optional<Point> typingPastePoint() const;
    bool handleTypingOrPaste(const KeyEvent& event);
    // Chrome helpers (ConnectionChrome.cpp, CropChrome.cpp, BubbleGeometry.cpp).
    void relayoutTextEditor();
    void invalidateCursorRects();
    void resetCropAspect();
    SelectionToolAccess* directEditTarget();
    std::shared_ptr<editor::CalloutAnnotation> chromeSubjectNote() const;
    std::shared_ptr<editor::ArrowAnnotation> hoveredArrowForChrome() const;
    // The connect button's frame in canvas coordinates: the shown handle's, else the one set.
    std::optional<Rect> connectionButtonCanvasFrame() const;
    void placeHintLabel();
    void placeCalloutInspector();
    void placeCropLockBadge(const Rect& crop, const Rect& inner);
    void afterCalloutInspectorAction();

    std::shared_ptr<editor::AnnotationState> state_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    editor::Signal<>::Subscription stateObserver_;
    bool toolDeliveryPending_ = false;
    // The tool the state named at its last change, and whether it named a tool other than the
    // canvas's own since the last delivery (a tool chosen and chosen back within one turn counts).
    editor::ToolType lastSeenToolType_ = editor::ToolType::select;
    bool toolChangeSeen_ = false;
    CanvasHost defaultHost_;
    CanvasHost* host_ = &defaultHost_;
    DrawingToolFactory factory_;
    SmartShapeRecognizer recognizer_;

    std::shared_ptr<const platform::RgbaImage> image_;
    Size canvasSize_{3000, 3000};
    Rect imageRect_{};
    double magnification_ = 1;
    Rect visibleRect_{0, 0, 3000, 3000};

    AnnotationList annotations_;
    AnnotationPtr selectedAnnotation_;
    editor::ToolType currentToolType_;
    editor::Color observedColor_;
    double observedWidth_ = 0;
    double observedContentScale_ = 1;
    std::unique_ptr<DrawingTool> currentTool_;
    std::unique_ptr<DrawingTool> directEditTool_;
    bool directEditPressActive_ = false;
    bool isTogglingSelection_ = false;
    std::optional<Point> pendingDirectMoveStart_;
    std::optional<PendingDrawingClick> pendingDrawingClick_;
    std::optional<UuidSet> drawingStartedIDs_;
    std::optional<Uuid> justDrawnID_;
    bool pressEndedLabelWork_ = false;
    bool pressBroughtWindowForward_ = false;
    // The press went to a tool whose press step stays even when the gesture changes nothing.
    bool gestureKeepsUndoSteps_ = false;
    std::optional<Point> lastDragPoint_;
    ModifierFlags dragModifiers_;
    double lastNudgeTimestamp_ = 0;
    std::optional<Uuid> completedArrowLabelID_;
    bool arrowHidesCursor_ = false;
    std::optional<Uuid> hoveredOutlineID_;
    ToolCursor cursor_;

    std::vector<AnnotationList> undoStack_, redoStack_;
    std::vector<std::optional<CropSnapshot>> cropUndo_, cropRedo_;
    bool isTrackingPointerHistory_ = false;
    std::optional<InputTransaction> pointerHistoryTransaction_;
    std::optional<InputTransaction> touchTransaction_;
    ModifierFlags touchModifiers_;
    bool isTouchNavigating_ = false;
    std::unique_ptr<CanvasTouchInput> touch_;
    CanvasHoverState hover_;

    std::optional<Rect> cropRect_, pendingCropRect_;
    std::optional<UuidSet> croppedAnnotationIDs_;
    editor::CropAspect cropAspect_ = editor::CropAspect::free;

    std::optional<TextEditorModel> textEditor_;
    AnnotationPtr editingAnnotation_;
    std::optional<size_t> editingAnnotationIndex_;
    std::optional<Uuid> pendingLabelArrowID_;

    std::shared_ptr<editor::ArrowAnnotation> connectionPreview_;
    std::optional<Uuid> connectionTargetID_;
    std::optional<std::string> connectionHint_;
    bool removingConnection_ = false;
    std::optional<Uuid> confirmedConnectionID_;
    std::uint64_t connectionConfirmationToken_ = 0;
    std::optional<Rect> dragPreviewRect_;
    std::vector<Rect> dragPreviewBands_;
    editor::HighlightBlendMode dragPreviewBlendMode_ = editor::HighlightBlendMode::lightBg;
    std::optional<editor::Color> dragPreviewColor_, hoverPreviewColor_;
    std::optional<Rect> hoverGhostFrame_;
    // The ghost as last shown (its layer): visible, its height, and its height animation.
    struct HoverGhostAnimation {
        double from = 0, to = 0, start = 0;
    };
    bool hoverGhostVisible_ = false;
    double hoverGhostHeight_ = 0;
    std::optional<HoverGhostAnimation> hoverGhostAnimation_;
    std::shared_ptr<std::function<void()>> hoverGhostTick_;
    void drawHoverGhost(editor::Painter& painter) const;
    std::vector<AlignmentGuide> alignmentGuides_;
    std::vector<WaitingHighlightStroke> waitingHighlightStrokes_;
    std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector_;
    double nextCounterRadius_ = 14;

    std::optional<PendingShape> pendingShape_;
    std::optional<Scheduler::TimerID> pendingShapeTimer_;
    struct LastPenStroke {
        Rect bounds;
        double end = 0;
        double wait = 0;
    };
    std::optional<LastPenStroke> lastPenStroke_;
    bool strokeFollowsLast_ = false;
    std::map<Uuid, std::pair<std::shared_ptr<editor::PenAnnotation>, Rect>> convertedOriginals_;
    std::optional<Morph> morph_;
    std::shared_ptr<std::function<void()>> morphTick_;
    std::optional<recognition::DividerSnapSession> dividerSession_;
    std::optional<Uuid> dividerStrokeID_;
    std::optional<recognition::DividerPlacement> dividerPreview_;

    std::optional<std::vector<editor::AnnotationRecord>> savedRecords_;
    std::optional<double> savedPixelScale_;
    std::optional<Rect> savedCrop_;
    std::optional<UuidSet> savedCroppedIDs_;
    std::vector<double> savedColor_;
    // The crop set restricted to the annotations of `list` (deleted ones drop out).
    std::optional<UuidSet> liveCropSet(const AnnotationList& list) const;

    CanvasChromeState chrome_;
};

// Renumbers the counters 1, 2, 3, ... in list order.
void renumberCounters(const AnnotationList& annotations);

} // namespace quillora::canvas
