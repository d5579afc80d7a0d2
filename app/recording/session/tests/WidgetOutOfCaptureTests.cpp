// The recording widget never shows in a captured frame, from the first one on: the real widget
// follows the coordinator through many starts in a row on a private desktop (Xvfb, openbox, picom),
// while the real display stream, started where the recorder starts it, captures the screen. Every
// frame is looked at where the widget stands.
#include "RecordingDesktop.h"
#include "SessionDoubles.h"

#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recording/session/SessionPanels.h"
#include "quillora/testing/Process.h"

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace x11 = quillora::platform::x11;
using namespace sessiontest;
using namespace std::chrono_literals;
using State = quillora::recording::RecordingCoordinator::CoordinatorState;

namespace {

constexpr std::uint32_t kDesktopColour = 0x2a6f4e;

bool farFrom(std::uint32_t pixel, std::uint32_t colour) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(pixel >> shift & 0xff) - int(colour >> shift & 0xff)) > 40) return true;
    return false;
}

// One colour over the whole screen, beneath every other window: wherever the widget leaks into a
// picture, the picture is not that colour. Ready once the compositing manager keeps its pixels (the
// stream draws it from them where the widget covers it).
bool coverScreen(x11::X11Connection& c, int width, int height, bool compositing = true) {
    const xcb_window_t win = xcb_generate_id(c.get());
    const std::uint32_t values[] = {kDesktopColour, 1};
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, c.rootWindow(), 0, 0, std::uint16_t(width), std::uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c.get(), win);
    const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
    xcb_configure_window(c.get(), win, XCB_CONFIG_WINDOW_STACK_MODE, below);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    if (!compositing) return true;
    return quillora::testing::waitUntil(
        [&] {
            const xcb_pixmap_t pixmap = xcb_generate_id(c.get());
            xcb_generic_error_t* e = xcb_request_check(c.get(), xcb_composite_name_window_pixmap_checked(c.get(), win, pixmap));
            if (!e) xcb_free_pixmap(c.get(), pixmap);
            std::free(e);
            return e == nullptr;
        },
        20s);
}

// How many pixels of `area` (every second one) are not the desktop's colour, in a BGRA picture.
int strangePixels(const std::uint8_t* data, size_t stride, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); y += 2) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + stride * size_t(y));
        for (int x = area.left(); x <= area.right(); x += 2) n += farFrom(row[x], kDesktopColour);
    }
    return n;
}

// The screen itself at `area`, as the server holds it (the compositing manager's picture).
int strangePixelsOnScreen(x11::X11Connection& c, const QRect& area) {
    auto* image = xcb_get_image_reply(c.get(),
                                      xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.rootWindow(), std::int16_t(area.x()),
                                                    std::int16_t(area.y()), std::uint16_t(area.width()),
                                                    std::uint16_t(area.height()), ~0u),
                                      nullptr);
    if (!image) return 0;
    const int n = strangePixels(xcb_get_image_data(image), size_t(area.width()) * 4, QRect(QPoint(0, 0), area.size()));
    std::free(image);
    return n;
}

// The frames of one start: how many were captured and how many showed the widget.
struct FrameCount {
    std::mutex lock;
    long long frames = 0;
    long long showingIt = 0;
    int mostPixels = 0;
};

} // namespace

TEST(RecordingWidgetOutOfCaptures, NeverInAFrameAcrossFiftyStartsInARow) {
    constexpr int kWidth = 1280, kHeight = 720, kStarts = 50;
    recordingtest::RecordingDesktop desktop(kWidth, kHeight, false, true);
    ASSERT_TRUE(desktop.compositing());
    x11::X11Connection connection;
    ASSERT_TRUE(coverScreen(connection, kWidth, kHeight)) << "the compositing manager never took the desktop's window";

    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "recording-widget-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    // Where the widget stands: 280 × 52, 16 px inside the screen's top-right corner.
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect place(visible.right() + 1 - 280 - 16, visible.top() + 16, 280, 52);

    // The real stream, started and ended where the recorder starts and ends its own.
    std::mutex streamLock;
    std::unique_ptr<x11::CaptureStream> stream;
    std::shared_ptr<FrameCount> counts;
    Rig rig;
    quillora::recording::session::SessionWidget widget(*rig.coordinator);
    widget.observeCoordinator();
    rig.recorder->onPrewarm = [&] {
        x11::CaptureStream::Options options;
        options.area = {0, 0, kWidth, kHeight};
        options.fps = 30;
        options.showCursor = false;
        std::shared_ptr<FrameCount> into;
        {
            std::lock_guard g(streamLock);
            into = counts;
        }
        auto s = std::make_unique<x11::CaptureStream>(options, [into, place](const x11::CapturedFrame& f) {
            const int n = strangePixels(f.data, f.stride, place);
            std::lock_guard g(into->lock);
            ++into->frames;
            into->showingIt += n > 20;
            into->mostPixels = std::max(into->mostPixels, n);
        });
        s->start();
        std::lock_guard g(streamLock);
        stream = std::move(s);
    };
    rig.recorder->onStreamEnd = [&] {
        std::unique_ptr<x11::CaptureStream> s;
        {
            std::lock_guard g(streamLock);
            s = std::move(stream);
        }
        if (s) s->stop();
    };
    auto framesSoFar = [&] {
        std::lock_guard g(counts->lock);
        return counts->frames;
    };

    int startsShowingIt = 0;
    long long framesShowingIt = 0;
    for (int start = 0; start < kStarts; ++start) {
        {
            std::lock_guard g(streamLock);
            counts = std::make_shared<FrameCount>();
        }
        rig.coordinator->start(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); })) << "start " << start;
        rig.chooser->finish(RecordingChoice::fullScreen);
        ASSERT_TRUE(rig.waitFor(State::countingDown)) << "start " << start;
        // The countdown's first frames, then the recording's.
        ASSERT_TRUE(pumpUntil([&] { return framesSoFar() >= 10; })) << "start " << start << ": no frames";
        rig.tickCountdown();
        ASSERT_TRUE(rig.waitFor(State::recording)) << "start " << start;
        const long long recordingFrom = framesSoFar();
        ASSERT_TRUE(pumpUntil([&] { return framesSoFar() >= recordingFrom + 10; })) << "start " << start;
        // Meanwhile the widget is on the screen itself: the frames had something to leave out.
        ASSERT_TRUE(pumpUntil([&] { return strangePixelsOnScreen(connection, place) > 100; }))
            << "start " << start << ": the widget never showed on the screen";
        rig.coordinator->stopRecording();
        ASSERT_TRUE(rig.waitFor(State::idle)) << "start " << start;
        ASSERT_TRUE(pumpUntil([&] { return widget.panel() == nullptr; }));
        std::lock_guard g(counts->lock);
        if (counts->showingIt > 0) {
            ++startsShowingIt;
            framesShowingIt += counts->showingIt;
            ADD_FAILURE() << "start " << start << ": the widget showed in " << counts->showingIt << " of " << counts->frames
                          << " frames (up to " << counts->mostPixels << " of its sampled pixels)";
        }
    }
    EXPECT_EQ(startsShowingIt, 0) << "in " << framesShowingIt << " frames in all";
    rig.coordinator->waitForBackgroundWork();
}

namespace {
std::uint32_t pixelOnScreen(x11::X11Connection& c, QPoint at) {
    auto* image = xcb_get_image_reply(
        c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.rootWindow(), std::int16_t(at.x()), std::int16_t(at.y()), 1, 1, ~0u),
        nullptr);
    if (!image) return 0;
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image), 4);
    std::free(image);
    return pixel & 0xffffff;
}
} // namespace

// From the countdown's row to the recording's, the pill behind the controls is drawn whole again
// (it was only redrawn where controls appeared, leaving its ends and the gaps between them
// missing) and, without a compositing manager, the window outside the pill shows the desktop, not
// a grey box.
class RecordingWidgetPill : public ::testing::TestWithParam<bool> {};

TEST_P(RecordingWidgetPill, IsWholeOnScreenOnceTheRecordingRuns) {
    constexpr int kWidth = 1280, kHeight = 720;
    recordingtest::RecordingDesktop desktop(kWidth, kHeight, false, true, GetParam());
    ASSERT_EQ(desktop.compositing(), GetParam());
    x11::X11Connection connection;
    ASSERT_TRUE(coverScreen(connection, kWidth, kHeight, GetParam()));
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "recording-widget-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Rig rig;
    quillora::recording::session::SessionWidget widget(*rig.coordinator);
    widget.observeCoordinator();
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    ASSERT_TRUE(pumpUntil([&] { return widget.panel() && widget.panel()->isVisible(); }));
    // The countdown's row first: its pill is on the screen before the row changes.
    QWidget* panel = widget.panel();
    const auto buttons = panel->findChildren<QAbstractButton*>();
    ASSERT_GE(buttons.size(), 2);
    QAbstractButton* cancel = buttons.back();
    ASSERT_TRUE(pumpUntil([&] {
        return cancel->isVisible() && farFrom(pixelOnScreen(connection, cancel->mapToGlobal(cancel->rect().center())), kDesktopColour);
    }));
    rig.tickCountdown();
    ASSERT_TRUE(rig.waitFor(State::recording));
    QAbstractButton* mic = buttons.front();
    QAbstractButton* pause = buttons.at(1);
    ASSERT_TRUE(pumpUntil([&] { return mic->isVisible() && pause->isVisible(); }));
    const int midY = panel->mapToGlobal(QPoint(0, panel->height() / 2)).y();
    const int pillLeft = mic->mapToGlobal(QPoint(0, 0)).x() - 14;
    const QPoint leftEnd(pillLeft + 6, midY);
    const QPoint between((mic->mapToGlobal(QPoint(mic->width(), 0)).x() + pause->mapToGlobal(QPoint(0, 0)).x()) / 2, midY);
    const QPoint outside(panel->mapToGlobal(QPoint(2, panel->height() / 2)));
    ASSERT_LT(outside.x(), pillLeft);
    const bool whole = pumpUntil([&] {
        return farFrom(pixelOnScreen(connection, leftEnd), kDesktopColour) && farFrom(pixelOnScreen(connection, between), kDesktopColour) &&
               !farFrom(pixelOnScreen(connection, outside), kDesktopColour);
    });
    EXPECT_TRUE(whole) << std::hex << "pill's left end " << pixelOnScreen(connection, leftEnd) << ", between the buttons "
                       << pixelOnScreen(connection, between) << ", left of the pill " << pixelOnScreen(connection, outside)
                       << " (the desktop is " << kDesktopColour << ")";
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    rig.coordinator->waitForBackgroundWork();
}

INSTANTIATE_TEST_SUITE_P(Desktops, RecordingWidgetPill, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "compositing" : "withoutCompositor"); });

// When the countdown ends the cancel button fades out and the stop button fades in (one the pill
// already showed keeps no clicks while it goes); with reduce motion they swap at once.
class RecordingWidgetButtons : public ::testing::TestWithParam<bool> {};

TEST_P(RecordingWidgetButtons, CancelGivesWayToStopWithAFadeUnlessMotionIsReduced) {
    const bool reduceMotion = GetParam();
    recordingtest::RecordingDesktop desktop(1280, 720, false, true, true);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "recording-widget-tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Rig rig;
    quillora::recording::session::SessionWidget widget(*rig.coordinator);
    widget.reduceMotion = [reduceMotion] { return reduceMotion; };
    widget.observeCoordinator();
    rig.coordinator->start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(rig.chooser->pending); }));
    rig.chooser->finish(RecordingChoice::fullScreen);
    ASSERT_TRUE(rig.waitFor(State::countingDown));
    ASSERT_TRUE(pumpUntil([&] { return widget.panel() && widget.panel()->isVisible(); }));
    QAbstractButton* cancel = nullptr;
    QAbstractButton* stop = nullptr;
    for (auto* b : widget.panel()->findChildren<QAbstractButton*>()) {
        if (b->accessibleName() == "Cancel") cancel = b;
        if (b->accessibleName() == "Stop recording") stop = b;
    }
    ASSERT_TRUE(cancel && stop);
    auto shown = [](QAbstractButton* b) {
        const QVariant v = b->property("shownOpacity");
        return v.isValid() ? v.toDouble() : 1.0;
    };
    // The pill's first showing: the countdown's cancel is simply there.
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(shown(cancel), 1.0);
    EXPECT_FALSE(stop->isVisible());

    rig.tickCountdown();
    ASSERT_NE(rig.state(), State::countingDown);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    if (reduceMotion) {
        EXPECT_EQ(shown(stop), 1.0);
        EXPECT_FALSE(cancel->isVisible());
    } else {
        EXPECT_EQ(shown(stop), 0.0) << "the stop button comes in from transparent";
        EXPECT_TRUE(cancel->isVisible()) << "the cancel button fades out before it goes";
        EXPECT_TRUE(pumpUntil([&] { return !cancel->isVisible() && shown(stop) == 1.0; }));
    }
    ASSERT_TRUE(rig.waitFor(State::recording));
    EXPECT_TRUE(stop->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    rig.coordinator->stopRecording();
    ASSERT_TRUE(rig.waitFor(State::idle));
    rig.coordinator->waitForBackgroundWork();
}

INSTANTIATE_TEST_SUITE_P(Motion, RecordingWidgetButtons, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "reduced" : "full"); });
