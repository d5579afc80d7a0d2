#include "quillora/recordingcore/AudioStartFilter.h"

#include <cstring>

namespace quillora::recordingcore {

float AudioStartFilter::gain(double t) const {
    if (t < dropDuration) return 0.0f;
    const double x = t - dropDuration;
    if (fadeDuration <= x) return 1.0f;
    return static_cast<float>(x / fadeDuration);
}

bool AudioStartFilter::shouldDrop(double /*bufferStart*/, double bufferEnd) const { return bufferEnd <= dropDuration; }

bool AudioStartFilter::isPastRamp(double t) const { return t >= dropDuration + fadeDuration; }

StartFilterOutcome applyStartFilter(const PcmFormat& format, std::span<const std::byte> data, long long frames,
                                    double elapsed, const AudioStartFilter& filter) {
    using Action = StartFilterOutcome::Action;
    const double rate = format.sampleRate;
    if (!(rate > 0) || frames <= 0) return {};
    if (filter.shouldDrop(elapsed, elapsed + static_cast<double>(frames) / rate)) return {Action::drop, {}};
    if (filter.isPastRamp(elapsed)) return {};
    if (format.sampleFormat != PcmSampleFormat::float32 || !format.interleaved || format.channels <= 0) return {};
    if (data.empty()) return {};
    const size_t needed = static_cast<size_t>(frames) * static_cast<size_t>(format.channels) * sizeof(float);
    if (data.size() < needed) return {};
    StartFilterOutcome out{Action::filtered, std::vector<std::byte>(data.begin(), data.end())};
    float* samples = reinterpret_cast<float*>(out.data.data());
    for (long long i = 0; i < frames; ++i) {
        const float g = filter.gain(elapsed + static_cast<double>(i) / rate);
        float* frame = samples + i * format.channels;
        for (int c = 0; c < format.channels; ++c) frame[c] *= g;
    }
    return out;
}

} // namespace quillora::recordingcore
