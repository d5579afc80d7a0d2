#include "GalleryThumbnailDecode.h"

#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/Logger.h"

#include <QFile>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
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
    std::optional<platform::RgbaImage> decoded = platform::decodeImageThumbnail(data, bytes.size(), longSide);
    if (!decoded || decoded->empty()) return {Outcome::elsewhere, std::nullopt};
    auto* held = new platform::RgbaImage(std::move(*decoded));
    QImage image(held->pixels.data(), held->width, held->height, static_cast<qsizetype>(held->stride()),
                 QImage::Format_RGBA8888, [](void* p) { delete static_cast<platform::RgbaImage*>(p); }, held);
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
