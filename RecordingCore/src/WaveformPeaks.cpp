#include "quillora/recordingcore/WaveformPeaks.h"
#include "quillora/recordingcore/WindowRules.h"

#include "quillora/platform/AtomicFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace quillora::recordingcore {

namespace {
std::uint32_t readLE32(const std::byte* p) {
    return std::uint32_t(std::to_integer<std::uint8_t>(p[0])) | (std::uint32_t(std::to_integer<std::uint8_t>(p[1])) << 8) |
           (std::uint32_t(std::to_integer<std::uint8_t>(p[2])) << 16) |
           (std::uint32_t(std::to_integer<std::uint8_t>(p[3])) << 24);
}
void appendLE32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}
} // namespace

std::filesystem::path WaveformPeaksFile::peaksCacheURL(const std::filesystem::path& recordingFile) {
    const std::string name = recordingFile.filename().string();
    const std::string suffix = ".recording.json";
    std::string base;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        base = name.substr(0, name.size() - suffix.size());
    else
        base = recordingFile.stem().string();
    return recordingFile.parent_path() / (base + ".peaks");
}

std::optional<std::vector<float>> WaveformPeaksFile::parsePeaks(std::span<const std::byte> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    if (readLE32(bytes.data()) != magic) return std::nullopt;
    // The count is a signed 32-bit field; it is checked in 64 bits so that no count, however large
    // or negative, can overflow the size it implies.
    const std::int64_t count = static_cast<std::int32_t>(readLE32(bytes.data() + 4));
    if (count < 1) return std::nullopt;
    const std::int64_t needed = 8 + 4 * count;
    if (static_cast<std::int64_t>(bytes.size()) < needed) return std::nullopt;
    std::vector<float> peaks(static_cast<size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t bits = readLE32(bytes.data() + 8 + 4 * i);
        std::memcpy(&peaks[static_cast<size_t>(i)], &bits, 4);
    }
    return peaks;
}

std::optional<std::vector<float>> WaveformPeaksFile::readPeaksCache(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parsePeaks(std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), raw.size()));
}

std::vector<std::byte> WaveformPeaksFile::encode(const std::vector<float>& peaks) {
    if (peaks.size() >= (size_t(1) << 31)) throw std::length_error("too many peaks for the peaks file");
    std::vector<std::byte> out;
    out.reserve(8 + 4 * peaks.size());
    appendLE32(out, magic);
    appendLE32(out, static_cast<std::uint32_t>(peaks.size()));
    for (float f : peaks) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        appendLE32(out, bits);
    }
    return out;
}

void WaveformPeaksFile::writePeaksCache(const std::vector<float>& peaks, const std::filesystem::path& file) {
    const auto bytes = encode(peaks);
    platform::writeFileAtomically(file, std::span<const std::byte>(bytes), {0644, false});
}

std::vector<float> WaveformPeaksFile::normalizePeaks(std::vector<float> peaks) {
    if (peaks.empty()) return peaks;
    std::vector<float> sorted = peaks;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const float reference = sorted[std::min(n - 1, static_cast<size_t>(std::floor(n * 0.99)))];
    if (!(reference > 0)) return peaks;
    for (float& p : peaks) p = std::min(p / reference, 1.0f);
    return peaks;
}

std::vector<float> WaveformPeaksFile::peaksFromSamples(const std::vector<float>& samples, int count) {
    return normalizePeaks(WaveformPeakDownsampler::downsample(samples, count));
}

float AudioBufferPeak::peakFloat32(std::span<const float> samples) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    return peak;
}

float AudioBufferPeak::peakInt16(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return static_cast<float>(peak) / 32767.0f;
}

float AudioBufferPeak::peakInt32(std::span<const std::int32_t> samples) {
    std::int64_t peak = 0;
    for (std::int32_t s : samples) peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int64_t>(s)));
    return static_cast<float>(static_cast<double>(peak) / 2147483648.0);
}

} // namespace quillora::recordingcore
