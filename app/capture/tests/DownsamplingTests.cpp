/*
 * Checks how captures become thumbnails: the cache key built from a file's metadata, the pixel
 * limit for a given shape, and the scaled or cropped result from files, encoded bytes and images
 * in memory. The file tests write a real picture into a scratch folder and share the process-wide
 * thumbnail cache with the code under test. Expected sizes are worked out from the source
 * dimensions, so a change to the size rules shows up here as different numbers.
 */
#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/PngCodec.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageWriter>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillora::capture;
namespace fs = std::filesystem;

namespace {
struct Folder {
    fs::path path = fs::temp_directory_path() / ("thumbs-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

// Writes an opaque gradient, red growing downwards and blue to the right, and returns the path for
// use in the same expression. Dividing by h and w keeps values below 255: for h = 200 the last row
// gives 199 * 255 / 200 = 253.
fs::path writePng(const fs::path& file, int w, int h) {
    quillora::platform::RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>(y * 255 / h);
            p[1] = 128;
            p[2] = static_cast<std::uint8_t>(x * 255 / w);
            p[3] = 255;
        }
    auto bytes = quillora::platform::encodePng(img);
    quillora::platform::writeFileAtomically(file, std::as_bytes(std::span(bytes.data(), bytes.size())));
    return file;
}
} // namespace

TEST(ThumbnailKey, SecondsAlwaysCarryAFraction) {
    EXPECT_EQ(secondsText(1700000000.0), "1700000000.0");
    EXPECT_EQ(secondsText(1700000000.25), "1700000000.25");
    // The parts are joined in the order name, modification seconds, byte size, file number. A
    // space in the name stays as it is.
    EXPECT_EQ(thumbnailKeyText("a b.png", 12.5, 300, 7), "a b.png-12.5-300-7");
}

TEST(ThumbnailKey, FileKeyMatchesTheSharedBuilderAndChangesWithTheFile) {
    Folder folder;
    auto file = writePng(folder.path / "shot.png", 10, 10);
    struct stat st {};
    ::stat(file.c_str(), &st);
    auto key = thumbnailCacheKey(file);
    ASSERT_TRUE(key);
    // The key holds the time as text, so seconds and nanoseconds must be combined in double just
    // as here; a different rounding would give another key.
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    EXPECT_EQ(*key, thumbnailKeyText("shot.png", modified, static_cast<std::uint64_t>(st.st_size), st.st_ino));
    writePng(file, 20, 10); // replaced: new size and file number
    EXPECT_NE(thumbnailCacheKey(file), key);
    EXPECT_FALSE(thumbnailCacheKey(folder.path / "missing.png").has_value());
}

struct MaxSizeCase {
    double w, h;
    int expected;
};

// A failing row names itself in the log.
void PrintTo(const MaxSizeCase& c, std::ostream* os) { *os << c.w << "x" << c.h; }
class MaxPixelSize : public ::testing::TestWithParam<MaxSizeCase> {};
TEST_P(MaxPixelSize, TallCapturesGetMore) {
    EXPECT_EQ(thumbnailMaxPixelSize(GetParam().w, GetParam().h), GetParam().expected);
}
// The limit is 480 for ordinary and wide shapes. Tall ones get 480 times height over width:
// 1000x5000 gives 480 * 5 = 2400. For 100x100000 that would be 480000, and the cap of 8192
// applies. A ratio of 3.999 still counts as ordinary.
INSTANTIATE_TEST_SUITE_P(Sizes, MaxPixelSize,
                         ::testing::Values(MaxSizeCase{3024, 1964, 480}, MaxSizeCase{1000, 5000, 2400},
                                           MaxSizeCase{1000, 10000, 4800}, MaxSizeCase{20000, 2000, 480},
                                           MaxSizeCase{100, 100000, 8192}, MaxSizeCase{1000, 3999, 480}));

struct ThumbCase {
    int w, h;
    int tw, th;
};

// A failing row names itself in the log.
void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.w << "x" << c.h; }
class FileThumbnail : public ::testing::TestWithParam<ThumbCase> {};
TEST_P(FileThumbnail, WorkedSizes) {
    auto c = GetParam();
    Folder folder;
    auto file = writePng(folder.path / "t.png", c.w, c.h);
    auto thumb = downsampleFile(file);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), c.tw);
    EXPECT_EQ(thumb->height(), c.th);
    // Stored under the file's key.
    EXPECT_TRUE(quillora::editor::ImageCache::thumbnails().object(QString::fromStdString(*thumbnailCacheKey(file))));
}
// 3024x1964 scales by 480/3024, and 311.7 rounds to 312. 1000x5000 is kept whole at 96x480, while
// 1000x10000 is cut to its top 1250 rows first, giving 1000 * 480 / 1250 = 384. 300x200 is already
// small enough and is not enlarged.
INSTANTIATE_TEST_SUITE_P(Sizes, FileThumbnail,
                         ::testing::Values(ThumbCase{3024, 1964, 480, 312}, ThumbCase{1000, 5000, 96, 480},
                                           ThumbCase{1000, 10000, 384, 480}, ThumbCase{300, 200, 300, 200}));

// Rows from 1250 down are red and those above are white, so red in the thumbnail would mean that
// the cut reached too far.
TEST(Downsampling, TallImageInMemoryShowsItsTop) {
    QImage tall(1000, 10000, QImage::Format_RGB32);
    tall.fill(Qt::white);
    for (int y = 1250; y < 10000; ++y)
        for (int x = 0; x < 1000; ++x) tall.setPixel(x, y, qRgb(255, 0, 0));
    Folder folder;
    auto thumb = downsampleImage(tall, folder.path / "none.png");
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), QSize(384, 480));
    // Thumbnail row 470 comes from about source row 470 / 0.384 = 1224, close above the red part.
    // Red is 255 in both colours; the green value is what tells white from red.
    EXPECT_EQ(QColor(thumb->pixel(200, 470)).red(), 255);
    EXPECT_EQ(QColor(thumb->pixel(200, 470)).green(), 255); // no red: the cut ends above it
}

TEST(Downsampling, ScaleKeepsAtLeastOnePixel) {
    QImage thin(1, 1000, QImage::Format_RGB32);
    thin.fill(Qt::black);
    // The width would be 1 * 480 / 1000 = 0.48, which rounds to nothing, so it is held at one
    // pixel.
    EXPECT_EQ(scaleImageToLongSide(thin, 480).size(), QSize(1, 480));
    EXPECT_TRUE(scaleImageToLongSide(QImage(), 480).isNull());
    QImage small(300, 200, QImage::Format_RGB32);
    EXPECT_EQ(scaleImageToLongSide(small, 480).size(), QSize(300, 200));
}

// Broken input gives an empty result on both paths, from bytes and from a file, and no exception
// reaches the caller.
TEST(Downsampling, UndecodableDataGivesNothing) {
    Folder folder;
    EXPECT_FALSE(downsampleImageData(QByteArray("not an image"), folder.path / "x.png").has_value());
    quillora::platform::writeFileAtomically(folder.path / "bad.png", std::string_view("garbage"));
    EXPECT_FALSE(downsampleFile(folder.path / "bad.png").has_value());
}

TEST(Downsampling, CachedThumbnailIsReturnedWithoutDecoding) {
    Folder folder;
    auto file = writePng(folder.path / "c.png", 40, 30);
    // A 7x7 picture cannot come from the 40x30 file, so getting it back proves that the cache
    // answered. The point size is half the pixel size with the fraction dropped: 7 becomes 3.
    QImage marker(7, 7, QImage::Format_RGB32);
    quillora::editor::ImageCache::thumbnails().setObject(QString::fromStdString(*thumbnailCacheKey(file)), marker);
    auto loaded = loadThumbnail(file).get();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), QSize(7, 7));
    EXPECT_EQ(thumbnailPointSize(*loaded), QSize(3, 3));
}

// A photo whose orientation tag turns it a quarter (as cameras and tablets write them) is shown
// upright, and the size rules apply to the upright picture.
TEST(Downsampling, OrientationTagIsApplied) {
    Folder folder;
    QImage wide(800, 400, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Writing the tag depends on the installed Qt image plugin, so the test is skipped where it
    // cannot make its input.
    if (!writer.supportsOption(QImageIOHandler::ImageTransformation)) GTEST_SKIP() << "no JPEG orientation writing";
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(wide));
    const fs::path file = folder.path / "photo.jpg";
    quillora::platform::writeFileAtomically(file, std::as_bytes(std::span(bytes.constData(), bytes.size())));
    const auto fromFile = downsampleFile(file);
    ASSERT_TRUE(fromFile);
    // Upright the photo is 400x800, and 480/800 = 0.6 gives 240x480. Ignoring the tag would give
    // 480x240.
    EXPECT_EQ(fromFile->size(), QSize(240, 480));
    const auto fromData = downsampleImageData(bytes, folder.path / "received.jpg");
    ASSERT_TRUE(fromData);
    EXPECT_EQ(fromData->size(), QSize(240, 480));
}

// A very tall photo stored sideways: its upright form is the tall capture, cut to its top.
TEST(Downsampling, TallPictureStoredSidewaysShowsItsTop) {
    Folder folder;
    QImage sideways(10000, 1000, QImage::Format_RGB32);
    sideways.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    if (!writer.supportsOption(QImageIOHandler::ImageTransformation)) GTEST_SKIP() << "no JPEG orientation writing";
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(sideways));
    const auto thumb = downsampleImageData(bytes, folder.path / "tall.jpg");
    ASSERT_TRUE(thumb);
    // Same result as for an upright 1000x10000 picture. Had the shape been judged as stored,
    // 10000x1000 would count as wide and come out as 480x48.
    EXPECT_EQ(thumb->size(), QSize(384, 480));
}
