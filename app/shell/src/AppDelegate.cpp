#include "quillora/shell/AppDelegate.h"
#include "quillora/editorcontrols/ChromeOverlay.h"
#include "quillora/editor/ViewerDisplay.h"

#include "quillora/settings/LoginItem.h"

#include "quillora/capture/OutOfCaptures.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/shell/FailureWording.h"
#include "quillora/shell/QuitPolicy.h"
#include "quillora/shell/QuitSteps.h"
#include "quillora/shell/RealNeighbours.h"
#include "quillora/shell/region/RegionCaptureFlow.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/CaptureBar.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/ai/AIConnection.h"
#include "quillora/ai/AIHeaderStatus.h"
#include "quillora/ai/AISettingsView.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QMenu>
#include <QMimeData>
#include <QUrl>
#include "quillora/library/NotificationCentre.h"
#include "quillora/platform/Clipboard.h"
#include "quillora/platform/desktop/Compositor.h"
#include "quillora/platform/desktop/DesktopPreferences.h"
#include "quillora/platform/desktop/TrayGeometry.h"
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <future>
#include <stdexcept>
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
    toast = std::make_unique<ThumbnailToast>(clock(), &settings_);
    // Cards are translucent and glide home only while a compositing manager runs; asked at each card.
    toast->environment.compositing = [this] { return compositing && compositing(); };
    // Reduce motion is the desktop's: every animation reads it when it starts, so a change the
    // desktop signals reaches the next one. The question goes out now and is answered later.
    library::GalleryMotion::setReduceMotionSource([] { return platform::desktop::MotionPreference::shared().reducesMotion(); });
    toast->environment.reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
    platform::desktop::MotionPreference::shared().ask();
    // The gallery's empty state draws with the brand kit: its mark, its key caps and its type.
    library::GalleryEmptyState::setBrandLook({
        [](QPainter& p, const QRectF& box) { onboarding::paintBrandMark(p, box); },
        [](const QString& key) { return onboarding::keycapSize(key); },
        [](QPainter& p, const QRectF& cap, const QString& key, bool dark) { onboarding::paintKeycap(p, cap, key, dark); },
        [](double size, double weight, double width) {
            onboarding::loadBrandFonts();
            return onboarding::brandFont(size, weight, width);
        },
    });
    // The viewer's brand title shows the brand's mark beside the name.
    editor::BrandTitle::setMarkPainter([](QPainter& p, const QRectF& box) { onboarding::paintBrandMark(p, box); });
    // The editor's connection handle keeps its caret steady while the desktop reduces motion.
    editorcontrols::ConnectionHandleButton::setReduceMotion(platform::desktop::MotionPreference::shared().reducesMotion());
    connect(&platform::desktop::MotionPreference::shared(), &platform::desktop::PortalPreference::changed, this,
            [](bool reduce) { editorcontrols::ConnectionHandleButton::setReduceMotion(reduce); });
    // Real neighbours where their modules exist, stand-ins for the rest (see makeNeighbours).
    // The app's menu bar goes on each editor, whiteboard and viewer window, so its keys work there.
    neighbours = makeNeighbours(settings_, [self = QPointer<AppDelegate>(this)](QMainWindow* window) -> QMenuBar* {
        return self ? self->makeWindowMenuBar(window) : nullptr;
    });
    if (neighbours.installRecordingExport) neighbours.installRecordingExport(*imageStore);
    makeRegionFlow();
    copyPngWithFile = [](const QByteArray& png, const QString& file) {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("image/png"), png);
        data->setUrls({QUrl::fromLocalFile(file)});
        return platform::Clipboard::writeMimeData(data);
    };
    // The window a menu acts for: the application's active window. The keyboard focus is not it
    // while a menu closes: the menu's popup holds the focus until after its item has run, and a
    // menu item chosen with the pointer or with Return found no window in front and did nothing.
    keyWindow = []() -> QWindow* {
        if (QWidget* active = QApplication::activeWindow(); active && !(active->windowType() == Qt::Popup))
            return active->windowHandle();
        QWindow* focus = QGuiApplication::focusWindow();
        return focus && focus->type() != Qt::Popup ? focus : nullptr;
    };
    hasScreenCaptureAccess = [] { return capture::screenCaptureAccess(); };
    // Ends the event loops without asking the windows: a window that refuses to close (the setup
    // window, an editor asking to save) would otherwise cancel a quit that has to happen.
    terminate = [] { QCoreApplication::exit(0); };
    // A window of its own beside the others, as the desktop's about panels are: it holds neither the
    // app nor the menu it was chosen from, and choosing About again brings the same one forward.
    showAboutPanel = [this, version = options_.version] {
        if (!aboutPanel_) {
            auto* panel = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Quillora"), QStringLiteral("Quillora %1").arg(version),
                                          QMessageBox::Ok);
            panel->setObjectName("aboutPanel");
            panel->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
            panel->setWindowModality(Qt::NonModal);
            panel->setAttribute(Qt::WA_DeleteOnClose);
            aboutPanel_ = panel;
        }
        aboutPanel_->show();
        aboutPanel_->raise();
        aboutPanel_->activateWindow();
    };
    askAlert = [](const QString& message, const QString& informative, const QStringList& buttons) {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(message);
        box.setInformativeText(informative);
        QList<QAbstractButton*> made;
        for (const QString& b : buttons) made << box.addButton(b, made.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        QApplication::setActiveWindow(&box);
        box.exec();
        return static_cast<int>(made.indexOf(box.clickedButton()));
    };
    captureManager->recordUsage = [reporter = neighbours.usageReporter](const std::string& event) {
        reporter->record(event == "annotationSaves" ? updates::UsageEvent::annotationSaves : updates::UsageEvent::captures);
    };
}

AppDelegate::~AppDelegate() {
    quitsteps::reached("delegate_teardown");
    stopBackgroundWork();
    quitsteps::reached("background_work_joined");
    // Scrolling captures go before the program's static objects, and so does every thread handed
    // to the reaper (an engine's job or a screen read still in hand, a password-field scan).
    endedScrollingCaptures_.clear();
    scrollingCapture.reset();
    if (neighbours.reaper) neighbours.reaper->stopAndJoin();
    delete aboutPanel_.data();
    quitsteps::reached("scrolling_captures_joined");
}

void AppDelegate::stopBackgroundWork() {
    // Workers hand their results to the GUI thread and some wait for it; keep it answering while
    // they finish.
    backgroundWork_.stopAndJoin([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
}

ShellClock& AppDelegate::clock() const { return options_.clock ? *options_.clock : ShellClock::system(); }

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
    wireWorkspace();
    wireActivation();
    // The gate reads the accessibility switch, whose first reading comes from the bus: it is
    // awaited (2 s at most) with the GUI thread free, so signals, the tray and a hand-over are
    // answered meanwhile.
    QPointer<AppDelegate> self(this);
    auto gate = [self] {
        if (self && !quitsteps::isQuitting()) self->passLaunchGate();
    };
    if (accessibilityTrusted) return gate();
    launchGateWaiting_ = true;
    neighbours.permissionsOnboarding->whenAccessibilityKnown(gate);
}

void AppDelegate::passLaunchGate() {
    launchGateWaiting_ = false;
    if (reopenAfterGate_) {
        reopenAfterGate_ = false;
        QPointer<AppDelegate> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->reopen();
        });
    }
    // The launch gate: the full set-up runs at once only with the display answering, the
    // accessibility bus trusted and the usage introduction seen; otherwise the onboarding decides.
    const bool seenIntro = settings_.boolValue("com.quillora.privacy.hasSeenUsageIntro.v2");
    if (permissionsInPlace() && seenIntro) {
        finishSetUp();
        return;
    }
    buildMinimalMainMenu();
    QPointer<AppDelegate> self(this);
    neighbours.permissionsOnboarding->showIfNeeded([self] {
        if (self) self->onboardingFinished();
    });
}

bool AppDelegate::permissionsInPlace() const {
    return hasScreenCaptureAccess() && neighbours.permissionsOnboarding->screenRecordingGranted() &&
           (accessibilityTrusted ? accessibilityTrusted() : neighbours.permissionsOnboarding->accessibilityTrusted());
}

void AppDelegate::wireActivation() {
    QPointer<AppDelegate> self(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && self) self->applicationDidBecomeActive();
    });
    // The activation reads accessibility from its last reading and renews it in the background:
    // a renewal that finds it turned off counts as the activation's finding.
    neighbours.permissionsOnboarding->whenAccessibilityChanged([self] {
        if (self && !quitsteps::isQuitting()) self->checkPermissionsStillInPlace();
    });
}

void AppDelegate::applicationDidBecomeActive() {
    // A window shown just before a quit (the page selector) becomes active while the quit waits
    // for the GUI thread: its checks talk to the display and the accessibility bus, which a busy
    // machine makes take a second or more, and nothing they would change outlives the quit.
    if (quitsteps::isQuitting()) return;
    QPointer<AppDelegate> self(this);
    if (neighbours.permissionsOnboarding->machine()) {
        QTimer::singleShot(0, this, [self] {
            if (self && self->neighbours.permissionsOnboarding->machine())
                self->neighbours.permissionsOnboarding->machine()->reconsider();
        });
    }
    checkPermissionsStillInPlace();
}

void AppDelegate::checkPermissionsStillInPlace() {
    // Menus and shortcuts stay as they are.
    if (!isFullySetUp_ || permissionsInPlace()) return;
    appLog().info("permissions_revoked");
    hideGalleryPanel();
    QPointer<AppDelegate> self(this);
    neighbours.permissionsOnboarding->showFromActivation([self] {
        if (self) self->finishSetUp();
    });
}

void AppDelegate::onboardingFinished() {
    finishSetUp();
    QPointer<AppDelegate> self(this);
    // The gallery panel opens unless the welcome card shows; the card opens it when it goes.
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        if (self->welcomeCoordinator && self->welcomeCoordinator->state() == onboarding::WelcomeCoordinator::State::visible)
            return;
        self->reopen();
    });
}

void AppDelegate::finishSetUp() {
    if (isFullySetUp_) return;
    isFullySetUp_ = true;
    neighbours.activationPolicy->syncActivationPolicyWithWindows();
    // The app going inactive, another application's window coming to the front and a desktop
    // switch close the gallery panel from now on.
    if (statusItem) statusItem->observeFocusChanges(workspace_.get());
    buildMainMenu();
    registerHotkeys();
    wireComponents();
    wireToast();
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->setUpNetworkManager();
    });
    prepareSpeech();
    runShareMirrorLaunch();
    setUpUpdates();
    checkInstallLocation();
    clock().schedule(1.5, [self] {
        if (!self || !self->updateCoordinator) return;
        self->updateCoordinator->recordLaunchVersion([self](const QString& previous) {
            if (self) self->presentWhatsNew(previous.isEmpty() ? std::nullopt : std::optional<QString>(previous));
        });
    });
    neighbours.usageReporter->enabledDidChange();
    refreshCheckInHeaders();
    neighbours.usageReporter->start();
    connect(&library::NotificationCentre::defaultCentre(), &library::NotificationCentre::posted, this,
            [self](const QString& name) {
                if (name != QLatin1String("QuilloraUsagePreferenceChanged")) return;
                if (self) {
                    self->neighbours.usageReporter->enabledDidChange();
                    self->refreshCheckInHeaders();
                    self->neighbours.usageReporter->checkAndUpload();
                }
            });
    decideWelcome();
    // As soon as start-up is over, the X server fills its memory for the scrolling picker's screen
    // copies, so a first pick in the next two minutes dims as fast as a later one.
    clock().schedule(0, [] { region::ScrollingSelection::prepareAhead(); });
    appLog().info("setup_finished");
}

void AppDelegate::reopen() {
    if (launchGateWaiting_) {
        reopenAfterGate_ = true;
        return;
    }
    if (statusItem) statusItem->showGalleryPanel();
    appLog().info("reopen");
}

void AppDelegate::applicationShouldHandleReopen() {
    const bool ready = !launchGateWaiting_ && isFullySetUp_ && permissionsInPlace();
    const bool galleryShown = statusItem && statusItem->isGalleryShown();
    appLog().info(std::string("reopen ready=") + (ready ? "true" : "false") + " galleryShown=" +
                  (galleryShown ? "true" : "false"));
    if (!ready) {
        // Only forward: the setup window, when it is open, is what the user finishes first.
        if (QWindow* setup = neighbours.permissionsOnboarding->window(); setup && setup->isVisible()) {
            setup->raise();
            setup->requestActivate();
        }
        return;
    }
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->statusItem || self->statusItem->isGalleryShown()) return;
        self->statusItem->showGalleryPanel();
    });
}

void AppDelegate::createStatusItem() {
    QPointer<AppDelegate> self(this);
    statusItem = std::make_unique<StatusItem>(*imageStore);
    // Without the display or accessibility a click opens the onboarding instead of the gallery. So
    // does a click while the setup window is open: the setup ends only through its own pages (the
    // privacy page's Continue records that the usage introduction was seen), and the click brings
    // the window forward.
    statusItem->isReadyForGallery = [self] {
        if (!self || self->launchGateWaiting_) return false;
        const QWindow* setup = self->neighbours.permissionsOnboarding->window();
        return self->permissionsInPlace() && !(setup && setup->isVisible());
    };
    statusItem->finishSetUp = [self] {
        if (self) self->finishSetUp();
    };
    // A click before the launch gate has decided is not taken for a missing permission.
    statusItem->showOnboarding = [self] {
        if (self && !self->launchGateWaiting_) self->neighbours.permissionsOnboarding->showFromStatusItem([self] {
            if (self) self->finishSetUp();
        });
    };
    statusItem->visibleUpdateVersion = [self]() -> std::optional<QString> {
        if (!self) return std::nullopt;
        if (auto update = self->neighbours.updateState->visibleUpdate()) return update->version;
        return std::nullopt;
    };
    statusItem->configureGalleryView = [self](library::GalleryView& view) {
        if (self) self->configureGalleryView(view);
    };
    // Opening the panel is one of the moments an update is looked for (at most every 4 hours).
    statusItem->onGalleryShown = [self] {
        if (self && self->isFullySetUp_ && self->updateCoordinator) self->updateCoordinator->scheduleCheck(0);
    };
    // The icon is drawn again after each change of the tablet connection (not for the state's other
    // fields, not for its first value), on the next turn, never inside the state's own notification.
    if (neighbours.connectionState) {
        isIPadConnected_ = neighbours.connectionState->isIPadConnected();
        statusIconConnectionObserver_ = neighbours.connectionState->changed.connect([self] {
            if (!self || !self->neighbours.connectionState) return;
            const bool connected = self->neighbours.connectionState->isIPadConnected();
            if (connected == self->isIPadConnected_) return;
            self->isIPadConnected_ = connected;
            QTimer::singleShot(0, self.data(), [self] {
                if (self && self->statusItem) self->statusItem->refreshStatusItemIcon();
            });
        });
    }
    // The status menu is filled anew each time it opens, so its update item is current.
    statusMenu_ = std::make_unique<QMenu>();
    QMenu* menu = statusMenu_.get();
    connect(menu, &QMenu::aboutToShow, this, [self, menu] {
        if (!self) return;
        if (self->isFullySetUp_) {
            self->buildStatusMenu(*menu);
            if (self->updateCoordinator) self->updateCoordinator->scheduleCheck(0);
        } else {
            self->buildMinimalStatusMenu(*menu);
        }
    });
    buildMinimalStatusMenu(*menu);
    statusItem->setStatusMenu(menu);
}

void AppDelegate::configureGalleryView(library::GalleryView& view) {
    QPointer<AppDelegate> self(this);
    configureAddIPadPanel(view);
    configureAI(view);
    configureSettingsPanel(view);
    // The panel stays open during a capture started by shortcut, so it must stay out of the picture.
    if (QWidget* panel = view.window(); panel && panel != &view) {
        capture::OutOfCaptures::shared().registerWindow(panel);
        // App-wide menu keys reach the panel too; its own copy, select-all and delete keys stay its own.
        if (mainMenu_)
            for (QAction* action : mainMenu_->findChildren<QAction*>())
                if (!action->shortcut().isEmpty() && action->property("responderChain").toBool() == false) {
                    action->setShortcutContext(Qt::WindowShortcut);
                    panel->addAction(action);
                }
    }
    view.onAnnotate = [self] {
        if (!self) return;
        self->hideGalleryPanel();
        self->captureForAnnotation();
    };
    view.onNewCanvas = [self] {
        if (self) self->openWhiteboard();
    };
    view.onSendToIPad = [self](const library::ImageEntry& entry) {
        if (self) self->sendEntryToIPad(entry);
    };
    view.onForgetIPad = [self](const QString& deviceId) {
        if (self) self->forgetIPad(deviceId);
    };
    view.onFullScreenCapture = [self] {
        if (!self) return;
        self->hideGalleryPanel();
        self->startFullScreenCapture();
    };
    view.onRegionCapture = [self] {
        if (!self) return;
        self->hideGalleryPanel();
        if (self->startRegionCapture) self->startRegionCapture();
    };
    view.onAnnotateImage = [self](const library::ImageEntry& entry) {
        if (!self) return;
        self->hideGalleryPanel();
        self->neighbours.unifiedViewer->open(entry, *self->imageStore, nullptr);
    };
    view.onOpenImage = [self] {
        if (!self) return;
        self->hideGalleryPanel();
        self->neighbours.whiteboardWindow->chooseImage();
    };
    view.onCopyLatest = [self] {
        if (self) self->copyLatest();
    };
    view.onEditLatest = [self] {
        if (self) self->editLatest();
    };
    view.onScrollingCapture = [self] {
        QTimer::singleShot(0, qApp, [self] {
            if (self) self->startScrollingCapture();
        });
    };
    view.onStartRecording = [self] {
        if (self) self->toggleRecording();
    };
    view.onWillDownloadEntry = [self](const library::ImageEntry& entry) {
        if (self && entry.hasRecordingSidecar()) self->toast->showProcessing(nullptr);
    };
    view.onDownloadEntry = [self](const library::ImageEntry& entry,
                                  const library::Result<QString, library::DownloadError>& outcome) {
        if (self) self->announceDownload(entry, outcome);
    };
    view.onCopyEntry = [self](const library::ImageEntry& entry) {
        if (self) self->announceCopy(entry);
    };
    view.onDeleteEntry = [self](const library::ImageEntry& entry) {
        if (self) self->trashCapture(entry, [] {});
    };
    view.onUpdateTap = [self] {
        if (!self) return;
        self->hideGalleryPanel();
        if (self->updateCoordinator) self->updateCoordinator->checkForUpdatesByUser();
    };
    // The update banner shows the shell's one update state and follows its changes while the view lives.
    std::weak_ptr<updates::UpdateState> updateState = neighbours.updateState;
    view.visibleUpdate = [updateState]() -> std::optional<library::GalleryView::VisibleUpdate> {
        const auto state = updateState.lock();
        const auto update = state ? state->visibleUpdate() : std::nullopt;
        if (!update) return std::nullopt;
        return library::GalleryView::VisibleUpdate{update->version, update->summary};
    };
    if (neighbours.updateState) {
        QPointer<library::GalleryView> banner(&view);
        auto connection = std::make_shared<services::ChangeSignal::Connection>(neighbours.updateState->changed.connect([banner] {
            if (banner) banner->refreshHeader();
        }));
        connect(&view, &QObject::destroyed, &view, [connection] { connection->disconnect(); });
        view.refreshHeader();
    }
    // The header's iPad pill and the send-to-tablet controls follow the tablet link's state (paired
    // tablets, whether one is connected) and its later changes while the view lives.
    if (neighbours.connectionState) {
        QPointer<library::GalleryView> pill(&view);
        std::weak_ptr<ipad::ConnectionState> weakState = neighbours.connectionState;
        auto feedIPad = [pill, weakState] {
            const auto state = weakState.lock();
            if (!pill || !state) return;
            library::GalleryView::IPadState shown;
            shown.isIPadConnected = state->isIPadConnected();
            for (const auto& tablet : state->pairedIPads()) shown.pairedIPads.push_back({tablet.deviceId, tablet.name});
            pill->setIPadState(std::move(shown));
        };
        auto connection = std::make_shared<services::ChangeSignal::Connection>(neighbours.connectionState->changed.connect(feedIPad));
        connect(&view, &QObject::destroyed, &view, [connection] { connection->disconnect(); });
        feedIPad();
    }
    // The keycaps of the capture bar and the empty state follow the registered shortcuts, and any
    // later change of them; the model lives as long as the view.
    auto* footer = new FooterShortcutsModel(*globalHotkeys, settings_, &view);
    QPointer<library::GalleryView> target(&view);
    auto feed = [footer, target] {
        if (!target) return;
        auto list = [](const FooterShortcutsModel::Keys& keys) -> std::optional<QStringList> {
            if (!keys) return std::nullopt;
            QStringList caps;
            for (const std::string& key : *keys) caps << QString::fromStdString(key);
            return caps;
        };
        library::GalleryView::ShortcutKeys keys;
        keys.fullScreenKeys = list(footer->fullScreenKeys);
        keys.scrollingCaptureKeys = list(footer->scrollingCaptureKeys);
        keys.regionCaptureKeys = list(footer->regionCaptureKeys);
        keys.recordToggleKeys = list(footer->recordToggleKeys);
        keys.annotateLatestKeys = list(footer->annotateLatestKeys);
        keys.newWhiteboardKeys = list(footer->newWhiteboardKeys);
        target->setShortcutKeys(keys);
    };
    connect(footer, &FooterShortcutsModel::changed, &view, feed);
    feed();
}

void AppDelegate::wireWorkspace() {
    // The desktop as it is now: asked at every card, since a compositing manager may come or go.
    if (!compositing) {
        auto detector = std::make_shared<platform::desktop::CompositorDetector>();
        compositing = [detector] { return detector->isCompositing(); };
    }
    toast->statusItemFrame = [self = QPointer<AppDelegate>(this)]() -> std::optional<QRect> {
        if (!self || !self->statusItem) return std::nullopt;
        return platform::desktop::trayIconGeometry(self->statusItem->trayIcon());
    };
    workspace_ = std::make_unique<platform::desktop::WorkspaceObservers>();
    connect(workspace_.get(), &platform::desktop::WorkspaceObservers::didWake, this, [this] {
        didWake();
        if (neighbours.unifiedViewer) neighbours.unifiedViewer->noteWake();
    });
    // A recording playing in the viewer pauses before the computer sleeps.
    connect(workspace_.get(), &platform::desktop::WorkspaceObservers::willSleep, this, [this] {
        if (neighbours.unifiedViewer) neighbours.unifiedViewer->pauseForSleep();
    });
}

void AppDelegate::registerHotkeys() {
    // Recording comes first: the coordinator must exist before its shortcut can fire.
    setUpRecording();
    installShortcutCallbacks();
    hotkeyManager->registerShortcuts();
    recorderGuard_ = std::make_unique<ShortcutRecorderGuard>();
    qApp->installEventFilter(recorderGuard_.get());
    // The settings panel's recorders suspend the grabs while they listen.
    connect(globalHotkeys.get(), &platform::GlobalHotkeys::grabsSuspendedChanged, recorderGuard_.get(),
            [guard = recorderGuard_.get()](bool suspended) { guard->isAnyRecorderActive = suspended; });
}

void AppDelegate::installShortcutCallbacks() {
    QPointer<AppDelegate> self(this);
    // Full screen (and region) start their flows directly and leave an open gallery panel in place.
    hotkeyManager->onFullScreenCapture = [self] {
        if (self) self->startFullScreenCapture();
    };
    hotkeyManager->onRegionCapture = [self] {
        if (self && self->startRegionCapture) self->startRegionCapture();
    };
    hotkeyManager->onScrollingCapture = [self] {
        QTimer::singleShot(0, qApp, [self] {
            if (self) self->startScrollingCapture();
        });
    };
    hotkeyManager->onRecordToggle = [self] {
        if (self) self->toggleRecording();
    };
    hotkeyManager->onCopyLatest = [self] {
        if (self) self->copyLatest();
    };
    hotkeyManager->onAnnotateLatest = [self] {
        if (self) self->annotateLatest();
    };
    hotkeyManager->onNewWhiteboard = [self] {
        if (self) self->openWhiteboard();
    };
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
    // The capture thread starts and finds the display while our windows are hidden here and the
    // screen beneath them is redrawn; it reads the pixels only once that is over. The gate opens
    // on every way out of this function.
    struct ScreenReady {
        std::promise<void> promise;
        ~ScreenReady() { promise.set_value(); }
    } screenReady;
    runFullScreenCapture(captureScreen(), screenReady.promise.get_future().share());
    setIsCapturing(true);
    imageStore->setIsSaving(true);
}

void AppDelegate::runFullScreenCapture(QScreen* screen, std::shared_future<void> screenReady) {
    QPointer<AppDelegate> self(this);
    QPointer<QScreen> where(screen);
    capture::ScreenCaptureManager* manager = captureManager.get();
    // Capture, encoding and writing happen off the GUI thread; the clipboard step hops back to it.
    backgroundWork_.start("quillora-full", [self, where, manager, screenReady] {
        std::optional<std::pair<std::filesystem::path, QImage>> result;
        std::exception_ptr error;
        try {
            result = manager->captureAndSaveFullScreen([&screenReady] {
                // The settle has deadlines of its own; this one only keeps a stuck GUI thread
                // from holding the capture thread for ever.
                if (screenReady.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                    throw std::runtime_error("the screen was not made ready for the capture");
            });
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
                d.sendHandOffSignal();
                d.neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
                d.toast->showContent(result->first, result->second,
                                     ToastWording::words("Screenshot saved", "Copied to clipboard", std::nullopt, false, false),
                                     false, where);
                appLog().info("capture_saved kind=fullScreen");
                Q_EMIT d.captureFinished(true);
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
                Q_EMIT d.captureFinished(false);
            }
        }, Qt::QueuedConnection);
    });
}

void AppDelegate::captureForAnnotation() {
    try {
        QImage image = capture::OutOfCaptures::shared().captureFullScreenHidden();
        // A fresh capture is no library file: the window must not carry an earlier one's.
        neighbours.editorWindow->setSourceURL(std::nullopt);
        neighbours.editorWindow->setHasSourceImage(false);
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
    quitsteps::asked();
    appLog().info("terminate reason=menu");
    explicitQuitRequested = true;
    terminate();
}

void AppDelegate::noteTerminationSignal(int signal, pid_t sender) {
    const bool first = !quitsteps::isQuitting();
    quitsteps::asked();
    if (!first) return;
    const char* name = signal == SIGTERM ? "TERM" : signal == SIGINT ? "INT" : signal == SIGHUP ? "HUP" : "other";
    appLog().info(std::string("terminate reason=signal signal=") + name + " sender=" + std::to_string(sender));
}

void AppDelegate::terminateWithReason(int signal, pid_t sender) {
    noteTerminationSignal(signal, sender);
    quitsteps::reached("signal_reached_gui_thread");
    terminate();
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
    // A recording's movie is finished on the recorder's own thread while the rest of the app winds
    // down; the coordinator's destruction waits for it.
    if (recordingCoordinator) recordingCoordinator->beginQuit();
    // The tablet link first: a send waiting for the tablet's acknowledgement must not hold the quit.
    if (networkManager) networkManager->stop();
    disableGlobalShortcuts(*globalHotkeys);
    // A downloaded update is installed at quit (SIGTERM included); the next start runs it.
    neighbours.updaterController->applicationWillTerminate();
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

namespace quillora::shell {

std::filesystem::path AppDelegate::pickerProgram() {
    // Installed beside the app; in a build tree it sits in the region capture's own folder.
    namespace fs = std::filesystem;
    fs::path beside = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "quillora-picker";
    if (fs::exists(beside)) return beside;
    return fs::path(QUILLORA_PICKER_BUILD_PATH);
}

void AppDelegate::makeRegionFlow() {
    QPointer<AppDelegate> self(this);
    regionFlow = std::make_unique<region::RegionCaptureFlow>(
        region::RegionCaptureFlow::Dependencies{
            *imageStore, *captureManager, *toast,
            [self] { return self && self->isCapturing(); },
            [self](bool capturing) {
                if (self) self->setIsCapturing(capturing);
            },
            [self] {
                return self && self->recordingCoordinator &&
                       self->recordingCoordinator->state() != recording::RecordingCoordinator::CoordinatorState::idle;
            },
            [self](const QString& name) {
                if (self) self->showPermissionNeededAlert(name);
            },
            [self] {
                if (self) self->removeGalleryClickMonitors();
            },
            [self] {
                if (self) self->restoreGalleryClickMonitors();
            },
            [self] {
                if (self) self->sendHandOffSignal();
            },
            [self] {
                if (self) self->neighbours.textReadQueue->enqueue(tools::TextReadJob::warmUpTextRecognition);
            },
            pickerProgram(), nullptr, neighbours.reaper},
        this);
    startRegionCapture = [self] {
        if (self && self->regionFlow) self->regionFlow->startRegionCapture();
    };
    isAreaSelectionRunning = [self] { return self && self->regionFlow && self->regionFlow->areaSelection() != nullptr; };
}

} // namespace quillora::shell

namespace quillora::shell {

// The AI pill follows the helper sessions (its indicator polls while shown); the AI tab of the
// settings shows the AI page until the settings panel embeds it.
void AppDelegate::configureAI(library::GalleryView& view) {
    ai::AIConnection& connection = ai::AIConnection::shared();
    if (!connection.onLiveSessionFound)
        connection.onLiveSessionFound = [reporter = neighbours.usageReporter] {
            if (reporter) reporter->record(updates::UsageEvent::aiConnectionDays);
        };
    view.isAIHelperPresent = [] { return ai::AIConnection::isHelperPresent(); };
    view.isAIConnected = [] { return !ai::AIConnection::shared().sessions().empty(); };
    QPointer<library::GalleryView> target(&view);
    view.makeAIStatus = [target](QWidget* parent) -> QWidget* {
        auto* status = new ai::AIHeaderStatus(ai::AIConnection::shared(), parent);
        QObject::connect(status, &ai::AIHeaderStatus::connectedChanged, status, [target] {
            if (target) target->refreshHeader();
        });
        return status;
    };
    if (!view.makeSettingsPanel)
        view.makeSettingsPanel = [](const library::GalleryView::TopPanelHooks& hooks) -> QWidget* {
            if (hooks.initialSection != library::GalleryView::SettingsSection::ai) return nullptr;
            return ai::makeAISettingsPage(hooks.onBack);
        };
}

} // namespace quillora::shell
