#pragma once
// Look-ups inside other applications through the AT-SPI 2 accessibility bus: the element at a
// screen point and its parents, the document of a scrolling area, a scroll bar's position, the
// focused element, window titles and frames.
//
// Every call runs on one private thread (libatspi is not thread-safe), so callers on any thread
// are served one after another; all but findPaneLink and elementPositionsLater wait for their
// answer, those two hand it over on that thread. The thread starts with the first call and lives
// until its owner ends it (AccessibilityThreadOwner). Every method call to an application is limited in time (0.6 s for the
// element walk, 0.5 s when looking for a window); a read that fails or runs out of time is a
// missing value, never an error. The panes of web pages (findPaneLink, grabFocus of a
// BusElement) go over a bus connection of this module's own rather than libatspi's.
#include "quillora/platform/atspi/FocusableWalk.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::platform::atspi {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
    bool empty() const { return width <= 0 || height <= 0; }
};

// One element of the chain at a point. `role` uses the names the pickers test for: "AXWebArea"
// for a web document, "AXScrollBar" for a scroll bar, "AXScrollArea" for a scroll pane, "AXWindow"
// for a frame, dialog or any top-level element of an application; other roles keep their AT-SPI name ("text", "panel"...); "" when unknown.
struct Node {
    std::string role;
    Rect frame;
    bool hasVerticalScrollBar = false;
    bool operator==(const Node&) const = default;
};

// A handle on one accessible element of another application. Opaque; released on the AT-SPI
// thread when the last copy goes.
class Element;
using ElementRef = std::shared_ptr<Element>;

// The accessibility bus is reachable and accessibility is enabled on it.
bool trusted();
// The same, answered at once from the last check, for callers that must not wait on the bus (the
// GUI thread): a check older than a second is renewed in the background for the next caller.
// Only the process's very first call waits for its answer, at most firstTrustLimit (false when none came).
bool lastKnownTrust();
// The longest a first reading of the switch is waited for: a bus that takes the connection and
// never answers would hold its asker for ever.
inline constexpr std::chrono::milliseconds firstTrustLimit{2000};
// No first reading came within firstTrustLimit: askers after this are told at once (none from
// trustWithin, false from lastKnownTrust) until a check answers, which is kept as usual.
void giveUpFirstTrust();
// The last check's answer, or the answer of a check waited for at most `limit` when none has
// answered yet; none when no answer came in time (the check goes on in the background). Once a
// wait has given up, later calls answer none at once until a check answers.
std::optional<bool> trustWithin(std::chrono::milliseconds limit);
// The last check's answer without ever waiting: none until a check has answered. A check that is
// missing or older than `maxAge` is started in the background, and `checked` runs on the
// accessibility thread (never on the caller's) with the answer of the check on its way, whoever
// started it; it does not run when the answer is fresh and no check is on its way, or when the
// thread ended first.
std::optional<bool> knownTrust(std::function<void(bool)> checked = {},
                               std::chrono::milliseconds maxAge = std::chrono::seconds(1));

struct NodesAt {
    std::vector<Node> nodes;            // deepest first, at most 40
    std::vector<ElementRef> elements;   // same length, entry i describes nodes[i]
};
NodesAt readAccessibilityNodesAt(std::int32_t pid, double x, double y);

// Asks every application on the bus but this one for its tree, without waiting: Chromium started
// without switches builds its tree (its pages' elements) only once an assistive tool asks for it.
// A look-up at a point asks the application it looks into as well.
void askApplicationsForTrees();

// The tallest child that is not a scroll bar, and its height (0 and no child when there is none).
std::pair<ElementRef, double> tallestContentChild(const ElementRef& element);

// The vertical scroll bar of a scrolling element, when it shows one.
ElementRef verticalScrollBar(const ElementRef& element);

// An element's frame in screen pixels, when it answers one.
std::optional<Rect> frameOf(const ElementRef& element);

// A vertical scroll bar with the document it scrolls. Shared between its users; `document` and
// `viewHeight` are filled together by whoever learns the document.
class AXReference {
public:
    explicit AXReference(ElementRef bar) : element(std::move(bar)) {}
    const ElementRef element;
    ElementRef document;
    std::optional<double> viewHeight;

    // 0 at the top of the document, 1 at the bottom; missing when the bar has no usable range.
    std::optional<double> verticalScrollValue() const;
    // How far the document reaches below the view, when it does.
    std::optional<double> scrollableHeight() const;
    std::optional<Rect> readAXFrame() const;

    // Whether the bar takes position writes (it offers a value with a range).
    bool valueSettable() const;
    // Writes the position (0 top, 1 end, clamped); false when the application refused it.
    bool setVerticalScrollValue(double value) const;
    // The bar's own range (maximum - minimum), which for most toolkits is the scrollable distance
    // in pixels; missing without a value.
    std::optional<double> valueRange() const;

    // The read and the write of the position without waiting: each runs on the accessibility
    // thread after whatever was asked of it before, and `done` runs there too (never on the
    // caller's thread), once; never when the thread has ended first.
    void verticalScrollValueLater(std::function<void(std::optional<double>)> done) const;
    void setVerticalScrollValueLater(double value, std::function<void(bool)> done) const;

    // The bar's position, how far the document reaches below the view, the bar's own range,
    // whether it takes writes and whether it is gone, read in one go on the accessibility thread
    // after whatever was asked of it before; `done` runs there too, once (never when the thread
    // has ended first).
    struct Reading {
        std::optional<double> value;
        std::optional<double> scrollableHeight;
        std::optional<double> valueRange;
        bool settable = false;
        bool gone = false;
    };
    void readLater(std::function<void(Reading)> done) const;
};

// True when the element no longer exists in its application (its role cannot be read because
// the object or the application is gone); a slow or refusing application is not gone.
bool elementGone(const ElementRef& element);

// The accessible window of `pid` whose frame matches `frame` within 2 pixels in x, y and width
// (the first such window; the height is not compared).
ElementRef findAXWindow(std::int32_t pid, Rect frame);
// The union of the close, minimise and maximise buttons an application draws in its own title
// bar (client-side decorations); missing when it draws none.
std::optional<Rect> buttonsFrame(std::int32_t pid, Rect frame);
// The title of the matching window ("" when missing).
std::string windowTitle(std::int32_t pid, Rect frame);

struct Focus {
    std::int32_t pid = 0;
    std::string role;
    bool passwordText = false;
    // What the control shows: its text when it holds one, else its name. Never read for a
    // password field.
    std::string text;
    // The page address found in the focused application's active window, when asked for.
    std::optional<std::string> address;
};
// The element that has the keyboard focus in the active window, when it can be told. With
// `withAddress`, the active window of the focused application is searched for a page address
// (see `findAddress`).
std::optional<Focus> focusedElement(bool withAddress = false);

// A page address below `element`, at most `depth` levels deep and the first 20 children of each:
// a document's "DocURL" (or "URI") attribute, else the text of an address bar (an entry whose
// name speaks of an address). Exposed for the address search of tests.
std::optional<std::string> findAddress(const ElementRef& element, int depth);

// ---- web pages (the keys route of the scrolling capture)

// The web document in the window of `pid` whose frame holds the point: windows in the
// application's order, each searched at most 24 levels deep; none when no window yields one.
ElementRef findWebAreaAt(std::int32_t pid, double x, double y);
// The same search without waiting: it runs on the accessibility thread, after whatever was asked
// of it before, and `done` runs there too (never on the caller's thread), once.
void findWebAreaAtLater(std::int32_t pid, double x, double y, std::function<void(ElementRef)> done);
// An element of another application named by its bus name and object path on the accessibility
// bus, as the pane search finds it.
struct BusElement {
    std::string name;
    std::string path;
    bool operator==(const BusElement&) const = default;
};
// A pane of a web page and where its keyboard focus can go.
struct PaneLink {
    std::optional<BusElement> page; // the web document of `pid`'s window at the point
    // The link or push button that can take the keyboard focus with the topmost position inside
    // the pane (its left and top edges inside, its right and bottom edges outside), searched below
    // `page` within the walk's limits; none when there is none or the search ran out first.
    std::optional<BusElement> link;
    WalkCount walk; // what the search for the link cost
};
// Looks for the page and the pane's link without blocking the caller: the search runs on the
// accessibility thread over this module's own bus connection, and `done` runs there too (never on
// the caller's thread), once; never when the thread has ended first. The page search looks at 3,000 elements and 1.2 s at most.
void findPaneLink(std::int32_t pid, double x, double y, Rect panel, std::function<void(PaneLink)> done, WalkLimits limits = {},
                  int timeLimitMs = 1500);
// Gives the element the keyboard focus over that connection; false when the application refused
// or did not answer.
bool grabFocus(const BusElement& element);
// Gives the element the keyboard focus; false when the application refused or did not answer.
bool grabFocus(const ElementRef& element);
// Both without waiting: the focus is given on the accessibility thread, and `done` runs there too
// (never on the caller's thread), once, with what grabFocus would answer.
void grabFocusLater(const BusElement& element, std::function<void(bool)> done);
void grabFocusLater(const ElementRef& element, std::function<void(bool)> done);
// The vertical screen positions of the elements under `root`, in walk order, keyed by each
// element's object path (unique within its application): at most `maxEntries` entries, `maxDepth`
// levels and `timeLimitMs` milliseconds, so a huge page costs a bounded walk.
std::vector<std::pair<std::string, double>> elementPositions(const ElementRef& root, int maxDepth = 40, std::size_t maxEntries = 800,
                                                             int timeLimitMs = 400);
// The same walk without waiting for it: it runs on the accessibility thread and `done` runs there
// too (never on the caller's thread), once; never when the thread has ended first.
void elementPositionsLater(const ElementRef& root, std::function<void(std::vector<std::pair<std::string, double>>)> done,
                           int maxDepth = 40, std::size_t maxEntries = 800, int timeLimitMs = 400);
// Writes the bus's IsEnabled (what makes browsers build their trees); false when it cannot.
bool setAccessibilityEnabled(bool enabled);
// The same switched on without waiting: written on the accessibility thread, where `done` then
// runs with whether accessibility is on now; it does not run when the thread ended first.
void enableAccessibilityLater(std::function<void(bool)> done);
// Keeps the bus's accessibility on until the matching release, switching it on when the first hold
// finds it off; the last release switches it back off only when a hold switched it on. Neither
// waits: both run on the accessibility thread in the order asked, so a look-up asked after a hold
// finds the bus on.
void holdAccessibilityOnLater();
void releaseAccessibilityLater();

// ---- the thread's owner

// Ends the accessibility thread and joins it. Calls waiting for an answer get their empty answer
// at once, queued calls are dropped (a dropped findPaneLink or elementPositionsLater never calls
// its `done`), and a walk in progress stops after its current call to an application, which its
// time-out bounds; the module's own bus calls are cancelled at once. Every call after the end
// answers empty at once and starts no thread. Safe from any thread and more than once; from a
// `done` callback (on the thread itself) it only asks for the end, and the owner's call joins.
void endAccessibilityThread();

// Holds the accessibility thread for the life of a program: its end ends and joins the thread,
// so that the thread is joined on every way out. Without one, the thread is joined when the
// program's static objects go.
class AccessibilityThreadOwner {
public:
    AccessibilityThreadOwner() = default;
    ~AccessibilityThreadOwner() { endAccessibilityThread(); }
    AccessibilityThreadOwner(const AccessibilityThreadOwner&) = delete;
    AccessibilityThreadOwner& operator=(const AccessibilityThreadOwner&) = delete;
};

// The frames (screen coordinates) of the password fields showing in the active windows of other
// programs; a scan ends after about 0.2 s whatever it found, each call waiting at most 0.25 s.
// `complete` is false when the scan ran out of its time, or a call in it went unanswered (a busy
// or hung program): fields it did not reach may be on screen all the same.
// With `frontProcess` (the process of the window in front, when known and not this program's),
// only that program is walked: its active windows, or its showing ones when none says it is
// active. A busy or hung program elsewhere on the bus then costs the scan nothing; walking every
// program, one that never answered spent the scan's whole time, and a field of the program in
// front registered after it was never reached. A program in front that is not on the bus has
// nothing to cover.
struct SecureFieldScan {
    std::vector<Rect> frames;
    bool complete = true;
};
SecureFieldScan scanSecureFields(int frontProcess = 0);
std::vector<Rect> secureFieldFrames(); // scanSecureFields().frames

} // namespace quillora::platform::atspi
