#pragma once
// The first moments of each recorded audio track: a short span is dropped (the click of a device
// opening, the tail of the countdown sound) and the following span fades in linearly.
#include "quillora/recordingcore/PcmBuffer.h"

#include <cstddef>
#include <span>
#include <vector>

namespace quillora::recordingcore {

struct AudioStartFilter {
    double dropDuration = 0; // seconds from the track's first accepted buffer
    double fadeDuration = 0; // length of the linear fade-in after the drop span

    float gain(double t) const;
    bool shouldDrop(double bufferStart, double bufferEnd) const;
    bool isPastRamp(double t) const;

    static AudioStartFilter systemAudio() { return {0.25, 0.5}; }
    static AudioStartFilter microphone(bool bluetoothInput) { return {0.25, bluetoothInput ? 3.0 : 1.5}; }
};

// What the start filter does with one buffer.
struct StartFilterOutcome {
    enum class Action { drop, unchanged, filtered };
    Action action = Action::unchanged;
    std::vector<std::byte> data; // the filtered copy when action is `filtered`
};

// Runs the filter over one buffer that starts `elapsed` seconds after the track's first buffer.
// Only interleaved 32-bit float samples are ramped; any other layout passes unchanged and is only
// ever dropped whole.
StartFilterOutcome applyStartFilter(const PcmFormat& format, std::span<const std::byte> data, long long frames,
                                    double elapsed, const AudioStartFilter& filter);

} // namespace quillora::recordingcore
