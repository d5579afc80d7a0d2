#include "quillora/platform/ImageCodec.h"

#include "quillora/platform/ImageThumbnail.h"

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillora::platform {

namespace {

bool isHeic(const std::uint8_t* data, size_t size) {
    if (size < 12) return false;
    return heif_check_filetype(data, static_cast<int>(std::min<size_t>(size, 64))) == heif_filetype_yes_supported;
}

struct HeifContext {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    ~HeifContext() {
        if (handle) heif_image_handle_release(handle);
        if (context) heif_context_free(context);
    }
    bool open(const std::uint8_t* data, size_t size) {
        if (!context) return false;
        if (heif_context_read_from_memory_without_copy(context, data, size, nullptr).code != heif_error_Ok) return false;
        return heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok;
    }
};

std::optional<RgbaImage> decodeHeic(const std::uint8_t* data, size_t size, size_t maxPixels) {
    HeifContext heif;
    if (!heif.open(data, size)) return std::nullopt;
    const int w = heif_image_handle_get_width(heif.handle);
    const int h = heif_image_handle_get_height(heif.handle);
    if (w <= 0 || h <= 0 || static_cast<size_t>(w) * static_cast<size_t>(h) > maxPixels) return std::nullopt;
    heif_image* image = nullptr;
    // The decoder applies the file's rotation and mirroring by default, so the pixels come upright.
    if (heif_decode_image(heif.handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, void (*)(const heif_image*)> owned(image, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int iw = heif_image_get_width(image, heif_channel_interleaved);
    const int ih = heif_image_get_height(image, heif_channel_interleaved);
    if (!plane || iw <= 0 || ih <= 0) return std::nullopt;
    RgbaImage out(iw, ih);
    for (int y = 0; y < ih; ++y) std::memcpy(out.row(y), plane + static_cast<size_t>(stride) * y, out.stride());
    return out;
}

} // namespace

std::optional<EncodedImageKind> encodedImageKind(const std::uint8_t* data, size_t size) {
    static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 8 && std::memcmp(data, png, 8) == 0) return EncodedImageKind::png;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return EncodedImageKind::jpeg;
    if (isHeic(data, size)) return EncodedImageKind::heic;
    return std::nullopt;
}

std::optional<PixelSize> encodedImagePixelSize(const std::uint8_t* data, size_t size) {
    const auto kind = encodedImageKind(data, size);
    if (!kind) return std::nullopt;
    if (*kind == EncodedImageKind::heic) {
        HeifContext heif;
        if (!heif.open(data, size)) return std::nullopt;
        return PixelSize{heif_image_handle_get_width(heif.handle), heif_image_handle_get_height(heif.handle)};
    }
    const auto info = readImageInfo(data, size);
    if (!info) return std::nullopt;
    return PixelSize{info->uprightWidth(), info->uprightHeight()};
}

std::optional<RgbaImage> decodeImage(const std::uint8_t* data, size_t size, size_t maxPixels) {
    const auto kind = encodedImageKind(data, size);
    if (!kind) return std::nullopt;
    if (*kind == EncodedImageKind::heic) return decodeHeic(data, size, maxPixels);
    const auto info = readImageInfo(data, size);
    if (!info || info->width <= 0 || info->height <= 0) return std::nullopt;
    if (static_cast<size_t>(info->width) * static_cast<size_t>(info->height) > maxPixels) return std::nullopt;
    return decodeImageThumbnail(data, size, std::max(info->width, info->height));
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const RgbaImage& image, int quality) {
    if (image.empty()) return std::nullopt;
    tjhandle handle = tjInitCompress();
    if (!handle) return std::nullopt;
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    const int result = tjCompress2(handle, image.pixels.data(), image.width, static_cast<int>(image.stride()), image.height,
                                   TJPF_RGBA, &buffer, &length, TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
    std::optional<std::vector<std::uint8_t>> out;
    if (result == 0 && buffer) out = std::vector<std::uint8_t>(buffer, buffer + length);
    if (buffer) tjFree(buffer);
    tjDestroy(handle);
    return out;
}

} // namespace quillora::platform
