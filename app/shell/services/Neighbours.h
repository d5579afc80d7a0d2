#pragma once
// The one place where the application delegate gets the subsystems it talks to. Each slot holds the
// interface of one neighbour; `makeNullNeighbours` fills every slot with a stand-in that does
// nothing, and as each subsystem lands its line here changes from the stand-in to the real thing.
//
// Long-lived components are held directly; components the shell makes on demand (one scrolling
// capture controller per capture, the recording coordinator when a recording starts, the iPad link
// in the full set-up, the welcome and what's-new windows) are reached through factories.
#include "ai/services/AiServices.h"
#include "annotation/services/AnnotationServices.h"
#include "canvas/services/CanvasServices.h"
#include "editor/services/EditorServices.h"
#include "editorcontrols/services/EditorControlsServices.h"
#include "export/services/ExportServices.h"
#include "ipad/services/IPadServices.h"
#include "onboarding/services/OnboardingServices.h"
#include "recording/services/RecordingServices.h"
#include "scrolling/services/ScrollingServices.h"
#include "settings/services/SettingsServices.h"
#include "tools/services/ToolsServices.h"
#include "updates/services/UpdatesServices.h"

#include <quillora/platform/OwnedThreads.h>
#include <quillora/platform/Settings.h>

#include <functional>
#include <memory>

class QWidget;

namespace quillora::library {
class ImageStore;
}
namespace quillora::capture {
class ScreenCaptureManager;
}
namespace quillora::shell {
class ThumbnailToast;
}

namespace quillora::shell {

struct Neighbours {
    // Made at the delegate's creation, in its order.
    std::unique_ptr<editor::OverlayWindowController> editorWindow;
    std::unique_ptr<editor::OverlayWindowController> whiteboardWindow;
    std::shared_ptr<ipad::ConnectionState> connectionState;
    std::unique_ptr<editor::UnifiedViewer> unifiedViewer;
    std::unique_ptr<onboarding::PermissionsOnboarding> permissionsOnboarding;
    std::shared_ptr<ipad::QRPairingState> qrPairingState;
    std::shared_ptr<updates::UpdateState> updateState;
    std::unique_ptr<updates::UserDefaultsInstallIDStore> installIDStore;
    std::unique_ptr<updates::UserDefaultsCheckInEnabledStore> checkInEnabledStore;

    // Process-wide services, one each.
    std::shared_ptr<annotation::EditableDocumentStore> editableDocumentStore;
    std::shared_ptr<tools::TextReadQueue> textReadQueue;
    std::shared_ptr<recording::SpeechAnalyzerTranscriber> speechTranscriber;
    std::shared_ptr<exporting::RecordingShareMirror> recordingShareMirror;
    std::shared_ptr<ai::RecordingHandOff> recordingHandOff;
    std::shared_ptr<ipad::V6ListenerCoordinator> listenerCoordinator;
    std::shared_ptr<ipad::V6ReconnectListener> reconnectListener;
    std::shared_ptr<ipad::LocalNetwork> localNetwork;
    std::shared_ptr<onboarding::PermissionsWindowController> permissionsWindow;
    std::shared_ptr<onboarding::WindowPopIn> windowPopIn;
    std::shared_ptr<settings::SettingsPanel> settingsPanel;
    std::shared_ptr<updates::UpdaterController> updaterController;
    std::shared_ptr<updates::UsageReporter> usageReporter;
    std::shared_ptr<updates::ActivationPolicy> activationPolicy;

    // Where ended controllers hand the threads they let go to be joined off the GUI thread (a
    // scrolling capture's engine worker and live feed, a recording's password-field scans); the
    // delegate joins it as it goes, after its last controller and before the program's static
    // objects.
    std::shared_ptr<platform::OwnedThreads> reaper = std::make_shared<platform::OwnedThreads>();

    // Made on demand.
    std::function<std::unique_ptr<scrolling::ScrollingCaptureController>()> makeScrollingCaptureController;
    // Whether what a scrolling capture holds beyond the GUI thread's own (its X connections,
    // opened on another thread) is ready: true when it is; otherwise false, and `ready` runs on the
    // GUI thread once it is. Unset: always ready.
    std::function<bool(std::function<void()> ready)> scrollingCaptureReady;
    std::function<std::unique_ptr<recording::RecordingCoordinator>()> makeRecordingCoordinator;
    std::function<std::unique_ptr<recording::RecordingWidget>(recording::RecordingCoordinator& coordinator)>
        makeRecordingWidget;
    std::function<std::unique_ptr<recording::FnLaserController>()> makeFnLaserController;
    std::function<std::unique_ptr<ipad::NetworkManager>(library::ImageStore& library,
                                                        capture::ScreenCaptureManager& captureManager)>
        makeNetworkManager;
    // The toast is held weakly by the coordinator: it must not call it after the toast is gone.
    std::function<std::unique_ptr<updates::UpdateCoordinator>(ThumbnailToast* toast, updates::UpdateState& state,
                                                              platform::Settings& settings)>
        makeUpdateCoordinator;
    std::function<std::unique_ptr<onboarding::WelcomeView>()> makeWelcomeView;
    std::function<std::unique_ptr<onboarding::WelcomeWindowController>(onboarding::WelcomeView& view)>
        makeWelcomeWindowController;
    std::function<std::unique_ptr<updates::WhatsNewWindowController>()> makeWhatsNewWindowController;
    // The AI page of the settings panel's AI tab; unset (or null) shows its placeholder.
    std::function<QWidget*()> makeAISettingsPage;
    // Gives the capture library the file a recording leaves the app as (copy, download, drag): the
    // movie rendered with its saved edits. Unset: the library hands out the movie itself.
    std::function<void(library::ImageStore& library)> installRecordingExport;
};

// Every slot with its stand-in. `settings` backs the two privacy stores, which are already real;
// the application passes `platform::Settings::standard()`.
inline Neighbours makeNullNeighbours(platform::Settings& settings) {
    Neighbours n;
    n.editorWindow = std::make_unique<editor::NullOverlayWindowController>();
    n.whiteboardWindow = std::make_unique<editor::NullOverlayWindowController>();
    n.connectionState = std::make_shared<ipad::ConnectionState>();
    n.unifiedViewer = std::make_unique<editor::NullUnifiedViewer>();
    n.permissionsOnboarding = std::make_unique<onboarding::NullPermissionsOnboarding>();
    n.qrPairingState = std::make_shared<ipad::QRPairingState>();
    n.updateState = std::make_shared<updates::NullUpdateState>();
    n.installIDStore = std::make_unique<updates::UserDefaultsInstallIDStore>(settings);
    n.checkInEnabledStore = std::make_unique<updates::UserDefaultsCheckInEnabledStore>(settings);

    n.editableDocumentStore = std::make_shared<annotation::NullEditableDocumentStore>();
    n.textReadQueue = std::make_shared<tools::NullTextReadQueue>();
    n.speechTranscriber = std::make_shared<recording::NullSpeechAnalyzerTranscriber>();
    n.recordingShareMirror = std::make_shared<exporting::NullRecordingShareMirror>();
    n.recordingHandOff = std::make_shared<ai::NullRecordingHandOff>();
    n.listenerCoordinator = std::make_shared<ipad::NullV6ListenerCoordinator>();
    n.reconnectListener = std::make_shared<ipad::NullV6ReconnectListener>();
    n.localNetwork = std::make_shared<ipad::NullLocalNetwork>();
    n.permissionsWindow = std::make_shared<onboarding::NullPermissionsWindowController>();
    n.windowPopIn = std::make_shared<onboarding::NullWindowPopIn>();
    n.settingsPanel = std::make_shared<settings::NullSettingsPanel>();
    n.updaterController = std::make_shared<updates::NullUpdaterController>();
    n.usageReporter = std::make_shared<updates::NullUsageReporter>();
    n.activationPolicy = std::make_shared<updates::NullActivationPolicy>();

    n.makeScrollingCaptureController = [] { return std::make_unique<scrolling::NullScrollingCaptureController>(); };
    n.makeRecordingCoordinator = [] { return std::make_unique<recording::NullRecordingCoordinator>(); };
    n.makeRecordingWidget = [](recording::RecordingCoordinator&) {
        return std::make_unique<recording::NullRecordingWidget>();
    };
    n.makeFnLaserController = [] { return std::make_unique<recording::NullFnLaserController>(); };
    n.makeNetworkManager = [](library::ImageStore&, capture::ScreenCaptureManager&) {
        return std::make_unique<ipad::NullNetworkManager>();
    };
    n.makeUpdateCoordinator = [](ThumbnailToast*, updates::UpdateState&, platform::Settings&) {
        return std::make_unique<updates::NullUpdateCoordinator>();
    };
    n.makeWelcomeView = [] { return std::make_unique<onboarding::NullWelcomeView>(); };
    n.makeWelcomeWindowController = [](onboarding::WelcomeView&) {
        return std::make_unique<onboarding::NullWelcomeWindowController>();
    };
    n.makeWhatsNewWindowController = [] { return std::make_unique<updates::NullWhatsNewWindowController>(); };
    return n;
}

} // namespace quillora::shell
