#include "quillora/shell/region/RegionCaptureFlow.h"

#include "quillora/capture/OutOfCaptures.h"

#include "quillora/capture/region/AccessibilityReader.h"
#include "quillora/capture/region/X11KeyTapSource.h"

#include "quillora/capture/CaptureFileName.h"
#include "quillora/capture/Downsampling.h"
#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/Logger.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/shell/ToastWording.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace quillora::shell::region {

namespace fs = std::filesystem;
using capture::ScreenCaptureManager;
using capture::ServiceTimeLimit;
using Phase = cr::CaptureWatch::Phase;

namespace {
const platform::Logger& appLog() {
    static const platform::Logger log("com.quillora", "app");
    return log;
}
const platform::Logger& captureLog() {
    static const platform::Logger log("com.quillora", "capture");
    return log;
}
std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown error";
}
bool isClosed(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const cr::CaptureTicket::Closed&) {
        return true;
    } catch (...) {
    }
    return false;
}
void onGui(QObject* context, std::function<void()> f) { QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection); }
} // namespace

RegionCaptureFlow::RegionCaptureFlow(Dependencies dependencies, QObject* parent) : QObject(parent), d_(std::move(dependencies)) {
    watchdog_.setInterval(500);
    connect(&watchdog_, &QTimer::timeout, this, &RegionCaptureFlow::regionWatchdogTick);
}

long RegionCaptureFlow::clipboardChangeCount() {
    // X11 has no change counter. The clipboard's state is the app's own write while the app
    // still holds it, so "unchanged since the copy" means "that write is still there"; the
    // flow's own copy must not count as a change.
    return platform::Clipboard::currentWrite().value_or(-1);
}

RegionCaptureFlow::~RegionCaptureFlow() {
    if (regionCapture_) endRegionCapture(regionCapture_, cr::RegionCaptureEnd::cancelled);
    // A save worker may be waiting for the GUI thread to answer; keep answering until it ends.
    saveWork_.stopAndJoin([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

fs::path RegionCaptureFlow::newCaptureFile() const {
    return d_.captureManager.imagesDir / capture::uniqueCaptureFileName(d_.captureManager.imagesDir, "Quillora", "png", d_.captureManager.now());
}

void RegionCaptureFlow::startRegionCapture() {
    if (regionCapture_ && regionCapturePhase(*regionCapture_) == Phase::idle)
        endRegionCapture(regionCapture_, cr::RegionCaptureEnd::replaced);
    if (d_.isCapturing && d_.isCapturing()) return;
    if (d_.recordingBusy && d_.recordingBusy()) {
        QApplication::beep();
        return;
    }
    if (!capture::screenCaptureAccess()) {
        if (d_.showPermissionAlert) d_.showPermissionAlert(QStringLiteral("Screen Recording"));
        return;
    }
    if (d_.setIsCapturing) d_.setIsCapturing(true);
    if (d_.removeGalleryClickMonitors) d_.removeGalleryClickMonitors();
    d_.imageStore.setIsSaving(true);
    QPointer<QScreen> screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    pickMap_ = std::make_shared<cr::PickMap>(listOnScreenWindows(true), cr::accessibilityNodeReader(), static_cast<std::int32_t>(::getpid()),
                                             d_.reaper);
    pickMap_->prepare(nullptr, nullptr);
    regionCapture_ = std::make_shared<cr::RegionCapture>(cr::systemUptime());
    captureLog().notice("capture_begin kind=region");
    watchdog_.start();
    runRegionCapture(regionCapture_, screen);
}

void RegionCaptureFlow::runRegionCapture(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen) {
    if (systemSelection_) systemSelection_->setSuperseded();
    auto holder = std::make_shared<std::weak_ptr<cr::Crosshair>>();
    auto selection = std::make_shared<cr::SystemSelection>([holder] {
        auto tool = holder->lock();
        return tool && tool->sendLine("cancel");
    });
    systemSelection_ = selection;
    auto pass = std::make_shared<Pass>();
    pass->capture = capture;
    pass->picker = new AreaSelection(pickMap_, d_.pickerProgram, d_.reaper);
    pass->round = std::make_shared<cr::SelectionRound>();
    pass->screen = screen;
    pass->selection = selection;
    d_.captureManager.recreateImagesDirIfMissing();
    const fs::path url = newCaptureFile();
    QPointer<RegionCaptureFlow> self(this);
    std::shared_ptr<cr::Crosshair> tool;
    try {
        tool = cr::Crosshair::launch(d_.pickerProgram, {"area", url.string()}, [self, pass](const std::string& line) {
            onGui(qApp, [=] {
                if (self) self->toolLine(pass, line);
            });
        });
    } catch (...) {
        const auto error = std::current_exception();
        delete pass->picker.data();
        endRegionCapture(capture, cr::RegionCaptureEnd::failed);
        d_.toast.showError("Screenshot failed", FailureWording::message(error), screen);
        appLog().error("[Quillora] Region capture failed: " + platform::Logger::redact({describe(error)}));
        return;
    }
    *holder = tool;
    capture->crosshair = tool;
    capture->round = pass->round;
    selection->watch(tool);

    // The flow's own Space tap, on the input thread: the helper holds the keyboard,
    // so the tap watches Space through raw key events; the helper's grab keeps that Space from
    // the application underneath. Its press shows the own picker unless the left button is down
    // (the helper's drag then moves the area with Space); its release reaches the picker's key
    // view only when the picker's own, newer tap did not take it (KeyTapChain).
    const bool pickerHasPanels = pass->picker->hasPanels();
    std::weak_ptr<Pass> weakPass = pass;
    auto post = [](std::function<void()> f) {
        if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    };
    auto schedule = [](double seconds, std::function<void()> f) {
        QMetaObject::invokeMethod(qApp, [seconds, f = std::move(f)] { QTimer::singleShot(int(seconds * 1000), qApp, f); },
                                  Qt::QueuedConnection);
    };
    pass->space = cr::SpaceKeyTap::make(
        [pickerHasPanels](std::uint64_t, unsigned buttons) { return pickerHasPanels && (buttons & 1u) == 0; },
        [self, weakPass] {
            auto p = weakPass.lock();
            if (self && p) self->showAreaPicker(*p, SpaceSwitch::spaceTap);
        },
        [self, weakPass] {
            auto p = weakPass.lock();
            if (self && p) self->spaceReleased(*p);
        },
        d_.spaceSource ? d_.spaceSource : cr::X11KeyTapSource::watching(), post, schedule);
    capture->space = pass->space;
    pass->space->start();
    // One source switches a pass: the tap while it runs; the helper's report only without it.
    pass->helperReportsSpace = !pass->space->isRunning();

    tool->whenExited([self, url, pass, capture](int status) {
        onGui(qApp, [=] {
            if (self) self->collectToolCapture(status, url, pass, capture);
        });
    });
}

void RegionCaptureFlow::toolLine(const std::shared_ptr<Pass>& pass, const std::string& line) {
    if (onToolLine) onToolLine(line);
    if (!pass->helperReportsSpace) return;
    // Without a tap of its own the flow follows the helper, which holds the keyboard and reports
    // Space pressed with no button held.
    if (line == "space down") {
        if (pass->picker && pass->picker->hasPanels()) showAreaPicker(*pass, SpaceSwitch::helperReport);
    } else if (line == "space up") {
        spaceReleased(*pass);
    }
}

void RegionCaptureFlow::spaceReleased(const Pass& pass) {
    if (!pass.round->picking || !pass.picker) return;
    if (auto* view = pass.picker->keyPanel()) view->spaceReleased();
}

void RegionCaptureFlow::showAreaPicker(const Pass& pass, SpaceSwitch via) {
    auto capture = pass.capture.lock();
    const auto& round = pass.round;
    QPointer<AreaSelection> picker = pass.picker;
    if (!capture || round->picking || capture->round != round || capture != regionCapture_ || !picker) return;
    round->picking = true;
    const auto started = std::chrono::steady_clock::now();
    areaSelection_ = picker;
    QPointer<RegionCaptureFlow> self(this);
    std::weak_ptr<cr::RegionCapture> weak = capture;
    QPointer<QScreen> screen = pass.screen;
    picker->show(
        [self, weak, screen] {
            if (!self) return;
            self->areaSelection_ = nullptr;
            auto c = weak.lock();
            if (c && c == self->regionCapture_) self->runRegionCapture(c, screen);
        },
        [self, weak, screen](std::optional<AreaCapture> choice) {
            if (!self) return;
            self->areaSelection_ = nullptr;
            if (auto c = weak.lock()) self->areaPicked(choice, c, screen);
        });
    pass.selection->stop();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    char text[64];
    std::snprintf(text, sizeof text, "pick_shown ms=%.1f", ms);
    appLog().notice(text);
    if (onAreaPickerShown) onAreaPickerShown(via);
}

std::optional<ScreenCaptureManager::SavedCapture> RegionCaptureFlow::finishToolCapture(int status, const fs::path& url) {
    std::error_code ec;
    if (status != 0 || !fs::exists(url, ec)) {
        if (ScreenCaptureManager::isVolumeLowOnSpace(d_.captureManager.imagesDir)) throw PlatformError{PlatformError::fileDomain, 640, nullptr};
        // The helper failed (it did not cancel): a library it could not write in says so in the
        // same words as every other capture; anything else is a failure to try again.
        if (status == cr::pickerExitFailed) {
            d_.captureManager.checkImagesDirWritable();
            throw capture::CaptureError(capture::CaptureError::Code::saveFailed);
        }
        return std::nullopt;
    }
    QImage image(QString::fromStdString(url.string()));
    if (image.isNull()) throw capture::CaptureError(capture::CaptureError::Code::saveFailed);
    if (d_.captureManager.recordUsage) d_.captureManager.recordUsage("captures");
    return ScreenCaptureManager::SavedCapture{url, image, [image] { return capture::copyImageToPasteboard(image); }};
}

void RegionCaptureFlow::collectToolCapture(int status, fs::path url, std::shared_ptr<Pass> pass, std::shared_ptr<cr::RegionCapture> capture) {
    // The pass's own tap: Space reaches other applications again.
    if (pass->space) pass->space->stop();
    QPointer<AreaSelection> picker = pass->picker;
    const auto& round = pass->round;
    if (capture != regionCapture_ || capture->round != round) {
        if (picker && !round->picking) delete picker.data();
        return;
    }
    if (round->picking) {
        if (picker) picker->focusPanelUnderPointer();
        return;
    }
    if (picker) delete picker.data();
    capture->saving = true;
    saveCopyAnnounce(capture, pass->screen, [this, status, url] { return finishToolCapture(status, url); });
}

void RegionCaptureFlow::areaPicked(std::optional<AreaCapture> choice, std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen) {
    if (!choice) {
        endRegionCapture(capture, cr::RegionCaptureEnd::cancelled);
        return;
    }
    capture->saving = true;
    auto ticket = capture->ticket;
    // The picker's panels were just hidden; the window or pane is read from the screen next.
    capture::OutOfCaptures::settleScreen();
    saveCopyAnnounce(capture, screen, [this, c = *choice, ticket]() -> std::optional<ScreenCaptureManager::SavedCapture> {
        return captureAreaChoice(c, ticket);
    });
}

ScreenCaptureManager::SavedCapture RegionCaptureFlow::captureAreaChoice(const AreaCapture& choice,
                                                                        const std::shared_ptr<cr::CaptureTicket>& ticket) {
    std::uint32_t id = 0;
    std::optional<QRect> crop;
    if (auto* w = std::get_if<AreaCapture::Window>(&choice.what)) {
        id = w->id;
        const fs::path url = newCaptureFile();
        std::vector<std::string> args{"window", std::to_string(w->id)};
        if (!w->shadow) args.push_back("--no-shadow");
        args.push_back(url.string());
        const auto outcome = cr::runToolProcess(d_.pickerProgram, args, 8);
        if (outcome.kind == cr::ToolRunOutcome::Kind::timedOut) ServiceTimeLimit::logExpired(ServiceTimeLimit::Step::systemTool, 8);
        try {
            if (auto saved = finishToolCapture(outcome.succeeded() ? 0 : 1, url)) return *saved;
        } catch (...) {
        }
        appLog().notice("[Quillora] Window capture unavailable, taking the window alone");
    } else {
        const auto& pane = std::get<AreaCapture::Pane>(choice.what);
        id = pane.id;
        crop = QRect(int(pane.rect.x), int(pane.rect.y), int(pane.rect.width), int(pane.rect.height));
    }
    QImage image = d_.captureManager.captureWindowImage(id, crop);
    bool open = true;
    QMetaObject::invokeMethod(qApp, [&] { open = ticket->open; }, Qt::BlockingQueuedConnection);
    if (!open) throw cr::CaptureTicket::Closed();
    return d_.captureManager.saveWindowImage(image.copy());
}

void RegionCaptureFlow::saveCopyAnnounce(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen,
                                         std::function<std::optional<ScreenCaptureManager::SavedCapture>()> save) {
    QPointer<RegionCaptureFlow> self(this);
    saveWork_.start("quillora-save", [self, capture, screen, save = std::move(save)] {
        std::optional<ScreenCaptureManager::SavedCapture> saved;
        std::optional<QImage> card;
        std::exception_ptr error;
        try {
            saved = ServiceTimeLimit::run<std::optional<ScreenCaptureManager::SavedCapture>>(ServiceTimeLimit::Step::save, 20, save);
            if (saved) {
                capture->ticket->copy(saved->write, &RegionCaptureFlow::clipboardChangeCount,
                                      [](const std::function<void()>& f) { QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection); });
                try {
                    const fs::path url = saved->url;
                    card = ServiceTimeLimit::run<std::optional<QImage>>(ServiceTimeLimit::Step::cardPicture, 2,
                                                                        [url] { return capture::loadThumbnail(url).get(); });
                } catch (...) {
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        onGui(qApp, [self, capture, screen, saved, card, error] {
            if (!self) return;
            if (error) {
                self->fail(capture, screen, error);
                return;
            }
            if (!saved) {
                self->endRegionCapture(capture, cr::RegionCaptureEnd::cancelled);
                return;
            }
            auto& d = self->d_;
            const long now = clipboardChangeCount();
            if (!capture->ticket->copiedChange || *capture->ticket->copiedChange < 0 || *capture->ticket->copiedChange != now) {
                d.imageStore.reload();
            } else {
                d.imageStore.setSelectedImageID(QString::fromStdString(saved->url.filename().string()));
                d.imageStore.reload();
                if (d.handOffSignal) d.handOffSignal();
                if (d.warmUpTextRecognition) d.warmUpTextRecognition();
                d.toast.showContent(saved->url, card ? *card : saved->image,
                                    ToastWording::words("Screenshot saved", "Copied to clipboard", std::nullopt, false, false), false, screen);
            }
            const QString file = QString::fromStdString(saved->url.string());
            self->endRegionCapture(capture, cr::RegionCaptureEnd::saved);
            Q_EMIT self->captureEnded(QStringLiteral("saved"), file);
        });
    });
}

void RegionCaptureFlow::fail(std::shared_ptr<cr::RegionCapture> capture, QPointer<QScreen> screen, std::exception_ptr error) {
    if (isClosed(error)) return;
    endRegionCapture(capture, cr::RegionCaptureEnd::failed);
    d_.toast.showError("Screenshot failed", FailureWording::message(error), screen);
    appLog().error("[Quillora] Region capture failed: " + platform::Logger::redact({describe(error)}));
}

Phase RegionCaptureFlow::regionCapturePhase(const cr::RegionCapture& capture) const {
    if (areaSelection_ && areaSelection_->isShowing()) return Phase::pickerShown;
    if (capture.crosshair && capture.crosshair->isToolRunning()) return Phase::toolRunning;
    if (capture.ticket->copied) return Phase::copied;
    if (capture.ticket->copyAsked()) return Phase::copyAsked;
    if (capture.saving) return Phase::saving;
    return Phase::idle;
}

void RegionCaptureFlow::regionWatchdogTick() {
    auto capture = regionCapture_;
    if (!capture) return;
    const bool toolGone = !capture->crosshair || !capture->crosshair->isToolRunning();
    if (toolGone && (!capture->round || !capture->round->picking) && capture->space) capture->space->stop();
    switch (capture->watch.observe(regionCapturePhase(*capture), cr::systemUptime())) {
    case cr::CaptureWatch::Verdict::stuck: endRegionCapture(capture, cr::RegionCaptureEnd::lost); break;
    case cr::CaptureWatch::Verdict::done: endRegionCapture(capture, cr::RegionCaptureEnd::saved); break;
    case cr::CaptureWatch::Verdict::keepGoing: break;
    }
}

// `capture` is taken by value: callers pass `regionCapture_` itself, which this empties first.
void RegionCaptureFlow::endRegionCapture(std::shared_ptr<cr::RegionCapture> capture, cr::RegionCaptureEnd reason) {
    if (!capture || capture != regionCapture_) return;
    regionCapture_.reset();
    watchdog_.stop();
    capture->ticket->open = false;
    if (capture->space) capture->space->stop();
    if ((reason == cr::RegionCaptureEnd::lost || reason == cr::RegionCaptureEnd::replaced || reason == cr::RegionCaptureEnd::cancelled) &&
        areaSelection_) {
        QPointer<AreaSelection> picker = areaSelection_;
        areaSelection_ = nullptr;
        picker->close(false);
        picker->deleteLater();
    }
    // A helper still running (a capture ended from outside) is asked to go.
    if (capture->crosshair && capture->crosshair->isToolRunning()) capture->crosshair->sendLine("cancel");
    captureLog().notice("capture_end kind=region reason=" + cr::toString(reason));
    if (pickMap_) {
        pickMap_->logSummary();
        pickMap_.reset();
    }
    systemSelection_.reset();
    d_.imageStore.setIsSaving(false);
    if (d_.setIsCapturing) d_.setIsCapturing(false);
    if (d_.restoreGalleryClickMonitors) d_.restoreGalleryClickMonitors();
    if (reason != cr::RegionCaptureEnd::saved) Q_EMIT captureEnded(QString::fromStdString(cr::toString(reason)), QString());
}

} // namespace quillora::shell::region
