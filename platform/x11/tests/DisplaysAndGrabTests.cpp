#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/DimmedScreen.h"
#include "quillora/platform/x11/Displays.h"
#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Xvfb.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

using namespace quillora::platform::x11;

namespace {

class X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new quillora::testing::Xvfb({.width = 640, .height = 480});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static quillora::testing::Xvfb* server;

    // An unmanaged window with a solid background, so its pixels are known exactly.
    static unsigned solidWindow(const X11Connection& c, Rect r, std::uint32_t pixel) {
        xcb_window_t w = xcb_generate_id(c.get());
        std::uint32_t values[] = {pixel, 1};
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), static_cast<int16_t>(r.x),
                          static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c.get(), w);
        std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
        return w;
    }
};
quillora::testing::Xvfb* X11Test::server = nullptr;

} // namespace

TEST_F(X11Test, OneDisplayCoversTheScreen) {
    X11Connection c(server->display());
    auto displays = activeDisplays(c);
    ASSERT_FALSE(displays.empty());
    EXPECT_EQ(displays[0].frame, (Rect{0, 0, 640, 480}));
    EXPECT_TRUE(displayContaining(displays, {639, 479}).has_value());
    EXPECT_FALSE(displayContaining(displays, {640, 10}).has_value());
}

TEST_F(X11Test, PointerFollowsSyntheticMoves) {
    X11Connection c(server->display());
    SyntheticInput input(c);
    input.movePointer(123, 45);
    auto p = pointerLocation(c);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 123);
    EXPECT_EQ(p->y, 45);
}

TEST_F(X11Test, GrabReturnsTheExactPixelsOfAnArea) {
    X11Connection c(server->display());
    xcb_window_t w = solidWindow(c, {10, 20, 64, 48}, 0x00ff8040);
    ScreenGrabber grabber(c);
    auto grab = grabber.grab({0, 0, 100, 100});
    ASSERT_EQ(grab->width(), 100);
    auto rgba = grab->toRgba();
    const std::uint8_t* inside = rgba.row(30) + 20 * 4;
    EXPECT_EQ(inside[0], 0xff);
    EXPECT_EQ(inside[1], 0x80);
    EXPECT_EQ(inside[2], 0x40);
    EXPECT_EQ(inside[3], 0xff);
    const std::uint8_t* outside = rgba.row(5) + 5 * 4;
    EXPECT_FALSE(outside[0] == 0xff && outside[1] == 0x80);
    xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
}

// A released grab's memory serves the next grab of a like size (no fresh pages to fault in);
// a grab still held is never written into, and each grab shows the screen as it is now.
TEST_F(X11Test, GrabMemoryIsReusedOnlyOnceReleased) {
    X11Connection c(server->display());
    ScreenGrabber grabber(c);
    xcb_window_t w = solidWindow(c, {10, 20, 64, 48}, 0x00ff8040);
    auto first = grabber.grab({0, 0, 200, 100});
    const std::uint8_t* firstMemory = first->data();
    auto held = grabber.grab({0, 0, 200, 100});
    EXPECT_NE(held->data(), firstMemory) << "a grab still held keeps its memory";
    const auto heldPixels = held->toRgba();
    first.reset();
    xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
    xcb_window_t other = solidWindow(c, {10, 20, 64, 48}, 0x000040ff);
    auto next = grabber.grab({0, 0, 200, 100});
    EXPECT_EQ(next->data(), firstMemory) << "the released grab's memory is used again";
    const std::uint8_t* inside = next->toRgba().row(30) + 20 * 4;
    EXPECT_EQ(inside[0], 0x00);
    EXPECT_EQ(inside[1], 0x40);
    EXPECT_EQ(inside[2], 0xff);
    EXPECT_EQ(held->toRgba(), heldPixels) << "the held grab is untouched";
    xcb_destroy_window(c.get(), other);
    xcb_flush(c.get());
}

// This process only reads a grab: the shared memory the server writes into is mapped read-only
// here (a write would fault), which is also the cheaper mapping to read from for the first time.
TEST_F(X11Test, GrabMemoryIsMappedReadOnly) {
    X11Connection c(server->display());
    ScreenGrabber grabber(c);
    auto grab = grabber.grab({0, 0, 320, 240});
    const auto at = reinterpret_cast<std::uintptr_t>(grab->data());
    std::ifstream maps("/proc/self/maps");
    std::string line, permissions;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 && from <= at && at < to) {
            permissions = line.substr(line.find(' ') + 1, 4);
            break;
        }
    }
    EXPECT_EQ(permissions, "r--s") << "the grab is not a read-only shared mapping: " << line;
}

// The kept memory goes once captures stop: a release while a grab holds it, or before it was idle
// long enough, keeps it; after that the next grab gets fresh memory.
TEST_F(X11Test, IdleGrabMemoryIsReleasedOnlyAfterItsIdleTime) {
    X11Connection c(server->display());
    ScreenGrabber grabber(c);
    releaseIdleGrabMemory(std::chrono::seconds(0)); // what an earlier test left
    auto held = grabber.grab({0, 0, 320, 200});
    EXPECT_FALSE(releaseIdleGrabMemory(std::chrono::seconds(0))) << "a held grab is never released";
    held.reset();
    EXPECT_FALSE(releaseIdleGrabMemory(std::chrono::hours(1))) << "released before it was idle long enough";
    EXPECT_TRUE(releaseIdleGrabMemory(std::chrono::seconds(0)));
    EXPECT_FALSE(releaseIdleGrabMemory(std::chrono::seconds(0))) << "nothing is left to release";
    auto next = grabber.grab({0, 0, 320, 200});
    EXPECT_EQ(next->toRgba().width, 320) << "a grab after the release works";
}

TEST_F(X11Test, GrabClipsToTheScreenAndRefusesAreasOutsideIt) {
    X11Connection c(server->display());
    ScreenGrabber grabber(c);
    auto grab = grabber.grab({600, 460, 100, 100});
    EXPECT_EQ(grab->width(), 40);
    EXPECT_EQ(grab->height(), 20);
    EXPECT_THROW(grabber.grab({700, 0, 10, 10}), X11Error);
}

TEST_F(X11Test, WindowListFindsAMappedWindowWithItsFrame) {
    X11Connection c(server->display());
    xcb_window_t w = solidWindow(c, {200, 100, 50, 40}, 0x00102030);
    auto found = findWindow(c, w);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->content, (Rect{200, 100, 50, 40}));
    EXPECT_FALSE(findWindow(c, 0x7fffffff).has_value());
    xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
}

// A window's kind comes from its _NET_WM_WINDOW_TYPE: the first kind the layer knows, a window
// without the property counting as normal.
TEST_F(X11Test, WindowListReadsEachWindowsKind) {
    X11Connection c(server->display());
    auto intern = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    struct Case {
        std::vector<const char*> kinds;
        WindowType expected;
    };
    const std::vector<Case> cases{{{}, WindowType::normal},
                                  {{"_NET_WM_WINDOW_TYPE_DOCK"}, WindowType::dock},
                                  {{"_NET_WM_WINDOW_TYPE_DESKTOP"}, WindowType::desktop},
                                  {{"_NET_WM_WINDOW_TYPE_NOTIFICATION"}, WindowType::notification},
                                  {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_DIALOG"}, WindowType::dialog}};
    for (const auto& test : cases) {
        const xcb_window_t w = solidWindow(c, {300, 200, 60, 60}, 0x00405060);
        std::vector<xcb_atom_t> atoms;
        for (const char* kind : test.kinds) atoms.push_back(intern(kind));
        if (!atoms.empty())
            xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, intern("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                                uint32_t(atoms.size()), atoms.data());
        std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
        const auto found = findWindow(c, w);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->type, test.expected) << (test.kinds.empty() ? "no kind" : test.kinds.back());
        xcb_destroy_window(c.get(), w);
        xcb_flush(c.get());
    }
}

// The top row's alpha that the corner-radius estimate reads: opaque across a square window,
// transparent where a rounded bounding shape cuts the corners, and an error for a window that is
// not on screen.
TEST_F(X11Test, WindowTopRowShowsWhereTheShapeCutsTheCorners) {
    X11Connection c(server->display());
    const xcb_window_t square = solidWindow(c, {20, 20, 120, 80}, 0x00ffffff);
    const auto squareRow = windowTopRowAlpha(c, square);
    EXPECT_EQ(squareRow.width, 120);
    EXPECT_EQ(squareRow.height, 80);
    ASSERT_EQ(squareRow.alpha.size(), 120u);
    EXPECT_EQ(squareRow.alpha.front(), 255);
    EXPECT_EQ(squareRow.alpha.back(), 255);

    const xcb_window_t round = solidWindow(c, {200, 20, 120, 80}, 0x00ffffff);
    // Corners of radius 9: the top row starts 9 pixels in, lower rows further out.
    std::vector<xcb_rectangle_t> rows;
    for (int y = 0; y < 80; ++y) {
        const int inset = y < 9 ? 9 - y : 0;
        rows.push_back({int16_t(inset), int16_t(y), uint16_t(120 - 2 * inset), 1});
    }
    xcb_shape_rectangles(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, round, 0, 0,
                         uint32_t(rows.size()), rows.data());
    const auto roundRow = windowTopRowAlpha(c, round);
    ASSERT_EQ(roundRow.alpha.size(), 120u);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(roundRow.alpha[size_t(x)], 0) << x;
    EXPECT_EQ(roundRow.alpha[9], 255);
    EXPECT_EQ(roundRow.alpha[110], 255);
    EXPECT_EQ(roundRow.alpha[111], 0);

    xcb_unmap_window(c.get(), square);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    EXPECT_THROW(windowTopRowAlpha(c, square), std::runtime_error);
    xcb_destroy_window(c.get(), square);
    xcb_destroy_window(c.get(), round);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    EXPECT_THROW(windowTopRowAlpha(c, square), std::runtime_error);
}

namespace {

std::uint32_t rootPixel(const X11Connection& c, int x, int y) {
    auto* image = xcb_get_image_reply(c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.rootWindow(), int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    std::uint32_t v = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&v, xcb_get_image_data(image), 4);
    std::free(image);
    return v & 0xffffffu;
}

// Each channel times (255 - alpha) / 255, rounded: black at alpha painted over the pixel.
std::uint32_t darkened(std::uint32_t pixel, int alpha) {
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
        const int channel = int((pixel >> shift) & 0xff);
        out |= std::uint32_t((channel * (255 - alpha) + 127) / 255) << shift;
    }
    return out;
}

bool within1(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 1) return false;
    return true;
}

} // namespace

// The server's darkened copy of the screen, shown as a fresh window's background: without any
// drawing by the window's owner, the window reads as the screen under it (other programs' windows
// included) with each channel darkened by the dim, for the first step of the picker's fade and
// for its end, and for an area that starts away from the screen's corner.
TEST_F(X11Test, ADimmedScreenShowsTheScreenDarkenedTheMomentItsWindowMaps) {
    X11Connection c(server->display());
    struct Spot {
        Rect rect;
        std::uint32_t pixel;
    } spots[] = {{{20, 20, 100, 80}, 0xc8285a}, {{140, 20, 100, 80}, 0xffffff}, {{260, 20, 100, 80}, 0x000000}, {{380, 20, 100, 80}, 0x0180fe}};
    std::vector<unsigned> shown;
    for (const auto& s : spots) shown.push_back(solidWindow(c, s.rect, s.pixel));
    for (int alpha : {10, 71, 255}) {
        for (const Rect area : {Rect{0, 0, 640, 480}, Rect{10, 15, 400, 100}}) {
            auto dimmed = DimmedScreen::make(c.get(), area, alpha);
            const std::uint32_t undimmedCopy = dimmed ? dimmed->undimmed() : 0;
            ASSERT_TRUE(dimmed.has_value());
            // A window with nothing drawn in it: only its background can show.
            const xcb_window_t w = xcb_generate_id(c.get());
            const std::uint32_t redirect = 1;
            xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), 0, 0, uint16_t(area.width), uint16_t(area.height), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen()->root_visual, XCB_CW_OVERRIDE_REDIRECT, &redirect);
            dimmed->becomeBackgroundOf(w);
            xcb_map_window(c.get(), w);
            std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
            for (const auto& s : spots) {
                const int sx = s.rect.x + 30, sy = s.rect.y + 30; // a point of the screen under the spot
                if (!area.contains(sx, sy)) continue;
                const std::uint32_t at = rootPixel(c, sx - area.x, sy - area.y);
                EXPECT_TRUE(within1(at, darkened(s.pixel, alpha)))
                    << std::hex << at << " for " << darkened(s.pixel, alpha) << " (alpha " << std::dec << alpha << ", area x " << area.x << ")";
                auto kept = ScreenGrabber(c).grabDrawable(undimmedCopy, {sx - area.x, sy - area.y, 1, 1});
                std::uint32_t was = 0;
                std::memcpy(&was, kept->data(), 4);
                EXPECT_EQ(was & 0xffffffu, s.pixel) << "the undarkened copy";
            }
            xcb_destroy_window(c.get(), w);
            std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
        }
    }
    for (unsigned w : shown) xcb_destroy_window(c.get(), w);
    xcb_flush(c.get());
}

// Taking the background off lets the window show nothing of the copy any more: a window mapped
// again after clearBackground keeps what was on the screen under it.
TEST_F(X11Test, AClearedBackgroundShowsTheCopyNoMore) {
    X11Connection c(server->display());
    const unsigned under = solidWindow(c, {0, 300, 200, 100}, 0x20c040);
    auto dimmed = DimmedScreen::make(c.get(), {0, 300, 200, 100}, 71);
    ASSERT_TRUE(dimmed.has_value());
    const xcb_window_t w = xcb_generate_id(c.get());
    const std::uint32_t redirect = 1;
    xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, c.rootWindow(), 0, 300, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      c.screen()->root_visual, XCB_CW_OVERRIDE_REDIRECT, &redirect);
    dimmed->becomeBackgroundOf(w);
    clearBackground(c.get(), w);
    xcb_map_window(c.get(), w);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    EXPECT_EQ(rootPixel(c, 50, 350), 0x20c040u);
    xcb_destroy_window(c.get(), w);
    xcb_destroy_window(c.get(), under);
    xcb_flush(c.get());
}

// The server's memory for the copies is kept for the next copy of the same size (filling fresh
// memory costs far more than the copying), made ahead by prepare, and freed once idle for the
// time asked.
TEST_F(X11Test, TheServersCopiesAreKeptForTheNextAndFreedWhenIdle) {
    X11Connection c(server->display());
    DimmedScreen::releaseIdle(c.get(), std::chrono::seconds(0));
    DimmedScreen::prepare(c.get(), {0, 0, 320, 200});
    std::uint32_t first = 0;
    {
        auto copy = DimmedScreen::make(c.get(), {0, 0, 320, 200}, 71);
        ASSERT_TRUE(copy.has_value());
        first = copy->pixmap();
        auto other = DimmedScreen::make(c.get(), {0, 0, 320, 200}, 71);
        ASSERT_TRUE(other.has_value());
        EXPECT_NE(other->pixmap(), first) << "a copy in use is not handed out twice";
        DimmedScreen::prepare(c.get(), {0, 0, 320, 200});
        EXPECT_TRUE(DimmedScreen::releaseIdle(c.get(), std::chrono::seconds(0)) == false) << "no third pair was prepared beside two in use";
        EXPECT_FALSE(DimmedScreen::releaseIdle(c.get(), std::chrono::seconds(0))) << "copies in use are not freed";
    }
    {
        auto again = DimmedScreen::make(c.get(), {0, 0, 320, 200}, 71);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->pixmap(), first) << "the kept memory serves the next copy";
        EXPECT_FALSE(DimmedScreen::releaseIdle(c.get(), std::chrono::hours(1))) << "not idle long enough";
    }
    EXPECT_TRUE(DimmedScreen::releaseIdle(c.get(), std::chrono::seconds(0)));
    EXPECT_FALSE(DimmedScreen::releaseIdle(c.get(), std::chrono::seconds(0))) << "nothing is kept any more";
    // The freed ids are gone from the server.
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), first), &error));
    EXPECT_NE(error, nullptr);
    std::free(error);
}

TEST(X11Connection, RefusesAMissingDisplay) {
    EXPECT_THROW(X11Connection(":4999"), X11Error);
}
