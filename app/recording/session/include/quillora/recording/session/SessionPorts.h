#pragma once
// The parts a recording session is made of, as the coordinator sees them. Each has a real
// implementation over the screen and the capture engine, and tests put doubles in their place.
#include "quillora/recording/NarrationAudio.h"
#include "quillora/recordingcore/RecordingManifestWriter.h"
#include "quillora/recordingcore/RecordingStroke.h"
#include "quillora/recordingcore/VideoSample.h"

#include <QByteArray>
#include <QPointF>
#include <QRectF>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QScreen;

namespace quillora::recording::session {

using Stroke = recordingcore::RecordingAnnotationOverlay::Stroke;

enum class RecordingChoice { fullScreen, windowOrApp };

// What the window picker answers: the window (its client id) and its frame in global display
// coordinates (top-left origin, y down), and the screen that holds it.
struct PickedWindow {
    unsigned window = 0;
    QRectF frame;
    QScreen* screen = nullptr;
};

// The capture engine. `prewarm` and `stop` block and run on a worker thread; everything else on
// the GUI thread. Callbacks run on the engine's threads.
class SessionRecorder {
public:
    struct Target {
        std::optional<QPointF> displayPoint; // global display pixels
        unsigned window = 0;
        // Window recordings: the drawing overlay's screen, whose strokes are burnt into the frames.
        QRectF overlayScreen;  // global display pixels
        double overlayPointScale = 1; // display pixels per overlay point
    };
    // What prewarm prepared; handed back to commit or cancelPrewarm exactly once.
    struct Prewarmed {
        virtual ~Prewarmed() = default;
        bool microphone = false;  // the prepared stream takes in a microphone
    };

    virtual ~SessionRecorder() = default;
    virtual std::unique_ptr<Prewarmed> prewarm(bool includeMicrophone, const Target& target,
                                               const std::vector<unsigned>& exceptedWindows) = 0;
    // Writing starts; answers the recording folder. Throws on failure. `zero` (CLOCK_MONOTONIC
    // nanoseconds) is the moment the recording starts: the movie's time 0, from which the caller
    // also times strokes, words and the timeline.
    virtual std::filesystem::path commit(Prewarmed& session, std::int64_t zero) = 0;
    virtual void cancelPrewarm(std::unique_ptr<Prewarmed> session) = 0;
    // Ends a prewarm still waiting (on a sound server that never answers) at once, for a quit:
    // that prewarm fails, and so does every later one. Any thread.
    virtual void interruptPrewarm() {}
    virtual void togglePause() = 0;
    virtual bool isPaused() const = 0;
    virtual void stop() = 0;
    // Ends a recording at once, for a quit: the movie keeps the pictures already coded instead of
    // waiting for the encoder to code and flush the rest.
    virtual void stopNow() = 0;
    // A quit came while `stop` runs on another thread (or before it): that stop ends the movie the
    // way stopNow does. Any thread; does not wait.
    virtual void hurryStop() {}
    // Whether the committed recording takes in a microphone: without one, narration has nothing
    // to hear and its recogniser is not started.
    virtual bool recordsMicrophone() const = 0;
    // Whether the sound went away since the last prewarm, also while nobody was listening yet (the
    // countdown, before the callbacks of the recording are set).
    virtual bool soundLostSincePrewarm() const { return false; }
    virtual std::vector<recordingcore::PausePeriod> pausePeriods() const = 0;
    // The live frame as JPEG at `quality` (0…1), when one is kept.
    virtual std::optional<QByteArray> posterJPEGData(double quality) const = 0;
    virtual void dropLivePoster() = 0;
    // A capture time (seconds on the frames' clock) as a time in the movie; none before a frame.
    virtual std::optional<double> movieTime(double captureSeconds) const = 0;

    // What the engine feeds while it runs; replaced as a whole, read by the engine's threads.
    struct Callbacks {
        std::function<void(const recordingcore::VideoSample&)> onVideoFrame;
        std::function<void(const MicrophoneBuffer&)> onMicrophoneAudio;
        // The microphone as the movie's track records it; the narration hears this, so its words
        // are those of the recorded sound.
        std::function<void(const MicrophoneBuffer&)> onRecordedMicrophoneAudio;
        std::function<void()> onStreamEnded;
        // The sound went away mid-recording (the sound server quit); the frames go on.
        std::function<void(const std::string& what)> onSoundLost;
        // Window recordings: the strokes to burn into the frames and the secure fields to black
        // out (global display coordinates).
        std::function<std::vector<Stroke>()> strokeProvider;
        std::function<std::vector<QRectF>()> blackOutRects;
    };
    void setCallbacks(Callbacks callbacks) {
        auto next = std::make_shared<const Callbacks>(std::move(callbacks));
        std::lock_guard lock(callbacksLock_);
        callbacks_ = std::move(next);
    }
    std::shared_ptr<const Callbacks> callbacks() const {
        std::lock_guard lock(callbacksLock_);
        return callbacks_;
    }

private:
    mutable std::mutex callbacksLock_;
    std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();
};

class SessionModeChooser {
public:
    virtual ~SessionModeChooser() = default;
    // Shows the chooser on the screen under `anchor` (window-system coordinates); `done` runs once.
    virtual void choose(std::optional<QPointF> anchor, std::function<void(std::optional<RecordingChoice>)> done) = 0;
    virtual void finish(std::optional<RecordingChoice> choice) = 0;
};

class SessionWindowPicker {
public:
    virtual ~SessionWindowPicker() = default;
    virtual void pick(std::function<void(std::optional<PickedWindow>)> done) = 0;
    virtual void finish() = 0;
};

class SessionIndicator {
public:
    virtual ~SessionIndicator() = default;
    // `rect` in global window-system coordinates of Qt (top-left origin, logical pixels).
    virtual void show(QScreen* screen, const QRectF& rect, double cornerRadius) = 0;
    virtual void update(const QRectF& rect, double cornerRadius) = 0;
    virtual void setSoftHidden(bool hidden) = 0;
    virtual void hide() = 0;
    virtual void enterRecording() = 0;
    virtual void setPaused(bool paused) = 0;
    // The X window of the panel, 0 when none.
    virtual unsigned windowNumber() const = 0;
};

class SessionOverlay {
public:
    virtual ~SessionOverlay() = default;
    // `referenceTime`: seconds since 1 January 2001 (UTC) that stroke times count from.
    virtual void start(double referenceTime) = 0;
    virtual void stop() = 0;
    virtual void setReferenceTime(double referenceTime) = 0;
    // The screen the overlay covers, in Qt's global coordinates: stroke points are measured from
    // its bottom-left corner, y up. Empty when the overlay cannot tell.
    virtual QRectF screenFrame() const { return {}; }
    // Committed strokes and the one being drawn (any thread).
    virtual std::vector<Stroke> strokesSnapshot() const = 0;
    // A finished stroke and its time in seconds since the reference.
    std::function<void(const Stroke&, double)> onStrokeCompleted;
};

class SessionBlur {
public:
    virtual ~SessionBlur() = default;
    virtual void start() = 0;
    // Scans no more and keeps the covers as they are, until stop() takes them down.
    virtual void hold() = 0;
    virtual void stop() = 0;
    // Secure fields now, in global display coordinates (any thread).
    virtual std::vector<QRectF> secureRects() const = 0;
};

class SessionTranscriber {
public:
    virtual ~SessionTranscriber() = default;
    virtual void beginRecording(std::int64_t timelineZeroNs) = 0;
    // Readies the recogniser (its model loads) ahead of `start`, during the countdown, so words
    // said as the recording begins are heard; `discardPreparation` ends a readiness that no
    // `start` took. Neither waits.
    virtual void prepare() {}
    virtual void discardPreparation() {}
    virtual void start() = 0;
    virtual void stop(std::function<void()> done) = 0;
    virtual void appendAudio(const MicrophoneBuffer& buffer) = 0; // any thread
    virtual std::vector<recordingcore::TranscriptSegment> segments() const = 0;
};

// One accessibility sample of what is in front; runs on the context thread and must return
// within its own deadline.
class SessionContextSampler {
public:
    virtual ~SessionContextSampler() = default;
    virtual std::optional<recordingcore::ContextSnapshot> sample(double timestamp) = 0;
};

// Time sources, replaceable by tests.
struct SessionClock {
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::function<std::int64_t()> monotonicNs;
    // Repeating timers on the GUI thread; answers a handle that stops the timer when released.
    std::function<std::shared_ptr<void>(double seconds, std::function<void()> fire)> repeat;
};

} // namespace quillora::recording::session
