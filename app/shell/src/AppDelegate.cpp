#include "quillora/shell/AppDelegate.h"

#include "quillora/capture/OutOfCaptures.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/shell/QuitPolicy.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/library/gallery/GalleryView.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <thread>

namespace quillora::shell {
namespace {

const platform::Logger& appLog() {
    static const platform::Logger logger("com.quillora", "app");
    return logger;
}

} // namespace

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), settings_(options_.settings ? *options_.settings : platform::Settings::standard()) {
    library::ImageStore::Options storeOptions;
    storeOptions.settings = &settings_;
    if (options_.imagesDir) storeOptions.imagesDir = QString::fromStdString(options_.imagesDir->string());
    imageStore = std::make_unique<library::ImageStore>(storeOptions);
    captureManager = std::make_unique<capture::ScreenCaptureManager>(options_.imagesDir);
    globalHotkeys = std::make_unique<platform::GlobalHotkeys>(settings_);
    declareShortcutNames(*globalHotkeys);
    hotkeyManager = std::make_unique<HotkeyManager>(*globalHotkeys);
    toast = std::make_unique<ThumbnailToast>(ShellClock::system(), &settings_);
    // Neighbours that do not exist yet stand in here; each swaps to its real module in this line.
    neighbours = makeNullNeighbours(settings_);
    captureManager->recordUsage = [reporter = neighbours.usageReporter](const std::string& event) {
        reporter->record(event == "annotationSaves" ? updates::UsageEvent::annotationSaves : updates::UsageEvent::captures);
    };
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::setIsCapturing(bool capturing) {
    if (capturing == isCapturing_) return;
    isCapturing_ = capturing;
    capture::OutOfCaptures::shared().setCapturingOnMainActor(capturing);
}

void AppDelegate::stampFirstInstall(platform::Settings& settings, const QString& version) {
    if (settings.contains("firstInstallVersion") && settings.value("firstInstallVersion").typeId() == QMetaType::QString)
        return;
    settings.setValue("firstInstallVersion", version.isEmpty() ? QStringLiteral("1.0.0") : version);
    settings.setValue("firstInstallDate", QDateTime::currentDateTimeUtc());
}

void AppDelegate::didFinishLaunching() {
    stampFirstInstall(settings_, options_.version);
    neighbours.activationPolicy->syncActivationPolicyWithWindows();
    createStatusItem();
    // X11 has no screen-recording permission; the accessibility grant and the usage introduction
    // are the onboarding's to ask for.
    const bool screenAccess = capture::screenCaptureAccess();
    const bool seenIntro = settings_.boolValue("com.quillora.privacy.hasSeenUsageIntro.v2");
    if (screenAccess && seenIntro) {
        finishSetUp();
        return;
    }
    QPointer<AppDelegate> self(this);
    neighbours.permissionsOnboarding->showIfNeeded([self] {
        if (self) self->onboardingFinished();
    });
}

void AppDelegate::onboardingFinished() {
    finishSetUp();
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->reopen();
    });
}

void AppDelegate::finishSetUp() {
    if (isFullySetUp_) return;
    isFullySetUp_ = true;
    registerHotkeys();
    if (!updateCoordinator) updateCoordinator = neighbours.makeUpdateCoordinator(toast.get(), *neighbours.updateState, settings_);
    wireComponents();
    wireToast();
    QTimer::singleShot(0, this, [self = QPointer<AppDelegate>(this)] {
        if (self) self->setUpNetworkManager();
    });
    neighbours.usageReporter->enabledDidChange();
    neighbours.usageReporter->start();
    appLog().info("setup_finished");
}

void AppDelegate::reopen() {
    if (statusItem) statusItem->showGalleryPanel();
    appLog().info("reopen");
}

void AppDelegate::createStatusItem() {
    QPointer<AppDelegate> self(this);
    statusItem = std::make_unique<StatusItem>(*imageStore);
    statusItem->isReadyForGallery = [] { return capture::screenCaptureAccess(); };
    statusItem->finishSetUp = [self] {
        if (self) self->finishSetUp();
    };
    statusItem->showOnboarding = [self] {
        if (self) self->neighbours.permissionsOnboarding->showFromStatusItem([self] {
            if (self) self->onboardingFinished();
        });
    };
    statusItem->visibleUpdateVersion = [self]() -> std::optional<QString> {
        if (!self) return std::nullopt;
        if (auto update = self->neighbours.updateState->visibleUpdate()) return update->version;
        return std::nullopt;
    };
    statusItem->configureGalleryView = [self](library::GalleryView& view) {
        // A capture started from the gallery hides the panel first.
        view.onFullScreenCapture = [self] {
            if (!self) return;
            self->statusItem->hideGalleryPanel();
            self->startFullScreenCapture();
        };
    };
    auto* menu = new QMenu;
    menu->addAction(QStringLiteral("Capture Full Screen"), this, [this] { startFullScreenCapture(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit Quillora"), this, [this] { quitApplication(); });
    statusItem->setStatusMenu(menu);
}

void AppDelegate::registerHotkeys() {
    // Recording comes first: the coordinator must exist before its shortcut can fire.
    setUpRecording();
    hotkeyManager->onFullScreenCapture = [self = QPointer<AppDelegate>(this)] {
        if (self) self->startFullScreenCapture();
    };
    hotkeyManager->registerShortcuts();
    recorderGuard_ = std::make_unique<ShortcutRecorderGuard>();
    qApp->installEventFilter(recorderGuard_.get());
}

QScreen* AppDelegate::captureScreen() const {
    if (QScreen* s = QGuiApplication::screenAt(QCursor::pos())) return s;
    return QGuiApplication::primaryScreen();
}

void AppDelegate::startFullScreenCapture() {
    if (isCapturing_) return;
    if (recordingCoordinator && recordingCoordinator->state() != recording::RecordingCoordinator::CoordinatorState::idle) {
        QApplication::beep();
        return;
    }
    if (!capture::screenCaptureAccess()) {
        showPermissionNeededAlert(QStringLiteral("Screen Recording"));
        return;
    }
    setIsCapturing(true);
    imageStore->setIsSaving(true);
    runFullScreenCapture(captureScreen());
}

void AppDelegate::runFullScreenCapture(QScreen* screen) {
    QPointer<AppDelegate> self(this);
    QPointer<QScreen> where(screen);
    capture::ScreenCaptureManager* manager = captureManager.get();
    // Capture, encoding and writing happen off the GUI thread; the clipboard step hops back to it.
    std::thread([self, where, manager] {
        std::optional<std::pair<std::filesystem::path, QImage>> result;
        std::exception_ptr error;
        try {
            result = manager->captureAndSaveFullScreen();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(qApp, [self, where, result, error] {
            if (!self) return;
            AppDelegate& d = *self;
            if (result) {
                d.imageStore->setSelectedImageID(QString::fromStdString(result->first.filename().string()));
                d.imageStore->reload();
                d.imageStore->setIsSaving(false);
                d.setIsCapturing(false);
                d.neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
                d.toast->showContent(result->first, result->second,
                                     ToastWording::words("Screenshot saved", "Copied to clipboard", std::nullopt, false, false),
                                     false, where);
                appLog().info("capture_saved kind=fullScreen");
                emit d.captureFinished(true);
            } else {
                d.imageStore->setIsSaving(false);
                d.setIsCapturing(false);
                d.toast->showError("Screenshot failed", FailureWording::message(error), where);
                std::string text = "unknown";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = e.what();
                } catch (...) {
                }
                appLog().error("[Quillora] Full capture failed: " + platform::Logger::redact({text}));
                emit d.captureFinished(false);
            }
        }, Qt::QueuedConnection);
    }).detach();
}

void AppDelegate::captureForAnnotation() {
    try {
        QImage image = capture::OutOfCaptures::shared().captureFullScreenHidden();
        neighbours.editorWindow->showAnnotationWindow(image);
    } catch (const std::exception& e) {
        appLog().error("[Quillora] Failed to capture for annotation: " + platform::Logger::redact({e.what()}));
    }
}

void AppDelegate::captureForOverlay() {
    try {
        QImage image = capture::OutOfCaptures::shared().captureFullScreenHiddenAlt();
        neighbours.editorWindow->showCapturePhase(image);
    } catch (const std::exception& e) {
        appLog().error("[Quillora] Failed to capture for overlay: " + platform::Logger::redact({e.what()}));
    }
}

void AppDelegate::quitApplication() {
    explicitQuitRequested = true;
    QApplication::quit();
}

void AppDelegate::closeFrontWindow() {
    QWidget* w = QApplication::activeWindow();
    if (!w) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && !top->isMinimized() && top != toast->window()) {
                w = top;
                break;
            }
    }
    if (!w) {
        neighbours.activationPolicy->syncActivationPolicyWithWindows();
        return;
    }
    w->close();
}

void AppDelegate::applicationWillTerminate() {
    disableGlobalShortcuts(*globalHotkeys);
}

void AppDelegate::showPermissionNeededAlert(const QString& name) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(name + " permission needed");
    box.setInformativeText("Quillora needs " + name + " permission to work.");
    box.setStandardButtons(QMessageBox::Cancel);
    box.exec();
}

} // namespace quillora::shell
