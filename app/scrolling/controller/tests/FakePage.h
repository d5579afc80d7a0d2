#pragma once
// A page in a window that only this process can see: a generated tall image behind a viewport,
// moved by wheel notches (a fixed number of pixels each) or by writing its scroll bar, delivering
// the viewport's pixels as frames. Drives the controller headless on the virtual clock.
#include "quillora/scrolling/controller/ScrollDesktop.h"
#include "quillora/scrolling/controller/ScrollFrameSource.h"
#include "TestPagePattern.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace quillora::scrolling::controller::testing {

struct FakePage {
    int width = 300;
    int height = 3000;
    int viewHeight = 400;
    int pixelsPerNotch = 40;
    int offset = 0;
    bool wheelMoves = true;
    // When above 0, the most rows one post of wheel turns moves the page up: a page that answers
    // a burst of turns a little at a time, as a long terminal scroll-back can.
    int wheelUpCap = 0;
    std::vector<std::uint8_t> pixels = generatePage(width, height);

    // When above 0, the view's left columns [0, paneWidth) are a pane of their own showing the
    // same pattern from `paneOffset`; the wheel moves it instead of the page while the pointer
    // lies above `paneUntil` (a fraction of the view's height).
    int paneWidth = 0;
    double paneUntil = 0;
    int paneOffset = 0;

    int maxOffset() const { return height - viewHeight; }
    void scrollBy(int pixels) { offset = std::clamp(offset + pixels, 0, maxOffset()); }
    // When set, one pixel of the view changes on every frame, as a playing video would.
    bool flickers = false;
    mutable std::uint8_t flickerTick = 0;
    // While the page stands at an offset in one of these ranges [from, to) the view shows noise of
    // that offset instead of the page (a spot no join can take: its frames match nothing).
    std::vector<std::pair<int, int>> noise;
    // Rows the hand pulled the page past its end: the view's content moves up by that much and a
    // plain background shows below it, until the page springs back (0).
    int overscroll = 0;
    // Rows of a header that stays put at the view's top (a sticky header: the page's own first
    // rows, drawn over the view's top wherever the page stands): the box that moves is shorter
    // than the view, and a whole capture is still `pixels`.
    int stickyHeader = 0;
    PixelFrame view() const {
        std::vector<std::uint8_t> rows(pixels.begin() + static_cast<std::ptrdiff_t>(offset) * width * 4,
                                       pixels.begin() + static_cast<std::ptrdiff_t>(offset + viewHeight) * width * 4);
        if (overscroll > 0) {
            const std::size_t shift = static_cast<std::size_t>(overscroll) * width * 4;
            std::copy(rows.begin() + static_cast<std::ptrdiff_t>(shift), rows.end(), rows.begin());
            std::fill(rows.end() - static_cast<std::ptrdiff_t>(shift), rows.end(), std::uint8_t(236));
        }
        std::copy_n(pixels.begin(), static_cast<std::ptrdiff_t>(std::min(stickyHeader, viewHeight)) * width * 4, rows.begin());
        for (int y = 0; y < viewHeight && paneWidth > 0; ++y)
            std::memcpy(&rows[static_cast<std::size_t>(y) * width * 4], &pixels[static_cast<std::size_t>(paneOffset + y) * width * 4],
                        static_cast<std::size_t>(paneWidth) * 4);
        if (std::any_of(noise.begin(), noise.end(), [this](const auto& r) { return offset >= r.first && offset < r.second; })) {
            std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(offset + 1);
            for (std::size_t i = 0; i < rows.size(); i += 4) {
                seed = seed * 1664525u + 1013904223u;
                rows[i] = static_cast<std::uint8_t>(seed >> 24);
                rows[i + 1] = static_cast<std::uint8_t>(seed >> 16);
                rows[i + 2] = static_cast<std::uint8_t>(seed >> 8);
                rows[i + 3] = 255;
            }
        }
        if (flickers) rows[static_cast<std::size_t>(viewHeight / 2) * width * 4] = ++flickerTick;
        return PixelFrame(width, viewHeight, std::move(rows));
    }
};

class FakeBar final : public ScrollPosition {
public:
    explicit FakeBar(FakePage& page) : page_(page) {}
    std::optional<double> value() override { return double(page_.offset) / page_.maxOffset(); }
    std::optional<double> scrollableHeight() override { return double(page_.maxOffset()); }
    bool settable() override { return settableBar; }
    bool setValue(double v) override {
        if (!settableBar) return false;
        if (ignoresWrites) return true;
        v = std::min(std::clamp(v, 0.0, 1.0), reachesAtMost);
        highest = std::max(highest, v);
        page_.offset = static_cast<int>(std::lround(v * page_.maxOffset()));
        return true;
    }
    bool gone() override { return goneBar; }
    std::optional<cr::GRect> frame() override { return std::nullopt; }
    bool settableBar = true;
    // The write is taken but the page does not move (an application that ignores it).
    bool ignoresWrites = false;
    bool goneBar = false;
    double reachesAtMost = 1; // a page whose end keeps moving away reads short of it
    double highest = 0;

private:
    FakePage& page_;
};

// The feed's callback as a feed's thread holds it: a frame is handed in, and a stop (from any
// thread) waits for the frame in hand and for a screen read the test holds open, as a real feed's
// stop waits for its thread.
struct FeedSink {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::function<void(platform::x11::FeedFrame&&)>> onFrame;
    std::function<void(int code)> onFailed; // the feed ends with an error
    bool readInHand = false; // while set a stop waits (10 s at most), as for a read in progress
    bool stopWaiting = false;
    int stops = 0;

    bool live() {
        std::lock_guard guard(lock);
        return onFrame.has_value();
    }
    void push(platform::x11::FeedFrame&& f) {
        std::lock_guard guard(lock);
        if (onFrame) (*onFrame)(std::move(f));
    }
    void stop() {
        std::unique_lock guard(lock);
        stopWaiting = readInHand;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [this] { return !readInHand; });
        stopWaiting = false;
        onFrame.reset();
        ++stops;
        changed.notify_all();
    }
    void holdRead(bool held) {
        std::lock_guard guard(lock);
        readInHand = held;
        changed.notify_all();
    }
    // Waits (real time, with a deadline) for `done` under the lock.
    bool await(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), done);
    }
};

// The feed only hands out what the test pushes.
class FakeFeed final : public platform::x11::FrameFeed {
public:
    bool start(platform::x11::Rect area, unsigned, std::function<void(platform::x11::FeedFrame&&)> onFrame, std::function<void(int)> onFailed) override {
        {
            std::lock_guard guard(sink->lock);
            sink->onFrame = std::move(onFrame);
            sink->onFailed = std::move(onFailed);
        }
        *areaHeight = area.height;
        return startable;
    }
    int startError() const override { return startable ? 0 : EAGAIN; }
    // The height the controller asked the feed to read (the area and any rows below it).
    std::shared_ptr<int> areaHeight = std::make_shared<int>(0);
    void stop() override { sink->stop(); }
    std::shared_ptr<FeedSink> sink = std::make_shared<FeedSink>();
    bool startable = true;
};

// The page's elements as a browser's accessibility tree shows them: one every 50 rows of the
// page, at their screen position under the viewport's top.
class FakeWebPage final : public WebPage {
public:
    FakeWebPage(FakePage& page, double top) : page_(page), top_(top) {}
    bool focus() override {
        ++focused;
        return true;
    }
    std::vector<std::pair<std::string, double>> positions() override {
        std::vector<std::pair<std::string, double>> out;
        if (!answers) return out;
        // A read that still shows the page `staleRows` higher up (its tree behind a glide to the top).
        const int behind = staleReads > 0 ? staleRows : 0;
        if (staleReads > 0) --staleReads;
        // A tree that follows the scrolling late shows where the page stood at the read before.
        const int offset = followsLate && lastReadOffset ? *lastReadOffset : page_.offset;
        lastReadOffset = page_.offset;
        for (int y = 0; y < page_.height && out.size() < 800; y += std::max(1, elementEvery))
            out.emplace_back("/e" + std::to_string(y), top_ + y - offset + behind);
        return out;
    }
    // Each read is counted; one that takes a while answers through `readTakes` (the harness's
    // clock), with the elements as they stood when it began.
    void positionsLater(std::function<void(std::vector<std::pair<std::string, double>>)> done) override {
        ++reads;
        if (!readTakes) {
            done(positions());
            return;
        }
        readTakes([done = std::move(done), tree = positions()]() mutable { done(std::move(tree)); });
    }
    int reads = 0;
    // Rows between two elements (a page of tall paragraphs has few).
    int elementEvery = 50;
    std::function<void(std::function<void()>)> readTakes;
    int focused = 0;
    bool answers = true;
    int staleReads = 0;
    int staleRows = 0;
    bool followsLate = false;
    std::optional<int> lastReadOffset;

private:
    FakePage& page_;
    double top_;
};

class FakeDesktop final : public ScrollDesktop {
public:
    explicit FakeDesktop(FakePage& page) : page(page), bar(std::make_shared<FakeBar>(page)) {}

    bool accessibilityTrusted() override { return trusted; }
    bool canPostInput() override { return canPost; }
    bool canPost = true;
    std::optional<cr::GPoint> pointer() override { return pointerAt; }
    void movePointer(cr::GPoint p) override {
        pointerAt = p;
        moves.push_back(p);
    }
    void postWheelNotches(int notches) override {
        wheelNotches += notches;
        if (!page.wheelMoves || !pointerAt || !viewport.contains(*pointerAt)) return;
        if (page.paneWidth > 0 && pointerAt->y < viewport.y + page.paneUntil * viewport.height)
            page.paneOffset = std::clamp(page.paneOffset + notches * page.pixelsPerNotch, 0, page.maxOffset());
        else if (notches < 0 && page.wheelUpCap > 0)
            page.scrollBy(std::max(notches * page.pixelsPerNotch, -page.wheelUpCap));
        else
            page.scrollBy(notches * page.pixelsPerNotch);
    }
    std::vector<cr::TargetWindow> windows() override {
        std::vector<cr::TargetWindow> out = inFront;
        out.push_back(window);
        return out;
    }
    std::optional<cr::GRect> windowBounds(std::uint32_t id) override {
        if (id != window.id || windowGone || windowHidden) return std::nullopt;
        return window.frame;
    }
    WindowPresence windowPresence(std::uint32_t id) override {
        if (id != window.id || windowGone) return {};
        if (windowHidden) return {WindowPresence::State::hidden, {}};
        return {WindowPresence::State::shown, window.frame};
    }
    bool onNormalLayer(std::uint32_t id) override { return !aboveTheOthers.count(id); }
    std::optional<double> windowCornerRadius(std::uint32_t id) override {
        if (cornerTake) cornerTake();
        const auto it = cornerRadii.find(id);
        if (it == cornerRadii.end()) return std::nullopt;
        return it->second;
    }
    // Windows listed in front of the target, and those of them kept above the others.
    std::vector<cr::TargetWindow> inFront;
    std::set<std::uint32_t> aboveTheOthers;
    // The corner radii the desktop measures, and what each measure runs first (off the test's
    // thread).
    std::map<std::uint32_t, double> cornerRadii;
    std::function<void()> cornerTake;
    std::optional<int> frontmostPid() override { return frontmost; }
    void activate(std::uint32_t id) override { activations.push_back(id); }
    void raise(std::uint32_t id) override { raises.push_back(id); }
    // The windows made active and raised, in order.
    std::vector<std::uint32_t> activations, raises;
    bool areaCovered(std::uint32_t, cr::GPoint) override { return covered; }
    std::shared_ptr<ScrollPosition> scrollPositionOf(const cr::CaptureTarget& target) override {
        if (!trusted || !withBar || !target.scrollArea) return nullptr;
        if (barShown) return barShown;
        return bar;
    }
    // When set, the capture gets this bar instead of `bar` (one that answers in its own way).
    std::shared_ptr<ScrollPosition> barShown;
    std::optional<cr::CaptureTarget> resolveTarget(const cr::TargetWindow& w, cr::GPoint) override {
        {
            // An application slow to answer the walk: the look-up waits while the gate is closed,
            // as long as the bus would let it (1.5 s).
            std::unique_lock guard(resolveLock);
            ++resolves;
            resolveChanged.notify_all();
            resolveChanged.wait_for(guard, std::chrono::milliseconds(1500), [this] { return !resolveGateClosed; });
        }
        if (!withBar) return std::nullopt;
        cr::CaptureTarget t = cr::CaptureTarget::ofWindow(w);
        t.choice.kind = cr::ScrollTargetChoice::Kind::pane;
        t.choice.rect = viewport;
        t.scrollArea = viewport;
        return t;
    }
    bool startFinishKeys(std::function<void(bool)> pressed, bool takeReturn, std::function<void(bool)> ours) override {
        keys = std::move(pressed);
        keysOurs = std::move(ours);
        returnTaken = takeReturn;
        ++keyStarts;
        return true;
    }
    void stopFinishKeys() override {
        keys = nullptr;
        keysOurs = nullptr;
        returnTaken = false;
    }
    // Tells the capture whether the finish keys reach it (another program took the keyboard).
    std::function<void(bool)> keysOurs;
    int keyStarts = 0;
    // Return is taken (not passed on to the focused window).
    bool returnTaken = false;
    bool startHandWatch(HandEvents events) override {
        hand = std::move(events);
        return true;
    }
    void stopHandWatch() override { hand = {}; }
    bool startScrollHold(cr::GRect area) override {
        holding = true;
        ++holdsStarted;
        heldArea = area;
        return true;
    }
    void holdExempt(std::optional<cr::GRect> area) override { exempt = area; }
    int holdsStarted = 0;
    std::optional<cr::GRect> heldArea, exempt;
    void holdKeys(bool held) override { keysHeld = held; }
    void probeScrollHold() override { ++holdProbes; }
    std::optional<bool> scrollHoldSawProbe() override { return holdSeesEvents; }
    int holdProbes = 0;
    std::optional<bool> holdSeesEvents = true;
    bool keysHeld = true;
    std::optional<std::pair<long, long>> stopScrollHold() override {
        if (!holding) return std::nullopt;
        holding = false;
        return std::make_pair(heldBack, 0L);
    }
    std::unique_ptr<platform::x11::FrameFeed> makeFrameFeed() override {
        auto f = std::make_unique<FakeFeed>();
        f->startable = feedStarts;
        sink = f->sink;
        feedHeight = f->areaHeight;
        return f;
    }
    std::optional<cr::WindowShots> windowShots(std::uint32_t id, int pid, cr::GRect) override {
        if (shotsTake) shotsTake();
        ++shotsTaken;
        if (id != window.id || pid != window.pid) return std::nullopt;
        return shots;
    }
    std::optional<cr::WindowShots> shots;
    int shotsTaken = 0;
    // Runs on the worker as the shots are taken (a slow helper program holds it).
    std::function<void()> shotsTake;

    std::string windowClass(std::uint32_t) override { return className; }
    void webPageAt(int pid, cr::GPoint point, std::function<void(std::shared_ptr<WebPage>)> done) override {
        ++pageLooks;
        std::shared_ptr<WebPage> found;
        if (webPage && pid == window.pid && viewport.contains(point) && pageLooks > pageMissingLooks) found = webPage;
        if (!holdPageLooks) {
            done(std::move(found));
            return;
        }
        std::lock_guard guard(heldLock);
        heldLooks.push_back([done = std::move(done), found = std::move(found)] { done(found); });
    }
    std::mutex resolveLock;
    std::condition_variable resolveChanged;
    bool resolveGateClosed = false;
    int resolves = 0;
    void setResolveGate(bool closed) {
        std::lock_guard guard(resolveLock);
        resolveGateClosed = closed;
        resolveChanged.notify_all();
    }
    // Waits (real time, with a deadline) until a look-up stands at the gate.
    bool awaitResolveAsked() {
        std::unique_lock guard(resolveLock);
        return resolveChanged.wait_for(guard, std::chrono::seconds(10), [this] { return resolves > 0; });
    }
    // While set, page look-ups are not answered until answerHeldLooks (as a browser busy drawing
    // answers late); the answer may come from any thread.
    bool holdPageLooks = false;
    std::mutex heldLock;
    std::vector<std::function<void()>> heldLooks;
    std::size_t heldLookCount() {
        std::lock_guard guard(heldLock);
        return heldLooks.size();
    }
    // Answers every look-up held so far, on the calling thread.
    void answerHeldLooks() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard guard(heldLock);
            now.swap(heldLooks);
        }
        for (auto& f : now) f();
    }
    // Down moves the page by `keyPixels` (when keys reach it); Ctrl+Home brings it to its top.
    // The user's own keys: while `userHolds` says they are down, a key posted goes to the grab of
    // the shortcut being pressed, not to the page (unless `heldKeysLetPressesThrough`: a key held
    // for good that the page ignores).
    std::function<bool()> userHolds;
    bool heldKeysLetPressesThrough = false;
    int keysPostedWhileHeld = 0;
    bool userHoldsKeys() override { return userHolds && userHolds(); }
    void postKey(const std::string& keysym, const std::vector<std::string>& modifiers) override {
        keysPosted.push_back(modifiers.empty() ? keysym : modifiers.front() + "+" + keysym);
        if (userHoldsKeys()) {
            ++keysPostedWhileHeld;
            if (!heldKeysLetPressesThrough) return;
        }
        if (onKey) onKey(keysym);
        if (pageDrops && pageDrops(keysym)) return;
        if (keyTakesEffect) keyTakesEffect([this, keysym, modifiers] { takeKey(keysym, modifiers); });
        else takeKey(keysym, modifiers);
    }
    // When set and it says so, the page never takes the key posted (after `onKey` saw it).
    std::function<bool(const std::string&)> pageDrops;
    // When set, a key's effect on the page comes when this runs what it is handed (a busy browser
    // takes its keys late); else at once.
    std::function<void(std::function<void()>)> keyTakesEffect;
    void takeKey(const std::string& keysym, const std::vector<std::string>& modifiers) {
        if (!keysMove) return;
        if (keysym == "Home" && !modifiers.empty() && lostHomes > 0) {
            --lostHomes;
            return;
        }
        const int step = downs > laterAfterPresses && laterKeyPixels > 0 ? laterKeyPixels : keyPixels;
        if (keysym == "Down") {
            if (lostDowns > 0) {
                --lostDowns;
                return;
            }
            ++downs;
            const bool runsAway = downs > runAwayAfterPresses && downs <= runAwayAfterPresses + runAwayPresses;
            int rows = runsAway ? runAwayPixels : downs > laterAfterPresses && laterKeyPixels > 0 ? laterKeyPixels : keyPixels;
            if (lateRows > 0) {
                // The glide of the press before ends now; this one's last rows come later.
                page.scrollBy(pendingLate);
                pendingLate = std::min(lateRows, rows);
                rows -= pendingLate;
                lateCountdown = lateFrames;
            }
            page.scrollBy(rows);
        } else if (keysym == "Page_Down") {
            // A browser pages by seven eighths of its view.
            ++pageDowns;
            if (dropPageDowns.count(pageDowns)) return;
            const int rows = pageDowns == pageRunsAwayAt ? runAwayPixels : page.viewHeight * 7 / 8 + (pageDowns == 1 ? firstPageExtraRows : 0);
            if (pageKeyMoves && pageGlideFrames <= 0) {
                page.scrollBy(rows);
            } else if (pageKeyMoves) {
                pageGlideFrom = page.offset;
                pageGlideTo = std::clamp(page.offset + rows, 0, page.maxOffset());
                pageGlideLeft = pageGlideFrames;
            }
        } else if (keysym == "Page_Up") {
            if (pageKeyMoves) page.scrollBy(-(page.viewHeight * 7 / 8));
        } else if (keysym == "Up" && pageGlideLeft > 0) {
            // An Up press while a Page Down glides moves its end.
            pageGlideTo = std::clamp(pageGlideTo - step, 0, page.maxOffset());
        } else if (keysym == "Up") {
            page.scrollBy(pendingLate - step);
            pendingLate = 0;
        } else if (keysym == "Home" && !modifiers.empty()) {
            if (glideFrames <= 0) {
                page.offset = 0;
            } else {
                // A press that comes while a glide stands still starts one that does not stall.
                if (glideLeft > 0) glideStallFrames = 0;
                glideFrom = page.offset;
                glideLeft = glideFrames;
            }
        }
    }
    // Ctrl+Home presses the page never takes (a browser busy with the gesture before).
    int lostHomes = 0;
    // When above 0, Ctrl+Home does not jump: the page glides to its top over that many frames of
    // the feed, evenly, and stands there after.
    int glideFrames = 0;
    int glideFrom = 0;
    int glideLeft = 0;
    // A browser starved of the processor: its first glide to the top stands still for
    // `glideStallFrames` frames once `glideStallAt` of its frames are left.
    int glideStallAt = 0;
    int glideStallFrames = 0;
    void releaseTargetAccessibility() override { ++accessibilityReleased; }

    // Hands the viewport's present pixels to the running feed.
    void pushFrame() {
        if (glideLeft > 0 && glideLeft == glideStallAt && glideStallFrames > 0) {
            --glideStallFrames;
        } else if (glideLeft > 0) {
            --glideLeft;
            page.offset = glideFrom * glideLeft / glideFrames;
        }
        if (pageGlideLeft > 0) {
            --pageGlideLeft;
            page.offset = pageGlideTo - (pageGlideTo - pageGlideFrom) * pageGlideLeft / pageGlideFrames;
        }
        if (pendingLate > 0 && --lateCountdown <= 0) {
            page.scrollBy(pendingLate);
            pendingLate = 0;
        }
        if (!pushFrames || !sink || !sink->live()) return;
        const PixelFrame v = frozenView ? *frozenView : page.view();
        platform::x11::FeedFrame f{v.width() > 0 ? int(v.width()) : 0, int(v.height()),
                                   std::vector<std::uint8_t>(v.rgba().data(), v.rgba().data() + v.rgba().size())};
        // Rows asked for below the view: the pane's fixed foot, in its own colour.
        if (feedHeight && *feedHeight > f.height) {
            for (int y = f.height; y < *feedHeight; ++y)
                for (int x = 0; x < f.width; ++x) f.rgba.insert(f.rgba.end(), footColour.begin(), footColour.end());
            f.height = *feedHeight;
        }
        sink->push(std::move(f));
    }

    FakePage& page;
    std::shared_ptr<FakeBar> bar;
    cr::GRect viewport{100, 100, 300, 400};
    cr::TargetWindow window{77, 4242, {90, 60, 320, 450}};
    std::optional<cr::GPoint> pointerAt = cr::GPoint{5, 5};
    std::optional<int> frontmost = 4242;
    bool trusted = true;
    bool withBar = true;
    bool covered = false;
    bool windowGone = false;
    bool windowHidden = false; // on another desktop, or minimised
    bool feedStarts = true;
    int wheelNotches = 0;
    std::vector<cr::GPoint> moves;
    bool pushFrames = true;
    // When set, the feed shows this picture whatever the page does (a browser that stopped
    // drawing while its page and elements still move).
    std::optional<PixelFrame> frozenView;
    // Told of each key as it reaches the page, before the page moves (a test's script of the page).
    std::function<void(const std::string&)> onKey;
    bool holding = false;
    long heldBack = 0;
    std::function<void(bool)> keys;
    HandEvents hand;
    std::string className = "qt-fixture";
    std::shared_ptr<FakeWebPage> webPage;
    int pageLooks = 0;
    int pageMissingLooks = 0; // the first looks find no page (a tree still being built)
    bool keysMove = true;
    int keyPixels = 40;
    // Whether Page Down moves the page (a page may keep the key for a control of its own).
    bool pageKeyMoves = true;
    // From the press after `laterAfterPresses` on, Down moves the page `laterKeyPixels` (when above 0).
    int laterKeyPixels = 0;
    int laterAfterPresses = 0;
    // Down presses after `runAwayAfterPresses` run the page `runAwayPixels` each, `runAwayPresses`
    // of them (a browser that went on scrolling past what the presses asked); Up steps as usual.
    int runAwayAfterPresses = 0;
    int runAwayPresses = 0;
    int runAwayPixels = 0;
    int downs = 0;
    // The Page Down counted `pageRunsAwayAt` (from 1; 0: none) runs the page `runAwayPixels`.
    int pageRunsAwayAt = 0;
    int pageDowns = 0;
    // Page Downs (counted from 1) the browser drops, taking the keys around them.
    std::set<int> dropPageDowns;
    // The first Page Down moves the page this many rows more than the later ones (its join measures
    // a step the later ones fall short of).
    int firstPageExtraRows = 0;
    // When above 0, a Page Down glides to its end over that many frames of the feed, evenly.
    int pageGlideFrames = 0;
    int pageGlideFrom = 0;
    int pageGlideTo = 0;
    int pageGlideLeft = 0;
    // When above 0, the last `lateRows` of each Down press reach the page only `lateFrames` frames of
    // the feed later, or at the next press (the slow end of a smooth scroll).
    int lateRows = 0;
    int lateFrames = 0;
    int pendingLate = 0;
    int lateCountdown = 0;
    int lostDowns = 0; // the first Down presses the page drops (it was still gliding to its top)
    std::vector<std::string> keysPosted;
    int accessibilityReleased = 0;
    std::shared_ptr<FeedSink> sink;
    std::shared_ptr<int> feedHeight;
    std::array<std::uint8_t, 4> footColour{30, 160, 90, 255};
};

} // namespace quillora::scrolling::controller::testing
