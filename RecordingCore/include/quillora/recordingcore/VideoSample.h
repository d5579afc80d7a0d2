#pragma once
// One captured video frame as the recording's side consumers (thumbnails, poster choice) see it.
#include <cstdint>
#include <memory>

namespace quillora::recordingcore {

struct VideoSample {
    bool valid = true;
    std::shared_ptr<const void> owner; // keeps the pixels alive while a worker still needs them
    const std::uint8_t* bgra = nullptr; // B, G, R, X per pixel
    int width = 0;
    int height = 0;
    size_t stride = 0;
    double presentationTime = 0;       // seconds, on the recorder's clock
};

} // namespace quillora::recordingcore
