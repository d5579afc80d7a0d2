#include "LinkTestSupport.h"

#include <libheif/heif.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "quillora/platform/ImageCodec.h"
#include "quillora/platform/PngCodec.h"

namespace quillora::ipad::link::testing {

platform::RgbaImage patternImage(int width, int height) {
    platform::RgbaImage image(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
            row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
            row[x * 4 + 2] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 200 : 40);
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

std::string pngOf(const platform::RgbaImage& image) {
    const auto bytes = platform::encodePng(image);
    return std::string(bytes.begin(), bytes.end());
}

std::string jpegOf(const platform::RgbaImage& image, int quality) {
    const auto bytes = platform::encodeJpeg(image, quality);
    if (!bytes) throw std::runtime_error("JPEG encoding failed");
    return std::string(bytes->begin(), bytes->end());
}

namespace {
void putBE32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
} // namespace

std::string paddedPng(const platform::RgbaImage& image, std::size_t size) {
    std::string png = pngOf(image);
    const std::size_t iend = png.size() - 12;
    const std::size_t overhead = 12;  // length, type, crc
    if (size < png.size() + overhead) throw std::runtime_error("the image alone is larger than the size asked");
    const std::size_t length = size - png.size() - overhead;
    std::string chunk;
    putBE32(chunk, static_cast<std::uint32_t>(length));
    std::string body = "quPd" + std::string(length, 'p');
    chunk += body;
    putBE32(chunk, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    png.insert(iend, chunk);
    return png;
}

std::string jpegWithExif(const platform::RgbaImage& image, int orientation, const std::string& marker) {
    const std::string jpeg = jpegOf(image);
    // Little-endian TIFF: IFD0 with Orientation (0x0112) and ImageDescription (0x010E).
    std::string tiff = "II*";
    tiff.push_back('\0');
    auto le16 = [&](std::uint16_t v) { tiff.push_back(static_cast<char>(v & 0xFF)); tiff.push_back(static_cast<char>(v >> 8)); };
    auto le32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    le32(8);
    le16(2);
    le16(0x0112); le16(3); le32(1); le16(static_cast<std::uint16_t>(orientation)); le16(0);
    const std::uint32_t textOffset = 8 + 2 + 2 * 12 + 4;
    le16(0x010E); le16(2); le32(static_cast<std::uint32_t>(marker.size() + 1)); le32(textOffset);
    le32(0);
    tiff += marker;
    tiff.push_back('\0');
    std::string app1 = "Exif";
    app1.push_back('\0');
    app1.push_back('\0');
    app1 += tiff;
    std::string segment = "\xFF\xE1";
    const std::size_t length = app1.size() + 2;
    segment.push_back(static_cast<char>(length >> 8));
    segment.push_back(static_cast<char>(length & 0xFF));
    segment += app1;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::optional<std::string> heicOf(const platform::RgbaImage& image) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return std::nullopt;
    }
    heif_image* picture = nullptr;
    heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &picture);
    heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height; ++y) std::memcpy(plane + static_cast<size_t>(stride) * y, image.row(y), image.stride());
    heif_encoder_set_lossy_quality(encoder, 90);
    const bool encoded = heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code == heif_error_Ok;
    heif_encoder_release(encoder);
    heif_image_release(picture);
    std::optional<std::string> out;
    if (encoded) {
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
            static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
        };
        std::string bytes;
        if (heif_context_write(context, &writer, &bytes).code == heif_error_Ok) out = bytes;
    }
    heif_context_free(context);
    return out;
}

} // namespace quillora::ipad::link::testing
