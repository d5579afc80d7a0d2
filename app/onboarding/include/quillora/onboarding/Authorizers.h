#pragma once
// The permission authorizers on X11, and a scheduler over the Qt event loop.
//  - Screen: granted while the X display answers; the probe grabs 1×1 pixels at (0,0) through our
//    X11 layer (no child process, no file). X11 has no prompt and no settings page to open.
//  - Accessibility: trusted while the session's accessibility bus has IsEnabled set; turning it on
//    sets IsEnabled on the session bus.
//  - Microphone: granted (Linux has no per-application grant); tests pass their own.
//  - Local network: an Avahi browse of the pairing service; granted once the browse runs.
#include "quillora/policies/OnboardingCore.h"

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

#include "quillora/platform/OwnedThreads.h"
#include <optional>
#include <vector>

namespace quillora::platform::net {
class ServiceBrowserBackend;
}

namespace quillora::onboarding {

class QtScheduler final : public policies::Scheduler {
public:
    double now() const override;
    void after(double seconds, std::function<void()> work) override;
};

class X11ScreenRecordingAuthorizer final : public policies::ScreenRecordingAuthorizing {
public:
    X11ScreenRecordingAuthorizer(policies::KeyValueStore& defaults, std::string key);
    bool isGranted() override;
    bool requestAccess() override;
    void probeCapture(std::function<void(bool)> done) override;
    bool hasAsked() override;
    void markAsked() override;
    void openSettings() override;
    // Gives up the single-instance claim first (`releaseInstance`), so the new copy does not hand
    // over to this one, then starts this executable again and quits.
    void relaunch() override;

    std::function<void()> releaseInstance;
    // Replaces starting the new copy, for tests.
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
    std::function<void()> quit;

private:
    policies::PersistedAskedFlag flag_;
};

// Nothing here waits on the bus: the accessibility thread asks it, and the answers come back
// through the event loop of the thread that owns the authorizer.
class AtspiAccessibilityAuthorizer final : public policies::AccessibilityAuthorizing {
public:
    AtspiAccessibilityAuthorizer();
    ~AtspiAccessibilityAuthorizer() override;
    // The last reading of the bus's IsEnabled, waiting only for the process's first; each question
    // renews it in the background, and whenChanged's callbacks run when the new reading differs.
    bool isTrusted() override;
    // Sets org.a11y.Status IsEnabled on the session bus.
    void openSettings() override;
    void turnOn(std::function<void()> done) override;
    void whenChanged(std::function<void()> changed) override;
    // At once when a reading has answered; else when the first one answers, or after 2 s without
    // an answer, from when on isTrusted() says false until one comes and waits no more.
    void whenKnown(std::function<void()> known) override;

private:
    void answered(bool trusted);

    QObject owner_; // the owning thread's context for the answers
    std::optional<bool> shown_; // what isTrusted() last answered, to tell a change
    std::vector<std::function<void()>> changed_;
};

enum class MicrophoneStatus { granted, denied, notDetermined, unknown };

class MicrophoneAuthorizing {
public:
    virtual ~MicrophoneAuthorizing() = default;
    virtual MicrophoneStatus status() = 0;
    // Asks when not determined; `done` runs on the owning thread.
    virtual void request(std::function<void()> done) = 0;
    // The system's microphone settings (none on Linux).
    virtual void openSettings() {}
};

class LinuxMicrophoneAuthorizer final : public MicrophoneAuthorizing {
public:
    MicrophoneStatus status() override { return MicrophoneStatus::granted; }
    void request(std::function<void()> done) override {
        if (done) done();
    }
};

class AvahiLocalNetworkAuthorizer final : public policies::LocalNetworkAuthorizing {
public:
    AvahiLocalNetworkAuthorizer();
    ~AvahiLocalNetworkAuthorizer() override;
    bool isGranted() override;
    void requestAccess() override;

private:
    // The outcome, shared with the browser's reports (which may come after the authorizer went).
    struct Outcome {
        std::mutex lock;
        bool granted = false;
    };
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
    std::shared_ptr<platform::net::ServiceBrowserBackend> browser_;
    // The browse starts and stops here, never on the caller's thread: both talk to the daemon over
    // D-Bus and may wait for it. Joined when the authorizer goes.
    platform::OwnedThreads work_;
};

// Everything granted, nothing asked; for showing the screens without a desktop.
class PreviewAuthorizer final : public policies::ScreenRecordingAuthorizing {
public:
    bool isGranted() override { return true; }
    bool requestAccess() override { return true; }
    void probeCapture(std::function<void(bool)> done) override { done(true); }
    bool hasAsked() override { return true; }
    void markAsked() override {}
    void openSettings() override {}
    void relaunch() override {}
};

} // namespace quillora::onboarding
