/*
 * Makes the small card picture for a capture, from its file, from encoded bytes or from a decoded
 * picture, and keeps it in the shared thumbnail cache. The file and byte routes let QImageReader
 * decode at a reduced size, while the picture route crops and scales pixels already in memory. All
 * three end in the same store step. Very tall captures follow size rules of their own, so that a
 * card can show a readable top instead of a thin strip. A lookup through loadThumbnail tries the
 * cache first and starts a thread only on a miss.
 */
#include "quillora/capture/Downsampling.h"

#include "quillora/editor/ImageCache.h"

#include <QBuffer>
#include "quillora/platform/Logger.h"

#include <QImageIOHandler>
#include <QImageReader>
#include <chrono>
#include <charconv>
#include <cmath>
#include <sys/stat.h>
#include <thread>

namespace quillora::capture {
namespace fs = std::filesystem;

namespace {
constexpr int kLongSide = 480;

// A file that cannot be stat'ed has no key: its picture is still returned, just not cached.
std::optional<QImage> store(const QImage& image, const fs::path& file) {
    if (image.isNull()) return std::nullopt;
    if (auto key = thumbnailCacheKey(file)) editor::ImageCache::thumbnails().setObject(QString::fromStdString(*key), image);
    return image;
}

// Brackets one downsampling for the "thumbnail" log category, as the signpost intervals
// "downsample.disk", "downsample.data" and "downsample.cgimage" do.
class Interval {
public:
    explicit Interval(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
    ~Interval() {
        static const platform::Logger log("com.quillora.capture", "thumbnail");
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        log.debug(std::string(name_) + " us=" + std::to_string(us.count()));
    }

private:
    // Only the pointer is kept, so the name must outlive the interval; the callers pass string
    // literals.
    const char* name_;
    std::chrono::steady_clock::time_point start_;
};

// A picture turned by its orientation tag (a camera or tablet photo) is decoded at its stored
// size, then turned; the size rules apply to the picture as it is seen.
std::optional<QImage> turnedThumbnail(QImageReader& reader, QSize stored) {
    const QSize seen = stored.transposed();
    const int m = thumbnailMaxPixelSize(seen.width(), seen.height());
    const double f = std::min(1.0, static_cast<double>(m) / std::max(seen.width(), seen.height()));
    // The scaled size applies before the turn, so it is given in the stored orientation. The floor
    // of 1 keeps a very thin picture from rounding to an empty size.
    reader.setScaledSize(QSize(std::max(1, static_cast<int>(std::lround(stored.width() * f))),
                               std::max(1, static_cast<int>(std::lround(stored.height() * f)))));
    QImage thumb = reader.read();
    if (thumb.isNull()) return std::nullopt;
    if (m <= kLongSide) return thumb;
    QImage scaled = scaleImageToLongSide(cropToTopOfTallImage(thumb), kLongSide);
    return scaled.isNull() ? thumb : scaled;
}

// Decodes at most the asked pixel size straight from the reader, never the full image: for a very
// tall capture only the rows of its top are decoded.
std::optional<QImage> thumbnailFromReader(QImageReader& reader) {
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    // The reader reports the size before turning. Every quarter turn, mirrored or not, carries
    // this bit and swaps width and height; half turns and plain mirrors keep them.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) return turnedThumbnail(reader, size);
    const int w = size.width(), h = size.height();
    const int m = thumbnailMaxPixelSize(w, h);
    // Shrinks to the limit and never enlarges: 1920x1080 with limit 480 gives 480x270.
    auto fit = [&](int limit) {
        const int longSide = std::max(w, h);
        if (longSide <= limit) return size;
        const double f = static_cast<double>(limit) / longSide;
        return QSize(std::max(1, static_cast<int>(std::lround(w * f))), std::max(1, static_cast<int>(std::lround(h * f))));
    };
    const QSize thumb = fit(m);
    if (m <= kLongSide) {
        reader.setScaledSize(thumb);
        QImage image = reader.read();
        return image.isNull() ? std::nullopt : std::optional<QImage>(image);
    }
    const int tw = thumb.width(), th = thumb.height();
    // For 1000x10000, m is 4800 and the whole would be 480x4800. The cut is 480x600, which comes
    // from the top 1250 rows and ends as a 384x480 card.
    if (std::max(tw, th) >= 4000 && th >= 4 * tw && tw < th) {
        // The thumbnail would be cut to its top tw x tw*5/4: read just that part of the original.
        const int cutRows = std::min(h, static_cast<int>(std::lround(static_cast<double>(tw * 5 / 4) * h / th)));
        // The clip is in original pixels and is taken before scaling, so the scaled size below
        // describes the clipped piece, not the whole picture.
        reader.setClipRect(QRect(0, 0, w, cutRows));
        reader.setScaledSize(QSize(tw, tw * 5 / 4));
    } else {
        reader.setScaledSize(thumb);
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    QImage scaled = scaleImageToLongSide(image, kLongSide);
    if (!scaled.isNull()) return scaled;
    // Scaling failed: the thumbnail as decoded, uncut.
    reader.setClipRect({});
    return image;
}

} // namespace

// Writes the shortest digits that read back as the same double, without an exponent. Whole numbers
// gain ".0" (2 becomes "2.0"); the search for "n" leaves "inf" and "nan" as they are.
std::string secondsText(double seconds) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string s(buffer, ec == std::errc() ? end : buffer);
    if (s.find_first_of(".n") == std::string::npos) s += ".0";
    return s;
}

std::string thumbnailKeyText(const std::string& fileName, double modifiedSeconds, std::uint64_t fileSize,
                             std::uint64_t fileNumber) {
    return fileName + "-" + secondsText(modifiedSeconds) + "-" + std::to_string(fileSize) + "-" + std::to_string(fileNumber);
}

// The key holds no folder, so the inode number tells files of equal name, time and size apart. A
// changed time or size gives a new key, and the old entry is no longer found.
std::optional<std::string> thumbnailCacheKey(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return thumbnailKeyText(file.filename().string(), modified, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_ino));
}

// For a tall picture this is the height at which the width becomes 480: 1000x10000 gives 4800. The
// cap of 8192 takes over for taller shapes, such as 1000x20000, whose width then comes out at 410.
int thumbnailMaxPixelSize(double w, double h) {
    if (w > 0 && h > 0 && std::max(w, h) >= 4000 && w < h && h >= 4 * w)
        return std::min(static_cast<int>(h * kLongSide / w), 8192);
    return kLongSide;
}

// Keeps a top piece of 4:5 shape, so 1000x10000 becomes 1000x1250. Other pictures come back
// sharing their pixels with the argument.
QImage cropToTopOfTallImage(const QImage& image) {
    const int w = image.width(), h = image.height();
    const int longSide = std::max(w, h), shortSide = std::min(w, h);
    if (longSide >= 4000 && longSide >= 4 * shortSide && w < h) return image.copy(0, 0, w, w * 5 / 4);
    return image;
}

// An empty picture gives a null one, and one that is already small enough comes back sharing its
// pixels. A 10000x5 strip becomes 480x1, since its height would otherwise round to 0.
QImage scaleImageToLongSide(const QImage& image, int longSide) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) return {};
    const int current = std::max(w, h);
    if (longSide >= current) return image;
    const double f = static_cast<double>(longSide) / current;
    const int nw = std::max(1, static_cast<int>(std::lround(f * w)));
    const int nh = std::max(1, static_cast<int>(std::lround(f * h)));
    return image.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// An unpacked card goes through store again, so that loadThumbnail can find it by the same key.
std::optional<QImage> downsampleFile(const fs::path& file) {
    const Interval interval("downsample.disk");
    // An older card kept packed by the cache decodes far quicker than the capture file.
    if (auto key = thumbnailCacheKey(file))
        if (auto packed = editor::ImageCache::thumbnails().unpack(QString::fromStdString(*key))) return store(*packed, file);
    QImageReader reader(QString::fromStdString(file.string()));
    auto thumb = thumbnailFromReader(reader);
    if (!thumb) return std::nullopt;
    return store(*thumb, file);
}

std::optional<QImage> downsampleImageData(const QByteArray& data, const fs::path& file) {
    const Interval interval("downsample.data");
    // The reader works through the buffer and the buffer through these bytes, so the declaration
    // order matters: they are destroyed in reverse.
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    auto thumb = thumbnailFromReader(reader);
    if (!thumb) return std::nullopt;
    return store(*thumb, file);
}

std::optional<QImage> downsampleImage(const QImage& image, const fs::path& file) {
    const Interval interval("downsample.cgimage");
    QImage scaled = scaleImageToLongSide(cropToTopOfTallImage(image), kLongSide);
    if (scaled.isNull()) return std::nullopt;
    // Equal addresses mean that neither cropping nor scaling made new pixels. Caching such a
    // picture would keep the whole screen grab behind it alive.
    if (scaled.constBits() == image.constBits()) scaled = image.copy(); // never hold the capture's own memory
    return store(scaled, file);
}

std::future<std::optional<QImage>> loadThumbnail(const fs::path& file) {
    if (auto key = thumbnailCacheKey(file))
        if (auto cached = editor::ImageCache::thumbnails().object(QString::fromStdString(*key))) {
            std::promise<std::optional<QImage>> ready;
            ready.set_value(*cached);
            return ready.get_future();
        }
    // The path is captured by value because the caller's may be gone before the thread runs.
    // Destroying this future waits for the decoding to finish.
    return std::async(std::launch::async, [file] { return downsampleFile(file); });
}

QSize thumbnailPointSize(const QImage& thumbnail) { return {thumbnail.width() / 2, thumbnail.height() / 2}; }

} // namespace quillora::capture
