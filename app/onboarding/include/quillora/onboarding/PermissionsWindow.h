#pragma once
// The stand-alone "Permissions" window: what the application has of Screen Recording, Microphone
// and Accessibility, re-read each time it opens and each time the application becomes active.
// Only Accessibility has something to turn on here; the other two have no settings page on Linux.
#include "onboarding/services/OnboardingServices.h"
#include "quillora/onboarding/Authorizers.h"

#include <QPointer>
#include <QWidget>

namespace quillora::onboarding::desktop {

enum class PermissionStatus { granted, denied, notDetermined, unknown };

class PermissionsWindowController final : public onboarding::PermissionsWindowController {
public:
    PermissionsWindowController(policies::ScreenRecordingAuthorizing& screen, policies::AccessibilityAuthorizing& accessibility,
                                MicrophoneAuthorizing& microphone)
        : screen_(screen), accessibility_(accessibility), microphone_(microphone) {}
    ~PermissionsWindowController() override;
    void show() override;
    QWidget* window() const { return window_; }
    std::shared_ptr<void> keepAlive;

private:
    policies::ScreenRecordingAuthorizing& screen_;
    policies::AccessibilityAuthorizing& accessibility_;
    MicrophoneAuthorizing& microphone_;
    QPointer<QWidget> window_;
};

} // namespace quillora::onboarding::desktop
