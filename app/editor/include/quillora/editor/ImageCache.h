#pragma once
// Process-wide caches of decoded images. `thumbnails()` holds the small pictures of captures
// (gallery cards, toast cards), keyed by the capture file's identity text, at most 240 of them;
// the newest 2 MB of them as pixels and the older ones packed as PNG bytes (at most 2 MB; a
// screen's card packs to 3-60 KB in a few milliseconds and decodes in one or two, where the
// capture file itself takes tens): a day of captures
// keeps every recent card at hand without the resident app growing by a full-size picture per
// capture. `previews()` holds the gallery preview's larger pictures under "preview-" keys, at most
// 6 of them and at most 12 MB. The least recently used picture is packed or dropped first; the
// bounds hold together, so a long day of captures never grows either cache past them.
#include <QBuffer>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QString>
#include <sys/stat.h>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::editor {

class ImageCache {
public:
    // `byteLimit` bounds the pixels held; with a `packedByteLimit`, pictures pushed out by it are
    // kept as PNG bytes within that bound instead of being dropped.
    explicit ImageCache(int countLimit, qint64 byteLimit = std::numeric_limits<qint64>::max(), qint64 packedByteLimit = 0)
        : countLimit_(countLimit), byteLimit_(byteLimit), packedByteLimit_(packedByteLimit) {}

    static ImageCache& thumbnails() {
        static ImageCache cache(240, qint64(2) << 20, qint64(2) << 20);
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

    // The picture held as pixels under `key`; none when it is absent or packed (see unpack), so
    // a look-up on the GUI thread never decodes.
    std::optional<QImage> object(const QString& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end() || it.value()->image.isNull()) return std::nullopt;
        order_.splice(order_.begin(), order_, it.value());
        return it.value()->image;
    }

    // The picture under `key` whether held as pixels or packed, decoding a packed one (a
    // millisecond or two for a card; for loader threads). The caller stores what it shows again, which
    // brings the picture back among the newest.
    std::optional<QImage> unpack(const QString& key) {
        QByteArray packed;
        {
            std::lock_guard lock(mutex_);
            auto it = index_.find(key);
            if (it == index_.end()) return std::nullopt;
            if (!it.value()->image.isNull()) return it.value()->image;
            packed = it.value()->packed;
        }
        QImage image = QImage::fromData(packed, "PNG");
        if (image.isNull()) return std::nullopt;
        return image;
    }

    void setObject(const QString& key, const QImage& image) {
        std::vector<Entry> toPack;
        {
            std::lock_guard lock(mutex_);
            if (auto it = index_.find(key); it != index_.end()) {
                forget(*it.value());
                it.value()->image = image;
                order_.splice(order_.begin(), order_, it.value());
            } else {
                order_.push_front(Entry{key, image, {}});
                index_.insert(key, order_.begin());
            }
            bytes_ += image.sizeInBytes();
            trim(toPack);
        }
        // Packing runs outside the lock, so the gallery's readers never wait for an encode.
        for (Entry& entry : toPack) {
            QBuffer buffer(&entry.packed);
            buffer.open(QIODevice::WriteOnly);
            // Quality 80 is zlib's quickest level; lower ones cost more time for little.
            if (!entry.image.save(&buffer, "PNG", 80)) entry.packed.clear();
            entry.packed.squeeze(); // the buffer's growth room would be held beside every card
        }
        if (toPack.empty()) return;
        std::lock_guard lock(mutex_);
        for (Entry& entry : toPack) {
            auto it = index_.find(entry.key);
            // Replaced or dropped while it was being packed: the newer state stands.
            if (it == index_.end() || it.value()->image.cacheKey() != entry.image.cacheKey()) continue;
            if (entry.packed.isEmpty()) {
                drop(it.value());
                continue;
            }
            bytes_ -= it.value()->image.sizeInBytes();
            it.value()->image = QImage();
            it.value()->packed = entry.packed;
            packedBytes_ += entry.packed.size();
        }
        std::vector<Entry> none;
        trim(none);
    }

    void removeObject(const QString& key) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) drop(it.value());
    }

    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        order_.clear();
        index_.clear();
        bytes_ = 0;
        packedBytes_ = 0;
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
    // Bytes of packed pictures held.
    qint64 packedBytes() const {
        std::lock_guard lock(mutex_);
        return packedBytes_;
    }
    // Pictures held as pixels (the others are packed).
    int unpackedCount() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const Entry& entry : order_) n += entry.image.isNull() ? 0 : 1;
        return n;
    }

private:
    struct Entry {
        QString key;
        QImage image;      // null once packed
        QByteArray packed; // PNG bytes of a packed picture
    };

    void forget(Entry& entry) {
        bytes_ -= entry.image.sizeInBytes();
        packedBytes_ -= entry.packed.size();
        entry.image = QImage();
        entry.packed.clear();
    }

    void drop(std::list<Entry>::iterator it) {
        forget(*it);
        index_.remove(it->key);
        order_.erase(it);
    }

    // Called with the lock held. Drops the oldest pictures over the count bound; over the pixel
    // bound, hands the oldest unpacked pictures to `toPack` (they stay whole until packed) or,
    // without a packed bound, drops them; then drops the oldest packed pictures over that bound.
    // The newest picture always stays, even alone above the bounds.
    void trim(std::vector<Entry>& toPack) {
        while (order_.size() > 1 && static_cast<int>(order_.size()) > countLimit_) drop(std::prev(order_.end()));
        qint64 over = bytes_ - byteLimit_;
        for (auto it = std::prev(order_.end()); over > 0 && it != order_.begin();) {
            const auto newer = std::prev(it);
            if (!it->image.isNull()) {
                over -= it->image.sizeInBytes();
                if (packedByteLimit_ > 0)
                    toPack.push_back(Entry{it->key, it->image, {}});
                else
                    drop(it);
            }
            it = newer;
        }
        for (auto it = std::prev(order_.end()); packedBytes_ > packedByteLimit_ && it != order_.begin();) {
            const auto newer = std::prev(it);
            if (!it->packed.isEmpty()) drop(it);
            it = newer;
        }
    }

    mutable std::mutex mutex_;
    int countLimit_;
    qint64 byteLimit_;
    qint64 packedByteLimit_;
    qint64 bytes_ = 0;
    qint64 packedBytes_ = 0;
    std::list<Entry> order_;
    QHash<QString, std::list<Entry>::iterator> index_;
};

} // namespace quillora::editor
