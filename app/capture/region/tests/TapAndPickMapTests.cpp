// The Space tap's state machine over a hand-fed event source, and the pick map's survey limits,
// quick answers and counters over a fake accessibility reader.
#include "quillora/capture/region/KeyTapChain.h"
#include "quillora/capture/region/PickMap.h"
#include "quillora/capture/region/SpaceKeyTap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace quillora::capture::region;

namespace {

// Stands in for the system's event source. It records installed taps and lets a test set the state
// of Space by hand, independently of the events it sends.
struct FakeSource : KeyTapSource {
    std::vector<std::intptr_t> installed;
    int reenabled = 0;
    bool spaceDown = false;
    bool install(std::intptr_t info) override {
        installed.push_back(info);
        return true;
    }
    void remove(std::intptr_t info) override { std::erase(installed, info); }
    void reenable(std::intptr_t) override { ++reenabled; }
    bool isSpaceDown() override { return spaceDown; }

    // Delivers one event as the input thread would; true when it was swallowed.
    bool send(TapEvent::Type type, int key, bool repeat = false, unsigned buttons = 0) {
        TapEvent e{type, key, repeat, 0, buttons};
        // With no tap installed nothing can swallow the event, so it counts as passed. Otherwise
        // the newest tap gets it, and a null result means swallowed.
        if (installed.empty()) return false;
        return EventTapContext::tapCallback(type, &e, installed.back()) == nullptr;
    }
};

// The callbacks keep a pointer to this fixture, so it must not be copied or moved. The source and
// counters are declared before the tap because its initialiser uses the source, and they are
// destroyed after it.
struct TapFixture {
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    int presses = 0, releases = 0;
    bool wanted = true;
    // Timers are only collected with their delay. A test runs one by calling its function, so
    // nothing here waits for real time.
    std::vector<std::pair<double, std::function<void()>>> timers;
    std::shared_ptr<SpaceKeyTap> tap = SpaceKeyTap::make(
        [this](std::uint64_t, unsigned buttons) { return wanted && buttons == 0; }, [this] { ++presses; }, [this] { ++releases; },
        source, nullptr, [this](double s, std::function<void()> f) { timers.emplace_back(s, std::move(f)); });
};

constexpr auto down = TapEvent::Type::keyDown;
constexpr auto up = TapEvent::Type::keyUp;
constexpr int space = 49, escape = 53, letter = 0;

} // namespace

TEST(SpaceKeyTap, HoldingSpaceGivesOnePressAndSwallowsRepeats) {
    TapFixture f;
    f.tap->start();
    EXPECT_TRUE(f.source->send(down, space));
    // Repeats are swallowed like the first press but do not count as new ones. If they passed, the
    // application would receive a stream of Space repeats while the key is held.
    EXPECT_TRUE(f.source->send(down, space, true));
    EXPECT_TRUE(f.source->send(down, space, true));
    EXPECT_EQ(f.presses, 1);
    EXPECT_TRUE(f.source->send(up, space));
    EXPECT_EQ(f.releases, 1);
    EXPECT_FALSE(f.source->send(down, letter));
}

TEST(SpaceKeyTap, WantedPressKeepsItsReleaseEvenWhenNoLongerWanted) {
    TapFixture f;
    f.tap->start();
    EXPECT_TRUE(f.source->send(down, space));
    f.wanted = false;
    // The choice is made at the press and kept until the release. Asking the predicate again here
    // would let through a key up whose key down the application never saw.
    EXPECT_TRUE(f.source->send(up, space));
}

TEST(SpaceKeyTap, UnwantedPressPassesButItsReleaseIsReported) {
    TapFixture f;
    f.tap->start();
    EXPECT_FALSE(f.source->send(down, space, false, 1)); // left button down: the drag keeps Space
    EXPECT_EQ(f.presses, 0);
    EXPECT_FALSE(f.source->send(up, space, false, 1));
    // The release passes to the application, as the press did, but the callback still runs. Its
    // owner must therefore accept a release without a press before it.
    EXPECT_EQ(f.releases, 1);
}

TEST(SpaceKeyTap, DrainSwallowsTheRestOfAHeldSpace) {
    TapFixture f;
    f.tap->start();
    f.source->send(down, space);
    f.source->spaceDown = true;
    // Draining with Space held keeps the tap installed, so the remaining repeats and the release
    // do not reach the application. The fake goes on reporting Space as down, so it is the key up
    // event that ends the drain and removes the tap.
    f.tap->drain();
    EXPECT_TRUE(f.tap->isDraining());
    EXPECT_TRUE(f.source->send(down, space, true));
    EXPECT_TRUE(f.source->send(up, space));
    EXPECT_FALSE(f.tap->isDraining());
    EXPECT_FALSE(f.tap->isRunning());
    EXPECT_TRUE(f.source->installed.empty());
}

TEST(SpaceKeyTap, AnotherKeyEndsTheDrainAndPasses) {
    TapFixture f;
    f.tap->start();
    f.source->spaceDown = true;
    f.tap->drain();
    // Read now, because the end of the drain takes the tap out of the source's list. The later
    // events are then handed straight to the callback, as events already on their way would be.
    const auto info = f.source->installed.back();
    TapEvent escapeUp{up, escape};
    EXPECT_EQ(EventTapContext::tapCallback(up, &escapeUp, info), &escapeUp);
    EXPECT_FALSE(f.tap->isRunning());
    // A Space release after that reaches the application.
    TapEvent spaceUp{up, space};
    EXPECT_EQ(EventTapContext::tapCallback(up, &spaceUp, info), &spaceUp);
}

TEST(SpaceKeyTap, DrainWithSpaceUpStopsAtOnceAndStuckSpaceEndsAfterThreeSeconds) {
    TapFixture f;
    f.tap->start();
    f.tap->drain();
    // Space is up in the fake, so there is nothing to swallow and drain stops the tap without
    // setting a timer.
    EXPECT_FALSE(f.tap->isRunning());
    EXPECT_TRUE(f.timers.empty());

    TapFixture g;
    g.tap->start();
    g.source->spaceDown = true;
    g.tap->drain();
    ASSERT_EQ(g.timers.size(), 1u);
    EXPECT_DOUBLE_EQ(g.timers[0].first, 3.0);
    // Fires the timeout by hand while the fake still reports Space as down. Without this limit a
    // release that never arrives would keep the tap installed.
    g.timers[0].second();
    EXPECT_FALSE(g.tap->isDraining());
    EXPECT_FALSE(g.tap->isRunning());
}

TEST(SpaceKeyTap, DisabledNoticeReenables) {
    TapFixture f;
    f.tap->start();
    TapEvent notice{TapEvent::Type::tapDisabledByTimeout};
    // The notice is no key event, so it comes back unchanged, and its only effect is to have the
    // source switch the tap on again.
    EXPECT_EQ(EventTapContext::tapCallback(notice.type, &notice, f.source->installed.back()), &notice);
    EXPECT_EQ(f.source->reenabled, 1);
}

TEST(SpaceKeyTap, StoppedTapPassesEverything) {
    TapFixture f;
    f.tap->start();
    const auto info = f.source->installed.back();
    f.tap->stop();
    // A second stop must do no harm. The old number then finds no handler, so the event passes and
    // no press is counted.
    f.tap->stop();
    TapEvent e{down, space};
    EXPECT_EQ(EventTapContext::tapCallback(down, &e, info), &e);
    EXPECT_EQ(f.presses, 0);
}

// ---- one chain for the flow's watching tap and the picker's grabbing tap

namespace {

// Joins a tap to a shared chain instead of a source of its own. Space is reported as up, so a
// drain over this source would end at once.
struct ChainSource : KeyTapSource {
    std::shared_ptr<KeyTapChain> chain;
    KeyTapChain::Mode mode;
    ChainSource(std::shared_ptr<KeyTapChain> c, KeyTapChain::Mode m) : chain(std::move(c)), mode(m) {}
    bool install(std::intptr_t info) override {
        chain->add(info, mode);
        return true;
    }
    void remove(std::intptr_t info) override { chain->remove(info); }
    void reenable(std::intptr_t) override {}
    bool isSpaceDown() override { return false; }
};

// Its tap's callbacks point back to this object, so it must stay where it was built. The registry
// tests have another type of this name. Both sit in unnamed namespaces, which keeps them apart
// when linked into one program.
struct Owner {
    int presses = 0, releases = 0;
    std::shared_ptr<SpaceKeyTap> tap;
    Owner(std::shared_ptr<KeyTapChain> chain, KeyTapChain::Mode mode, std::function<bool(unsigned)> wants) {
        tap = SpaceKeyTap::make([wants](std::uint64_t, unsigned buttons) { return wants(buttons); }, [this] { ++presses; },
                                [this] { ++releases; }, std::make_shared<ChainSource>(chain, mode), nullptr, nullptr);
    }
};

bool send(const KeyTapChain& chain, TapEvent::Type type, int key, unsigned buttons = 0) {
    const TapEvent e{type, key, false, 0, buttons};
    return chain.dispatch(type, e);
}

} // namespace

// The rule for the region capture: the flow's tap (watching, older) and the area picker's own
// tap (grabbing, newer) never both act on one Space event.
TEST(KeyTapChain, ThePickersTapTakesTheReleaseAndTheFlowsTapNeverSeesIt) {
    auto chain = std::make_shared<KeyTapChain>();
    // Wants Space only while bit 0 of the buttons is clear, so a press during a drag with that
    // button is left alone.
    Owner flow(chain, KeyTapChain::Mode::watch, [](unsigned b) { return (b & 1u) == 0; });
    flow.tap->start();
    EXPECT_FALSE(chain->anyGrabbing()) << "watching alone grabs nothing";
    EXPECT_TRUE(send(*chain, down, space));
    EXPECT_EQ(flow.presses, 1);
    Owner picker(chain, KeyTapChain::Mode::grab, [](unsigned) { return true; });
    picker.tap->start(); // the flow showed the picker
    EXPECT_TRUE(chain->anyGrabbing());
    // The picker never saw the press, which came before it joined the chain. As the newer tap it
    // is asked first and swallows the release, so the flow is left with a press and no release and
    // must not wait for one.
    EXPECT_TRUE(send(*chain, up, space));
    EXPECT_EQ(picker.releases, 1);
    EXPECT_EQ(flow.releases, 0);
}

TEST(KeyTapChain, AReleaseBeforeThePickersTapStartsReachesTheFlow) {
    auto chain = std::make_shared<KeyTapChain>();
    Owner flow(chain, KeyTapChain::Mode::watch, [](unsigned b) { return (b & 1u) == 0; });
    flow.tap->start();
    send(*chain, down, space);
    send(*chain, up, space); // a quick tap: released before the picker was shown
    EXPECT_EQ(flow.presses, 1);
    EXPECT_EQ(flow.releases, 1);
}

TEST(KeyTapChain, APassedEventGoesOnToOlderTaps) {
    auto chain = std::make_shared<KeyTapChain>();
    Owner flow(chain, KeyTapChain::Mode::watch, [](unsigned) { return true; });
    Owner scrolling(chain, KeyTapChain::Mode::grab, [](unsigned) { return false; });
    flow.tap->start();
    scrolling.tap->start();
    // The newer tap is asked first and does not want the press, so the older one gets it. The
    // result is true because one tap in the chain swallowed it.
    EXPECT_TRUE(send(*chain, down, space));
    EXPECT_EQ(scrolling.presses, 0);
    EXPECT_EQ(flow.presses, 1);
    EXPECT_FALSE(send(*chain, down, letter)) << "other keys pass every tap";
    scrolling.tap->stop();
    // The flow's tap is still in the chain here, but it only watches, so nothing grabs any more.
    EXPECT_FALSE(chain->anyGrabbing());
    flow.tap->stop();
    EXPECT_TRUE(chain->empty());
    EXPECT_FALSE(send(*chain, up, space));
}

// ---- pick map

namespace {
TargetWindow win(std::uint32_t id, std::int32_t pid, GRect frame) { return {id, pid, frame}; }

// Every window answers one pane: its left half.
struct Reader {
    // The map may call the reader from its survey threads, so the lists are guarded.
    std::mutex m;
    std::vector<std::pair<std::int32_t, GPoint>> calls;
    std::map<std::int32_t, GRect> frames;
    std::vector<AccessibilityNode> operator()(std::int32_t pid, GPoint p) {
        std::lock_guard g(m);
        calls.emplace_back(pid, p);
        // An unknown program gets an empty frame from the map lookup, so no point falls inside it
        // and the answer is empty.
        const GRect f = frames[pid];
        const GRect half{f.x, f.y, f.width / 2, f.height};
        if (!half.contains(p)) return {};
        return {AccessibilityNode{"AXList", half, true}};
    }
};

std::shared_ptr<PickMap> inlineMap(std::vector<TargetWindow> windows, std::shared_ptr<Reader> reader, std::int32_t own) {
    auto map = std::make_shared<PickMap>(windows, [reader](std::int32_t pid, GPoint p) { return (*reader)(pid, p); }, own);
    // Survey jobs run at once on the calling thread. A survey is thus complete when surveyPanes
    // returns, and the tests can read the reader's calls without its lock.
    map->async = [](std::function<void()> f) { f(); };
    return map;
}
} // namespace

TEST(PickMap, SurveysTheFirstEightWindowsPointerWindowFirst) {
    auto reader = std::make_shared<Reader>();
    std::vector<TargetWindow> windows;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const GRect f{double(i) * 1000, 0, 800, 600};
        windows.push_back(win(100 + i, int(10 + i), f));
        reader->frames[int(10 + i)] = f;
    }
    auto map = inlineMap(windows, reader, 1);
    // Window 5 spans 5000 to 5800 and belongs to program 15, so that program must be asked first.
    // The others follow in list order up to eight windows, 10 to 17, so 18 is the first left out.
    map->surveyPanes(GPoint{5400, 300}); // over window 5
    std::set<std::int32_t> surveyed;
    for (auto& [pid, p] : reader->calls) surveyed.insert(pid);
    EXPECT_EQ(surveyed.size(), 8u);
    EXPECT_FALSE(surveyed.count(18));
    EXPECT_EQ(reader->calls.front().first, 15);
    // Points inside a known pane are skipped: the left half is found once per window.
    std::lock_guard g(map->lock());
    const auto s = map->stopAndSnapshot();
    EXPECT_EQ(s.panes, 8);
}

TEST(PickMap, OwnWindowsAreNeverSurveyedAndAnsweredWhole) {
    auto reader = std::make_shared<Reader>();
    const GRect f{0, 0, 800, 600};
    reader->frames[1] = f;
    auto map = inlineMap({win(7, 1, f)}, reader, 1);
    map->surveyPanes(GPoint{10, 10});
    EXPECT_TRUE(reader->calls.empty());
    // The reader would answer a pane at this point, but the window belongs to the map's own
    // program. The whole window is given without asking, so the program never queries itself.
    EXPECT_EQ(map->ask({10, 10}, map->windows()[0]).choice.kind, ScrollTargetChoice::Kind::window);
    EXPECT_TRUE(reader->calls.empty());
}

TEST(PickMap, DuplicatesStoredOnceCountedTwiceAndSmallestPaneWins) {
    // No windows and no reader: only recording and lookup are used, and neither asks a program.
    auto map = std::make_shared<PickMap>(std::vector<TargetWindow>{}, nullptr, 1);
    CaptureTarget outer{{ScrollTargetChoice::Kind::pane, {0, 0, 500, 500}, 0, {}}, {}, {}, {}, 9};
    CaptureTarget inner{{ScrollTargetChoice::Kind::pane, {100, 100, 100, 100}, 0, {}}, {}, {}, {}, 9};
    std::lock_guard g(map->lock());
    map->recordPane(9, outer);
    map->recordPane(9, outer);
    map->recordPane(9, inner);
    // Both panes contain (150, 150), and the 100 by 100 one wins over the 500 by 500 one. (300,
    // 300) lies only in the larger one.
    EXPECT_EQ(map->knownPane(9, {150, 150})->choice.rect, inner.choice.rect);
    EXPECT_EQ(map->knownPane(9, {300, 300})->choice.rect, outer.choice.rect);
    EXPECT_FALSE(map->knownPane(9, {600, 600}));
    EXPECT_FALSE(map->knownPane(10, {1, 1}));
    const auto s = map->stopAndSnapshot();
    EXPECT_EQ(s.panes, 2);
    // Every recorded answer counts as asked, including the duplicate, while panes counts distinct
    // ones. The four lookups above give two hits and two misses.
    EXPECT_EQ(s.asked, 3);
    EXPECT_EQ(s.hits, 2);
    EXPECT_EQ(s.misses, 2);
}

TEST(PickMap, ButtonDownPreventsTheSurveyAndStoppingEndsIt) {
    auto reader = std::make_shared<Reader>();
    const GRect f{0, 0, 800, 600};
    reader->frames[5] = f;
    auto map = inlineMap({win(7, 5, f)}, reader, 1);
    std::vector<std::function<void()>> later;
    map->schedule = [&](double s, std::function<void()> w) {
        // The survey is put off by 0.2 s. The job is kept here and run by hand below.
        EXPECT_DOUBLE_EQ(s, 0.2);
        later.push_back(std::move(w));
    };
    // The first callback reports a button as held down, so the delayed job ends without asking any
    // program.
    map->prepare([] { return true; }, [] { return GPoint{1, 1}; });
    later.at(0)();
    EXPECT_TRUE(reader->calls.empty());

    // Writing the summary also stops the map. The direct request that follows would otherwise read
    // the window, whose program has a frame to answer with.
    map->logSummary();
    map->surveyWindow(map->windows()[0]);
    EXPECT_TRUE(reader->calls.empty());
}

// The survey's threads belong to the owner the map was given: while one reads a program, the
// owner counts it, and the owner's stop waits for it to end rather than leaving it behind.
TEST(PickMap, TheSurveyRunsOnItsOwnersThreadsWhichJoinIt) {
    auto threads = std::make_shared<quillora::platform::OwnedThreads>();
    const GRect f{0, 0, 800, 600};
    std::mutex m;
    std::condition_variable changed;
    int calls = 0;
    bool release = false;
    auto map = std::make_shared<PickMap>(
        std::vector<TargetWindow>{win(7, 5, f)},
        [&](std::int32_t, GPoint) {
            std::unique_lock lock(m);
            ++calls;
            changed.notify_all();
            // Waiting gives up the lock, so the test can take it to look at calls and set release.
            // The flag stays set, so later questions of the same survey return at once.
            changed.wait(lock, [&] { return release; });
            return std::vector<AccessibilityNode>{};
        },
        1, threads);
    map->surveyPanes(GPoint{10, 10});
    {
        std::unique_lock lock(m);
        // The reader has to be inside its call before anything is checked. Otherwise the thread
        // might not have started and the running count would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; }));
    }
    EXPECT_EQ(threads->running(), 1u);
    map.reset(); // the survey keeps what it needs; its owner is what ends it
    // Joining blocks, so it needs a thread of its own. The async policy forces one: a deferred
    // task would not start until asked for its result, and the wait below would not report a
    // timeout.
    auto joined = std::async(std::launch::async, [&] { threads->stopAndJoin(); });
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the join did not wait for the survey";
    {
        std::lock_guard lock(m);
        release = true;
    }
    changed.notify_all();
    // The long limit only bounds a failure. Once released, the survey ends, the join returns, and
    // the owner counts no running threads.
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(threads->running(), 0u);
}
