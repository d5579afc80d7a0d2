/*
 * Copies interleaved PCM samples into a byte buffer tagged with its format, and reads them back as
 * floats or 16-bit integers. Both readers take their sample count from frameLength, so bytes at
 * the end that do not fill a whole frame are ignored.
 */
#include "quillora/recordingcore/PcmBuffer.h"

#include <cmath>
#include <cstring>

namespace quillora::recordingcore {

std::string audioFormatDescription(const PcmFormat& format) {
    const char* name = "unknown";
    switch (format.sampleFormat) {
    case PcmSampleFormat::float32: name = "Float32"; break;
    case PcmSampleFormat::float64: name = "Float64"; break;
    case PcmSampleFormat::int16: name = "Int16"; break;
    case PcmSampleFormat::int32: name = "Int32"; break;
    case PcmSampleFormat::other: name = "other"; break;
    }
    // Converting a double that is not finite or does not fit is undefined, so such rates print as
    // 0. Fractions are cut off: 44100.5 prints as 44100.
    const long long rate = std::isfinite(format.sampleRate) && std::abs(format.sampleRate) < 9e18
                               ? static_cast<long long>(format.sampleRate)
                               : 0;
    return std::to_string(rate) + " Hz, " + std::to_string(format.channels) + " ch, " + name;
}

std::size_t pcmBytesPerSample(PcmSampleFormat format) {
    switch (format) {
    case PcmSampleFormat::float32: return 4;
    case PcmSampleFormat::float64: return 8;
    case PcmSampleFormat::int16: return 2;
    case PcmSampleFormat::int32: return 4;
    case PcmSampleFormat::other: return 0;
    }
    return 0;
}

std::size_t PcmBuffer::frameLength() const {
    // An unsized format or a channel count of zero or less makes this 0, which the next line must
    // catch before dividing. Ten bytes of stereo Int16 have 4-byte frames, so they hold 2 frames
    // and 2 spare bytes.
    const std::size_t frameBytes = pcmBytesPerSample(format.sampleFormat) * static_cast<std::size_t>(std::max(format.channels, 0));
    return frameBytes == 0 ? 0 : data.size() / frameBytes;
}

namespace {
template <typename T>
PcmBuffer copyOf(std::span<const T> samples, double rate, int channels, PcmSampleFormat type) {
    PcmBuffer buffer;
    buffer.format = {rate, channels, type};
    buffer.data.resize(samples.size_bytes());
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!samples.empty()) std::memcpy(buffer.data.data(), samples.data(), samples.size_bytes());
    return buffer;
}

template <typename T>
void appendAsFloat(const std::vector<std::byte>& data, std::size_t count, double scale, std::vector<float>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        // Copying the bytes out avoids reading a T through a pointer to byte storage.
        std::memcpy(&value, data.data() + i * sizeof(T), sizeof(T));
        out.push_back(static_cast<float>(static_cast<double>(value) * scale));
    }
}
} // namespace

PcmBuffer PcmBuffer::fromFloat(std::span<const float> interleaved, double sampleRate, int channels) {
    return copyOf(interleaved, sampleRate, channels, PcmSampleFormat::float32);
}

PcmBuffer PcmBuffer::fromInt16(std::span<const std::int16_t> interleaved, double sampleRate, int channels) {
    return copyOf(interleaved, sampleRate, channels, PcmSampleFormat::int16);
}

std::vector<float> PcmBuffer::floatSamples() const {
    std::vector<float> out;
    const std::size_t count = frameLength() * static_cast<std::size_t>(std::max(format.channels, 0));
    out.reserve(count);
    switch (format.sampleFormat) {
    case PcmSampleFormat::float32: appendAsFloat<float>(data, count, 1.0, out); break;
    case PcmSampleFormat::float64: appendAsFloat<double>(data, count, 1.0, out); break;
    // Dividing by the size of the negative range maps -32768 to exactly -1.0 and 32767 to just
    // under 1.0.
    case PcmSampleFormat::int16: appendAsFloat<std::int16_t>(data, count, 1.0 / 32768.0, out); break;
    case PcmSampleFormat::int32: appendAsFloat<std::int32_t>(data, count, 1.0 / 2147483648.0, out); break;
    case PcmSampleFormat::other: break;
    }
    return out;
}

// Gives a view into data without converting, so it holds only while this buffer lives and data is
// not resized. Other formats give an empty span.
std::span<const std::int16_t> PcmBuffer::int16Samples() const {
    if (format.sampleFormat != PcmSampleFormat::int16) return {};
    const std::size_t count = frameLength() * static_cast<std::size_t>(std::max(format.channels, 0));
    return {reinterpret_cast<const std::int16_t*>(data.data()), count};
}

} // namespace quillora::recordingcore
