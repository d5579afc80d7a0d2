#include "quillora/recordingcore/AudioLevelMeter.h"

#include "quillora/recordingcore/WaveformPeaks.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quillora::recordingcore {

AudioLevelMeter::AudioLevelMeter(std::function<void(std::function<void()>)> post, std::function<double()> clock)
    : post_(std::move(post)), clock_(std::move(clock)), bars_(barCount, 0.0f),
      self_(std::make_shared<AudioLevelMeter*>(this)) {}

float AudioLevelMeter::barHeight(float peak) { return std::sqrt(std::clamp(4.0f * peak, 0.0f, 1.0f)); }

void AudioLevelMeter::ingest(std::span<const float> samples) {
    const float p = AudioBufferPeak::peakFloat32(samples);
    if (p < 0 || !std::isfinite(p)) return;
    ingestPeak(p);
}

void AudioLevelMeter::ingestPeak(float p) {
    float value;
    {
        std::lock_guard lock(lock_);
        pendingPeak_ = std::max(pendingPeak_, p);
        const double now = clock_ ? clock_() : 0.0;
        if (now - lastFlushTime_ < 0.05) return;
        value = pendingPeak_;
        pendingPeak_ = 0;
        lastFlushTime_ = now;
    }
    // The job holds the meter weakly: a meter gone by then pushes nothing.
    std::weak_ptr<AudioLevelMeter*> weak = self_;
    auto job = [weak, value] {
        if (auto self = weak.lock()) (*self)->pushBar(value);
    };
    if (post_) post_(job);
    else job();
}

void AudioLevelMeter::pushBar(float peak) {
    bars_.erase(bars_.begin());
    bars_.push_back(barHeight(peak));
    if (barsChanged) barsChanged();
}

void AudioLevelMeter::reset() {
    bars_.assign(barCount, 0.0f);
    std::lock_guard lock(lock_);
    pendingPeak_ = 0;
    lastFlushTime_ = 0;
    if (barsChanged) barsChanged();
}

} // namespace quillora::recordingcore
