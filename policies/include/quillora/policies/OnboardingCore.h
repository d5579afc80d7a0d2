#pragma once
// The first-run onboarding without windows: the steps and the machine that walks them, the
// resolver that picks the first step at launch, the permission authorizers it talks through, the
// two remembered flags and the one-time welcome card's coordinator.
#include "quillora/policies/KeyValueStore.h"

#include <functional>
#include <memory>
#include <string>

namespace quillora::policies {

enum class OnboardingStep { welcome, hub, privacy, permission, accessibility, denied, ready };
const char* toString(OnboardingStep step);

// Where the machine's waiting happens: a clock in seconds and a way to run work later on the
// owning (main) thread. The application uses the Qt event loop, tests a hand-driven fake.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual double now() const = 0;
    virtual void after(double seconds, std::function<void()> work) = 0;
};

class ScreenRecordingAuthorizing {
public:
    virtual ~ScreenRecordingAuthorizing() = default;
    virtual bool isGranted() = 0;
    virtual bool requestAccess() = 0;
    // Proves that a real capture works; `done` runs on the owning thread.
    virtual void probeCapture(std::function<void(bool)> done) = 0;
    virtual bool hasAsked() = 0;
    virtual void markAsked() = 0;
    virtual void openSettings() = 0;
    virtual void relaunch() = 0;
};

class AccessibilityAuthorizing {
public:
    virtual ~AccessibilityAuthorizing() = default;
    // Answers at once; an authorizer that must ask a service answers from its last reading.
    virtual bool isTrusted() = 0;
    virtual void openSettings() = 0;
    // Turns accessibility on and runs `done` on the owning thread once isTrusted() tells the
    // outcome; by default openSettings() and then `done` straight away.
    virtual void turnOn(std::function<void()> done) {
        openSettings();
        if (done) done();
    }
    // `changed` runs on the owning thread each time a later reading may have changed what
    // isTrusted() answers; an authorizer that answers at once never calls it.
    virtual void whenChanged(std::function<void()> changed) { (void)changed; }
    // Runs `known` on the owning thread once isTrusted() answers without waiting on a service (or
    // once the service has had its time to answer); at once by default.
    virtual void whenKnown(std::function<void()> known) {
        if (known) known();
    }
};

class LocalNetworkAuthorizing {
public:
    virtual ~LocalNetworkAuthorizing() = default;
    virtual bool isGranted() = 0;
    virtual void requestAccess() = 0;
};

// Whether Screen Recording has been asked for before. Only ever set.
struct PersistedAskedFlag {
    KeyValueStore& defaults;
    std::string key;
    bool value() const { return defaults.boolValue(key).value_or(false); }
    void markAsked() { defaults.setBool(key, true); }
};

// Whether the usage introduction has been seen.
struct PrivacyIntroFlag {
    static constexpr char standardKey[] = "com.quillora.privacy.hasSeenUsageIntro.v2";
    KeyValueStore& defaults;
    std::string key = standardKey;
    bool hasSeen() const { return defaults.boolValue(key).value_or(false); }
    void markSeen() { defaults.setBool(key, true); }
};

struct InitialStepResolver {
    struct Resolution {
        bool shouldShow = false;
        OnboardingStep step = OnboardingStep::welcome;
        bool operator==(const Resolution&) const = default;
    };
    // The application's form.
    static Resolution resolve(ScreenRecordingAuthorizing& authorizer, AccessibilityAuthorizing& accessibility,
                              bool hasSeenIntro);
    static Resolution resolve(ScreenRecordingAuthorizing& authorizer, AccessibilityAuthorizing& accessibility);
    static Resolution resolve(ScreenRecordingAuthorizing& authorizer);
};

// Lives for one opening of the onboarding window; every operation runs on the owning thread.
// Asynchronous operations take an optional `done` that runs when they have finished.
class OnboardingStateMachine {
public:
    OnboardingStateMachine(OnboardingStep first, ScreenRecordingAuthorizing& authorizer,
                           AccessibilityAuthorizing* accessibilityAuthorizer, Scheduler& scheduler,
                           double pollIntervalSeconds, double pollTimeoutSeconds);
    ~OnboardingStateMachine();
    OnboardingStateMachine(const OnboardingStateMachine&) = delete;
    OnboardingStateMachine& operator=(const OnboardingStateMachine&) = delete;

    OnboardingStep step() const { return step_; }
    bool relaunchReady() const { return relaunchReady_; }
    bool isRequestingGrant() const { return isRequestingGrant_; }
    bool isReconsidering() const { return isReconsidering_; }

    // Runs after every change of `step` or `relaunchReady`.
    std::function<void()> onChange;

    void continueFromWelcome();
    void showPrivacy();
    void finish();
    void requestScreenRecording(std::function<void()> done = {});
    void openScreenRecordingSettings();
    void relaunch();
    void openAccessibilitySettings();
    void reconsider(std::function<void()> done = {});

private:
    void setStep(OnboardingStep step);
    void advancePastScreenRecording();
    void waitForScreenRecordingGrant(double deadline, std::function<void(bool)> done);

    OnboardingStep step_;
    bool relaunchReady_ = false;
    ScreenRecordingAuthorizing& authorizer_;
    AccessibilityAuthorizing* accessibilityAuthorizer_;
    Scheduler& scheduler_;
    double pollInterval_;
    double pollTimeoutSeconds_;
    bool isRequestingGrant_ = false;
    bool isReconsidering_ = false;
    // Work scheduled for later holds this weakly and does nothing once the machine is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct WelcomeStorageKey {
    static constexpr char hasCompletedWelcome[] = "hasCompletedWelcome";
};

struct WelcomeGate {
    enum class Decision { show, skip };
    static Decision decide(bool hasCompletedWelcome, bool permissionsGranted) {
        return !hasCompletedWelcome && permissionsGranted ? Decision::show : Decision::skip;
    }
};

class WelcomeCoordinator {
public:
    enum class State { notShown, visible, dismissedWithCapture, dismissedWithPopover };

    WelcomeCoordinator(KeyValueStore& storage, std::function<void()> onPresent, std::function<void()> onLaunchCapture,
                       std::function<void()> onOpenPopover)
        : storage_(storage), onPresent_(std::move(onPresent)), onLaunchCapture_(std::move(onLaunchCapture)),
          onOpenPopover_(std::move(onOpenPopover)) {}

    State state() const { return state_; }
    void presentIfNeeded(bool permissionsGranted);
    void present();
    void dismissWithCapture();
    void dismissWithPopover();

private:
    KeyValueStore& storage_;
    std::function<void()> onPresent_;
    std::function<void()> onLaunchCapture_;
    std::function<void()> onOpenPopover_;
    State state_ = State::notShown;
};

} // namespace quillora::policies
