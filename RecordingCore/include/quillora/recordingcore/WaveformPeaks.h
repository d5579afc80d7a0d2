#pragma once
// Display peaks of a recording's sound and their cache file beside the recording ("<name>.peaks"):
// the bytes "1FWP", a 32-bit little-endian count, then that many 32-bit floats in time order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quillora::recordingcore {

struct WaveformPeaksFile {
    static constexpr std::uint32_t magic = 0x50574631; // "1FWP" as stored

    // "X.recording.json" → "X.peaks"; any other name loses its last extension ("video.mp4" → "video.peaks").
    static std::filesystem::path peaksCacheURL(const std::filesystem::path& recordingFile);
    // None for a missing, short or malformed file (wrong magic, count below 1, fewer bytes than the
    // count needs, or a count too large to be real).
    static std::optional<std::vector<float>> readPeaksCache(const std::filesystem::path& file);
    static std::optional<std::vector<float>> parsePeaks(std::span<const std::byte> bytes);
    // Written atomically; throws on a file-system error or when there are 2^31 peaks or more.
    static void writePeaksCache(const std::vector<float>& peaks, const std::filesystem::path& file);
    static std::vector<std::byte> encode(const std::vector<float>& peaks);

    // Divides by the 99th-percentile peak (when above 0) and clips at 1.
    static std::vector<float> normalizePeaks(std::vector<float> peaks);
    // Both in order: what an extraction returns for decoded samples.
    static std::vector<float> peaksFromSamples(const std::vector<float>& samples, int count);
};

// The peak of one PCM buffer: −1 for a layout it does not handle.
struct AudioBufferPeak {
    static float peakFloat32(std::span<const float> samples);
    static float peakInt16(std::span<const std::int16_t> samples);  // magnitude ÷ 32767
    static float peakInt32(std::span<const std::int32_t> samples);  // magnitude × 2^−31
};

} // namespace quillora::recordingcore
