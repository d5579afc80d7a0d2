/*
 * Chooses the first onboarding step from the permissions held, then moves through the steps as
 * permissions are asked for, granted or refused. The state machine waits by polling through the
 * scheduler, and a trial capture, not the grant alone, decides whether screen recording counts as
 * working. Two flags keep a request and a reconsideration from overlapping, and a shared alive
 * token stops late callbacks from touching a destroyed machine. The welcome coordinator is
 * separate: it shows the welcome once the permissions are there and stores that it was completed.
 */
#include "quillora/policies/OnboardingCore.h"

namespace quillora::policies {

const char* toString(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome: return "welcome";
    case OnboardingStep::hub: return "hub";
    case OnboardingStep::privacy: return "privacy";
    case OnboardingStep::permission: return "permission";
    case OnboardingStep::accessibility: return "accessibility";
    case OnboardingStep::denied: return "denied";
    case OnboardingStep::ready: return "ready";
    }
    return "welcome";
}

// Both permissions must be held before hasSeenIntro matters: with them, an unseen introduction
// still opens the privacy step. Without them, only whether screen recording was asked for before
// decides between hub and welcome.
InitialStepResolver::Resolution InitialStepResolver::resolve(ScreenRecordingAuthorizing& authorizer,
                                                             AccessibilityAuthorizing& accessibility,
                                                             bool hasSeenIntro) {
    const bool granted = authorizer.isGranted() && accessibility.isTrusted();
    if (granted) return hasSeenIntro ? Resolution{false, OnboardingStep::ready} : Resolution{true, OnboardingStep::privacy};
    return authorizer.hasAsked() ? Resolution{true, OnboardingStep::hub} : Resolution{true, OnboardingStep::welcome};
}

InitialStepResolver::Resolution InitialStepResolver::resolve(ScreenRecordingAuthorizing& authorizer,
                                                             AccessibilityAuthorizing& accessibility) {
    if (authorizer.isGranted() && authorizer.hasAsked()) {
        if (accessibility.isTrusted()) return {false, OnboardingStep::ready};
        return {true, OnboardingStep::accessibility};
    }
    Resolution r = resolve(authorizer);
    // The call above asks the authorizer afresh, so a grant that arrives in between could give
    // {false, ready} though accessibility was not found trusted. Forcing shouldShow keeps the
    // window up in that case.
    r.shouldShow = true;
    return r;
}

InitialStepResolver::Resolution InitialStepResolver::resolve(ScreenRecordingAuthorizing& authorizer) {
    const bool granted = authorizer.isGranted();
    const bool asked = authorizer.hasAsked();
    if (granted && asked) return {false, OnboardingStep::ready};
    // Granted but never asked through this application: the permission step is still shown, so
    // that the request path runs once.
    if (granted) return {true, OnboardingStep::permission};
    if (asked) return {true, OnboardingStep::denied};
    return {true, OnboardingStep::welcome};
}

OnboardingStateMachine::OnboardingStateMachine(OnboardingStep first, ScreenRecordingAuthorizing& authorizer,
                                               AccessibilityAuthorizing* accessibilityAuthorizer, Scheduler& scheduler,
                                               double pollIntervalSeconds, double pollTimeoutSeconds)
    : step_(first), authorizer_(authorizer), accessibilityAuthorizer_(accessibilityAuthorizer), scheduler_(scheduler),
      pollInterval_(pollIntervalSeconds), pollTimeoutSeconds_(pollTimeoutSeconds) {}

// Pending callbacks hold only a weak pointer to this flag. They find it expired or false and
// return before using the machine; their done callbacks are then not called.
OnboardingStateMachine::~OnboardingStateMachine() { *alive_ = false; }

void OnboardingStateMachine::setStep(OnboardingStep step) {
    // Setting the current step again is silent, so onChange reports real moves only. The step is
    // stored first, so an observer reads the new one.
    if (step_ == step) return;
    step_ = step;
    if (onChange) onChange();
}

void OnboardingStateMachine::continueFromWelcome() {
    setStep(accessibilityAuthorizer_ ? OnboardingStep::hub : OnboardingStep::permission);
}

void OnboardingStateMachine::showPrivacy() { setStep(OnboardingStep::privacy); }
void OnboardingStateMachine::finish() { setStep(OnboardingStep::ready); }

// Without an accessibility authorizer there is nothing more to ask for, so the machine goes
// straight to ready.
void OnboardingStateMachine::advancePastScreenRecording() {
    if (!accessibilityAuthorizer_ || accessibilityAuthorizer_->isTrusted())
        setStep(OnboardingStep::ready);
    else
        setStep(OnboardingStep::accessibility);
}

void OnboardingStateMachine::relaunch() { authorizer_.relaunch(); }

void OnboardingStateMachine::openAccessibilitySettings() {
    if (accessibilityAuthorizer_) accessibilityAuthorizer_->openSettings();
}

void OnboardingStateMachine::openScreenRecordingSettings() {
    if (!authorizer_.isGranted()) authorizer_.requestAccess();
    authorizer_.openSettings();
}

void OnboardingStateMachine::waitForScreenRecordingGrant(double deadline, std::function<void(bool)> done) {
    // The deadline is tested before the grant, so a grant first seen at the deadline counts as not
    // seen. With an interval of 1, a timeout of 3 and a start at 0, the grant is checked at 0, 1
    // and 2, and the wait ends at 3.
    if (!(scheduler_.now() < deadline)) return done(false);
    if (authorizer_.isGranted()) return done(true);
    std::weak_ptr<bool> alive = alive_;
    scheduler_.after(pollInterval_, [this, alive, deadline, done = std::move(done)]() mutable {
        auto token = alive.lock();
        if (!token || !*token) return;
        waitForScreenRecordingGrant(deadline, std::move(done));
    });
}

void OnboardingStateMachine::requestScreenRecording(std::function<void()> done) {
    // A second call during a running request starts nothing, and its done is called at once, not
    // when the first request ends.
    if (isRequestingGrant_) {
        if (done) done();
        return;
    }
    isRequestingGrant_ = true;
    // Read before markAsked, so that it tells of earlier requests and not of this one. It picks
    // the system request the first time and the settings afterwards.
    const bool hadAsked = authorizer_.hasAsked();
    authorizer_.markAsked();
    std::weak_ptr<bool> alive = alive_;
    auto probe = [this, alive, done]() {
        authorizer_.probeCapture([this, alive, done](bool ok) {
            auto token = alive.lock();
            if (!token || !*token) return;
            if (ok)
                advancePastScreenRecording();
            else
                setStep(OnboardingStep::denied);
            // Cleared only after the step has changed, so an onChange observer that calls back
            // into requestScreenRecording or reconsider cannot start a second probe.
            isRequestingGrant_ = false;
            if (done) done();
        });
    };
    if (authorizer_.isGranted()) {
        probe();
        return;
    }
    if (hadAsked)
        authorizer_.openSettings();
    else
        authorizer_.requestAccess();
    waitForScreenRecordingGrant(scheduler_.now() + pollTimeoutSeconds_, [this, probe, done](bool seen) {
        // On timeout the step stays as it is; clearing the flag lets the user try again.
        if (!seen) {
            isRequestingGrant_ = false;
            if (done) done();
            return;
        }
        probe();
    });
}

void OnboardingStateMachine::reconsider(std::function<void()> done) {
    // Holds done by reference, which is fine only because it runs before reconsider returns. The
    // probe callback below outlives this call and copies done instead.
    auto finishWith = [&done] {
        if (done) done();
    };
    switch (step_) {
    case OnboardingStep::denied:
    case OnboardingStep::permission:
    case OnboardingStep::accessibility:
    case OnboardingStep::hub: break;
    default: return finishWith();
    }
    if (isReconsidering_ || isRequestingGrant_) return finishWith();
    isReconsidering_ = true;
    if (step_ == OnboardingStep::accessibility) {
        if (accessibilityAuthorizer_ && accessibilityAuthorizer_->isTrusted()) setStep(OnboardingStep::ready);
        isReconsidering_ = false;
        return finishWith();
    }
    // The hub stays where it is; unlike denied and permission, it starts no probe.
    if (step_ == OnboardingStep::hub) {
        isReconsidering_ = false;
        return finishWith();
    }
    if (!authorizer_.isGranted()) {
        isReconsidering_ = false;
        return finishWith();
    }
    std::weak_ptr<bool> alive = alive_;
    authorizer_.probeCapture([this, alive, done](bool ok) {
        auto token = alive.lock();
        if (!token || !*token) return;
        if (ok) {
            // Set and announced before the step changes, so observers can already see it when the
            // move is reported. A failed probe leaves both the flag and the step alone.
            relaunchReady_ = true;
            if (onChange) onChange();
            advancePastScreenRecording();
        }
        isReconsidering_ = false;
        if (done) done();
    });
}

void WelcomeCoordinator::presentIfNeeded(bool permissionsGranted) {
    // Once shown, the welcome is not presented again from here. While permissions are missing the
    // state stays notShown, so a later call can still present it.
    if (state_ != State::notShown) return;
    const bool completed = storage_.boolValue(WelcomeStorageKey::hasCompletedWelcome).value_or(false);
    if (completed || !permissionsGranted) return;
    state_ = State::visible;
    if (onPresent_) onPresent_();
}

// Skips the stored flag and the permissions, and makes an already dismissed welcome visible and
// dismissable again.
void WelcomeCoordinator::present() {
    state_ = State::visible;
    if (onPresent_) onPresent_();
}

void WelcomeCoordinator::dismissWithCapture() {
    if (state_ != State::visible) return;
    // State and stored flag are set before the callback, so a repeated dismissal does nothing,
    // even one made from inside it.
    state_ = State::dismissedWithCapture;
    storage_.setBool(WelcomeStorageKey::hasCompletedWelcome, true);
    if (onLaunchCapture_) onLaunchCapture_();
}

void WelcomeCoordinator::dismissWithPopover() {
    if (state_ != State::visible) return;
    state_ = State::dismissedWithPopover;
    storage_.setBool(WelcomeStorageKey::hasCompletedWelcome, true);
    if (onOpenPopover_) onOpenPopover_();
}

} // namespace quillora::policies
