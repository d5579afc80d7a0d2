#pragma once
// An MP4 file with one video track (HEVC through libx265, tagged hvc1, BT.709 colour tags) and any
// number of AAC tracks, written on a worker thread of its own. Appends never block the caller: a
// video frame that finds the queue full is dropped and counted, so a capture thread keeps its pace.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quillora::media {

class MediaError : public std::runtime_error {
public:
    // Which side of an edit failed, where the edit knows: setting up the reading of the source or
    // the writing of the new file, or reading or writing once under way.
    enum class Side { unknown, readerSetup, writerSetup, reader, writer };
    using std::runtime_error::runtime_error;
    MediaError(const std::string& what, std::error_code code, Side side = Side::unknown)
        : std::runtime_error(what), code_(code), side_(side) {}
    // The system's error beneath, where a file operation failed (no space left, no permission);
    // empty for the media's own failures.
    std::error_code code() const { return code_; }
    Side side() const { return side_; }

private:
    std::error_code code_;
    Side side_ = Side::unknown;
};

// Pixels B, G, R, A/X per pixel, rows `stride` bytes apart; `owner` keeps the memory alive until the
// encoder has converted the frame. The pixels do not change while their owner lives: the same
// owner and address handed on again (an unchanged screen) reuse the last conversion.
struct VideoFrame {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;
};

struct VideoStreamOptions {
    int width = 0;
    int height = 0;
    int frameRate = 30;          // nominal rate (rate control, key-frame spacing); timestamps may vary
    std::string preset = "ultrafast";
    std::string tune;            // empty: none
    int crf = 23;
    std::string x265Params;      // key=value:key=value
    bool tagHvc1 = true;         // the MP4 sample entry players expect for HEVC
};

struct AudioStreamOptions {
    int sampleRate = 48000;
    int channels = 2;
    int bitRate = 128000;
    // When set, the track's sound as a player gets it back from the file: each coded packet is
    // decoded again, the coder's lead-in dropped, and handed over in order (interleaved floats,
    // `time` in nanoseconds of movie time) on the thread that codes it. For what must hear the
    // very sound the movie holds.
    std::function<void(const float* samples, long long frames, std::int64_t time)> onCodedSound;
};

struct MovieWriterOptions {
    std::filesystem::path path;
    VideoStreamOptions video;
    std::vector<AudioStreamOptions> audio; // one AAC track each, in file order
    bool fastStart = true;                 // movie header before the media data
    // With fastStart, bytes kept free at the head of the file for the movie header (see
    // movieHeaderSpace). When the header fits there, finishing writes it in place instead of
    // rewriting the whole file behind it. 0: the muxer moves the header by rewriting the file.
    std::size_t headerSpace = 0;
    size_t videoQueueCapacity = 8;         // frames waiting for the encoder before new ones are dropped
    // A live source: when the queue is full the new frame is taken and a waiting one is dropped
    // instead, the one whose neighbours are closest in time, so an encoder that falls behind (a
    // busy machine, a stall) thins the movie evenly to the rate it keeps instead of leaving a hole
    // as long as the stall. appendVideo then answers true; the dropped frame is counted.
    bool thinFullQueueEvenly = false;
    // At finish, pictures still waiting for the encoder beyond this many are dropped (the older
    // ones; counted as dropped), so finishing an encoder that fell behind waits for a few pictures
    // instead of the whole queue. The newest picture always stays: the movie keeps its length.
    size_t videoFramesKeptAtFinish = static_cast<size_t>(-1);
    // Throw-away pictures the encoder codes on its own thread as soon as the writer exists, before
    // any real one, and whose output is dropped: an encoder's first pictures cost many times the
    // later ones (its threads, buffers and tables come up on first use), and a writer made ahead
    // of time (during a countdown) pays that before the movie starts. The first real picture is
    // then a key frame that starts the stream afresh, at the movie's own time 0. 0: none.
    int warmUpPictures = 0;
};

// How finishing treats the pictures not yet in the file. `complete` codes what is queued (within
// videoFramesKeptAtFinish) and flushes the encoder. `coded` ends the file with the pictures the
// encoder has already delivered (a quit that cannot wait for the rest): queued pictures are dropped
// and the encoder is not flushed, so at most the picture being coded is waited for. There are no
// reordered frames, so every delivered picture decodes. A file that holds no picture yet is
// flushed as by `complete`, so it never ends up empty when a picture was given.
enum class FinishMode { complete, coded };

struct MovieWriterStats {
    long long framesWritten = 0; // video frames in the file
    long long framesDropped = 0; // refused because the encoder was behind
    long long audioFramesWritten = 0;
    long long videoQueued = 0;   // pictures waiting for the encoder at the moment
    // Where finish spent its time: encoding what was still queued (and how many pictures that was),
    // flushing the encoders, and completing the file with its header first.
    double finishQueueMs = 0;
    long long finishQueuedFrames = 0;
    double finishFlushMs = 0;
    double finishHeaderMs = 0;
    // How the header reached the head: "in place" (it fit the space kept for it), "inserted"
    // (blocks inserted at the head), "rewritten" (the file copied behind it), "muxer", or empty.
    std::string headerPlacement;
    long long headerBytes = 0;
    long long headerRoom = 0;
    // Warm-up pictures coded so far (see MovieWriterOptions::warmUpPictures) and how long they took.
    int warmUpPicturesCoded = 0;
    double warmUpMs = 0;
};

class MovieWriter {
public:
    // Opens the encoders and the file and writes the header. Throws MediaError.
    explicit MovieWriter(MovieWriterOptions options);
    ~MovieWriter(); // cancels when neither finish nor cancel ran
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // A frame at `time` (nanoseconds of movie time, rising). False when it was dropped.
    bool appendVideo(VideoFrame frame, std::int64_t time);
    // Interleaved 32-bit float samples of `track` starting at `time` (nanoseconds of movie time).
    // Samples before time 0 are cut; a gap in time is filled with silence.
    void appendAudio(int track, const float* samples, long long frames, std::int64_t time);
    // Encodes what is queued, flushes the encoders and completes the file (see FinishMode). Throws
    // MediaError when the file cannot be completed.
    void finish(FinishMode mode = FinishMode::complete);
    // Makes a `complete` finish, under way on another thread or still to come, end as `coded`:
    // the pictures still queued are dropped and the encoder is not flushed, so the finish waits at
    // most for the picture being coded. For a quit that comes while a stop finishes. Any thread.
    void hurry();
    // Stops without completing the file and removes it.
    void cancel();

    MovieWriterStats stats() const;
    const std::filesystem::path& path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::media
