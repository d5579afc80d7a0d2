#pragma once
// Image detail loading. A large capture opens with a reduced preview as the canvas's
// background; when the user zooms in or the window's backing scale changes, the canvas asks for a
// sharper version sized to what the screen can show (rounded up to 512 pixels, at most 32
// megapixels), after a pause of 80 ms in which a newer request replaces the older one. The decode
// runs on a background thread; its result is applied on the main thread only while the canvas
// still shows the same image. A load that finds no image publishes the toolbar's warning.
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/Scheduler.h"
#include "quillora/editor/ImageWriting.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quillora::canvas {

using DetailImage = std::shared_ptr<const platform::RgbaImage>;

inline constexpr const char* imageDetailUnavailableMessage =
    "Full image detail is unavailable. Restore the original file and reopen it.";

// Runs a decode off the main thread and hands its result to `done` on the main thread (a task of
// user-initiated priority bound to no thread; the caller never waits for it).
class BackgroundRunner {
public:
    virtual ~BackgroundRunner() = default;
    virtual void run(std::function<DetailImage()> work, std::function<void(DetailImage)> done) = 0;
};

// `detailPixelSize`: the long side, in pixels, worth loading for an image of W x H pixels shown at
// w x h points on a screen of backing scale s: the shown long side in device pixels rounded up to
// a multiple of 512, at most the long side that keeps the image within 32 megapixels and never
// more than the source; 1 for sizes that are not finite and positive.
int detailPixelSize(double sourceWidth, double sourceHeight, double shownWidth, double shownHeight, double scale);

// `loadImageDetail`: image 0 of the encoded data when given and readable, else of the file, as a
// thumbnail whose long side is at most `maxPixelSize` (through the platform image layer: decoded
// at that size from the full image, orientation applied); none when neither opens or it does not
// decode.
DetailImage loadImageDetail(const std::optional<editor::Bytes>& data, const std::optional<std::filesystem::path>& url,
                            int maxPixelSize);

// The canvas's detail state and its one running load (`detailTask`).
class ImageDetailLoader {
public:
    using Decoder = std::function<DetailImage(const std::optional<editor::Bytes>&,
                                              const std::optional<std::filesystem::path>&, int)>;
    static constexpr double pause = 0.08; // seconds before a load starts

    // `startTextDetection` applies a loaded image: the canvas replaces its background with it and
    // reads it for text again.
    ImageDetailLoader(CanvasController& canvas, std::shared_ptr<Scheduler> scheduler,
                      std::shared_ptr<BackgroundRunner> runner, std::function<void(DetailImage)> startTextDetection,
                      Decoder decoder = loadImageDetail);
    // Cancels the running load: its result, when it comes, changes nothing.
    ~ImageDetailLoader();
    ImageDetailLoader(const ImageDetailLoader&) = delete;
    ImageDetailLoader& operator=(const ImageDetailLoader&) = delete;

    // What the owner tells the canvas about its image.
    std::optional<std::filesystem::path> sourceImageURL; // also tells which image a load belongs to
    std::optional<editor::Bytes> originalImageData;      // preferred over the file
    editor::Size sourcePixelSize{};                      // zero until the owner sets it

    // The long side of the last request; 0 after a failed load.
    int requestedDetail() const { return requestedDetail_; }
    // Whether a load is pausing or decoding.
    bool hasDetailTask() const { return task_.has_value(); }
    // Whether a load is still in the pause before its decode starts.
    bool isPausing() const { return task_ && task_->pauseTimer; }

    // `requestImageDetail`: after every zoom, backing change, touch zoom and end of a live
    // magnification. `magnification` is the scroll view's (1 without one); `backingScale` the
    // window's, none without a window.
    void requestImageDetail(double magnification, std::optional<double> backingScale);
    void cancel();

    // `sourcePixelsPerPoint`: image pixels per canvas point, from the source size, the held data's
    // header or the background image; else a saved document's pixel scale, the backing scale, 2.
    double sourcePixelsPerPoint(std::optional<double> documentPixelScale, std::optional<double> backingScale) const;

private:
    struct Task {
        std::uint64_t generation = 0;
        std::optional<Scheduler::TimerID> pauseTimer; // while pausing
    };
    void startLoad(std::uint64_t generation, std::optional<editor::Bytes> data,
                   std::optional<std::filesystem::path> url, int size);
    void finish(std::uint64_t generation, const std::optional<std::filesystem::path>& url, DetailImage image);

    CanvasController& canvas_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<BackgroundRunner> runner_;
    std::function<void(DetailImage)> startTextDetection_;
    Decoder decoder_;
    int requestedDetail_ = 0;
    std::optional<Task> task_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quillora::canvas
