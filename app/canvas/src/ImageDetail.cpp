#include "quillora/canvas/ImageDetail.h"

#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/RgbaImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::canvas {

using namespace editor;

int detailPixelSize(double W, double H, double w, double h, double s) {
    for (double v : {W, H, w, h})
        if (!std::isfinite(v) || !(v > 0)) return 1;
    const double scale = std::isfinite(s) ? std::max(s, 1.0) : 1.0;
    const double needed = std::ceil(std::max(w * scale, h * scale) / 512) * 512;
    const double longest = std::max(W, H);
    const double cap = std::min(std::floor(longest * std::min(std::sqrt(32'000'000.0 / (W * H)), 1.0)), longest);
    const double result = std::min(needed, cap);
    if (result < 2) return 1;
    return result >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(result);
}

DetailImage loadImageDetail(const std::optional<Bytes>& data, const std::optional<std::filesystem::path>& url,
                            int maxPixelSize) {
    std::optional<platform::RgbaImage> image;
    if (data && platform::readImageInfo(data->data(), data->size())) {
        image = platform::decodeImageThumbnail(data->data(), data->size(), maxPixelSize);
    } else if (url) {
        image = platform::decodeImageThumbnailFile(*url, maxPixelSize);
    }
    if (!image) return nullptr;
    return std::make_shared<const platform::RgbaImage>(std::move(*image));
}

ImageDetailLoader::ImageDetailLoader(CanvasController& canvas, std::shared_ptr<Scheduler> scheduler,
                                     std::shared_ptr<BackgroundRunner> runner,
                                     std::function<void(DetailImage)> startTextDetection, Decoder decoder)
    : canvas_(canvas), scheduler_(std::move(scheduler)), runner_(std::move(runner)),
      startTextDetection_(std::move(startTextDetection)), decoder_(std::move(decoder)) {}

ImageDetailLoader::~ImageDetailLoader() {
    *alive_ = false;
    cancel();
}

void ImageDetailLoader::cancel() {
    if (!task_) return;
    if (task_->pauseTimer) scheduler_->cancel(*task_->pauseTimer);
    task_.reset(); // a decode already running finishes into nothing
    ++generation_;
}

void ImageDetailLoader::requestImageDetail(double magnification, std::optional<double> backingScale) {
    if (!sourceImageURL && !originalImageData) return;
    if (!(sourcePixelSize.width > 0)) return;
    const Rect imageRect = canvas_.imageRect();
    if (!(imageRect.width() > 0)) return;
    const double m = magnification;
    const double s = backingScale.value_or(1);
    const int D = detailPixelSize(sourcePixelSize.width, sourcePixelSize.height, m * imageRect.width(),
                                  m * imageRect.height(), s);
    const double longestSource = std::max(sourcePixelSize.width, sourcePixelSize.height);
    const double shownLong = m * std::max(imageRect.width(), imageRect.height()) * (backingScale ? s : 1);
    const bool limited = std::min(shownLong, longestSource) > D;
    // The canvas writes the state's flags only when they change, so the toolbar is not woken for nothing.
    AnnotationState& state = canvas_.state();
    if (state.previewDetailLimited() != limited) state.set(state.previewDetailLimited, limited);
    if (requestedDetail_ >= D) return; // this size or a larger one was asked for already
    if (const auto& background = canvas_.backgroundImage(); background && std::max(background->width, background->height) >= D)
        return;
    requestedDetail_ = D;
    cancel();
    if (state.imageDetailError()) state.set(state.imageDetailError, std::optional<std::string>{});
    const std::uint64_t generation = ++generation_;
    task_ = Task{generation, std::nullopt};
    std::weak_ptr<bool> alive = alive_;
    // The pause lets the stream of changes of a pinch or a wheel zoom settle into one load.
    task_->pauseTimer = scheduler_->schedule(
        pause, [this, alive, generation, data = originalImageData, url = sourceImageURL, D]() mutable {
            if (alive.expired() || !task_ || task_->generation != generation) return;
            task_->pauseTimer.reset();
            startLoad(generation, std::move(data), std::move(url), D);
        });
}

void ImageDetailLoader::startLoad(std::uint64_t generation, std::optional<Bytes> data,
                                  std::optional<std::filesystem::path> url, int size) {
    std::weak_ptr<bool> alive = alive_;
    // The decode gets everything by value and touches nothing of the canvas.
    runner_->run([decoder = decoder_, data = std::move(data), url, size] { return decoder(data, url, size); },
                 [this, alive, generation, url](DetailImage image) {
                     if (alive.expired()) return; // the canvas is gone
                     finish(generation, url, std::move(image));
                 });
}

void ImageDetailLoader::finish(std::uint64_t generation, const std::optional<std::filesystem::path>& url,
                               DetailImage image) {
    if (!task_ || task_->generation != generation) return; // cancelled meanwhile
    task_.reset();
    if (sourceImageURL != url) return; // another image is shown now (two absent URLs are the same)
    if (image) {
        startTextDetection_(std::move(image));
        return;
    }
    requestedDetail_ = 0; // the next zoom tries again
    AnnotationState& state = canvas_.state();
    state.set(state.imageDetailError, std::optional<std::string>(imageDetailUnavailableMessage));
}

double ImageDetailLoader::sourcePixelsPerPoint(std::optional<double> documentPixelScale,
                                               std::optional<double> backingScale) const {
    const Rect imageRect = canvas_.imageRect();
    if (imageRect.width() > 0) {
        if (sourcePixelSize.width > 0) return sourcePixelSize.width / imageRect.width();
        if (originalImageData)
            if (auto info = platform::readImageInfo(originalImageData->data(), originalImageData->size()))
                return info->width / imageRect.width();
        if (const auto& background = canvas_.backgroundImage()) return background->width / imageRect.width();
    }
    if (documentPixelScale) return *documentPixelScale;
    return backingScale.value_or(2);
}

} // namespace quillora::canvas
