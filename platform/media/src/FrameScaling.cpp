#include "quillora/media/FrameScaling.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace quillora::media {

ScaleScratch::ScaleScratch() = default;

ScaleScratch::~ScaleScratch() { av_frame_free(&frame_); }

AVFrame* ScaleScratch::frameFor(int width, int height, int format) {
    if (width <= 0 || height <= 0) return nullptr;
    if (frame_ && frame_->width == width && frame_->height == height && frame_->format == format) return frame_;
    av_frame_free(&frame_);
    frame_ = av_frame_alloc();
    if (!frame_) return nullptr;
    frame_->width = width;
    frame_->height = height;
    frame_->format = format;
    // Rows padded to 64 bytes (the widest block swscale stores) and FFmpeg's own padding after the
    // planes: the layout FFmpeg gives its own frames, which swscale may fill whole.
    if (av_frame_get_buffer(frame_, 64) < 0) av_frame_free(&frame_);
    return frame_;
}

bool scaleFrameInto(SwsContext* sws, const AVFrame* source, int width, int height, int format, ScaleScratch& scratch,
                    std::uint8_t* const planes[], const int strides[]) {
    AVFrame* out = scratch.frameFor(width, height, format);
    if (!sws || !out) return false;
    sws_scale(sws, source->data, source->linesize, 0, source->height, out->data, out->linesize);
    std::uint8_t* dst[4] = {};
    int dstStrides[4] = {};
    const int count = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(format));
    for (int i = 0; i < count && i < 4; ++i) {
        dst[i] = planes[i];
        dstStrides[i] = strides[i];
    }
    av_image_copy(dst, dstStrides, const_cast<const std::uint8_t**>(out->data), out->linesize,
                  static_cast<AVPixelFormat>(format), width, height);
    return true;
}

} // namespace quillora::media
