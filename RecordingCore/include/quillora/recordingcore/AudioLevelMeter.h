#pragma once
// The microphone's level for the recording widget: 28 bar heights, oldest first, each in 0…1.
// Buffers come in on the capture's sound thread; at most one bar per 0.05 s is pushed, carrying
// the loudest peak of its interval, and the bars change only on the GUI thread.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillora::recordingcore {

class AudioLevelMeter {
public:
    static constexpr size_t barCount = 28;

    // `post` runs a job on the GUI thread; `clock` is the media clock in seconds.
    AudioLevelMeter(std::function<void(std::function<void()>)> post, std::function<double()> clock);

    // One microphone buffer (32-bit float samples).
    void ingest(std::span<const float> samples);
    void ingestPeak(float peak);
    // GUI thread: drops the oldest bar and appends √(clamp(4 × peak, 0, 1)).
    void pushBar(float peak);
    // GUI thread.
    const std::vector<float>& bars() const { return bars_; }
    std::function<void()> barsChanged;
    // The coordinator's clean-up: zeros, and the pending peak and flush time reset.
    void reset();

    static float barHeight(float peak);

private:
    std::function<void(std::function<void()>)> post_;
    std::function<double()> clock_;
    std::vector<float> bars_;
    std::mutex lock_;
    float pendingPeak_ = 0;
    double lastFlushTime_ = 0;
    std::shared_ptr<AudioLevelMeter*> self_;
};

} // namespace quillora::recordingcore
