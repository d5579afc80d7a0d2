#pragma once
// What the shell uses of onboarding and permissions: the permissions onboarding and its state
// machine, the permissions window, the welcome card's coordinator, window and view, and the brand
// font and colours that the toast cards share with onboarding.
#include "quillora/common/ServiceSupport.h"

#include <quillora/platform/Settings.h>
#include <quillora/policies/OnboardingCore.h>

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QWindow>
#include "quillora/common/SettingsKeyValueStore.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quillora::onboarding {

// The settings key under which the screen-recording authorizer remembers that it asked once.
inline constexpr char hasAskedScreenRecordingKey[] = "com.norvane.quillora.permissions.hasAskedScreenRecording";

// The application's settings as the policies' key-value store.
using SettingsKeyValueStore = common::SettingsKeyValueStore;

// ---------------------------------------------------------------------------------------------
// Permissions onboarding

using OnboardingStateMachine = policies::OnboardingStateMachine;

// Made with the screen-recording authorizer (over the standard settings and
// `hasAskedScreenRecordingKey`), the accessibility authorizer and the local-network authorizer.
// The completion stands for the application delegate, which the onboarding holds weakly: the
// shell passes a callback that does nothing once the delegate is gone.
class PermissionsOnboarding {
public:
    virtual ~PermissionsOnboarding() = default;

    virtual QWindow* window() const = 0;
    // Present while the onboarding window runs.
    virtual OnboardingStateMachine* machine() const = 0;

    // Brings an open onboarding window forward; else opens it on the first step still needed, and
    // calls `onboardingFinished` when the onboarding ends, or at once when no step is needed.
    virtual void showIfNeeded(std::function<void()> onboardingFinished) = 0;
    // The same, after set-up: when a permission was revoked, and from a status-item click.
    virtual void showFromActivation(std::function<void()> finishSetUp) = 0;
    virtual void showFromStatusItem(std::function<void()> finishSetUp) = 0;

    // The two grants the launch gate and the activation check read, through the onboarding's own
    // authorizers.
    virtual bool screenRecordingGranted() { return true; }
    virtual bool accessibilityTrusted() { return true; }
    // The switch behind the hub's "Turn on" for accessibility, for the settings' row to use too;
    // `done` runs on the owning thread once accessibilityTrusted() tells the outcome.
    virtual void turnOnAccessibility(std::function<void()> done) {
        if (done) done();
    }
    // `changed` runs on the owning thread each time a later reading may have changed what
    // accessibilityTrusted() answers (a reading that answers in the background).
    virtual void whenAccessibilityChanged(std::function<void()> changed) { (void)changed; }
    // `known` runs on the owning thread once accessibilityTrusted() answers without waiting on
    // the bus: at once when it already does.
    virtual void whenAccessibilityKnown(std::function<void()> known) {
        if (known) known();
    }
    // While the onboarding window is open the application is a regular one (and counts as busy).
    virtual bool isRegularApplication() const { return false; }
    // Gives up the single-instance claim, before a relaunch starts the new copy.
    std::function<void()> releaseSingleInstance;
};

// No onboarding steps exist, so every way in ends at once with `onboardingFinished` and the
// application goes on to its full set-up.
class NullPermissionsOnboarding final : public PermissionsOnboarding {
public:
    QWindow* window() const override { return nullptr; }
    OnboardingStateMachine* machine() const override { return nullptr; }
    void showIfNeeded(std::function<void()> onboardingFinished) override { finish(onboardingFinished); }
    void showFromActivation(std::function<void()> onboardingFinished) override { finish(onboardingFinished); }
    void showFromStatusItem(std::function<void()> onboardingFinished) override { finish(onboardingFinished); }

private:
    static void finish(const std::function<void()>& onboardingFinished) {
        if (onboardingFinished) onboardingFinished();
    }
};

class RecordingPermissionsOnboarding final : public PermissionsOnboarding {
public:
    services::CallLog log;
    QWindow* presetWindow = nullptr;
    OnboardingStateMachine* presetMachine = nullptr;
    // Whether the onboarding ends at once (calls `onboardingFinished`) when shown.
    bool finishesAtOnce = false;

    QWindow* window() const override { return presetWindow; }
    OnboardingStateMachine* machine() const override { return presetMachine; }
    void showIfNeeded(std::function<void()> onboardingFinished) override {
        show("showIfNeeded", onboardingFinished);
    }
    void showFromActivation(std::function<void()> onboardingFinished) override {
        show("showFromActivation", onboardingFinished);
    }
    void showFromStatusItem(std::function<void()> onboardingFinished) override {
        show("showFromStatusItem", onboardingFinished);
    }
    void turnOnAccessibility(std::function<void()> done) override {
        log.record("turnOnAccessibility");
        if (done) done();
    }

private:
    void show(std::string_view name, const std::function<void()>& onboardingFinished) {
        log.record(name);
        if (finishesAtOnce && onboardingFinished) onboardingFinished();
    }
};

// The shared "Permissions" window.
class PermissionsWindowController {
public:
    virtual ~PermissionsWindowController() = default;
    // Brings the window forward or creates it, and activates the application.
    virtual void show() = 0;
};

class NullPermissionsWindowController final : public PermissionsWindowController {
public:
    void show() override {}
};

class RecordingPermissionsWindowController final : public PermissionsWindowController {
public:
    services::CallLog log;
    void show() override { log.record("show"); }
};

// ---------------------------------------------------------------------------------------------
// Welcome card

// Decides when the welcome card shows (the policies' coordinator over the application's settings).
// Once the user has left it, "hasCompletedWelcome" keeps it from coming back at later launches.
namespace detail {
struct WelcomeStorage {
    explicit WelcomeStorage(platform::Settings& settings) : store(settings) {}
    SettingsKeyValueStore store;
};
} // namespace detail

class WelcomeCoordinator : private detail::WelcomeStorage, public policies::WelcomeCoordinator {
public:
    static constexpr char hasCompletedWelcomeKey[] = "hasCompletedWelcome";
    WelcomeCoordinator(platform::Settings& storage, std::function<void()> onPresent,
                       std::function<void()> onLaunchCapture, std::function<void()> onOpenPopover)
        : detail::WelcomeStorage(storage),
          policies::WelcomeCoordinator(store, std::move(onPresent), std::move(onLaunchCapture), std::move(onOpenPopover)) {}
};

// The welcome card's content.
class WelcomeView {
public:
    virtual ~WelcomeView() = default;
    virtual QString hotkeyDisplay() const = 0;
    virtual void setHotkeyDisplay(const QString& text) = 0;
    // The key caps of the full-screen, scrolling and record shortcuts (none: no shortcut set).
    virtual void setShortcutKeys(const std::optional<QString>& fullScreen, const std::optional<QString>& scrolling,
                                 const std::optional<QString>& record) {
        (void)fullScreen;
        (void)scrolling;
        (void)record;
    }
    // The key that shows the laser, as the laser setting names it ("Right Ctrl"); none: the laser
    // is off and the record row does not offer it.
    virtual void setLaserKey(const std::optional<QString>& key) { (void)key; }
    std::function<void()> onGetStarted;
};

class NullWelcomeView final : public WelcomeView {
public:
    QString hotkeyDisplay() const override { return hotkeyDisplay_; }
    void setHotkeyDisplay(const QString& text) override { hotkeyDisplay_ = text; }

private:
    QString hotkeyDisplay_;
};

class RecordingWelcomeView final : public WelcomeView {
public:
    services::CallLog log;
    QString hotkeyDisplay() const override { return hotkeyDisplay_; }
    void setHotkeyDisplay(const QString& text) override {
        log.record("setHotkeyDisplay", text);
        hotkeyDisplay_ = text;
    }

private:
    QString hotkeyDisplay_;
};

// Created with the welcome window. Closing the window does not close it: it calls
// `onPassiveDismiss` instead, and the shell decides.
class WelcomeWindowController {
public:
    virtual ~WelcomeWindowController() = default;
    virtual QWindow* window() const = 0;
    std::function<void()> onPassiveDismiss;
};

class NullWelcomeWindowController final : public WelcomeWindowController {
public:
    QWindow* window() const override { return nullptr; }
};

class RecordingWelcomeWindowController final : public WelcomeWindowController {
public:
    mutable services::CallLog log;
    QWindow* presetWindow = nullptr;
    QWindow* window() const override {
        log.record("window");
        return presetWindow;
    }
};

// Shows a window growing from 97 % of its size to its full size.
class WindowPopIn {
public:
    virtual ~WindowPopIn() = default;
    virtual void animateWindowPopIn(QWindow* window) = 0;
};

class NullWindowPopIn final : public WindowPopIn {
public:
    void animateWindowPopIn(QWindow*) override {}
};

class RecordingWindowPopIn final : public WindowPopIn {
public:
    services::CallLog log;
    void animateWindowPopIn(QWindow* window) override { log.record("animateWindowPopIn", window ? "window" : "none"); }
};

// ---------------------------------------------------------------------------------------------
// Brand look

inline constexpr char brandTypefaceName[] = "BricolageGrotesque";

// The brand variable typeface at `size` points (device-independent pixels) with its weight and
// width axes, or, when the typeface is not installed, the system font at that size: heavy from
// weight 700, regular below.
// With the variable typeface installed, weight and width go through the font's weight and stretch
// (the "wdth" axis and stretch both count in percent of normal); the application itself uses the
// static instances below (Qt 6.4 cannot set variation axes).
inline QFont brandFont(double size, double weight, double width, bool brandTypefaceAvailable) {
    QFont font;
    if (brandTypefaceAvailable) {
        font.setFamilies({QString::fromLatin1(brandTypefaceName), QStringLiteral("Bricolage Grotesque")});
        const int wght = std::isfinite(weight) ? std::clamp(static_cast<int>(std::lround(weight)), 1, 1000) : 400;
        const int wdth = std::isfinite(width) ? std::clamp(static_cast<int>(std::lround(width)), 1, 4000) : 100;
        font.setWeight(static_cast<QFont::Weight>(wght));
        font.setStretch(wdth);
    } else {
        font.setWeight(weight >= 700 ? QFont::ExtraBold : QFont::Normal);
    }
    // Device-independent pixels, as the static instances below and the screens' layouts.
    if (size > 0 && std::isfinite(size)) font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    return font;
}

// The family of the brand typeface's static instance for a size (its optical size, 12 to 96), a
// weight and a width; the build makes one instance per triple the screens use.
inline QString brandInstanceFamily(double size, double weight, double width) {
    auto text = [](double v) {
        QString s = QString::number(v, 'f', 2);
        while (s.endsWith(QLatin1Char('0'))) s.chop(1);
        if (s.endsWith(QLatin1Char('.'))) s.chop(1);
        return s;
    };
    const double opsz = std::isfinite(size) ? std::clamp(size, 12.0, 96.0) : 12.0;
    return QStringLiteral("Bricolage Grotesque Q %1 %2 %3").arg(text(opsz), text(weight), text(width));
}

inline QFont brandFont(double size, double weight, double width) {
    const QString instance = brandInstanceFamily(size, weight, width);
    if (QFontDatabase::hasFamily(instance)) {
        // The screens are laid out in device-independent pixels, so the size is one too.
        QFont font(instance);
        if (size > 0 && std::isfinite(size)) font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
        return font;
    }
    const bool available = QFontDatabase::hasFamily(QString::fromLatin1(brandTypefaceName)) ||
                           QFontDatabase::hasFamily(QStringLiteral("Bricolage Grotesque"));
    return brandFont(size, weight, width, available);
}

// The brand ink: text and symbols of the capture card's hint pill.
inline const QColor& brandInkColor() {
    static const QColor color(13, 13, 15);
    return color;
}

// The brand red: the disc behind the exclamation mark of the brand toast card's problem symbol.
inline const QColor& brandRedColor() {
    static const QColor color(255, 59, 48);
    return color;
}

} // namespace quillora::onboarding
