#pragma once
// The first-run onboarding window: one state machine per opening, one screen per step, in a fixed
// 560 × 680 window that ignores close requests; when the machine reaches `ready` the window goes
// and the opening's completion runs.
#include "onboarding/services/OnboardingServices.h"
#include "quillora/onboarding/Authorizers.h"

#include <QPointer>
#include <QWidget>
#include <memory>

namespace quillora::onboarding::desktop {

class OnboardingRootView;

class PermissionsOnboarding final : public QObject, public onboarding::PermissionsOnboarding {
    Q_OBJECT
public:
    PermissionsOnboarding(platform::Settings& settings, policies::ScreenRecordingAuthorizing& authorizer,
                          policies::AccessibilityAuthorizing& accessibilityAuthorizer,
                          policies::LocalNetworkAuthorizing& localNetworkAuthorizer, MicrophoneAuthorizing& microphone);
    ~PermissionsOnboarding() override;

    QWindow* window() const override;
    OnboardingStateMachine* machine() const override { return machine_.get(); }
    void showIfNeeded(std::function<void()> onboardingFinished) override;
    void showFromActivation(std::function<void()> finishSetUp) override;
    void showFromStatusItem(std::function<void()> finishSetUp) override;

    bool screenRecordingGranted() override { return authorizer_.isGranted(); }
    bool accessibilityTrusted() override { return accessibilityAuthorizer_.isTrusted(); }
    void turnOnAccessibility(std::function<void()> done) override { accessibilityAuthorizer_.turnOn(std::move(done)); }
    void whenAccessibilityChanged(std::function<void()> changed) override {
        accessibilityAuthorizer_.whenChanged(std::move(changed));
    }
    void whenAccessibilityKnown(std::function<void()> known) override { accessibilityAuthorizer_.whenKnown(std::move(known)); }
    // Regular while the window is open (the application then counts as busy), accessory otherwise.
    bool isRegularApplication() const override { return regular_; }

    QWidget* windowWidget() const { return window_; }
    // Whatever the authorizers live in, kept as long as the onboarding.
    std::shared_ptr<void> keepAlive;

    // Told after the privacy screen stores a new opt-in, before it posts the change.
    std::function<void()> onUsageEnabledChanged;
    // Ends the application ("Quit Quillora").
    std::function<void()> quit;
    // The desktop's reduce-motion setting: the privacy screen's promises then appear without motion.
    std::function<bool()> reduceMotion;

private:
    void present(std::function<void()> completion);
    void bringToFront();
    void tearDown();
    void complete(const std::function<void()>& completion);

    platform::Settings& settings_;
    SettingsKeyValueStore store_;
    policies::ScreenRecordingAuthorizing& authorizer_;
    policies::AccessibilityAuthorizing& accessibilityAuthorizer_;
    policies::LocalNetworkAuthorizing& localNetworkAuthorizer_;
    MicrophoneAuthorizing& microphone_;
    QtScheduler scheduler_;
    QPointer<QWidget> window_;
    std::unique_ptr<policies::OnboardingStateMachine> machine_;
    bool regular_ = false;
};

} // namespace quillora::onboarding::desktop
