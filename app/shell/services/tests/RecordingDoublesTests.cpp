// The recording doubles are what the shell's flow tests assert against, so each must log every
// call with its arguments, in order, and answer with what the test preset.
#include "shell/services/Neighbours.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quillora::shell {
namespace {

using Calls = std::vector<std::string>;

// One row of the table below. `run` is a function so that the double is built, driven and
// destroyed when the test reaches the row, not while the table is being made.
struct DoubleCase {
    const char* name;
    std::function<Calls()> run;  // drives one double and returns its log
    Calls expected;
};

// Expected entries are written the way the doubles log them: the method name, then its arguments
// in brackets. Strings, paths and enum names are quoted, numbers and booleans are bare, images
// appear by size and a missing optional as `none`. A change to that format has to be matched in
// these rows.
std::vector<DoubleCase> doubleCases() {
    return {
        {"canvas",
         [] {
             // The row includes a plain query whose answer is dropped, because asking is logged
             // just like acting.
             canvas::RecordingAnnotationCanvasView canvas;
             canvas.undo();
             canvas.redo();
             (void)canvas.hasUnsavedChanges();
             return canvas.log.calls();
         },
         {"undo()", "redo()", "hasUnsavedChanges()"}},
        {"zoom",
         [] {
             editorcontrols::RecordingZoomControlBinding zoom;
             zoom.zoomIn();
             zoom.zoomOut();
             zoom.zoomToPercent(100);
             zoom.action(editorcontrols::ZoomControlBinding::Action::fit);
             return zoom.log.calls();
         },
         {"zoomIn()", "zoomOut()", "zoomToPercent(100)", "action(\"fit\")"}},
        {"text read queue",
         [] {
             tools::RecordingTextReadQueue queue;
             queue.enqueue(tools::TextReadJob::warmUpTextRecognition);
             return queue.log.calls();
         },
         {"enqueue(\"warmUpTextRecognition\")"}},
        {"editor window",
         [] {
             editor::RecordingOverlayWindowController editor;
             editor.setSourceURL(std::filesystem::path("/captures/a.png"));
             editor.setHasSourceImage(true);
             editor.showAnnotationWindow(QImage(30, 20, QImage::Format_ARGB32));
             editor.showWhiteboard(std::nullopt);
             editor.save();
             editor.tearDown();
             return editor.log.calls();
         },
         {"setSourceURL(\"/captures/a.png\")", "setHasSourceImage(true)", "showAnnotationWindow(image 30x20)",
          "showWhiteboard(none)", "save()", "tearDown()"}},
        {"scrolling capture",
         [] {
             scrolling::RecordingScrollingCaptureController controller;
             scrolling::RecordingCaptureStage stage;
             // The controller is given only the address of a stage that lives in this lambda, and
             // `stage()` hands it out until `clearStage()`.
             controller.presetStage = &stage;
             controller.setWantsRecording(false);
             controller.requestSelection();
             // This must come before `clearStage()`, after which `stage()` returns null.
             controller.stage()->close();
             controller.clearStage();
             Calls calls = controller.log.calls();
             // The stage keeps its own log, appended after the controller's, so `close()` is
             // expected after `clearStage()` although it was called first. The two iterators come
             // from separate `calls()` calls, which works only while `calls()` returns a reference
             // to one stored vector.
             calls.insert(calls.end(), stage.log.calls().begin(), stage.log.calls().end());
             // Turns the final state into a last entry, so the row also proves that the pointer
             // was let go and not just that the call was logged.
             calls.push_back(controller.stage() ? "stage kept" : "stage cleared");
             return calls;
         },
         {"setWantsRecording(false)", "requestSelection()", "clearStage()", "close()", "stage cleared"}},
        {"recording coordinator and laser",
         [] {
             recording::RecordingRecordingCoordinator coordinator;
             coordinator.startRecording(QPointF(120.5, 40), true);
             coordinator.stopRecording();
             recording::RecordingFnLaserController laser;
             laser.setTrigger(recording::LaserTrigger::leftControl);
             laser.setPaused(true);
             laser.reapplyActivation();
             Calls calls = coordinator.log.calls();
             // Joining the logs keeps the order within each double but says nothing about the
             // order between the two.
             calls.insert(calls.end(), laser.log.calls().begin(), laser.log.calls().end());
             return calls;
         },
         {"startRecording((120.5, 40), true)", "stopRecording()", "setTrigger(\"leftControl\")", "setPaused(true)",
          "reapplyActivation()"}},
        {"iPad link",
         [] {
             ipad::RecordingNetworkManager link;
             link.startHeartbeat();
             link.queueImageForIPad(QByteArray(2048, 'x'));
             link.forgetIPad("device-1");
             // This lands in the log of `pairingDouble`, so it is expected after `stop()` even
             // though it runs before it.
             link.pairingManager().upsertTrustedIPad("device-2", "Studio iPad", QByteArray(65, '\x04'), std::nullopt);
             link.stop();
             Calls calls = link.log.calls();
             calls.insert(calls.end(), link.pairingDouble.log.calls().begin(), link.pairingDouble.log.calls().end());
             return calls;
         },
         // Byte payloads, keys included, appear by size only.
         {"startHeartbeat()", "queueImageForIPad(2048 bytes)", "forgetIPad(\"device-1\")", "stop()",
          "upsertTrustedIPad(\"device-2\", \"Studio iPad\", 65 bytes, none)"}},
        {"share mirror",
         [] {
             exporting::RecordingRecordingShareMirror mirror;
             (void)mirror.mirrorAll("/home/u/.quillora/images", "/home/u/.quillora/recordings");
             return mirror.log.calls();
         },
         {"mirrorAll(\"/home/u/.quillora/images\", \"/home/u/.quillora/recordings\")"}},
        {"usage reporter",
         [] {
             updates::RecordingUsageReporter reporter;
             reporter.record(updates::UsageEvent::captures);
             reporter.record(updates::UsageEvent::annotationSaves);
             reporter.enabledDidChange();
             return reporter.log.calls();
         },
         {"record(\"captures\")", "record(\"annotationSaves\")", "enabledDidChange()"}},
        {"update coordinator",
         [] {
             updates::RecordingUpdateCoordinator coordinator;
             auto updater = std::make_shared<updates::RecordingUpdaterController>();
             // A shared pointer and a function have no useful text form, so the log shows the
             // fixed words `updater` and `busy test` in their place.
             coordinator.start(updater, [] { return false; });
             coordinator.scheduleCheck(0);
             coordinator.checkForUpdatesByUser();
             return coordinator.log.calls();
         },
         {"start(\"updater\", \"busy test\")", "scheduleCheck(0)", "checkForUpdatesByUser()"}},
        {"onboarding",
         [] {
             onboarding::RecordingPermissionsOnboarding onboarding;
             // The callbacks are empty, and invoking an empty std::function throws, so the double
             // has to get through both calls without running them. Its log leaves the argument
             // out.
             onboarding.showFromActivation({});
             onboarding.showIfNeeded({});
             return onboarding.log.calls();
         },
         {"showFromActivation()", "showIfNeeded()"}},
    };
}

TEST(RecordingDoubles, LogEveryCallWithItsArgumentsInOrder) {
    for (const auto& c : doubleCases()) {
        // All rows fail at the same line, so the trace is what tells which double went wrong.
        SCOPED_TRACE(c.name);
        // Comparing whole vectors makes a missing, extra or reordered entry fail, as well as a
        // wrong argument.
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Each double is preset through its public fields before the call, then asked through the same
// method the shell would use.
TEST(RecordingDoubles, AnswerWithPresetValues) {
    editor::RecordingOverlayWindowController editor;
    editor.confirmCloseAnswer = false;
    std::optional<bool> closed;
    editor.confirmClose([&](bool value) { closed = value; });
    EXPECT_EQ(closed, false);
    // A sheet that stays open never answers.
    editor.confirmCloseAnswer.reset();
    // `closed` still holds false from the first call; without this reset the check below would
    // fail even when the callback stays silent.
    closed.reset();
    editor.confirmClose([&](bool value) { closed = value; });
    EXPECT_EQ(closed, std::nullopt);

    ipad::RecordingNetworkManager link;
    link.incomingImageResult = std::filesystem::path("/captures/from-ipad.png");
    EXPECT_EQ(link.handleIncomingImageFromIPad(QByteArray("png")), std::filesystem::path("/captures/from-ipad.png"));
    // Set on `pairingDouble` but read through `pairingManager()`, which shows that both reach the
    // same object.
    link.pairingDouble.upsertResult = false;
    EXPECT_FALSE(link.pairingManager().upsertTrustedIPad("d", "n", {}, std::nullopt));

    annotation::RecordingEditableDocumentStore store;
    store.saveError = "disk full";
    annotation::EditableImageDocument document;
    // Two annotations, so that the log below has a count to show: it records `2` and not their
    // contents.
    document.annotations.resize(2);
    EXPECT_THROW(store.save(document, QImage(), "/captures/a.png"), std::runtime_error);
    // The failed save is still in the log, so the double has to record the call before it throws.
    EXPECT_EQ(store.log.calls(), Calls{"save(2, null image, \"/captures/a.png\")"});

    ai::RecordingRecordingHandOff handOff;
    handOff.accepted = false;
    EXPECT_FALSE(handOff.copyQShowReferenceToClipboard("rec-1"));

    updates::RecordingUpdateState state;
    state.pending = updates::UpdateState::Update{"2.1", "Faster captures"};
    EXPECT_EQ(state.pendingUpdate()->version, "2.1");

    onboarding::RecordingPermissionsOnboarding onboarding;
    onboarding.finishesAtOnce = true;
    int finished = 0;
    onboarding.showIfNeeded([&] { ++finished; });
    EXPECT_EQ(finished, 1);
}

// Header values may carry the install identifier; the updater double logs only how many there are.
TEST(RecordingDoubles, UpdaterLogsNoHeaderValues) {
    updates::RecordingUpdaterController updater;
    updater.setHttpHeaders(updates::CheckInHeaders::withInstallID({}, "8F14E45F-CEEA-467F-A7C5-0D3E1B0C2A11"));
    // An ASSERT, because `front()` on an empty vector is undefined.
    ASSERT_EQ(updater.log.calls().size(), 1u);
    // The headers start out empty and gain the identifier, so the count is 1 and the identifier
    // itself does not appear.
    EXPECT_EQ(updater.log.calls().front(), "setHttpHeaders(1)");
}

// Published state reaches every observer, and an observer that went away is not called.
TEST(RecordingDoubles, PublishedStateNotifiesLiveObservers) {
    recording::RecordingRecordingCoordinator coordinator;
    int widget = 0;
    int statusItem = 0;
    // The returned connection has to be kept: the observer is called only as long as that object
    // lives.
    auto widgetConnection = coordinator.stateChanged.connect([&] { ++widget; });
    {
        // This connection ends with the block, so the status item sees the change to recording and
        // none of those after it.
        auto statusConnection = coordinator.stateChanged.connect([&] { ++statusItem; });
        coordinator.setState(recording::RecordingCoordinator::CoordinatorState::recording);
    }
    coordinator.setState(recording::RecordingCoordinator::CoordinatorState::stopping);
    coordinator.setState(recording::RecordingCoordinator::CoordinatorState::stopping);  // unchanged
    // Recording and the first stopping make 2; the repeated stopping changes nothing and so
    // notifies nobody.
    EXPECT_EQ(widget, 2);
    EXPECT_EQ(statusItem, 1);
    // Only the widget's connection is still alive, so the ended one was removed and not merely
    // skipped.
    EXPECT_EQ(coordinator.stateChanged.observerCount(), 1u);
}

} // namespace
} // namespace quillora::shell
