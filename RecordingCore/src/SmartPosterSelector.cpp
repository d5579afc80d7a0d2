/*
 * Picks the timestamp whose frame looks least like the first sampled frame, favouring frames with
 * more contrast. ingest lets through at most one frame per whole second, starting two seconds
 * after the first timestamp, and queues it on queue_, where a feature print and a sharpness value
 * are computed and stored in samples_. selectPoster drains that queue and scores what was stored.
 * lock_ guards the start time, the last sampled second and the samples, and is not held while
 * pixels are processed.
 */
#include "quillora/recordingcore/SmartPosterSelector.h"

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

namespace {
// Fits the frame inside the box at its own aspect ratio, enlarging small frames too. A 720x1280
// frame in a 128x72 box gets scale 0.05625, so its width of 40.5 is cut to 40.
QImage renderSmall(const QImage& frame, double maxWidth, double maxHeight) {
    if (frame.width() <= 0 || frame.height() <= 0) return {};
    const double scale = std::min(maxHeight / frame.height(), maxWidth / frame.width());
    const int w = std::max(1, static_cast<int>(frame.width() * scale));
    const int h = std::max(1, static_cast<int>(frame.height() * scale));
    return frame.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}

float luminance(QRgb p) {
    return 0.0722f * qBlue(p) + 0.7152f * qGreen(p) + 0.2126f * qRed(p);
}
} // namespace

// The print holds 576 brightness values followed by 64 colour bins. The brightness part is shifted
// to zero mean and scaled to unit length, so a uniform change of brightness or contrast hardly
// counts; the bins sum to 1.
std::optional<FeaturePrint> FeaturePrint::make(const QImage& frame) {
    if (frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
    const QImage small = frame.scaled(32, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    FeaturePrint print;
    std::vector<float> layout;
    layout.reserve(32 * 18);
    std::vector<float> histogram(64, 0.0f);
    for (int y = 0; y < small.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(small.constScanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            layout.push_back(luminance(row[x]) / 255.0f);
            // The top two bits of each channel pick the bin: red 200, green 100, blue 30 gives 3 *
            // 16 + 1 * 4 + 0 = 52.
            histogram[(qRed(row[x]) >> 6) * 16 + (qGreen(row[x]) >> 6) * 4 + (qBlue(row[x]) >> 6)] += 1.0f;
        }
    }
    float mean = 0;
    for (float v : layout) mean += v;
    mean /= static_cast<float>(layout.size());
    float norm = 0;
    for (float& v : layout) {
        v -= mean;
        norm += v * v;
    }
    norm = std::sqrt(norm);
    // A flat frame has a norm near zero; dividing by it would blow rounding noise up into a
    // pattern.
    if (norm > 1e-6f)
        for (float& v : layout) v /= norm;
    for (float& v : histogram) v /= static_cast<float>(layout.size());
    print.values = std::move(layout);
    print.values.insert(print.values.end(), histogram.begin(), histogram.end());
    return print;
}

std::optional<float> FeaturePrint::distance(const FeaturePrint& other) const {
    if (values.empty() || values.size() != other.values.size()) return std::nullopt;
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double d = values[i] - other.values[i];
        sum += d * d;
    }
    return static_cast<float>(std::sqrt(sum));
}

// Sharpness here is the standard deviation of luminance: 0 for a flat frame, about 127.5 for one
// half black and half white.
float SmartPosterSelector::measureSharpness(const QImage& frame) {
    const QImage small = renderSmall(frame, 128, 72);
    if (small.isNull()) return 0;
    const double n = static_cast<double>(small.width()) * small.height();
    double sum = 0, sumSquares = 0;
    for (int y = 0; y < small.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(small.constScanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            const double l = luminance(row[x]);
            sum += l;
            sumSquares += l * l;
        }
    }
    const double mean = sum / n;
    // Rounding can push the variance of a flat frame just below zero, which would make the square
    // root NaN.
    return static_cast<float>(std::sqrt(std::max(0.0, sumSquares / n - mean * mean)));
}

// With a first timestamp of 10.0, a frame at 12.3 returns 2, one at 12.9 returns nothing and one
// at 13.0 returns 3.
std::optional<int> SmartPosterSelector::schedule(double pts) {
    std::lock_guard lock(lock_);
    if (!startTime_) startTime_ = pts;
    const double s = pts - *startTime_;
    if (s < 2.0) return std::nullopt;
    const int second = static_cast<int>(std::trunc(s));
    if (lastSampledSecond_ >= second) return std::nullopt;
    lastSampledSecond_ = second;
    return second;
}

void SmartPosterSelector::ingest(const VideoSample& sample) {
    if (!sample.valid || !sample.bgra || sample.width <= 0 || sample.height <= 0) return;
    if (!schedule(sample.presentationTime)) return;
    queue_.async([this, sample] {
        const QImage frame(sample.bgra, sample.width, sample.height, static_cast<qsizetype>(sample.stride),
                           QImage::Format_RGB32);
        recordSample(frame, sample.presentationTime);
    });
}

void SmartPosterSelector::recordSample(const QImage& frame, double pts) {
    auto print = FeaturePrint::make(frame);
    if (!print) return;
    const float sharpness = measureSharpness(frame);
    std::lock_guard lock(lock_);
    samples_.push_back({pts, std::move(*print), sharpness});
}

std::optional<double> SmartPosterSelector::choose(
    const std::vector<Sample>& samples,
    const std::function<std::optional<float>(const FeaturePrint&, const FeaturePrint&)>& distance) {
    if (samples.empty()) return std::nullopt;
    if (samples.size() == 1) return samples.front().pts;
    float maxSharpness = 0;
    for (const auto& s : samples) maxSharpness = std::max(maxSharpness, s.sharpness);
    // The floor avoids dividing by zero when every sample is flat.
    const float divisor = std::max(maxSharpness, 0.0001f);
    const auto& reference = samples.front().featurePrint;
    std::optional<size_t> best;
    float bestScore = 0;
    for (size_t k = 1; k < samples.size(); ++k) {
        const auto d = distance(reference, samples[k].featurePrint);
        if (!d) continue;
        // Sharpness scales the distance by 0.5 to 1: distance 1.2 at zero sharpness scores 0.6 and
        // loses to distance 1.0 at full sharpness. On a tie the earlier sample stays.
        const float score = *d * (samples[k].sharpness / divisor * 0.5f + 0.5f);
        if (!best || score > bestScore) {
            best = k;
            bestScore = score;
        }
    }
    return best ? samples[*best].pts : samples.front().pts;
}

std::optional<double> SmartPosterSelector::selectPoster() {
    // Drain before locking: recordSample needs lock_ to finish, so waiting with it held would
    // deadlock.
    queue_.drain();
    std::lock_guard lock(lock_);
    return choose(samples_, [](const FeaturePrint& a, const FeaturePrint& b) { return a.distance(b); });
}

} // namespace quillora::recordingcore
