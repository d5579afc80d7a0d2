#pragma once
// The recording viewer's player: one movie decoded on a worker thread of its own, its sound mixed
// into PulseAudio, whose playback clock is the movie time while sound plays (a steady clock stands
// in without sound or server). Seeks are exact: decoding starts at the key frame before the target
// and the frame covering the target is shown; while the user scrubs only the newest request runs,
// and a short seek forward keeps decoding from where the decoder stands. Speeds change the sound's
// tempo and keep its pitch. End times stop playback as the viewer's trim asks. All calls and
// signals on the GUI thread.
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillora::platform {
class OwnedThreads;
}
namespace quillora::audio {
class AudioPlayback;
}
namespace quillora::media {
class MovieDecoder;
class AudioTempo;
} // namespace quillora::media

namespace quillora::viewer {

class MoviePlayer final : public QObject {
    Q_OBJECT
public:
    // Opens the movie (throws media::MediaError) and shows its first frame once decoded; paused.
    // `withSound` false plays silently without a sound server (tools, tests of pictures alone).
    explicit MoviePlayer(const std::filesystem::path& movie, bool withSound = true, QObject* parent = nullptr);
    ~MoviePlayer() override; // stops and joins the worker

    // Lets a player go without waiting for its worker on the GUI thread: the worker is told to stop,
    // the player falls silent and tells no one anything more, and `threads` joins the worker and
    // closes the decoder and the sound stream, then hands the empty object back to the GUI thread
    // to delete. Without `threads` the player is deleted here (its destructor joins).
    static void release(std::unique_ptr<MoviePlayer> player, const std::shared_ptr<platform::OwnedThreads>& threads);

    double duration() const { return duration_; }
    QSize videoSize() const { return videoSize_; }
    bool hasAudio() const { return hasAudio_; }
    bool hasSoundOutput() const { return output_ != nullptr; }

    bool isPlaying() const { return playing_; }
    void play();
    void pause();
    double rate() const { return rate_; }
    // 0.75, 1, 1.25, 1.5 or 2 (other values are limited to [0.5, 2]); takes effect at once.
    void setRate(double rate);
    bool isMuted() const { return muted_; }
    void setMuted(bool muted);
    float volume() const { return volume_; }
    void setVolume(float volume);

    // The movie time now (the sound heard, else the steady clock; the shown position while paused).
    double currentTime() const;
    // Exact seek; `done(finished)` runs on the GUI thread when the frame is shown (finished) or the
    // request was overtaken by a newer one (not finished).
    void seek(double seconds, std::function<void(bool finished)> done = {});
    // Playback stops at the forward end; play() from the end does not pass it. None: the movie's end.
    void setForwardEnd(std::optional<double> end);
    std::optional<double> forwardEnd() const { return forwardEnd_; }
    void setReverseEnd(std::optional<double> start) { reverseEnd_ = start; }
    std::optional<double> reverseEnd() const { return reverseEnd_; }
    // The sound fades from full at `from` to silence at `to` (movie time); none: no fade.
    void setFadeOut(std::optional<std::pair<double, double>> range);

    // The frame on screen and its movie time.
    const QImage& currentFrame() const { return frame_; }
    double currentFrameTime() const { return frameTime_; }
    // Seeks requested and finished (for tests and the benchmark).
    quint64 completedSeeks() const { return completedSeeks_; }
    // Decoded frames left unconverted because the clock had passed them before they were ready
    // (a machine too busy to decode every frame in time drops pictures, never time).
    quint64 framesDroppedLate() const;
    // Holds the worker's decoding ahead (seeks still run), as a machine too busy to decode in
    // time would: for tests of what shows when the pictures fall behind the clock.
    void holdDecodingForTesting(bool held);

Q_SIGNALS:
    void frameChanged();
    void playingChanged(bool playing);
    void seekFinished(double seconds);

private:
    struct QueuedFrame {
        QImage image;
        double time = 0;
    };
    struct SeekRequest {
        double time = 0;
        quint64 generation = 0;
    };
    void run();
    bool performSeek(const SeekRequest& request);
    void decodeOne();
    void pushSound(std::vector<float>& samples, double time);
    void tick();
    void anchorSteady(double at);
    bool aheadEnough() const;

    std::unique_ptr<media::MovieDecoder> decoder_;
    std::unique_ptr<audio::AudioPlayback> output_;
    std::unique_ptr<media::AudioTempo> tempo_; // worker only
    double tempoCursor_ = -1;                  // worker: movie time of the next sound handed out
    double duration_ = 0;
    double frameDuration_ = 1.0 / 30;
    QSize videoSize_;
    bool hasAudio_ = false;

    // GUI thread state
    bool playing_ = false;
    double rate_ = 1;
    bool muted_ = false;
    float volume_ = 1;
    double position_ = 0; // while paused
    std::optional<double> forwardEnd_, reverseEnd_;
    QImage frame_;
    double frameTime_ = -1;
    QTimer ticker_;
    double steadyAnchorMovie_ = 0;
    std::chrono::steady_clock::time_point steadyAnchor_{};
    std::chrono::steady_clock::time_point soundWaitStarted_{};
    bool useSteadyClock_ = true;
    mutable double lastClock_ = 0;
    quint64 completedSeeks_ = 0;
    std::deque<std::pair<quint64, std::function<void(bool)>>> seekCallbacks_;

    // Orders the GUI's pause and play against the worker's restart of the sound stream, so a seek
    // that began while paused cannot leave the stream paused under a play that came meanwhile.
    // Taken before mutex_ when both are held.
    std::mutex outputMutex_;
    // Shared with the worker, guarded by mutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool workerPlaying_ = false;
    double workerRate_ = 1;
    std::optional<SeekRequest> seekRequest_;
    quint64 seekGeneration_ = 0;
    std::deque<QueuedFrame> frames_;
    bool decoderAtEnd_ = false;
    bool decodingHeld_ = false;
    double lastDecodedVideo_ = -1; // worker: time of the newest frame the decoder gave out
    // The clock as the GUI last read it while playing (-1 while paused or seeking) and when: the
    // worker drops frames the clock has passed instead of converting them.
    double publishedClock_ = -1;
    std::chrono::steady_clock::time_point publishedAt_{};
    quint64 droppedLate_ = 0;
    std::optional<std::pair<double, double>> fade_;
    std::thread worker_;
};

} // namespace quillora::viewer
