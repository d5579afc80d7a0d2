#pragma once
// Takes still pictures of the screen and turns them into files of the capture library and
// clipboard contents. One instance lives for the whole process.
#include "quillora/capture/CaptureError.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::capture {

class ScreenCaptureManager {
public:
    struct SavedCapture {
        std::filesystem::path url;
        QImage image;
        // Puts this capture on the clipboard; true when the clipboard took it.
        std::function<bool()> write;
    };

    // The capture library folder (~/.quillora/images unless given), created owner-only.
    explicit ScreenCaptureManager(std::optional<std::filesystem::path> imagesDir = std::nullopt);

    std::filesystem::path imagesDir;

    // Counted usage events ("captures", "annotationSaves"); set by the app to its usage reporter.
    std::function<void(const std::string& event)> recordUsage;
    // Writes an image together with its editable document (set by the app when the document
    // store exists). Arguments: the image and the target file.
    using DocumentWriter = std::function<void(const QImage&, const std::filesystem::path&)>;
    // The clock behind file names (tests pin it to make names collide).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    // The whole display under the pointer (the first display when the pointer is on none).
    // Throws CaptureError or ServiceTimeLimit::Expired.
    static QImage captureFullScreen(bool showCursor);
    // One window by its X11 id with its frame (title bar included), optionally cut to `crop`
    // (global coordinates).
    QImage captureWindowImage(std::uint32_t windowNumber, std::optional<QRect> crop = std::nullopt) const;

    // Capture, save into the library, copy to the clipboard; returns the file and a thumbnail.
    // Runs off the GUI thread; the clipboard step hops to it. A refused clipboard write throws
    // CaptureError::clipboardFailed after the file was saved. `whenScreenReady` runs after the
    // display is found and before its pixels are read (see grabDisplayUnderPointer).
    std::pair<std::filesystem::path, QImage> captureAndSaveFullScreen(const std::function<void()>& whenScreenReady = {});

    // Encodes and writes one capture under a fresh name; with a writer, the writer stores it
    // together with its editable document. Returns the file. Throws the write's error.
    std::filesystem::path saveToImages(const QImage& image, const DocumentWriter& documentWriter = {},
                                       bool documentHasAnnotations = false);
    // The writing half of saveToImages: names and writes the capture and counts nothing, so it
    // may run on a save thread; the counting half is countSavedCapture, on the GUI thread.
    std::filesystem::path writeToImages(const QImage& image, const DocumentWriter& documentWriter = {});
    void countSavedCapture(bool withDocument, bool documentHasAnnotations);
    // Writes PNG bytes that are already encoded (the finished scrolling capture).
    std::filesystem::path savePNGData(const std::vector<std::uint8_t>& png);
    SavedCapture saveWindowImage(const QImage& image);

    static std::vector<QRect> activeDisplayBounds();
    static bool isVolumeLowOnSpace(const std::filesystem::path& file);
    // Makes the capture library folder again (owner-only) when it was removed while the app ran;
    // a folder that exists is left exactly as it is. A failure is left to the write that follows.
    void recreateImagesDirIfMissing() const;
    // Throws the file system's error (platform::FileWriteError with its errno) when no file can be
    // created in the capture library folder; returns when one can.
    void checkImagesDirWritable() const;
    // Below 50,000,000 bytes free counts as nearly full.
    static bool isLowAvailableCapacity(unsigned long long availableBytes) { return availableBytes < 50'000'000ULL; }

private:
    std::filesystem::path reserveAndWrite(const std::vector<std::uint8_t>& bytes);
};

// Replaces the clipboard with the image; true when the clipboard took it. GUI thread only.
bool copyImageToPasteboard(const QImage& image, std::optional<double> scale = std::nullopt);

// The display scale under a point (1 on X11 unless Qt says otherwise).
double backingScaleAtPoint(QPoint point);

// Whether screen capture is possible at all: on X11 there is no permission, only a display.
bool screenCaptureAccess();

} // namespace quillora::capture
