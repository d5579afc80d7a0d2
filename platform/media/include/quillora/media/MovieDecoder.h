#pragma once
// A decoding session over one movie for a player: positions at the key frame before a time and
// then hands out, in file order, video frames (converted only when asked) and sound with every
// audio track mixed into one 48 kHz stereo float signal. Single-threaded: its owner's thread only.
#include "quillora/media/MovieWriter.h"

#include <QImage>
#include <QSize>

#include <filesystem>
#include <memory>
#include <vector>

struct AVStream;

namespace quillora::media {

// Clockwise degrees (0, 90, 180 or 270) a stream's display matrix turns its frames for showing.
int displayRotation(const AVStream* stream);

class MovieDecoder {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;

    // Throws MediaError when the file cannot be opened or has neither video nor sound.
    explicit MovieDecoder(const std::filesystem::path& path);
    ~MovieDecoder();
    MovieDecoder(const MovieDecoder&) = delete;
    MovieDecoder& operator=(const MovieDecoder&) = delete;

    double duration() const;      // seconds; 0 when unknown
    bool hasVideo() const;
    bool hasAudio() const;
    QSize videoSize() const;      // the frame size after the stream's rotation
    // Clockwise degrees (0, 90, 180 or 270) the stored frames are turned for showing, from the
    // stream's display matrix; `videoImage()` hands frames out turned.
    int rotation() const;
    double frameDuration() const; // seconds per frame, from the stream's average rate (1/30 unknown)

    // The start of the video's key frame at or before `seconds` from the movie's index; negative
    // when the index does not tell.
    double keyFrameBefore(double seconds) const;

    // Positions every stream at the key frame at or before `seconds` and drops what the decoders
    // hold. The next items are the ones from that key frame on.
    void seekBefore(double seconds);

    enum class Item { video, audio, end };
    // Reads until one item is ready. For `video`, `time` is the frame's start; its pixels are made
    // by `videoImage()` only when the caller wants them. For `audio`, `samples` holds interleaved
    // stereo frames starting at `time`. Throws MediaError on a read error that is not the end.
    Item next(double& time, std::vector<float>& samples);
    // The pixels of the last video item, as RGB32, turned upright.
    QImage videoImage();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::media

namespace quillora::media {

// Changes the speed of 48 kHz stereo float sound and keeps its pitch (FFmpeg's atempo filter).
class AudioTempo {
public:
    // `rate` in [0.5, 2]. Throws MediaError when the filter cannot be made.
    explicit AudioTempo(double rate);
    ~AudioTempo();
    AudioTempo(const AudioTempo&) = delete;
    AudioTempo& operator=(const AudioTempo&) = delete;
    double rate() const { return rate_; }
    // Feeds interleaved stereo frames and returns what the filter gives out so far.
    std::vector<float> process(const std::vector<float>& samples);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    double rate_;
};

} // namespace quillora::media
