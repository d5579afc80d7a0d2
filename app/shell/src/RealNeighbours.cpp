#include "quillora/shell/RealNeighbours.h"

#include "quillora/editor/CanvasHosting.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editorcontrols/SettingsDefaultsStore.h"
#include "quillora/recording/VoiceTranscriber.h"
#include "quillora/recordingcore/RecordingShareMirror.h"
#include "quillora/tools/TextReading.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/ipad/listeners/V6ReconnectListener.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/Paths.h"
#include "quillora/onboarding/Authorizers.h"
#include "quillora/onboarding/BrandKit.h"
#include "quillora/onboarding/PermissionsOnboarding.h"
#include "quillora/onboarding/PermissionsWindow.h"
#include "quillora/onboarding/WelcomeWindow.h"
#include "quillora/settings/AcknowledgementsWindow.h"
#include "quillora/updates/AppUpdateState.h"
#include "quillora/updates/StandardUsageReporter.h"
#include "quillora/tools/TextReading.h"

#include <QApplication>
#include <QWindow>
#include "quillora/scrolling/controller/ScrollingCaptureController.h"
#include "quillora/shell/region/AreaSelection.h"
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

// The tablet link: both listeners and the link controller over them. When the listeners cannot be
// built (no identity or trust store) the stand-ins stay and the tablet features are unavailable.
void installTabletLink(Neighbours& n, platform::Settings& settings) {
    std::shared_ptr<ipad::listeners::V6ListenerCoordinator> coordinator;
    try {
        coordinator = std::make_shared<ipad::listeners::V6ListenerCoordinator>(ipad::listeners::makeDefaultListenerEnvironment(settings));
    } catch (const std::exception& error) {
        platform::Logger("com.quillora.mac", "V6Listener").error(platform::Logger::redact({error.what()}));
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
    void animateWindowPopIn(QWindow* window) override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowHandle() == window) return onboarding::animateWindowPopIn(w);
        if (window) window->setOpacity(1);
    }
};

// The page selector on every screen, handing the choice to the scrolling capture controller.
class SelectorOnScreens final : public scrolling::controller::PageSelector {
public:
    explicit SelectorOnScreens(std::shared_ptr<scrolling::ScrollTargetReceiver> receiver)
        : selection_(new region::ScrollingSelection(std::move(receiver), region::listOnScreenWindows(false))) {
        selection_->show();
    }
    ~SelectorOnScreens() override { close(); }
    void close() override {
        if (!selection_) return;
        selection_->close();
        selection_->deleteLater();
        selection_ = nullptr;
    }

private:
    QPointer<region::ScrollingSelection> selection_;
};

std::unique_ptr<scrolling::ScrollingCaptureController> makeScrollingCapture() {
    namespace ctl = scrolling::controller;
    static const std::shared_ptr<ctl::ScrollDesktop> desktop = ctl::makeX11ScrollDesktop();
    ctl::ControllerOptions o;
    o.desktop = desktop;
    o.postToOwner = [](std::function<void()> f) {
        if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    };
    o.ownPid = static_cast<int>(::getpid());
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    o.scale = screen ? screen->devicePixelRatio() : 1;
    o.makeSelector = [](std::shared_ptr<scrolling::ScrollTargetReceiver> receiver) -> std::unique_ptr<ctl::PageSelector> {
        return std::make_unique<SelectorOnScreens>(std::move(receiver));
    };
    o.makeStage = [](capture::region::GRect area, std::function<void()> save, std::function<void()> cancel) -> std::unique_ptr<ctl::ScrollStage> {
        QScreen* on = QGuiApplication::screenAt(QPoint(int(area.midX()), int(area.midY())));
        if (!on) on = QGuiApplication::primaryScreen();
        const QRect g = on ? on->geometry() : QRect(0, 0, 1, 1);
        return std::make_unique<ctl::PillStage>(area, capture::region::GRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())},
                                                std::move(save), std::move(cancel));
    };
    return std::make_unique<ctl::ScrollingCaptureController>(std::move(o));
}

// Brings every recording folder's manifest up to date with the edits saved in its descriptor.
class ShareMirror final : public exporting::RecordingShareMirror {
public:
    int mirrorAll(const std::filesystem::path& libraryFolder, const std::filesystem::path& recordingsRoot) override {
        return recordingcore::RecordingShareMirror::mirrorAll(libraryFolder, recordingsRoot);
    }
};

} // namespace

Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar) {
    Neighbours n = makeNullNeighbours(settings);
    editor::EditorWindowOptions options;
    options.defaults = std::make_shared<editorcontrols::SettingsDefaultsStore>(settings);
    auto activation = n.activationPolicy;
    options.onWindowsChanged = [activation] {
        activation->syncActivationPolicyWithWindows();
        engineRelease().poke();
    };
    options.makeMenuBar = std::move(makeMenuBar);
    options.makeHighlightDetector = editor::makeApplicationHighlightDetector;
    n.editorWindow = std::make_unique<editor::EditorWindowController>(options);
    n.whiteboardWindow = std::make_unique<editor::EditorWindowController>(options);
    n.unifiedViewer = std::make_unique<editor::ViewerController>(options);
    n.editableDocumentStore = std::make_shared<editor::DocumentStoreAdapter>(editor::EditableDocumentStore::shared());
    n.textReadQueue = std::make_shared<SharedTextReadQueue>();
    n.speechTranscriber = std::make_shared<recording::narration::SpeechAssetPreparation>(recording::SpeechAssets::shared());
    installTabletLink(n, settings);

    n.updateState = std::make_shared<updates::AppUpdateState>();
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
    n.permissionsOnboarding = std::move(permissions);
    auto permissionsWindow = std::make_shared<onboarding::desktop::PermissionsWindowController>(
        authorizers->screen, authorizers->accessibility, authorizers->microphone);
    permissionsWindow->keepAlive = authorizers;
    n.permissionsWindow = permissionsWindow;
    n.windowPopIn = std::make_shared<BrandPopIn>();
    n.makeWelcomeView = [] { return std::make_unique<onboarding::desktop::WelcomeCard>(); };
    n.makeWelcomeWindowController = [](onboarding::WelcomeView& view) -> std::unique_ptr<onboarding::WelcomeWindowController> {
        return std::make_unique<onboarding::desktop::WelcomeWindowController>(static_cast<onboarding::desktop::WelcomeCard&>(view));
    };
    n.settingsPanel = std::make_shared<settings::StandardSettingsPanel>();
    n.makeScrollingCaptureController = makeScrollingCapture;
    n.recordingShareMirror = std::make_shared<ShareMirror>();
    return n;
}

} // namespace quillora::shell
