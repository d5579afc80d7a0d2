#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include "PngLayout.h"

#include <cstring>
#include <memory>
#include <spng.h>

namespace quillora::platform {

std::optional<PngInfo> readPngInfo(const std::uint8_t* data, size_t size) {
    if (size < 24 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto be = [&](size_t at) {
        return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) | (std::uint32_t(data[at + 2]) << 8) |
               std::uint32_t(data[at + 3]);
    };
    std::uint32_t w = be(16), h = be(20);
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return PngInfo{static_cast<int>(w), static_cast<int>(h)};
}

RgbaImage decodePng(const std::uint8_t* data, size_t size, size_t maxPixels) {
    auto layout = detail::scanPng(data, size);
    if (!layout) throw PngError("not a PNG image");
    if (!layout->complete) throw PngError("the PNG image is truncated");
    if (!detail::pngWithinLimits(*layout, maxPixels)) throw PngError("PNG image is larger than allowed");
    const auto essential = detail::essentialPngChunks(data, size);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) throw PngError("out of memory");
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    spng_set_image_limits(ctx.get(), layout->width, layout->height);
    spng_set_chunk_limits(ctx.get(), essential.size(), detail::chunkCacheLimit);
    if (int rc = spng_set_png_buffer(ctx.get(), essential.data(), essential.size()); rc) throw PngError(spng_strerror(rc));
    size_t outSize = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &outSize); rc) throw PngError(spng_strerror(rc));
    RgbaImage image(int(layout->width), int(layout->height));
    if (outSize != image.pixels.size()) throw PngError("unexpected PNG size");
    if (int rc = spng_decode_image(ctx.get(), image.pixels.data(), outSize, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc)
        throw PngError(spng_strerror(rc));
    return image;
}

RgbaImage decodePngFile(const std::filesystem::path& path, size_t maxPixels) {
    std::string bytes;
    try {
        bytes = readFile(path);
    } catch (const FileWriteError& e) {
        throw PngError(e.what());
    }
    return decodePng(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), maxPixels);
}

} // namespace quillora::platform
