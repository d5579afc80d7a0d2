#pragma once
// Process-wide caches of decoded images. `thumbnails()` holds the small pictures of captures
// (gallery cards, toast cards), keyed by the capture file's identity text, at most 240 of them
// and at most 16 MB of pixels; the least recently used picture is dropped first. `previews()`
// holds the gallery preview's larger pictures under "preview-" keys, at most 6 of them and at most
// 12 MB. Both bounds hold together: a long day of captures never grows either cache past them.
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QString>
#include <sys/stat.h>
#include <limits>
#include <list>
#include <mutex>
#include <optional>

namespace quillora::editor {

class ImageCache {
public:
    explicit ImageCache(int countLimit, qint64 byteLimit = std::numeric_limits<qint64>::max())
        : countLimit_(countLimit), byteLimit_(byteLimit) {}

    static ImageCache& thumbnails() {
        static ImageCache cache(240, qint64(16) << 20);
        return cache;
    }

    static ImageCache& previews() {
        static ImageCache cache(6, qint64(12) << 20);
        return cache;
    }

    // The key of a capture file's thumbnail: name, modification seconds, size and file number, so
    // a file rewritten by a save (an atomic replace: new file number, new time) is never served
    // its old picture. None when the modification time cannot be read.
    static std::optional<QString> thumbnailKey(const QString& path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
        const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        return QFileInfo(path).fileName() + "-" + QString::number(modified, 'g', 17) + "-" +
               QString::number(qint64(st.st_size)) + "-" + QString::number(quint64(st.st_ino));
    }
    // The key of a capture's large preview, from the entry's own identity text.
    static QString previewKey(const QString& entryCacheKey) { return "preview-" + entryCacheKey; }

    std::optional<QImage> object(const QString& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it.value());
        return it.value()->second;
    }

    void setObject(const QString& key, const QImage& image) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            bytes_ += image.sizeInBytes() - it.value()->second.sizeInBytes();
            it.value()->second = image;
            order_.splice(order_.begin(), order_, it.value());
        } else {
            order_.emplace_front(key, image);
            index_.insert(key, order_.begin());
            bytes_ += image.sizeInBytes();
        }
        // The newest picture always stays, even alone above the byte bound.
        while (order_.size() > 1 && (static_cast<int>(order_.size()) > countLimit_ || bytes_ > byteLimit_)) {
            bytes_ -= order_.back().second.sizeInBytes();
            index_.remove(order_.back().first);
            order_.pop_back();
        }
    }

    void removeObject(const QString& key) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            bytes_ -= it.value()->second.sizeInBytes();
            order_.erase(it.value());
            index_.erase(it);
        }
    }

    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        order_.clear();
        index_.clear();
        bytes_ = 0;
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(order_.size());
    }
    // Bytes of pixels held.
    qint64 bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    using Entry = std::pair<QString, QImage>;
    mutable std::mutex mutex_;
    int countLimit_;
    qint64 byteLimit_;
    qint64 bytes_ = 0;
    std::list<Entry> order_;
    QHash<QString, std::list<Entry>::iterator> index_;
};

} // namespace quillora::editor
