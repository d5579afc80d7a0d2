// Full-screen and window captures against a private X server whose pixels the test controls.
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/capture/Downsampling.h"
#include "quillora/editor/ImageCache.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPainter>
#include <cstring>
#include <stdexcept>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace quillora::capture;
namespace x11 = quillora::platform::x11;
namespace fs = std::filesystem;

namespace {

quillora::testing::Xvfb* server = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        server = new quillora::testing::Xvfb({.width = 400, .height = 300});
        server->exportDisplay();
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "capture-x11-tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    void TearDown() override { delete server; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

xcb_window_t solidWindow(const x11::X11Connection& c, int x, int y, int w, int h, std::uint32_t pixel) {
    xcb_window_t win = xcb_generate_id(c.get());
    std::uint32_t values[] = {pixel, 1};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, c.rootWindow(), static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      c.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c.get(), win);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return win;
}

} // namespace

TEST(FullScreenCapture, TakesTheWholeDisplayWithItsPixels) {
    x11::X11Connection c(server->display());
    auto win = solidWindow(c, 50, 60, 30, 20, 0x00336699);
    QImage image = ScreenCaptureManager::captureFullScreen(false);
    EXPECT_EQ(image.size(), QSize(400, 300));
    EXPECT_EQ(image.pixel(60, 70) & 0xffffff, 0x336699u);
    xcb_destroy_window(c.get(), win);
    xcb_flush(c.get());
}

// A capture's pixels are the grab's read-only memory: marking them up (as the editor does) paints
// on the image's own copy, and the capture taken after it shows the screen, not the marks.
TEST(FullScreenCapture, PaintingOnACaptureLeavesTheGrabAlone) {
    x11::X11Connection c(server->display());
    auto win = solidWindow(c, 50, 60, 30, 20, 0x00336699);
    QImage image = ScreenCaptureManager::captureFullScreen(false);
    const uchar* grabMemory = image.constBits();
    {
        QPainter painter(&image);
        painter.fillRect(QRect(55, 65, 10, 10), QColor(0xff, 0x00, 0x00));
    }
    EXPECT_NE(image.constBits(), grabMemory) << "the marks went into the grab's memory";
    EXPECT_EQ(image.pixel(60, 70) & 0xffffff, 0xff0000u);
    image = QImage(); // the grab goes back for the next capture
    const QImage next = ScreenCaptureManager::captureFullScreen(false);
    EXPECT_EQ(next.pixel(60, 70) & 0xffffff, 0x336699u);
    xcb_destroy_window(c.get(), win);
    xcb_flush(c.get());
}

TEST(WindowCapture, TakesTheWindowAndCutsTheCropInsideIt) {
    ScreenCaptureManager manager(fs::temp_directory_path() / "unused-images");
    x11::X11Connection c(server->display());
    auto win = solidWindow(c, 100, 100, 80, 50, 0x00aa2211);
    QImage whole = manager.captureWindowImage(win);
    EXPECT_EQ(whole.size(), QSize(80, 50));
    EXPECT_EQ(whole.pixel(5, 5) & 0xffffff, 0xaa2211u);
    // A crop half outside the window is clipped to it.
    QImage cut = manager.captureWindowImage(win, QRect(150, 120, 100, 100));
    EXPECT_EQ(cut.size(), QSize(30, 30));
    try {
        manager.captureWindowImage(win, QRect(0, 0, 10, 10));
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code, CaptureError::Code::saveFailed);
        EXPECT_STREQ(e.what(), "Failed to save image");
    }
    try {
        manager.captureWindowImage(0x7ffffff0);
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code, CaptureError::Code::windowNotFound);
    }
    xcb_destroy_window(c.get(), win);
    xcb_flush(c.get());
}

TEST(FullScreenCapture, SaveAndCopyPutsTheSamePixelsInTheFileAndOnTheClipboard) {
    quillora::testing::TempHome home;
    ScreenCaptureManager manager;
    EXPECT_EQ(manager.imagesDir, home.path() / ".quillora" / "images");
    auto [url, thumbnail] = manager.captureAndSaveFullScreen();
    EXPECT_TRUE(fs::exists(url));
    EXPECT_FALSE(thumbnail.isNull());
    EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), 480);
    auto file = quillora::platform::decodePngFile(url);
    EXPECT_EQ(file.width, 400);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    QByteArray png = data->data("image/png");
    auto copied = quillora::platform::decodePng(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                                static_cast<size_t>(png.size()));
    EXPECT_EQ(copied, file);
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
}

// The clipboard keeps the capture's PNG bytes only: the grab's memory goes back to the grabber as
// soon as the capture is saved (held by the clipboard, every capture needed a second full-screen
// segment), and the picture for Qt clients and other image types is decoded when a paste asks.
TEST(FullScreenCapture, TheClipboardHoldsTheEncodedCopyAndGivesTheGrabBack) {
    quillora::testing::TempHome home;
    ScreenCaptureManager manager;
    x11::X11Connection c(server->display());
    auto win = solidWindow(c, 20, 30, 40, 50, 0x00cc4411);
    x11::releaseIdleGrabMemory(std::chrono::seconds(0));
    const fs::path url = manager.captureAndSaveFullScreen().first;
    EXPECT_TRUE(x11::releaseIdleGrabMemory(std::chrono::seconds(0))) << "the grab is still held after the capture";

    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasImage());
    const QImage pasted = QGuiApplication::clipboard()->image();
    const auto file = quillora::platform::decodePngFile(url);
    ASSERT_EQ(pasted.size(), QSize(file.width, file.height));
    EXPECT_EQ(pasted.pixel(30, 40) & 0xffffff, 0xcc4411u);
    const QImage rgba = pasted.convertToFormat(QImage::Format_RGBA8888);
    quillora::platform::RgbaImage seen(rgba.width(), rgba.height());
    for (int y = 0; y < rgba.height(); ++y) std::memcpy(seen.row(y), rgba.constScanLine(y), seen.stride());
    EXPECT_TRUE(seen == file) << "the pasted picture differs from the file";
    xcb_destroy_window(c.get(), win);
    xcb_flush(c.get());
}

// A run of captures keeps every card (the gallery finds it without reading the file) while the
// pixels held stay within the cache's bound: the older cards are packed.
TEST(FullScreenCapture, ARunOfCapturesKeepsItsCardsWithinTheCacheBound) {
    quillora::testing::TempHome home;
    ScreenCaptureManager manager;
    auto& cache = quillora::editor::ImageCache::thumbnails();
    cache.removeAllObjects();
    std::vector<fs::path> saved;
    for (int i = 0; i < 10; ++i) saved.push_back(manager.captureAndSaveFullScreen().first); // 469 KB cards
    EXPECT_LE(cache.bytes(), qint64(2) << 20);
    EXPECT_GT(cache.packedBytes(), 0);
    for (const fs::path& file : saved) {
        SCOPED_TRACE(file.filename().string());
        const auto key = thumbnailCacheKey(file);
        ASSERT_TRUE(key);
        const auto card = cache.unpack(QString::fromStdString(*key));
        ASSERT_TRUE(card);
        EXPECT_EQ(card->size(), QSize(400, 300));
    }
    cache.removeAllObjects();
}

// What a copy puts on the clipboard: a long image goes as the reduced copy other programs can
// paste (at most 8000 pixels on its long side, its shape kept), an ordinary one at full size.
TEST(CopyImage, LongImagesGoToTheClipboardReduced) {
    const struct {
        const char* name;
        QSize size;
        QSize expected;
    } rows[] = {
        {"ordinary", {400, 300}, {400, 300}},
        {"tall scrolling capture", {600, 9000}, {533, 8000}},
        {"long and narrow", {300, 4000}, {300, 4000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QImage image(row.size, QImage::Format_RGB32);
        image.fill(QColor(40, 120, 200));
        ASSERT_TRUE(copyImageToPasteboard(image));
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        ASSERT_TRUE(data);
        const QByteArray png = data->data("image/png");
        const auto copied = quillora::platform::decodePng(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                                          static_cast<size_t>(png.size()));
        EXPECT_NEAR(copied.width, row.expected.width(), 1);
        EXPECT_NEAR(copied.height, row.expected.height(), 1);
    }
}

// The display is found before the screen is ready and its pixels are read only after: what the
// wait removes (a card of ours hidden meanwhile) is not in the file, and a wait that gives up
// leaves no file behind.
TEST(FullScreenCapture, PixelsAreReadOnlyOnceTheScreenIsReady) {
    const struct {
        const char* name;
        bool readyGivesUp;
    } rows[] = {
        {"card hidden while waiting", false},
        {"wait gives up", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        quillora::testing::TempHome home;
        ScreenCaptureManager manager;
        x11::X11Connection c(server->display());
        const auto backdrop = solidWindow(c, 0, 0, 400, 300, 0x0022aa44);
        const auto card = solidWindow(c, 100, 80, 120, 90, 0x00dd1133);
        bool waited = false;
        auto whenReady = [&] {
            waited = true;
            xcb_destroy_window(c.get(), card);
            std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
            if (row.readyGivesUp) throw std::runtime_error("not ready");
        };
        if (row.readyGivesUp) {
            EXPECT_THROW(manager.captureAndSaveFullScreen(whenReady), std::runtime_error);
            std::error_code ec;
            EXPECT_TRUE(fs::is_empty(manager.imagesDir, ec)) << "a capture that gave up left a file";
        } else {
            const fs::path url = manager.captureAndSaveFullScreen(whenReady).first;
            const QImage file(QString::fromStdString(url.string()));
            ASSERT_FALSE(file.isNull());
            EXPECT_EQ(file.pixel(150, 120) & 0xffffff, 0x22aa44u) << "the card hidden before the grab is in the file";
        }
        EXPECT_TRUE(waited);
        xcb_destroy_window(c.get(), backdrop);
        xcb_flush(c.get());
    }
}
