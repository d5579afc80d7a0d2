#pragma once
// Sound out through PulseAudio for a player: 48 kHz stereo float frames queued with the movie time
// of their first frame, handed to the server as it asks, and the server's playback clock turned back
// into the movie time of what is heard now. The server's threaded main loop runs the stream; every
// call here may come from any thread.
#include <memory>
#include <optional>

namespace quillora::audio {

class AudioPlayback {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Connects to $PULSE_SERVER (else the default server); none when no server answers.
    static std::unique_ptr<AudioPlayback> connect();
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // A fresh stream (after a seek or a change of speed): what was queued or still playing is dropped.
    void restart(bool paused);
    void setPaused(bool paused);
    // Queues `frames` interleaved frames whose first one is heard at movie time `movieTime`; each
    // output frame advances movie time by `rate` / sampleRate (a sped-up signal).
    void push(const float* interleaved, long frames, double movieTime, double rate);
    // Seconds of sound queued here and not yet taken by the server.
    double queuedSeconds() const;
    // The movie time of the sound heard now; none before the server reports its clock.
    std::optional<double> movieTime() const;
    // True once everything pushed since the restart has been played.
    bool drained() const;
    // Gain applied as frames are handed to the server (mute is 0).
    void setGain(float gain);

private:
    AudioPlayback();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::audio
