#include "quillora/platform/ImageThumbnail.h"

#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/ImageLimits.h"
#include "quillora/platform/PngCodec.h"

#include "PngLayout.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace quillora::platform {

namespace {

// --- EXIF orientation ------------------------------------------------------------------------

// The orientation tag (0x0112) of IFD0 in a TIFF block; 1 when absent or unreadable.
int tiffOrientation(const std::uint8_t* data, size_t size) {
    if (size < 8) return 1;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 1;
    auto u16 = [&](size_t at) -> unsigned {
        return little ? unsigned(data[at]) | unsigned(data[at + 1]) << 8 : unsigned(data[at]) << 8 | unsigned(data[at + 1]);
    };
    auto u32 = [&](size_t at) -> std::uint32_t {
        return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                      : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
    };
    if (u16(2) != 42) return 1;
    const size_t ifd = u32(4);
    if (ifd + 2 > size) return 1;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (entry + 12 > size) break;
        if (u16(entry) != 0x0112 || u16(entry + 2) != 3) continue;
        const unsigned value = u16(entry + 8);
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

// The orientation in a PNG's eXIf chunk, wherever it stands; 1 without one.
int pngOrientation(const std::uint8_t* data, size_t size) {
    size_t at = 8;
    while (at + 12 <= size) {
        const size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
        if (length > size - at - 12) break;
        if (std::memcmp(data + at + 4, "eXIf", 4) == 0) return tiffOrientation(data + at + 8, length);
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    return 1;
}

int jpegOrientation(const std::uint8_t* data, size_t size) {
    size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xD9 || marker == 0xDA) break; // end of image, start of scan
        const size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        if (marker == 0xE1 && length >= 8 && std::memcmp(data + at + 4, "Exif\0\0", 6) == 0)
            return tiffOrientation(data + at + 10, length - 8);
        at += 2 + length;
    }
    return 1;
}

// How a JPEG's frame is coded, from its markers up to the first scan. `buffered` when the decoder
// keeps every coefficient of the image until the end: progressive frames, and sequential ones
// whose first scan does not carry every component. None without a frame and a scan.
struct JpegFrame {
    bool buffered = false;
};

std::optional<JpegFrame> jpegFrame(const std::uint8_t* data, size_t size) {
    size_t at = 2;
    int components = 0;
    std::optional<JpegFrame> frame;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9) return std::nullopt; // end of image before any scan
        const size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
        if (length < 2 || at + 2 + length > size) return std::nullopt;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (length < 8) return std::nullopt;
            components = data[at + 9];
            frame = JpegFrame{};
            // SOF2, SOF6, SOF10 and SOF14 are progressive.
            frame->buffered = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        }
        if (marker == 0xDA) {
            if (!frame || length < 3) return std::nullopt;
            if (data[at + 4] < components) frame->buffered = true;
            return frame;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

RgbaImage upright(RgbaImage image, int orientation) {
    if (orientation <= 1 || orientation > 8) return image;
    const int w = image.width, h = image.height;
    const bool turns = orientation >= 5;
    RgbaImage out(turns ? h : w, turns ? w : h);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
            default: break;
            }
            std::memcpy(out.row(y) + size_t(x) * 4, image.row(sy) + size_t(sx) * 4, 4);
        }
    return out;
}

// --- reduction ---------------------------------------------------------------------------------

// The size of a thumbnail whose longer side is at most `maxPixelSize`, never larger than the image.
std::pair<int, int> thumbnailSize(int width, int height, int maxPixelSize) {
    const int longer = std::max(width, height);
    if (longer <= maxPixelSize) return {width, height};
    const double scale = double(maxPixelSize) / longer;
    return {std::clamp(int(std::lround(width * scale)), 1, maxPixelSize),
            std::clamp(int(std::lround(height * scale)), 1, maxPixelSize)};
}

// Averages rows of straight RGBA, arriving in order, into a smaller image: every source pixel
// counts once, in the output pixel its position falls in; colours weighted by their alpha.
class RowReducer {
public:
    RowReducer(int sourceWidth, int sourceHeight, int width, int height)
        : sourceHeight_(sourceHeight), out_(width, height), column_(size_t(sourceWidth)), columnCount_(size_t(width)),
          sums_(size_t(width) * 4) {
        for (int x = 0; x < sourceWidth; ++x) {
            column_[size_t(x)] = int(std::int64_t(x) * width / sourceWidth);
            ++columnCount_[size_t(column_[size_t(x)])];
        }
    }

    void addRow(int y, const std::uint8_t* rgba) {
        startRow(y);
        for (size_t x = 0; x < column_.size(); ++x) {
            const std::uint8_t* p = rgba + x * 4;
            std::uint64_t* s = sums_.data() + size_t(column_[x]) * 4;
            const std::uint64_t a = p[3];
            s[0] += p[0] * a, s[1] += p[1] * a, s[2] += p[2] * a, s[3] += a;
        }
    }

    // Rows of an image without transparency, as 8-bit RGB: the same sums as addRow's for the pixels
    // at full alpha, so the same result, while the decoder writes three bytes a pixel instead of
    // expanding every row to RGBA (about half its cost on screen captures).
    void addOpaqueRow(int y, const std::uint8_t* rgb) {
        startRow(y);
        for (size_t x = 0; x < column_.size(); ++x, rgb += 3) {
            std::uint64_t* s = sums_.data() + size_t(column_[x]) * 4;
            s[0] += rgb[0] * 255u, s[1] += rgb[1] * 255u, s[2] += rgb[2] * 255u, s[3] += 255;
        }
    }

    RgbaImage finish() {
        if (rows_ > 0) emit();
        return std::move(out_);
    }

private:
    void startRow(int y) {
        const int bin = int(std::int64_t(y) * out_.height / sourceHeight_);
        if (bin != bin_ && rows_ > 0) emit();
        bin_ = bin;
        ++rows_;
    }

    void emit() {
        std::uint8_t* row = out_.row(std::min(bin_, out_.height - 1));
        for (size_t x = 0; x < columnCount_.size(); ++x) {
            std::uint64_t* s = sums_.data() + x * 4;
            const std::uint64_t count = std::uint64_t(rows_) * columnCount_[x];
            std::uint8_t* p = row + x * 4;
            if (s[3] == 0 || count == 0) {
                std::memset(p, 0, 4);
            } else {
                for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::min<std::uint64_t>(255, (s[c] + s[3] / 2) / s[3]));
                p[3] = std::uint8_t(std::min<std::uint64_t>(255, (s[3] + count / 2) / count));
            }
            std::fill(s, s + 4, 0);
        }
        rows_ = 0;
    }

    int sourceHeight_;
    RgbaImage out_;
    std::vector<int> column_;
    std::vector<std::uint32_t> columnCount_;
    std::vector<std::uint64_t> sums_;
    int bin_ = 0;
    int rows_ = 0;
};

// --- PNG -----------------------------------------------------------------------------------------

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

std::optional<RgbaImage> pngThumbnail(const std::uint8_t* data, size_t size, const ImageInfo& info, int maxPixelSize) {
    const auto essential = detail::essentialPngChunks(data, size);
    SpngContext ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return std::nullopt;
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    spng_set_image_limits(ctx.get(), std::uint32_t(info.width), std::uint32_t(info.height));
    spng_set_chunk_limits(ctx.get(), essential.size(), detail::chunkCacheLimit);
    if (spng_set_png_buffer(ctx.get(), essential.data(), essential.size())) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr)) return std::nullopt;
    // Colour types without an alpha channel and no transparent colour are decoded as RGB rows.
    spng_trns trns{};
    const bool opaque = ihdr.interlace_method == SPNG_INTERLACE_NONE &&
                        ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA &&
                        ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && spng_get_trns(ctx.get(), &trns) != 0;
    const int format = opaque ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
    size_t imageBytes = 0;
    if (spng_decoded_image_size(ctx.get(), format, &imageBytes)) return std::nullopt;
    const size_t rowBytes = size_t(info.width) * (opaque ? 3 : 4);
    if (imageBytes != rowBytes * size_t(info.height)) return std::nullopt;
    const auto [w, h] = thumbnailSize(info.width, info.height, maxPixelSize);
    if (w == info.width && h == info.height && ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Nothing to reduce: each row goes straight into the picture (the reducer's sums and
        // divisions cost three times the decode on a tall capture), with the same result: a
        // pixel without alpha keeps no colour.
        RgbaImage out(info.width, info.height);
        if (spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS))
            return std::nullopt;
        std::vector<std::uint8_t> row(opaque ? rowBytes : 0);
        for (;;) {
            spng_row_info rowInfo{};
            if (spng_get_row_info(ctx.get(), &rowInfo)) return std::nullopt;
            std::uint8_t* target = out.row(int(rowInfo.row_num));
            const int rc = opaque ? spng_decode_row(ctx.get(), row.data(), row.size()) : spng_decode_row(ctx.get(), target, rowBytes);
            if (rc != 0 && rc != SPNG_EOI) return std::nullopt;
            if (opaque) {
                const std::uint8_t* rgb = row.data();
                for (int x = 0; x < info.width; ++x, rgb += 3, target += 4)
                    target[0] = rgb[0], target[1] = rgb[1], target[2] = rgb[2], target[3] = 255;
            } else {
                for (int x = 0; x < info.width; ++x, target += 4)
                    if (target[3] == 0) target[0] = target[1] = target[2] = 0;
            }
            if (rc == SPNG_EOI) break;
        }
        return upright(std::move(out), info.orientation);
    }
    RowReducer reducer(info.width, info.height, w, h);
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        if (spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE | SPNG_DECODE_TRNS))
            return std::nullopt;
        std::vector<std::uint8_t> row(rowBytes);
        for (;;) {
            spng_row_info rowInfo{};
            if (spng_get_row_info(ctx.get(), &rowInfo)) return std::nullopt;
            const int rc = spng_decode_row(ctx.get(), row.data(), row.size());
            if (rc != 0 && rc != SPNG_EOI) return std::nullopt;
            if (opaque) reducer.addOpaqueRow(int(rowInfo.row_num), row.data());
            else reducer.addRow(int(rowInfo.row_num), row.data());
            if (rc == SPNG_EOI) break;
        }
    } else {
        // Interlaced rows arrive pass by pass: this rare case decodes whole, then reduces.
        std::vector<std::uint8_t> pixels(imageBytes);
        if (spng_decode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
            return std::nullopt;
        for (int y = 0; y < info.height; ++y) reducer.addRow(y, pixels.data() + size_t(y) * rowBytes);
    }
    return upright(reducer.finish(), info.orientation);
}

// --- JPEG ----------------------------------------------------------------------------------------

struct TurboJpeg {
    tjhandle handle = tjInitDecompress();
    ~TurboJpeg() {
        if (handle) tjDestroy(handle);
    }
};

std::optional<RgbaImage> jpegThumbnail(const std::uint8_t* data, size_t size, const ImageInfo& info, int maxPixelSize) {
    TurboJpeg tj;
    if (!tj.handle) return std::nullopt;
    const auto [w, h] = thumbnailSize(info.width, info.height, maxPixelSize);
    // The smallest DCT scale that still gives at least the thumbnail's pixels.
    int factorCount = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&factorCount);
    int sw = info.width, sh = info.height;
    for (int i = 0; factors && i < factorCount; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom) continue;
        const int fw = TJSCALED(info.width, f), fh = TJSCALED(info.height, f);
        if (fw >= w && fh >= h && std::int64_t(fw) * fh < std::int64_t(sw) * sh) sw = fw, sh = fh;
    }
    std::vector<std::uint8_t> pixels(size_t(sw) * size_t(sh) * 4);
    // A warning (data missing or corrupt) is a failure: a damaged file gives no image, and a
    // truncated one stops at once instead of decoding grey to the end. Scans are limited so a
    // small progressive file cannot loop the decoder for long.
    if (tjDecompress2(tj.handle, data, static_cast<unsigned long>(size), pixels.data(), sw, 0, sh, TJPF_RGBA,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    RowReducer reducer(sw, sh, w, h);
    for (int y = 0; y < sh; ++y) reducer.addRow(y, pixels.data() + size_t(y) * size_t(sw) * 4);
    return upright(reducer.finish(), info.orientation);
}

} // namespace

std::optional<ImageInfo> readImageInfo(const std::uint8_t* data, size_t size) {
    if (!data) return std::nullopt;
    if (auto png = detail::scanPng(data, size)) {
        if (!detail::pngWithinLimits(*png, ImageLimits::maxPixels)) return std::nullopt;
        return ImageInfo{ImageFormat::png, int(png->width), int(png->height), pngOrientation(data, size)};
    }
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    const auto frame = jpegFrame(data, size);
    if (!frame) return std::nullopt;
    TurboJpeg tj;
    if (!tj.handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.handle, data, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width <= 0 || height <= 0)
        return std::nullopt;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (width > ImageLimits::maxSide || height > ImageLimits::maxSide || pixels > ImageLimits::maxPixels ||
        (frame->buffered && pixels > ImageLimits::maxBufferedPixels))
        return std::nullopt;
    return ImageInfo{ImageFormat::jpeg, width, height, jpegOrientation(data, size)};
}

std::optional<RgbaImage> decodeImageThumbnail(const std::uint8_t* data, size_t size, int maxPixelSize) {
    if (maxPixelSize < 1) return std::nullopt;
    auto info = readImageInfo(data, size);
    if (!info) return std::nullopt;
    return info->format == ImageFormat::png ? pngThumbnail(data, size, *info, maxPixelSize)
                                            : jpegThumbnail(data, size, *info, maxPixelSize);
}

std::optional<RgbaImage> decodeImageThumbnail(const std::string& bytes, int maxPixelSize) {
    return decodeImageThumbnail(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), maxPixelSize);
}

std::optional<RgbaImage> decodeImageThumbnailFile(const std::filesystem::path& path, int maxPixelSize) {
    std::string bytes;
    try {
        bytes = readFile(path);
    } catch (const FileWriteError&) {
        return std::nullopt;
    }
    return decodeImageThumbnail(bytes, maxPixelSize);
}

} // namespace quillora::platform
