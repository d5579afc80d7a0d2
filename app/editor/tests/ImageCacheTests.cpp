// The two process-wide image caches: keys that change whenever the file is replaced, count
// limits, and use from several threads at once.
#include "quillora/editor/ImageCache.h"
#include "quillora/editor/ImageWriting.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace quillora::editor {
namespace {

QString writeFile(const QString& path, const QByteArray& bytes, time_t modified) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    f.close();
    utimbuf times{modified, modified};
    ::utime(QFile::encodeName(path).constData(), &times);
    return path;
}

QImage picture(int n) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(QColor(n % 256, 0, 0));
    return image;
}

TEST(ImageCacheKeys, ThumbnailKeyNamesTheFileItsTimeSizeAndFileNumber) {
    QTemporaryDir dir;
    const QString path = writeFile(dir.path() + "/shot.png", "12345", 1700000000);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(ImageCache::thumbnailKey(path), QString("shot.png-1700000000-5-%1").arg(quint64(st.st_ino)));
    EXPECT_EQ(ImageCache::thumbnailKey(path), ImageCache::thumbnailKey(path)) << "stable while unchanged";
}

TEST(ImageCacheKeys, AFileReplacedBySaveGetsANewKey) {
    QTemporaryDir dir;
    const QString path = writeFile(dir.path() + "/shot.png", "12345", 1700000000);
    const auto before = ImageCache::thumbnailKey(path);
    ASSERT_TRUE(before);
    ImageCache::thumbnails().setObject(*before, picture(1));

    // Table: same size and time but replaced atomically (new file number); new content and size;
    // same content rewritten later.
    struct Case {
        const char* name;
        QByteArray bytes;
        time_t modified;
        bool atomic;
    };
    const Case cases[] = {
        {"atomic replace, same size and time", "abcde", 1700000000, true},
        {"longer content", "1234567", 1700000000, false},
        {"same content, later time", "12345", 1700000100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, "12345", 1700000000);
        const auto original = ImageCache::thumbnailKey(path);
        if (c.atomic) {
            writeOwnerOnlyFileAtomically(path.toStdString(), Bytes(c.bytes.begin(), c.bytes.end()));
            utimbuf times{c.modified, c.modified};
            ::utime(QFile::encodeName(path).constData(), &times);
        } else {
            writeFile(path, c.bytes, c.modified);
        }
        const auto after = ImageCache::thumbnailKey(path);
        ASSERT_TRUE(after);
        EXPECT_NE(*after, *original);
        EXPECT_FALSE(ImageCache::thumbnails().object(*after)) << "the old picture is never served";
    }
}

TEST(ImageCacheKeys, AFileWithoutReadableTimeHasNoKey) {
    QTemporaryDir dir;
    EXPECT_FALSE(ImageCache::thumbnailKey(dir.path() + "/missing.png"));
}

TEST(ImageCacheKeys, PreviewKeyPrefixesTheEntryIdentity) {
    EXPECT_EQ(ImageCache::previewKey("a.png-1700000000-5-42"), "preview-a.png-1700000000-5-42");
}

TEST(ImageCacheLimits, TheSharedCachesKeepTheirCountLimits) {
    struct Case {
        const char* name;
        ImageCache* cache;
        int limit;
    };
    const Case cases[] = {{"thumbnails", &ImageCache::thumbnails(), 240}, {"previews", &ImageCache::previews(), 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString("limit-test-%1-").arg(c.name);
        for (int i = 0; i <= c.limit; ++i) c.cache->setObject(prefix + QString::number(i), picture(i));
        EXPECT_LE(c.cache->count(), c.limit);
        EXPECT_TRUE(c.cache->object(prefix + QString::number(c.limit))) << "the newest stays";
        EXPECT_FALSE(c.cache->object(prefix + "0")) << "the 241st (7th) store evicted the oldest";
        // Storing under a held key replaces the picture without growing the cache.
        c.cache->setObject(prefix + QString::number(c.limit), picture(7));
        EXPECT_EQ(c.cache->object(prefix + QString::number(c.limit))->pixelColor(0, 0), QColor(7, 0, 0));
        EXPECT_LE(c.cache->count(), c.limit);
    }
}

// A day of large captures: the caches are bound by the bytes they hold as well as by count. The
// thumbnails keep the pictures pushed out of their pixel bound packed; the previews drop them.
TEST(ImageCacheLimits, TheSharedCachesStayWithinTheirByteBounds) {
    const struct {
        const char* name;
        ImageCache* cache;
        qint64 pixelBound;
        bool keepsOlderPacked;
    } cases[] = {{"thumbnails", &ImageCache::thumbnails(), qint64(2) << 20, true},
                 {"previews", &ImageCache::previews(), qint64(12) << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.cache->removeAllObjects();
        QImage big(480, 480, QImage::Format_RGB32); // 900 KB, a tall capture's card
        big.fill(Qt::red);
        for (int i = 0; i < 200; ++i) c.cache->setObject(QString("big-%1").arg(i), big.copy());
        EXPECT_LE(c.cache->bytes(), c.pixelBound);
        EXPECT_LE(c.cache->packedBytes(), qint64(2) << 20);
        EXPECT_TRUE(c.cache->object("big-199")) << "the newest stays";
        EXPECT_FALSE(c.cache->object("big-0")) << "no longer held as pixels";
        const auto oldest = c.cache->unpack("big-0");
        EXPECT_EQ(oldest.has_value(), c.keepsOlderPacked);
        if (oldest) {
            EXPECT_EQ(oldest->pixelColor(479, 479), QColor(Qt::red));
        }
        c.cache->removeAllObjects();
        EXPECT_EQ(c.cache->bytes(), 0);
        EXPECT_EQ(c.cache->packedBytes(), 0);
    }
    ImageCache small(10, 1000);
    QImage huge(100, 100, QImage::Format_RGB32);
    small.setObject("alone", huge);
    EXPECT_TRUE(small.object("alone")) << "one picture larger than the bound is still kept";
    small.setObject("next", huge);
    EXPECT_FALSE(small.object("alone"));
    EXPECT_EQ(small.count(), 1);
}

QImage noise(int w, int h, unsigned seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            row[x] = 0xff000000u | (seed >> 8);
        }
    }
    return image;
}

// Older cards are packed, not dropped: they come back with every pixel, a packed picture is never
// served to a look-up that must not decode, and storing it again brings it back among the newest.
TEST(ImageCachePacking, OlderPicturesComeBackWholeFromTheirPackedBytes) {
    ImageCache cache(240, 3 * 480 * 270 * 4, 64 << 20);
    std::vector<QImage> cards;
    for (int i = 0; i < 8; ++i) cards.push_back(noise(480, 270, static_cast<unsigned>(i)));
    for (int i = 0; i < 8; ++i) cache.setObject(QString("card-%1").arg(i), cards[i]);
    EXPECT_EQ(cache.count(), 8);
    EXPECT_EQ(cache.unpackedCount(), 3);
    EXPECT_LE(cache.bytes(), 3 * 480 * 270 * 4);
    EXPECT_GT(cache.packedBytes(), 0);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cache.object(QString("card-%1").arg(i)).has_value(), i >= 5);
        const auto back = cache.unpack(QString("card-%1").arg(i));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->convertToFormat(QImage::Format_RGB32), cards[i]);
    }
    cache.setObject("card-0", *cache.unpack("card-0"));
    EXPECT_TRUE(cache.object("card-0")) << "stored again, it is among the newest";
    EXPECT_EQ(cache.unpackedCount(), 3);
}

// Pictures that hardly compress fill the packed bound: the oldest are dropped, the count and both
// byte bounds hold, and a key replaced with a new picture is never served its old one.
TEST(ImageCachePacking, ThePackedBoundDropsTheOldest) {
    const qint64 packedBound = 5 * 480 * 270 * 2; // two and a half cards
    ImageCache cache(240, 2 * 480 * 270 * 4, packedBound);
    for (int i = 0; i < 12; ++i) cache.setObject(QString("card-%1").arg(i), noise(480, 270, 100u + static_cast<unsigned>(i)));
    EXPECT_LE(cache.packedBytes(), packedBound);
    EXPECT_LE(cache.bytes(), 2 * 480 * 270 * 4);
    EXPECT_FALSE(cache.unpack("card-0")) << "the oldest packed picture is dropped";
    EXPECT_TRUE(cache.unpack("card-9"));
    EXPECT_LT(cache.count(), 12);

    cache.setObject("card-9", picture(9));
    EXPECT_EQ(cache.object("card-9")->pixelColor(0, 0), QColor(9, 0, 0));
    cache.removeObject("card-9");
    EXPECT_FALSE(cache.unpack("card-9"));
}

TEST(ImageCacheLimits, UsableFromSeveralThreadsAtOnce) {
    ImageCache cache(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                const QString key = QString("%1-%2").arg(t).arg(i % 40);
                cache.setObject(key, picture(i));
                (void)cache.object(QString("%1-%2").arg((t + 1) % 4).arg(i % 40));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(cache.count(), 16);
    EXPECT_GT(cache.count(), 0);
}

} // namespace
} // namespace quillora::editor
