#include "quillora/recording/WindowFollowingRecorder.h"

#include "quillora/platform/Logger.h"

#include <cmath>

namespace quillora::recording {

namespace x11 = platform::x11;

namespace {
const platform::Logger& followerLog() {
    static const platform::Logger log("com.quillora.recording", "window-follower");
    return log;
}
} // namespace

WindowFollowingRecorder::WindowFollowingRecorder() = default;

WindowFollowingRecorder::~WindowFollowingRecorder() {
    cancelPrewarm();
    stop(false);
}

void WindowFollowingRecorder::prewarm(const Window& window, const std::filesystem::path& videoURL, bool includeMicrophone,
                                      bool includeSystemAudio, int frameRate, const OverlayPlacement& overlay,
                                      std::function<std::unique_ptr<audio::AudioCapture>()> audioFactory) {
    // Pixel size: the window's frame, at least 2, rounded up to even for the encoder.
    auto pixels = [](double points) {
        int v = std::max(2, static_cast<int>(std::trunc(points)));
        return v + (v & 1);
    };
    width_ = pixels(window.frame.width());
    height_ = pixels(window.frame.height());
    initialWindowFrame_ = window.frame;
    trackedWindowID_ = window.id;
    overlay_ = overlay;

    auto capture = audioFactory ? audioFactory() : nullptr;
    UnifiedRecordingWriter::Tracks tracks{false, false, false};
    if (capture) {
        for (const auto& s : capture->open(includeMicrophone, includeSystemAudio)) {
            if (s.kind == audio::SourceKind::system) tracks.systemAudio = true;
            else {
                tracks.microphone = true;
                tracks.microphoneIsBluetooth = s.bluetooth;
            }
        }
    }
    tracks.onRecordedMicrophone = [this](const audio::AudioBuffer& b) {
        if (onRecordedMicrophoneAudio) onRecordedMicrophoneAudio(b);
    };
    auto writer = std::make_shared<UnifiedRecordingWriter>(videoURL, width_, height_, frameRate, tracks);
    x11::CaptureStream::Options options;
    options.window = window.id;
    options.area = {0, 0, width_, height_};
    options.fps = frameRate;
    auto stream = std::make_unique<x11::CaptureStream>(
        options, [this](const x11::CapturedFrame& f) { handleVideo(f); },
        [this](const std::string& error) {
            followerLog().error("SCStream stopped: " + platform::Logger::redact({error}));
            if (onStreamError) onStreamError(error);
        });
    try {
        stream->start();
        if (capture) {
            capture->onLost = [this](const std::string& what) {
                if (onSoundLost) onSoundLost(what);
            };
            capture->start([this](audio::SourceKind k, const audio::AudioBuffer& b) { handleAudio(k, b); });
        }
    } catch (...) {
        stream->stop();
        writer->cancel();
        throw;
    }
    std::lock_guard lock(mutex_);
    prewarmedUnified_ = std::move(writer);
    prewarmedStream_ = std::move(stream);
    audio_ = std::move(capture);
}

void WindowFollowingRecorder::commitPrewarmed(std::int64_t zero) {
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(mutex_);
        if (!prewarmedUnified_ || !prewarmedStream_) throw std::runtime_error("commitPrewarmed called before prewarm");
        writer = prewarmedUnified_;
    }
    // The encoder starts outside the lock the capture thread takes for every frame: a frame
    // waiting for it would miss its tick.
    writer->start(zero);
    std::lock_guard lock(mutex_);
    writer_ = std::move(prewarmedUnified_);
    stream_ = std::move(prewarmedStream_);
    // Ticks missed while prewarming leave no gap in the movie.
    dropsBeforeCommit_ = stream_->framesDropped();
}

void WindowFollowingRecorder::cancelPrewarm() {
    std::unique_ptr<x11::CaptureStream> stream;
    std::shared_ptr<UnifiedRecordingWriter> writer;
    std::unique_ptr<audio::AudioCapture> capture;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(prewarmedStream_);
        writer = std::move(prewarmedUnified_);
        if (!stream_) capture = std::move(audio_);
    }
    if (stream) stream->stop();
    if (capture) capture->stop();
    if (writer) writer->cancel();
}

void WindowFollowingRecorder::stop(bool streamAlreadyEnded, media::FinishMode mode) {
    std::unique_ptr<x11::CaptureStream> stream;
    std::unique_ptr<audio::AudioCapture> capture;
    {
        std::lock_guard lock(mutex_);
        if (!stream_) return;
        stream = std::move(stream_);
        capture = std::move(audio_);
    }
    (void)streamAlreadyEnded; // our stream's thread is joined either way
    stream->stop();
    if (capture) capture->stop();
    {
        std::lock_guard lock(mutex_);
        finalDrops_ = stream->framesDropped() - dropsBeforeCommit_;
    }
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(mutex_);
        writer = writer_;
    }
    if (writer) {
        writer->finish(mode);
        finalDrops_ += writer->stats().framesDropped;
    }
}

std::shared_ptr<UnifiedRecordingWriter> WindowFollowingRecorder::writer() const {
    std::lock_guard lock(mutex_);
    return writer_;
}

long long WindowFollowingRecorder::framesDropped() const {
    std::lock_guard lock(mutex_);
    return finalDrops_;
}

void WindowFollowingRecorder::handleVideo(const x11::CapturedFrame& frame) {
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(mutex_);
        writer = writer_;
    }
    if (!writer || !frame.data) return;
    writer->startSessionIfNeeded(frame.captureTime);
    FrameBuffer output{frame.owner, frame.data, frame.width, frame.height, frame.stride};
    const bool strokes = hasStrokes && hasStrokes();
    std::vector<QRectF> blackOut = blackOutRects ? blackOutRects() : std::vector<QRectF>{};
    if (strokes || !blackOut.empty()) {
        const QRectF windowFrame = frame.windowFound && frame.windowFrame.width > 0
                                       ? QRectF(frame.windowFrame.x, frame.windowFrame.y, frame.windowFrame.width,
                                                frame.windowFrame.height)
                                       : initialWindowFrame_;
        output = compositor_.composite(output, strokes, strokePainter, windowFrame, overlay_, blackOut);
    }
    writer->appendVideo(media::VideoFrame{output.owner, output.data, output.width, output.height, output.stride},
                        frame.captureTime);
    if (onVideoFrame) onVideoFrame(frame);
}

void WindowFollowingRecorder::handleAudio(audio::SourceKind kind, const audio::AudioBuffer& buffer) {
    std::shared_ptr<UnifiedRecordingWriter> writer;
    {
        std::lock_guard lock(mutex_);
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

} // namespace quillora::recording
