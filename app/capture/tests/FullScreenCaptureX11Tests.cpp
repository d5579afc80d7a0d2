// Full-screen and window captures against a private X server whose pixels the test controls.
#include "quillora/capture/ScreenCaptureManager.h"
#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/Xvfb.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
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
