#pragma once
// One way for every caller to run swscale into memory of its own.
//
// swscale's vector code stores whole blocks of pixels: for a width that is not a multiple of its
// block, it writes up to a block past the end of each row. Inside a picture that lands on the next
// row before that row is written, but after the last row it lands past the end of a buffer sized
// to the picture exactly (a heap overrun that glibc reports as "double free or corruption").
// `scaleFrameInto` lets swscale write into rows with room for those blocks and copies out only
// the picture.

#include <cstdint>

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace quillora::media {

// Rows that swscale may write whole: as wide as the picture rounded up to 64 bytes, plus room
// after the last row. Kept by the caller between frames of one size so nothing is allocated again.
class ScaleScratch {
public:
    ScaleScratch();
    ~ScaleScratch();
    ScaleScratch(const ScaleScratch&) = delete;
    ScaleScratch& operator=(const ScaleScratch&) = delete;

    // Scratch planes for a picture of that size and pixel format (an AVPixelFormat), or null.
    AVFrame* frameFor(int width, int height, int format);

private:
    AVFrame* frame_ = nullptr;
};

// Runs `sws` (set up by the caller for the source's size and format and the wanted size and
// `format`) over the whole `source`, and copies the `width` x `height` result into `planes` whose
// rows are `strides` bytes apart (as many planes as the format has). False when no scratch could be
// allocated; the destination is then left as it was.
bool scaleFrameInto(SwsContext* sws, const AVFrame* source, int width, int height, int format, ScaleScratch& scratch,
                    std::uint8_t* const planes[], const int strides[]);

} // namespace quillora::media
