#pragma once
// What the narration path needs of the capture engine's microphone audio, and of the speech
// model: buffers stamped with the capture time of their first sample, and a way to open
// recogniser streams (the real model, or a scripted one in tests).
#include <quillora/speech/SpeechRecognition.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::recording {

// One microphone buffer: interleaved 32-bit float frames, and the CLOCK_MONOTONIC time (ns) at
// which its first frame was captured.
struct MicrophoneBuffer {
    std::vector<float> samples;
    int channels = 1;
    int sampleRate = 48000;
    std::int64_t captureTimeNs = 0;

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    double seconds() const { return sampleRate > 0 ? static_cast<double>(frames()) / sampleRate : 0; }
};

// The largest absolute sample of a buffer.
float audioBufferPeak(const MicrophoneBuffer& buffer);

// Opens recogniser streams for narration runs; null when no model can be used.
using SpeechStreamFactory = std::function<std::unique_ptr<speech::SpeechStream>()>;

} // namespace quillora::recording
