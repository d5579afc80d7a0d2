/*
 * Checks the choice of the first onboarding step, the moves between steps, the stored flags and
 * the one-time welcome against in-memory fakes. The permission fakes hold the answers a test sets
 * and note the actions asked of them, while the fake scheduler keeps queued work until a test
 * advances its clock. A test sets the answers, acts on the machine, lets time pass if a request is
 * waiting, then reads the step and the call log. Machines made in one test share its fakes, so a
 * changed answer reaches them all.
 */
#include "quillora/policies/OnboardingCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace quillora::policies;

namespace {

// Time moves only when the test says so; due work runs in order of its time.
class FakeScheduler final : public Scheduler {
public:
    double now() const override { return now_; }
    // Work is only queued, even at zero delay, so it cannot run inside the call that schedules it.
    void after(double seconds, std::function<void()> work) override { queue_.push_back({now_ + seconds, seq_++, std::move(work)}); }
    void advance(double seconds) {
        const double until = now_ + seconds;
        for (;;) {
            // The earliest item is looked up afresh on each pass, since the work just run may have
            // queued more. Work that queues itself again every 0.25 s thus runs four times in
            // advance(1.0). Equal times run in order of arrival.
            auto next = std::min_element(queue_.begin(), queue_.end(), [](const Item& a, const Item& b) {
                return a.at < b.at || (a.at == b.at && a.seq < b.seq);
            });
            // The small slack lets an item due right at the end still run when adding fractions
            // has rounded its time slightly up.
            if (next == queue_.end() || next->at > until + 1e-9) break;
            // The item is taken out before it runs: work may call after(), and a push_back can
            // move the vector's storage and leave next dangling.
            Item item = std::move(*next);
            queue_.erase(next);
            // While an item runs, the clock shows its own due time, so follow-up work is timed
            // from there and not from the end of the advance.
            now_ = item.at;
            item.work();
        }
        now_ = until;
    }
    std::size_t pending() const { return queue_.size(); }

private:
    struct Item {
        double at;
        int seq;
        std::function<void()> work;
    };
    double now_ = 1000;
    int seq_ = 0;
    std::vector<Item> queue_;
};

// Plain reads such as isGranted() leave no trace in calls, so a test can compare the whole log
// with the actions it expects, in order.
class FakeScreen final : public ScreenRecordingAuthorizing {
public:
    bool granted = false, asked = false, probeOk = true;
    bool holdProbe = false;
    std::function<void(bool)> heldProbe;
    std::vector<std::string> calls;
    bool isGranted() override { return granted; }
    // Asking grants nothing by itself: the test flips granted, and so picks the moment of the
    // user's answer.
    bool requestAccess() override {
        calls.push_back("requestAccess");
        return granted;
    }
    void probeCapture(std::function<void(bool)> done) override {
        calls.push_back("probeCapture");
        // By default the probe ends inside the caller's own call. With holdProbe the callback is
        // parked until the test calls heldProbe.
        if (holdProbe)
            heldProbe = std::move(done);
        else
            done(probeOk);
    }
    bool hasAsked() override { return asked; }
    void markAsked() override {
        calls.push_back("markAsked");
        asked = true;
    }
    void openSettings() override { calls.push_back("openSettings"); }
    void relaunch() override { calls.push_back("relaunch"); }
};

class FakeAccessibility final : public AccessibilityAuthorizing {
public:
    bool trusted = false;
    int opened = 0;
    bool isTrusted() override { return trusted; }
    void openSettings() override { ++opened; }
};

struct ResolveCase {
    const char* name;
    bool granted, trusted, asked, seenIntro;
    OnboardingStep step;
    bool show;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase; it makes failures show the case name.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolver : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolver, PicksTheFirstStep) {
    const auto& c = GetParam();
    FakeScreen screen;
    screen.granted = c.granted;
    screen.asked = c.asked;
    FakeAccessibility ax;
    ax.trusted = c.trusted;
    const auto r = InitialStepResolver::resolve(screen, ax, c.seenIntro);
    EXPECT_EQ(r.step, c.step) << toString(r.step);
    EXPECT_EQ(r.shouldShow, c.show);
}

// A missing permission outranks an unseen intro: nothingAskedBefore has seenIntro false yet lands
// on hub. With both permissions granted, an asked flag of false does not hold back ready, as
// allGrantedIntroSeen shows.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolver,
    ::testing::Values(ResolveCase{"allGrantedIntroSeen", true, true, false, true, OnboardingStep::ready, false},
                      ResolveCase{"allGrantedIntroUnseen", true, true, true, false, OnboardingStep::privacy, true},
                      ResolveCase{"nothingNeverAsked", false, false, false, true, OnboardingStep::welcome, true},
                      ResolveCase{"nothingAskedBefore", false, false, true, false, OnboardingStep::hub, true},
                      ResolveCase{"untrustedAskedBefore", true, false, true, true, OnboardingStep::hub, true},
                      ResolveCase{"untrustedNeverAsked", true, false, false, true, OnboardingStep::welcome, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolverNarrow, ScreenRecordingAlone) {
    FakeScreen s;
    EXPECT_EQ(InitialStepResolver::resolve(s), (InitialStepResolver::Resolution{true, OnboardingStep::welcome}));
    s.asked = true;
    EXPECT_EQ(InitialStepResolver::resolve(s), (InitialStepResolver::Resolution{true, OnboardingStep::denied}));
    s.granted = true;
    EXPECT_EQ(InitialStepResolver::resolve(s), (InitialStepResolver::Resolution{false, OnboardingStep::ready}));
    // Here a grant alone is not enough: granted but not yet asked still shows the permission step.
    s.asked = false;
    EXPECT_EQ(InitialStepResolver::resolve(s), (InitialStepResolver::Resolution{true, OnboardingStep::permission}));
    FakeAccessibility ax;
    s.asked = true;
    EXPECT_EQ(InitialStepResolver::resolve(s, ax), (InitialStepResolver::Resolution{true, OnboardingStep::accessibility}));
    ax.trusted = true;
    EXPECT_EQ(InitialStepResolver::resolve(s, ax), (InitialStepResolver::Resolution{false, OnboardingStep::ready}));
}

struct Machine : ::testing::Test {
    FakeScheduler clock;
    FakeScreen screen;
    FakeAccessibility ax;
    std::unique_ptr<OnboardingStateMachine> make(OnboardingStep first, bool withAccessibility = true) {
        // The numbers are the poll interval and the time limit of a request, in seconds. A null
        // accessibility pointer gives the flow that goes from welcome straight to permission.
        return std::make_unique<OnboardingStateMachine>(first, screen, withAccessibility ? &ax : nullptr, clock, 0.25, 3.0);
    }
};

TEST_F(Machine, WelcomeGoesToHubWithAccessibilityAndToPermissionWithout) {
    auto m = make(OnboardingStep::welcome);
    m->continueFromWelcome();
    EXPECT_EQ(m->step(), OnboardingStep::hub);
    m->showPrivacy();
    EXPECT_EQ(m->step(), OnboardingStep::privacy);
    m->finish();
    EXPECT_EQ(m->step(), OnboardingStep::ready);
    auto bare = make(OnboardingStep::welcome, false);
    bare->continueFromWelcome();
    EXPECT_EQ(bare->step(), OnboardingStep::permission);
}

TEST_F(Machine, GrantArrivingAfterOneSecondContinuesWithinAPollInterval) {
    auto m = make(OnboardingStep::permission);
    bool done = false;
    m->requestScreenRecording([&] { done = true; });
    EXPECT_EQ(screen.calls, (std::vector<std::string>{"markAsked", "requestAccess"}));
    // At 1.0 s the answer is still no. The grant set next is noticed only when queued work runs,
    // so done stays false until the clock reaches 1.25.
    clock.advance(1.0);
    screen.granted = true;
    EXPECT_FALSE(done);
    clock.advance(0.25);
    EXPECT_TRUE(done);
    EXPECT_EQ(m->step(), OnboardingStep::accessibility);
    EXPECT_FALSE(m->isRequestingGrant());
}

TEST_F(Machine, NoGrantWithinThreeSecondsLeavesTheStep) {
    auto m = make(OnboardingStep::permission);
    bool done = false;
    m->requestScreenRecording([&] { done = true; });
    // The two advances end at 2.9 s and 3.1 s, one on each side of the 3 s limit. The callback
    // also runs on giving up, so it means that the request ended, not that access was granted.
    clock.advance(2.9);
    EXPECT_FALSE(done);
    clock.advance(0.2);
    EXPECT_TRUE(done);
    EXPECT_EQ(m->step(), OnboardingStep::permission);
    EXPECT_FALSE(m->isRequestingGrant());
    // The second request opens the settings page instead of prompting.
    screen.calls.clear();
    m->requestScreenRecording();
    EXPECT_EQ(screen.calls, (std::vector<std::string>{"markAsked", "openSettings"}));
}

TEST_F(Machine, DoublePressRunsOneRequest) {
    auto m = make(OnboardingStep::permission);
    m->requestScreenRecording();
    int second = 0;
    m->requestScreenRecording([&] { ++second; });
    // The extra press gets its callback at once, without waiting for the first request to end.
    EXPECT_EQ(second, 1);
    EXPECT_EQ(std::count(screen.calls.begin(), screen.calls.end(), "markAsked"), 1);
}

TEST_F(Machine, GrantedAlreadyProbesAndGoesOnOrToDenied) {
    screen.granted = true;
    ax.trusted = true;
    auto m = make(OnboardingStep::permission);
    m->requestScreenRecording();
    EXPECT_EQ(m->step(), OnboardingStep::ready);
    // A grant is not taken at its word: when the trial capture fails, the flow goes to denied.
    screen.probeOk = false;
    auto d = make(OnboardingStep::permission);
    d->requestScreenRecording();
    EXPECT_EQ(d->step(), OnboardingStep::denied);
}

struct ReconsiderCase {
    const char* name;
    OnboardingStep from;
    bool granted, trusted, probeOk;
    OnboardingStep to;
    bool relaunchReady;
};
void PrintTo(const ReconsiderCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Machine.
class Reconsider : public Machine, public ::testing::WithParamInterface<ReconsiderCase> {};

TEST_P(Reconsider, MovesOnlyFromTheWaitingSteps) {
    const auto& c = GetParam();
    screen.granted = c.granted;
    screen.probeOk = c.probeOk;
    ax.trusted = c.trusted;
    auto m = make(c.from);
    m->reconsider();
    EXPECT_EQ(m->step(), c.to) << toString(m->step());
    EXPECT_EQ(m->relaunchReady(), c.relaunchReady);
    // The flag must also be down after steps that do nothing, because a raised flag makes later
    // reconsider() calls return without effect.
    EXPECT_FALSE(m->isReconsidering());
}

// Relaunch becomes ready only in the rows that leave denied after a working probe, even if
// accessibility is still to come. Hub, welcome and privacy stay put although both permissions are
// granted.
INSTANTIATE_TEST_SUITE_P(
    Table, Reconsider,
    ::testing::Values(
        ReconsiderCase{"deniedNowWorks", OnboardingStep::denied, true, true, true, OnboardingStep::ready, true},
        ReconsiderCase{"deniedWorksUntrusted", OnboardingStep::denied, true, false, true, OnboardingStep::accessibility, true},
        ReconsiderCase{"deniedProbeFails", OnboardingStep::denied, true, true, false, OnboardingStep::denied, false},
        ReconsiderCase{"permissionNotGranted", OnboardingStep::permission, false, true, true, OnboardingStep::permission, false},
        ReconsiderCase{"accessibilityTrusted", OnboardingStep::accessibility, true, true, true, OnboardingStep::ready, false},
        ReconsiderCase{"hubStays", OnboardingStep::hub, true, true, true, OnboardingStep::hub, false},
        ReconsiderCase{"welcomeStays", OnboardingStep::welcome, true, true, true, OnboardingStep::welcome, false},
        ReconsiderCase{"privacyStays", OnboardingStep::privacy, true, true, true, OnboardingStep::privacy, false},
        ReconsiderCase{"readyStays", OnboardingStep::ready, true, true, true, OnboardingStep::ready, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Machine, ReconsiderWaitsOutARunningRequestAndAnotherReconsider) {
    auto m = make(OnboardingStep::permission);
    m->requestScreenRecording();
    screen.granted = true;
    ax.trusted = true;
    screen.calls.clear();
    m->reconsider();
    EXPECT_TRUE(screen.calls.empty()) << "reconsider ran during a request";
    // Five seconds outlast the 3 s limit, so the first request is over before a probe is held for
    // the second machine.
    clock.advance(5);
    auto d = make(OnboardingStep::denied);
    screen.holdProbe = true;
    d->reconsider();
    EXPECT_TRUE(d->isReconsidering());
    screen.calls.clear();
    d->reconsider();
    EXPECT_TRUE(screen.calls.empty()) << "a second reconsider probed again";
    screen.heldProbe(true);
    EXPECT_EQ(d->step(), OnboardingStep::ready);
    EXPECT_FALSE(d->isReconsidering());
}

TEST_F(Machine, WorkDueAfterTheMachineIsGoneDoesNothing) {
    auto m = make(OnboardingStep::permission);
    m->requestScreenRecording();
    // The queued work outlives the machine in the scheduler and has to cope with its owner being
    // gone. The empty queue at the end shows that it also queued no follow-up.
    m.reset();
    screen.granted = true;
    clock.advance(5);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(Machine, OpenScreenRecordingSettingsListsTheAppFirstWhenNotGranted) {
    auto m = make(OnboardingStep::denied);
    m->openScreenRecordingSettings();
    // This path asks for access before opening the settings but leaves the asked flag alone.
    EXPECT_EQ(screen.calls, (std::vector<std::string>{"requestAccess", "openSettings"}));
    m->relaunch();
    EXPECT_EQ(screen.calls.back(), "relaunch");
    m->openAccessibilitySettings();
    EXPECT_EQ(ax.opened, 1);
}

TEST(Flags, AskedAndIntroFlagsReadFalseWhenAbsentOrNotBoolean) {
    MemoryKeyValueStore store;
    PersistedAskedFlag asked{store, "asked"};
    PrivacyIntroFlag intro{store};
    EXPECT_FALSE(asked.value());
    EXPECT_FALSE(intro.hasSeen());
    store.setRaw(PrivacyIntroFlag::standardKey, std::string("yes"));
    EXPECT_FALSE(intro.hasSeen());
    asked.markAsked();
    intro.markSeen();
    EXPECT_TRUE(asked.value());
    EXPECT_TRUE(intro.hasSeen());
}

TEST(Welcome, PresentsOnceUntilCompleted) {
    MemoryKeyValueStore store;
    int presented = 0, popovers = 0, captures = 0;
    WelcomeCoordinator w(store, [&] { ++presented; }, [&] { ++captures; }, [&] { ++popovers; });
    // A call with false does not use up the one showing: the next call with true still presents.
    w.presentIfNeeded(false);
    EXPECT_EQ(presented, 0);
    w.presentIfNeeded(true);
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(w.state(), WelcomeCoordinator::State::visible);
    w.dismissWithPopover();
    EXPECT_EQ(popovers, 1);
    EXPECT_EQ(store.boolValue("hasCompletedWelcome"), true);
    w.dismissWithPopover();
    EXPECT_EQ(popovers, 1);

    // A second coordinator on the same store acts like a later launch: the stored flag keeps
    // presentIfNeeded() quiet, while present() shows the welcome regardless.
    WelcomeCoordinator again(store, [&] { ++presented; }, [&] { ++captures; }, [&] { ++popovers; });
    again.presentIfNeeded(true);
    EXPECT_EQ(presented, 1);
    again.present();
    EXPECT_EQ(presented, 2);
    again.dismissWithCapture();
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(again.state(), WelcomeCoordinator::State::dismissedWithCapture);
}

TEST(Welcome, DismissWhenNotVisibleStoresNothing) {
    MemoryKeyValueStore store;
    // Calling an empty std::function throws, so these blanks also prove that a dismissal outside
    // the visible state runs no callback.
    WelcomeCoordinator w(store, {}, {}, {});
    w.dismissWithPopover();
    EXPECT_FALSE(store.contains("hasCompletedWelcome"));
    EXPECT_EQ(WelcomeGate::decide(false, true), WelcomeGate::Decision::show);
    EXPECT_EQ(WelcomeGate::decide(true, true), WelcomeGate::Decision::skip);
    EXPECT_EQ(WelcomeGate::decide(false, false), WelcomeGate::Decision::skip);
}

} // namespace
