#include "GalleryThumbnailDecode.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/Logger.h"

#include <QFile>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::library::gallerydecode {

namespace {

constexpr int longSide = 480;
// Larger files go the loader's way, which reads as it decodes instead of holding every byte.
constexpr off_t mostBytesHeld = 64 * 1024 * 1024;

struct Identity {
    timespec modified{};
    off_t size = 0;
    ino_t number = 0;
    bool operator==(const Identity& o) const {
        return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec && size == o.size &&
               number == o.number;
    }
};

Identity identityOf(const struct stat& st) { return {st.st_mtim, st.st_size, st.st_ino}; }

class File {
public:
    // Opened without waiting: a pipe put in a capture's place must not hold a decoding thread.
    explicit File(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::optional<Identity> fileIdentity(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identityOf(st);
}

bool readWhole(int fd, off_t size, std::string& out) {
    out.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Averages opaque RGB rows, arriving in order, into a smaller picture: every source pixel counts
// once, in the output pixel its position falls in (the same bins as the platform's reducer).
class OpaqueRowReducer {
public:
    OpaqueRowReducer(int sourceWidth, int sourceHeight, int width, int height)
        : sourceHeight_(sourceHeight), out_(width, height, QImage::Format_RGB32), column_(size_t(sourceWidth)),
          columnCount_(size_t(width)), sums_(size_t(width) * 3) {
        for (int x = 0; x < sourceWidth; ++x) {
            column_[size_t(x)] = std::uint32_t(std::int64_t(x) * width / sourceWidth);
            ++columnCount_[column_[size_t(x)]];
        }
    }
    bool valid() const { return !out_.isNull(); }

    void addRow(int y, const std::uint8_t* rgb) {
        const int bin = int(std::int64_t(y) * out_.height() / sourceHeight_);
        if (bin != bin_ && rows_ > 0) flush();
        bin_ = bin;
        ++rows_;
        std::uint32_t* sums = sums_.data();
        for (size_t x = 0; x < column_.size(); ++x, rgb += 3) {
            std::uint32_t* s = sums + size_t(column_[x]) * 3;
            s[0] += rgb[0], s[1] += rgb[1], s[2] += rgb[2];
        }
    }

    QImage finish() {
        if (rows_ > 0) flush();
        return std::move(out_);
    }

private:
    void flush() {
        auto* row = reinterpret_cast<QRgb*>(out_.scanLine(std::min(bin_, out_.height() - 1)));
        for (size_t x = 0; x < columnCount_.size(); ++x) {
            std::uint32_t* s = sums_.data() + x * 3;
            const std::uint32_t count = std::max<std::uint32_t>(1, std::uint32_t(rows_) * columnCount_[x]);
            row[x] = qRgb(int((s[0] + count / 2) / count), int((s[1] + count / 2) / count), int((s[2] + count / 2) / count));
            s[0] = s[1] = s[2] = 0;
        }
        rows_ = 0;
    }

    int sourceHeight_;
    QImage out_;
    std::vector<std::uint32_t> column_;
    std::vector<std::uint32_t> columnCount_;
    std::vector<std::uint32_t> sums_; // at most 8192 rows x a few columns of 255 per bin: fits
    int bin_ = 0;
    int rows_ = 0;
};

struct PngSource {
    const std::uint8_t* data;
    size_t size;
    size_t at = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (count > source->size - source->at) png_error(png, "truncated");
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

void failQuietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void warnQuietly(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failQuietly, warnQuietly);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Decodes the rows of a plain opaque PNG (8-bit RGB, grey or palette without transparency, not
// interlaced) straight into the reducer; false for any other PNG or a damaged one. Nothing with a
// destructor lives in this frame, so a jump out of libpng leaks nothing.
bool decodeOpaqueRows(PngReader& reader, PngSource& source, int width, int height, std::uint8_t* row,
                      OpaqueRowReducer& reducer) {
    png_structp png = reader.png;
    png_infop info = reader.info;
    if (!png || !info) return false;
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &source, readFromMemory);
    png_set_user_limits(png, std::uint32_t(width), std::uint32_t(height));
    png_set_chunk_malloc_max(png, 8u << 20);
    png_set_chunk_cache_max(png, 128);
    png_read_info(png, info);
    if (int(png_get_image_width(png, info)) != width || int(png_get_image_height(png, info)) != height) return false;
    const int type = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE ||
        png_get_valid(png, info, PNG_INFO_tRNS) || (type & PNG_COLOR_MASK_ALPHA))
        return false;
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    else if (type == PNG_COLOR_TYPE_GRAY) png_set_gray_to_rgb(png);
    else if (type != PNG_COLOR_TYPE_RGB) return false;
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 3) return false;
    for (int y = 0; y < height; ++y) {
        png_read_row(png, row, nullptr);
        reducer.addRow(y, row);
    }
    return true;
}

// The thumbnail of an upright opaque PNG decoded with libpng's own row filters (about twice as fast
// as a decode into RGBA), or none when the PNG is not such a one.
std::optional<QImage> opaquePngThumbnail(const std::uint8_t* data, size_t size, const platform::ImageInfo& info) {
    if (info.format != platform::ImageFormat::png || info.orientation != 1) return std::nullopt;
    const int longer = std::max(info.width, info.height);
    int width = info.width, height = info.height;
    if (longer > longSide) {
        const double scale = double(longSide) / longer;
        width = std::clamp(int(std::lround(info.width * scale)), 1, longSide);
        height = std::clamp(int(std::lround(info.height * scale)), 1, longSide);
    }
    OpaqueRowReducer reducer(info.width, info.height, width, height);
    if (!reducer.valid()) return std::nullopt;
    std::vector<std::uint8_t> row(size_t(info.width) * 3);
    PngReader reader;
    PngSource source{data, size};
    if (!decodeOpaqueRows(reader, source, info.width, info.height, row.data(), reducer)) return std::nullopt;
    return reducer.finish();
}

struct Reduced {
    enum class Outcome { picture, none, elsewhere } outcome;
    std::optional<QImage> image;
};

// The reduced decode; `none` when the path holds no file to read (missing, empty, a pipe or a
// device: no reader may open it), `elsewhere` when the capture module's loader should read it.
Reduced reducedThumbnail(const QString& path) {
    using Outcome = Reduced::Outcome;
    File file(path);
    const std::optional<Identity> before = fileIdentity(file.fd());
    if (!before || before->size <= 0) return {Outcome::none, std::nullopt};
    if (before->size > mostBytesHeld) return {Outcome::elsewhere, std::nullopt};
    std::string bytes;
    if (!readWhole(file.fd(), before->size, bytes)) return {Outcome::elsewhere, std::nullopt};
    if (fileIdentity(file.fd()) != before) return {Outcome::elsewhere, std::nullopt}; // rewritten while read
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::optional<platform::ImageInfo> info = platform::readImageInfo(data, bytes.size());
    if (!info) return {Outcome::elsewhere, std::nullopt};
    // Very tall captures show their top, cut from a larger decode: the loader's way.
    if (capture::thumbnailMaxPixelSize(info->uprightWidth(), info->uprightHeight()) != longSide)
        return {Outcome::elsewhere, std::nullopt};
    QImage image;
    if (std::optional<QImage> opaque = opaquePngThumbnail(data, bytes.size(), *info)) {
        image = std::move(*opaque);
    } else {
        // Transparency, orientation, JPEG, 16-bit or interlaced: the platform's reduced decode.
        std::optional<platform::RgbaImage> decoded = platform::decodeImageThumbnail(data, bytes.size(), longSide);
        if (!decoded || decoded->empty()) return {Outcome::elsewhere, std::nullopt};
        auto* held = new platform::RgbaImage(std::move(*decoded));
        image = QImage(held->pixels.data(), held->width, held->height, static_cast<qsizetype>(held->stride()),
                       QImage::Format_RGBA8888, [](void* p) { delete static_cast<platform::RgbaImage*>(p); }, held);
    }
    bytes = {};
    const double modified =
        static_cast<double>(before->modified.tv_sec) + static_cast<double>(before->modified.tv_nsec) / 1e9;
    const std::string key = capture::thumbnailKeyText(QFile::encodeName(path.section(u'/', -1)).toStdString(), modified,
                                                      static_cast<std::uint64_t>(before->size),
                                                      static_cast<std::uint64_t>(before->number));
    editor::ImageCache::thumbnails().setObject(QString::fromStdString(key), image);
    return {Outcome::picture, std::move(image)};
}

} // namespace

std::optional<QImage> loadCardThumbnail(const QString& path) {
    const auto start = std::chrono::steady_clock::now();
    Reduced reduced = reducedThumbnail(path);
    if (reduced.outcome == Reduced::Outcome::none) return std::nullopt;
    if (reduced.outcome == Reduced::Outcome::picture) {
        static const platform::Logger log("com.quillora.capture", "thumbnail");
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        log.debug("downsample.disk us=" + std::to_string(us.count()));
        return reduced.image;
    }
    return capture::downsampleFile(QFile::encodeName(path).toStdString());
}

} // namespace quillora::library::gallerydecode
