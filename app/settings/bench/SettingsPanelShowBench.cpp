// The settings panel shown as the gallery panel shows it (built with the host values the app
// passes, shown and painted once) beside the gallery panel's own show-and-paint over a small
// library, in one run, wall and CPU time each. The goal: the settings panel at most 0.75 × the
// gallery panel. Each is measured several times after one warm-up; the medians are printed.
// The rows below the first screen are built after the first paint; the time until the last of
// them is in place is printed as well ("settings_panel_settled"), with no goal.
#include "quillora/library/ImageStore.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/platform/GlobalHotkeys.h"
#include "quillora/platform/Settings.h"
#include "quillora/settings/LoginItem.h"
#include "quillora/settings/SettingsView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace quillora;

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

struct Sample {
    double wallMs = 0, cpuMs = 0;
};

template <typename Show>
Sample measure(Show show) {
    QElapsedTimer clock;
    const double cpu0 = cpuMs();
    clock.start();
    show();
    return {clock.nsecsElapsed() / 1e6, cpuMs() - cpu0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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
    library::ImageStoreOptions options;
    options.imagesDir = folder;
    options.settings = &settings;
    options.recordingsRoot = scratch.path() + "/recordings";
    options.editableDocumentsRoot = scratch.path() + "/editable";
    library::ImageStore store(options);
    platform::GlobalHotkeys hotkeys(settings);
    settings::LoginItem loginItem(QCoreApplication::applicationFilePath().toStdString());
    loginItem.setAutostartFolder((scratch.path() + "/autostart").toStdString());

    // What the app passes (the shell's callbacks do nothing here: none runs while the panel shows).
    auto host = [&] {
        settings::SettingsHost h;
        h.settings = &settings;
        h.onBack = [] {};
        h.onClearGallery = [] {};
        h.imageStore = &store;
        h.updateState = [] { return settings::UpdateRows{}; };
        h.observeUpdateState = [](std::function<void()>) { return std::function<void()>([] {}); };
        h.onCheckForUpdates = [] {};
        h.installsUpdatesAutomatically = [] { return true; };
        h.setInstallsUpdatesAutomatically = [](bool) {};
        h.onInstallReadyUpdate = [] {};
        h.onSilentUpdateCheck = [] {};
        h.onShowWelcome = [] {};
        h.onShowAcknowledgements = [] {};
        h.onQuit = [] {};
        h.lastUpdateCheckDate = [] { return std::optional(std::chrono::system_clock::now()); };
        bool optIn = true;
        h.checkInEnabledStore = settings::CheckInEnabledStore{[optIn] { return optIn; }, [](bool) {}};
        h.onCheckInChanged = [] {};
        h.hotkeys = &hotkeys;
        h.loginItem = &loginItem;
        h.screenRecording.granted = [] { return std::optional<bool>(true); };
        h.microphone.granted = [] { return std::optional<bool>(true); };
        h.accessibility.granted = [] { return std::optional<bool>(true); };
        h.appVersion = QStringLiteral("0.1.0");
        h.reduceMotion = [] { return false; };
        return h;
    };
    auto showGallery = [&] {
        library::GalleryView view(store);
        view.resize(380, 648);
        view.show();
        view.grab();
    };
    auto showSettings = [&] {
        settings::SettingsView view(host());
        view.resize(380, 648);
        view.show();
        view.grab();
    };
    auto settleSettings = [&] {
        settings::SettingsView view(host());
        view.resize(380, 648);
        view.show();
        view.grab();
        while (view.pageRowsPending()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        view.grab();
    };

    // Between samples, outside the timed part: the gallery's thumbnails decode on the thread pool
    // after its show returns; left running they would be counted in the next sample's CPU time.
    // (waitForDone would also end the pool's threads, and the next gallery sample would pay for
    // starting them again.)
    auto quiet = [] {
        while (QThreadPool::globalInstance()->activeThreadCount() > 0) QThread::msleep(1);
        QCoreApplication::processEvents();
    };
    // Warm both once, so neither pays for loading fonts, styles and the library first.
    showGallery();
    showSettings();
    constexpr int runs = 15;
    settleSettings();
    std::vector<double> galleryWall, galleryCpu, settingsWall, settingsCpu, settledWall, settledCpu;
    for (int i = 0; i < runs; ++i) {
        // Alternating, so a burst of load on the machine falls on both.
        quiet();
        const Sample g = measure(showGallery);
        quiet();
        const Sample s = measure(showSettings);
        quiet();
        const Sample all = measure(settleSettings);
        galleryWall.push_back(g.wallMs);
        galleryCpu.push_back(g.cpuMs);
        settingsWall.push_back(s.wallMs);
        settingsCpu.push_back(s.cpuMs);
        settledWall.push_back(all.wallMs);
        settledCpu.push_back(all.cpuMs);
    }
    const double gw = median(galleryWall), gc = median(galleryCpu), sw = median(settingsWall), sc = median(settingsCpu);
    std::printf("settings_panel_show wall_ms=%.1f cpu_ms=%.1f gallery_panel_show wall_ms=%.1f cpu_ms=%.1f "
                "wall_ratio=%.2f cpu_ratio=%.2f goal<=0.75\n",
                sw, sc, gw, gc, sw / gw, gc > 0 ? sc / gc : 0.0);
    const double aw = median(settledWall), ac = median(settledCpu);
    std::printf("settings_panel_settled wall_ms=%.1f cpu_ms=%.1f wall_ratio=%.2f cpu_ratio=%.2f (every row built, no goal)\n",
                aw, ac, aw / gw, gc > 0 ? ac / gc : 0.0);
    return 0;
}
