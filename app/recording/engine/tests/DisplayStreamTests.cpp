// The display stream on a private desktop with a compositing manager: our windows stay out of its
// frames (painted over with what the other windows show there, layer by layer), and a screen that
// does not change is not grabbed again.
#include "RecordingDesktop.h"

#include "quillora/platform/x11/CaptureStream.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/testing/Process.h"

#include <gtest/gtest.h>
#include <xcb/shape.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <mutex>

namespace x11 = quillora::platform::x11;

namespace {

// Plain windows drawn by the test: override-redirect (no window manager here), stacked in the
// order they are made.
class Windows {
public:
    Windows() : c_(xcb_connect(nullptr, nullptr)), screen_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data) {}
    ~Windows() { xcb_disconnect(c_); }
    xcb_connection_t* get() const { return c_; }

    // An opaque window of one colour (0xRRGGBB), shown at once unless `show` is false; `id`: one
    // generated beforehand.
    xcb_window_t opaque(int x, int y, int w, int h, std::uint32_t colour, bool show = true, xcb_window_t id = 0) {
        const std::uint32_t values[] = {colour, 1u};
        return make(x, y, w, h, 24, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values, show, id);
    }
    xcb_window_t newId() { return xcb_generate_id(c_); }
    void show(xcb_window_t w) {
        xcb_map_window(c_, w);
        sync();
    }
    // A translucent window: 32-bit visual, premultiplied 0xAARRGGBB background.
    xcb_window_t translucent(int x, int y, int w, int h, std::uint32_t argb) {
        xcb_visualid_t visual = 0;
        for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem && !visual; xcb_depth_next(&d))
            if (d.data->depth == 32)
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem && !visual; xcb_visualtype_next(&v))
                    if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) visual = v.data->visual_id;
        if (!visual) return 0;
        const xcb_colormap_t map = xcb_generate_id(c_);
        xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, map, screen_->root, visual);
        const std::uint32_t values[] = {argb, 0u, 1u, map};
        return make(x, y, w, h, 32, visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
    }
    // The desktop background as a program that sets wallpapers publishes it.
    void background(std::uint32_t colour) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, 24, pixmap, screen_->root, 16, 16);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, 16, 16};
        xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &all);
        const char* name = "_XROOTPMAP_ID";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        std::free(atom);
        // The pixmap must outlive this connection, as wallpaper setters leave theirs behind.
        xcb_set_close_down_mode(c_, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    // A new colour for the whole window (its background too, so it stays when the window is cleared).
    void paint(xcb_window_t w, std::uint32_t colour) {
        xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
        sync();
    }
    void movePointer(int x, int y) {
        xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
        sync();
    }

private:
    xcb_window_t make(int x, int y, int w, int h, std::uint8_t depth, xcb_visualid_t visual, std::uint32_t mask,
                      const std::uint32_t* values, bool show = true, xcb_window_t id = 0) {
        if (!id) id = xcb_generate_id(c_);
        xcb_create_window(c_, depth, id, screen_->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask,
                          values);
        if (show) xcb_map_window(c_, id);
        sync();
        return id;
    }
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

constexpr int kScreenWidth = 640;

// Our windows close with the test's X server: this process's list of left-out windows must not keep
// their ids for the windows of the next test's server, which get the same ones.
struct ForgottenAtEnd {
    unsigned window;
    ~ForgottenAtEnd() { x11::forgetLeftOutWindow(window); }
};

// The latest frame of a running stream, copied out.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint32_t> pixels;
    int width = 0;
    long long count = 0;
    std::vector<bool> sameBufferAsBefore; // per frame: the previous frame's very buffer again
    std::shared_ptr<const void> last;

    void take(const x11::CapturedFrame& f) {
        std::lock_guard lock(mutex);
        sameBufferAsBefore.push_back(last && !last.owner_before(f.owner) && !f.owner.owner_before(last));
        last = f.owner;
        width = f.width;
        pixels.resize(static_cast<size_t>(f.width) * f.height);
        for (int y = 0; y < f.height; ++y) std::memcpy(&pixels[static_cast<size_t>(y) * f.width], f.data + f.stride * y, f.width * 4u);
        ++count;
        arrived.notify_all();
    }
    // A frame captured after this call.
    std::vector<std::uint32_t> next() {
        std::unique_lock lock(mutex);
        const long long after = count + 1; // the one being taken now may predate the call
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count > after; });
        return pixels;
    }

    // The frame `waitFor` looked at last, and one of its pixels.
    std::vector<std::uint32_t> seen;
    std::uint32_t at(int x, int y) const { return seen[static_cast<size_t>(y) * kScreenWidth + x]; }
    // Looks at the frames captured from now on until `holds()` is true of one; false at the deadline.
    template <typename Holds>
    bool waitFor(Holds holds, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return quillora::testing::waitUntil(
            [&] {
                seen = next();
                return !seen.empty() && holds();
            },
            limit);
    }
};

// The whole test screen at 30 frames a second.
x11::CaptureStream::Options wholeScreen() {
    x11::CaptureStream::Options options;
    options.area = {0, 0, kScreenWidth, 400};
    options.fps = 30;
    return options;
}

std::string hex(std::uint32_t p) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", p & 0xffffff);
    return text;
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 3) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
    return true;
}

} // namespace

// Beneath our window: the desktop's own colour (set as xsetroot does, no background picture) and a
// round window, drawn inside its shape only, so its box's corners show the desktop.
TEST(LeftOutWindows, BeneathOursTheDesktopColourAndARoundWindowShowAsOnScreen) {
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    xcb_connection_t* c = windows.get();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::uint32_t grey[] = {0x808890};
    xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXEL, grey);
    xcb_clear_area(c, 0, root, 0, 0, 0, 0);
    // A red disc of radius 100 in the box (100, 50, 200, 200): a window of that colour shaped to the
    // disc (its background, so it stays red whatever exposes it).
    const xcb_window_t disc = windows.opaque(100, 50, 200, 200, 0xff2020, false);
    std::vector<xcb_rectangle_t> rows;
    for (int y = 0; y < 200; ++y) {
        const double dy = y + 0.5 - 100;
        const int half = int(std::sqrt(std::max(0.0, 100.0 * 100.0 - dy * dy)));
        if (half > 0) rows.push_back({int16_t(100 - half), int16_t(y), uint16_t(2 * half), 1});
    }
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, disc, 0, 0,
                         uint32_t(rows.size()), rows.data());
    xcb_map_window(c, disc);
    windows.sync();
    // Our window over the disc's lower half and the desktop to its right.
    const xcb_window_t ours = windows.opaque(80, 160, 400, 100, 0x2040ff);
    x11::X11Connection connection;
    x11::markLeftOutOfCaptures(connection, ours, true);
    const ForgottenAtEnd forget{ours};

    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    Frames frames;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) { frames.take(f); });
    stream.start();
    auto at = [&](int x, int y) { return frames.at(x, y); };
    // The root's grey, or the compositing manager's own grey once it paints the desktop.
    ASSERT_TRUE(frames.waitFor([&] { return near(at(600, 350), 0x808890, 16) && near(at(200, 100), 0xff2020); }))
        << "the screen shows " << hex(at(600, 350)) << " and " << hex(at(200, 100));
    struct Probe {
        int x, y;
        const char* what;
    };
    // The desktop as the screen shows it away from every window (a compositing manager may paint it
    // in a colour of its own once it starts; the stream follows within its next scan of the windows).
    auto shown = [&] { return at(600, 350); };
    const std::vector<Probe> probes{{106, 244, "the desktop in the disc box's corner"},
                                    {294, 244, "the desktop in the disc box's other corner"},
                                    {400, 200, "the desktop beneath our window"}};
    const bool settled = frames.waitFor([&] {
        // The disc beneath our window shows, not our window nor the desktop.
        if (near(at(200, 200), shown()) || near(at(200, 200), 0x2040ff)) return false;
        for (const Probe& p : probes)
            if (!near(at(p.x, p.y), shown())) return false;
        return true;
    });
    EXPECT_TRUE(settled) << "the disc shows " << hex(at(200, 200)) << " where the desktop is " << hex(shown());
    for (const Probe& p : probes)
        EXPECT_TRUE(near(at(p.x, p.y), shown())) << p.what << ": " << hex(at(p.x, p.y)) << " instead of " << hex(shown());
}

TEST(LeftOutWindows, OurWindowsShowWhatLiesBeneathThemAndWhatStaysAbove) {
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    windows.background(0xc000c0); // magenta where no window is
    // Bottom to top: a two-coloured window (blue left, green right) over the left 400 px, a
    // translucent white veil over its middle, our window (left out) over all three, a panel of ours
    // that is not left out partly over it, and the excepted window (a stand-in for the indicator).
    windows.opaque(0, 0, 200, 400, 0x2040ff);
    windows.opaque(200, 0, 200, 400, 0x00c000);
    ASSERT_NE(windows.translucent(100, 0, 200, 400, 0x80808080), 0u) << "no 32-bit visual";
    const xcb_window_t ours = windows.opaque(50, 100, 450, 100, 0xff2020);
    x11::X11Connection connection;
    x11::markLeftOutOfCaptures(connection, ours, true);
    const ForgottenAtEnd forget{ours};
    windows.opaque(450, 150, 100, 100, 0xffff00);
    const xcb_window_t excepted = windows.opaque(0, 300, 640, 50, 0x00ffff);

    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    options.exceptedWindows = {excepted};
    Frames frames;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) { frames.take(f); });
    stream.start();
    // The compositing manager's screen, away from our windows, is the reference for each layer;
    // it is ready when it draws the background and blends the veil.
    auto at = [&](int x, int y) { return frames.at(x, y); };
    ASSERT_TRUE(frames.waitFor([&] { return near(at(600, 50), 0xc000c0) && !near(at(150, 50), 0x808080, 30); }))
        << "the compositing manager does not draw the desktop";
    const std::uint32_t blue = at(60, 50), veiledBlue = at(150, 50), veiledGreen = at(250, 50), green = at(350, 50),
                        background = at(600, 50);
    EXPECT_TRUE(near(blue, 0x2040ff)) << hex(blue);
    EXPECT_TRUE(near(green, 0x00c000)) << hex(green);
    EXPECT_TRUE(near(background, 0xc000c0)) << hex(background) << " (the desktop background)";
    EXPECT_FALSE(near(veiledBlue, blue, 30)) << "the veil is translucent white";
    EXPECT_FALSE(near(veiledBlue, 0x808080, 30)) << "the veil blends with what lies beneath it";

    struct Probe {
        int x, y;
        std::uint32_t expected;
        const char* what;
    };
    for (const Probe& p : std::vector<Probe>{{60, 120, blue, "blue beneath our window"},
                                             {150, 120, veiledBlue, "the veil over blue"},
                                             {250, 180, veiledGreen, "the veil over green"},
                                             {350, 120, green, "green beneath our window"},
                                             {420, 120, background, "the background beneath our window"},
                                             {470, 180, 0xffff00, "the panel above our window stays"},
                                             {60, 320, blue, "blue beneath the excepted window"},
                                             {600, 320, background, "the background beneath the excepted window"}}) {
        EXPECT_TRUE(near(at(p.x, p.y), p.expected)) << p.what << ": " << hex(at(p.x, p.y)) << " instead of " << hex(p.expected);
    }
    int ourPixels = 0;
    for (auto p : frames.seen) ourPixels += near(p, 0xff2020, 40) || near(p, 0x00ffff, 40);
    EXPECT_EQ(ourPixels, 0) << "our windows show";

    // The window moves: the next frames follow it (what it left shows again, what it covers now goes).
    const std::uint32_t to[] = {100, 250};
    xcb_configure_window(windows.get(), ours, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
    windows.sync();
    ASSERT_TRUE(frames.waitFor([&] { return near(at(60, 120), blue) && near(at(150, 120), veiledBlue) && near(at(120, 270), veiledBlue); }))
        << hex(at(60, 120)) << " " << hex(at(150, 120)) << " " << hex(at(120, 270));
    ourPixels = 0;
    for (auto p : frames.seen) ourPixels += near(p, 0xff2020, 40);
    EXPECT_EQ(ourPixels, 0) << "our window shows after its move";
    stream.stop();
}

// Without a compositing manager (or while one is still starting) no window has pixels of its own
// beneath ours: the screen there shows our window. Such a place comes out black, never as ours, and
// a window above ours that is not left out still shows.
TEST(LeftOutWindows, WithoutACompositingManagerWhatOursCoversIsBlackNeverOurs) {
    recordingtest::RecordingDesktop desktop(640, 400, false, false, false);
    ASSERT_FALSE(desktop.compositing());
    Windows windows;
    windows.opaque(0, 0, 400, 400, 0x2040ff);
    const xcb_window_t ours = windows.opaque(100, 100, 200, 100, 0xff2020);
    x11::X11Connection connection;
    x11::markLeftOutOfCaptures(connection, ours, true);
    const ForgottenAtEnd forget{ours};
    windows.opaque(250, 150, 100, 100, 0xffff00); // a panel above ours, not left out

    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    Frames frames;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) { frames.take(f); });
    stream.start();
    auto at = [&](int x, int y) { return frames.at(x, y); };
    ASSERT_TRUE(frames.waitFor([&] { return near(at(50, 50), 0x2040ff) && near(at(300, 220), 0xffff00); }))
        << "the screen shows " << hex(at(50, 50)) << " and " << hex(at(300, 220));
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(frames.waitFor([] { return true; }));
        int ourPixels = 0;
        for (auto p : frames.seen) ourPixels += near(p, 0xff2020, 40);
        EXPECT_EQ(ourPixels, 0) << "frame " << n << " shows our window";
        EXPECT_TRUE(near(at(150, 150), 0x000000)) << "beneath our window: " << hex(at(150, 150));
        EXPECT_TRUE(near(at(270, 170), 0xffff00)) << "the panel above our window: " << hex(at(270, 170));
        EXPECT_TRUE(near(at(50, 150), 0x2040ff)) << "beside our window: " << hex(at(50, 150));
    }
    stream.stop();
}

TEST(DisplayStream, AnUnchangedScreenHandsOnItsLastFrameUntilThePixelsOrTheCursorChange) {
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    const xcb_window_t window = windows.opaque(0, 0, 640, 400, 0x2040ff);
    windows.movePointer(600, 350);
    x11::CaptureStream::Options options = wholeScreen();
    Frames frames;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) { frames.take(f); });
    stream.start();
    auto at = [&](int x, int y) { return frames.at(x, y); };
    ASSERT_TRUE(frames.waitFor([&] { return near(at(100, 100), 0x2040ff); }));

    // Still: most ticks hand on the very buffer of the tick before (the compositing manager may
    // repaint now and then, which counts as a change).
    auto repeatsOver = [&](int n) {
        size_t from;
        {
            std::lock_guard lock(frames.mutex);
            from = frames.sameBufferAsBefore.size();
        }
        for (int i = 0; i < n; ++i) frames.next();
        std::lock_guard lock(frames.mutex);
        return std::count(frames.sameBufferAsBefore.begin() + static_cast<long>(from), frames.sameBufferAsBefore.end(), true);
    };
    EXPECT_GE(repeatsOver(20), 15);
    EXPECT_GT(stream.framesRepeated(), 0);

    // New pixels are grabbed.
    windows.paint(window, 0x00c000);
    EXPECT_TRUE(frames.waitFor([&] { return near(at(100, 100), 0x00c000); }))
        << hex(at(100, 100));

    // So is a cursor that moved over a still screen: it shows at its new place.
    auto cursorNear = [&](int cx, int cy) {
        int marks = 0;
        for (int y = cy - 12; y <= cy + 12; ++y)
            for (int x = cx - 12; x <= cx + 12; ++x) marks += !near(at(x, y), 0x00c000, 40);
        return marks;
    };
    ASSERT_TRUE(frames.waitFor([] { return true; }));
    ASSERT_GT(cursorNear(600, 350), 0) << "the cursor is pasted";
    ASSERT_EQ(cursorNear(200, 150), 0);
    windows.movePointer(200, 150);
    EXPECT_TRUE(frames.waitFor([&] { return cursorNear(200, 150) > 0 && cursorNear(600, 350) == 0; }))
        << "the moved cursor never showed";
    stream.stop();
}

namespace {
enum class Marked { beforeItExists, beforeItShows, justAfterItShows };
struct AppearingCase {
    const char* name;
    Marked marked;
    int framesItMayShow; // a mark set after the window shows races with the grab
};
void PrintTo(const AppearingCase& c, std::ostream* os) { *os << c.name; }
class OurWindowAppearing : public ::testing::TestWithParam<AppearingCase> {};
} // namespace

// One of our windows that shows while the stream runs (the widget at the start of a recording) is
// left out from its first frame: the stream hears of new windows and of the mark before it grabs.
// A mark this process asked for counts even when it never reached the window (sent before the
// window existed, as over a connection of its own that overtook the toolkit's).
TEST_P(OurWindowAppearing, NeverShowsInAFrame) {
    const auto& c = GetParam();
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    const xcb_window_t background = windows.opaque(0, 0, 640, 400, 0x2040ff);
    // A corner that changes all the time, as a screen being recorded does: every tick grabs.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        Windows painter;
        for (std::uint32_t n = 0; !done; ++n) {
            const std::uint32_t colour = n % 2 ? 0x303030u : 0xd0d0d0u;
            const xcb_gcontext_t gc = xcb_generate_id(painter.get());
            xcb_create_gc(painter.get(), gc, background, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t corner{600, 360, 40, 40};
            xcb_poly_fill_rectangle(painter.get(), background, gc, 1, &corner);
            xcb_free_gc(painter.get(), gc);
            painter.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            t.join();
        }
    } join{done, ticker};
    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    std::mutex mutex;
    int framesShowingIt = 0;
    long long frames = 0;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) {
        int red = 0;
        for (int y = 110; y < 190; y += 8) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(f.data + f.stride * y);
            for (int x = 110; x < 290; x += 8) red += near(row[x], 0xff2020, 40);
        }
        std::lock_guard lock(mutex);
        framesShowingIt += red > 0;
        ++frames;
    });
    stream.start();
    auto framesSoFar = [&] {
        std::lock_guard lock(mutex);
        return frames;
    };
    // Well past the stream's first look at the windows, between two of its regular looks (a quarter
    // second apart, eight frames).
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return framesSoFar() > 19; }, std::chrono::seconds(20)));
    x11::X11Connection connection;
    const xcb_window_t ours = windows.newId();
    const ForgottenAtEnd forget{ours};
    if (c.marked == Marked::beforeItExists) {
        x11::markLeftOutOfCaptures(connection, ours, true);
        // The server has refused the mark by the time it answers this.
        std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
    }
    windows.opaque(100, 100, 200, 100, 0xff2020, false, ours);
    if (c.marked == Marked::beforeItShows) x11::markLeftOutOfCaptures(connection, ours, true);
    windows.show(ours);
    if (c.marked == Marked::justAfterItShows) x11::markLeftOutOfCaptures(connection, ours, true);
    const long long shownAt = framesSoFar();
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return framesSoFar() > shownAt + 30; }, std::chrono::seconds(20)));
    stream.stop();
    std::lock_guard lock(mutex);
    EXPECT_LE(framesShowingIt, c.framesItMayShow);
}

INSTANTIATE_TEST_SUITE_P(Mark, OurWindowAppearing,
                         ::testing::Values(AppearingCase{"setBeforeItExists", Marked::beforeItExists, 0},
                                           AppearingCase{"setBeforeItShows", Marked::beforeItShows, 0},
                                           AppearingCase{"setJustAfter", Marked::justAfterItShows, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change hidden behind our window changes nothing on the screen, yet the frames show what lies
// beneath our window: they must not repeat a stale picture.
TEST(DisplayStream, AChangeHiddenBehindOurWindowShowsInTheFrames) {
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    const xcb_window_t background = windows.opaque(0, 0, 640, 400, 0x2040ff);
    const xcb_window_t ours = windows.opaque(100, 100, 200, 100, 0xff2020);
    x11::X11Connection connection;
    x11::markLeftOutOfCaptures(connection, ours, true);
    const ForgottenAtEnd forget{ours};
    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    Frames frames;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) { frames.take(f); });
    stream.start();
    auto at = [&](int x, int y) { return frames.at(x, y); };
    ASSERT_TRUE(frames.waitFor([&] { return near(at(150, 150), 0x2040ff); }));
    // Still: the frames repeat.
    const long long repeatedBefore = stream.framesRepeated();
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return stream.framesRepeated() > repeatedBefore + 5; }, std::chrono::seconds(20)));

    // Green drawn only where our window covers the background.
    const std::uint32_t green = 0x00c000;
    const xcb_gcontext_t gc = xcb_generate_id(windows.get());
    xcb_create_gc(windows.get(), gc, background, XCB_GC_FOREGROUND, &green);
    const xcb_rectangle_t hidden{120, 120, 100, 50};
    xcb_poly_fill_rectangle(windows.get(), background, gc, 1, &hidden);
    windows.sync();
    EXPECT_TRUE(frames.waitFor([&] { return near(at(150, 140), green); }, std::chrono::seconds(10)))
        << "beneath our window the frames still show " << hex(at(150, 140));
    stream.stop();
}

// A change that came while every buffer was still held downstream is grabbed once one comes back:
// the tick that could not grab does not count it as taken.
TEST(DisplayStream, AChangeMetWithNoFreeBufferIsGrabbedWhenOneComesBack) {
    recordingtest::RecordingDesktop desktop(640, 400, false);
    ASSERT_TRUE(desktop.compositing());
    Windows windows;
    const xcb_window_t window = windows.opaque(20, 20, 600, 360, 0x2040ff);
    x11::CaptureStream::Options options = wholeScreen();
    options.showCursor = false;
    options.bufferCount = 3;
    std::mutex mutex;
    std::vector<std::shared_ptr<const void>> held; // a slow consumer keeps every buffer it is given
    std::uint32_t latest = 0;
    x11::CaptureStream stream(options, [&](const x11::CapturedFrame& f) {
        std::lock_guard lock(mutex);
        held.push_back(f.owner);
        latest = reinterpret_cast<const std::uint32_t*>(f.data + f.stride * 200)[320];
    });
    auto latestPixel = [&] {
        std::lock_guard lock(mutex);
        return latest;
    };
    stream.start();
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return near(latestPixel(), 0x2040ff); }, std::chrono::seconds(20)));
    for (std::uint32_t colour : {0x00c000u, 0xffff00u}) {
        windows.paint(window, colour);
        ASSERT_TRUE(quillora::testing::waitUntil([&] { return near(latestPixel(), colour); }, std::chrono::seconds(20)))
            << hex(latestPixel());
    }
    // Every buffer is taken now; the next change finds none.
    const long long droppedBefore = stream.framesDropped();
    windows.paint(window, 0xc000c0);
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return stream.framesDropped() > droppedBefore + 2; }, std::chrono::seconds(20)));
    {
        std::lock_guard lock(mutex);
        held.clear();
    }
    EXPECT_TRUE(quillora::testing::waitUntil([&] { return near(latestPixel(), 0xc000c0); }, std::chrono::seconds(10)))
        << "the frames still show " << hex(latestPixel());
    stream.stop();
    std::lock_guard lock(mutex);
    held.clear();
}
