#include "quillora/recording/RecordingPoster.h"

#include "quillora/media/MovieReader.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Logger.h"
#include "quillora/recordingcore/WaveformPeaks.h"

#include <QBuffer>
#include <QByteArray>

#include <cmath>
#include <thread>

namespace quillora::recording {

namespace {
const platform::Logger& coordinatorLog() {
    static const platform::Logger log("com.quillora.recording", "coordinator");
    return log;
}
const platform::Logger& waveformLog() {
    static const platform::Logger log("com.quillora.recording", "waveform");
    return log;
}
} // namespace

bool makePosterFromVideo(const std::filesystem::path& movieURL, double frameTime, const std::filesystem::path& posterURL,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
    using platform::Logger;
    using platform::Private;
    std::string step = "init";
    std::error_code ec;
    const auto size = std::filesystem::file_size(movieURL, ec);
    if (!ec)
        coordinatorLog().info("Poster source: " + Logger::redact({movieURL.filename().string()}) + ", " +
                              std::to_string(size) + " bytes");
    else
        coordinatorLog().error("Poster source: " + Logger::redact({movieURL.string()}) + " — no attributes available");
    static constexpr int delays[8] = {0, 200, 200, 200, 200, 200, 200, 200};
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (delays[attempt] > 0) {
            if (sleep) sleep(std::chrono::milliseconds(delays[attempt]));
            else std::this_thread::sleep_for(std::chrono::milliseconds(delays[attempt]));
        }
        if (!std::filesystem::exists(movieURL)) {
            step = "exists-check";
            continue;
        }
        std::optional<media::MovieReader> reader;
        try {
            reader.emplace(movieURL);
        } catch (const std::exception&) {
            step = "track-load";
            continue;
        }
        if (attempt == 0)
            coordinatorLog().info("Poster asset opened: " + std::to_string(reader->streams().size()) + " tracks (" +
                                  std::to_string(reader->videoTrackCount()) + " video), duration=" +
                                  std::to_string(reader->duration()) + "s");
        if (reader->videoTrackCount() == 0) {
            step = "no-video-track";
            continue;
        }
        std::string failure;
        std::optional<QImage> image;
        try {
            image = reader->frameNear(frameTime, 1.0);
            if (!image) failure = "no frame near the time";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (image) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (!image->save(&buffer, "JPEG", 92)) return false;
            try {
                platform::writeFileAtomically(posterURL, std::string_view(bytes.constData(), bytes.size()), {0644, false});
                return true;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        step = "image-extract";
        if (attempt == 7)
            coordinatorLog().error("Poster failed at " + Logger::redact({step}) + ": " + Logger::redact({failure}));
    }
    return false;
}

WaveformExtractionError::WaveformExtractionError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

std::vector<float> extractWaveformPeaks(const std::filesystem::path& movieURL, int count,
                                        const std::function<bool()>& cancelled) {
    std::optional<media::MovieReader> reader;
    try {
        reader.emplace(movieURL);
    } catch (const std::exception& e) {
        waveformLog().error("AVAssetReader init failed: " + platform::Logger::redact({e.what()}));
        throw WaveformExtractionError(WaveformExtractionError::Kind::readerSetupFailed, e.what());
    }
    if (reader->audioTrackCount() == 0)
        throw WaveformExtractionError(WaveformExtractionError::Kind::noAudioTrack, "no audio track");
    std::vector<float> samples;
    try {
        samples = reader->mixedAudio(16000, cancelled);
    } catch (const std::exception& e) {
        waveformLog().error("reader failed mid-read: " + platform::Logger::redact({e.what()}));
        throw WaveformExtractionError(WaveformExtractionError::Kind::readFailed, e.what());
    }
    // Sound that stopped before the picture did (the sound server went away mid-recording) is
    // silence from then on: the peaks stay where they happened on the movie's timeline instead of
    // being stretched over all of it.
    const double length = reader->duration();
    if (length > 0 && std::isfinite(length) && length < 24 * 3600) {
        const auto wanted = static_cast<size_t>(std::llround(length * 16000));
        if (samples.size() < wanted) samples.resize(wanted, 0.0f);
    }
    auto peaks = recordingcore::WaveformPeaksFile::peaksFromSamples(samples, count);
    waveformLog().info("waveform extracted: samples=" + std::to_string(samples.size()) +
                       " peaks=" + std::to_string(peaks.size()));
    return peaks;
}

} // namespace quillora::recording
