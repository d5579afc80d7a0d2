#pragma once
// A strip of small stills, one per second of video, in the recording folder's "thumbs" folder:
// "thumb_000.jpg" from the first frame, "thumb_001.jpg" from the first frame a second later, …
// Each fits inside 320 × 180 (aspect kept, small frames scaled up), JPEG quality 0.4.
#include "quillora/recordingcore/SerialQueue.h"
#include "quillora/recordingcore/VideoSample.h"

#include <QImage>
#include <QSize>

#include <filesystem>
#include <mutex>
#include <optional>

namespace quillora::recordingcore {

class ThumbnailTimelineCapture {
public:
    explicit ThumbnailTimelineCapture(const std::filesystem::path& recordingFolder);

    // Decides whether this frame becomes the next thumbnail; the writing happens on the queue.
    void ingest(const VideoSample& sample);
    // The index the frame would take, advancing the schedule; none when it is not due.
    std::optional<int> schedule(double presentationTime);
    void reset();
    // Waits for the files already queued.
    void drain() { queue_.drain(); }

    const std::filesystem::path& outputDirectory() const { return outputDirectory_; }
    static std::string fileName(int index);
    static QSize thumbnailSize(int width, int height);
    static void saveThumbnail(const QImage& frame, int index, const std::filesystem::path& outputDirectory);

private:
    std::filesystem::path outputDirectory_;
    std::mutex lock_;
    std::optional<double> startTime_;
    int nextSecond_ = 0;
    SerialQueue queue_; // last: joined first, while the fields above still exist
};

} // namespace quillora::recordingcore
