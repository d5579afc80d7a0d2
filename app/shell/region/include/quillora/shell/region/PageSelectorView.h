#pragma once
// The page selector view: the overlay of one screen through which the user picks a
// whole window, a scrolling pane or page inside one, or a freely dragged area. It only reports
// through its callbacks and never captures anything itself. Two owners configure it:
// - the area picker of the region capture (AreaSelection): hold to pick, quick answers from the
//   pick map (`known`, `ask`), tinted instead of dimmed, labels "Window" / "This area";
// - the scrolling capture (ScrollingSelection): the defaults, a dimmed screen, look-ups through
//   resolveScrollTarget on the view's serial queue, an animated highlight, free-area dragging,
//   Space for whole-window mode.
// The screen as it was when the view was made is its background, so no compositing manager is
// needed. Points are in view coordinates (y downwards); a view point plus the display origin is
// a global point, the space of the windows' frames and of every rect inside a CaptureTarget.
#include "quillora/capture/region/EventTapContext.h"
#include "quillora/capture/region/ScrollTarget.h"
#include "quillora/capture/region/SelectionDrag.h"
#include "quillora/shell/region/PageSelectorDrawing.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::platform {
class OwnedThreads;
}

namespace quillora::shell::region {

namespace cr = quillora::capture::region;

// The mouse and Space state shared by all the views of one area picker, so a click that starts on
// one screen is seen by the Space handling of whichever view is active.
struct PickClick {
    bool isDown = false;      // a mouse button went down in a hold-to-pick view and has not come up
    bool spaceCameUp = false; // Space was released while isDown was true
};

class PageSelectorView : public QWidget {
    Q_OBJECT
public:
    // Modifier flags of the view's input events.
    static constexpr std::uint64_t shiftFlag = 0x20000, optionFlag = 0x80000, commandFlag = 0x100000;
    // The tag of the Escape that the application posts itself; such an Escape never cancels.
    static constexpr std::uint32_t postedEscapeTag = 0x514C4553; // 'QLES'

    // `lookUps` owns the thread of the view's look-ups and joins it off the GUI thread (the app's
    // reaper); without one the view keeps its own, joined when the view goes.
    PageSelectorView(QRect screenGeometry, std::vector<cr::TargetWindow> windows, QImage backdrop = {},
                     std::shared_ptr<PickClick> click = nullptr, std::shared_ptr<platform::OwnedThreads> lookUps = nullptr);
    ~PageSelectorView() override;

    // Set by the owner after creation, before the panel is shown.
    std::function<void(cr::GRect, std::optional<cr::CaptureTarget>)> onSelected; // view coordinates; none for a dragged area
    std::function<void()> onCancel;
    std::function<std::string(const cr::CaptureTarget&)> labelFor;             // default CaptureTarget::label
    std::function<std::optional<double>(std::uint32_t)> cornerRadius;          // default: none
    std::function<void(bool)> onWholeWindowChange;
    std::function<void()> onBack;
    std::function<std::optional<cr::CaptureTarget>(cr::GPoint, const cr::TargetWindow&)> known;
    // The slow look-up, run on the view's queue (must tolerate any thread); none: `resolve`.
    std::function<cr::CaptureTarget(cr::GPoint, const cr::TargetWindow&)> ask;
    bool holdToPick = false;
    std::shared_ptr<PickClick> click;
    bool tinted = false;
    // Our seams: resolveScrollTarget (with its scroll bar) unless replaced; whether the desktop
    // asks for reduced motion (no setting on X11: false unless replaced).
    std::function<cr::CaptureTarget(const cr::TargetWindow&, bool wholeWindow, cr::GPoint)> resolve;
    std::function<bool()> reduceMotion;

    // Makes a view that has served a pick (and been hidden) ready for the next one, over `backdrop`
    // and `windows`: every pick field, callback and flag back to its first value, and look-ups
    // of the last pick dropped. The native window and the picture Qt paints it through are kept,
    // which spares a new pick the cost of filling a fresh screen-sized buffer.
    void restart(std::vector<cr::TargetWindow> windows, QImage backdrop);
    // The frozen screen the view paints over (none once the view is hidden).
    const QImage& backdrop() const { return backdrop_; }
    // Sets it: for an owner that reads the frozen screen only once the view is up. It also lets
    // the view paint again when the owner held its paints back until the picture came.
    void setBackdrop(QImage backdrop);
    // The windows to offer, read afresh after the view was made: a highlight of a window that
    // moved or went is looked up again, one still in place is kept.
    void setWindows(std::vector<cr::TargetWindow> windows);

    void refreshHover();
    void spacePressed();
    void spaceReleased();

    // The view's input entry points, in view coordinates; Qt's events call them.
    void mouseEntered();
    void mouseExited();
    void mouseMoved(QPointF p);
    void mouseDown(QPointF p, std::uint64_t flags);
    void mouseDragged(QPointF p);
    void mouseUp(QPointF p);
    void flagsChanged(std::uint64_t flags);
    // Key codes 36 Return, 49 Space, 53 Escape; false for keys the view does not take.
    bool keyDown(const cr::TapEvent& event);
    bool keyUp(const cr::TapEvent& event);

    const std::vector<cr::TargetWindow>& windows() const { return windows_; }
    QPoint displayOrigin() const { return displayOrigin_; }
    const std::optional<cr::CaptureTarget>& target() const { return target_; }
    const std::optional<QRectF>& shown() const { return shown_; }
    bool wholeWindow() const { return wholeWindow_; }
    const std::optional<QPointF>& pointer() const { return pointer_; }
    void setPointer(std::optional<QPointF> p) { pointer_ = p; }
    bool isDragging() const { return drag_.has_value(); }
    const std::optional<QRectF>& dragRect() const { return dragRect_; }
    bool lookUpInFlight() const { return inFlight_ || clickInFlight_; }
    long request() const { return request_; }
    bool isAnimating() const { return animation_.isActive(); }
    double dim() const { return dim_; }
    bool isFading() const { return dimFade_.isActive(); }
    // The dim of the first frame the view shows when it is shown now.
    double firstFrameDim() const;
    // The fade's dim `elapsedMs` after it started at `from`: it moves a seventh of the goal at
    // once and one more every tick (1/60 s) of the time that has passed, so the fade keeps its
    // length on a late machine and shows the goal at its first tick after the end.
    static double fadeDim(double from, double goal, double elapsedMs);
    bool chosen() const { return chosen_; }
    double chosenRadius() const { return chosenRadius_; }

    // What paintEvent draws over the frozen screen.
    SelectorDrawState drawState() const;
    // The overlay alone, in a transparent layer of the view's size.
    QImage renderOverlay() const;
    // What a move of the hovered highlight repaints: the hole with its outline and the label's
    // badge, in view points; empty with no highlight.
    QRegion highlightRegion() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    class SerialQueue;

    const cr::TargetWindow* windowAt(cr::GPoint g) const;
    cr::GPoint global(QPointF p) const;
    QRectF toView(const cr::GRect& r) const;
    void setTarget(const cr::CaptureTarget& t);
    void animateShown(std::optional<QRectF> rect);
    void stepAnimation();
    // Repaints what a change of the hovered highlight changes: the old and the new highlight only,
    // once the dim has settled over the frozen screen; else the whole view.
    void updateHighlight();
    double dimGoal() const;
    void startDimFade();
    void stepDimFade();
    void applyLookup(const cr::CaptureTarget& answer, const cr::TargetWindow& window, long requestNumber);
    void clickAt(QPointF p);
    void finishClick(const cr::CaptureTarget& answer);
    void markChosen(QRectF rect);
    void takeDragRect();
    void updateCursor();
    void setDefaultCallbacks();

    std::vector<cr::TargetWindow> windows_;
    const QPoint displayOrigin_;
    QImage backdrop_;
    // Raised by restart: answers of an earlier pick's look-ups are dropped.
    long epoch_ = 0;
    // Before the queue: a queue that goes ends its thread, which its owner then joins.
    std::shared_ptr<platform::OwnedThreads> lookUps_;
    std::shared_ptr<SerialQueue> queue_;
    std::optional<cr::CaptureTarget> target_;
    std::optional<QRectF> shown_;
    bool wholeWindow_ = false;
    std::optional<QPointF> pointer_;
    std::optional<cr::SelectionDrag> drag_;
    bool shiftWasDown_ = false;
    std::optional<QRectF> dragRect_;
    long request_ = 0;
    bool inFlight_ = false;
    bool pendingLookup_ = false;
    // `target_` is the look-up's answer for where the pointer is, in the current mode: a click
    // there takes it as it is.
    bool settled_ = false;
    // A click whose target is being looked up; the view is marked chosen meanwhile.
    bool clickInFlight_ = false;
    QTimer animation_;
    QRectF animationGoal_;
    // The highlight the last paint (or repaint request) shows, so the next one clears it.
    QRegion lastHighlight_;
    double dim_ = 0;
    QTimer dimFade_;
    double fadeFrom_ = 0;
    QElapsedTimer fadeClock_;
    // Reads where the pointer is until Qt reports its first move (see showEvent).
    QTimer pointerWatch_;
    bool chosen_ = false;
    double chosenRadius_ = 0;
};

// Fades one selector panel out (0.2 s; at once with reduce motion) and then hides it, and deletes
// it with `deleteWhenHidden`; it takes no mouse input from the start. Used by the window picker
// and by the scrolling capture for its own selector panels.
void closeSelectorPanelAnimated(PageSelectorView* panel, bool deleteWhenHidden = false);

} // namespace quillora::shell::region
