#include "quillora/recording/session/SessionCoordinator.h"
#include "quillora/recordingcore/WindowRules.h"

#include "quillora/capture/ShownToPeople.h"
#include "quillora/media/MovieReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/recording/RecordingPoster.h"
#include "quillora/recording/ScreenRecorder.h"
#include "quillora/recordingcore/RecordingManifestReader.h"
#include "quillora/recordingcore/WaveformPeaks.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace quillora::recording::session {

namespace fs = std::filesystem;
using State = RecordingCoordinator::CoordinatorState;

namespace {

// A start that gave up waiting for its stream, in words for the person who pressed the shortcut.
class StartTimedOut : public std::runtime_error, public capture::ShownToPeople {
public:
    StartTimedOut() : std::runtime_error("the recording stream did not get ready in time") {}
    std::optional<std::string> errorDescription() const override {
        return "The screen or the sound system did not get ready in time. Try again in a moment.";
    }
};

const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "coordinator");
    return log;
}

std::string privateText(const std::string& text) { return platform::Logger::redact({text}); }

std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

double secondsSince2001(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count() -
           recordingcore::RecordingAnnotationOverlay::referenceDateOffsetFromUnixEpoch;
}

constexpr double maximumRecordedSeconds = 300;

// Byte-for-byte copy that readers never see half written; failures are dropped.
void copyAtomically(const std::filesystem::path& from, const std::filesystem::path& to) {
    try {
        platform::writeFileAtomically(to, platform::readFile(from));
    } catch (const std::exception&) {
    }
}

} // namespace

RecordingActivityMonitor& RecordingActivityMonitor::shared() {
    static RecordingActivityMonitor monitor;
    return monitor;
}

std::string internetDateTime(std::chrono::system_clock::time_point instant) {
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

SessionCoordinator::SessionCoordinator(SessionParts parts) : parts_(std::move(parts)) {
    if (!parts_.clock.monotonicNs)
        parts_.clock.monotonicNs = [] {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        };
    if (!parts_.handOff) parts_.handOff = std::make_shared<UnavailableRecordingHandOff>();
    QObject* context = &context_;
    meter_ = std::make_shared<recordingcore::AudioLevelMeter>(
        [context](std::function<void()> job) { QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection); },
        [this] { return parts_.clock.monotonicNs() / 1e9; });
    countdown_ = std::make_unique<RecordingCountdown>(parts_.schedule, parts_.escTap);
    if (!parts_.recordingsRoot.empty() && !parts_.libraryFolder.empty()) {
        const fs::path root = parts_.recordingsRoot, library = parts_.libraryFolder;
        // Anything written from now on may be a recording of this run.
        const auto since = fs::file_time_type::clock::now();
        std::atomic<bool>* quitting = &quitting_;
        auto handOff = parts_.handOff;
        runAsync(
            [root, library, since, quitting, handOff] {
                const int published = publishUnlistedRecordings(root, library, since, *quitting);
                if (published > 0) logger().info("unlisted_recordings_published count=" + std::to_string(published));
                // What the stop pipeline of a recording cut short could not build.
                const int bundled = bundleUnbundledRecordings(root, *handOff, since, *quitting);
                if (bundled > 0) logger().info("unbundled_recordings_bundled count=" + std::to_string(bundled));
            },
            {});
    }
}

SessionCoordinator::~SessionCoordinator() {
    elapsedTimer_.reset();
    contextTimer_.reset();
    if (countdown_) countdown_->cancel(false);
    if (parts_.chooser) parts_.chooser->finish(std::nullopt);
    if (activePicker_) activePicker_->finish();
    // A prewarm waiting on a sound server that never answers would hold the join below for the
    // whole of its time-out; a stop under way would code what is queued and flush the encoder.
    beginQuit();
    std::list<Worker> threads;
    {
        std::lock_guard lock(threadsLock_);
        threads.swap(threads_);
    }
    for (auto& w : threads)
        if (w.thread.joinable()) w.thread.join();
    // At a quit, the time up to here and the recorder's stop line after it tell where a slow end went.
    logger().info("session_end workers_joined=" + std::to_string(threads.size()));
    keepRecordingCutShortByQuit();
    // A prewarmed stream nobody committed is cancelled, never left running.
    if (prewarmed_ && parts_.recorder) parts_.recorder->cancelPrewarm(std::move(prewarmed_));
}

void SessionCoordinator::beginQuit() {
    quitting_ = true;
    metadataStop_.request_stop();
    if (!parts_.recorder) return;
    parts_.recorder->interruptPrewarm();
    if (quitStopStarted_) return;
    if (state_ != State::recording && state_ != State::paused && state_ != State::stopping) return;
    quitStopStarted_ = true;
    // A stop already under way on its worker stops waiting for the rest of the queue.
    parts_.recorder->hurryStop();
    // The movie is finished from the pictures already coded, so the quit does not wait for the
    // encoder to work through the rest. It runs beside the rest of the way out; the password
    // covers stay up until the destruction has joined it. (During a stop that has not reached
    // the recorder yet, this is that stop; when it has, this returns at once.)
    SessionRecorder* recorder = parts_.recorder.get();
    std::atomic<std::int64_t>* stopAt = &stopMonotonic_;
    auto monotonic = parts_.clock.monotonicNs;
    const bool recording = state_ != State::stopping;
    runAsync(
        [recorder, stopAt, monotonic, recording] {
            if (recording) *stopAt = monotonic();
            recorder->stopNow();
        },
        {});
}

// The manifest's last write, at a stop or a quit: its duration is the movie's length (the
// pause-free elapsed time stays for the widget and the auto-stop), with the words, snapshots and
// pauses as they ended. Answers the words it wrote.
std::vector<recordingcore::TranscriptSegment> SessionCoordinator::finalizeManifest() {
    const std::int64_t stopAt = stopMonotonic_.load();
    auto segments = parts_.transcriber ? parts_.transcriber->segments() : std::vector<recordingcore::TranscriptSegment>{};
    manifestWriter_->stopFlushTimer();
    manifestWriter_->duration = stopAt > commitMonotonic_ ? (stopAt - commitMonotonic_) / 1e9 : elapsed_;
    manifestWriter_->transcriptSegments = segments;
    manifestWriter_->axSnapshots = snapshots_;
    if (parts_.recorder) manifestWriter_->pausePeriods = parts_.recorder->pausePeriods();
    manifestWriter_->trim.reset();
    manifestWriter_->flush();
    manifestFinal_ = true;
    return segments;
}

// A quit (logout, a closed terminal, the tray's Quit) ends a running recording the way a stop
// does as far as the user's files go: the recorder has finished the movie by now (the caller
// joined its stop), so the manifest gets its final values and the recording is put into the
// library, where the next start of the app lists it. Without this the folder kept a movie that
// nothing listed. The hand-off bundle, the clipboard and the announcement are left out: nobody
// is there to use them, and the quit must stay short.
void SessionCoordinator::keepRecordingCutShortByQuit() {
    if (!quitStopStarted_ || !manifestWriter_ || !recordingDirectory_ || published_) return;
    const auto started = std::chrono::steady_clock::now();
    const fs::path folder = *recordingDirectory_;
    if (!manifestFinal_) finalizeManifest();
    PosterSources poster;
    if (parts_.recorder) poster.liveJPEG = parts_.recorder->posterJPEGData(0.92);
    // Reading a picture back out of the movie can take a second or more; the quit takes the
    // live picture or the first timeline thumbnail instead.
    poster.readMovie = false;
    publishToGallery(folder, parts_.libraryFolder, poster);
    published_ = true;
    logger().info("recording_kept_at_quit duration=" + std::to_string(manifestWriter_->duration) + " took_ms=" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                                     .count()));
}

void SessionCoordinator::measureCornerRadius(unsigned window, double scale, std::function<void(double)> done) {
    constexpr double fallbackPoints = 10;
    if (!parts_.sampleWindowCorner) {
        done(fallbackPoints);
        return;
    }
    auto sample = parts_.sampleWindowCorner;
    auto radius = std::make_shared<double>(fallbackPoints);
    runAsync(
        [sample, window, scale, radius] {
            try {
                const SessionParts::CornerSample s = sample(window);
                // One row of pixels with the alpha byte last, as the estimate reads them.
                std::vector<std::uint8_t> row(s.topRowAlpha.size() * 4, 0);
                for (size_t i = 0; i < s.topRowAlpha.size(); ++i) row[i * 4 + 3] = s.topRowAlpha[i];
                recordingcore::WindowImage image;
                image.bytes = row;
                image.width = s.width;
                image.height = s.height;
                image.bytesPerRow = int(row.size());
                image.bitsPerPixel = 32;
                image.alphaLayout = recordingcore::WindowImage::AlphaLayout::last;
                const double pixels = recordingcore::WindowCornerRadiusDetector::detect(image, 60, 240, fallbackPoints * scale);
                *radius = pixels / std::max(scale, 0.001);
                logger().info("window_corner_radius points=" + std::to_string(*radius));
            } catch (const std::exception& e) {
                logger().error("Corner-radius capture failed: " + privateText(e.what()));
                *radius = fallbackPoints;
            }
        },
        [done, radius] { done(*radius); });
}

void SessionCoordinator::runAsync(std::function<void()> job, std::function<void()> done) {
    std::lock_guard lock(threadsLock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (*it->finished) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    QObject* context = &context_;
    threads_.push_back({std::thread([job = std::move(job), done = std::move(done), context, finished]() mutable {
                            job();
                            if (done) QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
                            *finished = true;
                        }),
                        finished});
}

void SessionCoordinator::waitForBackgroundWork() {
    for (;;) {
        std::list<Worker> threads;
        {
            std::lock_guard lock(threadsLock_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& w : threads)
            if (w.thread.joinable()) w.thread.join();
    }
}

void SessionCoordinator::setState(State state) {
    if (state_ == state) return;
    state_ = state;
    logger().info("recording_state " + std::string(coordinatorStateName(state)));
    RecordingActivityMonitor::shared().set(state == State::countingDown || state == State::starting ||
                                           state == State::recording || state == State::paused);
    stateChanged.notify();
}

void SessionCoordinator::setCountdownValue(std::optional<int> value) {
    if (countdownValue_ == value) return;
    countdownValue_ = value;
    countdownValueChanged.notify();
}

void SessionCoordinator::setMicrophonePermissionDenied(bool value) {
    if (microphonePermissionDenied_ == value) return;
    microphonePermissionDenied_ = value;
    microphoneChanged.notify();
}

double SessionCoordinator::wallSeconds() const {
    return std::chrono::duration<double>(parts_.clock.now().time_since_epoch()).count();
}

// ------------------------------------------------------------------------------------ start

void SessionCoordinator::startRecording(QPointF pointerLocation, bool rereadPointer) {
    start(rereadPointer ? std::nullopt : std::optional<QPointF>(pointerLocation));
}

void SessionCoordinator::start(std::optional<QPointF> anchor) {
    if (state_ != State::idle) return;
    parts_.handOff->cancelExtraction();
    setMicrophonePermissionDenied(parts_.microphoneDenied());
    stopWhenStarted_ = false;
    const unsigned long session = ++session_;
    setState(State::picking);
    if (!parts_.chooser) {
        afterChoice(session, anchor, RecordingChoice::fullScreen);
        return;
    }
    parts_.chooser->choose(anchor, [this, session, anchor](std::optional<RecordingChoice> choice) {
        QMetaObject::invokeMethod(
            &context_, [this, session, anchor, choice] { afterChoice(session, anchor, choice); }, Qt::QueuedConnection);
    });
}

void SessionCoordinator::afterChoice(unsigned long session, std::optional<QPointF> anchor,
                                     std::optional<RecordingChoice> choice) {
    if (session != session_ || state_ != State::picking) return;
    if (!choice) {
        setState(State::idle);
        return;
    }
    picked_.reset();
    recordedWindowFrame_.reset();
    if (*choice == RecordingChoice::windowOrApp) {
        activePicker_ = parts_.makePicker ? parts_.makePicker() : nullptr;
        if (!activePicker_) {
            setState(State::idle);
            return;
        }
        activePicker_->pick([this, session](std::optional<PickedWindow> result) {
            QMetaObject::invokeMethod(
                &context_,
                [this, session, result] {
                    activePicker_.reset();
                    if (session != session_ || state_ != State::picking) return;
                    if (!result || result->window == 0) {
                        setState(State::idle);
                        return;
                    }
                    picked_ = result;
                    recordingScreen_ = result->screen;
                    recordingScreenChanged.notify();
                    // The window's frame in Qt's logical coordinates: display pixels over the scale.
                    const double scale = parts_.screenScale && result->screen ? parts_.screenScale(result->screen) : 1;
                    const QRectF frame(result->frame.x() / scale, result->frame.y() / scale, result->frame.width() / scale,
                                       result->frame.height() / scale);
                    displayWidth_ = std::max(1.0, frame.width());
                    displayHeight_ = std::max(1.0, frame.height());
                    recordedWindowFrame_ = frame;
                    measureCornerRadius(result->window, scale, [this, session, result, frame, scale](double radius) {
                        // A stop or a new start while measuring: this start is over.
                        if (session != session_ || state_ != State::picking) return;
                        if (parts_.indicator) parts_.indicator->show(result->screen, frame, radius);
                        if (parts_.trackWindows && parts_.indicator) {
                            tracker_ = std::make_unique<WindowFrameTracker>(result->window);
                            SessionIndicator* indicator = parts_.indicator.get();
                            tracker_->onFrameChange = [this, indicator, scale, radius](const QRect& f) {
                                const QRectF moved(f.x() / scale, f.y() / scale, f.width() / scale, f.height() / scale);
                                recordedWindowFrame_ = moved;
                                indicator->update(moved, radius);
                            };
                            tracker_->onVisibilityChange = [indicator](bool visible) { indicator->setSoftHidden(!visible); };
                            tracker_->start();
                        }
                        SessionRecorder::Target target;
                        target.window = result->window;
                        overlayPlacement(target);
                        beginCountdown(session, target);
                    });
                },
                Qt::QueuedConnection);
        });
        return;
    }
    QScreen* screen = parts_.screenAt ? parts_.screenAt(anchor) : nullptr;
    recordedWindowFrame_.reset();
    recordingScreen_ = screen;
    recordingScreenChanged.notify();
    SessionRecorder::Target target;
    QRectF frame;
    if (screen && parts_.screenFrame) frame = parts_.screenFrame(screen);
    displayWidth_ = std::max(1.0, frame.width());
    displayHeight_ = std::max(1.0, frame.height());
    if (screen && parts_.indicator) parts_.indicator->show(screen, frame, 0);
    // The display point in device pixels: the screen's centre is always inside it.
    const double scale = screen && parts_.screenScale ? parts_.screenScale(screen) : 1;
    const QPointF centre = frame.isEmpty() ? (anchor ? *anchor : QPointF()) : frame.center();
    target.displayPoint = QPointF(centre.x() * scale, centre.y() * scale);
    beginCountdown(session, target);
}

void SessionCoordinator::beginCountdown(unsigned long session, SessionRecorder::Target target) {
    std::vector<unsigned> excepted;
    if (parts_.indicator && parts_.indicator->windowNumber() != 0) excepted.push_back(parts_.indicator->windowNumber());
    setState(State::countingDown);
    if (parts_.overlay) parts_.overlay->start(secondsSince2001(parts_.clock.now()));
    // Password fields are covered from before the first frame: the scans start with the
    // countdown, so the covers stand when the recording's first picture is taken.
    if (parts_.blur) parts_.blur->start();

    countdownDone_ = false;
    countdownCompleted_ = false;
    prewarmDone_ = false;
    prewarmed_.reset();
    prewarmError_ = nullptr;
    // The stream is prepared while the countdown runs.
    auto result = std::make_shared<std::unique_ptr<SessionRecorder::Prewarmed>>();
    auto error = std::make_shared<std::exception_ptr>();
    SessionRecorder* recorder = parts_.recorder.get();
    const bool microphone = microphoneEnabled_;
    runAsync(
        [recorder, microphone, target, excepted, result, error] {
            try {
                *result = recorder->prewarm(microphone, target, excepted);
            } catch (...) {
                *error = std::current_exception();
            }
        },
        [this, session, result, error] {
            if (session != session_) {
                // An abandoned start: its stream never runs on.
                if (*result) {
                    SessionRecorder* recorder = parts_.recorder.get();
                    auto prepared = std::make_shared<std::unique_ptr<SessionRecorder::Prewarmed>>(std::move(*result));
                    runAsync([recorder, prepared] { recorder->cancelPrewarm(std::move(*prepared)); }, {});
                }
                return;
            }
            prewarmed_ = std::move(*result);
            prewarmError_ = *error;
            prewarmDone_ = true;
            // The recogniser's model takes seconds to load: with a microphone in the recording it
            // loads during the rest of the countdown, so the words said as the recording begins
            // are not lost to the load. A cancelled countdown has already let go of everything.
            const bool cancelled = countdownDone_ && !countdownCompleted_;
            if (prewarmed_ && prewarmed_->microphone && microphoneEnabled_ && parts_.transcriber && !cancelled)
                parts_.transcriber->prepare();
            prewarmArrived(session);
        });

    auto answered = std::make_shared<bool>(false);
    countdown_->onTick = [this](std::optional<int> value) { setCountdownValue(value); };
    countdown_->onComplete = [this, session, answered] {
        if (*answered) return;
        *answered = true;
        countdownFinished(session, true);
    };
    countdown_->onCancel = [this, session, answered] {
        if (*answered) return;
        *answered = true;
        countdownFinished(session, false);
    };
    countdown_->start();
}

void SessionCoordinator::countdownFinished(unsigned long session, bool completed) {
    if (session != session_) return;
    countdownDone_ = true;
    countdownCompleted_ = completed;
    if (completed) {
        if (state_ == State::countingDown) setState(State::starting);
        // A stream that cannot get ready (a screen or sound server that stopped answering) must not
        // leave the user at a countdown that never ends: the start gives up with a message.
        if (!prewarmDone_ && parts_.schedule) {
            std::weak_ptr<bool> alive = alive_;
            parts_.schedule(startPatienceSeconds, [this, alive, session] {
                if (alive.expired()) return;
                startTimedOut(session);
            });
        }
    } else {
        // A stop during the countdown already took the overlays down and set idle.
        if (state_ == State::countingDown) {
            abandonStart();
            setState(State::idle);
        }
    }
    prewarmArrived(session);
}

void SessionCoordinator::abandonStart() {
    if (parts_.transcriber) parts_.transcriber->discardPreparation();
    if (parts_.blur) parts_.blur->stop();
    if (parts_.overlay) parts_.overlay->stop();
    if (parts_.indicator) parts_.indicator->hide();
    if (tracker_) tracker_->stop();
    tracker_.reset();
    picked_.reset();
    recordedWindowFrame_.reset();
}

void SessionCoordinator::prewarmArrived(unsigned long session) {
    if (session != session_ || !countdownDone_ || !prewarmDone_) return;
    if (!countdownCompleted_) {
        // The cancelled flow ends here: the prepared stream is dropped.
        prewarmDone_ = false;
        if (prewarmed_) {
            SessionRecorder* recorder = parts_.recorder.get();
            auto prepared = std::make_shared<std::unique_ptr<SessionRecorder::Prewarmed>>(std::move(prewarmed_));
            runAsync([recorder, prepared] { recorder->cancelPrewarm(std::move(*prepared)); }, {});
        }
        return;
    }
    prewarmDone_ = false;
    if (prewarmError_) {
        failStart(session, prewarmError_);
        return;
    }
    if (!prewarmed_) {
        failStart(session, std::make_exception_ptr(ScreenRecorder::CaptureError(ScreenRecorder::CaptureError::Kind::startFailed,
                                                                                "prewarm returned nil")));
        return;
    }
    fs::path folder;
    // The recording starts now: the movie's time 0, and the zero of the strokes', words' and
    // timeline's times, are this one moment.
    const auto startedAt = parts_.clock.now();
    const std::int64_t startedAtMonotonic = parts_.clock.monotonicNs();
    try {
        folder = parts_.recorder->commit(*prewarmed_, startedAtMonotonic);
    } catch (...) {
        auto prepared = std::make_shared<std::unique_ptr<SessionRecorder::Prewarmed>>(std::move(prewarmed_));
        SessionRecorder* recorder = parts_.recorder.get();
        runAsync([recorder, prepared] { recorder->cancelPrewarm(std::move(*prepared)); }, {});
        failStart(session, std::current_exception());
        return;
    }
    prewarmed_.reset();
    beginCapture(folder, startedAt, startedAtMonotonic);
    if (parts_.indicator) parts_.indicator->enterRecording();
    if (stopWhenStarted_) {
        stopWhenStarted_ = false;
        stopRecording();
    }
}

void SessionCoordinator::startTimedOut(unsigned long session) {
    if (session != session_ || state_ != State::starting || prewarmDone_) return;
    logger().error("recording_start_timeout seconds=" + std::to_string(int(startPatienceSeconds)));
    // This flow is over: when its preparation does end, it is cancelled, never committed.
    ++session_;
    failStart(session_, std::make_exception_ptr(StartTimedOut()));
}

void SessionCoordinator::failStart(unsigned long session, std::exception_ptr error) {
    logger().error("Failed to start recording: " + privateText(describe(error)));
    stopWhenStarted_ = false;
    teardown(false, [this, session, error] {
        if (session != session_) return;
        setState(State::idle);
        if (onStartFailed) onStartFailed(error);
    });
}

// ------------------------------------------------------------------------------- commit set-up

void SessionCoordinator::beginCapture(const fs::path& folder, std::chrono::system_clock::time_point now,
                                      std::int64_t monotonic) {
    const std::string id = folder.filename().string();
    commitMonotonic_ = monotonic;
    stopMonotonic_ = 0;
    manifestFinal_ = false;
    published_ = false;
    auto thumbnails = std::make_shared<recordingcore::ThumbnailTimelineCapture>(folder);
    auto writer = std::make_shared<recordingcore::RecordingManifestWriter>(
        folder, now, parts_.backdropForNewRecording ? parts_.backdropForNewRecording() : std::nullopt);
    writer->clock = parts_.clock.now;
    auto poster = std::make_shared<recordingcore::SmartPosterSelector>();

    SessionRecorder::Callbacks callbacks;
    callbacks.onVideoFrame = [thumbnails, poster](const recordingcore::VideoSample& sample) {
        thumbnails->ingest(sample);
        poster->ingest(sample);
    };
    std::weak_ptr<recordingcore::AudioLevelMeter> meter = meter_;
    SessionTranscriber* transcriber = parts_.transcriber.get();
    callbacks.onMicrophoneAudio = [meter](const MicrophoneBuffer& buffer) {
        if (auto m = meter.lock()) m->ingest(buffer.samples);
    };
    // The recogniser hears the sound the movie's microphone track holds, so its words are those
    // anyone transcribing the recording afterwards would get.
    callbacks.onRecordedMicrophoneAudio = [transcriber](const MicrophoneBuffer& buffer) {
        if (transcriber) transcriber->appendAudio(buffer);
    };
    endedBySystem_ = false;
    QObject* context = &context_;
    if (soundLost_) {
        soundLost_ = false;
        soundLostChanged.notify();
    }
    callbacks.onSoundLost = [this, context](const std::string&) {
        QMetaObject::invokeMethod(context, [this] { handleRecorderSoundLost(); }, Qt::QueuedConnection);
    };
    callbacks.onStreamEnded = [this, context] {
        QMetaObject::invokeMethod(context, [this] { handleRecorderStreamEnded(); }, Qt::QueuedConnection);
    };
    SessionOverlay* overlay = parts_.overlay.get();
    callbacks.strokeProvider = [overlay] { return overlay ? overlay->strokesSnapshot() : std::vector<Stroke>{}; };
    SessionBlur* blur = parts_.blur.get();
    callbacks.blackOutRects = [blur] { return blur ? blur->secureRects() : std::vector<QRectF>{}; };
    parts_.recorder->setCallbacks(std::move(callbacks));

    std::weak_ptr<recordingcore::RecordingManifestWriter> weakWriter = writer;
    if (overlay) {
        overlay->onStrokeCompleted = [this, weakWriter](const Stroke& stroke, double t) {
            if (auto w = weakWriter.lock()) w->addAnnotation(stroke, t);
            if (recordedWindowFrame_)
                parts_.handOff->recordStroke(strokeInRecordedWindow(stroke), t, std::max(1.0, recordedWindowFrame_->width()),
                                             std::max(1.0, recordedWindowFrame_->height()));
            else
                parts_.handOff->recordStroke(stroke, t, displayWidth_, displayHeight_);
        };
        overlay->setReferenceTime(secondsSince2001(now));
    }
    if (parts_.blur) parts_.blur->start();
    if (transcriber) transcriber->beginRecording(commitMonotonic_);
    // Without a microphone in the recording the recogniser is not started: its model takes
    // seconds to load, and a quit would have to wait for that load to end.
    if (microphoneEnabled_ && transcriber && parts_.recorder->recordsMicrophone())
        transcriber->start();
    else if (transcriber)
        transcriber->discardPreparation();
    if (parts_.clock.repeat) writer->startFlushTimer();
    parts_.handOff->clearEvents();
    if (parts_.clock.repeat) {
        elapsedTimer_ = parts_.clock.repeat(0.25, [this] { elapsedTick(); });
        contextTimer_ = parts_.clock.repeat(1.0, [this] { contextTick(); });
    }
    thumbnails_ = thumbnails;
    posterSelector_ = poster;
    manifestWriter_ = writer;
    recordingStart_ = now;
    recordingDirectory_ = folder;
    recordingID_ = id;
    elapsed_ = 0;
    accumulatedPause_ = 0;
    pauseStartedAt_.reset();
    snapshots_.clear();
    elapsedChanged.notify();
    setState(State::recording);
    // Sound that went during the countdown was heard by nobody: the widget tells of it now. The
    // callbacks above are already set, so a loss from now on is reported through them as well.
    if (parts_.recorder->soundLostSincePrewarm()) handleRecorderSoundLost();
}

QRectF SessionCoordinator::overlayScreenFrame() const {
    // The overlay's own screen: its points are measured from that screen's bottom-left, whatever
    // screen the recording shows.
    if (parts_.overlay) {
        const QRectF frame = parts_.overlay->screenFrame();
        if (!frame.isEmpty()) return frame;
    }
    QScreen* primary = parts_.screenAt ? parts_.screenAt(std::nullopt) : nullptr;
    return primary && parts_.screenFrame ? parts_.screenFrame(primary) : QRectF();
}

void SessionCoordinator::overlayPlacement(SessionRecorder::Target& target) const {
    const QRectF frame = overlayScreenFrame();
    QScreen* screen = parts_.screenAt ? parts_.screenAt(frame.center()) : nullptr;
    const double scale = screen && parts_.screenScale ? parts_.screenScale(screen) : 1;
    target.overlayScreen = QRectF(frame.x() * scale, frame.y() * scale, frame.width() * scale, frame.height() * scale);
    target.overlayPointScale = scale;
}

Stroke SessionCoordinator::strokeInRecordedWindow(const Stroke& stroke) const {
    Stroke moved = stroke;
    if (!recordedWindowFrame_) return moved;
    const QRectF screen = overlayScreenFrame();
    const QRectF& window = *recordedWindowFrame_;
    for (auto& p : moved.points) {
        // Global, top-left origin; then the window's bottom-left, y up.
        const double x = screen.x() + p.x, y = screen.y() + screen.height() - p.y;
        p.x = x - window.x();
        p.y = window.height() - (y - window.y());
    }
    return moved;
}

void SessionCoordinator::elapsedTick() {
    if (state_ != State::recording || !recordingStart_) return;
    elapsed_ = std::chrono::duration<double>(parts_.clock.now() - *recordingStart_).count() - accumulatedPause_;
    // The writer's own 5 s flush writes it: a manifest left by a crash still says how long the
    // recording ran and carries its timeline.
    if (manifestWriter_) manifestWriter_->duration = elapsed_;
    elapsedChanged.notify();
    if (elapsed_ >= maximumRecordedSeconds && state_ == State::recording) {
        logger().info("auto-stop: hit max duration 300s");
        QMetaObject::invokeMethod(&context_, [this] { stopRecording(); }, Qt::QueuedConnection);
    }
}

void SessionCoordinator::contextTick() {
    if (state_ != State::recording || contextReading_ || !recordingStart_ || !parts_.context) return;
    contextReading_ = true;
    const double t = std::chrono::duration<double>(parts_.clock.now() - *recordingStart_).count();
    const unsigned long generation = contextGeneration_;
    auto result = std::make_shared<std::optional<recordingcore::ContextSnapshot>>();
    SessionContextSampler* sampler = parts_.context.get();
    runAsync([sampler, t, result] { *result = sampler->sample(t); },
             [this, generation, result] {
                 contextReading_ = false;
                 // A sample of an ended recording is dropped.
                 if (generation != contextGeneration_) return;
                 if (*result) snapshots_.push_back(**result);
                 if (state_ == State::recording && manifestWriter_) {
                     manifestWriter_->axSnapshots = snapshots_;
                     if (parts_.transcriber) manifestWriter_->transcriptSegments = parts_.transcriber->segments();
                 }
             });
}

void SessionCoordinator::handleRecorderStreamEnded() {
    if (state_ != State::recording && state_ != State::paused) return;
    endedBySystem_ = true;
    QMetaObject::invokeMethod(&context_, [this] { stopRecording(); }, Qt::QueuedConnection);
}

void SessionCoordinator::handleRecorderSoundLost() {
    if (soundLost_ || (state_ != State::recording && state_ != State::paused)) return;
    logger().error("Sound stopped during the recording; the video goes on without it");
    soundLost_ = true;
    soundLostChanged.notify();
}

void SessionCoordinator::togglePause() {
    if (state_ != State::recording && state_ != State::paused) return;
    parts_.recorder->togglePause();
    const bool paused = parts_.recorder->isPaused();
    if (paused) {
        pauseStartedAt_ = parts_.clock.now();
        setState(State::paused);
    } else {
        if (pauseStartedAt_) {
            accumulatedPause_ += std::chrono::duration<double>(parts_.clock.now() - *pauseStartedAt_).count();
            pauseStartedAt_.reset();
        }
        setState(State::recording);
    }
    if (parts_.indicator) parts_.indicator->setPaused(paused);
}

void SessionCoordinator::toggleMicrophone() {
    microphoneEnabled_ = !microphoneEnabled_;
    setMicrophonePermissionDenied(parts_.microphoneDenied());
    microphoneChanged.notify();
    if (state_ != State::recording || !parts_.transcriber) return;
    if (microphoneEnabled_) {
        if (parts_.recorder->recordsMicrophone()) parts_.transcriber->start();
    } else {
        parts_.transcriber->stop({});
    }
}

// -------------------------------------------------------------------------------------- stop

void SessionCoordinator::stopRecording() {
    switch (state_) {
    case State::idle:
    case State::stopping:
        return;
    case State::picking:
        if (parts_.chooser) parts_.chooser->finish(std::nullopt);
        if (activePicker_) activePicker_->finish();
        return;
    case State::countingDown:
        countdown_->cancel(true);
        if (state_ == State::countingDown) {
            abandonStart();
            setState(State::idle);
        }
        return;
    case State::starting:
        stopWhenStarted_ = true;
        return;
    case State::recording:
    case State::paused: {
        setState(State::stopping);
        const unsigned long session = session_;
        teardown(true, [this, session] {
            if (session == session_) setState(State::idle);
        });
        return;
    }
    }
}

void SessionCoordinator::teardown(bool finished, std::function<void()> done) {
    const double pipelineStart = wallSeconds();
    lastSteps_.clear();
    double stepStart = pipelineStart;
    auto endStep = [this, &stepStart](const char* label) {
        const double now = wallSeconds();
        lastSteps_.emplace_back(label, now - stepStart);
        stepStart = now;
    };
    elapsedTimer_.reset();
    contextTimer_.reset();
    if (parts_.overlay) parts_.overlay->stop();
    visualizer_.stop();
    // The password covers stay until the recorder has stopped (below): a frame taken meanwhile
    // must not show an uncovered field. They stay as they are: the stop moves the keyboard focus
    // (the shortcut's grab, the widget going), and a scan now finds no front window and would
    // take them down while frames are still being taken.
    if (parts_.blur) parts_.blur->hold();
    if (parts_.indicator) parts_.indicator->hide();
    if (tracker_) tracker_->stop();
    tracker_.reset();
    picked_.reset();
    recordedWindowFrame_.reset();
    // A recogniser readied for a start that failed, or never taken by the recording's run.
    if (parts_.transcriber) parts_.transcriber->discardPreparation();
    endStep("ui-teardown");

    const double transcriberStart = wallSeconds();
    auto afterTranscriber = [this, finished, done, pipelineStart, transcriberStart] {
        lastSteps_.emplace_back("transcriber.stop", wallSeconds() - transcriberStart);
        const double recorderStart = wallSeconds();
        SessionRecorder* recorder = parts_.recorder.get();
        std::atomic<std::int64_t>* stopAt = &stopMonotonic_;
        auto monotonic = parts_.clock.monotonicNs;
        runAsync(
            [recorder, stopAt, monotonic] {
                // The movie ends at the stop: its length is commit to here, pauses included.
                *stopAt = monotonic();
                recorder->stop();
            },
            [this, finished, done, pipelineStart, recorderStart] {
                lastSteps_.emplace_back("recorder.stop", wallSeconds() - recorderStart);
                if (parts_.blur) parts_.blur->stop();
                teardownAfterRecorder(finished, done, pipelineStart);
            });
    };
    if (parts_.transcriber) {
        auto once = std::make_shared<bool>(false);
        QObject* context = &context_;
        parts_.transcriber->stop([once, context, afterTranscriber] {
            if (*once) return;
            *once = true;
            QMetaObject::invokeMethod(context, afterTranscriber, Qt::QueuedConnection);
        });
    } else {
        afterTranscriber();
    }
}

void SessionCoordinator::teardownAfterRecorder(bool finished, std::function<void()> done, double pipelineStart) {
    auto finish = [this, done, pipelineStart] {
        const double cleanupStart = wallSeconds();
        cleanup();
        lastSteps_.emplace_back("cleanup", wallSeconds() - cleanupStart);
        char total[32];
        std::snprintf(total, sizeof total, "%.0f", (wallSeconds() - pipelineStart) * 1000);
        std::string steps;
        for (const auto& [label, seconds] : lastSteps_) {
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.0f", seconds * 1000);
            if (!steps.empty()) steps += ' ';
            steps += label + "=" + ms + "ms";
        }
        logger().info(std::string("teardown total=") + total + "ms " + privateText(steps));
        if (done) done();
    };
    if (!finished || !manifestWriter_ || !recordingDirectory_) {
        finish();
        return;
    }
    const fs::path folder = *recordingDirectory_;
    double stepStart = wallSeconds();
    const auto segments = finalizeManifest();
    const double movieLength = manifestWriter_->duration;
    const auto finishedWriter = manifestWriter_;
    lastSteps_.emplace_back("manifest.finalize", wallSeconds() - stepStart);

    // Hand-off bundle, then clipboard and publication, on a worker: none of it holds the GUI.
    RecordingHandOff::Input input;
    input.recordingID = folder.filename().string();
    input.videoURL = folder / "video.mp4";
    input.bundleDirectory = folder;
    input.durationS = movieLength;
    // Narration is there to read only when the microphone was on and the recording took one in:
    // with the setting on but no microphone opened, the movie has no sound.
    input.hasAudio = microphoneEnabled_ && parts_.recorder->recordsMicrophone();
    input.startedAt = internetDateTime(recordingStart_ ? *recordingStart_ : parts_.clock.now());
    for (const auto& s : segments) input.transcript.push_back({s.startTime, s.endTime, s.text});
    parts_.handOff->cancelExtraction();

    PosterSources poster;
    poster.liveJPEG = parts_.recorder->posterJPEGData(0.92);
    parts_.recorder->dropLivePoster();
    auto selector = posterSelector_;
    SessionRecorder* recorder = parts_.recorder.get();
    auto handOff = parts_.handOff;
    auto copy = parts_.copyFileToClipboard;
    const fs::path library = parts_.libraryFolder;
    auto timings = std::make_shared<std::vector<std::pair<std::string, double>>>();
    auto clock = parts_.clock.now;
    auto seconds = [clock] { return std::chrono::duration<double>(clock().time_since_epoch()).count(); };
    auto copied = std::make_shared<bool>(false);
    runAsync(
        [input, handOff, timings, seconds, folder, poster, selector, recorder, library, copied]() mutable {
            double t = seconds();
            try {
                const fs::path manifest = handOff->build(input);
                logger().info("qshow bundle ready at " + privateText(manifest.string()));
            } catch (const std::exception& e) {
                logger().error(std::string("qshow build failed: ") + privateText(e.what()));
            }
            timings->emplace_back("qshow.build", seconds() - t);
            // The selector's answer is a capture time; the movie is asked in its own time.
            if (!poster.liveJPEG && selector) {
                if (auto chosen = selector->selectPoster()) poster.movieTime = recorder->movieTime(*chosen);
            }
            *copied = std::filesystem::exists(folder / "video.mp4");
        },
        [this, timings, copy, folder, poster, library, finish, input, finishedWriter, segments, movieLength]() mutable {
            for (auto& step : *timings) lastSteps_.push_back(step);
            double t = wallSeconds();
            const fs::path movie = folder / "video.mp4";
            if (copy && fs::exists(movie)) copy(movie);
            lastSteps_.emplace_back("clipboard.copy", wallSeconds() - t);
            const double publishStart = wallSeconds();
            std::atomic<bool>* published = &published_;
            runAsync(
                [folder, library, poster, published] {
                    publishToGallery(folder, library, poster);
                    *published = true;
                },
                     [this, folder, finish, publishStart, library, finishedWriter, segments, movieLength] {
                         lastSteps_.emplace_back("publishToGallery", wallSeconds() - publishStart);
                         lastRecordingDirectory_ = folder;
                         lastRecordingEndedBySystem_ = endedBySystem_.exchange(false);
                         if (onRecordingFinished) onRecordingFinished(folder);
                         // Waveform peaks in the background; failures are dropped.
                         const fs::path descriptor = library / (folder.filename().string() + ".recording.json");
                         runAsync(
                             [folder, descriptor] {
                                 const fs::path movie = folder / "video.mp4";
                                 if (!fs::exists(movie)) return;
                                 try {
                                     const auto peaks = extractWaveformPeaks(movie, 600);
                                     recordingcore::WaveformPeaksFile::writePeaksCache(
                                         peaks, recordingcore::WaveformPeaksFile::peaksCacheURL(descriptor));
                                 } catch (const std::exception&) {
                                 }
                             },
                             {});
                         // Title and chapters: the writer is this recording's, held by the tasks.
                         startSmartMetadata(finishedWriter, segments, movieLength);
                         finish();
                     });
        });
}

void SessionCoordinator::startSmartMetadata(std::shared_ptr<recordingcore::RecordingManifestWriter> writer,
                                            std::vector<recordingcore::TranscriptSegment> segments, double duration) {
    std::shared_ptr<recordingcore::LanguageModel> model = parts_.languageModel ? parts_.languageModel() : nullptr;
    if (!model) model = std::make_shared<recordingcore::SystemLanguageModel>();
    QObject* context = &context_;
    const std::stop_token stop = metadataStop_.get_token();
    runAsync(
        [model, segments, writer, context, stop] {
            recordingcore::smartTitleStream(
                *model, segments,
                [&](const std::string& title) {
                    QMetaObject::invokeMethod(
                        context,
                        [writer, title] {
                            writer->smartTitle = title;
                            writer->flush();
                        },
                        Qt::QueuedConnection);
                },
                stop);
        },
        {});
    runAsync(
        [model, segments, duration, writer, context] {
            auto chapters = recordingcore::generateSmartChapters(*model, segments, duration, recordingcore::smartChaptersLogger());
            if (chapters.empty()) return;
            QMetaObject::invokeMethod(
                context,
                [writer, chapters = std::move(chapters)] {
                    writer->smartChapters = chapters;
                    writer->flush();
                },
                Qt::QueuedConnection);
        },
        {});
}

void SessionCoordinator::cleanup() {
    if (thumbnails_) thumbnails_->reset();
    thumbnails_.reset();
    posterSelector_.reset();
    if (manifestWriter_) manifestWriter_->stopFlushTimer();
    manifestWriter_.reset();
    if (parts_.recorder) {
        // The engine's callbacks held the per-recording objects; they go with them.
        parts_.recorder->setCallbacks({});
    }
    recordingStart_.reset();
    recordingDirectory_.reset();
    recordingID_.clear();
    ++contextGeneration_;
    snapshots_.clear();
    meter_->reset();
    elapsed_ = 0;
    accumulatedPause_ = 0;
    pauseStartedAt_.reset();
    elapsedChanged.notify();
}

// ------------------------------------------------------------------------------- publication

void SessionCoordinator::publishToGallery(const fs::path& folder, const fs::path& library, const PosterSources& source) {
    const std::string name = folder.filename().string();
    std::error_code ec;
    if (!fs::is_directory(library, ec)) {
        fs::create_directories(library, ec);
        if (ec) {
            logger().error("Failed to create images dir: " + privateText(ec.message()));
            return;
        }
        ::chmod(library.c_str(), 0700);
    }
    const fs::path movie = folder / "video.mp4";
    const fs::path poster = library / (name + ".jpg");
    fs::remove(poster, ec);
    // The movie link and the descriptor go first and the poster last: the library lists a
    // recording through its poster and takes it for a recording only when the descriptor is
    // beside it, so a poster that came first was listed (and its card drawn) as a screenshot,
    // without its length, until the app restarted.
    if (fs::exists(movie, ec)) {
        const fs::path link = library / (name + ".mov");
        fs::remove(link, ec);
        fs::create_symlink(fs::absolute(movie, ec), link, ec);
    }
    const fs::path manifest = folder / "manifest.json";
    if (fs::exists(manifest, ec)) {
        const fs::path descriptor = library / (name + ".recording.json");
        // Owner-only like the manifest: it holds transcripts and window titles.
        copyAtomically(manifest, descriptor);
    }
    bool livePosterWritten = false;
    if (source.liveJPEG) {
        try {
            platform::writeFileAtomically(poster, std::string_view(source.liveJPEG->constData(), size_t(source.liveJPEG->size())));
            livePosterWritten = true;
        } catch (const std::exception& e) {
            logger().error(std::string("Live poster snapshot write failed: ") + privateText(e.what()));
        }
    }
    if (!livePosterWritten) {
        const double time = source.movieTime.value_or(0.5);
        if (!source.readMovie || !makePosterFromVideo(movie, time, poster)) {
            const fs::path first = folder / "thumbs" / "thumb_000.jpg";
            if (fs::exists(first, ec)) copyAtomically(first, poster);
        }
    }
}

int SessionCoordinator::bundleUnbundledRecordings(const fs::path& recordingsRoot, RecordingHandOff& handOff,
                                                  fs::file_time_type since, const std::atomic<bool>& stop, int limit) {
    std::error_code ec;
    struct Candidate {
        fs::path folder;
        std::chrono::system_clock::time_point startedAt;
        recordingcore::RecordingManifestReader manifest;
    };
    std::vector<Candidate> unbundled;
    std::optional<std::chrono::system_clock::time_point> newestBundled;
    for (fs::directory_iterator it(recordingsRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        if (name.empty() || name.front() == '.' || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        auto manifest = recordingcore::RecordingManifestReader::read(folder / "manifest.json");
        if (!manifest) continue;
        const auto startedAt = manifest->manifest().startedAt;
        if (fs::exists(folder / "qshow.json", ec)) {
            if (!newestBundled || startedAt > *newestBundled) newestBundled = startedAt;
            continue;
        }
        if (!fs::is_regular_file(folder / "video.mp4", ec)) continue;
        bool recent = false;
        for (const fs::path& file : {folder, folder / "manifest.json", folder / "video.mp4"}) {
            const auto changed = fs::last_write_time(file, ec);
            if (ec || changed >= since) recent = true;
        }
        if (!recent) unbundled.push_back({folder, startedAt, std::move(*manifest)});
    }
    // Only those after the newest bundle: older ones were recorded before bundles were built, or
    // their build failed at their stop and was logged there.
    std::erase_if(unbundled, [&](const Candidate& c) { return newestBundled && c.startedAt <= *newestBundled; });
    std::sort(unbundled.begin(), unbundled.end(), [](const Candidate& a, const Candidate& b) { return a.startedAt < b.startedAt; });
    if (limit >= 0 && unbundled.size() > std::size_t(limit)) unbundled.erase(unbundled.begin(), unbundled.end() - limit);
    int built = 0;
    for (const Candidate& c : unbundled) {
        if (stop) break;
        const auto& m = c.manifest.manifest();
        RecordingHandOff::Input input;
        input.recordingID = c.folder.filename().string();
        input.videoURL = c.folder / "video.mp4";
        input.bundleDirectory = c.folder;
        input.durationS = m.duration;
        input.startedAt = internetDateTime(m.startedAt);
        for (const auto& entry : m.timeline)
            for (const auto& w : recordingcore::RecordingManifestReader::wordList(entry)) input.transcript.push_back({w.s, w.e, w.w});
        // Narration to read only where the recording heard some.
        input.hasAudio = !input.transcript.empty();
        try {
            const fs::path bundle = handOff.build(input);
            ++built;
            logger().info("qshow bundle ready at " + privateText(bundle.string()));
        } catch (const std::exception& e) {
            logger().error(std::string("qshow build failed: ") + privateText(e.what()));
        }
    }
    return built;
}

int SessionCoordinator::publishUnlistedRecordings(const fs::path& recordingsRoot, const fs::path& library,
                                                  fs::file_time_type since, const std::atomic<bool>& stop) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(recordingsRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        if (name.empty() || name.front() == '.' || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        folders.push_back(folder);
    }
    std::sort(folders.begin(), folders.end());
    int published = 0;
    for (const fs::path& folder : folders) {
        if (stop) break;
        const std::string name = folder.filename().string();
        // Listed already: its descriptor or its movie link is in the library.
        if (fs::exists(library / (name + ".recording.json"), ec) || fs::is_symlink(library / (name + ".mov"), ec)) continue;
        const fs::path manifest = folder / "manifest.json", movie = folder / "video.mp4";
        if (!fs::is_regular_file(manifest, ec) || !fs::is_regular_file(movie, ec)) continue;
        bool recent = false;
        for (const fs::path& file : {folder, manifest, movie}) {
            const auto changed = fs::last_write_time(file, ec);
            if (ec || changed >= since) recent = true;
        }
        if (recent) continue;
        // A movie cut off before its end was written cannot be played; the library does not list
        // what it could not show (the folder stays where it is).
        try {
            media::MovieReader reader(movie);
            if (reader.videoTrackCount() == 0) continue;
        } catch (const std::exception&) {
            logger().info("unlisted_recording_unplayable " + privateText(name));
            continue;
        }
        publishToGallery(folder, library, {});
        if (fs::exists(library / (name + ".jpg"), ec)) ++published;
    }
    return published;
}

} // namespace quillora::recording::session
