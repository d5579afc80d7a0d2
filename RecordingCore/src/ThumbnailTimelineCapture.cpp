/*
 * Saves small JPEG thumbnails of a recording, about one for each elapsed second, into its thumbs
 * folder. ingest takes an index from schedule under lock_ and queues the scaling, encoding and
 * writing on queue_. A thumbnail that cannot be saved is skipped and leaves a gap in the
 * numbering.
 */
#include "quillora/recordingcore/ThumbnailTimelineCapture.h"

#include "quillora/platform/AtomicFile.h"

#include <QBuffer>
#include <QByteArray>

#include <cmath>

namespace quillora::recordingcore {

ThumbnailTimelineCapture::ThumbnailTimelineCapture(const std::filesystem::path& recordingFolder)
    : outputDirectory_(recordingFolder / "thumbs") {}

// Three digits are a minimum: 7 gives thumb_007.jpg and 1000 gives thumb_1000.jpg.
std::string ThumbnailTimelineCapture::fileName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "thumb_%03d.jpg", index);
    return name;
}

// Fits the frame into 320x180, enlarging small ones: 1080x1920 gets scale 0.09375 and becomes
// 101x180.
QSize ThumbnailTimelineCapture::thumbnailSize(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    const double scale = std::min(180.0 / height, 320.0 / width);
    return {std::max(1, static_cast<int>(std::lround(width * scale))), std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// The index counts thumbnails, not seconds. After a gap the next frames catch up one by one:
// frames at 0, 3.5 and 3.6 get 0, 1 and 2.
std::optional<int> ThumbnailTimelineCapture::schedule(double presentationTime) {
    std::lock_guard lock(lock_);
    if (!startTime_) startTime_ = presentationTime;
    const double elapsed = presentationTime - *startTime_;
    if (elapsed >= static_cast<double>(nextSecond_)) return nextSecond_++;
    return std::nullopt;
}

void ThumbnailTimelineCapture::ingest(const VideoSample& sample) {
    if (!sample.valid || !sample.bgra || sample.width <= 0 || sample.height <= 0) return;
    const auto index = schedule(sample.presentationTime);
    if (!index) return;
    const std::filesystem::path folder = outputDirectory_;
    // The folder is copied and this is not captured, so queued work does not touch the object.
    queue_.async([sample, index = *index, folder] {
        const QImage frame(sample.bgra, sample.width, sample.height, static_cast<qsizetype>(sample.stride),
                           QImage::Format_RGB32);
        saveThumbnail(frame, index, folder);
    });
}

void ThumbnailTimelineCapture::saveThumbnail(const QImage& frame, int index, const std::filesystem::path& folder) {
    try {
        platform::createPrivateDirectory(folder, 0700);
    } catch (const std::exception&) {
        return; // this index is used up; the next second tries again
    }
    if (frame.width() <= 0 || frame.height() <= 0) return;
    const QSize size = thumbnailSize(frame.width(), frame.height());
    const QImage small = frame.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Encoded in memory first, so a failed encoding never touches the disk.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!small.save(&buffer, "JPEG", 40)) return;
    try {
        platform::writeFileAtomically(folder / fileName(index), std::string_view(bytes.constData(), bytes.size()),
                                      {0644, false});
    } catch (const std::exception&) {
    }
}

// Numbering and file names start over at 0, while thumbnails already queued keep their old index.
void ThumbnailTimelineCapture::reset() {
    std::lock_guard lock(lock_);
    startTime_.reset();
    nextSecond_ = 0;
}

} // namespace quillora::recordingcore
