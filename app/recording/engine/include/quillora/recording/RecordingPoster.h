#pragma once
// Posters and peaks made from a finished movie file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recording {

// Extracts the frame near `frameTime` (movie seconds) and writes it as a JPEG (quality 0.92) to
// `posterURL`, atomically. Up to eight attempts, 200 ms apart after the first, for a movie that is
// still being completed. True when a poster was written; never throws.
// `sleep` is the wait between attempts (replaceable in tests).
bool makePosterFromVideo(const std::filesystem::path& movieURL, double frameTime, const std::filesystem::path& posterURL,
                         const std::function<void(std::chrono::milliseconds)>& sleep = {});

class WaveformExtractionError : public std::runtime_error {
public:
    enum class Kind { readFailed, noAudioTrack, readerSetupFailed };
    WaveformExtractionError(Kind kind, const std::string& text);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// All sound tracks mixed to 16 kHz mono, reduced to `count` display peaks and normalised.
std::vector<float> extractWaveformPeaks(const std::filesystem::path& movieURL, int count,
                                        const std::function<bool()>& cancelled = {});

} // namespace quillora::recording
