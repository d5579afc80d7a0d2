#include "quillora/recording/ScreenRecorder.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"

#include <QBuffer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace quillora::recording {

namespace x11 = platform::x11;

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "screen-recorder");
    return log;
}

double millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Where the stop spent its time, for the teardown figures: the capture (stream and sound) ending,
// the encoder's queue, its flush and the file's completion with the header first.
void logStopSteps(double streamMs, double audioMs, const media::MovieWriterStats& stats, double releaseMs) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "recorder stop stream=%.0fms audio=%.0fms queue=%.0fms queued=%lld flush=%.0fms header=%.0fms (%s, %lld of "
                  "%lld bytes) release=%.0fms",
                  streamMs, audioMs, stats.finishQueueMs, stats.finishQueuedFrames, stats.finishFlushMs, stats.finishHeaderMs,
                  stats.headerPlacement.c_str(), stats.headerBytes, stats.headerRoom, releaseMs);
    logger().info(text);
}

std::string describe(ScreenRecorder::CaptureError::Kind kind, const std::string& text) {
    using K = ScreenRecorder::CaptureError::Kind;
    switch (kind) {
    case K::startFailed: return "Failed to start recording: " + text;
    case K::noScreenRecordingPermission: return "Screen recording permission required.";
    case K::noDisplay: return "No display found.";
    case K::alreadyRecording: return "Already recording.";
    }
    return text;
}

std::filesystem::path defaultRoot() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".quillora" / "recordings";
}

} // namespace

struct ScreenRecorder::SoundOpening {
    std::mutex lock;
    audio::AudioCapture* current = nullptr;
    bool interrupted = false;

    // Every capture the recorder makes: its open() is known to the recorder while it runs.
    class Capture final : public audio::AudioCapture {
    public:
        Capture(std::unique_ptr<audio::AudioCapture> inner, std::shared_ptr<SoundOpening> opening)
            : inner_(std::move(inner)), opening_(std::move(opening)) {}
        std::vector<audio::SourceInfo> open(bool microphone, bool system) override {
            {
                std::lock_guard guard(opening_->lock);
                if (opening_->interrupted) return {};
                opening_->current = inner_.get();
            }
            auto sources = inner_->open(microphone, system);
            std::lock_guard guard(opening_->lock);
            opening_->current = nullptr;
            return sources;
        }
        void start(Handler handler) override {
            inner_->onLost = onLost;
            inner_->start(std::move(handler));
        }
        void stop() override { inner_->stop(); }
        void cancelOpen() override { inner_->cancelOpen(); }

    private:
        std::unique_ptr<audio::AudioCapture> inner_;
        std::shared_ptr<SoundOpening> opening_;
    };
};

ScreenRecorder::CaptureError::CaptureError(Kind kind, const std::string& text)
    : std::runtime_error(describe(kind, text)), kind_(kind) {}

ScreenRecorder::ScreenRecorder(Options options) : options_(std::move(options)), soundOpening_(std::make_shared<SoundOpening>()) {
    if (options_.recordingsRoot.empty()) options_.recordingsRoot = defaultRoot();
    if (options_.audioFactory)
        options_.audioFactory = [make = std::move(options_.audioFactory), opening = soundOpening_]() -> std::unique_ptr<audio::AudioCapture> {
            auto capture = make();
            if (!capture) return nullptr;
            return std::make_unique<SoundOpening::Capture>(std::move(capture), opening);
        };
}

void ScreenRecorder::interruptPrewarm() {
    std::lock_guard guard(soundOpening_->lock);
    soundOpening_->interrupted = true;
    if (soundOpening_->current) soundOpening_->current->cancelOpen();
}

void ScreenRecorder::throwIfInterrupted(const std::filesystem::path& folder) const {
    {
        std::lock_guard guard(soundOpening_->lock);
        if (!soundOpening_->interrupted) return;
    }
    std::error_code ec;
    std::filesystem::remove(folder, ec); // only while still empty
    throw CaptureError(CaptureError::Kind::startFailed, "the start was interrupted");
}

ScreenRecorder::~ScreenRecorder() {
    if (stream_) stream_->stop();
    if (audio_) audio_->stop();
    if (windowFollowingRecorder_) windowFollowingRecorder_->stop(false);
    if (writer_) writer_->finish();
}

std::string ScreenRecorder::toString(State state) {
    switch (state) {
    case State::idle: return "idle";
    case State::prewarming: return "prewarming";
    case State::recording: return "recording";
    case State::paused: return "paused";
    case State::stopping: return "stopping";
    }
    return "idle";
}

std::filesystem::path ScreenRecorder::makeRecordingFolder(const std::filesystem::path& root,
                                                          std::chrono::system_clock::time_point now) {
    if (!std::filesystem::exists(root)) platform::createPrivateDirectory(root, 0700);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char name[128];
    std::snprintf(name, sizeof name, "Quillora Recording %04d-%02d-%02d at %d.%02d.%02d.%03d %s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, hour12, local.tm_min, local.tm_sec, static_cast<int>(millis),
                  local.tm_hour < 12 ? "AM" : "PM");
    for (int n = 1;; ++n) {
        const std::filesystem::path candidate = root / (n == 1 ? std::string(name) : std::string(name) + " " + std::to_string(n));
        // mkdir reserves the name atomically; anything already there (a file too) counts as taken.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            ::chmod(candidate.c_str(), 0700);
            return candidate;
        }
        if (errno != EEXIST) throw std::filesystem::filesystem_error("cannot create the recording folder", candidate,
                                                                     std::error_code(errno, std::generic_category()));
    }
}

ScreenRecorder::PrewarmedSession ScreenRecorder::prewarm(bool includeMicrophone, const Target& target,
                                                         const std::vector<unsigned>& exceptedWindowIDs) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::idle) throw CaptureError(CaptureError::Kind::alreadyRecording);
    }
    std::unique_ptr<x11::X11Connection> connection;
    try {
        connection = std::make_unique<x11::X11Connection>();
    } catch (const std::exception&) {
        throw CaptureError(CaptureError::Kind::noDisplay);
    }
    const int fps = options_.recordAt60fps && options_.recordAt60fps() ? 60 : 30;
    PrewarmedSession session;

    if (target.window != 0) {
        auto info = x11::findWindow(*connection, target.window);
        auto top = x11::topLevelOf(*connection, target.window);
        if (!info || !top) throw CaptureError(CaptureError::Kind::startFailed, "the window is gone");
        // The frame of the window as the window manager placed it (decorations included).
        x11::Rect frame = info->frame;
        for (const auto& w : x11::listWindows(*connection))
            if (w.id == target.window) frame = w.frame;
        session.folder = makeRecordingFolder(options_.recordingsRoot, std::chrono::system_clock::now());
        auto recorder = std::make_unique<WindowFollowingRecorder>();
        recorder->onVideoFrame = [this](const x11::CapturedFrame& f) {
            refreshPoster(f);
            if (onVideoFrame) onVideoFrame(f);
        };
        recorder->onSystemAudio = [this](const audio::AudioBuffer& b) {
            if (onSystemAudio) onSystemAudio(b);
        };
        recorder->onMicrophoneAudio = [this](const audio::AudioBuffer& b) {
            if (onMicrophoneAudio) onMicrophoneAudio(b);
        };
        recorder->onRecordedMicrophoneAudio = [this](const audio::AudioBuffer& b) {
            if (onRecordedMicrophoneAudio) onRecordedMicrophoneAudio(b);
        };
        recorder->onSoundLost = [this](const std::string& what) { soundLost(what); };
        recorder->onStreamError = [this](const std::string&) { streamEnded(); };
        recorder->hasStrokes = [this] { return hasStrokes && hasStrokes(); };
        recorder->strokePainter = [this](QPainter& p, const StrokeMapping& m, double now) {
            return strokePainter ? strokePainter(p, m, now) : false;
        };
        recorder->blackOutRects = [this] { return blackOutRects ? blackOutRects() : std::vector<QRectF>{}; };
        try {
            recorder->prewarm({target.window, QRectF(frame.x, frame.y, frame.width, frame.height)},
                              session.folder / "video.mp4", includeMicrophone, options_.includeSystemAudio, fps,
                              target.overlay, options_.audioFactory);
        } catch (const std::exception& e) {
            throw CaptureError(CaptureError::Kind::startFailed, e.what());
        }
        throwIfInterrupted(session.folder);
        session.kind = PrewarmedSession::Kind::window;
        session.windowRecorder = std::move(recorder);
        std::lock_guard lock(mutex_);
        state_ = State::prewarming;
        summary_ = Summary{};
        summary_.width = session.windowRecorder->pixelWidth();
        summary_.height = session.windowRecorder->pixelHeight();
        summary_.fps = fps;
        return session;
    }

    // Display path: the display under the point (or the pointer), else the primary, else the first.
    const auto displays = x11::activeDisplays(*connection);
    if (displays.empty()) throw CaptureError(CaptureError::Kind::noDisplay);
    const x11::Point point = target.displayPoint ? *target.displayPoint
                                                  : x11::pointerLocation(*connection).value_or(x11::Point{0, 0});
    x11::Display display = displays.front();
    if (auto under = x11::displayContaining(displays, point)) display = *under;
    else
        for (const auto& d : displays)
            if (d.primary) display = d;
    x11::Rect area = display.frame;
    area.width -= area.width & 1; // the encoder needs even sizes
    area.height -= area.height & 1;

    session.folder = makeRecordingFolder(options_.recordingsRoot, std::chrono::system_clock::now());
    session.audio = options_.audioFactory ? options_.audioFactory() : nullptr;
    UnifiedRecordingWriter::Tracks tracks{false, false, false};
    std::vector<audio::SourceInfo> openedSources;
    if (session.audio) {
        openedSources = session.audio->open(includeMicrophone, options_.includeSystemAudio);
        throwIfInterrupted(session.folder);
        for (const auto& s : openedSources) {
            if (s.kind == audio::SourceKind::system) tracks.systemAudio = true;
            else {
                tracks.microphone = true;
                tracks.microphoneIsBluetooth = s.bluetooth;
            }
        }
    }
    session.microphone = tracks.microphone;
    std::string defaultInput = "<unavailable>";
    for (const auto& s : openedSources)
        if (s.kind == audio::SourceKind::microphone) defaultInput = s.name;
    logger().info(std::string("SCStream config: captureMic=") + (tracks.microphone ? "true" : "false") +
                  ", capturesAudio=" + (options_.includeSystemAudio ? "true" : "false") +
                  ", defaultInput=" + platform::Logger::redact({defaultInput}));
    tracks.onRecordedMicrophone = [this](const audio::AudioBuffer& b) {
        if (onRecordedMicrophoneAudio) onRecordedMicrophoneAudio(b);
    };
    session.writer = std::make_shared<UnifiedRecordingWriter>(session.folder / "video.mp4", area.width, area.height, fps, tracks);
    x11::CaptureStream::Options streamOptions;
    streamOptions.area = area;
    streamOptions.fps = fps;
    streamOptions.exceptedWindows = exceptedWindowIDs;
    session.stream = std::make_unique<x11::CaptureStream>(
        streamOptions, [this](const x11::CapturedFrame& f) { routeVideo(f); },
        [this](const std::string& error) {
            logger().error("capture stream stopped: " + platform::Logger::redact({error}));
            streamEnded();
        });
    try {
        session.stream->start();
        if (session.audio) {
            session.audio->onLost = [this](const std::string& what) { soundLost(what); };
            session.audio->start([this](audio::SourceKind k, const audio::AudioBuffer& b) { routeAudio(k, b); });
        }
    } catch (const std::exception& e) {
        session.writer->cancel();
        throw CaptureError(CaptureError::Kind::startFailed, e.what());
    }
    session.kind = PrewarmedSession::Kind::display;
    std::lock_guard lock(mutex_);
    state_ = State::prewarming;
    summary_ = Summary{};
    summary_.width = area.width;
    summary_.height = area.height;
    summary_.fps = fps;
    summary_.audioTracks = session.writer->audioTrackSources();
    return session;
}

std::filesystem::path ScreenRecorder::commit(PrewarmedSession& session, std::optional<std::int64_t> zero) {
    const std::int64_t movieZero = zero.value_or(x11::monotonicNanoseconds());
    std::unique_lock lock(mutex_);
    if (state_ != State::prewarming || session.kind == PrewarmedSession::Kind::none)
        throw CaptureError(CaptureError::Kind::startFailed, "commit called while state is " + toString(state_));
    if (session.kind == PrewarmedSession::Kind::display) {
        try {
            session.writer->start(movieZero);
        } catch (const std::exception& e) {
            session.stream->stop();
            throw CaptureError(CaptureError::Kind::startFailed, e.what());
        }
        {
            std::lock_guard writerLock(writerLock_);
            writer_ = std::move(session.writer);
        }
        stream_ = std::move(session.stream);
        // Ticks missed while prewarming leave no gap in the movie.
        dropsBeforeCommit_ = stream_->framesDropped();
        audio_ = std::move(session.audio);
    } else {
        try {
            session.windowRecorder->commitPrewarmed(movieZero);
        } catch (const std::exception& e) {
            throw CaptureError(CaptureError::Kind::startFailed, e.what());
        }
        windowFollowingRecorder_ = std::move(session.windowRecorder);
        summary_.audioTracks = windowFollowingRecorder_->writer()->audioTrackSources();
    }
    session.kind = PrewarmedSession::Kind::none;
    currentRecordingDirectory_ = session.folder;
    pausePeriods_.clear();
    state_ = State::recording;
    return session.folder;
}

void ScreenRecorder::cancelPrewarm(PrewarmedSession& session) {
    if (session.kind == PrewarmedSession::Kind::display) {
        if (session.stream) session.stream->stop();
        if (session.audio) session.audio->stop();
        if (session.writer) session.writer->cancel();
    } else if (session.kind == PrewarmedSession::Kind::window && session.windowRecorder) {
        session.windowRecorder->cancelPrewarm();
    }
    session.kind = PrewarmedSession::Kind::none;
    std::lock_guard lock(mutex_);
    if (state_ == State::prewarming) state_ = State::idle;
}

void ScreenRecorder::togglePause() {
    std::lock_guard lock(mutex_);
    if (state_ == State::recording) {
        pausePeriods_.push_back({std::chrono::system_clock::now(), std::nullopt, x11::monotonicNanoseconds(), std::nullopt});
        state_ = State::paused;
    } else if (state_ == State::paused) {
        if (!pausePeriods_.empty()) {
            pausePeriods_.back().end = std::chrono::system_clock::now();
            pausePeriods_.back().monotonicEnd = x11::monotonicNanoseconds();
        }
        state_ = State::recording;
    }
}

void ScreenRecorder::stop(media::FinishMode mode) {
    std::unique_lock lock(mutex_);
    if (state_ == State::stopping) {
        // Another thread's stop is finishing the movie; a quit's stop only makes it hurry.
        lock.unlock();
        if (mode == media::FinishMode::coded) hurryStop();
        return;
    }
    const bool alreadyEnded = streamEndedBySystem_;
    streamEndedBySystem_ = false;
    auto closePause = [&] {
        if (state_ == State::paused && !pausePeriods_.empty()) {
            pausePeriods_.back().end = std::chrono::system_clock::now();
            pausePeriods_.back().monotonicEnd = x11::monotonicNanoseconds();
        }
    };
    if (windowFollowingRecorder_) {
        closePause();
        state_ = State::stopping;
        auto recorder = std::move(windowFollowingRecorder_);
        lock.unlock();
        const auto stopStart = std::chrono::steady_clock::now();
        beginFinishing(recorder->writer());
        recorder->stop(alreadyEnded, mode);
        endFinishing();
        lock.lock();
        if (auto w = recorder->writer()) {
            const auto stats = w->stats();
            const double finishMs = stats.finishQueueMs + stats.finishFlushMs + stats.finishHeaderMs;
            logStopSteps(std::max(0.0, millisecondsBetween(stopStart, std::chrono::steady_clock::now()) - finishMs), 0, stats, 0);
            summary_.sessionStart = w->sessionStart();
            summary_.framesWritten = w->stats().framesWritten;
            summary_.finishError = w->finishError();
        }
        summary_.framesDropped = recorder->framesDropped();
        currentRecordingDirectory_.reset();
        state_ = State::idle;
        return;
    }
    if ((state_ == State::recording || state_ == State::paused) && stream_) {
        closePause();
        state_ = State::stopping;
        auto stream = std::move(stream_);
        auto audio = std::move(audio_);
        {
            // The movie ends now, however long the capture takes to wind down.
            std::lock_guard writerLock(writerLock_);
            if (writer_) writer_->endAt(x11::monotonicNanoseconds());
        }
        lock.unlock();
        const auto streamStart = std::chrono::steady_clock::now();
        stream->stop(); // joins the capture thread: no frame arrives after this
        const auto audioStart = std::chrono::steady_clock::now();
        if (audio) audio->stop();
        const auto audioEnd = std::chrono::steady_clock::now();
        lock.lock();
        std::shared_ptr<UnifiedRecordingWriter> writer;
        {
            std::lock_guard writerLock(writerLock_);
            writer = std::move(writer_);
        }
        lock.unlock();
        beginFinishing(writer);
        if (writer) writer->finish(mode);
        endFinishing();
        lock.lock();
        std::optional<media::MovieWriterStats> stats;
        if (writer) {
            stats = writer->stats();
            summary_.sessionStart = writer->sessionStart();
            summary_.framesWritten = stats->framesWritten;
            const long long captureDrops = stream->framesDropped() - dropsBeforeCommit_;
            summary_.framesDropped = stats->framesDropped + captureDrops;
            summary_.finishError = writer->finishError();
            logger().info("frames written=" + std::to_string(stats->framesWritten) + " dropped by capture=" +
                          std::to_string(captureDrops) + " by encoder=" + std::to_string(stats->framesDropped) +
                          " repeated unchanged=" + std::to_string(stream->framesRepeated()) + " encoder warm-up=" +
                          std::to_string(stats->warmUpPicturesCoded) + " pictures in " +
                          std::to_string(static_cast<long long>(stats->warmUpMs)) + "ms");
        }
        currentRecordingDirectory_.reset();
        state_ = State::idle;
        lock.unlock();
        // The stopped capture's connections (X server, sound server) and the writer go here.
        const auto releaseStart = std::chrono::steady_clock::now();
        writer.reset();
        audio.reset();
        stream.reset();
        if (stats)
            logStopSteps(millisecondsBetween(streamStart, audioStart), millisecondsBetween(audioStart, audioEnd), *stats,
                         millisecondsBetween(releaseStart, std::chrono::steady_clock::now()));
        return;
    }
    state_ = State::idle;
    stream_.reset();
    {
        std::lock_guard writerLock(writerLock_);
        writer_.reset();
    }
    currentRecordingDirectory_.reset();
    pausePeriods_.clear();
}

void ScreenRecorder::hurryStop() {
    std::shared_ptr<UnifiedRecordingWriter> finishing;
    {
        std::lock_guard writerLock(writerLock_);
        hurried_ = true;
        finishing = finishing_;
    }
    if (finishing) finishing->hurry();
}

void ScreenRecorder::beginFinishing(std::shared_ptr<UnifiedRecordingWriter> writer) {
    std::lock_guard writerLock(writerLock_);
    finishing_ = std::move(writer);
    if (finishing_ && hurried_) finishing_->hurry();
}

void ScreenRecorder::endFinishing() {
    std::shared_ptr<UnifiedRecordingWriter> finished;
    std::lock_guard writerLock(writerLock_);
    finished.swap(finishing_);
}

void ScreenRecorder::streamEnded() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::recording && state_ != State::paused) return;
        if (streamEndedBySystem_) return;
        streamEndedBySystem_ = true;
        logger().notice("stream_ended_by_system");
        callback = onStreamEnded;
    }
    if (callback) callback();
}

void ScreenRecorder::routeVideo(const x11::CapturedFrame& frame) {
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(writerLock_);
        writer = writer_;
    }
    if (writer) writer->appendVideo(media::VideoFrame{frame.owner, frame.data, frame.width, frame.height, frame.stride},
                                    frame.captureTime);
    refreshPoster(frame);
    if (onVideoFrame) onVideoFrame(frame);
}

void ScreenRecorder::soundLost(const std::string& what) {
    logger().error("sound stopped: " + platform::Logger::redact({what}));
    if (onSoundLost) onSoundLost(what);
}

void ScreenRecorder::routeAudio(audio::SourceKind kind, const audio::AudioBuffer& buffer) {
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(writerLock_);
        writer = writer_;
    }
    if (kind == audio::SourceKind::system) {
        if (writer) writer->appendSystemAudio(buffer);
        if (onSystemAudio) onSystemAudio(buffer);
    } else {
        if (writer) writer->appendMicrophoneAudio(buffer);
        if (onMicrophoneAudio) onMicrophoneAudio(buffer);
    }
}

void ScreenRecorder::refreshPoster(const x11::CapturedFrame& frame) {
    const double seconds = frame.captureTime / 1e9;
    {
        std::lock_guard lock(posterLock_);
        if (seconds - lastPosterPTS_ < 1.0) return;
    }
    const QImage image(frame.data, frame.width, frame.height, static_cast<qsizetype>(frame.stride), QImage::Format_RGB32);
    if (image.isNull()) return;
    std::lock_guard lock(posterLock_);
    latestPosterImage_ = image;
    latestPosterOwner_ = frame.owner;
    lastPosterPTS_ = seconds;
}

std::optional<QByteArray> ScreenRecorder::posterJPEGData(double compressionFactor) const {
    QImage image;
    std::shared_ptr<const void> owner; // keeps the pixels while they are compressed
    {
        std::lock_guard lock(posterLock_);
        image = latestPosterImage_;
        owner = latestPosterOwner_;
    }
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", static_cast<int>(compressionFactor * 100))) return std::nullopt;
    return bytes;
}

void ScreenRecorder::dropLivePoster() {
    std::lock_guard lock(posterLock_);
    latestPosterImage_ = QImage();
    latestPosterOwner_.reset();
    lastPosterPTS_ = -1e300;
}

ScreenRecorder::State ScreenRecorder::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<ScreenRecorder::PausePeriod> ScreenRecorder::pausePeriods() const {
    std::lock_guard lock(mutex_);
    return pausePeriods_;
}

std::optional<std::filesystem::path> ScreenRecorder::currentRecordingDirectory() const {
    std::lock_guard lock(mutex_);
    return currentRecordingDirectory_;
}

ScreenRecorder::Summary ScreenRecorder::summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

} // namespace quillora::recording
