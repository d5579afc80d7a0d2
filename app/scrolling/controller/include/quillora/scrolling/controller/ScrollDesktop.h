#pragma once
// What a scrolling capture asks of the desktop: the pointer, wheel notches, the target window's
// bounds and focus, the covered test, the scroll bar's position, the Return and Escape keys and
// the live frame feed. The real desktop sits on X11 and AT-SPI (X11ScrollDesktop); headless tests
// drive a fake page through the same interface.
#include "quillora/capture/region/ScrollTarget.h"
#include "quillora/capture/region/WindowShots.h"
#include "quillora/platform/x11/scrolling/FrameFeed.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::scrolling::controller {

namespace cr = capture::region;

// One look at a scroll bar: what value(), scrollableHeight(), settable() and gone() answer.
struct BarReading {
    std::optional<double> value;
    std::optional<double> scrollableHeight;
    bool settable = false;
    bool gone = false;
};

// A scroll bar's position, as the position route and the end checks read and write it.
class ScrollPosition {
public:
    virtual ~ScrollPosition() = default;
    // 0 at the top, 1 at the end; none when unreadable.
    virtual std::optional<double> value() = 0;
    // Document height minus view height, in points; none when unknown.
    virtual std::optional<double> scrollableHeight() = 0;
    virtual bool settable() = 0;
    virtual bool setValue(double value) = 0;
    // The element no longer exists (its page went away).
    virtual bool gone() = 0;
    // The bar's frame in screen points, when it answers one.
    virtual std::optional<cr::GRect> frame() = 0;

    // The read and the write without waiting (the owner's thread never waits on the bus): `done`
    // gets the answer later, on any thread, once (at once, here). A real bar answers them in the
    // order asked.
    virtual void valueLater(std::function<void(std::optional<double>)> done) { done(value()); }
    virtual void setValueLater(double value, std::function<void(bool)> done) { done(setValue(value)); }
    // All four reads in one look, without waiting, in the same order as the calls above.
    virtual void readLater(std::function<void(BarReading)> done) { done({value(), scrollableHeight(), settable(), gone()}); }
};

// What the accessibility bus tells of the scroll area under one point of a pane.
struct PanelScrollArea {
    std::shared_ptr<ScrollPosition> bar; // its vertical scroll bar
    cr::GRect frame;                     // the scroll area on screen
    double documentHeight = 0;           // its tallest content child; 0 when none
    bool settable = false;               // the bar takes position writes
    std::optional<double> range;         // document height minus view height
    std::optional<double> position;      // the bar's position now
};

// An element of another program that can take the keyboard focus.
class Focusable {
public:
    virtual ~Focusable() = default;
    // Gives it the keyboard focus; false when the program refused or did not answer.
    virtual bool focus() = 0;
    // The same without waiting (the owner's thread never waits on the bus): `done` gets the answer
    // later, on any thread, once (at once, here).
    virtual void focusLater(std::function<void(bool)> done) { done(focus()); }
};

// A web page in a browser, as the keys route reads it over accessibility. Its focus() makes key
// presses scroll the page.
class WebPage : public Focusable {
public:
    // The vertical screen positions of the page's elements in walk order, keyed by element
    // (bounded: at most 800 elements, 40 levels).
    virtual std::vector<std::pair<std::string, double>> positions() = 0;
    // The same without waiting: `done` gets them later, on any thread (at once, here).
    virtual void positionsLater(std::function<void(std::vector<std::pair<std::string, double>>)> done) { done(positions()); }
    // The page's view on screen as the browser gave it when the page was found (the rows it shows
    // and pages by); none when it gave none.
    virtual std::optional<cr::GRect> view() const { return std::nullopt; }
};

// What a watcher of raw input reports while a capture runs.
struct HandEvents {
    // A wheel turn that was not ours (the user's hand or another tool).
    std::function<void()> foreignWheel;
    // The pointer moved by something other than the capture, now at this point (screen points).
    // Runs on the watcher's thread.
    std::function<void(cr::GPoint)> handMoved;
};

// Where a window stands: on screen with its bounds, not shown (on another desktop, minimised) or
// gone for good (closed).
struct WindowPresence {
    enum class State { shown, hidden, gone };
    State state = State::gone;
    cr::GRect bounds;
};

class ScrollDesktop {
public:
    virtual ~ScrollDesktop() = default;

    // The accessibility bus is reachable and enabled (gates reading and writing other programs).
    virtual bool accessibilityTrusted() = 0;
    // Synthetic input can be posted (XTest): the capture may scroll by itself.
    virtual bool canPostInput() = 0;

    virtual std::optional<cr::GPoint> pointer() = 0;
    virtual void movePointer(cr::GPoint point) = 0;
    // Wheel notches at the pointer; positive scrolls towards the end of the page.
    virtual void postWheelNotches(int notches) = 0;

    // Windows of other programs, front to back.
    virtual std::vector<cr::TargetWindow> windows() = 0;
    virtual std::optional<cr::GRect> windowBounds(std::uint32_t window) = 0;
    virtual WindowPresence windowPresence(std::uint32_t window) {
        if (auto bounds = windowBounds(window)) return {WindowPresence::State::shown, *bounds};
        return {};
    }
    virtual std::optional<int> frontmostPid() = 0;
    // Makes the window's application the active one (the window manager may raise the window as
    // it does so).
    virtual void activate(std::uint32_t window) = 0;
    // Puts the window above the others.
    virtual void raise(std::uint32_t window) { (void)window; }
    virtual bool areaCovered(std::uint32_t target, cr::GPoint centre) = 0;

    // The scroll bar of a chosen target (its accessibility reference), or of the window at a point.
    // Both may talk to the bus (resolveTarget walks the window's elements): the capture calls
    // them, and the bar's frame(), off the GUI thread, so they touch nothing the GUI thread uses.
    virtual std::shared_ptr<ScrollPosition> scrollPositionOf(const cr::CaptureTarget& target) = 0;
    virtual std::optional<cr::CaptureTarget> resolveTarget(const cr::TargetWindow& window, cr::GPoint point) = 0;
    // Asks, without waiting, the applications that build their accessibility tree only when an
    // assistive tool asks for it, so the picker finds their pages and panes.
    virtual void askForAccessibilityTrees() {}
    // The scroll area of `pid` under a point (a side pane's own bar); none without one.
    virtual std::optional<PanelScrollArea> panelScrollAreaAt(int pid, cr::GPoint point) {
        (void)pid;
        (void)point;
        return std::nullopt;
    }

    // Return and Escape while a capture runs (`takeReturn`), or Escape alone while its image is
    // made, so that Return reaches the application in front again; `pressed(true)` for Return.
    // Replaces the keys taken before. Runs on any thread and never waits on the display: the keys
    // may be taken just after it returns. False when the keys cannot be taken. `ours(false)` when
    // the keys turn out not to reach the capture (another program holds the keyboard or the keys,
    // at the start or later), `ours(true)` once they do again; called on any thread, only on a
    // change, and never after the stop.
    virtual bool startFinishKeys(std::function<void(bool isReturn)> pressed, bool takeReturn, std::function<void(bool)> ours) = 0;
    virtual void stopFinishKeys() = 0;

    // Watches raw input for a hand on the page; false when it cannot.
    virtual bool startHandWatch(HandEvents events) = 0;
    virtual void stopHandWatch() = 0;

    // Holds the user's hand off the area (pixels) while the capture moves the page: ours pass;
    // other wheel turns, scrolling keys (with any modifiers) and pointer moves over the area are
    // withheld from the page, the pointer's clicks and drags still reach it, and the same elsewhere
    // passes. A turn that reached the page past the hold (one another program grabbed first) is
    // reported as the hand's (HandEvents::foreignWheel). False when the hold cannot be made; one
    // that turns out so only once it is tried (without waiting on the caller) answers
    // scrollHoldSawProbe with false.
    virtual bool startScrollHold(cr::GRect areaPixels) = 0;
    // Posts the hold's probe: a motion of ours to where the pointer already is.
    virtual void probeScrollHold() {}
    // Whether the running hold saw its probe; none when it cannot tell.
    virtual std::optional<bool> scrollHoldSawProbe() { return std::nullopt; }
    // Whether the hold also withholds other programs' page keys (it does from its start).
    virtual void holdKeys(bool held) { (void)held; }
    // Where over the held area the user's pointer still reaches what lies under it (the pill,
    // pixels); none: nowhere. The hold keeps the last one asked for until it ends.
    virtual void holdExempt(std::optional<cr::GRect> areaPixels) { (void)areaPixels; }
    // Ends the hold; its counts (withheld, passed) when it was running.
    virtual std::optional<std::pair<long, long>> stopScrollHold() = 0;

    // A window's corner radius in points, from the alpha of its top row (0 for square corners);
    // none when it cannot be read. Called off the GUI thread: it touches nothing the GUI thread
    // uses.
    virtual std::optional<double> windowCornerRadius(std::uint32_t window) {
        (void)window;
        return std::nullopt;
    }
    // Whether a window sits on the desktop's normal layer: not a dock, panel, menu, tooltip,
    // notification or desktop, and not kept above or below the others.
    virtual bool onNormalLayer(std::uint32_t window) {
        (void)window;
        return true;
    }

    // The class part of a window's WM_CLASS ("" when unknown).
    virtual std::string windowClass(std::uint32_t window) {
        (void)window;
        return {};
    }
    // The web document in the window of `pid` holding the point, looked up without blocking the
    // caller (the look-up talks to the browser over the bus): `done` runs once, on any thread, with
    // the page or none when there is none. Switches the accessibility bus on first when it is off
    // (released by releaseTargetAccessibility).
    virtual void webPageAt(int pid, cr::GPoint point, std::function<void(std::shared_ptr<WebPage>)> done) {
        (void)pid;
        (void)point;
        done(nullptr);
    }
    // The web page of `pid` at `point` and the link or button nearest the top of `panel` (points)
    // that can take the keyboard focus, looked up without blocking the caller (a browser's tree can
    // be large): `done` runs once, on any thread, with both or with a missing link when there is
    // no page, no such element, or the search ran out of its time or elements.
    struct PaneLink {
        std::shared_ptr<Focusable> page; // the page's document
        std::shared_ptr<Focusable> link;
        std::size_t elements = 0; // looked at while searching for the link
        bool ranOut = false;      // the search ran out of its time or elements
    };
    virtual void findPaneLink(int pid, cr::GPoint point, cr::GRect panel, std::function<void(PaneLink)> done) {
        (void)pid;
        (void)point;
        (void)panel;
        done({});
    }
    // Presses and releases a key in the focused window ("Down", "Home"), with modifiers held
    // ("Control_L"); posted as our own so the hold lets it through.
    virtual void postKey(const std::string& keysym, const std::vector<std::string>& modifiers = {}) {
        (void)keysym;
        (void)modifiers;
    }
    // Whether the user holds any key down now (a shortcut being pressed, a modifier): presses
    // posted meanwhile would reach the page with the user's modifiers.
    virtual bool userHoldsKeys() { return false; }
    // Once a capture ends: whatever accessibility switched on for the page goes off again (without
    // waiting for the bus).
    virtual void releaseTargetAccessibility() {}

    virtual std::unique_ptr<platform::x11::FrameFeed> makeFrameFeed() = 0;

    // The window's own pictures (with and without its shadow, and its title-bar buttons) for a
    // whole-window capture; none when they cannot be taken. Slow (a helper program runs twice):
    // called on the engine's worker, never on the GUI thread, so it must not touch state that the
    // GUI thread uses.
    virtual std::optional<cr::WindowShots> windowShots(std::uint32_t window, int pid, cr::GRect frame) {
        (void)window;
        (void)pid;
        (void)frame;
        return std::nullopt;
    }
};

// The real desktop: X11 (EWMH, XTest, Composite with MIT-SHM, key grabs) and AT-SPI.
// `pickerProgram` is the helper that takes window shots (none: whole windows get no frame).
std::shared_ptr<ScrollDesktop> makeX11ScrollDesktop(std::string display = {}, std::filesystem::path pickerProgram = {});

} // namespace quillora::scrolling::controller
