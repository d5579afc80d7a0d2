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

// A day of large captures: the caches are bound by the bytes they hold as well as by count.
TEST(ImageCacheLimits, TheSharedCachesStayWithinTheirByteBounds) {
    for (ImageCache* cache : {&ImageCache::thumbnails(), &ImageCache::previews()}) {
        cache->removeAllObjects();
        QImage big(480, 480, QImage::Format_RGB32); // 900 KB, a tall capture's card
        big.fill(Qt::red);
        for (int i = 0; i < 200; ++i) cache->setObject(QString("big-%1").arg(i), big.copy());
        EXPECT_LE(cache->bytes(), cache == &ImageCache::thumbnails() ? qint64(16) << 20 : qint64(12) << 20);
        EXPECT_TRUE(cache->object("big-199")) << "the newest stays";
        EXPECT_FALSE(cache->object("big-0"));
        cache->removeAllObjects();
        EXPECT_EQ(cache->bytes(), 0);
    }
    ImageCache small(10, 1000);
    QImage huge(100, 100, QImage::Format_RGB32);
    small.setObject("alone", huge);
    EXPECT_TRUE(small.object("alone")) << "one picture larger than the bound is still kept";
    small.setObject("next", huge);
    EXPECT_FALSE(small.object("alone"));
    EXPECT_EQ(small.count(), 1);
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
