#pragma once
// What the shell uses of the recording session and of narration: the recording coordinator with its
// published state, the recording widget that follows it, the laser controller, and the speech
// assets that are prepared at launch.
#include "quillora/common/ServiceSupport.h"

#include <QPointF>
#include <QScreen>
#include <QString>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quillora::recording {

// ---------------------------------------------------------------------------------------------
// Recording coordinator

class RecordingCoordinator {
public:
    enum class CoordinatorState { idle, picking, countingDown, starting, recording, paused, stopping };

    virtual ~RecordingCoordinator() = default;

    // Published state.
    virtual CoordinatorState state() const = 0;
    services::ChangeSignal stateChanged;
    // The screen of the running or last recording.
    virtual QScreen* recordingScreen() const = 0;
    services::ChangeSignal recordingScreenChanged;
    // Set when a recording ends.
    virtual bool lastRecordingEndedBySystem() const = 0;

    // Called after the recording was published to the capture library.
    std::function<void(const std::filesystem::path& recordingFolder)> onRecordingFinished;
    std::function<void(std::exception_ptr error)> onStartFailed;

    // The whole start flow: mode chooser, window picker, countdown, recorder start. With
    // `rereadPointer` false the given location (screen coordinates) is used, else the pointer is read
    // again. Asynchronous; the outcome arrives through the callbacks and the published state.
    virtual void startRecording(QPointF pointerLocation, bool rereadPointer) = 0;
    // The stop pipeline; calls `onRecordingFinished` at its end.
    virtual void stopRecording() = 0;
    // The app is quitting: a recording, or a stop under way, starts finishing its movie from the
    // pictures already coded, on a thread of its own, without waiting; the coordinator's
    // destruction waits for that. Called on the GUI thread as the quit begins.
    virtual void beginQuit() {}
};

inline std::string_view coordinatorStateName(RecordingCoordinator::CoordinatorState state) {
    using S = RecordingCoordinator::CoordinatorState;
    switch (state) {
    case S::idle: return "idle";
    case S::picking: return "picking";
    case S::countingDown: return "countingDown";
    case S::starting: return "starting";
    case S::recording: return "recording";
    case S::paused: return "paused";
    case S::stopping: return "stopping";
    }
    return "idle";
}

class NullRecordingCoordinator final : public RecordingCoordinator {
public:
    CoordinatorState state() const override { return CoordinatorState::idle; }
    QScreen* recordingScreen() const override { return nullptr; }
    bool lastRecordingEndedBySystem() const override { return false; }
    void startRecording(QPointF, bool) override {}
    void stopRecording() override {}
};

class RecordingRecordingCoordinator final : public RecordingCoordinator {
public:
    services::CallLog log;
    QScreen* presetRecordingScreen = nullptr;
    bool endedBySystem = false;

    CoordinatorState state() const override { return state_; }
    // Moves the published state as the real coordinator would, notifying observers.
    void setState(CoordinatorState state) {
        if (state_ == state) return;
        state_ = state;
        stateChanged.notify();
    }
    QScreen* recordingScreen() const override { return presetRecordingScreen; }
    bool lastRecordingEndedBySystem() const override { return endedBySystem; }
    void startRecording(QPointF pointerLocation, bool rereadPointer) override {
        log.record("startRecording", pointerLocation, rereadPointer);
    }
    void stopRecording() override { log.record("stopRecording"); }

private:
    CoordinatorState state_ = CoordinatorState::idle;
};

// Created holding a coordinator, with no window and no subscriptions.
class RecordingWidget {
public:
    virtual ~RecordingWidget() = default;
    // Follows the coordinator's `state`: shown, updated or hidden.
    virtual void observeCoordinator() = 0;
};

class NullRecordingWidget final : public RecordingWidget {
public:
    void observeCoordinator() override {}
};

class RecordingRecordingWidget final : public RecordingWidget {
public:
    services::CallLog log;
    void observeCoordinator() override { log.record("observeCoordinator"); }
};

// ---------------------------------------------------------------------------------------------
// Laser pointer

enum class LaserTrigger { fn, leftControl, off };

// The stored raw values ("laserTrigger" in the settings).
inline QString laserTriggerRawValue(LaserTrigger trigger) {
    switch (trigger) {
    case LaserTrigger::fn: return QStringLiteral("fn");
    case LaserTrigger::leftControl: return QStringLiteral("leftControl");
    case LaserTrigger::off: return QStringLiteral("off");
    }
    return QStringLiteral("off");
}

inline std::optional<LaserTrigger> laserTriggerFromRawValue(const QString& raw) {
    for (LaserTrigger trigger : {LaserTrigger::fn, LaserTrigger::leftControl, LaserTrigger::off}) {
        if (laserTriggerRawValue(trigger) == raw) return trigger;
    }
    return std::nullopt;
}

class FnLaserController {
public:
    virtual ~FnLaserController() = default;
    // Nothing when unchanged; otherwise stops a running laser and, unless the trigger is `off` or
    // the controller is paused, arms the trigger key and starts polling it.
    virtual void setTrigger(LaserTrigger trigger) = 0;
    virtual bool paused() const = 0;
    virtual void setPaused(bool value) = 0;
    // Re-evaluates after `paused` changed.
    virtual void reapplyActivation() = 0;
};

class NullFnLaserController final : public FnLaserController {
public:
    void setTrigger(LaserTrigger) override {}
    bool paused() const override { return paused_; }
    void setPaused(bool value) override { paused_ = value; }
    void reapplyActivation() override {}

private:
    bool paused_ = false;
};

class RecordingFnLaserController final : public FnLaserController {
public:
    services::CallLog log;
    void setTrigger(LaserTrigger trigger) override { log.record("setTrigger", laserTriggerRawValue(trigger)); }
    bool paused() const override { return paused_; }
    void setPaused(bool value) override {
        log.record("setPaused", value);
        paused_ = value;
    }
    void reapplyActivation() override { log.record("reapplyActivation"); }

private:
    bool paused_ = false;
};

// ---------------------------------------------------------------------------------------------
// Narration

// Set at launch once the transcriber's assets are known to be installed; the voice transcriber
// reads it to choose the on-device analyser.
inline std::atomic<bool> speechAssetsReady{false};

class SpeechAnalyzerTranscriber {
public:
    virtual ~SpeechAnalyzerTranscriber() = default;
    // Whether the on-device transcriber's assets for the transcription locale are installed.
    // Asynchronous: the completion runs on the main thread.
    virtual void areAssetsInstalled(std::function<void(bool installed)> completion) = 0;
    // Installs or reserves the assets; failures are logged, never raised. The completion runs on
    // the main thread when the work is over.
    virtual void prewarmAssets(std::function<void()> completion) = 0;
};

class NullSpeechAnalyzerTranscriber final : public SpeechAnalyzerTranscriber {
public:
    void areAssetsInstalled(std::function<void(bool)> completion) override {
        if (completion) completion(false);
    }
    void prewarmAssets(std::function<void()> completion) override {
        if (completion) completion();
    }
};

class RecordingSpeechAnalyzerTranscriber final : public SpeechAnalyzerTranscriber {
public:
    services::CallLog log;
    bool assetsInstalled = false;
    void areAssetsInstalled(std::function<void(bool)> completion) override {
        log.record("areAssetsInstalled");
        if (completion) completion(assetsInstalled);
    }
    void prewarmAssets(std::function<void()> completion) override {
        log.record("prewarmAssets");
        if (completion) completion();
    }
};

} // namespace quillora::recording
