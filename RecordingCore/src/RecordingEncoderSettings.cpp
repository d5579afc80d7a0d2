#include "quillora/recordingcore/RecordingEncoderSettings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::recordingcore {

RecordingEncoderSettings::Video RecordingEncoderSettings::video(int width, int height, int fps, Mode mode) {
    Video v;
    v.width = width;
    v.height = height;
    v.frameRate = fps;
    const long long interval = 4LL * fps;
    v.maxKeyFrameInterval = interval > 0 && interval <= std::numeric_limits<int>::max() ? static_cast<int>(interval) : 1;
    v.realTime = mode == Mode::liveCapture;
    if (mode == Mode::offlineExport) {
        v.prioritizeEncodingSpeedOverQuality = true;
        v.maximizePowerEfficiency = false;
    }
    return v;
}

RecordingEncoderSettings::Audio RecordingEncoderSettings::audio() { return Audio{}; }

int RecordingEncoderSettings::crfForQuality(double quality) {
    if (!std::isfinite(quality)) quality = 0.55;
    quality = std::clamp(quality, 0.0, 1.0);
    return static_cast<int>(std::lround(51.0 * (1.0 - quality)));
}

RecordingEncoderSettings::X265Options RecordingEncoderSettings::x265Options(const Video& video) {
    X265Options o;
    // One preset for live capture and export: the preset decides tools that the parameter sets
    // describe (block sizes, loop filters), and an export that copies a recording's frames beside
    // frames it encodes needs both to share one track description. Exports differ only in threads.
    o.preset = "ultrafast";
    o.crf = crfForQuality(video.quality);
    o.keyint = std::max(1, video.maxKeyFrameInterval);
    o.bframes = video.allowFrameReordering ? 3 : 0;
    o.params = "keyint=" + std::to_string(o.keyint) + ":min-keyint=1:scenecut=0:bframes=" + std::to_string(o.bframes) +
               ":repeat-headers=0:info=0:log-level=error";
    // Up to 30 frames a second, four worker threads keep up with a full-HD screen and spend less
    // time handing work between threads than one per core would (about a fifth less CPU).
    // No look-ahead, live or not: live pictures leave the encoder as soon as they are coded, so
    // the stop flushes only the pictures in flight (the preset keeps five). The look-ahead shows
    // in the picture parameter set, so exports that put their frames beside a recording's copied
    // ones must leave it out too, or the two would not share one track description.
    o.params += ":rc-lookahead=0";
    if (video.realTime && video.frameRate > 0 && video.frameRate <= 30) o.params += ":pools=4:frame-threads=2";
    // At 60 frames a second throughput matters most: three frames in flight on every core.
    else if (video.realTime) o.params += ":frame-threads=3";
    return o;
}

long long RecordingBitrate::bitsPerSecond(int width, int height) {
    const long long w = std::max(0, width), h = std::max(0, height);
    return std::max(w * h * 3, minimumBitsPerSecond);
}

int RecordingBitrate::frameRate(std::optional<float> nominal) {
    if (nominal && std::isfinite(*nominal) && *nominal > 45.0f) return 60;
    return 30;
}

RecordingAutoTrimDecision::Suggestion RecordingAutoTrimDecision::suggest(int n, const std::set<int>& marked,
                                                                         const std::vector<bool>& flags,
                                                                         double maxFraction) {
    if (n < 2) return {};
    const long long flagCount = static_cast<long long>(flags.size());
    long long lead = 0;
    for (long long i = 0; i < n - 1 && marked.count(static_cast<int>(i)) && i < flagCount && flags[i]; ++i) ++lead;
    long long trail = 0;
    for (long long k = n - 1; k >= 1 && marked.count(static_cast<int>(k)) && k - 1 < flagCount && flags[k - 1]; --k)
        ++trail;
    const double product = maxFraction * n;
    if (!std::isfinite(product) || product < 0 || product > static_cast<double>(std::numeric_limits<int>::max()))
        return {};
    const long long limit = static_cast<long long>(product);
    const long long start = std::min(lead, limit), end = std::min(trail, limit);
    if (start + end < n) return {static_cast<double>(start), static_cast<double>(end)};
    return {};
}

const char* toString(RecordingEncoderSettings::Mode mode) {
    return mode == RecordingEncoderSettings::Mode::liveCapture ? "liveCapture" : "offlineExport";
}

} // namespace quillora::recordingcore
