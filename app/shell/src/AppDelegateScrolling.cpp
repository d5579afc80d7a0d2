// The delegate's side of a scrolling capture (the gate, one controller per capture, its three
// outcomes, saving and announcing the stitched image) and the laser trigger set-up.
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/shell/QuitSteps.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Logger.h"
#include "quillora/scrolling/LongCapturePolicy.h"
#include "quillora/shell/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QMimeData>
#include <QTimer>
#include <cstring>
#include <QUrl>
#include <thread>

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

struct SavedScrolling {
    fs::path url;
    std::optional<QByteArray> pasteablePng;
    std::optional<QImage> picture;
};

platform::RgbaImage rgbaOf(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    platform::RgbaImage out(rgba.width(), rgba.height());
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(out.row(y), rgba.constScanLine(y), out.stride());
    return out;
}

// Off the GUI thread: the file, the clipboard's form of a long image and the card's picture.
std::optional<SavedScrolling> saveScrollingResult(capture::ScreenCaptureManager& manager,
                                                  const scrolling::ScrollingCaptureResult& result) {
    SavedScrolling saved;
    try {
        saved.url = manager.savePNGData(std::vector<std::uint8_t>(result.png.begin(), result.png.end()));
    } catch (...) {
        return std::nullopt;
    }
    if (!result.image.isNull()) {
        if (auto pasteable = scrolling::PasteableImage::make(rgbaOf(result.image)))
            saved.pasteablePng = QByteArray(reinterpret_cast<const char*>(pasteable->png.data()),
                                            static_cast<qsizetype>(pasteable->png.size()));
        saved.picture = capture::downsampleImage(result.image, saved.url);
    }
    return saved;
}

} // namespace

void AppDelegate::startScrollingCapture() {
    // A key pressed just before a quit: the picker would only hold the GUI thread on its way out.
    if (isCapturing_ || quitsteps::isQuitting()) return;
    if (recordingCoordinator && recordingCoordinator->state() != recording::RecordingCoordinator::CoordinatorState::idle) {
        QApplication::beep();
        return;
    }
    if (!hasScreenCaptureAccess()) {
        showPermissionNeededAlert(QStringLiteral("Screen Recording"));
        return;
    }
    // A key pressed as the app starts may come before the capture's own display connections are
    // open: the capture starts once they are, and this thread never waits for them.
    if (neighbours.scrollingCaptureReady) {
        QPointer<AppDelegate> self(this);
        if (!neighbours.scrollingCaptureReady([self] {
                if (self) self->startScrollingCapture();
            }))
            return;
    }
    setIsCapturing(true);
    removeGalleryClickMonitors();
    hideGalleryPanel();
    scrollingCapture = neighbours.makeScrollingCaptureController();
    scrolling::ScrollingCaptureController* controller = scrollingCapture.get();
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QPointer<AppDelegate> self(this);
    QPointer<QScreen> where(screen);
    controller->onCancelled = [self] {
        if (self) self->endScrollingCapture();
    };
    controller->onMessage = [self, where](const QString& text) {
        if (self) self->scrollingCaptureMessage(text, where);
    };
    controller->onFinished = [self, controller, where](const scrolling::ScrollingCaptureResult& result) {
        if (self) self->scrollingCaptureFinished(result, controller, where);
    };
    controller->setWantsRecording(false);
    controller->requestSelection();
}

void AppDelegate::endScrollingCapture() {
    setIsCapturing(false);
    imageStore->setIsSaving(false);
    restoreGalleryClickMonitors();
    // The controller may be inside one of its own callbacks: it goes once the call stack unwinds,
    // or with the delegate when the application quits first.
    if (scrollingCapture) {
        endedScrollingCaptures_.push_back(std::move(scrollingCapture));
        QTimer::singleShot(0, this, [this] { endedScrollingCaptures_.clear(); });
    }
}

void AppDelegate::scrollingCaptureMessage(const QString& text, QScreen* screen) {
    appLog().notice("[Quillora] Scrolling capture ended with a message");
    endScrollingCapture();
    toast->showError("Scrolling capture", text.toStdString(), screen);
}

void AppDelegate::scrollingCaptureFinished(const scrolling::ScrollingCaptureResult& result,
                                           scrolling::ScrollingCaptureController* controller, QScreen* screen) {
    imageStore->setIsSaving(true);
    finishScrollingCapture(result, controller, screen);
}

void AppDelegate::finishScrollingCapture(const scrolling::ScrollingCaptureResult& result,
                                         scrolling::ScrollingCaptureController* controller, QScreen* screen) {
    QPointer<AppDelegate> self(this);
    QPointer<QScreen> where(screen);
    capture::ScreenCaptureManager* manager = captureManager.get();
    backgroundWork_.start("quillora-scroll", [self, where, manager, result, controller] {
        std::optional<SavedScrolling> saved = saveScrollingResult(*manager, result);
        QMetaObject::invokeMethod(qApp, [self, where, saved, result, controller] {
            if (!self) return;
            AppDelegate& d = *self;
            // The controller lives until the end step below, which comes after this.
            if (d.scrollingCapture.get() == controller && controller->stage()) {
                controller->stage()->close();
                controller->clearStage();
            }
            if (!saved) {
                d.endScrollingCapture();
                const bool lowOnSpace = capture::ScreenCaptureManager::isVolumeLowOnSpace(
                    fs::path(d.imageStore->imagesDir().toStdString()));
                d.toast->showError("Screenshot failed",
                                   lowOnSpace ? FailureWording::diskFullText : FailureWording::tryAgainText,
                                   where);
                appLog().error("[Quillora] Scrolling capture save failed");
                Q_EMIT d.captureFinished(false);
                return;
            }
            const QString file = QString::fromStdString(saved->url.string());
            // The clipboard counts only when the app owns it afterwards; the card never claims a copy
            // that did not happen.
            const bool copied = d.copyPngWithFile(saved->pasteablePng.value_or(result.png), file);
            d.imageStore->setSelectedImageID(QString::fromStdString(saved->url.filename().string()));
            d.imageStore->reload();
            if (copied) d.sendHandOffSignal();
            QStringList notes;
            if (result.note) notes << *result.note;
            if (!result.verified) notes << QStringLiteral("Last part not verified");
            const std::optional<std::string> joined =
                notes.isEmpty() ? std::nullopt : std::optional<std::string>(notes.join(QStringLiteral(" · ")).toStdString());
            const ToastWording::Words words =
                copied ? ToastWording::words("Captured", std::nullopt, joined, false, false)
                       : ToastWording::words("Captured", "Clipboard unavailable. Copy again from the gallery.",
                                             std::nullopt, false, false);
            if (!d.toast->wasDismissedByUser()) d.neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
            appLog().info("scrolling_result_shown note=" + joined.value_or(std::string("none")));
            d.toast->showContent(saved->url, saved->picture, words, false, where);
            d.endScrollingCapture();
            Q_EMIT d.captureFinished(true);
        }, Qt::QueuedConnection);
    });
}

// ------------------------------------------------------------------ laser

void AppDelegate::setUpLaser() {
    if (!settings_.contains("laserTrigger")) {
        const std::optional<bool> older = settings_.optionalBool("globalFnLaser");
        settings_.setValue("laserTrigger", older.value_or(true) ? QStringLiteral("fn") : QStringLiteral("off"));
        settings_.remove("globalFnLaser");
        globalHotkeys->setShortcut(QStringLiteral("laserPointer"), std::nullopt);
    }
    auto readTrigger = [this] {
        return recording::laserTriggerFromRawValue(settings_.stringValue("laserTrigger")).value_or(recording::LaserTrigger::fn);
    };
    fnLaserController = neighbours.makeFnLaserController();
    fnLaserController->setTrigger(readTrigger());
    QPointer<AppDelegate> self(this);
    laserDefaultsObserver_ = connect(&settings_, &platform::Settings::changed, this, [self, readTrigger] {
        QTimer::singleShot(0, qApp, [self, readTrigger] {
            if (self && self->fnLaserController) self->fnLaserController->setTrigger(readTrigger());
        });
    });
    if (recordingCoordinator) {
        recording::RecordingCoordinator* coordinator = recordingCoordinator.get();
        laserRecordingObserver_ = coordinator->stateChanged.connect([self, coordinator] {
            if (!self || !self->fnLaserController) return;
            // From the countdown on the laser waits; idle and picking let it run.
            const bool pause = coordinator->state() >= recording::RecordingCoordinator::CoordinatorState::countingDown;
            if (pause == self->fnLaserController->paused()) return;
            self->fnLaserController->setPaused(pause);
            self->fnLaserController->reapplyActivation();
        });
    }
}

LaserKey laserTriggerKey(recording::LaserTrigger trigger) {
    switch (trigger) {
    case recording::LaserTrigger::fn: return {0xffe4, QStringLiteral("Right Ctrl")};   // XK_Control_R
    case recording::LaserTrigger::leftControl: return {0xffe3, QStringLiteral("Left Ctrl")}; // XK_Control_L
    case recording::LaserTrigger::off: break;
    }
    return {0, {}};
}

} // namespace quillora::shell
