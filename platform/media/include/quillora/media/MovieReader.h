#pragma once
// Reads back what MovieWriter (or any player-compatible file) holds: stream facts, the video frame
// nearest a time, every video frame in order, and all audio tracks mixed to one mono signal.
#include "quillora/media/MovieWriter.h"

#include <QImage>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::media {

struct StreamFacts {
    enum class Kind { video, audio, other };
    Kind kind = Kind::other;
    std::string codec;     // e.g. "hevc", "aac"
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
};

class MovieReader {
public:
    // Throws MediaError when the file cannot be opened or read.
    explicit MovieReader(const std::filesystem::path& path);
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    const std::vector<StreamFacts>& streams() const;
    int videoTrackCount() const;
    int audioTrackCount() const;
    double duration() const; // seconds; 0 when unknown

    // The decoded frame whose time is nearest `seconds`, looked for within `tolerance` seconds either
    // side. None when the file has no video or no frame lies in that window.
    std::optional<QImage> frameNear(double seconds, double tolerance = 1.0);
    // Every video frame in order with its time in seconds; the visitor answers false to stop.
    void forEachVideoFrame(const std::function<bool(const QImage& frame, double seconds)>& visit);
    // All audio tracks decoded, resampled to `sampleRate` mono 32-bit float and summed (clamped to
    // ±1). Empty when the file has no audio. `shouldStop` is asked between packets.
    std::vector<float> mixedAudio(int sampleRate = 16000, const std::function<bool()>& shouldStop = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::media
