#pragma once
// Small pictures of captures for gallery cards, toast cards and received images: at most 480 pixels
// on the long side, showing the top of very tall captures, cached under a key built from the file's
// identity so that a changed file gets a new key.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace quillora::capture {

// The one builder of the key text: name, "-", modification seconds since 1970 (shortest text that
// reads back as the same double, always with a fraction part), "-", size, "-", file number.
std::string thumbnailKeyText(const std::string& fileName, double modifiedSeconds, std::uint64_t fileSize,
                             std::uint64_t fileNumber);
// The shortest decimal text of `seconds` that reads back as the same double, with a fraction part.
std::string secondsText(double seconds);

// The key of a file as it is on disk now; none when its attributes or modification date cannot be read.
std::optional<std::string> thumbnailCacheKey(const std::filesystem::path& file);

// Cuts the top width x (width*5/4) of an image at least 4000 pixels long, at least 4 times as tall as wide.
QImage cropToTopOfTallImage(const QImage& image);
// Scales so the long side is at most `longSide` (halves rounded away from zero, each side at least 1);
// an image already within it comes back unchanged. Null for an empty image.
QImage scaleImageToLongSide(const QImage& image, int longSide);

// The maximum pixel size asked of the decoder for an image of w x h (480, or more for tall captures).
int thumbnailMaxPixelSize(double width, double height);

// Thumbnail from a file or from encoded bytes, decoded at reduced size; cached under the file's key.
std::optional<QImage> downsampleFile(const std::filesystem::path& file);
std::optional<QImage> downsampleImageData(const QByteArray& data, const std::filesystem::path& file);
// Thumbnail from pixels already in memory (a fresh capture); cached under the file's key.
std::optional<QImage> downsampleImage(const QImage& image, const std::filesystem::path& file);
// Cached thumbnail when present; otherwise decodes on a worker thread.
std::future<std::optional<QImage>> loadThumbnail(const std::filesystem::path& file);

// A cached thumbnail's size in points: the pixel size halved (integer division).
QSize thumbnailPointSize(const QImage& thumbnail);

} // namespace quillora::capture
