#pragma once
// The stand-alone "Permissions" window: what the application has of Screen Recording, Microphone
// and Accessibility, re-read each time it opens and each time the application becomes active, each
// with its "Open Settings" button: Accessibility turns on here; the other two open the desktop's own
// settings at their page (the button is disabled where the desktop has no settings application).
#include "onboarding/services/OnboardingServices.h"
#include "quillora/onboarding/Authorizers.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace quillora::onboarding::desktop {

enum class PermissionStatus { granted, denied, notDetermined, unknown };
// The pages of the desktop's settings that the window's rows open.
enum class DesktopSettingsPage { screenRecording, microphone };

class PermissionsWindowController final : public onboarding::PermissionsWindowController {
public:
    PermissionsWindowController(policies::ScreenRecordingAuthorizing& screen, policies::AccessibilityAuthorizing& accessibility,
                                MicrophoneAuthorizing& microphone)
        : screen_(screen), accessibility_(accessibility), microphone_(microphone) {}
    ~PermissionsWindowController() override;
    void show() override;
    QWidget* window() const { return window_; }
    std::shared_ptr<void> keepAlive;
    // Opens the desktop's settings at a page; unset where the desktop has no settings application.
    std::function<void(DesktopSettingsPage)> openDesktopSettings;
    // The settings application's name, for the buttons' tooltips ("Open in GNOME Settings").
    QString desktopSettingsName;

private:
    policies::ScreenRecordingAuthorizing& screen_;
    policies::AccessibilityAuthorizing& accessibility_;
    MicrophoneAuthorizing& microphone_;
    QPointer<QWidget> window_;
};

} // namespace quillora::onboarding::desktop
