// The onboarding window's first paint beside the gallery panel's own show-and-paint over a small
// library, in one run, wall and CPU time each (the goal: the onboarding at most as slow).
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/platform/Settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>

using namespace quillora;

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

class Screen final : public policies::ScreenRecordingAuthorizing {
public:
    bool isGranted() override { return true; }
    bool requestAccess() override { return true; }
    void probeCapture(std::function<void(bool)> done) override { done(true); }
    bool hasAsked() override { return false; }
    void markAsked() override {}
    void openSettings() override {}
    void relaunch() override {}
};
class Untrusted final : public policies::AccessibilityAuthorizing {
public:
    bool isTrusted() override { return false; }
    void openSettings() override {}
};
class Network final : public policies::LocalNetworkAuthorizing {
public:
    bool isGranted() override { return false; }
    void requestAccess() override {}
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString folder = scratch.path() + "/images";
    QDir().mkpath(folder);
    QImage image(1440, 900, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    for (int i = 0; i < 24; ++i) image.save(folder + QString("/capture %1.png").arg(i, 2, 10, QChar('0')));
    platform::Settings settings(scratch.path() + "/settings.ini");

    // Warm both paths once, so neither pays for loading fonts and styles first.
    {
        library::ImageStoreOptions options;
        options.imagesDir = folder;
        options.settings = &settings;
        options.recordingsRoot = scratch.path() + "/recordings";
        options.editableDocumentsRoot = scratch.path() + "/editable";
        library::ImageStore store(options);
        library::GalleryView view(store);
        view.resize(380, 648);
        view.show();
        view.grab();
    }

    library::ImageStoreOptions options;
    options.imagesDir = folder;
    options.settings = &settings;
    options.recordingsRoot = scratch.path() + "/recordings";
    options.editableDocumentsRoot = scratch.path() + "/editable";
    library::ImageStore store(options);
    QElapsedTimer clock;
    double cpu0 = cpuMs();
    clock.start();
    library::GalleryView view(store);
    view.resize(380, 648);
    view.show();
    view.grab();
    const double galleryMs = clock.nsecsElapsed() / 1e6;
    const double galleryCpu = cpuMs() - cpu0;
    view.hide();

    Screen screen;
    Untrusted accessibility;
    Network network;
    onboarding::LinuxMicrophoneAuthorizer microphone;
    onboarding::desktop::PermissionsOnboarding flow(settings, screen, accessibility, network, microphone);
    cpu0 = cpuMs();
    clock.restart();
    flow.showIfNeeded({});
    flow.windowWidget()->grab();
    const double onboardingMs = clock.nsecsElapsed() / 1e6;
    const double onboardingCpu = cpuMs() - cpu0;

    std::printf("onboarding_first_paint wall_ms=%.1f cpu_ms=%.1f gallery_panel_show wall_ms=%.1f cpu_ms=%.1f "
                "wall_ratio=%.2f cpu_ratio=%.2f\n",
                onboardingMs, onboardingCpu, galleryMs, galleryCpu, onboardingMs / galleryMs,
                galleryCpu > 0 ? onboardingCpu / galleryCpu : 0.0);
    return 0;
}
