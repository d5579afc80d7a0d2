#pragma once
// The capture engine behind every screen recording: a display (our own windows left out) or one
// window followed as it moves, with system sound and the microphone, into "video.mp4" in a new
// recording folder. Start is split in two so the stream runs during the countdown: prewarm (folder,
// writer, running stream; nothing written) and commit (writing starts; the next frame opens the
// movie). Pausing keeps recording frames; the pause periods tell readers which stretches to skip.
#include "quillora/audio/AudioCapture.h"
#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/Displays.h"
#include "quillora/recording/UnifiedRecordingWriter.h"
#include "quillora/recording/WindowFollowingRecorder.h"

#include <QByteArray>
#include <QImage>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recording {

class ScreenRecorder {
public:
    enum class State { idle, prewarming, recording, paused, stopping };

    class CaptureError : public std::runtime_error {
    public:
        enum class Kind { startFailed, noScreenRecordingPermission, noDisplay, alreadyRecording };
        explicit CaptureError(Kind kind, const std::string& text = {});
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    struct PausePeriod {
        std::chrono::system_clock::time_point start;
        std::optional<std::chrono::system_clock::time_point> end;
        // The same moments on the monotonic clock of the frames, to place them in the movie.
        std::int64_t monotonicStart = 0;
        std::optional<std::int64_t> monotonicEnd;
        bool operator==(const PausePeriod& o) const { return start == o.start && end == o.end; }
    };

    // What prewarm hands back and commit or cancel consumes, exactly once.
    struct PrewarmedSession {
        enum class Kind { none, display, window };
        Kind kind = Kind::none;
        std::filesystem::path folder;
        std::shared_ptr<UnifiedRecordingWriter> writer;
        std::unique_ptr<platform::x11::CaptureStream> stream;
        std::unique_ptr<WindowFollowingRecorder> windowRecorder;
        std::unique_ptr<audio::AudioCapture> audio;
        bool microphone = false;  // a microphone was opened for the recording
    };

    struct Target {
        std::optional<platform::x11::Point> displayPoint; // display path (default: the pointer)
        unsigned window = 0;                               // window path when not 0
        OverlayPlacement overlay;                          // the drawing overlay (window path)
    };

    struct Options {
        std::filesystem::path recordingsRoot;               // default: ~/.quillora/recordings
        std::function<bool()> recordAt60fps = [] { return false; };
        std::function<std::unique_ptr<audio::AudioCapture>()> audioFactory = [] { return audio::makePulseAudioCapture(); };
        bool includeSystemAudio = true;
    };

    explicit ScreenRecorder(Options options);
    ~ScreenRecorder();

    // Callbacks, set before prewarm; they run on the capture threads.
    std::function<void(const platform::x11::CapturedFrame&)> onVideoFrame;
    std::function<void(const audio::AudioBuffer&)> onSystemAudio;
    std::function<void(const audio::AudioBuffer&)> onMicrophoneAudio;
    // The microphone as the movie records it (after the start filter), for what must hear the
    // same sound as the track (the narration's recogniser).
    std::function<void(const audio::AudioBuffer&)> onRecordedMicrophoneAudio;
    std::function<void()> onStreamEnded;
    // The sound went away mid-recording (server gone); the frames go on. At most once per
    // recording, on a capture thread.
    std::function<void(const std::string&)> onSoundLost;
    std::function<bool()> hasStrokes;
    StrokePainter strokePainter;
    // Secure fields to black out in window recordings (global display coordinates).
    std::function<std::vector<QRectF>()> blackOutRects;

    PrewarmedSession prewarm(bool includeMicrophone, const Target& target, const std::vector<unsigned>& exceptedWindowIDs);
    // Writing starts. `zero` (CLOCK_MONOTONIC nanoseconds, by default the moment of this call) is
    // the movie's time 0: what the caller times from the same moment (strokes, words) lands at
    // that time in the movie.
    std::filesystem::path commit(PrewarmedSession& session, std::optional<std::int64_t> zero = std::nullopt);
    void cancelPrewarm(PrewarmedSession& session);
    // Ends a prewarm's wait on the sound server at once, from any thread (the app is quitting):
    // that prewarm fails, and so does every later one.
    void interruptPrewarm();
    void togglePause();
    // `coded` (a quit): the movie keeps the pictures already coded (see media::FinishMode).
    void stop(media::FinishMode mode = media::FinishMode::complete);
    // A quit came: a stop under way on another thread, or the next one, ends as `coded` instead of
    // coding what is queued and flushing the encoder. Any thread; does not wait.
    void hurryStop();
    // The stream ended by itself (display gone, server lost): reported once through onStreamEnded.
    void streamEnded();

    State state() const;
    std::vector<PausePeriod> pausePeriods() const;
    std::optional<std::filesystem::path> currentRecordingDirectory() const;
    std::optional<QByteArray> posterJPEGData(double compressionFactor) const;
    // Forgets the live poster frame (after publication took it).
    void dropLivePoster();

    // Facts of the last committed recording, for the caller's summary.
    struct Summary {
        int width = 0, height = 0, fps = 0;
        std::optional<std::int64_t> sessionStart;
        long long framesWritten = 0, framesDropped = 0;
        std::vector<std::string> audioTracks;
        std::string finishError;
    };
    Summary summary() const;

    static std::string toString(State state);
    // "Quillora Recording 2026-03-05 at 4.07.09.250 PM", made unique with " 2", " 3", … (0700).
    static std::filesystem::path makeRecordingFolder(const std::filesystem::path& root,
                                                     std::chrono::system_clock::time_point now);

private:
    // The sound a prewarm is opening, reached by interruptPrewarm from another thread.
    struct SoundOpening;
    void throwIfInterrupted(const std::filesystem::path& folder) const;

    void routeVideo(const platform::x11::CapturedFrame& frame);
    void routeAudio(audio::SourceKind kind, const audio::AudioBuffer& buffer);
    void soundLost(const std::string& what);
    void refreshPoster(const platform::x11::CapturedFrame& frame);
    // The writer a stop finishes, reachable by hurryStop meanwhile.
    void beginFinishing(std::shared_ptr<UnifiedRecordingWriter> writer);
    void endFinishing();

    Options options_;
    std::shared_ptr<SoundOpening> soundOpening_;
    mutable std::mutex mutex_;
    State state_ = State::idle;
    std::vector<PausePeriod> pausePeriods_;
    std::optional<std::filesystem::path> currentRecordingDirectory_;
    bool streamEndedBySystem_ = false;

    // The writer is read by the capture threads under a lock of its own, so a frame never waits
    // behind the recorder's longer steps (the encoder starting at the commit). Taken after mutex_.
    mutable std::mutex writerLock_;
    std::shared_ptr<UnifiedRecordingWriter> writer_;
    // The writer a stop is finishing, and whether a quit asked that finish to hurry (writerLock_).
    std::shared_ptr<UnifiedRecordingWriter> finishing_;
    bool hurried_ = false;
    std::unique_ptr<platform::x11::CaptureStream> stream_;
    long long dropsBeforeCommit_ = 0;
    std::unique_ptr<WindowFollowingRecorder> windowFollowingRecorder_;
    std::unique_ptr<audio::AudioCapture> audio_;

    mutable std::mutex posterLock_;
    // The latest poster shares a captured frame's pixels (no copy on the capture thread); the
    // frame's owner keeps them alive and unchanged until a newer poster replaces it.
    QImage latestPosterImage_;
    std::shared_ptr<const void> latestPosterOwner_;
    double lastPosterPTS_ = -1e300;

    Summary summary_;
};

} // namespace quillora::recording
