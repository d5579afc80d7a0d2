#pragma once
// Records one window wherever it moves: its own capture stream of the window's frame, its own
// writer, and the strokes of the drawing overlay burned into every frame at the window's place.
#include "quillora/audio/AudioCapture.h"
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/recording/UnifiedRecordingWriter.h"
#include "quillora/recording/WindowAnnotationCompositor.h"

#include <QRectF>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace quillora::recording {

class WindowFollowingRecorder {
public:
    std::function<void(const platform::x11::CapturedFrame&)> onVideoFrame; // as captured, without strokes
    std::function<void(const audio::AudioBuffer&)> onSystemAudio;
    std::function<void(const audio::AudioBuffer&)> onMicrophoneAudio;
    // The microphone as the movie records it (after the start filter), for what must hear the
    // same sound as the track (the narration's recogniser).
    std::function<void(const audio::AudioBuffer&)> onRecordedMicrophoneAudio;
    std::function<void(const std::string&)> onStreamError;
    // The sound went away mid-recording (the frames go on); at most once, on a capture thread.
    std::function<void(const std::string&)> onSoundLost;
    // The strokes to burn in: answers whether there are any; paints them when asked.
    std::function<bool()> hasStrokes;
    StrokePainter strokePainter;
    // Rectangles to black out (secure fields of the window), global display coordinates.
    std::function<std::vector<QRectF>()> blackOutRects;

    struct Window {
        unsigned id = 0;       // the client window
        QRectF frame;          // its frame in global display coordinates
    };

    WindowFollowingRecorder();
    ~WindowFollowingRecorder();

    // Starts the stream and makes the writer; nothing is written before commit. Throws.
    void prewarm(const Window& window, const std::filesystem::path& videoURL, bool includeMicrophone,
                 bool includeSystemAudio, int frameRate, const OverlayPlacement& overlay,
                 std::function<std::unique_ptr<audio::AudioCapture>()> audioFactory);
    // Writing starts with `zero` (CLOCK_MONOTONIC nanoseconds) as the movie's time 0. Throws
    // std::runtime_error "commitPrewarmed called before prewarm".
    void commitPrewarmed(std::int64_t zero);
    void cancelPrewarm();
    void stop(bool streamAlreadyEnded, media::FinishMode mode = media::FinishMode::complete);

    std::shared_ptr<UnifiedRecordingWriter> writer() const;
    long long framesDropped() const;
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }

private:
    void handleVideo(const platform::x11::CapturedFrame& frame);
    void handleAudio(audio::SourceKind kind, const audio::AudioBuffer& buffer);

    WindowAnnotationCompositor compositor_;
    mutable std::mutex mutex_;
    std::shared_ptr<UnifiedRecordingWriter> writer_;          // committed
    std::shared_ptr<UnifiedRecordingWriter> prewarmedUnified_;
    std::unique_ptr<platform::x11::CaptureStream> stream_;    // committed
    std::unique_ptr<platform::x11::CaptureStream> prewarmedStream_;
    std::unique_ptr<audio::AudioCapture> audio_;
    QRectF initialWindowFrame_;
    unsigned trackedWindowID_ = 0;
    // Where the drawing overlay lies, taken at prewarm: its strokes are mapped through it.
    OverlayPlacement overlay_;
    int width_ = 0, height_ = 0;
    long long finalDrops_ = 0;
    long long dropsBeforeCommit_ = 0;
};

} // namespace quillora::recording
