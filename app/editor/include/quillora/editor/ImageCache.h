#pragma once
// Process-wide caches of decoded images. `thumbnails()` holds the small pictures of captures
// (gallery cards, toast cards), keyed by the capture file's identity text, at most 240 of them;
// the least recently used picture is dropped first. `previews()` holds the gallery preview's larger
// pictures under "preview-" keys, at most 6 of them.
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QString>
#include <sys/stat.h>
#include <list>
#include <mutex>
#include <optional>

namespace quillora::editor {

class ImageCache {
public:
    explicit ImageCache(int countLimit) : countLimit_(countLimit) {}

    static ImageCache& thumbnails() {
        static ImageCache cache(240);
        return cache;
    }

    static ImageCache& previews() {
        static ImageCache cache(6);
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
            it.value()->second = image;
            order_.splice(order_.begin(), order_, it.value());
            return;
        }
        order_.emplace_front(key, image);
        index_.insert(key, order_.begin());
        while (static_cast<int>(order_.size()) > countLimit_) {
            index_.remove(order_.back().first);
            order_.pop_back();
        }
    }

    void removeObject(const QString& key) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            order_.erase(it.value());
            index_.erase(it);
        }
    }

    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        order_.clear();
        index_.clear();
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(order_.size());
    }

private:
    using Entry = std::pair<QString, QImage>;
    mutable std::mutex mutex_;
    int countLimit_;
    std::list<Entry> order_;
    QHash<QString, std::list<Entry>::iterator> index_;
};

} // namespace quillora::editor
