// The side-pane road headless: a fake screen with a page standing at its top and a pane on its
// left that its own bar or the wheel moves, frames read from it on the virtual clock. Covers the
// bar finder's rules, the bar's steps, both roads to a whole pane image, a pane that never moves,
// a pane the bar cannot measure, cancelling, and what the road leaves alone.
#include "quillora/scrolling/controller/SidePanelCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace quillora::scrolling;
using namespace quillora::scrolling::controller;

namespace {

std::uint32_t hashOf(std::uint32_t a, std::uint32_t b) {
    std::uint32_t h = a * 2654435761u ^ b * 40503u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h;
}

// A screen (scale 1, screen rect at 100,50) 600 x 300: a 20-row header, a pane of 850 content
// rows over columns [0, 200) below it, a page beside it that stands still.
struct FakeScreen {
    static constexpr int W = 600, H = 300, header = 20, paneWidth = 200, content = 850;
    int offset = 0;            // the pane's scroll offset
    bool wheelMoves = true;    // wheel points move the pane
    bool barMoves = true;      // bar writes move the pane
    std::vector<double> wheels;
    int view() const { return H - header; }
    int range() const { return content - view(); }
    static std::uint32_t paneAt(int row, int x) {
        const std::uint32_t h = hashOf(static_cast<std::uint32_t>(row / 3) + 11, static_cast<std::uint32_t>(x / 8));
        return 0xff000000u | (0x40 + (h & 0x7f)) | ((0x40 + ((h >> 8) & 0x7f)) << 8) | ((0x40 + ((h >> 16) & 0x7f)) << 16);
    }
    PixelFrame frame() const {
        std::vector<std::uint8_t> rgba(std::size_t(W) * H * 4);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                std::uint32_t p;
                if (y < header) p = 0xff303030u;
                else if (x < paneWidth) p = paneAt(y - header + offset, x);
                else p = 0xff000000u | hashOf(static_cast<std::uint32_t>(y / 5), static_cast<std::uint32_t>(x / 9) + 999);
                std::memcpy(&rgba[(std::size_t(y) * W + x) * 4], &p, 4);
            }
        return PixelFrame(W, H, std::move(rgba));
    }
    // The pane's content rows [0, rows) over columns [lower, upper).
    PixelFrame contentRows(int rows, std::int64_t lower, std::int64_t upper) const {
        std::vector<std::uint8_t> rgba(std::size_t(upper - lower) * rows * 4);
        for (int y = 0; y < rows; ++y)
            for (std::int64_t x = lower; x < upper; ++x) {
                const std::uint32_t p = paneAt(y, int(x));
                std::memcpy(&rgba[(std::size_t(y) * std::size_t(upper - lower) + std::size_t(x - lower)) * 4], &p, 4);
            }
        return PixelFrame(upper - lower, rows, std::move(rgba));
    }
};

// Does a mover's act (the fakes answer at once).
void perform(Beat& beat) {
    if (beat.later) beat.later([] {});
    else beat.act();
}

class FakeBar final : public ScrollPosition {
public:
    explicit FakeBar(FakeScreen& s) : s_(s) {}
    std::optional<double> value() override {
        if (unreadable) return std::nullopt;
        return double(s_.offset) / s_.range();
    }
    std::optional<double> scrollableHeight() override { return s_.range(); }
    bool settable() override { return true; }
    bool setValue(double v) override {
        writes.push_back(v);
        if (s_.barMoves) s_.offset = int(std::lround(std::clamp(v, 0.0, 1.0) * s_.range()));
        return true;
    }
    bool gone() override { return false; }
    std::optional<cr::GRect> frame() override { return std::nullopt; }
    bool unreadable = false;
    std::vector<double> writes;

private:
    FakeScreen& s_;
};

// A browser's pane as keys see it: Home and Down scroll the pane while its link has the focus;
// with the page focused they scroll the page, which leaves the pane where it is.
struct FakeBrowser {
    FakeScreen& screen;
    bool linkTakesFocus = true;
    enum class Focus { none, link, page } focus = Focus::none;
    std::vector<std::string> events; // "focus link", "focus page", "Home", "Down"
    // While set, a focus asked without waiting is answered only by answerFocus (as a browser busy
    // drawing answers late); `waitedFocus` counts the focus changes a caller waited for.
    bool holdFocus = false;
    std::vector<std::function<void()>> heldFocus;
    int waitedFocus = 0;
    // Answers the focus changes asked so far, on a thread of the browser's own.
    void answerFocus() {
        std::vector<std::function<void()>> now;
        now.swap(heldFocus);
        std::thread browser([&] {
            for (auto& f : now) f();
        });
        browser.join();
    }
    void press(const std::string& key) {
        events.push_back(key);
        if (focus != Focus::link) return;
        if (key == "Home") screen.offset = 0;
        // A line a press; eight of them stay within the fake pane's 280 visible rows.
        if (key == "Down") screen.offset = std::min(screen.offset + 20, screen.range());
    }
};

class FakeFocusable final : public Focusable {
public:
    FakeFocusable(FakeBrowser& b, bool isLink) : b_(b), isLink_(isLink) {}
    bool focus() override {
        ++b_.waitedFocus;
        return give();
    }
    void focusLater(std::function<void(bool)> done) override {
        if (!b_.holdFocus) {
            done(give());
            return;
        }
        b_.heldFocus.push_back([this, done = std::move(done)] { done(give()); });
    }

private:
    bool give() {
        b_.events.push_back(isLink_ ? "focus link" : "focus page");
        if (isLink_ && !b_.linkTakesFocus) return false;
        b_.focus = isLink_ ? FakeBrowser::Focus::link : FakeBrowser::Focus::page;
        return true;
    }
    FakeBrowser& b_;
    bool isLink_;
};

std::shared_ptr<PanelKeys> keysFor(FakeBrowser& b) {
    return std::make_shared<PanelKeys>(cr::GRect{100, 70, 200, 280}, std::make_shared<FakeFocusable>(b, true),
                                       std::make_shared<FakeFocusable>(b, false), [&b](const std::string& key) { b.press(key); });
}

struct Stored {
    std::int64_t lower, upper;
    PixelFrame image;
};

class SidePanelRoad : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    FakeScreen screen;
    std::shared_ptr<FakeBar> bar = std::make_shared<FakeBar>(screen);
    bool finishing = true;
    bool useBar = true;
    int pageToTopCalls = 0;
    int frameReads = 0;
    std::optional<int> framesUntilNone; // the feed has nothing after this many reads
    std::vector<CaptureStatus> statuses;
    std::vector<Stored> stored;
    std::vector<cr::GPoint> pointer;
    FakeBrowser browser{screen};
    std::shared_ptr<PanelMover> keys; // set: the pane is a browser's, moved by keys

    SidePanelHost host() {
        SidePanelHost h;
        h.clock = clock;
        h.screenRect = {100, 50, FakeScreen::W, FakeScreen::H};
        h.scale = 1;
        h.finishing = [this] { return finishing; };
        h.tookOver = [] { return false; };
        h.latestFrame = [this]() -> std::optional<PixelFrame> {
            ++frameReads;
            if (framesUntilNone && frameReads > *framesUntilNone) return std::nullopt;
            return screen.frame();
        };
        h.placePointer = [this](cr::GPoint p) { pointer.push_back(p); };
        h.parkPointer = [this] { pointer.push_back({0, 0}); };
        h.wheel = [this](double points) {
            screen.wheels.push_back(points);
            const bool overPane = !pointer.empty() && pointer.back().x >= 100 && pointer.back().x < 100 + FakeScreen::paneWidth;
            if (screen.wheelMoves && overPane) screen.offset = std::clamp(screen.offset + int(points), 0, screen.range());
        };
        h.showStatus = [this](const CaptureStatus& s) { statuses.push_back(s); };
        h.pageToTop = [this](std::function<void()> moved) {
            ++pageToTopCalls;
            moved();
        };
        h.movers = [this](cr::GRect panel, SidePanelHost::MoversFound found) {
            // Answered a little later, as a search off the owner's thread would.
            clock->after(0.05, [this, panel, found] { found(moversOf(panel)); });
        };
        h.storePanelImage = [this](std::int64_t lower, std::int64_t upper, PixelFrame image, std::function<void()> done) {
            stored.push_back({lower, upper, std::move(image)});
            clock->after(0, std::move(done));
        };
        return h;
    }

    std::vector<std::shared_ptr<PanelMover>> moversOf(cr::GRect panel) {
            std::vector<std::shared_ptr<PanelMover>> out;
            if (keys) {
                out.push_back(keys);
                return out;
            }
            if (!useBar) return out;
            for (auto& b : findPanelBars(
                     [this](cr::GPoint) {
                         return std::optional<PanelScrollArea>(PanelScrollArea{bar, cr::GRect{100, 70, double(FakeScreen::paneWidth), double(screen.view())},
                                                                               double(FakeScreen::content), true, double(screen.range()),
                                                                               bar->value()});
                     },
                     panel))
                out.push_back(b);
            return out;
    }

    // Runs the road over the pane [0, 200) to its end; true when it ended.
    bool runRoad(SidePanelCapture& road, std::vector<PanelEntry> panels = {{0, FakeScreen::paneWidth, false}},
                 std::optional<Rect> box = Rect{0, FakeScreen::header, FakeScreen::W, FakeScreen::H - FakeScreen::header},
                 std::int64_t outputHeight = 1400) {
        bool ended = false;
        road.run(std::move(panels), box, outputHeight, [&] { ended = true; });
        return clock->runUntil([&] { return ended; }, 600, 0.05);
    }

    void expectWholePane(const Stored& s) {
        ASSERT_GE(s.upper - s.lower, 150);
        ASSERT_GE(s.image.height(), FakeScreen::content);
        const PixelFrame want = screen.contentRows(FakeScreen::content, s.lower, s.upper);
        int bad = 0;
        for (int y = 0; y < FakeScreen::content && bad < 3; ++y)
            if (std::memcmp(s.image.row(y), want.row(y), std::size_t(want.width()) * 4) != 0) {
                ADD_FAILURE() << "pane row " << y << " differs";
                ++bad;
            }
    }
};

} // namespace

// ---- the bar finder

struct FinderCase {
    const char* name;
    std::vector<std::optional<PanelScrollArea>> atProbes; // what the three probes find, in order
    std::size_t bars;
};
void PrintTo(const FinderCase& c, std::ostream* os) { *os << c.name; }

class PanelBarFinder : public ::testing::TestWithParam<FinderCase> {};

namespace {
const cr::GRect panelRect{0, 0, 300, 600};
PanelScrollArea area(double x, double width, double document = 2000, bool settable = true, std::optional<double> range = 1400,
                     std::optional<double> position = 0.25) {
    static FakeScreen unused;
    return PanelScrollArea{std::make_shared<FakeBar>(unused), cr::GRect{x, 0, width, 600}, document, settable, range, position};
}
} // namespace

TEST_P(PanelBarFinder, KeepsOnlyMovableDistinctAreasInsideThePanel) {
    int probe = 0;
    std::vector<double> xs;
    const auto bars = findPanelBars(
        [&](cr::GPoint p) {
            xs.push_back(p.x);
            EXPECT_EQ(p.y, 300);
            return GetParam().atProbes[std::size_t(probe++)];
        },
        panelRect);
    EXPECT_EQ(xs, (std::vector<double>{75, 150, 225}));
    EXPECT_EQ(bars.size(), GetParam().bars);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PanelBarFinder,
    ::testing::Values(FinderCase{"oneAreaUnderAllProbesIsOneBar", {area(0, 300), area(0, 300), area(0, 300)}, 1},
                      FinderCase{"threeAreasAreThreeBars", {area(0, 100), area(100, 100), area(200, 100)}, 3},
                      FinderCase{"noAreaNoBar", {std::nullopt, std::nullopt, std::nullopt}, 0},
                      FinderCase{"areaCentredOutsideThePanel", {area(200, 400), area(200, 400), area(200, 400)}, 0},
                      FinderCase{"documentNotTallerThanTheArea", {area(0, 300, 600), area(0, 300, 600), area(0, 300, 600)}, 0},
                      FinderCase{"barNotSettable", {area(0, 300, 2000, false), std::nullopt, std::nullopt}, 0},
                      FinderCase{"noRange", {area(0, 300, 2000, true, std::nullopt), std::nullopt, std::nullopt}, 0},
                      FinderCase{"zeroRange", {area(0, 300, 2000, true, 0.0), std::nullopt, std::nullopt}, 0},
                      FinderCase{"positionUnreadable", {area(0, 300, 2000, true, 1400, std::nullopt), std::nullopt, std::nullopt}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelBarSteps, StepsAreFractionsOfTheRangeAndRestoreWritesTheStart) {
    FakeScreen s;
    auto fake = std::make_shared<FakeBar>(s);
    // range 570 points, view 280: a nudge is 60 points, an advance a quarter of the view.
    PanelBar b(fake, s.range(), s.view(), 0.5, cr::GRect{0, 0, 200, 280});
    for (auto& beat : b.rewind()) perform(beat);
    EXPECT_DOUBLE_EQ(fake->writes.back(), 0);
    EXPECT_DOUBLE_EQ(b.rewind().front().wait, 0.3);
    for (auto& beat : b.nudge()) perform(beat);
    EXPECT_NEAR(fake->writes.back(), 60.0 / 570, 1e-9);
    for (auto& beat : b.advance()) perform(beat);
    EXPECT_NEAR(fake->writes.back(), 60.0 / 570 + 70.0 / 570, 0.002); // from the position the bar reports
    for (auto& beat : b.restore()) perform(beat);
    EXPECT_DOUBLE_EQ(fake->writes.back(), 0.5);
    // A bar whose position cannot be read steps from its top; a short range ends at 1.
    fake->unreadable = true;
    PanelBar shortBar(fake, 50, 280, 0, cr::GRect{0, 0, 200, 280});
    for (auto& beat : shortBar.nudge()) perform(beat);
    EXPECT_DOUBLE_EQ(fake->writes.back(), 1.0);
    for (auto& beat : b.nudge()) perform(beat);
    EXPECT_NEAR(fake->writes.back(), 60.0 / 570, 1e-9);
}

// ---- the road

TEST_F(SidePanelRoad, APaneWithItsOwnBarIsCapturedWholeByTheBarAndLeftWhereItWas) {
    screen.offset = 285; // the user left the pane half way down
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].lower, 0);
    EXPECT_EQ(stored[0].upper, FakeScreen::paneWidth);
    expectWholePane(stored[0]);
    EXPECT_TRUE(screen.wheels.empty()) << "the bar moved it; no wheel was needed";
    EXPECT_EQ(screen.offset, 285);
    EXPECT_EQ(pageToTopCalls, 1);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front().words, "Side menu\u2026");
    EXPECT_EQ(statuses.back().words, "Saving");
}

// The page is sent to its top over the bus without waiting: the road stands still until the
// write was taken (the wait for the page to settle begins then), and goes on from the answer.
TEST_F(SidePanelRoad, ThePageGoesToItsTopWithoutWaitingAndTheRoadFollowsTheAnswer) {
    std::function<void()> answer;
    int moverLookUps = 0;
    SidePanelHost h = host();
    h.pageToTop = [&](std::function<void()> moved) {
        ++pageToTopCalls;
        answer = std::move(moved);
    };
    auto movers = h.movers;
    h.movers = [&, movers](cr::GRect panel, SidePanelHost::MoversFound found) {
        ++moverLookUps;
        movers(panel, std::move(found));
    };
    SidePanelCapture road(std::move(h));
    bool ended = false;
    road.run({{0, FakeScreen::paneWidth, false}}, Rect{0, FakeScreen::header, FakeScreen::W, FakeScreen::H - FakeScreen::header}, 1400,
             [&] { ended = true; });
    clock->advance(3);
    ASSERT_TRUE(answer) << "the page was not sent to its top";
    EXPECT_EQ(moverLookUps, 0) << "the road went on before the page took the write";
    EXPECT_TRUE(bar->writes.empty());
    answer();
    ASSERT_TRUE(clock->runUntil([&] { return ended; }, 600, 0.05));
    EXPECT_EQ(moverLookUps, 1);
    ASSERT_EQ(stored.size(), 1u);
    expectWholePane(stored[0]);
}

TEST_F(SidePanelRoad, APaneWithoutABarIsCapturedWholeByTheWheelAndScrolledBackToItsTop) {
    useBar = false;
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    ASSERT_EQ(stored.size(), 1u);
    expectWholePane(stored[0]);
    EXPECT_EQ(screen.offset, 0);
    // Three steps back to the top before and after the capture.
    ASSERT_GE(screen.wheels.size(), 6u);
    EXPECT_EQ(std::vector<double>(screen.wheels.end() - 3, screen.wheels.end()), (std::vector<double>{-2000, -2000, -2000}));
    EXPECT_EQ(statuses.back().words, "Saving");
}

TEST_F(SidePanelRoad, ABarThatMovesNothingHandsThePaneToTheWheel) {
    screen.barMoves = false;
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    ASSERT_EQ(stored.size(), 1u);
    expectWholePane(stored[0]);
    EXPECT_FALSE(screen.wheels.empty());
}

TEST_F(SidePanelRoad, APaneThatNeverMovesIsProbedAtThreeColumnsAndStoresNothing) {
    useBar = false;
    screen.wheelMoves = false;
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(road.triedColumns(), (std::vector<std::int64_t>{100, 150, 50}));
    EXPECT_EQ(statuses.back().words, "Saving");
}

struct NothingCase {
    const char* name;
    std::vector<PanelEntry> panels;
    std::optional<Rect> box;
};
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }
class SidePanelRoadWithNothingToDo : public SidePanelRoad, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(SidePanelRoadWithNothingToDo, SaysSavingWithoutTouchingThePage) {
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road, GetParam().panels, GetParam().box));
    EXPECT_EQ(pageToTopCalls, 0);
    EXPECT_TRUE(bar->writes.empty());
    EXPECT_TRUE(screen.wheels.empty());
    EXPECT_TRUE(stored.empty());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].words, "Saving");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SidePanelRoadWithNothingToDo,
    ::testing::Values(NothingCase{"noPanels", {}, Rect{0, 20, 600, 280}},
                      NothingCase{"panelsNarrowerThan100Points", {{0, 99, false}, {500, 560, false}}, Rect{0, 20, 600, 280}},
                      NothingCase{"noContentBox", {{0, 200, false}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With no newest frame when the bar's columns are measured, its right end would fall below its
// left: the pane counts as not moved (restored, then tried by the wheel) instead of a capture of
// nothing.
TEST_F(SidePanelRoad, ABarWhoseColumnsCannotBeMeasuredIsAFailedTest) {
    // Reads: rewind's frame, the nudge's frame, then none for the measurement and after.
    framesUntilNone = 2;
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    EXPECT_TRUE(stored.empty());
    ASSERT_FALSE(bar->writes.empty());
    EXPECT_DOUBLE_EQ(bar->writes.back(), 0.0) << "restored to where it was found";
}

TEST_F(SidePanelRoad, CancellingMidCaptureEndsTheRoadWithoutAnImage) {
    SidePanelCapture road(host());
    bool ended = false;
    road.run({{0, FakeScreen::paneWidth, false}}, Rect{0, 20, 600, 280}, 1400, [&] { ended = true; });
    ASSERT_TRUE(clock->runUntil([&] { return screen.offset > 100; }, 120, 0.05));
    finishing = false;
    ASSERT_TRUE(clock->runUntil([&] { return ended; }, 120, 0.05));
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(screen.wheels.empty()) << "a cancelled capture does not go on to the wheel";
    EXPECT_EQ(statuses.back().words, "Saving");
}

TEST_F(SidePanelRoad, ARoadDroppedMidWayRunsNothingMore) {
    auto road = std::make_unique<SidePanelCapture>(host());
    bool ended = false;
    road->run({{0, FakeScreen::paneWidth, false}}, Rect{0, 20, 600, 280}, 1400, [&] { ended = true; });
    clock->advance(2);
    road.reset();
    const int reads = frameReads;
    clock->advance(60);
    EXPECT_FALSE(ended);
    EXPECT_EQ(frameReads, reads);
}

// ---- a browser's pane by keys

TEST(PanelKeysSteps, EachOperationFocusesPressesAndWaitsInItsOrder) {
    FakeScreen s;
    FakeBrowser b{s};
    auto keys = keysFor(b);
    EXPECT_FALSE(keys->frame()) << "a pane moved by keys has no frame of its own";
    struct Op {
        const char* name;
        std::function<Beats()> beats;
        std::vector<std::string> events;
        std::vector<double> waits;
    };
    const std::vector<std::string> downs4(4, "Down"), downs8(8, "Down");
    const std::vector<Op> ops{
        {"rewind", [&] { return keys->rewind(); }, {"focus link", "Home"}, {0.1, 0.5}},
        {"nudge", [&] { return keys->nudge(); }, downs4, std::vector<double>(4, 0.15)},
        {"advance", [&] { return keys->advance(); }, downs8, std::vector<double>(8, 0.15)},
        {"restore", [&] { return keys->restore(); }, {"focus link", "Home", "focus page"}, {0.1, 0.5, 0}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        b.events.clear();
        std::vector<double> waits;
        for (auto& beat : op.beats()) {
            perform(beat);
            waits.push_back(beat.wait);
        }
        EXPECT_EQ(b.events, op.events);
        EXPECT_EQ(waits, op.waits);
    }
    b.events.clear();
    for (auto& beat : keys->focusPage()) perform(beat);
    for (auto& beat : keys->focusPanel()) perform(beat);
    EXPECT_EQ(b.events, (std::vector<std::string>{"focus page", "focus link"}));
}

TEST_F(SidePanelRoad, ABrowsersPaneIsCapturedWholeByKeysAndLeftAtItsTopWithThePageFocused) {
    screen.offset = 120; // the user left the pane a little way down
    keys = keysFor(browser);
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    ASSERT_EQ(stored.size(), 1u);
    // The columns that moved when the keys nudged the pane.
    EXPECT_EQ(stored[0].lower, 0);
    EXPECT_EQ(stored[0].upper, FakeScreen::paneWidth);
    expectWholePane(stored[0]);
    EXPECT_TRUE(screen.wheels.empty()) << "the keys moved it; no wheel was needed";
    EXPECT_EQ(screen.offset, 0);
    ASSERT_GE(browser.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(browser.events.end() - 3, browser.events.end()),
              (std::vector<std::string>{"focus link", "Home", "focus page"}));
    EXPECT_EQ(statuses.back().words, "Saving");
}

// The browser takes its time over every focus change: the road never waits for one, and no key
// goes before the focus it follows has been given, so the pane is still captured whole.
TEST_F(SidePanelRoad, ABrowsersPaneFocusIsGivenWithoutWaitingAndTheKeysFollowIt) {
    browser.holdFocus = true;
    keys = keysFor(browser);
    std::vector<std::function<void()>> posted; // the owner's queue
    SidePanelHost h = host();
    h.post = [&posted](std::function<void()> f) { posted.push_back(std::move(f)); };
    SidePanelCapture road(std::move(h));
    const auto drain = [&] {
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    };
    bool ended = false;
    road.run({{0, FakeScreen::paneWidth, false}}, Rect{0, FakeScreen::header, FakeScreen::W, FakeScreen::H - FakeScreen::header}, 1400,
             [&] { ended = true; });
    // The page's way to its top answers through the owner's queue too.
    ASSERT_TRUE(clock->runUntil([&] {
        drain();
        return !browser.heldFocus.empty();
    }, 30, 0.05)) << "the link's focus was not asked";
    // Two seconds of the road's clock with the focus unanswered: no key goes to the wrong element.
    clock->advance(2);
    drain();
    EXPECT_EQ(std::count(browser.events.begin(), browser.events.end(), "Home"), 0) << "a key went before the focus was given";
    EXPECT_EQ(std::count(browser.events.begin(), browser.events.end(), "Down"), 0);
    ASSERT_TRUE(clock->runUntil([&] {
        browser.answerFocus();
        drain();
        return ended;
    }, 600, 0.05)) << "the road did not end";
    EXPECT_EQ(browser.waitedFocus, 0) << "the road waited for a focus change";
    // Every key press follows the focus of the link it is for.
    const auto firstKey = std::find_if(browser.events.begin(), browser.events.end(), [](const auto& e) { return e == "Home" || e == "Down"; });
    ASSERT_NE(firstKey, browser.events.end());
    EXPECT_NE(std::find(browser.events.begin(), firstKey, std::string("focus link")), firstKey);
    ASSERT_EQ(stored.size(), 1u);
    expectWholePane(stored[0]);
    EXPECT_EQ(screen.offset, 0);
    EXPECT_EQ(browser.events.back(), "focus page");
}

// The link refuses the focus: the keys go to the page, the pane does not move, and the wheel
// takes it instead.
TEST_F(SidePanelRoad, ABrowsersPaneTheKeysCannotMoveGoesToTheWheel) {
    browser.linkTakesFocus = false;
    keys = keysFor(browser);
    SidePanelCapture road(host());
    ASSERT_TRUE(runRoad(road));
    EXPECT_EQ(std::count(browser.events.begin(), browser.events.end(), "Down"), 4) << "only the nudge";
    ASSERT_EQ(stored.size(), 1u);
    expectWholePane(stored[0]);
    EXPECT_FALSE(screen.wheels.empty());
}

// The movers are looked for off the owner's thread: a road dropped before they arrive does
// nothing with them.
TEST_F(SidePanelRoad, MoversArrivingAfterTheRoadWasDroppedAreIgnored) {
    keys = keysFor(browser);
    auto road = std::make_unique<SidePanelCapture>(host());
    road->run({{0, FakeScreen::paneWidth, false}}, Rect{0, 20, 600, 280}, 1400, [] {});
    clock->advance(0.72); // the road asked for the movers; they come 0.05 s later
    road.reset();
    clock->advance(30);
    EXPECT_TRUE(browser.events.empty());
    EXPECT_TRUE(stored.empty());
}
