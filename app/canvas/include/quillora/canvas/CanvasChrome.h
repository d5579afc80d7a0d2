#pragma once
// The canvas's floating chrome without widgets: what the canvas shows above the image in screen
// size whatever the magnification (the connection handle beside a selected note, the "Type here"
// placeholder at the start of a loose arrow, the one-line hint, the callout inspector, the crop bar
// and its lock badge), where each goes and what each button does.
//
// The canvas controller decides and places; a CanvasChromeHost owns the real controls. The Qt
// widget's host puts them in a transparent overlay over its viewport, so "overlay coordinates" are
// viewport points: canvas point p is at (p - visibleRect.origin) * magnification.
#include "quillora/canvas/Input.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editor/Color.h"
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editor/LineAnnotations.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::canvas {

// The fixed texts of the chrome.
namespace ChromeText {
inline constexpr const char* addArrow = "Add arrow";
inline constexpr const char* dragToAddArrow = "Drag to add an arrow";
inline constexpr const char* addArrowHelp = "Drag to add an arrow, or press and choose a destination";
inline constexpr const char* typeHere = "Type here";
inline constexpr const char* addText = "Add text\u2026";
inline constexpr const char* typeToAddText = "Type to add text";
inline constexpr const char* typeToAddTextHelp =
    "Type to add connected text. Escape or clicking away keeps just the arrow.";
inline constexpr const char* typeToAddTextToolTip = "Type to add text. Esc or click away keeps just the arrow.";
inline constexpr const char* plus = "+";
inline constexpr const char* minus = "\u2212";
} // namespace ChromeText

// The system's secondary label colour on the canvas (the placeholder note's text).
inline constexpr editor::Color secondaryLabelColor = editor::Color::srgb(0, 0, 0, 0.5);

// Everything the host needs to show the connection handle.
struct ConnectionHandleModel {
    enum class Background { accent, removal, clear };
    enum class TitleColor { white, secondaryLabel };

    Rect frame;                    // overlay coordinates
    bool hasSubjectNote = false;   // a note's "+" handle; otherwise a loose arrow's placeholder
    bool labelAtNaturalPlace = false;
    std::shared_ptr<editor::CalloutAnnotation> labelPreview; // drawn inside the handle
    bool showsCaret = false;
    std::optional<editor::Color> tint;
    double previewScale = 1;
    std::optional<Point> excludedHandle; // in the handle's own coordinates
    double cornerRadius = 12;
    double borderWidth = 1.5;
    Background background = Background::accent;
    std::string title;
    TitleColor titleColor = TitleColor::white;
    double titleSize = 17;
    std::string accessibilityLabel;
    std::string accessibilityHelp;
    std::string toolTip;
};

// The model of the crop bar (CropBarState of the editor controls): what the canvas tells it.
struct CropBarModel {
    editor::CropAspect aspect = editor::CropAspect::free;
    bool showingAspectPicker = false;
    Size pixelSize{0, 0};
    bool canReset = false;
    bool operator==(const CropBarModel&) const = default;
};

// The real controls. Each is made on first need and reused; frames are in overlay coordinates.
class CanvasChromeHost {
public:
    virtual ~CanvasChromeHost() = default;
    // Makes the overlay when it is missing; false when there is no place to host it.
    virtual bool ensureOverlay() = 0;

    // --- connection handle and hint ------------------------------------------------------------
    // Shows (fades in) the handle with this look; made on first call.
    virtual void showConnectionHandle(const ConnectionHandleModel& model) = 0;
    // Hides the hint at once and fades the handle out.
    virtual void hideConnectionChrome() = 0;
    // The hint label's fitted text width for this text (11 pt medium).
    virtual double hintLabelFittedWidth(const std::string& text) = 0;
    virtual void showHintLabel(const std::string& text, const Rect& frame) = 0;
    virtual void hideHintLabel() = 0;

    // --- callout inspector -----------------------------------------------------------------------
    virtual bool hasCalloutInspector() const = 0;
    // Makes the container when missing, syncs its state from the note and unhides it.
    virtual void showCalloutInspector(const editor::CalloutAnnotation& note) = 0;
    // Syncs the state from the note when the inspector exists.
    virtual void syncCalloutInspector(const editor::CalloutAnnotation& note) = 0;
    virtual void hideCalloutInspector() = 0;
    // The container's frame while it is visible.
    virtual std::optional<Rect> calloutInspectorFrame() const = 0;
    // Tells the state the available width (one or two rows) and answers its preferred size.
    virtual Size calloutInspectorPreferredSize(double availableWidth) = 0;
    virtual void placeCalloutInspector(const Rect& frame) = 0;

    // --- crop bar and lock badge -------------------------------------------------------------------
    virtual void syncCropBarState(const CropBarModel& model) = 0;
    // The bar's fitting size; the bar is made on first call.
    virtual Size cropBarFittingSize() = 0;
    virtual void placeCropBar(const Rect& frame, bool visible) = 0;
    virtual void hideCropBar() = 0;
    // The badge's fitting size; the badge is made on first call.
    virtual Size cropLockFittingSize() = 0;
    virtual void placeCropLock(const Rect& frame) = 0;
    virtual void hideCropLock() = 0;

    // The canvas's cursor rectangle may have changed (CanvasController::cursorRectCursor).
    virtual void cursorRectsInvalidated() {}
};

// The handle's fades (0.12 s ease-out, none with Reduce Motion). `connectionChromeGeneration`
// orders them: a fade-out that completes after a newer show leaves the handle visible.
class ConnectionHandleFade {
public:
    class View {
    public:
        virtual ~View() = default;
        virtual bool isHidden() const = 0;
        virtual double alpha() const = 0;
        virtual void setHidden(bool hidden) = 0;
        // Sets the alpha at once, stopping a running fade.
        virtual void setAlpha(double alpha) = 0;
        // Animates the alpha to `target`; `completion` runs when the animation ends.
        virtual void animateAlpha(double target, double seconds, std::function<void()> completion) = 0;
        virtual void updateCaretTimer() = 0;
    };
    static constexpr double duration = 0.12;

    void show(View& view, bool reduceMotion);
    void hide(View& view, bool reduceMotion);
    std::uint64_t generation() const { return *generation_; }

private:
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

// --- placement rules (pure) -------------------------------------------------------------------

// Where the handle of a note goes, in canvas coordinates: 18 screen points beside the
// bubble, below, above, right or left, the first that lies inside the visible rect inset by 14.
Point connectButtonPositionFor(const Rect& bubble, const Rect& visibleRect, double magnification);

// The hint label beside handle frame F (overlay coordinates): right, left, below, above; the first
// w x 20 rect inside the inset visible area that meets no obstacle, or none.
std::optional<Rect> hintLabelFrameFor(const Rect& handleFrame, double fittedWidth, const Rect& visibleBounds,
                                      const std::vector<Rect>& obstacles);

// The callout inspector above or below the note and its handle, or at the top of the visible area;
// none when it does not fit.
std::optional<Rect> calloutInspectorFrameFor(const Rect& bubble, Point handle, Size size, const Rect& visibleBounds);

// The crop bar below, above or inside the crop rect C, kept inside the inner area I.
Rect cropBarFrameFor(const Rect& crop, Size bar, const Rect& inner);
// The lock badge 6 points right of and above the crop's top-right corner, inside I.
Rect cropLockFrameFor(const Rect& crop, Size badge, const Rect& inner);
// The text the crop bar's re-measure watches: aspect case name, canReset, pixel width and height.
std::string cropBarContentSignature(const CropBarModel& model);

// The "Type here" placeholder note: the connection handle's label preview and the size of a loose
// arrow's label.
std::shared_ptr<editor::CalloutAnnotation> makeLabelPlaceholder(editor::CalloutShape shape, double fontSize);

} // namespace quillora::canvas

namespace quillora::canvas {

// What the canvas keeps of its chrome between placements.
struct CanvasChromeState {
    CanvasChromeHost* host = nullptr;
    // The handle as last shown; none while hidden.
    std::optional<ConnectionHandleModel> handle;
    std::optional<editor::Uuid> subjectNoteID;
    std::shared_ptr<editor::ArrowAnnotation> freeArrow;
    CropBarModel cropBar;
    std::string cropBarContent;
};

} // namespace quillora::canvas
