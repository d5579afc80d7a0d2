#pragma once
// One buffer of PCM audio as the transcription components take it: the format (rate, channels,
// sample type) and interleaved frames in that format.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillora::recordingcore {

enum class PcmSampleFormat { float32, float64, int16, int32, other };

// The layout of PCM audio, one definition for every user (the live writer's start filter, the
// transcription components): rate, channels, sample type and whether channels are interleaved.
struct PcmFormat {
    double sampleRate = 0;
    int channels = 0;
    PcmSampleFormat sampleFormat = PcmSampleFormat::float32;
    bool interleaved = true;
    bool operator==(const PcmFormat&) const = default;
};

// "16000 Hz, 1 ch, Int16": the rate as a whole number, the channel count and the sample type's
// name ("Float32", "Float64", "Int16", "Int32", "other"; "unknown" for any other value).
std::string audioFormatDescription(const PcmFormat& format);

// Bytes per sample of the format's sample type; 0 for "other" and unknown values.
std::size_t pcmBytesPerSample(PcmSampleFormat format);

struct PcmBuffer {
    PcmFormat format;
    std::vector<std::byte> data; // interleaved frames

    // Whole frames the data holds.
    std::size_t frameLength() const;

    static PcmBuffer fromFloat(std::span<const float> interleaved, double sampleRate, int channels);
    static PcmBuffer fromInt16(std::span<const std::int16_t> interleaved, double sampleRate, int channels);
    // The frames as interleaved floats in [-1, 1]; empty for "other" and unknown sample types.
    std::vector<float> floatSamples() const;
    // The samples as int16 when the buffer holds Int16, else empty.
    std::span<const std::int16_t> int16Samples() const;
};

} // namespace quillora::recordingcore
