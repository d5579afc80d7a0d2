#pragma once
// Chooses the moment a recording's poster shows: one frame a second from the third second on is
// described (a compact picture descriptor and a sharpness measure); at the stop the frame that
// differs most from the first sampled one, weighted towards sharper frames, wins.
#include "quillora/recordingcore/SerialQueue.h"
#include "quillora/recordingcore/VideoSample.h"

#include <QImage>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::recordingcore {

// Our own image descriptor: a small luminance layout (mean removed, unit length) and a coarse colour
// histogram. Distance is Euclidean.
struct FeaturePrint {
    std::vector<float> values;
    static std::optional<FeaturePrint> make(const QImage& frame);
    // None when the two prints cannot be compared (different lengths, empty).
    std::optional<float> distance(const FeaturePrint& other) const;
};

class SmartPosterSelector {
public:
    struct Sample {
        double pts = 0;
        FeaturePrint featurePrint;
        float sharpness = 0;
    };

    SmartPosterSelector() = default;

    void ingest(const VideoSample& sample);
    // Waits for the queued analyses and chooses; none without samples.
    std::optional<double> selectPoster();

    // The choice among given samples (also used by tests); `distance` may fail for a pair.
    static std::optional<double> choose(const std::vector<Sample>& samples,
                                        const std::function<std::optional<float>(const FeaturePrint&, const FeaturePrint&)>& distance);
    static float measureSharpness(const QImage& frame);
    // The second a frame at `pts` would be sampled in, advancing the schedule; none when not sampled.
    std::optional<int> schedule(double pts);
    void recordSample(const QImage& frame, double pts);

private:
    std::mutex lock_;
    std::vector<Sample> samples_;
    std::optional<double> startTime_;
    int lastSampledSecond_ = -1;
    SerialQueue queue_;
};

} // namespace quillora::recordingcore
