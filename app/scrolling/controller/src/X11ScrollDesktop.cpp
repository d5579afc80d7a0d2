// The scrolling capture's desktop on X11 and AT-SPI.
#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/input/KeyState.h"
#include "quillora/platform/input/RootKeyGrab.h"
#include "quillora/platform/input/ScrollHoldGrab.h"
#include "quillora/platform/input/WheelWatch.h"
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/Displays.h"
#include "quillora/recordingcore/WindowRules.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/platform/x11/scrolling/DesktopWindows.h"
#include "quillora/platform/x11/scrolling/PageInput.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quillora::scrolling::controller {

namespace x11 = platform::x11;
namespace ax = platform::atspi;
namespace input = platform::input;

namespace {

class AtspiScrollPosition final : public ScrollPosition {
public:
    explicit AtspiScrollPosition(std::shared_ptr<ax::AXReference> bar) : bar_(std::move(bar)) {}
    std::optional<double> value() override { return bar_->verticalScrollValue(); }
    std::optional<double> scrollableHeight() override {
        if (auto h = bar_->scrollableHeight()) return h;
        // Toolkits whose bar counts in pixels (Qt, GTK) give the scrollable distance as its range.
        return bar_->valueRange();
    }
    bool settable() override { return bar_->valueSettable(); }
    bool setValue(double value) override { return bar_->setVerticalScrollValue(value); }
    void valueLater(std::function<void(std::optional<double>)> done) override { bar_->verticalScrollValueLater(std::move(done)); }
    void setValueLater(double value, std::function<void(bool)> done) override {
        bar_->setVerticalScrollValueLater(value, std::move(done));
    }
    bool gone() override { return ax::elementGone(bar_->element); }
    void readLater(std::function<void(BarReading)> done) override {
        bar_->readLater([done = std::move(done)](ax::AXReference::Reading r) {
            done({r.value, r.scrollableHeight ? r.scrollableHeight : r.valueRange, r.settable, r.gone});
        });
    }
    std::optional<cr::GRect> frame() override {
        if (auto r = bar_->readAXFrame()) return cr::GRect{r->x, r->y, r->width, r->height};
        return std::nullopt;
    }

private:
    std::shared_ptr<ax::AXReference> bar_;
};

class AtspiWebPage final : public WebPage {
public:
    AtspiWebPage(ax::ElementRef document, std::optional<cr::GRect> view) : document_(std::move(document)), view_(view) {}
    bool focus() override { return ax::grabFocus(document_); }
    void focusLater(std::function<void(bool)> done) override { ax::grabFocusLater(document_, std::move(done)); }
    std::vector<std::pair<std::string, double>> positions() override { return ax::elementPositions(document_, 40, 800); }
    // The walk runs on the accessibility thread: the caller's thread goes on meanwhile.
    void positionsLater(std::function<void(std::vector<std::pair<std::string, double>>)> done) override {
        ax::elementPositionsLater(document_, std::move(done), 40, 800);
    }
    std::optional<cr::GRect> view() const override { return view_; }

private:
    ax::ElementRef document_;
    std::optional<cr::GRect> view_;
};

// An element of a pane's page, reached over the accessibility module's own bus connection.
class BusFocusable final : public Focusable {
public:
    explicit BusFocusable(ax::BusElement element) : element_(std::move(element)) {}
    bool focus() override { return ax::grabFocus(element_); }
    void focusLater(std::function<void(bool)> done) override { ax::grabFocusLater(element_, std::move(done)); }

private:
    ax::BusElement element_;
};

// Jobs run in order on a thread of their own; the destructor runs the jobs still queued and joins
// the thread. With a `tick`, the line also runs it whenever it has had no job for `every`.
class JobLine {
public:
    JobLine(std::function<void()> tick = {}, std::chrono::milliseconds every = std::chrono::milliseconds(500))
        : tick_(std::move(tick)), every_(every), thread_([this] { run(); }) {}
    ~JobLine() {
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    JobLine(const JobLine&) = delete;
    JobLine& operator=(const JobLine&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            const auto ready = [this] { return ending_ || !jobs_.empty(); };
            if (!tick_) {
                wake_.wait(guard, ready);
            } else if (!wake_.wait_for(guard, every_, ready)) {
                guard.unlock();
                tick_();
                guard.lock();
                continue;
            }
            if (jobs_.empty()) return; // ending, and nothing left to do
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            job();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    const std::function<void()> tick_;
    const std::chrono::milliseconds every_;
    std::thread thread_; // last: starts once the rest is made
};

class X11ScrollDesktop final : public ScrollDesktop {
public:
    // Made where waiting on the display is allowed (the app makes it on a thread of its reaper):
    // every connection it keeps opens here, the finish keys' one included, so a capture's start
    // only grabs on them.
    X11ScrollDesktop(std::string display, std::filesystem::path picker) : display_(std::move(display)), picker_(std::move(picker)) {
        try {
            connection_ = std::make_unique<x11::X11Connection>(display_);
            windows_ = std::make_unique<x11::DesktopWindows>(*connection_);
        } catch (const x11::X11Error&) {
        }
        try {
            input_ = std::make_unique<x11::PageInput>(display_);
        } catch (const x11::X11Error&) {
        }
        finishKeys_ = std::make_unique<input::RootKeyGrab>(
            std::vector<unsigned>{returnSym, escapeSym}, false,
            [this](const input::RootKeyGrab::KeyPress& press) {
                std::function<void(bool)> pressed;
                {
                    std::lock_guard guard(finishLock_);
                    pressed = finishPressed_;
                }
                if (pressed) pressed(press.keysym == returnSym);
            },
            display_);
        finishKeysConnected_ = finishKeys_->connect();
        keysLine_ = std::make_unique<JobLine>([this] { checkFinishKeys(false); });
        grabs_ = std::make_unique<JobLine>();
    }
    ~X11ScrollDesktop() override {
        releaseTargetAccessibility();
        ending_ = true;
        keysLine_->post([this] { finishKeys_->stop(); });
        grabs_->post([this] {
            hand_ = {};
            stopHoldOnLine();
            stopRawWatch();
        });
        // Each runs the jobs still queued (starts among them give up at once) and joins its thread.
        keysLine_.reset();
        grabs_.reset();
    }

    // Asked afresh each time: the bus can be switched on or off while the app runs.
    // Asked on the GUI thread at every request and pass: the last check's answer, renewed in the
    // background, never a wait on the bus.
    bool accessibilityTrusted() override { return ax::lastKnownTrust(); }
    bool canPostInput() override { return input_ != nullptr; }

    std::optional<cr::GPoint> pointer() override {
        if (!connection_) return std::nullopt;
        if (auto p = x11::pointerLocation(*connection_)) return cr::GPoint{double(p->x), double(p->y)};
        return std::nullopt;
    }
    void movePointer(cr::GPoint point) override {
        if (input_) input_->movePointer(static_cast<int>(std::lround(point.x)), static_cast<int>(std::lround(point.y)));
    }
    void postWheelNotches(int notches) override {
        if (input_) input_->wheel(notches);
    }

    std::vector<cr::TargetWindow> windows() override {
        std::vector<cr::TargetWindow> out;
        if (!connection_) return out;
        for (const auto& w : x11::listWindows(*connection_)) {
            if (!w.mapped) continue;
            const int pid = w.pid ? w.pid : windows_->pidOf(w.id);
            out.push_back({w.id, pid, {double(w.frame.x), double(w.frame.y), double(w.frame.width), double(w.frame.height)}});
        }
        return out;
    }
    std::optional<cr::GRect> windowBounds(std::uint32_t window) override {
        if (!windows_) return std::nullopt;
        if (auto r = windows_->windowBounds(window)) return cr::GRect{double(r->x), double(r->y), double(r->width), double(r->height)};
        return std::nullopt;
    }
    WindowPresence windowPresence(std::uint32_t window) override {
        if (!connection_) return {};
        const auto w = x11::describeWindow(*connection_, window);
        if (!w) return {};
        if (!w->mapped) return {WindowPresence::State::hidden, {}};
        return {WindowPresence::State::shown, {double(w->frame.x), double(w->frame.y), double(w->frame.width), double(w->frame.height)}};
    }
    std::optional<int> frontmostPid() override {
        if (!windows_) return std::nullopt;
        return windows_->frontmostPid();
    }
    void activate(std::uint32_t window) override {
        if (windows_) windows_->activate(window);
    }
    void raise(std::uint32_t window) override {
        if (windows_) windows_->raise(window);
    }
    bool areaCovered(std::uint32_t target, cr::GPoint centre) override {
        if (!windows_) return true;
        return windows_->covered(target, static_cast<int>(centre.x), static_cast<int>(centre.y), static_cast<int>(::getpid()));
    }

    std::shared_ptr<ScrollPosition> scrollPositionOf(const cr::CaptureTarget& target) override {
        if (!target.scrollBar || !accessibilityTrusted()) return nullptr;
        return std::make_shared<AtspiScrollPosition>(target.scrollBar);
    }
    void askForAccessibilityTrees() override { ax::askApplicationsForTrees(); }
    std::optional<cr::CaptureTarget> resolveTarget(const cr::TargetWindow& window, cr::GPoint point) override {
        if (!accessibilityTrusted()) return std::nullopt;
        return cr::resolveScrollTarget(window, false, point).target;
    }

    std::optional<PanelScrollArea> panelScrollAreaAt(int pid, cr::GPoint point) override {
        if (!accessibilityTrusted()) return std::nullopt;
        const ax::NodesAt at = ax::readAccessibilityNodesAt(pid, point.x, point.y);
        for (std::size_t i = 0; i < at.nodes.size() && i < at.elements.size(); ++i) {
            if (!at.nodes[i].hasVerticalScrollBar) continue;
            auto barElement = ax::verticalScrollBar(at.elements[i]);
            if (!barElement) return std::nullopt;
            PanelScrollArea area;
            const auto& f = at.nodes[i].frame;
            area.frame = {f.x, f.y, f.width, f.height};
            auto [child, height] = ax::tallestContentChild(at.elements[i]);
            // Qt's and GTK's panes hold a viewport between the pane and what it scrolls.
            for (int depth = 0; child && height <= f.height && depth < 3; ++depth) {
                auto [inner, innerHeight] = ax::tallestContentChild(child);
                if (!inner) break;
                child = inner;
                height = innerHeight;
            }
            auto ref = std::make_shared<ax::AXReference>(barElement);
            ref->document = child;
            ref->viewHeight = f.height;
            auto bar = std::make_shared<AtspiScrollPosition>(ref);
            area.bar = bar;
            area.documentHeight = child ? height : 0;
            area.settable = bar->settable();
            area.range = bar->scrollableHeight();
            area.position = bar->value();
            return area;
        }
        return std::nullopt;
    }

    // The grabs, watches and holds are made, changed and ended on lines of jobs of the desktop's
    // own, in the order they are asked for: each is a wait on the display and each ends with a
    // join, neither of which the caller (the GUI thread) may wait on. Return and Escape have a line
    // of their own, so they never wait behind the hold's or the watch's connection, and grab on a
    // connection made with the desktop, so no start waits for one. Escape stays grabbed from the
    // first start to the stop, Return only joining it or going: no moment between two starts
    // leaves Escape to the focused window.
    //
    // A passive grab is made even while another client holds the whole keyboard, and then never
    // sees a key: whether the keys are really ours is asked at the start and every half second
    // while they are wanted, and told through `ours` when it changes. Keys that could not be had
    // are grabbed again at each look, so they work again once the other client lets go.
    bool startFinishKeys(std::function<void(bool)> pressed, bool takeReturn, std::function<void(bool)> ours) override {
        if (!finishKeysConnected_) return false;
        {
            std::lock_guard guard(finishLock_);
            finishPressed_ = std::move(pressed);
            finishOurs_ = std::move(ours);
        }
        keysLine_->post([this, takeReturn] {
            if (ending_) return;
            const bool fresh = !keysWanted_;
            keysWanted_ = true;
            takeReturn_ = takeReturn;
            if (fresh) toldOurs_ = true;
            grabFinishKeys();
            // Keys still not ours are told again to the new asker (the capture takes the keys
            // first while its pick is looked up, and again once it runs).
            checkFinishKeys(!fresh);
        });
        return true;
    }
    void stopFinishKeys() override {
        {
            // A press the grab's thread hands over from now on goes nowhere.
            std::lock_guard guard(finishLock_);
            finishPressed_ = nullptr;
            finishOurs_ = nullptr;
        }
        keysLine_->post([this] {
            keysWanted_ = false;
            finishKeys_->stop();
        });
    }

    bool startHandWatch(HandEvents events) override {
        if (!input_) return false;
        grabs_->post([this, events = std::move(events)] {
            stopRawWatch();
            hand_ = events;
            if (hold_ || ending_) return; // the hold reports the hand while it runs
            startRawWatch();
        });
        return true;
    }
    void stopHandWatch() override {
        grabs_->post([this] {
            hand_ = {};
            stopRawWatch();
        });
    }

    void holdKeys(bool held) override {
        std::lock_guard guard(holdLock_);
        keysHeld_ = held;
        if (holdShown_) holdShown_->setKeysHeld(held);
    }
    void holdExempt(std::optional<cr::GRect> pixels) override {
        std::optional<input::ScrollHoldGrab::Area> exempt;
        if (pixels)
            exempt = input::ScrollHoldGrab::Area{static_cast<int>(std::lround(pixels->x)), static_cast<int>(std::lround(pixels->y)),
                                                 static_cast<int>(std::lround(pixels->width)), static_cast<int>(std::lround(pixels->height))};
        std::lock_guard guard(holdLock_);
        exempt_ = exempt;
        if (holdShown_) holdShown_->setExempt(exempt);
    }
    bool startScrollHold(cr::GRect area) override {
        if (!input_) return false;
        {
            std::lock_guard guard(holdLock_);
            holdAsked_ = true;
            holdFailed_ = false;
            keysHeld_ = true; // as at every start of a hold
            exempt_.reset();  // until the capture names the pill
        }
        const input::ScrollHoldGrab::Area pixels{static_cast<int>(std::lround(area.x)), static_cast<int>(std::lround(area.y)),
                                                 static_cast<int>(std::lround(area.width)), static_cast<int>(std::lround(area.height))};
        grabs_->post([this, pixels] { startHoldOnLine(pixels); });
        return true;
    }
    // Posted after the hold's start on the same line, so the probe comes once the hold watches.
    void probeScrollHold() override {
        if (!input_) return;
        grabs_->post([this] {
            if (hold_) input_->probeMotion();
        });
    }
    // None while the hold is still on its way (it cannot tell yet); false when it could not be made.
    std::optional<bool> scrollHoldSawProbe() override {
        std::lock_guard guard(holdLock_);
        if (holdFailed_) return false;
        if (!holdShown_) return std::nullopt;
        const long seen = holdShown_->motionsSeen();
        if (seen < 0) return std::nullopt;
        return seen > 0;
    }
    // The counts as they stand when the end is asked for; the hold ends on the grab line.
    std::optional<std::pair<long, long>> stopScrollHold() override {
        std::pair<long, long> counts{0, 0};
        {
            std::lock_guard guard(holdLock_);
            if (!holdAsked_) return std::nullopt;
            holdAsked_ = false;
            if (holdShown_) counts = {holdShown_->blocked(), holdShown_->passed()};
        }
        grabs_->post([this] {
            stopHoldOnLine();
            if (hand_.foreignWheel && !ending_) startRawWatch();
        });
        return counts;
    }

    std::string windowClass(std::uint32_t window) override { return windows_ ? windows_->className(window) : std::string(); }
    bool onNormalLayer(std::uint32_t window) override { return !windows_ || windows_->onNormalLayer(window); }
    // A connection of its own: this runs off the GUI thread, beside the GUI thread's reads.
    std::optional<double> windowCornerRadius(std::uint32_t window) override {
        try {
            x11::X11Connection connection(display_);
            const x11::WindowTopRow row = x11::windowTopRowAlpha(connection, window);
            std::vector<std::uint8_t> pixels(row.alpha.size() * 4, 0);
            for (std::size_t i = 0; i < row.alpha.size(); ++i) pixels[i * 4 + 3] = row.alpha[i];
            recordingcore::WindowImage image;
            image.bytes = pixels;
            image.width = row.width;
            image.height = row.height;
            image.bytesPerRow = static_cast<int>(pixels.size());
            image.bitsPerPixel = 32;
            image.alphaLayout = recordingcore::WindowImage::AlphaLayout::last;
            // The same measure as the recording's ring: the transparent run at the row's left.
            const double radius = recordingcore::WindowCornerRadiusDetector::detect(image, 60, 240, -1);
            if (radius < 0) return std::nullopt;
            return radius; // X11 frames are in pixels, one to a point here
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    void webPageAt(int pid, cr::GPoint point, std::function<void(std::shared_ptr<WebPage>)> done) override {
        // Browsers build their page trees only while the bus says accessibility is on: it is held
        // on for the capture (switched on when it is off, and then off again afterwards). The hold
        // goes first on the accessibility thread, so the search after it finds the bus on.
        if (!holdingAccessibility_) {
            ax::holdAccessibilityOnLater();
            holdingAccessibility_ = true;
        }
        // The page's frame is asked here, on the accessibility thread, with the search.
        ax::findWebAreaAtLater(pid, point.x, point.y, [done = std::move(done)](ax::ElementRef document) {
            if (!document) {
                done(nullptr);
                return;
            }
            std::optional<cr::GRect> view;
            if (const auto r = ax::frameOf(document); r && !r->empty()) view = cr::GRect{r->x, r->y, r->width, r->height};
            done(std::make_shared<AtspiWebPage>(std::move(document), view));
        });
    }
    void findPaneLink(int pid, cr::GPoint point, cr::GRect panel, std::function<void(PaneLink)> done) override {
        ax::findPaneLink(pid, point.x, point.y, {panel.x, panel.y, panel.width, panel.height}, [done = std::move(done)](ax::PaneLink found) {
            PaneLink out;
            if (found.page) out.page = std::make_shared<BusFocusable>(std::move(*found.page));
            if (found.link) out.link = std::make_shared<BusFocusable>(std::move(*found.link));
            out.elements = found.walk.visited;
            out.ranOut = found.walk.ranOut;
            done(std::move(out));
        });
    }
    void postKey(const std::string& keysym, const std::vector<std::string>& modifiers) override {
        if (input_) input_->key(keysym, modifiers);
    }
    // The keys this desktop posts are released as they are pressed: a key held is the user's.
    bool userHoldsKeys() override { return keyState_.anyHeld(); }
    void releaseTargetAccessibility() override {
        if (holdingAccessibility_) ax::releaseAccessibilityLater();
        holdingAccessibility_ = false;
    }

    // Up to 60 frames a second, as browsers draw their glides: the last frame of a page step's
    // glide reaches the loop as it is drawn, and the next Page Down waits on it (at 40 a second a
    // capture of 25 page steps beside stress-ng took 0.1 s longer).
    std::unique_ptr<x11::FrameFeed> makeFrameFeed() override { return std::make_unique<x11::X11FrameFeed>(display_, 60); }

    // Runs the picker helper twice; touches nothing of this object but the helper's path, so the
    // engine's worker can call it while the GUI thread goes on.
    std::optional<cr::WindowShots> windowShots(std::uint32_t window, int pid, cr::GRect frame) override {
        if (picker_.empty()) return std::nullopt;
        cr::WindowShots::Tools tools;
        tools.program = picker_;
        return cr::WindowShots::capture(window, pid, frame, tools);
    }

private:
    // ---- on the grab line only
    void startRawWatch() {
        auto ledger = input_->ledger();
        HandEvents events = hand_;
        wheel_ = std::make_unique<input::WheelWatch>(
            [ledger, events](bool down) {
                // Our own notches are in the ledger; any other turn is a hand (or another tool).
                if (ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp)) return;
                if (events.foreignWheel) events.foreignWheel();
            },
            display_);
        if (!wheel_->start()) wheel_.reset();
    }
    void stopRawWatch() {
        if (wheel_) wheel_->stop();
        wheel_.reset();
    }
    void startHoldOnLine(input::ScrollHoldGrab::Area area) {
        stopHoldOnLine();
        if (ending_) return;
        auto ledger = input_->ledger();
        HandEvents events = hand_;
        // A turn of someone else's outside the area passes and is left alone: the hold withholds
        // the area's, and the page stays the capture's. One that went past the hold (a wheel
        // and modifier combination another program holds) reached the page: the hand's.
        auto hold = std::make_unique<input::ScrollHoldGrab>(
            [ledger](bool down) { return ledger->claim(down ? x11::EventLedger::Kind::wheelDown : x11::EventLedger::Kind::wheelUp); }, nullptr,
            display_);
        hold->setUnseenTurns([events] {
            if (events.foreignWheel) events.foreignWheel();
        });
        hold->setKeys([ledger](std::uint8_t code) { return ledger->claimKey(code); });
        hold->setMotions([ledger] { return ledger->claim(x11::EventLedger::Kind::motion); });
        hold->setHandMotion([events](int x, int y) {
            if (events.handMoved) events.handMoved(cr::GPoint{double(x), double(y)});
        });
        // While the hold runs it sees every wheel turn first; the raw watch would count ours twice.
        stopRawWatch();
        if (!hold->start(area)) {
            {
                std::lock_guard guard(holdLock_);
                holdFailed_ = true;
            }
            if (hand_.foreignWheel) startRawWatch();
            return;
        }
        hold_ = std::move(hold);
        std::lock_guard guard(holdLock_);
        hold_->setKeysHeld(keysHeld_);
        hold_->setExempt(exempt_);
        holdShown_ = hold_.get();
    }
    void stopHoldOnLine() {
        if (!hold_) return;
        {
            std::lock_guard guard(holdLock_);
            holdShown_ = nullptr;
        }
        hold_->stop();
        hold_.reset();
    }

    // On the keys' line: Return and Escape (Escape alone while the image is made), true when they
    // are grabbed.
    bool grabFinishKeys() {
        // Escape alone: Return reaches the focused application again.
        if (!finishKeys_->start(takeReturn_ ? std::vector<unsigned>{} : std::vector<unsigned>{returnSym})) return false;
        finishKeys_->take(returnSym, takeReturn_);
        return true;
    }
    // On the keys' line, at each start and every half second while the keys are wanted: grabs
    // them again when they could not be had, asks whether another client holds the keyboard, and
    // tells a change (with `retell`, keys that are still not ours are told again).
    void checkFinishKeys(bool retell = false) {
        if (!keysWanted_ || ending_) return;
        const bool grabbed = finishKeys_->grabCount() > 0 || grabFinishKeys();
        std::optional<bool> ours = false;
        if (grabbed) {
            const auto elsewhere = finishKeys_->keyboardHeldElsewhere();
            ours = elsewhere ? std::optional<bool>(!*elsewhere) : std::nullopt;
        }
        if (!ours) return; // a key is down: the next look decides
        if (*ours == toldOurs_ && !(retell && !*ours)) return;
        toldOurs_ = *ours;
        std::function<void(bool)> tell;
        {
            std::lock_guard guard(finishLock_);
            tell = finishOurs_;
        }
        if (tell) tell(*ours);
    }

    std::string display_;
    const std::filesystem::path picker_;
    std::unique_ptr<x11::X11Connection> connection_;
    std::unique_ptr<x11::DesktopWindows> windows_;
    std::unique_ptr<x11::PageInput> input_;
    input::KeyState keyState_{display_};

    static constexpr unsigned returnSym = 0xff0d, escapeSym = 0xff1b;
    // Return and Escape, or Escape alone: connected with the desktop, started, changed and stopped
    // on the keys' line. Their presses go to whoever asked for the keys last.
    std::unique_ptr<input::RootKeyGrab> finishKeys_;
    bool finishKeysConnected_ = false;
    std::mutex finishLock_;
    std::function<void(bool)> finishPressed_;
    std::function<void(bool)> finishOurs_;
    // Kept on the keys' line only: the keys are asked for, Return with them, and what was told.
    bool keysWanted_ = false;
    bool takeReturn_ = true;
    bool toldOurs_ = true;

    // Made, used and ended on the grab line only.
    std::unique_ptr<input::WheelWatch> wheel_;
    std::unique_ptr<input::ScrollHoldGrab> hold_;
    HandEvents hand_;

    // What the caller's thread sees of the hold: the running one (or none yet), whether the last
    // one asked for could not be made, and whether it withholds keys.
    std::mutex holdLock_;
    input::ScrollHoldGrab* holdShown_ = nullptr;
    bool holdAsked_ = false;
    bool holdFailed_ = false;
    bool keysHeld_ = true;
    std::optional<input::ScrollHoldGrab::Area> exempt_;

    // Set as the desktop goes: a start still queued then makes nothing.
    std::atomic<bool> ending_{false};
    // Last: made once everything they work on is, and ended (joined) before any of it goes.
    std::unique_ptr<JobLine> keysLine_;
    std::unique_ptr<JobLine> grabs_;
    // A hold on the bus's accessibility is open for the capture's page (asked and released on the
    // owner's thread).
    bool holdingAccessibility_ = false;
};

} // namespace

std::shared_ptr<ScrollDesktop> makeX11ScrollDesktop(std::string display, std::filesystem::path pickerProgram) {
    return std::make_shared<X11ScrollDesktop>(std::move(display), std::move(pickerProgram));
}

} // namespace quillora::scrolling::controller
