// Table tests of the region capture's pure parts: watchdog and ticket, tap registry, selection
// drag, scroll target choice, corner radii and window geometry.
#include "quillora/capture/CaptureError.h"
#include "quillora/capture/region/EventTapContext.h"
#include "quillora/capture/region/RegionCaptureState.h"
#include "quillora/capture/region/ScrollTarget.h"
#include "quillora/capture/region/SelectionDrag.h"
#include "quillora/capture/region/WindowGeometry.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quillora::capture::region;
using Phase = CaptureWatch::Phase;
using Verdict = CaptureWatch::Verdict;

// ---- watchdog

TEST(CaptureWatch, SavingTenSecondsThenCopiedIsDoneFourSecondsLater) {
    // The watch starts at time 0 and is fed a sample every half second. Steps of 0.5 are exact in
    // binary, so the loop bounds hit the limits without rounding drift.
    CaptureWatch w{0};
    for (double t = 0; t <= 10; t += 0.5) ASSERT_EQ(w.observe(Phase::saving, t), Verdict::keepGoing) << t;
    for (double t = 10.5; t < 14.5; t += 0.5) ASSERT_EQ(w.observe(Phase::copied, t), Verdict::keepGoing) << t;
    // The four seconds count from the first copied sample, not from the start of saving: 10.5 + 4
    // = 14.5. At 14.0 the verdict is still keepGoing, because only 3.5 s have passed.
    EXPECT_EQ(w.observe(Phase::copied, 14.5), Verdict::done);
}

TEST(CaptureWatch, SavingWithoutProgressIsStuckAtTwentySixAndAHalfSeconds) {
    CaptureWatch w{0};
    double stuckAt = -1;
    for (double t = 0; t <= 30; t += 0.5)
        if (w.observe(Phase::saving, t) == Verdict::stuck) {
            stuckAt = t;
            break;
        }
    // Two limits add up here. Saving counts as a sign of life for less than 25 s, so the sample at
    // 24.5 is the last to move lastShown. Two seconds of silence after that, 24.5 + 2, give stuck
    // at 26.5.
    EXPECT_DOUBLE_EQ(stuckAt, 26.5);
    EXPECT_DOUBLE_EQ(w.lastShown, 24.5);
}

TEST(CaptureWatch, IdleClearsTheSavingAllowance) {
    CaptureWatch w{0};
    for (double t = 0; t <= 20; t += 0.5) w.observe(Phase::saving, t);
    // The last saving sample was at 20, so this idle one comes after only 0.5 s of silence and is
    // not stuck. Its effect is to clear savingSince. Without that the allowance would still run
    // from 0 and the loop below would be stuck by 26.5.
    EXPECT_EQ(w.observe(Phase::idle, 20.5), Verdict::keepGoing);
    EXPECT_FALSE(w.savingSince);
    // A new stretch of saving starts its 25 s again: still alive 24 s later.
    for (double t = 21; t <= 45; t += 0.5) ASSERT_EQ(w.observe(Phase::saving, t), Verdict::keepGoing) << t;
}

TEST(CaptureWatch, IdleVerdictsAroundTwoSeconds) {
    struct Row {
        // Seconds since the watch was made. The two second limit is inclusive: 1.99 still keeps
        // going and 2.0 is stuck.
        double since;
        Verdict verdict;
    } rows[] = {{1.5, Verdict::keepGoing}, {1.99, Verdict::keepGoing}, {2.0, Verdict::stuck}, {5, Verdict::stuck}};
    for (auto r : rows) {
        // A start time other than zero shows that silence is measured from the constructor's time,
        // not from the clock's origin.
        CaptureWatch w{100};
        EXPECT_EQ(w.observe(Phase::idle, 100 + r.since), r.verdict) << r.since;
    }
}

TEST(CaptureWatch, SignsOfLifeResetTheClock) {
    for (Phase p : {Phase::toolRunning, Phase::pickerShown, Phase::copyAsked}) {
        CaptureWatch w{0};
        // Set by hand so that the test can see it cleared: these three phases end a stretch of
        // saving as well as moving lastShown.
        w.savingSince = 1;
        // At 50 the watch has been silent far longer than two seconds, yet the verdict is
        // keepGoing. The clock must therefore be moved before the silence is judged.
        EXPECT_EQ(w.observe(p, 50), Verdict::keepGoing);
        EXPECT_EQ(w.lastShown, 50);
        EXPECT_FALSE(w.savingSince);
        // The silence now runs from 50: 51.9 is 1.9 s later and passes, 52 is exactly 2 s later
        // and is stuck.
        EXPECT_EQ(w.observe(Phase::idle, 51.9), Verdict::keepGoing);
        EXPECT_EQ(w.observe(Phase::idle, 52), Verdict::stuck);
    }
}

TEST(RegionCaptureEnd, WordsForTheLog) {
    EXPECT_EQ(toString(RegionCaptureEnd::saved), "saved");
    EXPECT_EQ(toString(RegionCaptureEnd::cancelled), "cancelled");
    EXPECT_EQ(toString(RegionCaptureEnd::failed), "failed");
    EXPECT_EQ(toString(RegionCaptureEnd::lost), "lost");
    EXPECT_EQ(toString(RegionCaptureEnd::replaced), "replaced");
}

// ---- ticket

namespace {
// Runs the job at once on the calling thread, so copy has finished, or thrown, by the time the
// test looks at the ticket.
auto inline_ = [](const std::function<void()>& f) { f(); };
}

TEST(CaptureTicket, ClosedTicketWritesNothing) {
    CaptureTicket ticket;
    ticket.open = false;
    bool wrote = false;
    bool sawAsked = false;
    // The custom runner looks at the ticket just before it runs the job. A closed ticket still
    // reaches the runner with copyAsked set. The write itself is skipped, Closed comes out of
    // copy, and copyAsked is false again afterwards.
    EXPECT_THROW(ticket.copy([&] { return wrote = true; }, [] { return 7L; },
                             [&](const std::function<void()>& f) {
                                 sawAsked = ticket.copyAsked();
                                 f();
                             }),
                 CaptureTicket::Closed);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(sawAsked);
    EXPECT_FALSE(ticket.copyAsked());
    EXPECT_FALSE(ticket.copied);
}

TEST(CaptureTicket, RefusedWriteThrowsClipboardFailed) {
    CaptureTicket ticket;
    try {
        ticket.copy([] { return false; }, [] { return 7L; }, inline_);
        // Reached only when copy returns normally, so a refused write that raises nothing fails
        // the test instead of slipping past the catch.
        FAIL();
    } catch (const quillora::capture::CaptureError& e) {
        EXPECT_EQ(e.code, quillora::capture::CaptureError::Code::clipboardFailed);
    }
    EXPECT_FALSE(ticket.copied);
    EXPECT_FALSE(ticket.copiedChange);
    // The asked mark has to be dropped on the failure path too. If it stayed set, the ticket would
    // go on reporting a copy under way after the error.
    EXPECT_FALSE(ticket.copyAsked());
}

TEST(CaptureTicket, SuccessfulWriteStoresTheChangeCount) {
    CaptureTicket ticket;
    ticket.copy([] { return true; }, [] { return 42L; }, inline_);
    EXPECT_TRUE(ticket.copied);
    // The number comes from the second callback, and it is kept only after a write that returned
    // true. The refused write above leaves copiedChange empty although its callback could have
    // given 7.
    EXPECT_EQ(ticket.copiedChange, 42L);
    EXPECT_FALSE(ticket.copyAsked());
}

// ---- tap registry

namespace {
struct Owner {
    int calls = 0;
    bool answer = true;
};
// Shared by the registry tests, which compare addresses: a passed event comes back as this very
// pointer, a swallowed one as nullptr.
TapEvent space{TapEvent::Type::keyDown, 49};
} // namespace

TEST(EventTapContext, RegisteredHandlerDecides) {
    auto owner = std::make_shared<Owner>();
    auto ctx = EventTapContext::make<Owner>(owner, [](Owner& o, EventTapContext&, TapEvent::Type, const TapEvent&) {
        ++o.calls;
        return o.answer;
    });
    // The callback is given only a number, userInfo, and finds the context through it. A handler
    // that answers true swallows the event, one that answers false lets it through, and the count
    // of 2 shows that it was asked both times.
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, ctx->userInfo()), nullptr);
    owner->answer = false;
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, ctx->userInfo()), &space);
    EXPECT_EQ(owner->calls, 2);
}

TEST(EventTapContext, LateCallbacksPassTheEvent) {
    auto owner = std::make_shared<Owner>();
    // Answers true, so if it ran in any of the cases below the event would be swallowed and the
    // pointer check would fail.
    auto handler = [](Owner& o, EventTapContext&, TapEvent::Type, const TapEvent&) {
        ++o.calls;
        return true;
    };
    auto unregistered = EventTapContext::make<Owner>(owner, handler);
    unregistered->unregister();
    unregistered->unregister(); // twice does nothing more
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, unregistered->userInfo()), &space);

    auto orphanOwner = std::make_shared<Owner>();
    auto orphan = EventTapContext::make<Owner>(orphanOwner, handler);
    // Drops the only owner reference held by the test while the context stays registered. The
    // event still passes, so the context does not keep its owner alive and does not call the
    // handler once the owner has gone.
    orphanOwner.reset();
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, orphan->userInfo()), &space);

    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, 0), &space);
    // Keeps the number after the last reference to its context has gone at the end of the block.
    // The callback must treat it as a key to look up. Used as an address it would point to freed
    // memory.
    std::intptr_t released;
    {
        auto gone = EventTapContext::make<Owner>(owner, handler);
        released = gone->userInfo();
    }
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, released), &space);
    EXPECT_EQ(owner->calls, 0);
}

TEST(EventTapContext, NumbersAreNeverReused) {
    auto owner = std::make_shared<Owner>();
    auto h = [](Owner&, EventTapContext&, TapEvent::Type, const TapEvent&) { return false; };
    auto a = EventTapContext::make<Owner>(owner, h);
    auto b = EventTapContext::make<Owner>(owner, h);
    // Numbers come from one counter shared by the whole process, so the test compares neighbours
    // rather than fixed values. It relies on no other thread making contexts meanwhile.
    EXPECT_EQ(b->number(), a->number() + 1);
    a->unregister();
    auto c = EventTapContext::make<Owner>(owner, h);
    // Number a is free by now, but c still takes the one after b. A late callback carrying a's
    // number therefore cannot reach a newer context.
    EXPECT_EQ(c->number(), b->number() + 1);
}

TEST(EventTapContext, HandlerMayUnregisterItselfDuringTheCall) {
    auto owner = std::make_shared<Owner>();
    auto ctx = EventTapContext::make<Owner>(owner, [](Owner&, EventTapContext& self, TapEvent::Type, const TapEvent&) {
        // Removes the context while its own handler is running. The handler must stay alive until
        // it returns, and the registry must allow this call from inside the callback. The answer
        // of this call still counts, so the first event is swallowed and the second passes.
        self.unregister();
        return true;
    });
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, ctx->userInfo()), nullptr);
    EXPECT_EQ(EventTapContext::tapCallback(TapEvent::Type::keyDown, &space, ctx->userInfo()), &space);
}

TEST(EventTapContext, CreationFailsWhenNumbersRunOut) {
    auto owner = std::make_shared<Owner>();
    auto h = [](Owner&, EventTapContext&, TapEvent::Type, const TapEvent&) { return false; };
    auto before = EventTapContext::make<Owner>(owner, h);
    // Puts the counter at its largest value, where another step would overflow. make then returns
    // null instead of wrapping round to numbers already given out.
    EventTapContext::setCounterForTesting(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(EventTapContext::make<Owner>(owner, h), nullptr);
    // The counter outlives this test, so it is put back, well above the newest number given out
    // before the change. Later tests can create contexts again without meeting a used number.
    EventTapContext::setCounterForTesting(before->number() + 1000);
}

// ---- selection drag

TEST(SelectionDrag, Examples) {
    SelectionDrag a({100, 100}, false);
    a.move({160, 130});
    // The press point is a corner here, so the size is the pointer's distance from it: 60 by 30.
    EXPECT_EQ(a.rect(), (GRect{100, 100, 60, 30}));

    SelectionDrag c({100, 100}, true);
    c.move({160, 130});
    // The press point is the centre here, so the same distances count on both sides: 100 - 60 = 40
    // and 100 - 30 = 70 for the origin, twice 60 by twice 30 for the size.
    EXPECT_EQ(c.rect(), (GRect{40, 70, 120, 60}));

    // Locking remembers the pointer at (160, 130), and the side to hold is chosen by where it goes
    // next. At (163, 131) it has moved only 3 and 1, so nothing is held and the rectangle stays as
    // it was. At (170, 132) it has moved 10 sideways, so the height stays 30 and the width follows
    // to 70.
    a.setLocked(true);
    a.move({163, 131});
    EXPECT_FALSE(a.held);
    EXPECT_EQ(a.rect(), (GRect{100, 100, 60, 30}));
    a.move({170, 132});
    EXPECT_EQ(a.held, SelectionDrag::Held::height);
    EXPECT_EQ(a.rect(), (GRect{100, 100, 70, 30}));

    SelectionDrag v({100, 100}, false);
    v.move({160, 130});
    v.setLocked(true);
    v.move({161, 140});
    EXPECT_EQ(v.held, SelectionDrag::Held::width);
    EXPECT_EQ(v.rect(), (GRect{100, 100, 60, 40}));
}

TEST(SelectionDrag, LockDecisionTies) {
    struct Row {
        GPoint to;
        // Each point is measured from the lock at (160, 130). A move of 4 on one axis is enough to
        // decide, and an equal move of 4 and 4 holds the width. 3 on both axes decides nothing, so
        // the axes are judged apart and not by the straight distance, which would be about 4.2.
        std::optional<SelectionDrag::Held> held;
    } rows[] = {{{160, 134}, SelectionDrag::Held::width}, {{164, 134}, SelectionDrag::Held::width},
                {{164, 130}, SelectionDrag::Held::height}, {{163, 133}, std::nullopt}};
    for (auto r : rows) {
        SelectionDrag d({100, 100}, false);
        d.move({160, 130});
        d.setLocked(true);
        d.move(r.to);
        EXPECT_EQ(d.held, r.held) << r.to.x << "," << r.to.y;
    }
}

TEST(SelectionDrag, MovingKeepsTheSize) {
    SelectionDrag d({100, 100}, true);
    d.move({160, 130});
    d.setLocked(true);
    const GRect before = d.rect();
    d.moving = true;
    // The pointer goes by (10, -5), and anchor, centre and lock point all shift by the same
    // amount. If lockedAt stayed behind, this move would look like a resize of 10 sideways and
    // would pick a side to hold.
    d.move({170, 125});
    EXPECT_EQ(d.anchor, (GPoint{110, 95}));
    EXPECT_EQ(d.centre, (GPoint{110, 95}));
    EXPECT_EQ(d.lockedAt, (GPoint{170, 125}));
    EXPECT_EQ(d.rect().width, before.width);
    EXPECT_EQ(d.rect().height, before.height);
}

TEST(SelectionDrag, LeavingCentreModeKeepsTheRectangle) {
    SelectionDrag d({100, 100}, true);
    d.move({160, 130});
    const GRect before = d.rect();
    d.setFromCentre(false);
    // The anchor jumps from the press point to the corner opposite the pointer, (40, 70), so a
    // corner drag to (160, 130) gives the same 120 by 60. Keeping (100, 100) would shrink it to 60
    // by 30 under the user's hand.
    EXPECT_EQ(d.anchor, (GPoint{40, 70}));
    EXPECT_EQ(d.rect(), before);
    d.setFromCentre(true);
    EXPECT_EQ(d.rect(), before);
}

// ---- scroll target choice

namespace {
// Nodes are listed from the innermost element at the pointer outward, so a lower index is nearer
// to the pointer. The last argument marks a node that has a scroll bar.
AccessibilityNode node(std::string role, GRect f, bool bar = false) { return {std::move(role), f, bar}; }
const GRect window{0, 0, 1400, 1000};
} // namespace

TEST(ScrollTargetChooser, Table) {
    using K = ScrollTargetChoice::Kind;
    struct Row {
        const char* name;
        std::vector<AccessibilityNode> nodes;
        // The last two values of a choice are indices into nodes, first the scrolling element,
        // then the web area. In the browser row they are 3 and 2. Empty braces mean that none was
        // chosen.
        ScrollTargetChoice expected;
    } rows[] = {
        {"browser page",
         {node("AXStaticText", {10, 10, 50, 20}), node("AXGroup", {0, 0, 300, 300}), node("AXWebArea", {100, 100, 1200, 800}),
          node("AXScrollArea", {100, 100, 1200, 800}, true), node("AXWindow", window)},
         {K::page, {100, 100, 1200, 800}, 3, 2}},
        {"sidebar list",
         {node("AXRow", {0, 100, 300, 20}), node("AXList", {0, 100, 300, 700}, true), node("AXWindow", window)},
         {K::pane, {0, 100, 300, 700}, 1, {}}},
        {"narrow list looks outward",
         {node("AXList", {0, 100, 230, 700}, true), node("AXScrollArea", {0, 0, 1400, 900}, true), node("AXWindow", window)},
         {K::pane, {0, 0, 1400, 900}, 1, {}}},
        {"narrow list alone", {node("AXList", {0, 100, 230, 700}, true), node("AXWindow", window)}, {K::window, window, {}, {}}},
        {"exactly 240 by 160", {node("AXList", {10, 10, 240, 160}, true)}, {K::pane, {10, 10, 240, 160}, 0, {}}},
        {"clipped by the window", {node("AXList", {1200, 900, 400, 400}, true)}, {K::window, window, {}, {}}},
        {"web area 30 shorter", {node("AXWebArea", {0, 0, 1400, 970})}, {K::page, {0, 0, 1400, 970}, {}, 0}},
        {"web area 20 shorter", {node("AXWebArea", {0, 0, 1400, 980})}, {K::window, window, {}, {}}},
        {"first web area only",
         {node("AXWebArea", {0, 0, 100, 100}), node("AXWebArea", {0, 0, 1400, 500})},
         {K::window, window, {}, {}}},
        {"scroll area at the pointer", {node("AXScrollArea", {0, 0, 800, 600}, true), node("AXWebArea", window)},
         {K::pane, {0, 0, 800, 600}, 0, {}}},
        {"no nodes", {}, {K::window, window, {}, {}}},
    };
    // A pane needs at least 240 by 160 inside the window. The clipped list is 400 by 400, but only
    // 200 by 100 of it lies within 1400 by 1000, so the whole window is taken. A web area 20
    // shorter than the window counts as the window itself, while one 30 shorter is a page.
    for (const auto& r : rows) EXPECT_EQ(ScrollTargetChooser::choose(r.nodes, window), r.expected) << r.name;
}

TEST(ScrollTargetChooser, WindowChoiceKeepsIndices) {
    std::vector<AccessibilityNode> nodes{node("AXList", {0, 100, 300, 700}, true), node("AXWindow", window)};
    // The same list is chosen as a pane in the sidebar row above. Here the kind and rectangle are
    // the window's, but index 0 still tells which element scrolls.
    EXPECT_EQ(ScrollTargetChooser::windowChoice(nodes, window), (ScrollTargetChoice{ScrollTargetChoice::Kind::window, window, 0, {}}));
}

TEST(CaptureTarget, Labels) {
    CaptureTarget t{{ScrollTargetChoice::Kind::pane, {}, {}, {}}, {}, {}, 3, 1};
    EXPECT_EQ(t.label(), "This scrolling area  \u00B7  about 3 screens");
    t.screens = 1;
    // The screen count is left out at 1, since the suffix is for content longer than one screen.
    EXPECT_EQ(t.label(), "This scrolling area");
    t.choice.kind = ScrollTargetChoice::Kind::page;
    EXPECT_EQ(t.label(), "Whole page");
    EXPECT_EQ(CaptureTarget::ofWindow({5, 1, {0, 0, 10, 10}}).label(), "Whole window");
}

// ---- corner radii

namespace {
// An opaque w x h shape with circular corners of `r` pixels.
std::vector<std::uint8_t> roundedMask(int w, int h, double r) {
    std::vector<std::uint8_t> a(size_t(w * h), 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Inside a corner square the distance is taken from the arc's centre. Elsewhere the
            // centre is the pixel's own middle, which makes the difference zero on that axis, so
            // the straight edges stay opaque.
            const double cx = x < r ? r : (x >= w - r ? w - r : x + 0.5);
            const double cy = y < r ? r : (y >= h - r ? h - r : y + 0.5);
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy > r * r) a[size_t(y * w + x)] = 0;
        }
    return a;
}
} // namespace

TEST(WindowCorners, MeasuresRadius) {
    auto mask = roundedMask(200, 150, 20);
    auto r = WindowCorners::radius(mask, 200, 150, 2);
    // Along the diagonal, pixel 5 lies 14.5 x 1.414 = 20.5 from the arc's centre and is clear, and
    // pixel 6 lies 19.1 away and is opaque. The result is about 10.24 points rather than 10,
    // because the crossing is counted in whole pixels.
    ASSERT_TRUE(r);
    // 20 px radius crosses the diagonal after 6 steps: 6 / 0.2929 / 2 points.
    EXPECT_NEAR(*r, 6 / 0.2928932188134524 / 2, 1e-9);
    // Square corners are a valid answer of 0, which callers must keep apart from the empty result
    // of a refusal.
    EXPECT_EQ(WindowCorners::radius(std::vector<std::uint8_t>(100, 255), 10, 10, 1), 0.0);
}

TEST(WindowCorners, Refusals) {
    // An opaque 8 by 8 mask is too small to measure, though 10 by 10 is accepted above. A scale of
    // 0 is refused because the radius is divided by it.
    EXPECT_FALSE(WindowCorners::radius(std::vector<std::uint8_t>(64, 255), 8, 8, 1));
    EXPECT_FALSE(WindowCorners::radius(std::vector<std::uint8_t>(100, 255), 10, 10, 0));
    auto hole = std::vector<std::uint8_t>(100, 255);
    hole[5] = 0; // middle of the top edge
    EXPECT_FALSE(WindowCorners::radius(hole, 10, 10, 1));
    auto clear = std::vector<std::uint8_t>(100, 0);
    for (int i = 0; i < 10; ++i) clear[size_t(i * 10 + 5)] = clear[size_t(50 + i)] = 255; // a plus: no corner reaches opaque
    EXPECT_FALSE(WindowCorners::radius(clear, 10, 10, 1));
}

// ---- window capture geometry

TEST(WindowOutline, TouchingAndRounding) {
    const GRect win{100, 50, 800, 600};
    EXPECT_EQ(WindowOutline::of(win, win, 2), (WindowOutline{2, 2, 2, 2}));
    // An edge counts as touching when it is less than half a point away: 0.4 gives the left side
    // its outline, 0.5 does not. The width is one point in whole pixels, so 1.4 rounds to 1 and
    // 2.5 to 3.
    EXPECT_EQ(WindowOutline::of(win, {100.4, 60, 100, 100}, 2), (WindowOutline{2, 0, 0, 0}));
    EXPECT_EQ(WindowOutline::of(win, {100.5, 60, 100, 100}, 2), WindowOutline::zero());
    EXPECT_EQ(WindowOutline::of(win, win, 1.4).left, 1);
    EXPECT_EQ(WindowOutline::of(win, win, 2.5).left, 3);
    EXPECT_EQ(WindowOutline::of(win, win, 1).left, 1);
    // The outline is in pixels and the rectangle in points: 2 pixels at scale 2 take 1 point off
    // each side.
    EXPECT_EQ((WindowOutline{2, 2, 2, 2}.inset({0, 0, 100, 100}, 2)), (GRect{1, 1, 98, 98}));
}

TEST(WindowCaptureGeometry, Limits) {
    // 8192.5 x 2 = 16385 pixels is one over the side limit, and 8192 x 2 = 16384 just fits. The
    // area has its own limit: 6000 x 4000 is 24,000,000 pixels and passes, one more column does
    // not.
    EXPECT_THROW(WindowCaptureGeometry::make({0, 0, 8192.5, 100}, {0, 0, 10, 10}, 2), InvalidDimensions);
    auto g = WindowCaptureGeometry::make({0, 0, 8192, 100}, {0, 0, 10, 10}, 2);
    EXPECT_EQ(g.width, 16384);
    EXPECT_NO_THROW(WindowCaptureGeometry::make({0, 0, 6000, 4000}, {0, 0, 6000, 4000}, 1));
    EXPECT_THROW(WindowCaptureGeometry::make({0, 0, 6001, 4000}, {0, 0, 6001, 4000}, 1), InvalidDimensions);
    EXPECT_THROW(WindowCaptureGeometry::make({0, 0, 100, 100}, {50, 50, 60, 10}, 1), InvalidDimensions);
    // NaN fails every ordered comparison, so a range check that only looks for values too small or
    // too large would let it through.
    for (double s : {0.0, -1.0, 4.01, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(WindowCaptureGeometry::make({0, 0, 100, 100}, {0, 0, 10, 10}, s), InvalidDimensions) << s;
    EXPECT_NO_THROW(WindowCaptureGeometry::make({0, 0, 100, 100}, {0, 0, 10, 10}, 4));
}

TEST(WindowCaptureGeometry, PixelCropRoundsOutward) {
    auto g = WindowCaptureGeometry::make({100, 50, 400, 300}, {100.3, 50.6, 200.2, 100.1}, 2);
    // Relative to the window and doubled, the left edge 0.6 goes down to 0 and the top 1.2 to 1.
    // The bottom, 100.7 x 2 = 201.4, goes up to 202, which leaves 202 - 1 = 201 rows. No partly
    // covered pixel is lost.
    EXPECT_EQ(g.pixelCrop, (GRect{0, 1, 401, 201}));
    EXPECT_EQ(g.width, 800);
    EXPECT_EQ(g.height, 600);
}

TEST(WindowCaptureGeometry, ForArea) {
    auto g = WindowCaptureGeometry::forArea({10, 10, 100.25, 50}, 2);
    EXPECT_EQ(g.width, 201);
    EXPECT_EQ(g.height, 100);
    EXPECT_EQ(g.outline, WindowOutline::zero());
    EXPECT_THROW(WindowCaptureGeometry::forArea({0, 0, 8192.5, 10}, 2), InvalidDimensions);
}

TEST(WindowImageCropRect, Cases) {
    // The image has twice the window's size, so points are doubled and then rounded outward: 20.4
    // to 60.4 becomes 20 to 61, which is 41 wide. The second case is cut at the image's edge, the
    // third lies wholly outside, and a window of zero width gives no factor to scale by.
    EXPECT_EQ(windowImageCropRect(200, 100, {10.2, 5.5, 20, 10}, 100, 50), (GRect{20, 11, 41, 20}));
    EXPECT_EQ(windowImageCropRect(200, 100, {90, 40, 50, 50}, 100, 50), (GRect{180, 80, 20, 20}));
    EXPECT_FALSE(windowImageCropRect(200, 100, {150, 0, 10, 10}, 100, 50));
    EXPECT_FALSE(windowImageCropRect(200, 100, {0, 0, 10, 10}, 0, 50));
}

TEST(AreaRemainder, Strip) {
    const GRect content{0, 0, 800, 1000};
    // A rest of 3 beyond the content is dropped and one of 4 is kept. The second argument caps the
    // bottom, so 5000 against 1010 leaves a strip of 10, and a cap of 0 leaves none.
    EXPECT_FALSE(AreaRemainder::rect(1003, 2000, content, 2));
    EXPECT_EQ(AreaRemainder::rect(1004, 2000, content, 2), (GRect{0, 1000, 800, 4}));
    EXPECT_EQ(AreaRemainder::rect(5000, 1010, content, 2), (GRect{0, 1000, 800, 10}));
    EXPECT_FALSE(AreaRemainder::rect(std::nullopt, 2000, content, 2));
    EXPECT_FALSE(AreaRemainder::rect(1100, 0, content, 2));
}

// ---- window frame reconstruction

TEST(WindowFrame, WidthDifferences) {
    // The outline is half the difference between the first and third arguments: (1600 - 1596) / 2
    // = 2. A difference of 3 cannot be split evenly and one of 20 is too large, so both give no
    // answer, while equal widths give 0.
    EXPECT_EQ(WindowFrame::outlineFor(1596, 5000, 1600, 1200, 1700, 1300), 2);
    EXPECT_FALSE(WindowFrame::outlineFor(1597, 5000, 1600, 1200, 1700, 1300));
    EXPECT_FALSE(WindowFrame::outlineFor(1580, 5000, 1600, 1200, 1700, 1300));
    EXPECT_EQ(WindowFrame::outlineFor(1600, 5000, 1600, 1200, 1700, 1300), 0);
}

TEST(WindowFrame, CanvasOfATallStitch) {
    // 10,000 rows stitched for a window 1,200 high with outline 2: qw x (10,004 + qh - 1,200).
    EXPECT_EQ(WindowFrame::canvasSize(1700, 1300, 1200, 10000, 2), (std::pair<int, int>{1700, 10004 + 1300 - 1200}));
}

TEST(WindowFrame, FindCorners) {
    const int W = 60, H = 40;
    auto mask = roundedMask(W, H, 8);
    auto corners = WindowFrame::findCorners(mask, W, H, 4);
    ASSERT_TRUE(corners);
    ASSERT_EQ(corners->size(), 4u);
    const auto& tl = (*corners)[0];
    EXPECT_EQ(tl.x, 0);
    EXPECT_EQ(tl.y, 0);
    // With radius 8 the first five pixels of the top row are clear: the sixth, at x = 5, is the
    // first within 8 of the arc's centre. A corner piece of 4 or less would cut through the curve.
    EXPECT_GT(tl.width, 4);
    EXPECT_EQ((*corners)[3].x, W - (*corners)[3].width);
    EXPECT_EQ((*corners)[3].y, H - (*corners)[3].height);

    auto square = std::vector<std::uint8_t>(size_t(W * H), 255);
    // A square mask is a success with an empty list. The hole in the top edge below is a failure
    // with no list at all, since no rounded corner explains it.
    EXPECT_EQ(WindowFrame::findCorners(square, W, H, 4)->size(), 0u);
    auto holed = mask;
    holed[W / 2] = 0;
    EXPECT_FALSE(WindowFrame::findCorners(holed, W, H, 4));
}
