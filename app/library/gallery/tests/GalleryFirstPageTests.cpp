// The gallery's first page over a library: the newest captures in order with their own pictures,
// decoded only for the cards on screen, after the paint that asks for them, on a few threads; the
// card's reduced decode against the capture module's reader; replaced captures.
#include "StoreFixture.h"
#include "../src/GalleryDecodeQueue.h"
#include "../src/GalleryThumbnailDecode.h"
#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImageThumbnailView.h"

#include <QApplication>
#include <QImageWriter>
#include <QPainter>
#include <QScrollArea>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <functional>
#include <sys/stat.h>

using namespace quillora::library;
using namespace quillora::library::testing;
namespace capture = quillora::capture;
using quillora::editor::ImageCache;

namespace {

// A screen-like picture that differs from one seed to the next: a coloured panel, a gradient and
// a few lines of "text", so a wrong or stale thumbnail cannot pass for the right one.
QImage screenLike(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    const QColor panel = QColor::fromHsv((seed * 47) % 360, 200, 220);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, x < width / 2 ? panel.rgb() : qRgb((x * 255) / width, (y * 255) / height, (seed * 40) & 255));
    QPainter p(&image);
    p.setPen(Qt::black);
    for (int line = 0; line < 6; ++line) p.drawLine(width / 10, height / 8 * (line + 1), width / 3, height / 8 * (line + 1));
    return image;
}

// Mean of the per-channel differences of two pictures of one size, both seen over black.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 255;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col])) + std::abs(qAlpha(p[col]) - qAlpha(q[col]));
    }
    return sum / (4.0 * x.width() * x.height());
}

// The picture a card should show for a file: the original scaled to 480 on its longer side.
QImage expectedThumbnail(const QString& path) {
    const QImage original(path);
    return original.scaled(original.size().scaled(480, 480, Qt::KeepAspectRatio).boundedTo(original.size()),
                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QString keyOf(const QString& path) {
    return QString::fromStdString(capture::thumbnailCacheKey(QFile::encodeName(path).toStdString()).value());
}

// Writes `image` beside `path` and renames it over, as a capture tool replacing a file does.
void replaceWith(const QString& path, const QImage& image, double modified) {
    const QString temporary = path + ".part.png";
    ASSERT_TRUE(image.save(temporary, "PNG"));
    setModified(temporary, modified);
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

} // namespace

// ---------------------------------------------------------------- the card's decode

struct DecodeCase {
    const char* name;
    std::function<void(const QString& path)> write;
};

class CardDecode : public ::testing::TestWithParam<DecodeCase> {
protected:
    QTemporaryDir folder;
};

// Every kind of file gives the picture the capture module's reader gives (same size, pixels within
// a rounding of it), and lands in the shared cache under the file's key.
TEST_P(CardDecode, MatchesTheReaderAndFillsTheCacheUnderTheFilesKey) {
    const QString path = folder.path() + "/capture.png";
    GetParam().write(path);
    ImageCache::thumbnails().removeAllObjects();
    const std::optional<QImage> ours = gallerydecode::loadCardThumbnail(path);
    ImageCache::thumbnails().removeAllObjects();
    const std::optional<QImage> reader = capture::downsampleFile(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->size(), reader->size());
    EXPECT_LT(meanDifference(*ours, *reader), 3.0);

    ImageCache::thumbnails().removeAllObjects();
    gallerydecode::loadCardThumbnail(path);
    const std::optional<QImage> cached = ImageCache::thumbnails().object(keyOf(path));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), ours->size());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CardDecode,
    ::testing::Values(
        DecodeCase{"ScreenSizedPng", [](const QString& p) { ASSERT_TRUE(screenLike(1440, 900, 3).save(p, "PNG")); }},
        DecodeCase{"IndexedPng",
                   [](const QString& p) {
                       // A few-colour screen (windows, bars, text) is written with a palette.
                       QImage image(800, 500, QImage::Format_RGB32);
                       image.fill(QColor(236, 236, 240));
                       QPainter paint(&image);
                       paint.fillRect(0, 0, 800, 40, QColor(40, 44, 52));
                       paint.fillRect(60, 80, 300, 360, QColor(255, 255, 255));
                       paint.fillRect(420, 80, 320, 200, QColor(30, 120, 220));
                       paint.setPen(Qt::black);
                       for (int y = 100; y < 420; y += 14) paint.drawLine(80, y, 320, y);
                       paint.end();
                       ASSERT_TRUE(image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither)
                                       .save(p, "PNG"));
                   }},
        DecodeCase{"GreyPng",
                   [](const QString& p) {
                       ASSERT_TRUE(screenLike(1000, 700, 4).convertToFormat(QImage::Format_Grayscale8).save(p, "PNG"));
                   }},
        DecodeCase{"SixteenBitPng",
                   [](const QString& p) {
                       ASSERT_TRUE(screenLike(700, 500, 6).convertToFormat(QImage::Format_RGBX64).save(p, "PNG"));
                   }},
        DecodeCase{"JpegNamedPng", [](const QString& p) { ASSERT_TRUE(screenLike(960, 600, 7).save(p, "JPEG", 95)); }},
        DecodeCase{"PngWithTransparency",
                   [](const QString& p) {
                       QImage image = screenLike(900, 600, 9).convertToFormat(QImage::Format_ARGB32);
                       for (int y = 0; y < 300; ++y)
                           for (int x = 0; x < 900; ++x) image.setPixel(x, y, qRgba(255, 0, 0, x % 256));
                       ASSERT_TRUE(image.save(p, "PNG"));
                   }},
        DecodeCase{"SmallerThanAThumbnail", [](const QString& p) { ASSERT_TRUE(screenLike(200, 120, 11).save(p, "PNG")); }},
        DecodeCase{"VeryTallShowsItsTop", [](const QString& p) { ASSERT_TRUE(screenLike(400, 6000, 13).save(p, "PNG")); }},
        DecodeCase{"Portrait", [](const QString& p) { ASSERT_TRUE(screenLike(500, 1300, 15).save(p, "PNG")); }}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(CardDecodeFailure, AFileThatIsNoPictureGivesNoneAndCachesNothing) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/broken.png";
    writeText(path, QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4000, 'x'));
    ImageCache::thumbnails().removeAllObjects();
    EXPECT_FALSE(gallerydecode::loadCardThumbnail(path).has_value());
    EXPECT_FALSE(gallerydecode::loadCardThumbnail(folder.path() + "/missing.png").has_value());
    EXPECT_EQ(ImageCache::thumbnails().count(), 0);
}

// A pipe put where a capture was (after the scan saw a file) gives no picture at once: no reader
// waits on it for a writer that never comes.
TEST(CardDecodeFailure, APipeInACapturesPlaceGivesNoneWithoutWaiting) {
    QTemporaryDir folder;
    const QString path = folder.path() + "/capture.png";
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    auto load = std::async(std::launch::async, [&] { return gallerydecode::loadCardThumbnail(path); });
    const bool answered = load.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
        // Let the stuck reader go, so the test ends and reports.
        const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(answered) << "the decode waited on the pipe";
    EXPECT_FALSE(load.get().has_value());
}

// Hostile files named like captures: each is answered without a crash or a long wait, and a header
// that claims a huge picture gives none instead of a huge allocation.
struct HostileCase {
    const char* name;
    const char* file;
    bool mayGivePicture;
};

class HostileCardDecode : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCardDecode, IsAnsweredAndGivesNoHugePicture) {
    const QString path = QStringLiteral("../../../testing/fixtures/hostile/") + GetParam().file;
    ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
    auto load = std::async(std::launch::async, [&] { return gallerydecode::loadCardThumbnail(path); });
    ASSERT_EQ(load.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const std::optional<QImage> image = load.get();
    if (!GetParam().mayGivePicture) {
        EXPECT_FALSE(image.has_value());
    }
    if (image) {
        EXPECT_LE(std::max(image->width(), image->height()), 480);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HostileCardDecode,
                         ::testing::Values(HostileCase{"WidestPng", "png-width-2147483647.png", false},
                                           HostileCase{"VeryWidePng", "png-width-268435456.png", false},
                                           HostileCase{"AncillaryChunkBomb", "png-ancillary-bomb.png", true},
                                           HostileCase{"TruncatedHugeJpeg", "jpeg-65500-truncated.jpg", true}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the decode queue

TEST(DecodeQueue, WorkAskedDuringAPassStartsWhenTheLoopReturnsAndOnlyAFewRunAtOnce) {
    auto& queue = gallerydecode::DecodeQueue::shared();
    ASSERT_GE(queue.threadCount(), 1);
    ASSERT_LE(queue.threadCount(), 4);
    std::atomic<int> started{0}, running{0}, most{0}, finished{0};
    std::atomic<bool> release{false};
    constexpr int jobs = 12;
    for (int i = 0; i < jobs; ++i)
        queue.start([&] {
            ++started;
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            QDeadlineTimer limit(20000);
            while (!release && !limit.hasExpired()) QThread::msleep(1);
            --running;
            ++finished;
        });
    // Nothing starts while this pass of the loop (the paint that asked) goes on.
    QThread::msleep(50);
    EXPECT_EQ(started.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return started.load() == queue.threadCount(); }, 20000));
    release = true;
    ASSERT_TRUE(waitUntil([&] { return finished.load() == jobs; }, 20000));
    EXPECT_EQ(most.load(), queue.threadCount());
}

// ---------------------------------------------------------------- the first page

class GalleryFirstPage : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    std::unique_ptr<GalleryView> view;

    void SetUp() override {
        StoreFixture::SetUp();
        ImageCache::thumbnails().removeAllObjects();
    }
    void open() {
        store = makeStore();
        view = std::make_unique<GalleryView>(*store);
        view->resize(380, 648);
        view->show();
    }
    QList<ImageThumbnailView*> cardsOnScreen() const {
        QList<ImageThumbnailView*> shown;
        for (auto* card : view->cards())
            if (!card->visibleRegion().isEmpty()) shown.append(card);
        return shown;
    }
    ImageThumbnailView* card(const QString& id) const {
        for (auto* c : view->cards())
            if (c->entry().id == id) return c;
        return nullptr;
    }
};

TEST_F(GalleryFirstPage, ShowsTheNewestCapturesInOrderWithTheirOwnPicturesAndDecodesOnlyThoseOnScreen) {
    constexpr int count = 40;
    QStringList newestFirst;
    for (int i = 0; i < count; ++i) {
        const QString name = QString("capture %1.png").arg(i, 2, 10, QChar('0'));
        ASSERT_TRUE(screenLike(720, 450, i).save(at(name), "PNG"));
        setModified(at(name), 1'700'000'000 + i * 60);
        newestFirst.prepend(name);
    }
    open();
    QStringList shownOrder;
    for (auto* c : view->cards()) shownOrder.append(c->entry().id);
    EXPECT_EQ(shownOrder, newestFirst);

    const QList<ImageThumbnailView*> onScreen = cardsOnScreen();
    ASSERT_GE(onScreen.size(), 3);
    ASSERT_LT(onScreen.size(), count) << "the page must scroll for this test to mean anything";
    EXPECT_EQ(onScreen.first()->entry().id, newestFirst.first());
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(onScreen.begin(), onScreen.end(), [](auto* c) { return c->hasThumbnail(); });
    }, 30000));
    for (auto* c : onScreen)
        EXPECT_LT(meanDifference(c->thumbnail(), expectedThumbnail(c->entry().path)), 3.0) << c->entry().id.toStdString();
    // The oldest cards are below the fold: nothing decoded them.
    EXPECT_FALSE(view->cards().last()->hasThumbnail());
    EXPECT_FALSE(ImageCache::thumbnails().object(keyOf(at(newestFirst.last()))).has_value());
}

TEST_F(GalleryFirstPage, AReplacedCaptureShowsItsNewPictureAndNothingIsKeptUnderItsOldKey) {
    capture("older.png", 1'700'000'000, Qt::blue);
    ASSERT_TRUE(screenLike(640, 400, 1).save(at("shot.png"), "PNG"));
    setModified(at("shot.png"), 1'700'000'100);
    open();
    ASSERT_TRUE(waitUntil([&] { return card("shot.png") && card("shot.png")->hasThumbnail(); }, 30000));
    const QString firstKey = card("shot.png")->entry().cacheKey();

    // Replaced after the panel opened: the scan sees the new file and the card follows.
    replaceWith(at("shot.png"), screenLike(640, 400, 2), 1'700'000'200);
    store->reload();
    const QImage second = expectedThumbnail(at("shot.png"));
    ASSERT_TRUE(waitUntil([&] { return meanDifference(card("shot.png")->thumbnail(), second) < 3.0; }, 30000));
    EXPECT_NE(card("shot.png")->entry().cacheKey(), firstKey);

    // Replaced between the scan and the decode: the card still holds the earlier entry, yet shows
    // the file as it is now, and the picture is kept only under the new file's key.
    view->hide();
    ImageCache::thumbnails().removeAllObjects();
    store->reload();
    const QString staleKey = card("shot.png")->entry().cacheKey();
    replaceWith(at("shot.png"), screenLike(640, 400, 3), 1'700'000'300);
    const QImage third = expectedThumbnail(at("shot.png"));
    view->show();
    ASSERT_TRUE(waitUntil([&] { return card("shot.png")->hasThumbnail(); }, 30000));
    EXPECT_LT(meanDifference(card("shot.png")->thumbnail(), third), 3.0);
    EXPECT_FALSE(ImageCache::thumbnails().object(staleKey).has_value());
    EXPECT_TRUE(ImageCache::thumbnails().object(keyOf(at("shot.png"))).has_value());
}

TEST_F(GalleryFirstPage, ACaptureDeletedAndMadeAgainUnderItsNameGetsItsOwnPicture) {
    capture("a.png", 1'700'000'000, Qt::red);
    open();
    ASSERT_TRUE(waitUntil([&] { return card("a.png") && card("a.png")->hasThumbnail(); }, 30000));
    QFile::remove(at("a.png"));
    store->reload();
    ASSERT_TRUE(waitUntil([&] { return view->cards().isEmpty(); }));
    // The same name, date and size: only the file number tells the two apart.
    capture("a.png", 1'700'000'000, Qt::green);
    store->reload();
    ASSERT_TRUE(waitUntil([&] { return card("a.png") && card("a.png")->hasThumbnail(); }, 30000));
    const QColor shown = card("a.png")->thumbnail().pixelColor(2, 2);
    EXPECT_EQ(shown.green(), 255);
    EXPECT_EQ(shown.red(), 0);
}
