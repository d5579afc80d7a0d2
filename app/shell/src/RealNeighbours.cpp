#include "quillora/shell/RealNeighbours.h"
#include "quillora/recognition/Snapping.h"

#include <QCoreApplication>
#include <filesystem>

#include "quillora/ai/AISettingsView.h"
#include "quillora/ai/QShowBundleBuilder.h"
#include <recording/services/RecordingHandOff.h>
#include "quillora/ai/QShowClipboard.h"
#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/SettingsDefaultsStore.h"
#include "quillora/recording/VoiceTranscriber.h"
#include "quillora/recording/session/RealSession.h"
#include "quillora/recordingcore/RecordingShareMirror.h"
#include "quillora/tools/TextReading.h"
#include "quillora/viewer/BackdropPanel.h"
#include "quillora/viewer/ViewerHosting.h"
#include "quillora/viewer/RecordingExportService.h"
#include "quillora/viewer/RecordingShare.h"
#include "quillora/shell/FailureWording.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/capture/region/X11KeyTapSource.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/ipad/listeners/V6ReconnectListener.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/Paths.h"
#include "quillora/onboarding/Authorizers.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/onboarding/PermissionsWindow.h"
#include "quillora/platform/desktop/SettingsApplication.h"
#include "quillora/onboarding/WelcomeWindow.h"
#include "quillora/shell/ThumbnailToast.h"
#include "quillora/settings/AcknowledgementsWindow.h"
#include "quillora/updates/AppUpdateState.h"
#include "quillora/updates/LinuxUpdaterController.h"
#include "quillora/updates/StandardUpdateCoordinator.h"
#include "quillora/updates/WhatsNewCard.h"
#include "quillora/updates/WindowActivationPolicy.h"
#include "quillora/updates/StandardUsageReporter.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <mutex>
#include <algorithm>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWindow>
#include "quillora/scrolling/controller/ScrollingCaptureController.h"
#include "quillora/scrolling/controller/CaptureStage.h"
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/PageSelectorView.h"
#include "quillora/shell/region/ScrollingSelection.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <unistd.h>
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

namespace quillora::shell {
namespace {

// The text reader's engines (tens of megabytes each) are loaded by the warm-up after a capture and
// by the editors' reads. A minute after the last warm-up or window change, with no editor or
// viewer window open, they are let go on the reading queue (after any read still waiting there).
class EngineRelease final : public QObject {
public:
    EngineRelease() {
        timer_.setSingleShot(true);
        timer_.setInterval(60 * 1000);
        connect(&timer_, &QTimer::timeout, this, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && qobject_cast<QMainWindow*>(w)) return; // a later change asks again
            tools::text::TextReadQueue::shared()->enqueue([](tools::text::TextRead&) {
                tools::text::releaseTextRecognitionEngines();
            });
        });
    }
    void poke() { timer_.start(); }

private:
    QTimer timer_;
};

EngineRelease& engineRelease() {
    static auto* release = new EngineRelease; // lives with the application
    return *release;
}

// The shell's text-reading job list over the real serial reading queue.
class SharedTextReadQueue final : public tools::TextReadQueue {
public:
    void enqueue(tools::TextReadJob job) override {
        switch (job) {
        case tools::TextReadJob::warmUpTextRecognition:
            tools::text::TextReadQueue::shared()->enqueue([](tools::text::TextRead& read) {
                tools::text::warmUpTextRecognition(read);
            });
            engineRelease().poke();
            break;
        }
    }
};

} // namespace

QString tabletLinkProblem(const std::string& error, const std::filesystem::path& folder) {
    const QString where = QString::fromStdString(folder.string());
    if (error.rfind("V6 identity init failed", 0) == 0)
        return QStringLiteral("iPad pairing is off: its key file (v6-identity-mac.key in %1) is damaged. Move that file "
                              "elsewhere and restart Quillora, then pair your iPad again.")
            .arg(where);
    if (error.rfind("V6 trust store init failed", 0) == 0)
        return QStringLiteral("iPad pairing is off: the list of paired iPads (pairing-v6.json in %1) cannot be read. "
                              "Check that the folder and the file belong to you, or move the file elsewhere and "
                              "restart Quillora, then pair your iPad again.")
            .arg(where);
    return QStringLiteral("iPad pairing is off: the iPad link could not start. Restart Quillora; if this stays, the "
                          "log says why.");
}

namespace {

// The tablet link: both listeners and the link controller over them. When the listeners cannot be
// built (no identity or trust store) the stand-ins stay, and the pairing places say why and what to do.
void installTabletLink(Neighbours& n, platform::Settings& settings) {
    std::shared_ptr<ipad::listeners::V6ListenerCoordinator> coordinator;
    ipad::listeners::ListenerEnvironment environment = ipad::listeners::makeDefaultListenerEnvironment(settings);
    const std::filesystem::path folder = environment.supportFolder;
    try {
        coordinator = std::make_shared<ipad::listeners::V6ListenerCoordinator>(std::move(environment));
    } catch (const std::exception& error) {
        platform::Logger("com.quillora.mac", "V6Listener").error(platform::Logger::redact({error.what()}));
        n.connectionState->setLinkProblem(tabletLinkProblem(error.what(), folder));
        return;
    }
    auto reconnect = std::make_shared<ipad::listeners::V6ReconnectListener>(*coordinator);
    n.listenerCoordinator = coordinator;
    // The reconnect listener borrows the coordinator: it holds the coordinator alive.
    n.reconnectListener = std::shared_ptr<ipad::listeners::V6ReconnectListener>(
        reconnect.get(), [reconnect, coordinator](ipad::listeners::V6ReconnectListener*) mutable {
            reconnect.reset();
            coordinator.reset();
        });
    n.localNetwork = std::make_shared<ipad::link::LocalNetwork>();
    std::weak_ptr<ipad::listeners::V6ListenerCoordinator> weakCoordinator = coordinator;
    std::weak_ptr<ipad::listeners::V6ReconnectListener> weakReconnect = reconnect;
    n.makeNetworkManager = [weakCoordinator, weakReconnect](library::ImageStore& store, capture::ScreenCaptureManager&) {
        ipad::link::LinkEnvironment e;
        e.homeFolder = platform::homeFolder();
        e.mainQueue = ipad::listeners::qtMainQueue();
        e.liveSession = [weakCoordinator, weakReconnect]() -> std::shared_ptr<session::TransferSession> {
            if (auto r = weakReconnect.lock())
                if (auto live = r->activeTransferSession()) return live;
            if (auto c = weakCoordinator.lock()) return c->activeTransferSession();
            return nullptr;
        };
        e.cancelSession = [weakCoordinator, weakReconnect](const std::shared_ptr<session::TransferSession>& session) {
            std::shared_ptr<ipad::listeners::LiveSession> live;
            if (auto r = weakReconnect.lock()) live = r->activeLiveSession();
            if ((!live || live->session() != session))
                if (auto c = weakCoordinator.lock()) live = c->activeLiveSession();
            if (live && live->session() == session) live->cancelConnection();
        };
        if (auto c = weakCoordinator.lock()) {
            e.sourceAppDeviceId = c->macAppDeviceId();
            e.displayName = c->macDisplayName();
        }
        e.forgetV6 = [weakCoordinator](const std::string& deviceId) {
            if (auto c = weakCoordinator.lock()) c->forget(deviceId);
        };
        e.signingKeyStore = ipad::link::defaultSigningKeyStore(e.homeFolder);
        library::ImageStore* library = &store;
        e.markReceivedFromIPad = [library](const QString& name) { library->iPadReceivedFilenames().insert(name); };
        e.selectImage = [library](const QString& name) { library->setSelectedImageID(name); };
        e.reloadLibrary = [library] { library->reload(); };
        e.fillThumbnailCache = [](const QByteArray& bytes, const std::filesystem::path& file) {
            capture::downsampleImageData(bytes, file);
        };
        auto manager = std::make_unique<ipad::link::NetworkManager>(std::move(e));
        manager->setServerRunning(true);
        return std::unique_ptr<ipad::NetworkManager>(std::move(manager));
    };
}
// The system authorizers, one each for the process; the onboarding and the permissions window
// share them.
struct SystemAuthorizers {
    explicit SystemAuthorizers(platform::Settings& settings)
        : store(settings), screen(store, onboarding::hasAskedScreenRecordingKey) {}
    onboarding::SettingsKeyValueStore store;
    onboarding::X11ScreenRecordingAuthorizer screen;
    onboarding::AtspiAccessibilityAuthorizer accessibility;
    onboarding::AvahiLocalNetworkAuthorizer localNetwork;
    onboarding::LinuxMicrophoneAuthorizer microphone;
};

class BrandPopIn final : public onboarding::WindowPopIn {
public:
    void animateWindowPopIn(QWindow* window) override { onboarding::animateWindowPopIn(window); }
};

// The page selector on every screen, handing the choice to the scrolling capture controller.
class SelectorOnScreens final : public scrolling::controller::PageSelector {
public:
    SelectorOnScreens(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver, std::shared_ptr<platform::OwnedThreads> reaper)
        : selection_(new region::ScrollingSelection(
              std::move(receiver), [] { return region::listOnScreenWindows(false); }, std::move(reaper))) {
        selection_->show();
    }
    ~SelectorOnScreens() override { close(); }
    void showCorners(std::function<std::optional<double>(std::uint32_t)> radius) override {
        if (!selection_) return;
        for (const auto& view : selection_->panels())
            if (view) {
                view->cornerRadius = radius;
                view->update();
            }
    }
    bool isShowing() const override { return selection_ && selection_->isShowing(); }
    void close() override {
        if (!selection_) return;
        selection_->close();
        selection_->deleteLater();
        selection_ = nullptr;
    }

private:
    QPointer<region::ScrollingSelection> selection_;
};

// The helper that takes a whole window's shots: installed beside the app; in a build tree it sits
// in the region capture's own folder.
std::filesystem::path scrollingPickerProgram() {
    namespace fs = std::filesystem;
    fs::path beside = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "quillora-picker";
    if (fs::exists(beside)) return beside;
    return fs::path(QUILLORA_PICKER_BUILD_PATH);
}

// The scrolling captures' desktop, one for the process. It opens X connections of its own (its
// reads, its posted input, the finish keys' grabs), each a wait on the display: it is made on a
// thread of the app's reaper as the app starts, and handed to the GUI thread once made. A capture
// asked for before then starts once it is.
class ScrollDesktopOnItsWay {
public:
    static ScrollDesktopOnItsWay& shared() {
        // Kept to the end of the process, as the desktop always was: its connections close as the
        // program's static objects go, after the reaper that made it was joined.
        static ScrollDesktopOnItsWay slot;
        return slot;
    }

    // Starts making the desktop on `reaper`, once for the process. GUI thread.
    void prepare(platform::OwnedThreads& reaper) {
        if (asked_) return;
        asked_ = true;
        reaper.start("quillora-sdesk", [this, picker = scrollingPickerProgram()] {
            std::shared_ptr<scrolling::controller::ScrollDesktop> made = scrolling::controller::makeX11ScrollDesktop({}, picker);
            std::vector<std::function<void()>> waiting;
            {
                std::lock_guard guard(lock_);
                if (!desktop_) desktop_ = std::move(made);
                waiting.swap(waiting_);
            }
            for (auto& f : waiting)
                if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
        });
    }

    // GUI thread: true when the desktop is made; otherwise `ready` runs on the GUI thread once it is.
    bool readyOr(std::function<void()> ready) {
        std::lock_guard guard(lock_);
        if (desktop_ || !asked_) return true;
        waiting_.push_back(std::move(ready));
        return false;
    }

    // GUI thread: the desktop, made here only when nothing prepared it (a caller that never
    // asked whether it was ready).
    std::shared_ptr<scrolling::controller::ScrollDesktop> desktop() {
        std::lock_guard guard(lock_);
        if (!desktop_) desktop_ = scrolling::controller::makeX11ScrollDesktop({}, scrollingPickerProgram());
        return desktop_;
    }

private:
    bool asked_ = false; // GUI thread only
    std::mutex lock_;
    std::shared_ptr<scrolling::controller::ScrollDesktop> desktop_;
    std::vector<std::function<void()>> waiting_;
};

std::unique_ptr<scrolling::ScrollingCaptureController> makeScrollingCapture(std::shared_ptr<platform::OwnedThreads> reaper) {
    namespace ctl = scrolling::controller;
    ctl::ControllerOptions o;
    o.desktop = ScrollDesktopOnItsWay::shared().desktop();
    o.reaper = std::move(reaper);
    o.postToOwner = [](std::function<void()> f) {
        if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    };
    o.ownPid = static_cast<int>(::getpid());
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    o.scale = screen ? screen->devicePixelRatio() : 1;
    // Each capture takes the scale of the screen its area was picked on (0 off every screen: the one above).
    o.screenScale = [](capture::region::GRect area) {
        QScreen* at = QGuiApplication::screenAt(QPoint(qRound(area.midX()), qRound(area.midY())));
        return at ? at->devicePixelRatio() : 0.0;
    };
    o.makeSelector = [reaper = o.reaper](std::shared_ptr<scrolling::ScrollTargetReceiver> receiver) -> std::unique_ptr<ctl::PageSelector> {
        return std::make_unique<SelectorOnScreens>(std::move(receiver), reaper);
    };
    o.makeStage = [](capture::region::GRect area, double cornerRadius, std::function<void()> save,
                     std::function<void()> cancel) -> std::unique_ptr<ctl::ScrollStage> {
        return ctl::makeScreenStage(area, cornerRadius, std::move(save), std::move(cancel));
    };
    return std::make_unique<ctl::ScrollingCaptureController>(std::move(o));
}

// The coordinator's two toasts on the shell's thumbnail toast (which outlives the coordinator: both
// belong to the delegate, the toast made first).
class ShellUpdateToast final : public updates::UpdateToast {
public:
    explicit ShellUpdateToast(ThumbnailToast* toast) : toast_(toast) {}
    void showUpdateReady(const QString& version, std::function<void()> action) override {
        if (toast_) toast_->showUpdateReady(version.toStdString(), std::move(action));
    }
    void showUpdated(const QString& version, const std::optional<QString>& subtitle, std::function<void()> action) override {
        if (!toast_) return;
        toast_->showUpdated(version.toStdString(), subtitle ? std::optional<std::string>(subtitle->toStdString()) : std::nullopt, std::move(action));
        // Where the announcement shows (for the desktop tests, which click it).
        if (QWidget* w = toast_->window()) {
            const QRect g = w->geometry();
            static const platform::Logger log("com.quillora", "update");
            log.info("update_toast title=Updated to " + version.toStdString() + " subtitle=" + subtitle.value_or("Up to date").toStdString() +
                     " x=" + std::to_string(g.x()) + " y=" + std::to_string(g.y()) + " w=" + std::to_string(g.width()) +
                     " h=" + std::to_string(g.height()));
        }
    }

private:
    ThumbnailToast* toast_;
};

// Brings every recording folder's manifest up to date with the edits saved in its descriptor.
class ShareMirror final : public exporting::RecordingShareMirror {
public:
    int mirrorAll(const std::filesystem::path& libraryFolder, const std::filesystem::path& recordingsRoot) override {
        return recordingcore::RecordingShareMirror::mirrorAll(libraryFolder, recordingsRoot);
    }
};

} // namespace

namespace {

// The recording session's hand-off, answered by the AI bundle builder: strokes become laser
// events, and a stopped recording gets its bundle with one frame extraction running at a time.
class BundleHandOff final : public recording::RecordingHandOff {
public:
    ~BundleHandOff() override {
        cancelExtraction();
        reaper_.stopAndJoin();
    }
    void clearEvents() override {
        std::lock_guard guard(lock_);
        collector_.reset();
    }
    void recordStroke(const recordingcore::RecordingAnnotationOverlay::Stroke& stroke, double t, double width,
                      double height) override {
        std::vector<std::pair<double, double>> points;
        points.reserve(stroke.points.size());
        for (const auto& p : stroke.points) points.emplace_back(p.x, p.y);
        std::lock_guard guard(lock_);
        collector_.record(stroke.id.toString(QUuid::WithoutBraces).toStdString(), points, t, width, height);
    }
    std::filesystem::path build(const Input& input) override {
        ai::QShowBundleInput bundle;
        bundle.recordingID = input.recordingID;
        bundle.videoURL = input.videoURL;
        bundle.bundleDirectory = input.bundleDirectory;
        bundle.durationS = input.durationS;
        bundle.hasAudio = input.hasAudio;
        bundle.startedAt = input.startedAt;
        for (const auto& w : input.transcript) bundle.transcript.words.push_back({w.start, w.end, w.text});
        {
            std::lock_guard guard(lock_);
            bundle.events.events = collector_.collected();
        }
        cancelExtraction();
        ai::QShowBundleResult result = ai::QShowBundleBuilder::build(bundle);
        std::lock_guard guard(lock_);
        task_ = std::move(result.extractionTask);
        return result.manifestURL;
    }
    void cancelExtraction() override {
        std::shared_ptr<ai::QShowExtractionTask> task;
        {
            std::lock_guard guard(lock_);
            task = std::move(task_);
        }
        if (!task) return;
        task->cancel();
        // Dropping the last handle joins the extraction's thread, which may still be inside a
        // frame: that wait happens on a thread of this hand-off's own, never on the caller's
        // (the GUI thread, starting the next recording).
        reaper_.start("quillora-reap", [task = std::move(task)]() mutable { task.reset(); });
    }

private:
    platform::OwnedThreads reaper_;
    std::mutex lock_;
    recordingcore::QShowLaserEventCollector collector_;
    std::shared_ptr<ai::QShowExtractionTask> task_;
};

} // namespace

Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar) {
    Neighbours n = makeNullNeighbours(settings);
    n.activationPolicy = std::make_shared<updates::desktop::WindowActivationPolicy>();
    editor::EditorWindowOptions options;
    options.defaults = std::make_shared<editorcontrols::SettingsDefaultsStore>(settings);
    // One smart-shape preference and one snapping switch for every editor, whiteboard and viewer
    // window (copies of these options share them); the switch is kept in the settings.
    options.smartShapes = std::make_shared<editor::SmartShapePreferences>(true);
    {
        // The switch's writer lives as long as any window holds the switch.
        auto persisted = std::make_shared<recognition::PersistedObjectSnapping>(options.defaults);
        options.objectSnapping = std::shared_ptr<editor::ObjectSnapPreferences>(persisted, persisted->preferences().get());
    }
    options.reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
    auto activation = n.activationPolicy;
    options.onWindowsChanged = [activation] {
        activation->syncActivationPolicyWithWindows();
        engineRelease().poke();
    };
    options.makeMenuBar = std::move(makeMenuBar);
    options.makeHighlightDetector = editor::makeApplicationHighlightDetector;
    n.editorWindow = std::make_unique<editor::EditorWindowController>(options);
    n.whiteboardWindow = std::make_unique<editor::EditorWindowController>(options);
    // Recordings play in the unified viewer; the backdrop chooser remembers its choice in the settings.
    viewer::BackdropPanel::setMemorySettings(&settings);
    {
        // A recording viewer that goes leaves its background reads to the app's reaper, joined at quit.
        viewer::RecordingViewer::Options recordingOptions;
        recordingOptions.threads = n.reaper;
        // While a recording is under way the viewer's zoom preview leaves the recorder more time.
        recordingOptions.isRecordingActive = [] { return recording::session::RecordingActivityMonitor::shared().isActive(); };
        recordingOptions.recordingActivityChanged = &recording::session::RecordingActivityMonitor::shared().isActiveChanged;
        viewer::installRecordingViewer(options, recordingOptions);
    }
    {
        auto viewerController = std::make_unique<editor::ViewerController>(options);
        // The viewer's zoom animation follows the desktop's reduce motion like every other.
        viewerController->setReduceMotionSource([] { return library::GalleryMotion::reduceMotion(); });
        n.unifiedViewer = std::move(viewerController);
    }
    // The viewer's export (Ctrl+Shift+S) words its failures like every other save.
    viewer::RecordingShareController::environment().failureWording = [](std::exception_ptr e) { return FailureWording::message(e); };
    // Gallery copies, downloads and drags of a recording: rendered with the saved edits, cached.
    // A drop's hard link lives five minutes; a shorter life (whole seconds, at least one) can be set
    // for tests and diagnosis.
    const qint64 dragLinkSeconds = std::max<qint64>(1, settings.intValue("Export.dragLinkLifetimeSeconds", 300));
    n.installRecordingExport = [dragLinkSeconds](library::ImageStore& library) {
        viewer::RecordingExportService::Options o;
        o.failureWording = [](std::exception_ptr e) { return FailureWording::message(e); };
        o.dragLinkLifetimeMs = int(std::min<qint64>(dragLinkSeconds, 24 * 3600) * 1000);
        QPointer<viewer::RecordingExportService> service(&viewer::sharedRecordingExportService(std::move(o)));
        library.exportedFile = [service](const library::ImageEntry& entry, library::ImageStore::ExportDone done) {
            if (service) service->exportedFile(entry, std::move(done));
            else done(entry.mediaURL());
        };
        library.recordingDragData = [service](const library::ImageEntry& entry) -> QMimeData* {
            return service ? service->dragData(entry) : nullptr;
        };
    };
    n.editableDocumentStore = std::make_shared<editor::DocumentStoreAdapter>(editor::EditableDocumentStore::shared());
    n.textReadQueue = std::make_shared<SharedTextReadQueue>();
    // The shared reading queue's worker is joined as the application object goes, before the
    // program's static objects (the recognition library's among them) are destroyed: a quit during
    // the first read (the warm-up at launch) then waits for it instead of meeting them destroyed.
    static std::once_flag stopWithTheApplication;
    std::call_once(stopWithTheApplication, [] { qAddPostRoutine(&tools::text::TextReadQueue::stopSharedAtExit); });
    n.speechTranscriber = std::make_shared<recording::narration::SpeechAssetPreparation>(recording::SpeechAssets::shared());
    installTabletLink(n, settings);

    n.updateState = std::make_shared<updates::AppUpdateState>();
    // Updates: our own updater over the signed feed, and the coordinator that times it.
    updates::LinuxUpdaterController::Options updaterOptions;
    updaterOptions.runningVersion = QStringLiteral(QUILLORA_VERSION);
    updaterOptions.showUserCheckOutcome = [](const QString& message) {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Quillora"), message, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    };
    updaterOptions.showFoundUpdate = [](const QString& version, const QString& html) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Quillora %1 is available").arg(version));
        auto* column = new QVBoxLayout(window);
        column->addWidget(new QLabel(QStringLiteral("Quillora %1 is available. This copy does not run from an installation it "
                                                    "can update; install the new version the way this one was installed.")
                                         .arg(version.toHtmlEscaped()),
                                     window));
        auto* notes = new updates::desktop::FeedNotesView(window);
        notes->setHtml(html);
        column->addWidget(notes, 1);
        window->resize(460, 360);
        window->show();
    };
    updaterOptions.showInstallFailure = [](const QString& message) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quillora"), message, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    };
    updaterOptions.showRelaunchFailure = [](const QString& message, std::function<void()> done) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quillora"), message, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [done = std::move(done)] { done(); });
        box->show();
    };
    updaterOptions.offerInstall = [](const QString& version, const QString& html, std::function<void()> install) {
        updates::desktop::showInstallOffer(version, html, std::move(install));
    };
    n.updaterController = std::make_shared<updates::LinuxUpdaterController>(settings, std::move(updaterOptions));
    n.makeUpdateCoordinator = [](ThumbnailToast* toast, updates::UpdateState& state, platform::Settings& s) -> std::unique_ptr<updates::UpdateCoordinator> {
        updates::StandardUpdateCoordinator::Options o;
        o.runningVersion = QStringLiteral(QUILLORA_VERSION);
        o.releaseNotesFile = updates::defaultReleaseNotesFile();
        return std::make_unique<updates::StandardUpdateCoordinator>(std::make_shared<ShellUpdateToast>(toast), state, s, std::move(o));
    };
    n.makeWhatsNewWindowController = [] { return std::make_unique<updates::desktop::WhatsNewWindowController>(); };
    // Usage statistics: counted per UTC day, posted over HTTPS once the introduction was seen.
    n.usageReporter = updates::usage::makeStandardUsageReporter(settings.fileName(), QStringLiteral(QUILLORA_VERSION));

    // Onboarding and permissions.
    auto authorizers = std::make_shared<SystemAuthorizers>(settings);
    auto permissions = std::make_unique<onboarding::desktop::PermissionsOnboarding>(
        settings, authorizers->screen, authorizers->accessibility, authorizers->localNetwork, authorizers->microphone);
    permissions->keepAlive = authorizers;
    onboarding::desktop::PermissionsOnboarding* onboardingWindow = permissions.get();
    authorizers->screen.releaseInstance = [onboardingWindow] {
        if (onboardingWindow->releaseSingleInstance) onboardingWindow->releaseSingleInstance();
    };
    auto usage = n.usageReporter;
    permissions->onUsageEnabledChanged = [usage] { usage->enabledDidChange(); };
    permissions->reduceMotion = [] { return library::GalleryMotion::reduceMotion(); };
    n.permissionsOnboarding = std::move(permissions);
    auto permissionsWindow = std::make_shared<onboarding::desktop::PermissionsWindowController>(
        authorizers->screen, authorizers->accessibility, authorizers->microphone);
    permissionsWindow->keepAlive = authorizers;
    if (const auto desktopSettings = platform::desktop::findSettingsApplication()) {
        permissionsWindow->desktopSettingsName = desktopSettings->name;
        permissionsWindow->openDesktopSettings = [app = *desktopSettings](onboarding::desktop::DesktopSettingsPage page) {
            platform::desktop::openSettingsPage(app, page == onboarding::desktop::DesktopSettingsPage::microphone
                                                         ? platform::desktop::SettingsPage::microphone
                                                         : platform::desktop::SettingsPage::screen);
        };
    }
    n.permissionsWindow = permissionsWindow;
    n.windowPopIn = std::make_shared<BrandPopIn>();
    n.makeWelcomeView = [] { return std::make_unique<onboarding::desktop::WelcomeCard>(); };
    n.makeWelcomeWindowController = [](onboarding::WelcomeView& view) -> std::unique_ptr<onboarding::WelcomeWindowController> {
        return std::make_unique<onboarding::desktop::WelcomeWindowController>(static_cast<onboarding::desktop::WelcomeCard&>(view));
    };
    n.settingsPanel = std::make_shared<settings::StandardSettingsPanel>();
    // The settings panel's AI tab: the AI apps page, its back header owned by the panel.
    n.makeAISettingsPage = []() -> QWidget* { return ai::makeAISettingsView(); };
    n.makeScrollingCaptureController = [reaper = n.reaper] { return makeScrollingCapture(reaper); };
    ScrollDesktopOnItsWay::shared().prepare(*n.reaper);
    // The page selector's Space key thread, connected on its own as well.
    capture::region::X11KeyTapSource::prepare();
    n.scrollingCaptureReady = [](std::function<void()> ready) { return ScrollDesktopOnItsWay::shared().readyOr(std::move(ready)); };
    n.recordingShareMirror = std::make_shared<ShareMirror>();
    // Copy for AI: the recording's reference for the quillora MCP server on the clipboard.
    n.recordingHandOff = std::make_shared<ai::ClipboardRecordingHandOff>();
    // The recording session: Shift+Super+0 through the chooser, countdown and widget into the
    // library; its strokes feed the hand-off events and its stop builds the bundle for AI apps.
    platform::Settings* store = &settings;
    n.makeRecordingCoordinator = [store, reaper = n.reaper]() -> std::unique_ptr<recording::RecordingCoordinator> {
        return recording::session::makeSessionCoordinator(*store, std::make_shared<BundleHandOff>(), reaper);
    };
    n.makeRecordingWidget = [](recording::RecordingCoordinator& coordinator) {
        return recording::session::makeSessionWidget(coordinator);
    };
    n.makeFnLaserController = [] { return recording::session::makeLaserController(); };
    return n;
}

} // namespace quillora::shell
