#pragma once
// The one writer behind every recording: the video track and up to two sound tracks (system sound,
// microphone) in "video.mp4". The movie's time 0 is the moment the recording started (given to
// start) or else the first video frame; sound from before it is discarded, and the first moments of
// each sound track pass through its start filter.
#include "quillora/audio/AudioCapture.h"
#include "quillora/media/MovieWriter.h"
#include "quillora/recordingcore/AudioStartFilter.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recording {

class UnifiedRecordingWriter {
public:
    class WriterError : public std::runtime_error {
    public:
        enum class Kind { writerCreationFailed, cannotAddInput, startWritingFailed };
        WriterError(Kind kind, const std::string& text);
        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }

    private:
        Kind kind_;
        std::string text_;
    };

    // The movie length the head of the file keeps room for (see MovieWriterOptions::headerSpace).
    static constexpr double kHeaderSpaceSeconds = 360;
    // Pictures the encoder codes and throws away ahead of the recording (MovieWriterOptions).
    static constexpr int kWarmUpPictures = 4;

    struct Tracks {
        bool systemAudio = true;
        bool microphone = false;
        bool microphoneIsBluetooth = false;
        // The microphone track's sound as the movie holds it (coded, then decoded as a player
        // would), with capture-clock times; on the writer's coding thread.
        std::function<void(const audio::AudioBuffer&)> onRecordedMicrophone;
    };

    // Creates the encoders and the file; writes nothing yet. Throws WriterError.
    UnifiedRecordingWriter(const std::filesystem::path& videoURL, int pixelWidth, int pixelHeight, int frameRate,
                           Tracks tracks);
    ~UnifiedRecordingWriter();

    // Writing starts; throws WriterError(startWritingFailed). With `zero` (CLOCK_MONOTONIC
    // nanoseconds, the moment the recording starts) that moment is movie time 0 for pictures and
    // sound alike, so what the owner times from it lands at the same time in the movie. The first
    // picture is shown from time 0 even when it was taken a little later: the movie begins with a
    // picture.
    void start(std::optional<std::int64_t> zero = std::nullopt);
    // Times are CLOCK_MONOTONIC nanoseconds; without a `zero` at start, the first video frame's
    // time is movie time 0.
    void startSessionIfNeeded(std::int64_t time);
    bool appendVideo(const media::VideoFrame& frame, std::int64_t time);
    void appendSystemAudio(const audio::AudioBuffer& buffer);
    void appendMicrophoneAudio(const audio::AudioBuffer& buffer);
    // The movie ends at `time` (the stop, on the capture clock): pictures and sound captured
    // later, while the capture winds down, are left out, so the movie is as long as the recording
    // was.
    void endAt(std::int64_t time);
    // Never throws; a failure is kept in finishError(). `coded`: a quit's finish (see FinishMode).
    void finish(media::FinishMode mode = media::FinishMode::complete);
    // A finish under way on another thread, or still to come, ends as `coded` (a quit came). Any thread.
    void hurry();
    void cancel();

    std::optional<std::int64_t> sessionStart() const;
    // "system" / "microphone" in file order.
    std::vector<std::string> audioTrackSources() const;
    media::MovieWriterStats stats() const;
    const std::string& finishError() const { return finishError_; }
    const std::filesystem::path& videoURL() const { return videoURL_; }
    const recordingcore::AudioStartFilter& microphoneFilter() const { return microphoneFilter_; }

private:
    std::atomic<bool> firstPictureLogged_{false};
    void appendAudio(int track, std::optional<std::int64_t>& firstTime, const recordingcore::AudioStartFilter& filter,
                     const audio::AudioBuffer& buffer);

    std::filesystem::path videoURL_;
    std::unique_ptr<media::MovieWriter> writer_;
    int systemTrack_ = -1;
    int microphoneTrack_ = -1;
    recordingcore::AudioStartFilter systemAudioFilter_;
    recordingcore::AudioStartFilter microphoneFilter_;
    mutable std::mutex sessionLock_;
    bool started_ = false;
    bool sessionStarted_ = false;
    bool pictureWritten_ = false; // a picture went to the encoder: the next ones keep their own times
    std::int64_t sessionStartPTS_ = 0;
    std::optional<std::int64_t> endPTS_;
    std::optional<std::int64_t> firstSystemAudioPTS_;
    std::optional<std::int64_t> firstMicrophonePTS_;
    std::string finishError_;
};

} // namespace quillora::recording
