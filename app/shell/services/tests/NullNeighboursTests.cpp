// The stand-ins must leave the shell in a state it can live in: nothing shown, nothing stuck, and
// nothing announced as done that was not done.
#include "shell/services/Neighbours.h"
#include "TestSettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <stdexcept>

namespace quillora::shell {
namespace {

using servicetest::TestSettings;

// The slots are listed by hand, so one added to Neighbours has to be added here too.
// `scrollingCaptureReady`, `makeAISettingsPage` and `installRecordingExport` are not checked:
// makeNullNeighbours leaves them unset, which the struct gives a meaning of its own.
TEST(NullNeighbours, EverySlotAndFactoryIsFilled) {
    TestSettings settings;
    Neighbours n = makeNullNeighbours(*settings);

    // The pointers are tested as one chain, so a failure names the group and not the slot that was
    // null.
    EXPECT_TRUE(n.editorWindow && n.whiteboardWindow && n.connectionState && n.unifiedViewer &&
                n.permissionsOnboarding && n.qrPairingState && n.updateState && n.installIDStore &&
                n.checkInEnabledStore);
    EXPECT_NE(n.editorWindow.get(), n.whiteboardWindow.get());
    EXPECT_TRUE(n.editableDocumentStore && n.textReadQueue && n.speechTranscriber && n.recordingShareMirror &&
                n.recordingHandOff && n.listenerCoordinator && n.reconnectListener && n.localNetwork &&
                n.permissionsWindow && n.windowPopIn && n.settingsPanel && n.updaterController &&
                n.usageReporter && n.activationPolicy);

    // Each factory makes a fresh component every time it is asked.
    auto first = n.makeScrollingCaptureController();
    // `first` is still alive here, so the allocator cannot hand its address out again, and
    // differing addresses prove two separate objects.
    auto second = n.makeScrollingCaptureController();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    auto coordinator = n.makeRecordingCoordinator();
    // This has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_TRUE(coordinator);
    EXPECT_TRUE(n.makeRecordingWidget(*coordinator));
    EXPECT_TRUE(n.makeFnLaserController());
    // Only the factory itself is tested: calling it needs a real ImageStore and
    // ScreenCaptureManager to refer to, which this test does not build.
    EXPECT_TRUE(n.makeNetworkManager);
    EXPECT_TRUE(n.makeUpdateCoordinator(nullptr, *n.updateState, *settings));
    auto view = n.makeWelcomeView();
    ASSERT_TRUE(view);
    EXPECT_TRUE(n.makeWelcomeWindowController(*view));
    EXPECT_TRUE(n.makeWhatsNewWindowController());
}

TEST(NullNeighbours, ShowNothingAndHoldNoState) {
    TestSettings settings;
    Neighbours n = makeNullNeighbours(*settings);

    EXPECT_EQ(n.updateState->visibleUpdate(), std::nullopt);
    EXPECT_EQ(n.updateState->pendingUpdate(), std::nullopt);

    EXPECT_FALSE(n.connectionState->isIPadConnected());
    EXPECT_EQ(n.connectionState->connectedIPadName(), std::nullopt);
    EXPECT_TRUE(n.connectionState->pairedIPads().empty());
    EXPECT_EQ(n.qrPairingState->pairedIPadName(), std::nullopt);

    // Raw pointers are listed because an initializer list copies its elements and a unique_ptr
    // cannot be copied.
    for (auto* window : {n.editorWindow.get(), n.whiteboardWindow.get()}) {
        EXPECT_EQ(window->window(), nullptr);
        EXPECT_EQ(window->canvasView(), nullptr);
        EXPECT_EQ(window->zoomBinding(), nullptr);
        EXPECT_FALSE(window->isShowingSheet());
        EXPECT_FALSE(window->hasSourceImage());
    }
    EXPECT_EQ(n.unifiedViewer->window(), nullptr);
    EXPECT_FALSE(n.unifiedViewer->hasUnsavedEdits());
    EXPECT_EQ(n.permissionsOnboarding->window(), nullptr);
    EXPECT_EQ(n.permissionsOnboarding->machine(), nullptr);
    EXPECT_FALSE(n.listenerCoordinator->hasActiveTransferSession());
    EXPECT_FALSE(n.reconnectListener->hasActiveTransferSession());
    EXPECT_EQ(n.localNetwork->localIPv4Address(), std::nullopt);
    EXPECT_FALSE(n.updaterController->automaticallyDownloadsUpdates());
    EXPECT_EQ(n.updaterController->lastUpdateCheckDate(), std::nullopt);
    EXPECT_EQ(n.recordingShareMirror->mirrorAll("/nowhere/images", "/nowhere/recordings"), 0);

    auto coordinator = n.makeRecordingCoordinator();
    EXPECT_EQ(coordinator->state(), recording::RecordingCoordinator::CoordinatorState::idle);
    EXPECT_EQ(coordinator->recordingScreen(), nullptr);
    EXPECT_FALSE(coordinator->lastRecordingEndedBySystem());

    auto updates = n.makeUpdateCoordinator(nullptr, *n.updateState, *settings);
    EXPECT_TRUE(updates->releaseNotes().empty());
    auto whatsNew = n.makeWhatsNewWindowController();
    EXPECT_FALSE(whatsNew->isDismissing());
    // The card window comes back by reference, so it exists even now; only the window inside it is
    // null.
    EXPECT_EQ(whatsNew->cardWindow().window(), nullptr);

    // Made directly rather than through `makeNetworkManager`, which would need a library and a
    // capture manager.
    ipad::NullNetworkManager link;
    EXPECT_FALSE(link.isServerRunning());
    EXPECT_TRUE(link.pairingManager().trustedIPads().empty());
    EXPECT_EQ(link.pairingManager().activeSession(), std::nullopt);
    EXPECT_EQ(link.pairingManager().connectedDeviceName(), std::nullopt);
    EXPECT_EQ(link.handleIncomingImageFromIPad(QByteArray("not an image")), std::nullopt);
}

// Stand-ins must not claim success for work they did not do.
TEST(NullNeighbours, NeverReportWorkAsDone) {
    TestSettings settings;
    Neighbours n = makeNullNeighbours(*settings);

    EXPECT_THROW(n.editableDocumentStore->save({}, QImage(4, 4, QImage::Format_ARGB32), settings.folder() / "x.png"),
                 annotation::DocumentStoreUnavailable);
    EXPECT_FALSE(std::filesystem::exists(settings.folder() / "x.png"));
    EXPECT_FALSE(n.recordingHandOff->copyQShowReferenceToClipboard("abc"));
    ipad::NullNetworkManager link;
    // The id, name and key bytes are all filled in, so false cannot be put down to an empty one.
    EXPECT_FALSE(link.pairingManager().upsertTrustedIPad("id", "iPad", QByteArray(65, '\x04'), std::nullopt));

    // Starts as true so that a callback that is never called fails the test as well as one that
    // reports true.
    bool installed = true;
    // The callback has to run before this call returns: `installed` is read straight afterwards
    // and no event loop runs in between.
    n.speechTranscriber->areAssetsInstalled([&](bool value) { installed = value; });
    EXPECT_FALSE(installed);
}

// Flows that wait for a completion or a callback must still end, or the shell stays stuck (a
// capturing flag that never clears, a quit that never goes on, a set-up that never runs).
TEST(NullNeighbours, CompleteWhatTheShellWaitsFor) {
    TestSettings settings;
    Neighbours n = makeNullNeighbours(*settings);

    auto scrolling = n.makeScrollingCaptureController();
    // One counter serves all three endings, so 1 means exactly one of them fired, whichever it
    // was. With 0 the capture would never end for the shell, and with 2 it would end twice.
    int ended = 0;
    scrolling->onCancelled = [&] { ++ended; };
    scrolling->onMessage = [&](const QString&) { ++ended; };
    scrolling->onFinished = [&](const scrolling::ScrollingCaptureResult&) { ++ended; };
    scrolling->requestSelection();
    EXPECT_EQ(ended, 1);

    // The optional keeps three outcomes apart: empty if the callback never ran, false if closing
    // was refused, true if it may go on.
    std::optional<bool> closed;
    n.editorWindow->confirmClose([&](bool value) { closed = value; });
    EXPECT_EQ(closed, true);

    using Show = void (onboarding::PermissionsOnboarding::*)(std::function<void()>);
    // The three ways in share one signature, so a member pointer runs the same check on each.
    for (Show show : {&onboarding::PermissionsOnboarding::showIfNeeded,
                      &onboarding::PermissionsOnboarding::showFromActivation,
                      &onboarding::PermissionsOnboarding::showFromStatusItem}) {
        // Declared inside the loop so each way in is counted from 0 and a double call in one
        // cannot hide a missing call in another.
        int finished = 0;
        (n.permissionsOnboarding.get()->*show)([&] { ++finished; });
        EXPECT_EQ(finished, 1);
    }

    bool prewarmed = false;
    n.speechTranscriber->prewarmAssets([&] { prewarmed = true; });
    EXPECT_TRUE(prewarmed);
}

} // namespace
} // namespace quillora::shell
